/*
 * tsm_perf.cpp: start-up, the scene, the model slots, one frame, and the
 * hand and radar moves.
 */
#include "tsm_perf.h"

#include "peld.h"
#include "wRosterNode.h"

#include <cstdio>

pfScene *g_tsmScene = nullptr;
pfDCS *g_tsmMainGroup = nullptr;
pfGroup *g_tsmBullet = nullptr;
pfGroup *g_tsmBadBullet = nullptr;
pfDCS *g_tsmTextDCS = nullptr;
wRosterNode *g_tsmPartList = nullptr;
pfDCS *g_tsmFlatRadarDCS = nullptr;
wFlatRadar *g_tsmFlatRadar = nullptr;
pfDCS *g_tsmMicDCS = nullptr;
pfDCS *g_modelDCS = nullptr;
pfDCS *g_sphereDCS = nullptr;
pfDCS *g_arrowDCS = nullptr;
pfDCS *g_selectedDCS = nullptr;
pfDCS *g_tsmWandDCS = nullptr;
int g_tsmObjectCount = 0;

/* The fixed models under the main DCS, in order. */
struct fixedModel_t {
    const char *file;
    bool holder;     // in a DCS of its own (else straight under the main DCS)
    bool placed;     // translated to at
    pfVec3 at;
    // Receives the holder DCS once the file loads; it stays null when the load fails.
    pfDCS **global;  // or null
};

// Order sets the children after the bullets. A file that fails to load is skipped, so later models
// move up. The sphere, arrow and box share the translation (0, -10, -2).
static const fixedModel_t fixedModels[] = {
    {"zenkoffice.pfb", true, true, pfVec3(50.0f, 15.0f, 0.5f), &g_modelDCS},
    {"TESMO_MODELS/twirl.iv", false, false, pfVec3(), nullptr},
    {"TESMO_MODELS/sphere.iv", true, true, pfVec3(0.0f, -10.0f, -2.0f), &g_sphereDCS},
    {"TESMO_MODELS/arrow.iv", true, true, pfVec3(0.0f, -10.0f, -2.0f), &g_arrowDCS},
    {"TESMO_MODELS/box.iv", true, true, pfVec3(0.0f, -10.0f, -2.0f), &g_selectedDCS},
    {"TESMO_MODELS/tesmo.iv", true, false, pfVec3(), nullptr},
    {"TESMO_MODELS/hand.iv", true, false, pfVec3(), &g_tsmWandDCS},
};

void tsmPerformerInit(int *argc, char ***argv)
{
    PELDFar = 100000.0f;
    pfInit();
    // A null argv passes null in place of *argv.
    pfPELDConfig(argc, argv ? *argv : nullptr, nullptr);
    pfConfig();
    pfPELDInitChannels();
    g_tsmScene = new pfScene;
    // Channels are set up first, so the master channel exists to receive the scene; the main DCS
    // returned becomes g_tsmMainGroup.
    g_tsmMainGroup = createScene(pfPELDMasterChan(), g_tsmScene);
}

pfDCS *createScene(pfChannel *chan, pfScene *scene)
{
    // Without a scene nothing is built: every global stays null and chan is not given a scene.
    if (!scene)
        return nullptr;
    pfGeoState *gstate = new pfGeoState;
    pfDCS *mainDCS = new pfDCS;
    gstate->setMode(1, 1);
    gstate->setMode(0x200, 0);
    scene->setGState(gstate);

    pfLightSource *light1 = new pfLightSource;
    light1->setPos(10.0f, -10.0f, 10.0f, 1.0f);
    pfLightSource *light2 = new pfLightSource;
    light2->setPos(-10.0f, -10.0f, 10.0f, 1.0f);
    scene->addChild(light1);
    scene->addChild(light2);
    // Scene children so far, in order: light 1, light 2, main DCS; the microphone, text DCS and
    // radar DCS follow.
    scene->addChild(mainDCS);

    pfDCS *mic = loadMicObject();
    if (mic)
        scene->addChild(mic);

    g_tsmBullet = new pfGroup;
    g_tsmBadBullet = new pfGroup;
    mainDCS->addChild(g_tsmBullet);
    mainDCS->addChild(g_tsmBadBullet);

    // The list's class type must exist before the first wRosterNode is made; a second init call
    // returns at once.
    wRosterNode::init();
    g_tsmTextDCS = new pfDCS;
    g_tsmPartList = new wRosterNode;
    g_tsmTextDCS->addChild(g_tsmPartList);
    scene->addChild(g_tsmTextDCS);

    loadMainSceneObjects(mainDCS);

    wFlatRadar::init();
    g_tsmFlatRadarDCS = new pfDCS;
    g_tsmFlatRadar = new wFlatRadar;
    g_tsmFlatRadarDCS->addChild(g_tsmFlatRadar);
    // The same list is now a child of both the text DCS and the radar DCS, so each application
    // traversal visits it on two paths.
    g_tsmFlatRadarDCS->addChild(g_tsmPartList);
    g_tsmFlatRadar->setRot(0.0f, 90.0f, 0.0f);
    scene->addChild(g_tsmFlatRadarDCS);

    // Slots are added last, after the bullets and fixed models, among the main DCS's children.
    loadManipulableDummyModels(mainDCS);

    // A null chan still gets the whole scene built, just not attached.
    if (chan)
        chan->setScene(scene);
    return mainDCS;
}

void loadMainSceneObjects(pfDCS *mainDCS)
{
    if (!mainDCS)
        return;
    for (const fixedModel_t &m : fixedModels) {
        pfNode *model = pfdLoadFile(m.file);
        if (!model)
            continue;
        if (!m.holder) {
            mainDCS->addChild(model);
            continue;
        }
        pfDCS *holder = new pfDCS;
        if (m.placed)
            holder->setTrans(m.at[0], m.at[1], m.at[2]);
        holder->addChild(model);
        mainDCS->addChild(holder);
        if (m.global)
            *m.global = holder;
        // Only the hand's holder gets this traversal mask.
        if (m.global == &g_tsmWandDCS)
            holder->setTravMask(0, 0, 0xb0, 2);
    }
}

pfDCS *loadMicObject()
{
    pfNode *model = pfdLoadFile("TESMO_MODELS/mic.iv");
    if (!model)
        return nullptr;
    g_tsmMicDCS = new pfDCS;
    g_tsmMicDCS->setTrans(0.0f, -10.0f, 50000.0f);
    g_tsmMicDCS->addChild(model);
    return g_tsmMicDCS;
}

void loadManipulableDummyModels(pfDCS *mainDCS)
{
    if (!mainDCS)
        return;
    // Fills g_listOfModelDCS[0..63] with empty DCSs named "Dovrik 0" to "Dovrik 63"; each slot
    // fits its 32-byte name.
    for (int i = 0; i < TSM_MODEL_SLOTS; i++) {
        pfDCS *slot = new pfDCS;
        char name[32];
        snprintf(name, sizeof name, "Dovrik %d", i);
        slot->setName(name);
        slot->setTravMask(0, 8, 0xb0, 1);
        g_listOfModelDCS[i] = slot;
        mainDCS->addChild(slot);
    }
}

void tsmPerfReplaceObject(const char *file, pfDCS *slot)
{
    if (!file || !slot)
        return;
    pfNode *model = pfdLoadFile(file);
    // The load comes before any removal, so a file that fails to load leaves the old model in
    // place.
    if (!model)
        return;
    fflush(stdout);
    if (slot->getNumChildren() > 0) {
        pfNode *old = slot->getChild(0);
        // A null first child ends the call with the new model loaded but never added.
        if (!old)
            return;
        slot->removeChild(old);
    }
    slot->addChild(model);
}

void tsmPerfRemoveObject(pfDCS *slot)
{
    if (!slot)
        return;
    // The translation is reset even when the slot holds no model.
    slot->setTrans(0.0f, 0.0f, 0.0f);
    pfNode *model = slot->getNumChildren() > 0 ? slot->getChild(0) : nullptr;
    if (model)
        slot->removeChild(model);
}

void tsmPerfOneCycle()
{
    // Sync, then the display library's pre-frame, the frame, and its post-frame, in that order.
    pfSync();
    pfPELDPreFrame();
    pfFrame();
    pfPELDPostFrame();
}

void tsmUpdateWand()
{
    float p[3], o[3];
    // Point 30 is read even when there is no hand; the rotation takes the orientation's third,
    // first and second values in that order.
    pfPELDGetPosition(30, p);
    pfPELDGetOrientation(30, o);
    if (!g_tsmWandDCS)
        return;
    g_tsmWandDCS->setTrans(p[0], p[1], p[2]);
    g_tsmWandDCS->setRot(o[2], o[0], o[1]);
}

void tsmUpdateAware()
{
    float p[3];
    PELDGetPosition(1, p);
    if (g_tsmFlatRadarDCS)
        g_tsmFlatRadarDCS->setTrans(p[0] - 1.5f, p[1] + 1.0f, p[2] + 0.5f);
}
