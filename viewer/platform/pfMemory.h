/*
 * pfMemory.h: the base of the headless scene-graph layer: vectors and
 * boxes, class types, and the memory, object and updatable bases of every
 * node.
 *
 * Every pfMemory lives in the layer's arena (a list of live objects) from
 * construction to deletion, as scene-graph memory lives in a shared arena:
 * a node dropped by every parent is not freed, only unreferenced.  Nothing
 * here frees an object implicitly; parents count references with ref and
 * unref.  The layer runs on one thread (the application's frame thread).
 */
#ifndef PFMEMORY_H
#define PFMEMORY_H

class pfVec3 {
public:
    pfVec3() : vec{0.0f, 0.0f, 0.0f} {}
    pfVec3(float x, float y, float z) : vec{x, y, z} {}
    void set(float x, float y, float z)
    {
        vec[0] = x;
        vec[1] = y;
        vec[2] = z;
    }
    float &operator[](int i) { return vec[i]; }
    float operator[](int i) const { return vec[i]; }

    float vec[3];
};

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

/* A class type: a name and the type it derives from. */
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

class pfMemory {
public:
    pfMemory();
    virtual ~pfMemory();
    pfMemory(const pfMemory &) = delete;
    pfMemory &operator=(const pfMemory &) = delete;

    /* Reference count: parents and holders count themselves. */
    int ref() { return ++refCount_; }
    int unref() { return refCount_ > 0 ? --refCount_ : 0; }
    int getRef() const { return refCount_; }

    /* Number of live objects in the arena. */
    static int getArenaCount();

private:
    int refCount_;
    pfMemory *arenaPrev_;
    pfMemory *arenaNext_;
};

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

class pfUpdatable : public pfObject {
public:
    pfUpdatable();
    static void init();
    static pfType *getClassType() { return classType_; }

private:
    static pfType *classType_;
};

#endif
