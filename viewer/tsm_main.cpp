/*
 * tsm_main.cpp: the frame loop and the text display.
 */
#include "tsm_main.h"

#include "peld.h"
#include "tsm_navigate.h"
#include "tsm_perf.h"

pfVec3 position;
pfVec3 velocity;
int max = 0;
int ktime = 0;
int count = 0;
int text = 0;
int textDCS = 0;
int fnt = 0;

/* The keyboard key that ends the loop. */
static const int EXIT_KEY = 44;

void tsmMainLoop()
{
    // Key 44 is polled once per pass. Loading and avatar checks run before the frame, and the
    // tracker send and selection run after navigation, as tsm_viewer.h requires.
    while (PELDgetbutton(EXIT_KEY) == 0) {
        tsmUpdateWand();
        tsmCheckForNewObjectsToLoad();
        tsmCheckForNewAvatars();
        tsmPerfOneCycle();
        tsmNavigate(g_tsmMainGroup);
        tsmSendSelfAvatarTracker();
        tsmHandleSelectAndMove(g_tsmScene);
        displayText();
    }
    // The model states are saved before the avatars end, and the display halts before the
    // scene-graph library exits.
    tsmSaveModelMetaDataStates();
    tsmAvatarExit();
    PELDHalt();
    pfExit();
}

void displayText()
{
    float p[3];
    // Display point 1 at (1, 2, 3) puts the text DCS at (1, 4.5, 3).
    PELDGetPosition(1, p);
    if (g_tsmTextDCS)
        g_tsmTextDCS->setTrans(p[0], p[1] + 2.5f, p[2]);
}
