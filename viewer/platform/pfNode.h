/*
 * pfNode.h: a node of the headless scene graph: a name, its parents (a
 * node may have several) and a traversal mask per traversal.
 */
#ifndef PFNODE_H
#define PFNODE_H

#include "pfTraverser.h"
#include "pfUpdatable.h"

#include <string>
#include <vector>

class pfGroup;

/* The traversals that have masks (setTravMask's first argument). */
enum { PFTRAV_ISECT = 0, PFTRAV_APP = 1, PFTRAV_CULL = 2, PFTRAV_DRAW = 3, PFTRAV_COUNT = 4 };
/* setTravMask's mode bits: the node itself, its descendants, cached. */
enum { PFTRAV_SELF = 0x10, PFTRAV_DESCEND = 0x20, PFTRAV_IS_CACHE = 0x80 };
/* setTravMask's operation on the old mask. */
enum { PF_SET = 1, PF_OR = 2, PF_AND = 3 };

class pfNode : public pfUpdatable {
public:
    pfNode();
    /* Leaves every parent. */
    ~pfNode() override;
    static void init();
    static pfType *getClassType() { return classType_; }

    /* Keeps a copy of name (null clears it); 1. */
    int setName(const char *name);
    /* The name, or null when none is set. */
    const char *getName() const { return named_ ? name_.c_str() : nullptr; }

    int getNumParents() const { return (int)parents_.size(); }
    /* Parent i, null out of range. */
    pfNode *getParent(int i) const;

    /* Combines mask into the node's mask for traversal which with operation
     * op (PF_SET, PF_OR, PF_AND): on the node itself when mode has
     * PFTRAV_SELF, on its present descendants when mode has
     * PFTRAV_DESCEND.  Unknown traversals and operations are ignored. */
    void setTravMask(int which, unsigned int mask, int mode, int op);
    /* The mask for traversal which: all bits until changed, 0 for an
     * unknown traversal. */
    unsigned int getTravMask(int which) const;

    virtual int needsApp();
    virtual int app(pfTraverser *trav);

protected:
    friend class pfGroup;
    /* Applies a mask change to the descendants (none for a leaf). */
    virtual void descendTravMask(int which, unsigned int mask, int op);
    void changeTravMask(int which, unsigned int mask, int op);

private:
    static pfType *classType_;
    std::string name_;
    bool named_;
    std::vector<pfGroup *> parents_;
    unsigned int travMask_[PFTRAV_COUNT];
};

#endif
