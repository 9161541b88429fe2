/*
 * pfNode.h: the nodes of the headless scene graph and the traverser.
 *
 * A node may have several parents; a group holds its children in order
 * and a reference on each, and never frees a child it drops.  The
 * application traversal (pfFrame) starts at the scene of every channel and
 * visits a node once per path that reaches it, calling its app when its
 * needsApp is non-zero; a group needs the traversal when one of its
 * children does, and its app visits the children in order.
 */
#ifndef PFNODE_H
#define PFNODE_H

#include "pfMemory.h"

#include <string>
#include <vector>

class pfNode;
class pfGeoState;

/* Traversal results of app. */
enum { PFTRAV_CONT = 0, PFTRAV_PRUNE = 1, PFTRAV_TERM = 2 };

/* The traversals that have masks (setTravMask's first argument). */
enum { PFTRAV_ISECT = 0, PFTRAV_APP = 1, PFTRAV_CULL = 2, PFTRAV_DRAW = 3, PFTRAV_COUNT = 4 };
/* setTravMask's mode bits: the node itself, its descendants, cached. */
enum { PFTRAV_SELF = 0x10, PFTRAV_DESCEND = 0x20, PFTRAV_IS_CACHE = 0x80 };
/* setTravMask's operation on the old mask. */
enum { PF_SET = 1, PF_OR = 2, PF_AND = 3 };

class pfTraverser {
public:
    /* The node being visited (the end of the path), or null. */
    pfNode *getNode() const { return path_.empty() ? nullptr : path_.back(); }
    /* The path from the root to the node being visited. */
    const std::vector<pfNode *> &getPath() const { return path_; }

    /* Visits node below the current path: calls its app when it needs the
     * traversal; answers the app's result (PFTRAV_CONT when not called). */
    int visit(pfNode *node);

private:
    std::vector<pfNode *> path_;
};

class pfNode : public pfUpdatable {
public:
    pfNode();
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
    std::vector<pfNode *> parents_;
    unsigned int travMask_[PFTRAV_COUNT];
};

class pfGroup : public pfNode {
public:
    pfGroup();
    static void init();
    static pfType *getClassType() { return classType_; }

    /* Appends child (several times when added several times); 0 for a
     * null child, else 1. */
    int addChild(pfNode *child);
    /* Drops the first occurrence of child without freeing it; 1 when it
     * was a child, else 0. */
    int removeChild(pfNode *child);
    int getNumChildren() const { return (int)children_.size(); }
    /* Child i, null out of range. */
    pfNode *getChild(int i) const;
    /* Index of the first occurrence of child, or -1. */
    int searchChild(const pfNode *child) const;

    int needsApp() override;
    int app(pfTraverser *trav) override;

protected:
    void descendTravMask(int which, unsigned int mask, int op) override;

private:
    static pfType *classType_;
    std::vector<pfNode *> children_;
};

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

/* A static coordinate system: a group under a fixed transform. */
class pfSCS : public pfGroup {
public:
    pfSCS();
    static void init();
    static pfType *getClassType() { return classType_; }

private:
    static pfType *classType_;
};

/* A dynamic coordinate system: scale, then rotation (heading about z,
 * pitch about x, roll about y, in degrees), then translation. */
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
