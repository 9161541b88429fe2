// The viewer's scene as built, its model slots, and the hand and radar
// moves, over the headless layer in a temporary working directory.
#include "capture.h"
#include "peld.h"
#include "standins.h"
#include "tsm_perf.h"
#include "wRosterNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

/* What a child of the scene or of the main DCS is, by the globals that
 * name it, else by its name; a DCS adds its translation and model. */
std::string describe(pfNode *node)
{
    // Pairs each viewer global with its label. A global left null, as in a build without model
    // files, never equals a real child, so it simply matches nothing.
    struct Known {
        void *node;
        const char *label;
    } known[] = {
        {g_tsmMainGroup, "main DCS"}, {g_tsmTextDCS, "text DCS"},   {g_tsmFlatRadarDCS, "radar DCS"},
        {g_tsmMicDCS, "mic DCS"},     {g_tsmBullet, "bullet"},      {g_tsmBadBullet, "bad bullet"},
        {g_modelDCS, "office DCS"},   {g_sphereDCS, "sphere DCS"},  {g_arrowDCS, "arrow DCS"},
        {g_selectedDCS, "box DCS"},   {g_tsmWandDCS, "hand DCS"},
    };
    std::string label;
    for (const Known &k : known)
        if (k.node == node)
            label = k.label;
    // A light is reported by its position alone, before any label is used, so the two scene lights
    // read as "light (10,-10,10,1)" and "light (-10,-10,10,1)".
    if (node->isOfType(pfLightSource::getClassType())) {
        float x, y, z, w;
        static_cast<pfLightSource *>(node)->getPos(&x, &y, &z, &w);
        char text[96];
        snprintf(text, sizeof text, "light (%g,%g,%g,%g)", x, y, z, w);
        return text;
    }
    // A node that is not a known global falls back to its own name, else "unnamed". For example,
    // the tesmo model's DCS reads "unnamed (0,0,0) TESMO_MODELS/tesmo.iv".
    if (label.empty())
        label = node->getName() ? node->getName() : "unnamed";
    // The main, text and radar DCS read as their label only, because the expected rows leave out
    // their translations. Any node that is not a DCS also stops here, such as the bullets and the
    // twirl model.
    if (node == g_tsmMainGroup || node == g_tsmTextDCS || node == g_tsmFlatRadarDCS ||
        !node->isOfType(pfDCS::getClassType()))
        return label;
    pfDCS *dcs = static_cast<pfDCS *>(node);
    pfNode *model = dcs->getChild(0);
    // A DCS reads as label, translation and the name of its first child, e.g. "office DCS
    // (50,15,0.5) zenkoffice.pfb". An empty slot has no child, so it reads just "Dovrik 3
    // (0,0,0)".
    return label + " " + vec(dcs->getTrans()) + (model && model->getName() ? std::string(" ") + model->getName() : "");
}

// One description per child, in child order, so comparing against a vector also checks the order
// of the children.
std::vector<std::string> describeChildren(pfGroup *group)
{
    std::vector<std::string> out;
    for (int i = 0; i < group->getNumChildren(); i++)
        out.push_back(describe(group->getChild(i)));
    return out;
}

// The 64 expected slot descriptions: each slot is named by its index, sits at the origin and has
// no model.
std::vector<std::string> slotNames()
{
    std::vector<std::string> names;
    for (int i = 0; i < 64; i++)
        names.push_back("Dovrik " + std::to_string(i) + " (0,0,0)");
    return names;
}

TEST_F(ViewerTest, SceneAsBuilt)
{
    // Each row builds the viewer once. scene lists the scene's children in order; mainBeforeSlots
    // lists the main DCS's children that come before the 64 slots.
    struct Row {
        const char *name;
        bool files;
        std::vector<std::string> scene;
        std::vector<std::string> mainBeforeSlots;
    } rows[] = {
        {"every model file present", true,
         {"light (10,-10,10,1)", "light (-10,-10,10,1)", "main DCS", "mic DCS (0,-10,50000) TESMO_MODELS/mic.iv",
          "text DCS", "radar DCS"},
         {"bullet", "bad bullet", "office DCS (50,15,0.5) zenkoffice.pfb", "TESMO_MODELS/twirl.iv",
          "sphere DCS (0,-10,-2) TESMO_MODELS/sphere.iv", "arrow DCS (0,-10,-2) TESMO_MODELS/arrow.iv",
          "box DCS (0,-10,-2) TESMO_MODELS/box.iv", "unnamed (0,0,0) TESMO_MODELS/tesmo.iv",
          "hand DCS (0,0,0) TESMO_MODELS/hand.iv"}},
        {"no model file", false,
         {"light (10,-10,10,1)", "light (-10,-10,10,1)", "main DCS", "text DCS", "radar DCS"},
         {"bullet", "bad bullet"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // reset gives each row a new empty directory and null globals, so the no-file row really
        // finds no files and sees nothing left from the first row.
        reset();
        if (r.files)
            makeFiles(modelFiles());
        // Standard output is captured around start-up. With or without files, the viewer prints
        // the list's title and name.
        qtest::CaptureFd out(1);
        startViewer();
        EXPECT_EQ(out.finish(), "Title \nList 1\n");

        ASSERT_NE(g_tsmScene, nullptr);
        ASSERT_NE(g_tsmMainGroup, nullptr);
        EXPECT_EQ(describeChildren(g_tsmScene), r.scene);
        // The main DCS holds the fixed children first and the slots after them.
        std::vector<std::string> main = r.mainBeforeSlots;
        for (const std::string &s : slotNames())
            main.push_back(s);
        EXPECT_EQ(describeChildren(g_tsmMainGroup), main);

        // Slots: in the table, masked for intersection, empty.
        int first = (int)r.mainBeforeSlots.size();
        // Slot i is child first + i of the main DCS: child 9 + i with files, child 2 + i without.
        for (int i = 0; i < 64; i++) {
            ASSERT_EQ(g_listOfModelDCS[i], g_tsmMainGroup->getChild(first + i)) << i;
            EXPECT_EQ(g_listOfModelDCS[i]->getTravMask(0), 8u);
            EXPECT_EQ(g_listOfModelDCS[i]->getNumChildren(), 0);
        }

        // The layer is initialised and configured before its channels, and
        // every model file is looked up once, after the configuration (in
        // whatever order).
        std::vector<std::string> startUp, loads;
        // Both indexes point into the journal. Since every file is looked up even in the no-file
        // row, firstLoad is always set by a real load.
        size_t configured = 0, firstLoad = 0;
        std::vector<std::string> journal = pfHeadlessJournal();
        for (size_t i = 0; i < journal.size(); i++) {
            // "pfdLoadFile " is 12 characters long, so substr(12) leaves just the path. rfind at
            // position 0 is a prefix test.
            if (journal[i].rfind("pfdLoadFile ", 0) == 0) {
                if (loads.empty())
                    firstLoad = i;
                loads.push_back(journal[i].substr(12));
            } else {
                startUp.push_back(journal[i]);
                if (journal[i] == "pfConfig")
                    configured = i;
            }
        }
        // Every line that is not a load must be exactly these four, in this order, so start-up
        // journals nothing else.
        EXPECT_EQ(startUp, (std::vector<std::string>{"pfInit", "pfPELDConfig", "pfConfig", "pfPELDInitChannels"}));
        EXPECT_GT(firstLoad, configured);
        std::vector<std::string> expectedLoads = modelFiles();
        // Sorting both lists compares them as multisets. The order of lookups is free, but a file
        // looked up twice or not at all fails.
        std::sort(loads.begin(), loads.end());
        std::sort(expectedLoads.begin(), expectedLoads.end());
        EXPECT_EQ(loads, expectedLoads);
        // peld.h asks for PELDFar to be set before pfInit, and start-up sets it to 100000.
        EXPECT_EQ(PELDFar, 100000.0f);
        ASSERT_NE(pfPELDMasterChan(), nullptr);
        EXPECT_EQ(pfPELDMasterChan()->getScene(), g_tsmScene);
        ASSERT_NE(g_tsmScene->getGState(), nullptr);
        EXPECT_EQ(g_tsmScene->getGState()->getMode(1), 1);
        EXPECT_EQ(g_tsmScene->getGState()->getMode(0x200), 0);

        // The list under the text DCS and the radar DCS, beside the radar.
        ASSERT_NE(g_tsmPartList, nullptr);
        // The same list node is added under two parents, and its parents are listed in the order
        // it was added: text DCS first, then radar DCS.
        EXPECT_EQ(g_tsmPartList->getNumParents(), 2);
        EXPECT_EQ(g_tsmPartList->getParent(0), g_tsmTextDCS);
        EXPECT_EQ(g_tsmPartList->getParent(1), g_tsmFlatRadarDCS);
        EXPECT_EQ(g_tsmTextDCS->getNumChildren(), 1);
        ASSERT_EQ(g_tsmFlatRadarDCS->getNumChildren(), 2);
        EXPECT_EQ(g_tsmFlatRadarDCS->getChild(0), g_tsmFlatRadar);
        EXPECT_EQ(g_tsmFlatRadarDCS->getChild(1), g_tsmPartList);
        // The rotation reads as heading, pitch, roll, so the radar is pitched 90 degrees.
        EXPECT_EQ(vec(g_tsmFlatRadar->getRot()), "(0,90,0)");
        EXPECT_EQ(g_tsmObjectCount, 0);
        // With no files, every model's DCS global stays null: start-up creates no DCS for a model
        // that did not load.
        if (!r.files) {
            for (pfDCS *global : {g_tsmMicDCS, g_modelDCS, g_sphereDCS, g_arrowDCS, g_selectedDCS, g_tsmWandDCS})
                EXPECT_EQ(global, nullptr);
        } else {
            // The hand's mask change keeps every bit.
            EXPECT_EQ(g_tsmWandDCS->getTravMask(0), 0xffffffffu);
        }
    }
}

// Runs in SetUp's directory, which holds no model files.
TEST_F(ViewerTest, TheListAsBuilt)
{
    startViewer();
    wRosterNode *list = g_tsmPartList;
    EXPECT_STREQ(pfGetFilePath(), "./:/usr/share/Performer/data");
    EXPECT_STREQ(list->getName(), "List 1");
    EXPECT_EQ(vec(list->getScale()), "(0.2,0.2,0.2)");
    EXPECT_EQ(list->getTravMask(0), 8u);
    EXPECT_EQ(list->isActive(), 1);
    // The list's class type exists once the viewer has started, and it derives from pfDCS.
    EXPECT_TRUE(wRosterNode::classType_ && wRosterNode::classType_->isDerivedFrom(pfDCS::getClassType()));
    EXPECT_STREQ(wRosterNode::classType_->getName(), "wRosterNode");

    ASSERT_EQ(list->getNumChildren(), 1);
    // The list's only child is its title group, whose first child holds the text.
    pfGroup *title = static_cast<pfGroup *>(list->getChild(0));
    EXPECT_STREQ(title->getName(), "Title ");
    ASSERT_TRUE(title->getChild(0)->isOfType(pfText::getClassType()));
    pfString *s = static_cast<pfText *>(title->getChild(0))->getString(0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->getString(), "Participant List");
    EXPECT_EQ(s->getMode(10), 11);
    EXPECT_TRUE(s->isFlattened());
    float c[4];
    s->getColor(&c[0], &c[1], &c[2], &c[3]);
    // Opaque blue, as RGBA.
    EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{0, 0, 1, 1}));
    ASSERT_NE(s->getFont(), nullptr);
    EXPECT_STREQ(s->getFont()->getName(), "Times-Elfin");
    EXPECT_EQ(s->getFont()->getStyle(), 2);
}

TEST_F(ViewerTest, SlotFillAndEmpty)
{
    enum Op { REPLACE, REMOVE };
    // before is loaded into the slot by the same call beforehand. nullSlot passes null in place of
    // the slot. trans is the expected translation afterwards. loads is whether the operation
    // itself journals exactly one lookup.
    struct Row {
        const char *name;
        const char *before;  // the slot's model first, or null
        Op op;
        const char *file;
        bool nullSlot;
        const char *after;  // the slot's only model, or null for none
        const char *trans;
        bool loads;
    } rows[] = {
        {"fill an empty slot", nullptr, REPLACE, "m2.iv", false, "m2.iv", "(1,2,3)", true},
        {"replace the model", "m1.iv", REPLACE, "m2.iv", false, "m2.iv", "(1,2,3)", true},
        {"a file that does not load leaves it", "m1.iv", REPLACE, "gone.iv", false, "m1.iv", "(1,2,3)", true},
        {"a null name is refused", "m1.iv", REPLACE, nullptr, false, "m1.iv", "(1,2,3)", false},
        {"a null slot is refused before loading", "m1.iv", REPLACE, "m2.iv", true, "m1.iv", "(1,2,3)", false},
        {"empty a slot", "m1.iv", REMOVE, nullptr, false, nullptr, "(0,0,0)", false},
        {"empty an empty slot resets it", nullptr, REMOVE, nullptr, false, nullptr, "(0,0,0)", false},
        {"a null slot is not emptied", "m1.iv", REMOVE, nullptr, true, "m1.iv", "(1,2,3)", false},
    };
    // Only m1.iv and m2.iv exist, so "gone.iv" is looked up once and then fails to load.
    makeFiles({"m1.iv", "m2.iv"});
    startViewer();
    // Each row takes a fresh slot (0 to 7), so no row sees a model left by an earlier row.
    int slotIndex = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        pfDCS *slot = g_listOfModelDCS[slotIndex++];
        // The slot is first moved to (1,2,3) so that a row can tell whether the operation reset
        // it: emptying returns it to (0,0,0), while a refused call leaves it where it was.
        slot->setTrans(1, 2, 3);
        pfNode *old = nullptr;
        if (r.before) {
            tsmPerfReplaceObject(r.before, slot);
            old = slot->getChild(0);
            ASSERT_NE(old, nullptr);
        }
        // The journal is cleared so that the lookup done for before is not counted.
        pfHeadlessClearJournal();
        pfDCS *target = r.nullSlot ? nullptr : slot;
        if (r.op == REPLACE)
            tsmPerfReplaceObject(r.file, target);
        else
            tsmPerfRemoveObject(target);

        // A null name or a null slot journals no lookup; a missing file still journals one.
        EXPECT_EQ(journalLines("pfdLoadFile").size(), r.loads ? 1u : 0u);
        if (r.after) {
            ASSERT_EQ(slot->getNumChildren(), 1);
            EXPECT_STREQ(slot->getChild(0)->getName(), r.after);
        } else {
            EXPECT_EQ(slot->getNumChildren(), 0);
        }
        EXPECT_EQ(vec(slot->getTrans()), r.trans);
        // Only rows where old actually left the slot check it: it has no parent and still carries
        // its own name.
        if (old && slot->searchChild(old) < 0) {
            // Dropped, not freed: the loader may still hold it.
            EXPECT_EQ(old->getNumParents(), 0);
            EXPECT_STREQ(old->getName(), r.before);
        }
    }
}

TEST_F(ViewerTest, HandAndRadarFollowTheirPoints)
{
    // Tracked point 30 is the hand and point 1 is point1. The orientation is given as x, y, z
    // rotations and read back as heading, pitch, roll: (10,20,30) becomes (30,10,20). In both rows
    // the expected radar position is point1 plus (-1.5,1,0.5), e.g. (4,5,6) gives (2.5,6,6.5).
    struct Row {
        const char *name;
        bool files;
        pfVec3 hand, handOrientation, point1;
        const char *handTrans, *handRot, *radarTrans;
    } rows[] = {
        {"hand present", true, pfVec3(1, 2, 3), pfVec3(10, 20, 30), pfVec3(4, 5, 6), "(1,2,3)", "(30,10,20)",
         "(2.5,6,6.5)"},
        {"no hand model", false, pfVec3(1, 2, 3), pfVec3(10, 20, 30), pfVec3(-1, 0, 0), "", "", "(-2.5,1,0.5)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        if (r.files)
            makeFiles(modelFiles());
        startViewer();
        // One script entry only. Setting the script makes that entry current at once.
        pfHeadlessInput in = positions({{30, r.hand}, {1, r.point1}});
        in.orientation[30] = r.handOrientation;
        pfHeadlessSetScript({in});
        // No pre-frame runs between setting the script and these calls, so both updates read the
        // entry just set.
        tsmUpdateWand();
        tsmUpdateAware();
        if (r.files) {
            EXPECT_EQ(vec(g_tsmWandDCS->getTrans()), r.handTrans);
            EXPECT_EQ(vec(g_tsmWandDCS->getRot()), r.handRot);
        } else {
            // With no hand model the hand DCS is null, yet the radar still moves.
            EXPECT_EQ(g_tsmWandDCS, nullptr);
        }
        EXPECT_EQ(vec(g_tsmFlatRadarDCS->getTrans()), r.radarTrans);
    }
}

}  // namespace
