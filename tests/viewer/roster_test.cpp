// The participant list: one line per present participant, refreshed at
// every visit of the application traversal, and its highlighting.
#include "capture.h"
#include "standins.h"
#include "tsm_perf.h"
#include "wRosterNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

pfString *lineString(wRosterNode *list, int k)
{
    // Each line is a group whose first child is the text; child 0 of the list holds no participant
    // line, which is why lines() starts at 1.
    pfGroup *line = static_cast<pfGroup *>(list->getChild(k));
    return static_cast<pfText *>(line->getChild(0))->getString(0);
}

/* The texts of lines 1, 2, ... */
std::vector<std::string> lines(wRosterNode *list)
{
    std::vector<std::string> out;
    for (int k = 1; k < list->getNumChildren(); k++)
        out.push_back(lineString(list, k)->getString());
    return out;
}

class RosterTest : public ViewerTest {
protected:
    /* One frame; returns what it printed. */
    std::string frame()
    {
        qtest::CaptureFd out(1);
        // The journal is cleared before the frame, so journalLines counts only that frame's calls.
        pfHeadlessClearJournal();
        pfFrame();
        return out.finish();
    }
};

// Steps are cumulative, one frame each. A line is the first word of the name, a space, then the
// distance to point 29 in five columns with two decimals, cut at 31 characters; "Name\n" is
// printed when a new line is made. With point 29 at (0, 4, 10), the nameless avatar at (0, 0, -2)
// is sqrt(16 + 144) = 12.65 away.
TEST_F(RosterTest, RefreshesOneLinePerParticipant)
{
    startViewer();
    wRosterNode *list = g_tsmPartList;
    const float z0 = wRosterNode::y_offset;
    pfHeadlessSetScript({positions({{29, pfVec3(0, 0, 0)}})});

    enum Change { NONE, ADD, ADD_UNLISTED, REMOVE, MOVE_POINT, DROP_MANAGER };
    struct Step {
        const char *name;
        Change change;
        long id;
        const char *avatarName;
        pfVec3 at;
        std::vector<std::string> expected;
        const char *printed;
    } steps[] = {
        {"no participants: the title only", NONE, 0, nullptr, pfVec3(), {}, ""},
        {"one participant", ADD, 7, "Ann Lee", pfVec3(3, 0, 0), {"Ann  3.00"}, "Name\n"},
        {"leading blanks and a second word", ADD, 12, "  Bob  Ray", pfVec3(0, 4, 0), {"Ann  3.00", "Bob  4.00"},
         "Name\n"},
        {"a node the manager does not know takes no line", ADD_UNLISTED, 99, nullptr, pfVec3(),
         {"Ann  3.00", "Bob  4.00"}, ""},
        {"a long name is cut at 31", ADD, 1021 + 7, "Bartholomew-Featherstonehaugh-Smythe", pfVec3(0, 0, 1234.5f),
         {"Ann  3.00", "Bob  4.00", "Bartholomew-Featherstonehaugh-S"}, "Name\n"},
        {"no name shows the distance", ADD, -3, nullptr, pfVec3(0, 0, -2), 
         {"Ann  3.00", "Bob  4.00", "Bartholomew-Featherstonehaugh-S", "  2.00"}, "Name\n"},
        {"a participant leaves: later lines move up, the last is emptied", REMOVE, 7, nullptr, pfVec3(),
         {"Bob  4.00", "Bartholomew-Featherstonehaugh-S", "  2.00", ""}, ""},
        {"distances follow point 29", MOVE_POINT, 0, nullptr, pfVec3(0, 4, 10),
         {"Bob 10.00", "Bartholomew-Featherstonehaugh-S", " 12.65", ""}, ""},
        {"a participant comes back into an emptied line", ADD, 8, "Cy", pfVec3(0, 4, 10),
         {"Bob 10.00", "Bartholomew-Featherstonehaugh-S", " 12.65", "Cy  0.00"}, ""},
        {"no avatar manager: every line emptied", DROP_MANAGER, 0, nullptr, pfVec3(), {"", "", "", ""}, ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        switch (s.change) {
        case NONE:
            break;
        case ADD:
        case ADD_UNLISTED:
            // An ADD_UNLISTED node goes under the avatar DCS without being made known to the
            // manager.
            addAvatar(s.id, s.avatarName, s.at, s.change == ADD);
            break;
        case REMOVE:
            removeAvatar(s.id);
            break;
        case MOVE_POINT:
            pfHeadlessSetScript({positions({{29, s.at}})});
            break;
        case DROP_MANAGER:
            g_tsmAvatarManager = nullptr;
            break;
        }
        EXPECT_EQ(frame(), s.printed);
        EXPECT_EQ(lines(list), s.expected);
        // Point 29 is read once per visit (the list has two parents), and
        // only when there are avatar nodes.
        size_t reads = g_tsmAvatarDCS->getNumChildren() > 0 ? 2 : 0;
        EXPECT_EQ(journalLines("PELDGetPosition").size(), reads);
    }

    // Line k: scaled 0.65, named "Name", k below the first line position.
    for (int k = 1; k < list->getNumChildren(); k++) {
        SCOPED_TRACE(k);
        pfDCS *line = static_cast<pfDCS *>(list->getChild(k));
        EXPECT_STREQ(line->getName(), "Name");
        EXPECT_EQ(line->getTrans()[2], z0 - (float)(k - 1));
        EXPECT_EQ(line->getScale()[0], 0.65f);
        // Every line keeps the plain colour (0, 1, 0, 0); the highlight test shows the colour a
        // highlighted line takes instead.
        float c[4];
        lineString(list, k)->getColor(&c[0], &c[1], &c[2], &c[3]);
        EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{0, 1, 0, 0}));
        EXPECT_EQ(lineString(list, k)->getFont(), lineString(list, 1)->getFont());
    }
}

TEST_F(RosterTest, NullsFromTheAvatarLayerAreChecked)
{
    startViewer();
    pfHeadlessSetScript({positions({{29, pfVec3(0, 0, 0)}})});
    addAvatar(1, "Ann", pfVec3(1, 0, 0));
    pfGroup *unnamed = new pfGroup;
    g_tsmAvatarDCS->addChild(unnamed);       // a node without a name
    // Id 2 is entered with a null avatar and gets a node, so the list must skip it, like the
    // nameless node above.
    avatars->enter(2, nullptr);               // an id without an avatar
    addAvatar(2, nullptr, pfVec3(), false);
    frame();
    EXPECT_EQ(lines(g_tsmPartList), (std::vector<std::string>{"Ann  1.00"}));

    // Without the avatar dictionary the line made for Ann is kept but emptied.
    manager.avatars = nullptr;
    frame();
    EXPECT_EQ(lines(g_tsmPartList), (std::vector<std::string>{""}));

    // Without the avatar DCS no frame reads point 29 at all.
    g_tsmAvatarDCS = nullptr;
    pfHeadlessClearJournal();
    frame();
    EXPECT_TRUE(journalLines("PELDGetPosition").empty());
}

// The avatar layer replaces avatars from a broker callback's thread, under
// the dictionary's mutex, while frames run: every frame reads only whole,
// live avatars (a sanitizer build catches a read of a freed entry).
TEST_F(RosterTest, AvatarsReplacedFromAnotherThreadWhileFramesRun)
{
    startViewer();
    pfHeadlessSetScript({positions({{29, pfVec3(0, 0, 0)}})});
    const long ids[] = {1, 2, 3};
    for (long id : ids)
        addAvatar(id, nullptr, pfVec3(), false); // nodes only; avatars below
    std::vector<std::unique_ptr<QUORALst_baseAvatar_c>> live(3);
    for (int i = 0; i < 3; i++) {
        // (3, 4, 0) and each replacement's (0, 5, 0) are both 5 from point 29 at the origin, so
        // every whole read prints "Ann  5.00" whichever avatar it finds.
        live[i].reset(new QUORALst_baseAvatar_c{{3, 4, 0}, "Ann"});
        avatars->enter(ids[i], live[i].get());
    }
    std::atomic<bool> done(false);
    std::thread layer([&] {
        for (int round = 0; round < 3000; round++) {
            int i = round % 3;
            std::unique_ptr<QUORALst_baseAvatar_c> next(new QUORALst_baseAvatar_c{{0, 5, 0}, "Ann"});
            // Removing, freeing and entering happen under the dictionary's mutex, the one the
            // frames hold while reading.
            qorlLockGuard guard(&avatars->mutex);
            avatars->remove(ids[i]);
            live[i].reset(); // freed once unlisted
            avatars->enter(ids[i], next.get());
            live[i] = std::move(next);
        }
        done = true;
    });
    qtest::Clock::time_point deadline = qtest::Clock::now() + qtest::kDefaultWait;
    int frames = 0;
    // Runs at least 10 frames and keeps running until the thread is done, within kDefaultWait.
    while ((!done || frames < 10) && qtest::Clock::now() < deadline) {
        frame();
        frames++;
    }
    layer.join();
    frame();
    EXPECT_EQ(lines(g_tsmPartList), (std::vector<std::string>{"Ann  5.00", "Ann  5.00", "Ann  5.00"}));
    // The entries are removed before the unique_ptrs in live free the avatars at the end of the
    // test.
    avatars->remove(1);
    avatars->remove(2);
    avatars->remove(3);
}

// A second list's first visit prints its title and places its first line one unit below the first
// list's last line, so the line position carries over from one list to the next.
TEST_F(RosterTest, ASecondListGoesOnBelowTheFirst)
{
    startViewer();
    addAvatar(1, "Ann", pfVec3());
    frame();
    float last = static_cast<pfDCS *>(g_tsmPartList->getChild(1))->getTrans()[2];
    qtest::CaptureFd out(1);
    wRosterNode second;
    pfTraverser trav;
    trav.visit(&second);
    EXPECT_EQ(out.finish(), "Title \nList 1\nName\n");
    ASSERT_EQ(second.getNumChildren(), 2);
    EXPECT_EQ(static_cast<pfDCS *>(second.getChild(1))->getTrans()[2], last - 1.0f);
}

// Euclidean distance; 1e20 squared is beyond the float range, so the last row holds only if the
// squares are summed in double.
TEST_F(RosterTest, Distance)
{
    struct Row {
        const char *name;
        pfVec3 a, b;
        double distance;
    } rows[] = {
        {"3 4 5", pfVec3(0, 0, 0), pfVec3(3, 4, 0), 5.0},
        {"same point", pfVec3(1, -2, 3), pfVec3(1, -2, 3), 0.0},
        {"order does not matter", pfVec3(3, 4, 12), pfVec3(0, 0, 0), 13.0},
        {"squares summed in double", pfVec3(0, 0, 0), pfVec3(1e20f, 1e20f, 0), std::sqrt(2.0) * (double)1e20f},
    };
    startViewer();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_DOUBLE_EQ(g_tsmPartList->getDistance(r.a, r.b), r.distance);
    }
}

TEST_F(RosterTest, HighlightsTheLineUnderPoint2)
{
    startViewer();
    pfHeadlessSetScript({positions({{29, pfVec3(0, 0, 0)}, {2, pfVec3(6, 0.25f, 0.5f)}})});
    addAvatar(1, "Ann", pfVec3(3, 0, 0));          // "Ann  3.00": 9 characters, 4.5 wide
    addAvatar(2, "Bartholomew", pfVec3(0, 0, 12));  // "Bartholomew 12.00": 8.5 wide
    frame();
    qtest::CaptureFd out(1);
    g_tsmPartList->HandleNameIsect();
    const std::string box = "bbox min x: (0.000000)\nbbox min z: (0.000000)\nbbox min y: (0.000000)\n";
    EXPECT_EQ(out.finish(), "numNames is: 3\n"
                            "child i is: Name\nstring is: Ann  3.00\nwand: (6.000000, 0.250000, 0.500000)\n" +
                                box +
                                "bbox max x: (4.500000)\nbbox max z: (0.500000)\nbbox max y: (1.000000)\n"
                                "child i is: Name\nstring is: Bartholomew 12.00\n"
                                "wand: (6.000000, 0.250000, 0.500000)\n" +
                                box +
                                "bbox max x: (8.500000)\nbbox max z: (0.500000)\nbbox max y: (1.000000)\n"
                                "setting color...\n");
    float c[4];
    lineString(g_tsmPartList, 1)->getColor(&c[0], &c[1], &c[2], &c[3]);
    EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{0, 1, 0, 0}));
    lineString(g_tsmPartList, 2)->getColor(&c[0], &c[1], &c[2], &c[3]);
    EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{1, 0, 0, 0}));
}

}  // namespace
