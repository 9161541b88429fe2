/*
 * pfLightSource.h: a light at a position (w 1) or in a direction (w 0).
 */
#ifndef PFLIGHTSOURCE_H
#define PFLIGHTSOURCE_H

#include "pfNode.h"

class pfLightSource : public pfNode {
public:
    pfLightSource();
    static void init();
    static pfType *getClassType() { return classType_; }

    /* Position (w 1) or direction (w 0). */
    void setPos(float x, float y, float z, float w);
    void getPos(float *x, float *y, float *z, float *w) const;

private:
    static pfType *classType_;
    float pos_[4];
};

#endif
