/*
 * tsm_perf.h: the viewer's start-up, scene, model slots and per-frame
 * moves.
 *
 * Everything made here lives until the process ends.  The scene's
 * children: light 1, light 2, the main DCS, the microphone DCS (when its
 * model loads), the text DCS, the radar DCS.  The main DCS's children:
 * g_tsmBullet, g_tsmBadBullet, the fixed models that load, slots 0 to 63
 * ("Dovrik %d").  A slot holds at most one model, as its first child.
 */
#ifndef TSM_PERF_H
#define TSM_PERF_H

#include "pf.h"
#include "tsm_viewer.h"

class wRosterNode;

/* Null (0) until set; set once by the scene set-up unless noted. */
extern pfScene *g_tsmScene;
extern pfDCS *g_tsmMainGroup;       // moved by navigation
extern pfGroup *g_tsmBullet;
extern pfGroup *g_tsmBadBullet;
extern pfDCS *g_tsmTextDCS;         // holds the list; moved every frame
extern wRosterNode *g_tsmPartList;
extern pfDCS *g_tsmFlatRadarDCS;    // holds the radar and the list
extern wFlatRadar *g_tsmFlatRadar;
extern pfDCS *g_tsmMicDCS;
extern pfDCS *g_modelDCS;           // office
extern pfDCS *g_sphereDCS;
extern pfDCS *g_arrowDCS;
extern pfDCS *g_selectedDCS;        // box
extern pfDCS *g_tsmWandDCS;         // hand; moved every frame
extern int g_tsmObjectCount;        // for the rest of the viewer

/* Starts the scene-graph and display libraries and builds the scene. */
void tsmPerformerInit(int *argc, char ***argv);
/* Builds the scene, gives it to chan; the main DCS (null without scene). */
pfDCS *createScene(pfChannel *chan, pfScene *scene);
void loadMainSceneObjects(pfDCS *mainDCS);
void loadManipulableDummyModels(pfDCS *mainDCS);
/* The microphone DCS, or null when its model does not load. */
pfDCS *loadMicObject();

/* Puts the model of file into slot, in place of the slot's model; a null
 * slot or name, or a file that does not load, changes nothing.  The
 * replaced model is dropped from the slot, not freed. */
void tsmPerfReplaceObject(const char *file, pfDCS *slot);
/* Moves slot to the origin and drops its model (not freed). */
void tsmPerfRemoveObject(pfDCS *slot);

/* One display frame. */
void tsmPerfOneCycle();
/* The hand follows display point 30. */
void tsmUpdateWand();
/* The radar follows display point 1. */
void tsmUpdateAware();

#endif
