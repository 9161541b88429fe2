/*
 * pfMemory.cpp: boxes, class types, the arena and the object bases
 * (pfBox, pfType, pfMemory, pfObject, pfUpdatable).
 */
#include "pfBox.h"
#include "pfMemory.h"
#include "pfObject.h"
#include "pfType.h"
#include "pfUpdatable.h"

#include "pfInternal.h"

#include <cstdio>

void pfBox::extendBy(const pfVec3 &p)
{
    // Each axis grows on its own: with min (0,0,0) and max (1,1,1), extending by (2,-1,0.5) gives
    // min (0,-1,0) and max (2,1,1).
    for (int i = 0; i < 3; i++) {
        if (p[i] < min[i])
            min[i] = p[i];
        if (p[i] > max[i])
            max[i] = p[i];
    }
}

int pfBox::contains(const pfVec3 &p) const
{
    for (int i = 0; i < 3; i++)
        if (p[i] < min[i] || p[i] > max[i])
            return 0;
    return 1;
}

pfType::pfType(pfType *parent, const char *name) : parent_(parent)
{
    // snprintf copies at most the buffer size less one and always terminates, so a long name is
    // cut; a null name becomes empty.
    snprintf(name_, sizeof name_, "%s", name ? name : "");
}

int pfType::isDerivedFrom(const pfType *t) const
{
    // The walk starts at this type, so a type counts as derived from itself; a null t is never
    // matched and answers 0.
    for (const pfType *p = this; p; p = p->parent_)
        if (p == t)
            return 1;
    return 0;
}

/* The arena: every live pfMemory, newest first. */
static pfMemory *arenaHead = nullptr;
static int arenaCount = 0;

// Each new object becomes the arena's head, so the list runs from newest to oldest.
pfMemory::pfMemory() : refCount_(0), arenaPrev_(nullptr), arenaNext_(arenaHead)
{
    if (arenaHead)
        arenaHead->arenaPrev_ = this;
    arenaHead = this;
    arenaCount++;
}

pfMemory::~pfMemory()
{
    // With no previous entry this object is the head, so the head moves on to its successor.
    if (arenaPrev_)
        arenaPrev_->arenaNext_ = arenaNext_;
    else
        arenaHead = arenaNext_;
    if (arenaNext_)
        arenaNext_->arenaPrev_ = arenaPrev_;
    arenaCount--;
}

int pfMemory::getArenaCount()
{
    return arenaCount;
}

pfType *pfObject::classType_ = nullptr;

void pfObject::init()
{
    if (!classType_)
        classType_ = new pfType(nullptr, "pfObject");
}

pfObject::pfObject() : type_(nullptr)
{
    init();
    setType(classType_);
}

int pfObject::isOfType(const pfType *t) const
{
    // An object whose type is still null answers 0 for every t.
    return type_ && type_->isDerivedFrom(t);
}

pfType *pfUpdatable::classType_ = nullptr;

void pfUpdatable::init()
{
    pfRegisterType<pfObject>(classType_, "pfUpdatable");
}

pfUpdatable::pfUpdatable()
{
    init();
    setType(classType_);
}
