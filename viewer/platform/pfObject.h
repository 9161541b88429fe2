/*
 * pfObject.h: an object with a class type.
 */
#ifndef PFOBJECT_H
#define PFOBJECT_H

#include "pfMemory.h"
#include "pfType.h"

class pfObject : public pfMemory {
public:
    pfObject();
    static void init();
    static pfType *getClassType() { return classType_; }
    pfType *getType() const { return type_; }
    /* Non-zero when the object's type is t or derives from it. */
    int isOfType(const pfType *t) const;

protected:
    void setType(pfType *t) { type_ = t; }

private:
    static pfType *classType_;
    pfType *type_;
};

#endif
