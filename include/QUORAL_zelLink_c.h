/*
 * QUORAL_zelLink_c.h: the application's handle on one link, a local key
 * joined to a key of a remote broker over a channel.
 *
 * Made by QUORAL_zelChannel_c::link, owned and deleted by the application;
 * deleting an active link unlinks it.  The link is not told when a purge of
 * its channel or bundle removes the link underneath it.
 */
#ifndef QUORAL_ZELLINK_C_H
#define QUORAL_ZELLINK_C_H

#include "md5key.h"

#include <globus_common.h>

/* A link's operation lock and the count of its remote requests in flight.
 * The lock has no owner: a remote request closes it and the request's
 * time-out thread opens it, so it is a semaphore with one permit.  Each
 * request in flight is counted from its start until the last thread that
 * can call the link back (the reply handler, the time-out thread) is done
 * with the link; deleting a link waits for the count to reach 0. */
class qorlLinkOperation_c {
public:
    qorlLinkOperation_c();
    ~qorlLinkOperation_c();
    qorlLinkOperation_c(const qorlLinkOperation_c &) = delete;
    qorlLinkOperation_c &operator=(const qorlLinkOperation_c &) = delete;

    /* Waits until the lock is open, then closes it. */
    void lock();
    /* Opens the lock; any thread may. */
    void unlock();
    /* Counts a request in flight; leave() ends it. */
    void enter();
    void leave();
    /* Waits until no request is in flight. */
    void awaitIdle();
    /* Runs f under the lock's own mutex (a leaf: f takes nothing else). */
    template <class F>
    void withState(F f)
    {
        globus_mutex_lock(&mutex_);
        f();
        globus_mutex_unlock(&mutex_);
    }

private:
    globus_mutex_t mutex_;
    globus_cond_t cond_;
    int closed_;   /* guarded by mutex_ */
    int inFlight_; /* guarded by mutex_ */
};

class QUORAL_zelLink_c {
public:
    enum status_t { LINK_FAILED = 0, LINK_OK = 1, LINK_TIMED_OUT = 2, LINK_NO_DOWNLOAD_NEEDED = 3 };
    enum QUORAL_linkEvent_t { REMOTE_REQUEST_DONE = 0 };
    enum QUORAL_requestType_t { REQUEST_IF_NEWER = 0, REQUEST_ALWAYS = 1 };
    enum QUORAL_linkBlocking_t { LINK_NON_BLOCKING = 0, LINK_BLOCKING = 1 };

    typedef void (*callback_t)(QUORAL_linkEvent_t event, QUORAL_zelLink_c *link, status_t status,
                               void *userData);

    /* Active, no callback, the operation lock open.  (A remote request
     * keeps its state in a record of its own, ended by the process's one
     * request timer, so the link holds no time-out thread handle or
     * argument block for it.) */
    QUORAL_zelLink_c(md5Key_c keyHash, int bundleId, int channelId);
    /* Unlinks an active link (qorl_remote_call.cpp). */
    ~QUORAL_zelLink_c();
    QUORAL_zelLink_c(const QUORAL_zelLink_c &) = delete;
    QUORAL_zelLink_c &operator=(const QUORAL_zelLink_c &) = delete;

    /* Installs the link's callback and user data; the last call wins, null
     * removes it. */
    void trigger(callback_t callback, void *userData);
    /* The callback and user data installed, read as one pair. */
    void getTrigger(callback_t *callback, void **userData);
    /* Marks the link inactive, asks the peer to drop its side, then drops
     * the local side: the key's channel buffer on the bundle and the key
     * reference it holds ("Link is no longer active." when already
     * inactive).  Waits for a remote operation of the link in progress.
     * (qorl_remote_call.cpp) */
    void unLink();
    /* Asks the peer for its copy of the linked key: always, or only when
     * the peer's copy is newer.  Writes LINK_FAILED when the request cannot
     * start; else LINK_OK at once (non-blocking) or the outcome (blocking,
     * waiting at most timeOut seconds, 0 or less meaning 1).  Every started
     * request ends with one REMOTE_REQUEST_DONE callback.  Waits while
     * another remote operation of the link is in progress.
     * (qorl_remote_request.cpp) */
    void requestRemote(QUORAL_requestType_t type, status_t *status, QUORAL_linkBlocking_t blocking, int timeOut);
    /* Asks the peer to commit its copy of the key to its store; LINK_OK
     * when it did, else LINK_FAILED.  Blocks until the peer answers (at
     * most 60 seconds). */
    void commitRemote(status_t *status);

    /* The operation lock (linkOperationMutex): closed for the length of each
     * remote operation of the link. */
    void lockOperation() { linkOperationMutex.lock(); }
    void unlockOperation() { linkOperationMutex.unlock(); }

    int isActive() const { return active; }
    int getBundleId() const { return bundleId; }
    int getChannelId() const { return channelId; }

    /* One pair, written by trigger and read by getTrigger under the
     * operation lock's own mutex (withState). */
    callback_t callback;
    void *userData;
    /* Closed for the length of each remote operation of the link; a lock
     * without an owner (qorl_lock.h). */
    qorlLinkOperation_c linkOperationMutex;
    int active;
    md5Key_c keyHashId;
    int channelId;
    int bundleId;
};

#endif
