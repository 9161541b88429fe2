/*
 * qorl_bundle.cpp: bundles, the bundle-creation reply (hailing message 1;
 * message 0, whose handler may purge a restarted peer's channels, is taken
 * in qorl_purge.cpp) and the hailing test text (message 2).
 */

#include "qorl_bundle.h"

#include "hashDict.h"
#include "md5key.h"
#include "qorl_channel.h"
#include "qorl_channel_buffer.h"
#include "qorl_debug.h"
#include "qorl_delivery.h"
#include "qorl_globals.h"
#include "qorl_handlers.h"
#include "qorl_hooks.h"
#include "qorl_lock.h"
#include "qorl_manager.h"
#include "qorl_process.h"
#include "qorl_send.h"
#include "qorl_setup.h"
#include "qorl_wire.h"

#include <cstdio>
#include <cstring>
#include <new>

/* ---- bundle ------------------------------------------------------------- */

qorlBundle_c::qorlBundle_c()
    : localId(0), remoteId(0), readiness(BUNDLE_NOT_READY), health(BUNDLE_FUNCTIONING),
      locallyInitiated(0), listed(0), holdsStartpoint(0), peerGeneration(0), peerSource(nullptr)
{
    // Starts empty; newBundle fills it only when a url is given, and the URL lookups compare it
    // with strcmp, so an unset bundle matches only an empty url.
    url[0] = '\0';
    // peerHailing stays null with holdsStartpoint 0 until replacePeerHailing stores one; the
    // destructor destroys it only while holdsStartpoint is set.
    plait_startpoint_set_null(&peerHailing);
    // Both dictionaries are allocated without throwing, so either may be null; newBundle releases
    // a bundle whose dictionaries are null or unusable, and createChannel and insertChannelBuffer
    // fail on a null one.
    channelBuffers = new (std::nothrow)
        _ostrelDict<qorlChannelBuffer_c *, md5Key_c>(1021, QORL_RANK_BUNDLE_BUFFERS, "bundle channel buffers");
    channels = new (std::nothrow) _ostrelDict<qorlChannel_c *, int>(1021, QORL_RANK_CHANNELS, "bundle channels");
    // bundleLock guards peerHailing, peerSource, peerGeneration and each channel's peer startpoint
    // (copyPeer and the channel handlers take it).
    qorl_mutex_init(&bundleLock, QORL_RANK_BUNDLE, "bundle");
}

qorlBundle_c::~qorlBundle_c()
{
    /* Purges empty both dictionaries first; whatever is left is released. */
    int n = 0;
    // Each entry still listed holds the dictionary's reference, taken by createChannel or
    // insertChannelBuffer; qorlReleaseList gives those back before the dictionary itself is
    // deleted.
    if (channels) {
        qorlChannel_c **list = channels->buildListOfEntries(&n);
        qorlReleaseList(list, n);
        delete channels;
    }
    // buildListOfEntries sets n afresh, so reusing n from the channel list is harmless.
    if (channelBuffers) {
        qorlChannelBuffer_c **list = channelBuffers->buildListOfEntries(&n);
        qorlReleaseList(list, n);
        delete channelBuffers;
    }
    if (holdsStartpoint)
        plait_startpoint_destroy(&peerHailing);
    // The reference kept since notePeerSource is given back here.
    plait_source_release(peerSource);
    qorl_mutex_destroy(&bundleLock);
}

void qorlBundle_c::lock()
{
    qorl_mutex_lock(&bundleLock);
}

void qorlBundle_c::unlock()
{
    qorl_mutex_unlock(&bundleLock);
}

// The caller holds bundleLock, as attachToHailingServer does. The startpoint is taken over by
// struct copy. The generation bump makes an older copy stale: copyPeerHailing reports 3, a
// reattach moves it to 4, and markDefunctIfCurrent(3) then changes nothing.
void qorlBundle_c::replacePeerHailing(const struct plait_startpoint_s &startpoint)
{
    if (holdsStartpoint)
        plait_startpoint_destroy(&peerHailing);
    peerHailing = startpoint;
    holdsStartpoint = 1;
    peerGeneration++;
}

// The caller owns the returned source and must release or end it.
plait_source_t *qorlBundle_c::swapPeerSource(plait_source_t *source)
{
    qorlLockGuard guard(&bundleLock);
    plait_source_t *old = peerSource;
    peerSource = source;
    return old;
}

void qorlBundle_c::notePeerSource(plait_source_t *source)
{
    // A null source leaves the earlier one in place; a displaced source is released.
    if (source)
        plait_source_release(swapPeerSource(source));
}

bool qorlBundle_c::peerConnectionFailed()
{
    qorlLockGuard guard(&bundleLock);
    // True only when a startpoint is held and plait_startpoint_test reports a nonzero result.
    return holdsStartpoint && plait_startpoint_test(&peerHailing) != 0;
}

void qorlBundle_c::endPeerSourceIfFailed()
{
    if (!peerConnectionFailed())
        return;
    // The source is taken out under the lock, then ended and released outside it, so the bundle no
    // longer refers to it.
    plait_source_t *source = swapPeerSource(nullptr);
    plait_source_end(source);
    plait_source_release(source);
}

// Sets both states without bundleLock, unlike the two conditional variants below.
void qorlBundle_c::markDefunct()
{
    health = BUNDLE_DEFUNCT;
    readiness = BUNDLE_NOT_READY;
    g_qorlHooks.endWaitsOnBundle(localId);
}

void qorlBundle_c::markDefunctIfCurrent(unsigned long generation)
{
    {
        qorlLockGuard guard(&bundleLock);
        if (generation != peerGeneration)
            return;
        health = BUNDLE_DEFUNCT;
        readiness = BUNDLE_NOT_READY;
    }
    // The hook runs after the lock is dropped.
    g_qorlHooks.endWaitsOnBundle(localId);
}

// True whenever a held startpoint tests as failed, even if the bundle was already defunct; the
// caller then ends the connection a request came over.
bool qorlBundle_c::markDefunctIfConnectionFailed()
{
    {
        qorlLockGuard guard(&bundleLock);
        if (!holdsStartpoint || plait_startpoint_test(&peerHailing) == 0)
            return false;
        health = BUNDLE_DEFUNCT;
        readiness = BUNDLE_NOT_READY;
    }
    g_qorlHooks.endWaitsOnBundle(localId);
    return true;
}

bool qorlBundle_c::isStale()
{
    // Stale means defunct, taken out of the dictionary (removeBundle clears listed), or the peer
    // connection failed; the set-up waits end on it.
    return !isFunctioning() || !listed.load() || peerConnectionFailed();
}

bool qorlBundle_c::copyPeerHailing(struct plait_startpoint_s *copy, unsigned long *generation)
{
    // copy is nulled before anything else, so every false return leaves it null. The generation is
    // reported even when no startpoint is held. On true the caller must destroy the copy.
    plait_startpoint_set_null(copy);
    qorlLockGuard guard(&bundleLock);
    if (generation)
        *generation = peerGeneration;
    if (!holdsStartpoint)
        return false;
    if (plait_startpoint_copy(copy, &peerHailing) != 0) {
        plait_startpoint_set_null(copy);
        return false;
    }
    return true;
}

qorlChannel_c *qorlBundle_c::createChannel(int *id)
{
    if (!channels)
        return nullptr;
    qorlChannel_c *channel = new (std::nothrow) qorlChannel_c(this);
    if (!channel)
        return nullptr;
    // On success two references exist: the dictionary's and the one returned to the caller.
    channel->localId = qorlGenerateNewID();
    if (id)
        *id = channel->localId;
    qorlLockGuard guard(&channels->mutex);
    // On failure the lock is dropped before the creation reference is given back, and null is
    // returned with nothing listed.
    if (channels->enter(channel->localId, channel) < 0) {
        guard.unlock();
        channel->release();
        return nullptr;
    }
    channel->ref(); /* the dictionary's */
    channel->listed = 1;
    return channel;
}

void qorlBundle_c::findChannel(int id, qorlChannel_c *&channel, qorlLockChoice lock)
{
    // qorlDictFindRef returns a referenced channel that passes the test, or null; the caller
    // releases it.
    channel = qorlDictFindRef(channels, id, lock, [](qorlChannel_c *) { return true; });
}

void qorlBundle_c::findFunctioningChannel(int id, qorlChannel_c *&channel, qorlLockChoice lock)
{
    channel = qorlDictFindRef(channels, id, lock, [](qorlChannel_c *c) { return c->isFunctioning(); });
}

void qorlBundle_c::findReadyFunctioningChannel(int id, qorlChannel_c *&channel, qorlLockChoice lock)
{
    channel = qorlDictFindRef(channels, id, lock, [](qorlChannel_c *c) { return c->isReady() && c->isFunctioning(); });
}

void qorlBundle_c::removeChannel(int id, qorlChannel_c *&channel, qorlLockChoice lock)
{
    // The dictionary's reference passes to the caller. Clearing listed and signalling lets
    // makeChannelInBundle's wait see the channel is gone.
    channel = qorlDictTake(channels, id, lock);
    if (channel) {
        /* A set-up waiting on it gives up now. */
        channel->listed = 0;
        qorlSetupChanged();
    }
}

qorlChannel_c **qorlBundle_c::listChannels(int *n)
{
    // Each listed channel comes back with a reference; the caller frees them with qorlReleaseList,
    // as sendToAll does.
    return qorlDictListRefs(channels, n);
}

int qorlBundle_c::insertChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *buffer, qorlLockChoice lock)
{
    if (!channelBuffers)
        return -1;
    qorlLockIf guard(&channelBuffers->mutex, lock);
    qorlChannelBuffer_c *old = nullptr;
    channelBuffers->find(hash, old);
    // The same buffer already stored under hash returns 0 without taking a second reference.
    if (old == buffer)
        return 0;
    // On failure the old entry and its reference stay as they were. On success the new buffer
    // takes the dictionary's reference and the displaced one gives its reference back.
    if (channelBuffers->enter(hash, buffer) < 0)
        return -1;
    buffer->ref();
    if (old)
        old->release();
    return 0;
}

void qorlBundle_c::findChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *&buffer, qorlLockChoice lock)
{
    buffer = qorlDictFindRef(channelBuffers, hash, lock, [](qorlChannelBuffer_c *) { return true; });
}

void qorlBundle_c::removeChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *&buffer, qorlLockChoice lock)
{
    // The dictionary's reference passes to the caller.
    buffer = qorlDictTake(channelBuffers, hash, lock);
}

qorlChannelBuffer_c **qorlBundle_c::listChannelBuffers(int *n)
{
    return qorlDictListRefs(channelBuffers, n);
}

/* ---- a peer restarted under the same URL ---------------------------------- */

bool qorlStartpointOfAnotherProcess(struct plait_startpoint_s *held, struct plait_startpoint_s *received)
{
    // A null startpoint on either side never counts as another process.
    if (plait_startpoint_is_null(held) || plait_startpoint_is_null(received))
        return false;
    /* One process's startpoints to one endpoint share one descriptor record
     * (byte-identical descriptors do); a process restarted under a reused
     * process id has another one, its TCP listener having another port. */
    return plait_startpoint_equal_context(held, received) != 1 || held->mi_proto != received->mi_proto;
}

/* ---- bundle-creation reply (hailing 1) ----------------------------------- */

void qorl_PL_bundleCreationReplyHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    const char *label = "qorl_PL_bundleCreationReplyHandler";
    qorlMsgBundleCreationReply message;
    // The source is taken before parsing, so each return path below either releases it or hands it
    // to notePeerSource.
    plait_source_t *source = plait_buffer_source(*buffer);
    if (!qorlTakeMessage(message, buffer, label)) {
        plait_source_release(source);
        return;
    }
    /* Only a functioning bundle this side is setting up waits for a reply. */
    qorlBundle_c *bundle =
        qorlDictFindRef(g_qorlCommunicationManager->bundles, message.initiatorBundleId, 1, [](qorlBundle_c *b) {
            // A bundle that is already ready, defunct or accepting-side ignores the reply, so a
            // duplicate reply cannot overwrite remoteId.
            return b->isFunctioning() && b->locallyInitiated && !b->isReady();
        });
    if (!bundle) {
        qorlDebug(label, 8, "local bundle does not exist");
        plait_source_release(source);
        return;
    }
    // swapPeerSource takes bundleLock itself, so it is called before bundle->lock().
    bundle->notePeerSource(source);
    bundle->lock();
    bundle->remoteId = message.acceptorBundleId;
    qorlDebug(label, 4, "RETURN REMOTE BUNDLE ID %d\n", message.acceptorBundleId);
    char shown[QORL_WIRE_TEXT];
    // The url is cleaned before it is printed.
    qorlWireCleanText(bundle->url, shown, sizeof shown);
    qorlDebug(label, 4, "REMOTE ZEL URL: %s\n", shown);
    bundle->readiness = qorlBundle_c::BUNDLE_READY;
    // Waking the set-up waits lets awaitBundleReady see isReady.
    qorlSetupChanged();
    bundle->unlock();
    // Gives back the reference from qorlDictFindRef.
    bundle->release();
}

/* ---- test text (hailing 2) ----------------------------------------------- */

void qorl_PL_hailReceiveDataHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    qorlMsgText message;
    if (!qorlTakeMessage(message, buffer, nullptr))
        return;
    qorlShowTestText("qorl_PL_hailReceiveDataHandler", "HAILING INCOMING", message.text);
}

static void fillText(qorlMsgText *message, const char *text)
{
    // A null text sends an empty string; snprintf truncates a longer text to the field and always
    // terminates it.
    snprintf(message->text, sizeof message->text, "%s", text ? text : "");
}

/* fn on every listed object (references given back); the objects are
 * listed first so that no dictionary lock is held across a send. */
template <class T>
static void sendToAll(T **list, int n, int (*fn)(int, T *, void *, void *, void *, void *&), void *message)
{
    void *unused = nullptr;
    // Results are ignored, so a failed send never stops the loop.
    for (int i = 0; i < n; i++)
        fn(list[i]->localId, list[i], message, nullptr, nullptr, unused);
    // The references from the list are given back only after every send.
    qorlReleaseList(list, n);
}

int sendDataOverHailingChannel(int, qorlBundle_c *bundle, void *message, void *, void *, void *&)
{
    qorlSendToBundle(bundle, *(qorlMsgText *)message, PL_HAILING_RECEIVE_DATA, "sendDataOverHailingChannel");
    // Returning 1 keeps the walk going; findBundleFunc returns 0 to stop at a match.
    return 1;
}

int sendDataOverOtherChannels(int, qorlBundle_c *bundle, void *message, void *, void *, void *&)
{
    // A bundle not yet ready is skipped; its channels are not sent to.
    if (!bundle->isReady())
        return 1;
    int n = 0;
    qorlChannel_c **channels = bundle->listChannels(&n);
    sendToAll(channels, n, sendDataOverAChannel, message);
    return 1;
}

int sendDataOverAChannel(int, qorlChannel_c *channel, void *message, void *, void *, void *&)
{
    /* Every channel, whatever its state.  One still without a peer
     * startpoint gets nothing: a send to a null startpoint goes nowhere and
     * its test finds no fault. */
    struct plait_startpoint_s target;
    // The copy is made under bundleLock, so it never reads a peer that a handler is setting.
    if (!channel->copyPeer(&target))
        return 1;
    int rc = qorlSendMessage(*(qorlMsgText *)message, &target, PL_CHANNEL_INCOMING_DATA);
    plait_startpoint_destroy(&target);
    if (rc != 0) {
        qorlSendErrorLine("sendDataOverAChannel", rc);
        // A failed send marks only this channel defunct; the walk goes on to the others.
        channel->markDefunct();
        g_qorlHooks.sendFailed();
    }
    return 1;
}

void broadcastDataOverHailingChannel(const char *text)
{
    qorlMsgText message;
    fillText(&message, text);
    int n = 0;
    qorlBundle_c **list = g_qorlCommunicationManager->listBundles(&n);
    // Every listed bundle is sent to, ready or not.
    sendToAll(list, n, sendDataOverHailingChannel, &message);
}

void broadcastDataOverOtherChannels(const char *text)
{
    qorlMsgText message;
    fillText(&message, text);
    int n = 0;
    qorlBundle_c **list = g_qorlCommunicationManager->listBundles(&n);
    sendToAll(list, n, sendDataOverOtherChannels, &message);
}
