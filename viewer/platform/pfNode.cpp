/*
 * pfNode.cpp: nodes, groups, coordinate systems, lights and the
 * application traversal.
 */
#include "pfDCS.h"
#include "pfGroup.h"
#include "pfLightSource.h"
#include "pfNode.h"
#include "pfSCS.h"
#include "pfScene.h"
#include "pfTraverser.h"

#include "pfInternal.h"

#include <algorithm>

// The node stays on the path only while its app runs, so app can read it through getNode and its
// ancestors through getPath; a null node, or one whose needsApp answers 0, is skipped with
// PFTRAV_CONT.
int pfTraverser::visit(pfNode *node)
{
    if (!node || !node->needsApp())
        return PFTRAV_CONT;
    path_.push_back(node);
    int result = node->app(this);
    path_.pop_back();
    return result;
}

pfType *pfNode::classType_ = nullptr;

void pfNode::init()
{
    pfRegisterType<pfUpdatable>(classType_, "pfNode");
}

pfNode::pfNode() : named_(false)
{
    init();
    setType(classType_);
    // Every traversal mask starts with all 32 bits set, so a fresh node takes part in each
    // traversal until a mask is changed.
    std::fill(travMask_, travMask_ + PFTRAV_COUNT, 0xffffffffu);
}

pfNode::~pfNode()
{
    // removeChild erases one matching entry from parents_ per call, so the loop ends once the node
    // has left each parent as many times as it was added, each removal dropping one reference.
    while (!parents_.empty())
        parents_.back()->removeChild(this);
}

int pfNode::setName(const char *name)
{
    // A null name and an empty name differ: getName answers null for the first and "" for the
    // second.
    named_ = name != nullptr;
    name_ = name ? name : "";
    return 1;
}

pfNode *pfNode::getParent(int i) const
{
    return i >= 0 && i < (int)parents_.size() ? parents_[i] : nullptr;
}

void pfNode::changeTravMask(int which, unsigned int mask, int op)
{
    unsigned int &m = travMask_[which];
    // An op other than PF_SET, PF_OR or PF_AND leaves the mask unchanged. From the default
    // all-ones mask, PF_AND with 0xF0 leaves 0xF0, and then PF_OR with 0x1 gives 0xF1.
    if (op == PF_SET)
        m = mask;
    else if (op == PF_OR)
        m |= mask;
    else if (op == PF_AND)
        m &= mask;
}

void pfNode::setTravMask(int which, unsigned int mask, int mode, int op)
{
    if (which < 0 || which >= PFTRAV_COUNT)
        return;
    // Only the PFTRAV_SELF and PFTRAV_DESCEND bits are read; with both set, the node changes first
    // and then its descendants.
    if (mode & PFTRAV_SELF)
        changeTravMask(which, mask, op);
    if (mode & PFTRAV_DESCEND)
        descendTravMask(which, mask, op);
}

unsigned int pfNode::getTravMask(int which) const
{
    return which >= 0 && which < PFTRAV_COUNT ? travMask_[which] : 0u;
}

void pfNode::descendTravMask(int, unsigned int, int)
{
}

int pfNode::needsApp()
{
    return 0;
}

int pfNode::app(pfTraverser *)
{
    return PFTRAV_CONT;
}

pfType *pfGroup::classType_ = nullptr;

void pfGroup::init()
{
    pfRegisterType<pfNode>(classType_, "pfGroup");
}

pfGroup::pfGroup()
{
    init();
    setType(classType_);
}

pfGroup::~pfGroup()
{
    // Taking from the back makes each removal a pop; every entry, duplicates included, is unlinked
    // and unreferenced while the children themselves stay alive.
    while (!children_.empty())
        removeChild(children_.back());
}

int pfGroup::addChild(pfNode *child)
{
    if (!child)
        return 0;
    // children_ and the child's parents_ stay in step: each add appends one entry to both and one
    // reference, so a child added twice has two of each.
    children_.push_back(child);
    child->parents_.push_back(this);
    child->ref();
    return 1;
}

int pfGroup::removeChild(pfNode *child)
{
    auto it = std::find(children_.begin(), children_.end(), child);
    // Searching before the null check still lets a null child answer 0, as an absent one would.
    if (!child || it == children_.end())
        return 0;
    children_.erase(it);
    auto p = std::find(child->parents_.begin(), child->parents_.end(), this);
    if (p != child->parents_.end())
        child->parents_.erase(p);
    child->unref();
    return 1;
}

pfNode *pfGroup::getChild(int i) const
{
    return i >= 0 && i < (int)children_.size() ? children_[i] : nullptr;
}

int pfGroup::searchChild(const pfNode *child) const
{
    auto it = std::find(children_.begin(), children_.end(), child);
    return it == children_.end() ? -1 : (int)(it - children_.begin());
}

int pfGroup::needsApp()
{
    // pfNode's own needsApp answers 0, so a group answers 1 only when some descendant overrides it
    // to answer non-zero; nested groups recurse through this same check.
    for (pfNode *child : children_)
        if (child->needsApp())
            return 1;
    return 0;
}

int pfGroup::app(pfTraverser *trav)
{
    // By index: an app below may add children to this group.
    for (size_t i = 0; i < children_.size(); i++) {
        int result = trav ? trav->visit(children_[i]) : PFTRAV_CONT;
        // Only PFTRAV_TERM stops the walk and is passed up; PFTRAV_PRUNE from a child still lets
        // its later siblings be visited.
        if (result == PFTRAV_TERM)
            return PFTRAV_TERM;
    }
    return PFTRAV_CONT;
}

void pfGroup::descendTravMask(int which, unsigned int mask, int op)
{
    // Depth first, each child changes before its own descendants; a child reached twice is changed
    // twice, which gives the same mask for each of the three operations.
    for (pfNode *child : children_) {
        child->changeTravMask(which, mask, op);
        child->descendTravMask(which, mask, op);
    }
}

pfType *pfScene::classType_ = nullptr;

void pfScene::init()
{
    pfRegisterType<pfGroup>(classType_, "pfScene");
}

pfScene::pfScene() : gstate_(nullptr)
{
    init();
    setType(classType_);
}

pfType *pfSCS::classType_ = nullptr;

void pfSCS::init()
{
    pfRegisterType<pfGroup>(classType_, "pfSCS");
}

pfSCS::pfSCS()
{
    init();
    setType(classType_);
}

pfType *pfDCS::classType_ = nullptr;

void pfDCS::init()
{
    pfRegisterType<pfSCS>(classType_, "pfDCS");
}

pfDCS::pfDCS() : scale_(1.0f, 1.0f, 1.0f)
{
    init();
    setType(classType_);
}

pfType *pfLightSource::classType_ = nullptr;

void pfLightSource::init()
{
    pfRegisterType<pfNode>(classType_, "pfLightSource");
}

// A default light is directional (w 0) along +z.
pfLightSource::pfLightSource() : pos_{0.0f, 0.0f, 1.0f, 0.0f}
{
    init();
    setType(classType_);
}

void pfLightSource::setPos(float x, float y, float z, float w)
{
    pos_[0] = x;
    pos_[1] = y;
    pos_[2] = z;
    pos_[3] = w;
}

void pfLightSource::getPos(float *x, float *y, float *z, float *w) const
{
    *x = pos_[0];
    *y = pos_[1];
    *z = pos_[2];
    *w = pos_[3];
}
