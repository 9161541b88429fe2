/*
 * tsm_viewer.h: what the viewer objects need of the rest of the
 * shared-world viewer (its main program, avatar layer, object loader,
 * radar node and selection code), which defines all of it.
 *
 * The main program calls tsmPerformerInit(&argc, &argv), then
 * tsmMainLoop().  The viewer objects use no result of the functions below
 * and check every pointer they read here before using it.
 */
#ifndef TSM_VIEWER_H
#define TSM_VIEWER_H

#include "hashDict.h"
#include "pf.h"

enum { TSM_MODEL_SLOTS = 64 };

/* An avatar as the avatar layer keeps it. */
class QUORALst_baseAvatar_c {
public:
    float position[3];  // in the coordinates of display point 29
    const char *name;   // name text, may be null
};

/* The avatar layer's manager.
 *
 * Threads: the manager and its dictionary, once set, live for the process.
 * The dictionary's avatars may be entered, replaced and removed by any
 * thread (the avatar layer does so from broker callbacks), always holding
 * the dictionary's mutex, and an avatar is freed only after it has been
 * removed or replaced under that mutex.  The frame thread (the participant
 * list, every frame) looks avatars up and reads them under the same mutex;
 * no other viewer object reads the dictionary. */
class QUORALst_avatarManager_c {
public:
    /* First member: the avatars by id; may be null. */
    _ostrelDict<QUORALst_baseAvatar_c *, long> *avatars;
};

/* Model slot i (set by the scene set-up). */
extern pfDCS *g_listOfModelDCS[TSM_MODEL_SLOTS];
/* The avatars' nodes, each named with its avatar id in decimal. */
extern pfGroup *g_tsmAvatarDCS;
extern QUORALst_avatarManager_c *g_tsmAvatarManager;

/* The radar node; init registers its class type before the first
 * construction. */
class wFlatRadar : public pfDCS {
public:
    wFlatRadar();
    static void init();
    static pfType *getClassType() { return classType_; }

private:
    static pfType *classType_;
};

/* Every frame, before the frame. */
void tsmCheckForNewObjectsToLoad();
void tsmCheckForNewAvatars();
/* Every frame, after navigation. */
void tsmSendSelfAvatarTracker();
void tsmHandleSelectAndMove(pfScene *scene);
/* Once at exit, in this order. */
void tsmSaveModelMetaDataStates();
void tsmAvatarExit();

#endif
