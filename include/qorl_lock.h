/*
 * qorl_lock.h: the broker library's locks, their order and the lifetimes of
 * its shared objects.  Every broker mutex is a qorl_mutex_t (a Globus mutex
 * with a rank and a name) taken through qorl_mutex_lock/qorl_mutex_unlock or,
 * preferably, a scoped qorlLockGuard.  In a program that checks lock ranks
 * (the tests, plait_lockrank.h), each take checks per thread that the new
 * rank is above every rank already held and aborts on a violation; a user's
 * program never checks.
 *
 * Lock order (a thread takes locks in increasing rank only; all broker ranks
 * lie below PLAIT_LOCKRANK_RUNTIME_BASE, so the broker may call the runtime
 * holding its own locks and the runtime never calls the broker holding one
 * of its):
 *
 *   QORL_RANK_BUNDLES           the communication manager's bundle dictionary
 *   QORL_RANK_MCAST_CHANNELS    the multicast bundle's channel dictionary
 *   QORL_RANK_CHANNELS          a bundle's channel dictionary
 *   QORL_RANK_BUNDLE_BUFFERS    a bundle's (or multicast channel's) channel-buffer
 *                               dictionary
 *   QORL_RANK_CHANNEL_BUFFER    a channel buffer's lock: first of the key locks.
 *                               An arrival holds it (and the key's
 *                               simultaneous-swap lock) from landing through
 *                               the key callback and the relay, so one key's
 *                               values are called back in the order they
 *                               land; deliver takes it for one send.  No
 *                               removal, purge, collector pass or shut-down
 *                               takes it: a removal never waits for a key
 *                               callback.
 *   --- the four locks of one active key, in this order:
 *   QORL_RANK_SHADOW_BUFFER     serialises the key's local writers (put, import)
 *   QORL_RANK_SIMULTANEOUS_SWAP a replacement of the value with its delivery
 *   QORL_RANK_TRUE_KEY          the true key's value, meta data, time stamp;
 *                               held from getDirect/allocDirect to releaseDirect
 *   QORL_RANK_KEY_BUFFERS       the key's channel-buffer dictionary; held by
 *                               dispatch across its sends, never across a wait
 *                               nor a key callback.  A delivery's look at a
 *                               channel buffer and the making of its
 *                               acknowledgement token are one step under it,
 *                               and so are a removal's mark, unlisting and
 *                               ending of the acknowledgements awaited over
 *                               the buffer: no token outlives the removal.
 *   ---
 *   QORL_RANK_ACTIVE_KEYS       the active-key dictionary.  Taken for lookups,
 *                               loads and unloads; a key callback may look its
 *                               key up, so it ranks after the key locks.
 *   QORL_RANK_REFERENCE_COUNT   an active key's reference count and callback
 *                               triple (taken under ACTIVE_KEYS by ref/deref)
 *   QORL_RANK_KEY_STORE         keyToolManager_c::mutex: held by callers only
 *                               around single store operations (load, create,
 *                               drop, resize, swap, stamp)
 *   QORL_RANK_REMOTE_CALL       a remote call's mutex (format-string calls)
 *   QORL_RANK_KEY_TABLE         the key store's key table: the innermost lock
 *                               other broker locks nest around, held only
 *                               around one table lookup, entry or removal
 *   QORL_RANK_REMOTE_REQUESTS   the registry of remote requests in flight
 *                               and each request's state; nothing is taken
 *                               under it (a landing value reaches it holding
 *                               the key's locks)
 *   leaf locks, held only inside one operation, nothing taken under them:
 *   QORL_RANK_PENDING_REPLIES   the process's pending-reply table
 *   QORL_RANK_ID_GENERATOR      the id counter's mutex
 *
 *   The key locks are taken through qorlActiveKeyEntry_c's lock calls, which
 *   check them against the locks of the same key.  The library itself never
 *   holds two keys' locks; an application may (a key callback or a direct
 *   access that goes on to use another key), so the locks of a second key
 *   take no part in the rank check while a thread holds a first key's.
 *   The true-key lock of a direct access is held by the application from
 *   getDirect/allocDirect to releaseDirect, and the application may call
 *   the library meanwhile (open channels, use other keys): only key handle
 *   operations of an application thread take a true key, never under a lock
 *   other than its own key's, so that lock leaves the library-wide check
 *   once getDirect returns and orders only its own key's locks.
 *
 *   The store lock is no mutex: an exclusive flock on the key store's root
 *   directory, shared with other processes that use the same store.  A
 *   commit holds it from its first temporary file to its last rename (under
 *   the key's true-key lock), a load while it recovers and reads the key's
 *   files (under QORL_RANK_KEY_STORE); nothing else is taken while it is
 *   held, and every wait for it ends after 60 seconds.
 *
 *   No operation holds a channel-buffer lock and a shadow-buffer lock
 *   together.  linkOperationMutex (one per link) has no owner: a remote
 *   request closes it and the request's time-out thread opens it, so it is a
 *   semaphore with one permit (qorlLinkOperation_c) and takes no part in
 *   rank checking.  It is the outermost lock of a remote operation: nothing
 *   else is held while waiting for it.  Whoever ends a request opens it
 *   before it calls the link back, so a callback may start the link's next
 *   operation; the link counts its requests in flight instead, and deleting
 *   the link waits until nothing can still call it back.  A request's state
 *   is its own record, which holds a reference on its channel buffer until
 *   it ends; a removal of the buffer ends its requests at once.  The link's
 *   callback and user data are one pair under the operation lock's own
 *   mutex (a leaf).
 *
 * Lifetimes:
 *   keyToolManager_c  one per process, created with the active key manager's
 *                     store, never freed.  Stored keys (keyEntity_c) are owned
 *                     by the store; keyToolKey_c handles name a key by digest
 *                     and look it up on every call (a removed key is simply
 *                     not found); the caller deletes its handles.
 *   qorlActiveKeyManager_c  one per process (g_qorlActiveKeyManager), never
 *                     freed.
 *   qorlActiveKeyEntry_c  counted: each key handle from define, each link and
 *                     each multicast link holds one reference, and a key
 *                     handle operation holds one for its own length (a direct
 *                     access from getDirect/allocDirect to releaseDirect).
 *                     findActiveKey returns a pointer without a reference,
 *                     valid only while the caller holds the active-key lock
 *                     or a reference of its own.  The last deref unlists the
 *                     entry under the active-key lock and frees it; no lock of
 *                     the entry is held at that moment by anyone, because
 *                     every holder of an entry lock holds a reference.  Once
 *                     shut-down has let the runtime go, the last deref
 *                     unlists it and keeps it, loaded (qorlLastRelease,
 *                     qorl_purge.h).
 *   channel buffers, bundles, channels: written with the communication layer.
 *   A removal of a channel buffer (a local or a peer's unlink, a channel or
 *   bundle purge, a restarted peer's set-up, the collector, shut-down) marks
 *   it removed and unlists it, and waits for nothing an arrival holds: an
 *   arrival landing on it meanwhile holds a reference on it and on its key
 *   entry, lands nothing once it sees the mark, and the last release frees
 *   the buffer with its landing key.  An unlink drops the buffer's key
 *   reference and its own at once; a purge hands both to the purge thread
 *   (qorl_purge.h), which drops them one buffer at a time holding nothing
 *   between two, so a purge of any size unlists at once and returns.  A
 *   key callback running when its link is removed runs to its end;
 *   shut-down waits for running key callbacks as work in flight (within
 *   the peer wait), and an arrival that has its locks only after shut-down
 *   began calls no callback.
 *   qorlMcastBundle_c, qorlMcastChannel_c  one bundle per process, one
 *                     channel per opened group and port; never removed nor
 *                     freed, so lookups answer bare pointers.  A channel is
 *                     made under QORL_RANK_MCAST_CHANNELS (runtime calls
 *                     included), so a group and port get one endpoint.  Its
 *                     buffer dictionary (QORL_RANK_BUNDLE_BUFFERS) holds one
 *                     reference on each multicast channel buffer; lookups
 *                     answer one of the caller's; the key's entry lists the
 *                     buffer without one, under the channel's negative list id.
 */
#ifndef QORL_LOCK_H
#define QORL_LOCK_H

#include "plait.h"
#include "plait_lockrank.h"

#include <globus_common.h>

#include <ctime>

enum {
    QORL_RANK_BUNDLES = 100,
    QORL_RANK_MCAST_CHANNELS = 120,
    QORL_RANK_CHANNELS = 140,
    QORL_RANK_BUNDLE_BUFFERS = 160,
    QORL_RANK_CHANNEL_BUFFER = 200,
    QORL_RANK_SHADOW_BUFFER = 300,
    QORL_RANK_SIMULTANEOUS_SWAP = 310,
    QORL_RANK_TRUE_KEY = 320,
    QORL_RANK_KEY_BUFFERS = 330,
    QORL_RANK_ACTIVE_KEYS = 400,
    QORL_RANK_REFERENCE_COUNT = 410,
    QORL_RANK_KEY_STORE = 500,
    QORL_RANK_REMOTE_CALL = 700,
    QORL_RANK_KEY_TABLE = 900,
    QORL_RANK_REMOTE_REQUESTS = 920,
    QORL_RANK_PENDING_REPLIES = 950,
    QORL_RANK_ID_GENERATOR = 960,
    /* A dictionary whose owner never takes its mutex (viewer instances). */
    QORL_RANK_UNUSED = 990,
};

typedef plait_ranked_mutex_t qorl_mutex_t;
static constexpr auto qorl_mutex_init = plait_ranked_mutex_init;
static constexpr auto qorl_mutex_destroy = plait_ranked_mutex_destroy;
static constexpr auto qorl_mutex_lock = plait_ranked_mutex_lock;
static constexpr auto qorl_mutex_unlock = plait_ranked_mutex_unlock;

/* The trailing choice of the lookups of a locked container (the find,
 * insert and remove families of the communication manager, bundles,
 * multicast channels and the active key manager): the call takes the
 * container's mutex itself, or its caller holds it already. */
enum qorlLockChoice { QORL_LOCK_HELD = 0, QORL_TAKE_LOCK = 1 };

/* Takes m for the guard's scope (or until unlock()). */
class qorlLockGuard {
public:
    explicit qorlLockGuard(qorl_mutex_t *m) : m_(m) { qorl_mutex_lock(m_); }
    ~qorlLockGuard() { unlock(); }
    void unlock()
    {
        if (m_) {
            qorl_mutex_unlock(m_);
            m_ = nullptr;
        }
    }
    qorlLockGuard(const qorlLockGuard &) = delete;
    qorlLockGuard &operator=(const qorlLockGuard &) = delete;

private:
    qorl_mutex_t *m_;
};

/* Takes m only when lock is non-zero (the library's trailing lock flag). */
class qorlLockIf {
public:
    qorlLockIf(qorl_mutex_t *m, int lock) : m_(lock ? m : nullptr)
    {
        if (m_)
            qorl_mutex_lock(m_);
    }
    ~qorlLockIf()
    {
        if (m_)
            qorl_mutex_unlock(m_);
    }
    qorlLockIf(const qorlLockIf &) = delete;
    qorlLockIf &operator=(const qorlLockIf &) = delete;

private:
    qorl_mutex_t *m_;
};

/* Waits on cond (mutex held) until woken or for at most ms milliseconds,
 * by the real-time clock the condition measures with.  On a worker that
 * runs a channel's data handler, the channel's next messages run meanwhile
 * (plait_handler_waits_for_peer). */
inline void qorlCondWaitMs(globus_cond_t *cond, globus_mutex_t *mutex, long ms)
{
    plait_handler_waits_for_peer();
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += (ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec++;
        at.tv_nsec -= 1000000000L;
    }
    globus_cond_timedwait(cond, mutex, (globus_abstime_t *)&at);
}

/* A ranked mutex with one condition.  The waits are called with the mutex
 * held (it stays counted as held by the rank check while they wait). */
class qorlMonitor {
public:
    qorlMonitor(int rank, const char *name)
    {
        qorl_mutex_init(&mutex, rank, name);
        globus_cond_init(&cond, NULL);
    }
    void wait() { globus_cond_wait(&cond, &mutex.mutex); }
    /* Waits until woken or for at most ms milliseconds (by the real-time
     * clock the condition measures with). */
    void waitMs(long ms) { qorlCondWaitMs(&cond, &mutex.mutex, ms); }
    void broadcast() { globus_cond_broadcast(&cond); }
    qorlMonitor(const qorlMonitor &) = delete;
    qorlMonitor &operator=(const qorlMonitor &) = delete;

    qorl_mutex_t mutex;
    globus_cond_t cond;
};

/* ---- communication layer -------------------------------------------------
 * Leaf locks of the communication layer, held only around a few field
 * updates (nothing else is taken under them, no send, no callback):
 *   QORL_RANK_BUNDLE        a bundle's lock: its remote id and its peer
 *                           hailing startpoint with its generation (senders
 *                           copy the startpoint under it and send over the
 *                           copy; a failed send marks the bundle defunct
 *                           under it only while the generation holds, and a
 *                           peer's new set-up takes a bundle again under it
 *                           only while it is functioning)
 *   QORL_RANK_USER_CHANNEL  the one lock between application channels and
 *                           the communication channels they are attached to
 *                           (back-pointers, open flags, callbacks in flight)
 *   QORL_RANK_COLLECTOR     the garbage collector's stop word and wake-up
 *   QORL_RANK_LOCAL_URL     the start-up publication of the local URL
 *
 * Lifetimes of bundles, channels and channel buffers: counted (qorl_comm.h).
 * Each dictionary that lists one holds a reference; lookups answer a held
 * reference; a purge unlists, marks defunct and drops the dictionary's
 * reference (that of a channel buffer, and of a channel purged on the
 * runtime's handler thread, through the purge thread); the last release
 * deletes, or, once shut-down has let the runtime go, keeps the object for
 * the process (qorlLastRelease, qorl_purge.h).  A channel holds a reference
 * on its bundle and a channel buffer one on its channel while they live.
 *
 * Links:
 *   A bundle's channel-buffer dictionary lock (QORL_RANK_BUNDLE_BUFFERS) makes
 *   a link's already-linked check and its insertion one step: both sides hold
 *   it from the check through the insertion in the bundle and in the key's
 *   own channel-buffer dictionary (the accepting side also loads the key and
 *   makes the landing key under it).  The make-link reply handler holds it
 *   from its lookup of the channel buffer until it posted the result, and
 *   link takes its token out under it, so a reply either ends the wait or
 *   finds no token.
 *   Each channel buffer of a link holds one reference on its active key,
 *   taken when it is inserted and dropped when it is removed (unlink, purge,
 *   or the undoing of a failed link).  A data handler holds a reference of
 *   its own on the key for the length of an arrival.
 *   The pending-reply table's tokens record their kind and owner; the waits
 *   behind them (make link, acknowledgement) sleep on the table's condition
 *   (waitResult) holding no lock.  A blocking delivery sends to every peer
 *   under the key's locks, releases them all, then waits for all its
 *   acknowledgements together (qorlAcknowledgements_c): no arrival, purge
 *   or collector pass ever waits for a lock held across a wait for a peer,
 *   and the runtime's handler thread never does either (a blocking delivery
 *   made on it does not wait at all).
 *
 * Waits for peers and their ends:
 *   Every wait for a peer sleeps on a condition with a deadline on the
 *   monotonic clock (plait_peer_wait_ms) and holds no lock an arriving
 *   message needs: reply tokens on the pending-reply table's condition;
 *   bundle, channel and attach set-up on the set-up condition
 *   (qorlAwaitSetup, woken by qorlSetupChanged on every change of a
 *   bundle's or channel's readiness, health or listing and on every fault
 *   the runtime reports on a connection; its test runs outside the
 *   condition's mutex and may take a bundle lock); remote calls on their
 *   handle's condition.  A bundle turning defunct or being purged ends the
 *   waits on its peer at once (qorlEndWaitsOnBundle: failBundle, the remote
 *   calls listed for it, the set-up condition); shut-down ends every wait
 *   (qorl_garbage.h: failAll, every listed remote call, the set-up
 *   condition) and waits for the qorlInFlight work to leave.
 *   Leaf mutexes outside the rank check (std::mutex, nothing taken under
 *   them but as noted): the set-up condition's, shut-down's in-flight
 *   count's, the list of remote calls in flight (a call's handle mutex is
 *   taken under it to give the call up), the purge thread's queue's, the
 *   hand-back of freed memory's (only tried: a thread that finds it taken
 *   does not wait) and the shared ones of the channel buffers' published
 *   remote key digests (g_qorlPublishedHashLocks, qorlPublishedHash).
 */
enum {
    QORL_RANK_BUNDLE = 930,
    QORL_RANK_USER_CHANNEL = 935,
    QORL_RANK_COLLECTOR = 940,
    QORL_RANK_LOCAL_URL = 945,
};

#endif
