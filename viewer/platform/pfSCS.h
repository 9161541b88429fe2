/*
 * pfSCS.h: a static coordinate system: a group under a fixed transform.
 */
#ifndef PFSCS_H
#define PFSCS_H

#include "pfGroup.h"

class pfSCS : public pfGroup {
public:
    pfSCS();
    static void init();
    static pfType *getClassType() { return classType_; }

private:
    static pfType *classType_;
};

#endif
