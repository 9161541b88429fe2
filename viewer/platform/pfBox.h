/*
 * pfBox.h: an axis-aligned box.
 */
#ifndef PFBOX_H
#define PFBOX_H

#include "pfVec3.h"

/* An axis-aligned box; min and max are inclusive. */
class pfBox {
public:
    /* Grows the box so that it holds p. */
    void extendBy(const pfVec3 &p);
    /* Non-zero when p lies inside the box or on its faces. */
    int contains(const pfVec3 &p) const;

    pfVec3 min;
    pfVec3 max;
};

#endif
