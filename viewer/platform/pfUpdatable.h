/*
 * pfUpdatable.h: the base of the objects of the scene graph proper.
 */
#ifndef PFUPDATABLE_H
#define PFUPDATABLE_H

#include "pfObject.h"

class pfUpdatable : public pfObject {
public:
    pfUpdatable();
    static void init();
    static pfType *getClassType() { return classType_; }

private:
    static pfType *classType_;
};

#endif
