/*
 * pfDCS.h: a dynamic coordinate system: scale, then rotation (heading
 * about z, pitch about x, roll about y, in degrees), then translation.
 */
#ifndef PFDCS_H
#define PFDCS_H

#include "pfSCS.h"
#include "pfVec3.h"

class pfDCS : public pfSCS {
public:
    pfDCS();
    static void init();
    static pfType *getClassType() { return classType_; }

    void setTrans(float x, float y, float z) { trans_.set(x, y, z); }
    void setRot(float h, float p, float r) { rot_.set(h, p, r); }
    void setScale(float s) { scale_.set(s, s, s); }
    void setScale(float x, float y, float z) { scale_.set(x, y, z); }

    const pfVec3 &getTrans() const { return trans_; }
    /* Heading, pitch, roll. */
    const pfVec3 &getRot() const { return rot_; }
    const pfVec3 &getScale() const { return scale_; }

private:
    static pfType *classType_;
    pfVec3 trans_;
    pfVec3 rot_;
    pfVec3 scale_;
};

#endif
