/*
 * QUORAL_zelChannel_c.cpp: the application's channel, and the hand-over of
 * channel events from purges to the application.
 */
#include "QUORAL_zelChannel_c.h"

#include "QUORAL_zel_c.h"
#include "qorl_bundle.h"
#include "qorl_channel.h"
#include "qorl_manager.h"
#include "qorl_purge.h"
#include "qorl_setup.h"
#include "qorl_time.h"

#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_lock.h"
#include "qorl_process.h"

#include <globus_common.h>

#include <cstring>
#include <new>

/* ---- the user-channel lock ------------------------------------------------
 * One lock between application channels and the communication channels
 * they are attached to: the back-pointers both ways, callback and user data,
 * and the count of callbacks in flight (signalled on its condition). */
namespace {
qorlMonitor &userLock()
{
    static qorlMonitor lock(QORL_RANK_USER_CHANNEL, "user channels");
    return lock;
}

unsigned long selfId()
{
    return (unsigned long)pthread_self();
}
}  // namespace

/* One CHANNEL_BROKEN to deliver; counted in the channel's busy_ until the
 * callback returned. */
struct qorlBrokenEvent_t {
    QUORAL_zelChannel_c *channel;
    QUORAL_zelChannel_c::callback_t callback;
    void *userData;
    unsigned long thread; /* the thread running the callback */
    bool deleted;         /* the callback deleted the channel object */
    qorlInFlight *inFlight; /* a thread of its own: held until it ends */
};

/* ---- the class -------------------------------------------------------------- */

QUORAL_zelChannel_c::QUORAL_zelChannel_c()
    : callback(nullptr), userData(nullptr), openFlag(0), bundleId(0), channelId(0), comm_(nullptr), busy_(0),
      running_(nullptr)
{
}

QUORAL_zelChannel_c::~QUORAL_zelChannel_c()
{
    if (openFlag.load())
        close();
    detach();
    qorlMonitor &l = userLock();
    qorlLockGuard guard(&l.mutex);
    /* A callback of a purge may still run on another thread; the object
     * lives until it returned.  Deleted by its own callback: the event
     * learns that the object is gone. */
    if (running_ && running_->thread == selfId()) {
        running_->deleted = true;
        return;
    }
    while (busy_ > 0)
        l.wait();
}

/* Cuts the link to the communication channel, if any. */
void QUORAL_zelChannel_c::detach()
{
    qorlChannel_c *comm = nullptr;
    {
        qorlLockGuard guard(&userLock().mutex);
        comm = comm_;
        comm_ = nullptr;
        if (comm && comm->userChannel == this)
            comm->userChannel = nullptr;
    }
    if (comm)
        comm->release();
}

void QUORAL_zelChannel_c::trigger(callback_t cb, void *data)
{
    qorlLockGuard guard(&userLock().mutex);
    callback = cb;
    userData = data;
}

/* A bundle that went stale under an open, given up (the open's reference
 * given back here): one whose connection to the peer failed is marked
 * defunct, so that no lookup hands it out again and the collector purges
 * it at its next cycle (its channels get CHANNEL_BROKEN there, as for any
 * peer found broken).  One that took the peer's new startpoint while a
 * request went over the old one is not stale after all and stays. */
static void giveUpStaleBundle(qorlBundle_c *bundle)
{
    bundle->markDefunctIfConnectionFailed();
    bundle->release();
}

/* The set-up of open: a bundle to url (found functioning or made) and a
 * channel of network type in it, tried again over a new bundle when the
 * one used goes stale (QORL_OPEN_ATTEMPTS).  The channel with a reference
 * of the caller's, its bundle's through *used; or null.  unknownType: the
 * reliability asked for was not known (said once, before the channel). */
static qorlChannel_c *openOverBundle(const char *url, int type, bool unknownType, qorlBundle_c **used)
{
    const char *label = "QUORAL_zelChannel_c::open";
    /* Every phase of every attempt (attach, bundle, channel) ends 60 s
     * after the open began; a bundle that goes stale meanwhile is given up
     * and the open goes on over a new one while that time lasts. */
    long startMs = qorlMonotonicMs();
    for (int attempt = 1;; attempt++) {
        bool created = false;
        qorlBundle_c *bundle = g_qorlCommunicationManager->findFunctioningOrCreateBundle(url, &created);
        if (!bundle) {
            qorlDebug(label, 8, "failed in makeBundleAndHailingChannel.");
            return nullptr;
        }
        qorlSetupResult result;
        if (created) {
            qorlDebug(label, 4, "creating new bundle.");
            result = g_qorlCommunicationManager->setUpBundle(bundle, startMs);
        } else if (bundle->markDefunctIfConnectionFailed()) {
            /* Its connection failed before anything went over it. */
            result = QORL_SETUP_AGAIN;
        } else {
            qorlDebug(label, 4, "bundle already exists.\n");
            /* Another thread may still be setting it up. */
            result = g_qorlCommunicationManager->awaitBundleReady(bundle, startMs);
        }
        qorlChannel_c *channel = nullptr;
        if (result == QORL_SETUP_OK) {
            if (unknownType) {
                qorlMesg(label, "Unknown network reliability type.\nDefaulting to RELIABLE.");
                unknownType = false;
            }
            channel = bundle->makeChannelInBundle(type, &result, startMs);
        } else {
            qorlDebug(label, 8, "failed in makeBundleAndHailingChannel.");
        }
        if (channel) {
            *used = bundle;
            return channel;
        }
        if (result != QORL_SETUP_AGAIN) {
            bundle->release();
            return nullptr;
        }
        giveUpStaleBundle(bundle);
        if (attempt >= QORL_OPEN_ATTEMPTS || qorlSetupWaitExpired(startMs) || qorlShuttingDown())
            return nullptr;
    }
}

void QUORAL_zelChannel_c::open(QUORAL_zelId_c *remote, QUORAL_qosAttrib_c *qos,
                               QUORAL_networkReliability_t reliability, status_t *status)
{
    const char *label = "QUORAL_zelChannel_c::open";
    status_t ignored;
    if (!status)
        status = &ignored;
    *status = CHANNEL_FAILED;
    if (openFlag.load()) {
        qorlMesg(label, "Channel already opened. Close it first before re-opening it.");
        return;
    }
    if (!g_qorlCommunicationManager || !g_qorlCommunicationManager->bundles || !remote) {
        qorlMesg(label, "The broker is not running.");
        return;
    }
    /* The replies that end the set-up waits arrive on the runtime's handler
     * thread: waiting on it could never end. */
    if (qorlInlineHandlerScope::active()) {
        qorlMesg(label, "Cannot open a channel on the runtime's handler thread.");
        return;
    }
    const char *url = remote->getPlaitURL();
    if (strcmp(url, g_localAttachmentURL) == 0) {
        qorlMesg(label, "Cannot open a channel to yourself.");
        return;
    }
    if (qos)
        qorlMesg(label, "Currently QoS has not be implemented, ignoring.");
    qorlInFlight inFlight;
    if (inFlight.refused())
        return;

    bool known = reliability == RELIABLE || reliability == UNRELIABLE;
    int type = reliability == UNRELIABLE ? qorlChannel_c::NETWORK_TYPE_UDP : qorlChannel_c::NETWORK_TYPE_TCP;
    qorlBundle_c *bundle = nullptr;
    qorlChannel_c *channel = openOverBundle(url, type, !known, &bundle);
    if (!channel)
        return;
    if (known)
        qorlDebug(label, 4, "creating new channel %d.\n", channel->localId);
    else
        qorlDebug(label, 4, "QUORAL_zelChannel_c::open: creating new channel %d.\n", channel->localId);

    {
        qorlLockGuard guard(&userLock().mutex);
        channel->userChannel = this;
        comm_ = channel; /* keeps the creation reference */
        bundleId = bundle->localId;
        channelId = channel->localId;
        openFlag = 1;
    }
    bundle->release();
    *status = CHANNEL_OK;
}

void QUORAL_zelChannel_c::close()
{
    const char *label = "QUORAL_zelChannel_c::close";
    if (!openFlag.load())
        return;
    {
        qorlLockGuard guard(&userLock().mutex);
        openFlag = 0;
    }
    /* Cut the back-pointer first: the purge below raises no event here. */
    detach();
    if (!g_qorlCommunicationManager)
        return;
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(bundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        qorlMesg(label, "Unable to find communications bundle for this channel.\nCommunications connection may "
                        "have been broken.");
        return;
    }
    qorlChannel_c *channel = nullptr;
    bundle->findReadyFunctioningChannel(channelId, channel, QORL_TAKE_LOCK);
    if (!channel) {
        qorlMesg(label, "This communication channel is no longer active.\nCommunications connection may have "
                        "been broken.");
        bundle->release();
        return;
    }
    channel->release();
    purgeStandardChannelAndItsChannelBuffers(bundle, channelId, 1);
    bundle->release();
}

void QUORAL_zelChannel_c::reserveQoS(QUORAL_qosAttrib_c *, status_t *status)
{
    const char *label = "QUORAL_zelChannel_c::reserveQoS";
    status_t ignored;
    if (!status)
        status = &ignored;
    if (!openFlag.load()) {
        qorlMesg(label, "Channel is closed.");
        *status = CHANNEL_FAILED;
        return;
    }
    qorlMesg(label, "Not implemented yet.");
    *status = CHANNEL_OK;
}

/* ---- channel events of purges ------------------------------------------------ */

void qorlUserChannelMarkClosed(qorlChannel_c *channel)
{
    qorlLockGuard guard(&userLock().mutex);
    if (channel->userChannel)
        channel->userChannel->openFlag = 0;
}


void QUORAL_zelChannel_c::deliverBroken(qorlBrokenEvent_t *event)
{
    QUORAL_zelChannel_c *channel = event->channel;
    {
        qorlLockGuard guard(&userLock().mutex);
        event->thread = selfId();
        channel->running_ = event;
    }
    event->callback(CHANNEL_BROKEN, channel, event->userData);
    qorlMonitor &l = userLock();
    {
        qorlLockGuard guard(&l.mutex);
        if (!event->deleted) {
            channel->running_ = nullptr;
            channel->busy_--;
            l.broadcast();
        }
    }
    delete event;
}

void *QUORAL_zelChannel_c::eventThread(void *arg)
{
    qorlInFlight *inFlight = ((qorlBrokenEvent_t *)arg)->inFlight;
    deliverBroken((qorlBrokenEvent_t *)arg);
    delete inFlight;
    return nullptr;
}

void qorlUserChannelRaiseBroken(qorlChannel_c *channel)
{
    qorlBrokenEvent_t *event = nullptr;
    qorlChannel_c *comm = nullptr;
    {
        qorlLockGuard guard(&userLock().mutex);
        QUORAL_zelChannel_c *user = channel->userChannel;
        channel->userChannel = nullptr;
        if (!user)
            return;
        user->openFlag = 0;
        comm = user->comm_;
        user->comm_ = nullptr;
        if (user->callback) {
            event = new (std::nothrow) qorlBrokenEvent_t{user, user->callback, user->userData, 0, false, nullptr};
            if (event)
                user->busy_++;
        }
    }
    if (comm)
        comm->release(); /* the purge still holds its own reference */
    if (!event)
        return;
    /* On the runtime's handler thread a callback that opens or links again
     * would wait for replies only this thread delivers: run it on a thread
     * of its own, which shut-down waits for. */
    if (qorlInlineHandlerScope::active()) {
        qorlInFlight *inFlight = new (std::nothrow) qorlInFlight;
        if (inFlight && !inFlight->refused()) {
            event->inFlight = inFlight;
            globus_thread_t thread;
            if (globus_thread_create(&thread, NULL, QUORAL_zelChannel_c::eventThread, event) == 0)
                return;
            event->inFlight = nullptr;
        }
        delete inFlight;
    }
    QUORAL_zelChannel_c::deliverBroken(event);
}

/* ---- the broker handle's channel creation ------------------------------------ */

QUORAL_zelChannel_c *QUORAL_zel_c::createChannel()
{
    return new (std::nothrow) QUORAL_zelChannel_c();
}
