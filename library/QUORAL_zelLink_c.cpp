/*
 * QUORAL_zelLink_c.cpp: the application's link object and its operation
 * lock.  (Unlinking and the deletion that unlinks are in
 * qorl_remote_call.cpp, beside the remote unlink.)
 */
#include "QUORAL_zelLink_c.h"

#include "md5key.h"
#include "qorl_debug.h"
#include "qorl_globals.h"

#include <cstring>

// A new link starts active with no callback and no user data. Note that the bundle argument comes
// second and the channel argument third.
QUORAL_zelLink_c::QUORAL_zelLink_c(md5Key_c keyHash, int bundle, int channel)
    : callback(nullptr), userData(nullptr), active(1), keyHashId(keyHash), channelId(channel), bundleId(bundle)
{
}

void QUORAL_zelLink_c::trigger(callback_t cb, void *data)
{
    // Both fields are set inside one withState call, so getTrigger, which reads through the same
    // call, gets them as a pair and never mixes a callback with another call's data.
    linkOperationMutex.withState([&] {
        callback = cb;
        userData = data;
    });
}

void QUORAL_zelLink_c::getTrigger(callback_t *cb, void **data)
{
    // Both out-pointers must be non-null; both are always written.
    linkOperationMutex.withState([&] {
        *cb = callback;
        *data = userData;
    });
}

/* ---- the operation lock ---------------------------------------------------- */

qorlLinkOperation_c::qorlLinkOperation_c() : closed_(0), inFlight_(0)
{
    globus_mutex_init(&mutex_, NULL);
    globus_cond_init(&cond_, NULL);
}

qorlLinkOperation_c::~qorlLinkOperation_c()
{
    globus_cond_destroy(&cond_);
    globus_mutex_destroy(&mutex_);
}

void qorlLinkOperation_c::lock()
{
    globus_mutex_lock(&mutex_);
    // closed_ is a flag, not the mutex itself, which is held only briefly. Each waiter re-checks
    // after waking because unlock wakes all of them and only the first one through sets closed_
    // again.
    while (closed_)
        globus_cond_wait(&cond_, &mutex_);
    closed_ = 1;
    globus_mutex_unlock(&mutex_);
}

void qorlLinkOperation_c::unlock()
{
    globus_mutex_lock(&mutex_);
    closed_ = 0;
    // cond_ is shared with leave, so this broadcast also wakes awaitIdle waiters, which re-check
    // inFlight_ and sleep again.
    globus_cond_broadcast(&cond_);
    globus_mutex_unlock(&mutex_);
}

void qorlLinkOperation_c::enter()
{
    globus_mutex_lock(&mutex_);
    // Every enter must be matched by one leave, or awaitIdle never returns.
    inFlight_++;
    globus_mutex_unlock(&mutex_);
}

void qorlLinkOperation_c::leave()
{
    globus_mutex_lock(&mutex_);
    // Only the last leave, the one that brings the count to zero, wakes waiters.
    if (--inFlight_ == 0)
        globus_cond_broadcast(&cond_);
    globus_mutex_unlock(&mutex_);
}

void qorlLinkOperation_c::awaitIdle()
{
    globus_mutex_lock(&mutex_);
    // Returns at once when nothing is in flight. It does not stop a later enter.
    while (inFlight_ > 0)
        globus_cond_wait(&cond_, &mutex_);
    globus_mutex_unlock(&mutex_);
}
