/*
 * pfMemory.h: the base of every object of the headless scene-graph layer.
 *
 * Every pfMemory lives in the layer's arena (a list of live objects) from
 * construction to deletion, as scene-graph memory lives in a shared arena:
 * a node dropped by every parent is not freed, only unreferenced.  Nothing
 * frees an object implicitly; parents count references with ref and
 * unref.  The layer runs on one thread (the application's frame thread).
 */
#ifndef PFMEMORY_H
#define PFMEMORY_H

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

#endif
