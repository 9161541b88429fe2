/*
 * pfScene.h: the root group of a scene, with its global state.
 */
#ifndef PFSCENE_H
#define PFSCENE_H

#include "pfGroup.h"

class pfGeoState;

class pfScene : public pfGroup {
public:
    pfScene();
    static void init();
    static pfType *getClassType() { return classType_; }

    /* The scene's global state (not owned). */
    void setGState(pfGeoState *state) { gstate_ = state; }
    pfGeoState *getGState() const { return gstate_; }

private:
    static pfType *classType_;
    pfGeoState *gstate_;
};

#endif
