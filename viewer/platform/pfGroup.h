/*
 * pfGroup.h: a node with children, in order.  A group holds a reference on
 * each child and never frees a child it drops; it needs the application
 * traversal when one of its children does, and its app visits the
 * children in order.
 */
#ifndef PFGROUP_H
#define PFGROUP_H

#include "pfNode.h"

#include <vector>

class pfGroup : public pfNode {
public:
    pfGroup();
    /* Drops every child (none is freed). */
    ~pfGroup() override;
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

#endif
