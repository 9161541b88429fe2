/*
 * qorl_counted.h: the counted lifetime of the broker's shared objects.
 *
 * Lifetimes (see also qorl_lock.h):
 *   Bundles, channels and channel buffers are counted.  A dictionary that
 *   lists an object holds one reference on it; every lookup answers the
 *   object with a reference of the caller's own, which the caller gives back
 *   with release().  A purge removes the object from its dictionary, marks it
 *   (defunct, not ready) and drops the dictionary's reference (for a
 *   channel buffer, and a channel purged on the runtime's handler thread,
 *   the purge thread drops it: qorl_purge.h); whoever drops the last
 *   reference deletes it.  A channel holds a reference on its
 *   bundle, a channel buffer one on its channel, for as long as they live,
 *   so the bare back-pointers stay valid.
 *   The last release of a bundle, a channel or a channel buffer (what holds
 *   the runtime's endpoints, startpoints and connections, and the key
 *   store's landing keys) goes through the purges' one place
 *   (g_qorlHooks.lastRelease, qorl_purge.h): before shut-down has let the
 *   runtime go the object is deleted there, as a step shut-down waits for;
 *   after, it is kept for the process and never deleted, whatever thread
 *   lets go of it last (a key callback shut-down stopped waiting for, the
 *   collector, an unlink).
 *   Readiness and health words are atomic: they are written by handlers on
 *   the runtime's handler thread and polled by waiting application threads.
 *   The peer startpoint of a bundle changes only under the bundle lock (a
 *   peer that restarts replaces it, a new generation); senders take a copy
 *   under that lock and send over the copy, and a failed send marks the
 *   bundle defunct only while the bundle still holds that generation.  A
 *   bundle's and a channel's listed word falls to 0 when its dictionary lets
 *   it go, which wakes the set-up waits.  A channel's peer startpoint is set
 *   once, before the channel becomes ready, and never changes afterwards.
 */
#ifndef QORL_COUNTED_H
#define QORL_COUNTED_H

#include "qorl_globals.h"
#include "qorl_hooks.h"

#include <atomic>

class qorlBundle_c;
class qorlChannel_c;
class qorlChannelBuffer_c;

/* Whether the last release of a T goes through g_qorlHooks.lastRelease:
 * true for what holds the runtime's or the key store's. */
template <class T>
struct qorlKeptAfterShutDown {
    static const bool value = false;
};
template <>
struct qorlKeptAfterShutDown<qorlBundle_c> {
    static const bool value = true;
};
template <>
struct qorlKeptAfterShutDown<qorlChannel_c> {
    static const bool value = true;
};
template <>
struct qorlKeptAfterShutDown<qorlChannelBuffer_c> {
    static const bool value = true;
};

/* A counted object: made with one reference (its creator's); ref() adds one,
 * release() drops one and the last deletes the object (or, for the kinds
 * above, hands it to g_qorlHooks.lastRelease, which deletes or keeps it).
 * T names the class (its destructor may stay private: the class befriends
 * qorlCounted<T>). */
template <class T>
class qorlCounted {
public:
    void ref() { refs_.fetch_add(1); }
    void release()
    {
        if (refs_.fetch_sub(1) != 1)
            return;
        T *object = static_cast<T *>(this);
        if (qorlKeptAfterShutDown<T>::value && g_qorlHooks.lastRelease)
            g_qorlHooks.lastRelease(object, [](void *o, void *) { delete static_cast<T *>(o); }, nullptr);
        else
            delete object;
    }

protected:
    qorlCounted() : refs_(1) {}
    ~qorlCounted() = default;

private:
    std::atomic<int> refs_;
};

#endif
