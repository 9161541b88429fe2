/*
 * pfType.h: a class type of the headless scene graph: a name and the type
 * it derives from.  Each class makes its type once (its static init).
 */
#ifndef PFTYPE_H
#define PFTYPE_H

class pfType {
public:
    pfType(pfType *parent, const char *name);
    pfType(const pfType &) = delete;
    pfType &operator=(const pfType &) = delete;

    pfType *getParent() const { return parent_; }
    const char *getName() const { return name_; }
    /* Non-zero when this type is t or derives from it. */
    int isDerivedFrom(const pfType *t) const;

private:
    pfType *parent_;
    char name_[64];
};

#endif
