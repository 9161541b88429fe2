// The frame loop's exact call sequence, the text display and navigation.
#include "peld.h"
#include "standins.h"
#include "tsm_main.h"
#include "tsm_navigate.h"
#include "tsm_perf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each row restarts the viewer and scripts frames + 1 inputs, the exit key held only in the last,
// so the loop runs r.frames full frames and ends on its next key check.
TEST_F(ViewerTest, FrameSequenceUntilTheExitKey)
{
    struct Row {
        const char *name;
        int frames;  // before the exit key is down
        bool avatar;
    } rows[] = {
        {"exit key already down", 0, false},
        {"two frames", 2, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        startViewer();
        if (r.avatar)
            addAvatar(1, "Ann", pfVec3());
        std::vector<pfHeadlessInput> script;
        // <= makes one entry more than there are frames: for two frames, point 1 is at y = 0, 1
        // and 2, and the third entry carries the key.
        for (int i = 0; i <= r.frames; i++)
            script.push_back(positions({{1, pfVec3(0, (float)i, 0)}}));
        // Key 44 is the button each iteration polls first ("PELDgetbutton 44" in the journal).
        script.back().keysDown.insert(44);
        pfHeadlessSetScript(script);
        pfHeadlessClearJournal();

        tsmMainLoop();

        std::vector<std::string> expected;
        for (int i = 0; i < r.frames; i++) {
            for (const char *call :
                 {"PELDgetbutton 44", "pfPELDGetPosition 30", "pfPELDGetOrientation 30", "tsmCheckForNewObjectsToLoad",
                  "tsmCheckForNewAvatars", "pfSync", "pfPELDPreFrame", "pfFrame"})
                expected.push_back(call);
            // With an avatar present, the participant list adds two position reads per frame;
            // without one it reads nothing.
            if (r.avatar) {
                // The list's refresh, once under the text DCS, once under the radar DCS.
                expected.push_back("PELDGetPosition 29");
                expected.push_back("PELDGetPosition 29");
            }
            for (const char *call : {"pfPELDPostFrame", "pfPELDDCSNavTransform", "tsmSendSelfAvatarTracker",
                                     "tsmHandleSelectAndMove g_tsmScene", "PELDGetPosition 1"})
                expected.push_back(call);
        }
        // Once the key is seen, the loop saves model states, leaves the avatar layer and shuts
        // down, in this order and without another frame.
        for (const char *call : {"PELDgetbutton 44", "tsmSaveModelMetaDataStates", "tsmAvatarExit", "PELDHalt", "pfExit"})
            expected.push_back(call);
        EXPECT_EQ(pfHeadlessJournal(), expected);
        EXPECT_EQ(pfHeadlessFrameCount(), r.frames);
        EXPECT_TRUE(pfHeadlessExited());
        // For two frames the text sits at y = 2 + 2.5 = 4.5.
        if (r.frames > 0) {
            // The last frame placed the text over the last script entry's point 1.
            EXPECT_EQ(vec(g_tsmTextDCS->getTrans()), vec(pfVec3(0, (float)r.frames + 2.5f, 0)));
        }
    }
}

// The viewer starts once and only the script changes between rows; the text is always point 1
// moved up 2.5 on y, e.g. (-4, -2.5, 7) gives (-4, 0, 7).
TEST_F(ViewerTest, TextFollowsPoint1)
{
    struct Row {
        pfVec3 point1;
        const char *trans;
    } rows[] = {
        {pfVec3(0, 0, 0), "(0,2.5,0)"},
        {pfVec3(1, 2, 3), "(1,4.5,3)"},
        {pfVec3(-4, -2.5f, 7), "(-4,0,7)"},
    };
    startViewer();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.trans);
        pfHeadlessSetScript({positions({{1, r.point1}})});
        displayText();
        EXPECT_EQ(vec(g_tsmTextDCS->getTrans()), r.trans);
    }
}

// Valuator 0 turns by twice its value and valuator 1 travels along vector 23 scaled by its value,
// each only beyond ±0.2: 0.21 turns 0.42 and travels 0.21. After travel, when point 29 lies below
// point 1 it is raised by the gap: z -1 under 0.5 adds 1.5, leaving the translation at 0.5.
TEST_F(ViewerTest, Navigation)
{
    struct Row {
        const char *name;
        float x, y;
        pfVec3 direction, point29, point1;
        std::vector<std::string> calls;  // besides the final pfPELDDCSNavTransform
        float turn;
        const char *rot, *trans;
    } rows[] = {
        {"at rest", 0, 0, pfVec3(0, 1, 0), pfVec3(), pfVec3(), {}, 0, "(0,0,0)", "(0,0,0)"},
        {"exactly 0.2 does nothing", 0.2f, 0.2f, pfVec3(0, 1, 0), pfVec3(), pfVec3(), {}, 0, "(0,0,0)", "(0,0,0)"},
        {"exactly -0.2 does nothing", -0.2f, -0.2f, pfVec3(0, 1, 0), pfVec3(), pfVec3(), {}, 0, "(0,0,0)",
         "(0,0,0)"},
        {"0.21 turns and travels", 0.21f, 0.21f, pfVec3(0, 1, 0), pfVec3(), pfVec3(),
         {"PELDNavRot -0.42 z", "PELDGetVector 23", "PELDNavTranslate 0 0.21 0", "PELDGetPosition 29",
          "PELDGetPosition 1"},
         0.42f, "(-0.42,0,0)", "(0,0.21,0)"},
        {"turn left", 0.5f, 0, pfVec3(), pfVec3(0, 0, -5), pfVec3(), {"PELDNavRot -1 z"}, 1, "(-1,0,0)", "(0,0,0)"},
        {"turn right", -0.5f, 0, pfVec3(), pfVec3(), pfVec3(), {"PELDNavRot 1 z"}, -1, "(1,0,0)", "(0,0,0)"},
        {"travel backwards", 0, -0.5f, pfVec3(2, 0, 0), pfVec3(0, 0, 1), pfVec3(),
         {"PELDGetVector 23", "PELDNavTranslate -1 0 0", "PELDGetPosition 29", "PELDGetPosition 1"}, 0, "(0,0,0)",
         "(-1,0,0)"},
        {"travel below the floor is clamped", 0, 0.5f, pfVec3(0, 0, -2), pfVec3(0, 0, -1), pfVec3(0, 0, 0.5f),
         {"PELDGetVector 23", "PELDNavTranslate 0 0 -1", "PELDGetPosition 29", "PELDGetPosition 1",
          "PELDNavTranslate 0 0 1.5"},
         0, "(0,0,0)", "(0,0,0.5)"},
        {"level with the floor is not clamped", 0, 1, pfVec3(1, 0, 0), pfVec3(0, 0, 3), pfVec3(0, 0, 3),
         {"PELDGetVector 23", "PELDNavTranslate 1 0 0", "PELDGetPosition 29", "PELDGetPosition 1"}, 0, "(0,0,0)",
         "(1,0,0)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        pfHeadlessReset();
        // The turn accumulates across calls, so each row starts it at zero.
        g_tsmCurrentPeldTurn = 0;
        pfHeadlessInput in = positions({{29, r.point29}, {1, r.point1}});
        in.vector[23] = r.direction;
        in.valuator[0] = r.x;
        in.valuator[1] = r.y;
        pfHeadlessSetScript({in});
        pfDCS dcs;

        tsmNavigate(&dcs);

        std::vector<std::string> calls = r.calls;
        calls.push_back("pfPELDDCSNavTransform");
        EXPECT_EQ(pfHeadlessJournal(), calls);
        EXPECT_FLOAT_EQ(g_tsmCurrentPeldTurn, r.turn);
        // The rotation's first component is the negated turn: a turn of 0.42 gives (-0.42, 0, 0).
        EXPECT_EQ(vec(dcs.getRot()), r.rot);
        EXPECT_EQ(vec(dcs.getTrans()), r.trans);
    }
}

// Same DCS and script on every call: valuator 0.5 adds 1 to the turn each time, so after three
// calls the turn is 3 and the rotation -3.
TEST_F(ViewerTest, TurningAddsUpOverFrames)
{
    pfHeadlessInput in;
    in.valuator[0] = 0.5f;
    pfHeadlessSetScript({in});
    pfDCS dcs;
    for (int frame = 1; frame <= 3; frame++) {
        SCOPED_TRACE(frame);
        tsmNavigate(&dcs);
        EXPECT_EQ(g_tsmCurrentPeldTurn, (float)frame);
        EXPECT_EQ(dcs.getRot()[0], -(float)frame);
    }
}

}  // namespace
