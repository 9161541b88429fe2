/*
 * qorl_purge.cpp: the purge of one channel with its channel buffers and its
 * peer's notice (hailing message 12), the accepting side of bundle set-up
 * (hailing message 0), which purges the channels of a peer that restarted,
 * the removal of a channel buffer from its bundle or multicast channel and
 * from the key's entry, and the purge thread, which finishes what the
 * purges took out of their lists (qorl_purge.h).
 */

#include "qorl_purge.h"

#include "md5key.h"
#include "qorl_bundle.h"
#include "qorl_channel.h"
#include "qorl_channel_buffer.h"
#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_delivery.h"
#include "qorl_globals.h"
#include "qorl_handlers.h"
#include "qorl_hooks.h"
#include "qorl_lock.h"
#include "qorl_manager.h"
#include "qorl_mcast.h"
#include "qorl_pending_reply.h"
#include "qorl_process.h"
#include "qorl_remote_request.h"
#include "qorl_send.h"
#include "qorl_setup.h"
#include "qorl_wire.h"

#include <globus_common.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

namespace {

const char *const kRemovalLabel = "removeChannelBufferFromBundleAndActiveKeyManager";

/* ---- the purge thread -------------------------------------------------------
 * Its queue: the channel buffers purges took out of their lists, each with
 * the reference its bundle's dictionary held, linked through purgeNext, and
 * the channels whose references purges on the runtime's handler thread
 * handed over.  Made on first use, lives for the process (a purge thread
 * may still run while the process ends). */

struct channelRelease {
    qorlChannel_c *channel;
    channelRelease *next;
};

/* An object whose last release came after shut-down let the runtime go
 * (qorlLastRelease): kept here, never freed. */
struct keptObject {
    void *object;
    keptObject *next;
};

struct purgeQueue {
    std::mutex mutex; /* a leaf: guards what follows; no step runs under it */
    std::condition_variable changed; /* work queued, a step or purge done, the thread ended */
    qorlChannelBuffer_c *head = nullptr, *tail = nullptr;
    channelRelease *channels = nullptr, *channelsTail = nullptr;
    bool running = false;   /* the purge thread was started and has not ended */
    bool finishing = false; /* shut-down finishes the purges */
    bool dropping = false;  /* shut-down has finished or given up: nothing
                             * more is run; what is queued stays as it is,
                             * and what is let go of last from then on is
                             * kept */
    keptObject *kept = nullptr; /* those objects, for the process */
    int steps = 0;          /* steps taken off the queue, and last releases
                             * (qorlLastRelease), not yet done */
    int purging = 0;        /* purges under way (qorlPurgeScope) */
    long progress = 0;      /* steps and purges ended, ever: what shut-down
                             * sees move while it waits */
};

/* The qorlPurgeScope objects this thread holds. */
thread_local int t_purging = 0;

purgeQueue &queue()
{
    static purgeQueue *q = new purgeQueue;
    return *q;
}

/* One step: a channel buffer or a channel to let go of. */
struct purgeStep {
    qorlChannelBuffer_c *buffer = nullptr;
    channelRelease *channel = nullptr;
};

/* The next step, counted as taken (q's mutex held); false when none, or
 * once shut-down drops what is left. */
bool takeStep(purgeQueue &q, purgeStep &step)
{
    if (q.dropping)
        return false;
    if (q.head) {
        step.buffer = q.head;
        q.head = q.head->purgeNext;
        if (!q.head)
            q.tail = nullptr;
        step.buffer->purgeNext = nullptr;
    } else if (q.channels) {
        step.channel = q.channels;
        q.channels = q.channels->next;
        if (!q.channels)
            q.channelsTail = nullptr;
    } else {
        return false;
    }
    q.steps++;
    return true;
}

/* The second half of a channel buffer's removal: its key reference dropped
 * (the last unloads the key) and the reference its container held
 * released (the last frees the buffer with its landing key). */
void finishChannelBuffer(qorlChannelBuffer_c *buffer)
{
    if (g_qorlActiveKeyManager)
        g_qorlActiveKeyManager->deref(buffer->localKeyHash, QORL_TAKE_LOCK);
    buffer->release();
    qorlDebug(kRemovalLabel, 4, "Channel Buffer deleted");
}

void runStep(const purgeStep &step)
{
    if (step.buffer)
        finishChannelBuffer(step.buffer);
    if (step.channel) {
        step.channel->channel->release();
        delete step.channel;
    }
}

/* A step taken (q's mutex held by lock) is run with the mutex released,
 * then counted as done. */
void runTaken(purgeQueue &q, std::unique_lock<std::mutex> &lock, purgeStep &step)
{
    lock.unlock();
    runStep(step);
    lock.lock();
    q.steps--;
    q.progress++;
    q.changed.notify_all();
    step = purgeStep();
}

/* Runs queued steps on this thread until the queue is empty; the memory
 * they free goes back to the system once, at the end.  Paced (the purge
 * thread), it pauses after each QORL_PURGE_BURST steps as long as they
 * took, or until shut-down finishes the purges. */
void drain(purgeQueue &q, bool paced)
{
    qorlTrimBatch batch;
    std::unique_lock<std::mutex> lock(q.mutex);
    purgeStep step;
    int inBurst = 0;
    auto burstBegan = std::chrono::steady_clock::now();
    while (takeStep(q, step)) {
        runTaken(q, lock, step);
        if (paced && ++inBurst == QORL_PURGE_BURST) {
            auto took = std::chrono::steady_clock::now() - burstBegan;
            q.changed.wait_for(lock, took, [&q] { return q.finishing; });
            inBurst = 0;
            burstBegan = std::chrono::steady_clock::now();
        }
    }
}

bool queued(const purgeQueue &q)
{
    return q.head || q.channels;
}

void *purgeThread(void *)
{
    purgeQueue &q = queue();
    for (;;) {
        drain(q, true);
        std::unique_lock<std::mutex> lock(q.mutex);
        /* Idle: woken by the next purge or by shut-down, which ends it
         * once nothing is left to run. */
        q.changed.wait(lock, [&q] { return queued(q) || q.finishing; });
        if (q.dropping || (q.finishing && !queued(q))) {
            q.running = false;
            q.changed.notify_all();
            return nullptr;
        }
    }
}

/* A purge's channel buffers, linked through purgeNext. */
struct purgeBatch {
    qorlChannelBuffer_c *first = nullptr, *last = nullptr;
    int n = 0;

    void add(qorlChannelBuffer_c *buffer)
    {
        buffer->purgeNext = nullptr;
        if (last)
            last->purgeNext = buffer;
        else
            first = buffer;
        last = buffer;
        n++;
    }
};

/* Appends a channel to let go of to the queue (q's mutex held). */
void queueChannel(purgeQueue &q, channelRelease *release)
{
    if (q.channelsTail)
        q.channelsTail->next = release;
    else
        q.channels = release;
    q.channelsTail = release;
}

/* Lets go of the reference on a channel a purge took out of its bundle, on
 * this thread, counted as a step shut-down waits for; once shut-down has
 * finished or given up it is kept (its endpoint is the runtime's). */
void releaseChannel(qorlChannel_c *channel)
{
    purgeQueue &q = queue();
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        if (q.dropping) {
            channelRelease *kept = new (std::nothrow) channelRelease{channel, nullptr};
            if (kept)
                queueChannel(q, kept);
            return;
        }
        q.steps++;
    }
    channel->release(); /* deleted at the last release */
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        q.steps--;
        q.progress++;
    }
    q.changed.notify_all();
}

/* Hands the batch and the channel's reference (either may be empty) to the
 * purge thread, started here when it is not running; while shut-down
 * finishes the purges they are queued for it, and once it has finished or
 * given up they stay queued and are never run (no call into the runtime
 * going down).  When no thread can take them they are finished here and
 * now. */
void handOver(purgeBatch &batch, qorlChannel_c *channel)
{
    if (!batch.first && !channel)
        return;
    channelRelease *release = channel ? new (std::nothrow) channelRelease{channel, nullptr} : nullptr;
    if (channel && !release) {
        releaseChannel(channel);
        if (!batch.first)
            return;
    }
    purgeQueue &q = queue();
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        if (batch.first) {
            if (q.tail)
                q.tail->purgeNext = batch.first;
            else
                q.head = batch.first;
            q.tail = batch.last;
        }
        if (release)
            queueChannel(q, release);
        start = !q.running && !q.finishing;
        if (start)
            q.running = true;
    }
    q.changed.notify_all();
    globus_thread_t thread;
    if (start && globus_thread_create(&thread, NULL, purgeThread, NULL) != 0) {
        {
            std::lock_guard<std::mutex> guard(q.mutex);
            q.running = false;
        }
        drain(q, false);
    }
}

/* The first half of a channel buffer's removal, at once: buffer, already
 * taken out of its bundle or multicast channel, is marked removed and
 * unlisted from its key's entry, and the acknowledgements awaited over it
 * on bundle bundleId (local id; 0 for a multicast buffer) are ended. */
void unlistFromKey(qorlChannelBuffer_c *buffer, md5Key_c hash, const char *label, int bundleId)
{
    qorlChannelBuffer_c *listed = nullptr;
    {
        /* A blocking delivery holds the key's channel-buffer dictionary lock
         * from its look at the buffer through the making of its
         * acknowledgement token: under the same lock the buffer is marked,
         * unlisted and its awaited acknowledgements (which will not come)
         * are ended, so a token is either made before and ended here, or
         * never made.  Nothing here waits for an arrival landing on the
         * buffer: it lands nothing once it sees the mark, and the last
         * reference frees the buffer. */
        qorlActiveKeyEntry_c *entry = buffer->activeKeyEntry;
        qorlLockIf guard(entry ? &entry->channelBuffers->mutex : nullptr, entry != nullptr);
        buffer->removed = 1;
        if (entry)
            entry->removeChannelBuffer(buffer->listId, listed, QORL_LOCK_HELD);
        if (bundleId && g_qorlPendingReplyTable)
            g_qorlPendingReplyTable->failKey(bundleId, hash, qorlPendingReplyTable_c::TOKEN_ACKNOWLEDGE,
                                             QORL_REPLY_ENDED);
    }
    if (listed != buffer)
        qorlMesg(label, "Strange, channel buffer IDs in bundle and in active key manager do not match.\nThat's "
                        "bad.");
}

/* Takes every channel buffer of bundle whose channel which() accepts out of
 * the bundle's dictionary, in one pass under its lock (the dictionary's
 * references go to batch), then out of each one's key entry, and ends the
 * waits on them. */
template <class Which>
void takeChannelBuffers(qorlBundle_c *bundle, const Which &which, purgeBatch &batch)
{
    _ostrelDict<qorlChannelBuffer_c *, md5Key_c> *dict = bundle->channelBuffers;
    if (!dict)
        return;
    {
        qorlLockGuard guard(&dict->mutex);
        purgeBatch found;
        void *unused = nullptr;
        struct pass {
            const Which *which;
            purgeBatch *found;
        } arg = {&which, &found};
        dict->applyToAll(
            [](md5Key_c, qorlChannelBuffer_c *buffer, void *a, void *, void *, void *&) {
                pass *p = (pass *)a;
                if ((*p->which)(buffer->channel))
                    p->found->add(buffer);
                return 1;
            },
            &arg, nullptr, nullptr, unused);
        for (qorlChannelBuffer_c *b = found.first, *next; b; b = next) {
            next = b->purgeNext;
            if (dict->remove(b->localKeyHash))
                batch.add(b);
            else
                b->purgeNext = nullptr;
        }
    }
    for (qorlChannelBuffer_c *b = batch.first; b; b = b->purgeNext)
        unlistFromKey(b, b->localKeyHash, kRemovalLabel, bundle->localId);
    if (batch.n > 0)
        qorlRemoteRequestsFailRemoved();
}

/* A channel's purge once its channel buffers are taken (batch): the peer
 * told, CHANNEL_BROKEN raised, and the dictionary's reference on the
 * channel let go of, by the purge thread when this runs on the runtime's
 * handler thread (the channel's endpoint waits for the channel's handlers
 * running elsewhere). */
void endChannelPurge(qorlBundle_c *bundle, qorlChannel_c *channel, int notify, purgeBatch &batch)
{
    if (notify && (bundle->isFunctioning() || bundle->isReady()))
        qorlDeleteRemoteStandardChannelRPC(bundle, channel->remoteId.load());
    g_qorlHooks.userChannelRaiseBroken(channel);
    if (qorlInlineHandlerScope::active()) {
        handOver(batch, channel);
    } else {
        handOver(batch, nullptr);
        releaseChannel(channel); /* the dictionary's reference */
    }
}

}  // namespace

/* ---- last releases ---------------------------------------------------------- */

void qorlLastRelease(void *object, void (*finish)(void *object, void *context), void *context)
{
    purgeQueue &q = queue();
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        if (q.dropping) {
            /* Listed for the process (a node that cannot be had leaves it
             * unlisted, and still unfreed). */
            keptObject *kept = new (std::nothrow) keptObject{object, q.kept};
            if (kept)
                q.kept = kept;
            return;
        }
        q.steps++;
    }
    finish(object, context);
    bool awaited;
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        q.steps--;
        q.progress++;
        awaited = q.finishing; /* only shut-down waits for it */
    }
    if (awaited)
        q.changed.notify_all();
}

bool qorlPurgesDropped()
{
    purgeQueue &q = queue();
    std::lock_guard<std::mutex> guard(q.mutex);
    return q.dropping;
}

/* ---- purges under way -------------------------------------------------------- */

qorlPurgeScope::qorlPurgeScope()
{
    purgeQueue &q = queue();
    std::lock_guard<std::mutex> guard(q.mutex);
    q.purging++;
    t_purging++;
}

qorlPurgeScope::~qorlPurgeScope()
{
    purgeQueue &q = queue();
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        q.purging--;
        q.progress++;
        t_purging--;
    }
    q.changed.notify_all();
}

/* ---- purging one channel --------------------------------------------------- */

void qorlDeleteRemoteStandardChannelRPC(qorlBundle_c *bundle, int remoteChannelId)
{
    int bundleId = bundle->remoteId.load();
    qorlSendRemoteCallToBundle(bundle, PL_HAILING_DELETE_REMOTE_STANDARD_CHANNEL_RPC,
                               QORL_RPC_DELETE_CHANNEL_FORMAT, &bundleId, &remoteChannelId);
}

int purgeStandardChannelAndItsChannelBuffers(int bundleId, int channelId, int notify)
{
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findBundle(bundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        qorlDebug("Purge Standard Channel And Its Channel Buffers", 4, "Unable to find communications bundle.");
        return 0;
    }
    int result = purgeStandardChannelAndItsChannelBuffers(bundle, channelId, notify);
    bundle->release();
    return result;
}

int purgeStandardChannelAndItsChannelBuffers(qorlBundle_c *bundle, int channelId, int notify)
{
    const char *label = "Purge Channel and Its Channel Buffers B";
    qorlPurgeScope scope;
    qorlChannel_c *channel = nullptr;
    bundle->removeChannel(channelId, channel, QORL_TAKE_LOCK);
    if (!channel) {
        qorlDebug(label, 4, "Channel does not exist.");
        return 0;
    }
    channel->ready = 0;
    g_qorlHooks.userChannelMarkClosed(channel);
    purgeBatch batch;
    takeChannelBuffers(bundle, [channel](qorlChannel_c *c) { return c == channel; }, batch);
    endChannelPurge(bundle, channel, notify, batch);
    return 1;
}

int qorlPurgeChannelBuffersOfBundle(qorlBundle_c *bundle)
{
    qorlPurgeScope scope;
    purgeBatch batch;
    takeChannelBuffers(bundle, [](qorlChannel_c *) { return true; }, batch);
    int n = batch.n;
    handOver(batch, nullptr);
    return n;
}

void qorlFinishPurges()
{
    purgeQueue &q = queue();
    const auto bound = std::chrono::milliseconds(QORL_PURGE_FINISH_WAIT_MS);
    std::unique_lock<std::mutex> lock(q.mutex);
    q.finishing = true;
    q.changed.notify_all();
    /* Purges under way on other threads queue their work here from now on;
     * this thread's own (a channel callback of a purge that shuts down)
     * cannot end before this call returns.  This thread runs the steps
     * beside the purge thread, and waits for the purges and the steps in
     * progress elsewhere, as long as something ends within the bound. */
    long seen = q.progress;
    auto deadline = std::chrono::steady_clock::now() + bound;
    purgeStep step;
    bool gaveUp = false;
    for (;;) {
        if (takeStep(q, step)) {
            runTaken(q, lock, step);
        } else if (q.purging <= t_purging && q.steps == 0 && !q.running) {
            break;
        } else if (!q.changed.wait_until(lock, deadline, [&q, seen] {
                       return queued(q) || q.progress != seen ||
                              (q.purging <= t_purging && q.steps == 0 && !q.running);
                   })) {
            gaveUp = true;
            break;
        }
        if (q.progress != seen) {
            seen = q.progress;
            deadline = std::chrono::steady_clock::now() + bound;
        }
    }
    /* Whatever is left, whatever a purge still under way hands over, and
     * whatever is let go of last from now on, stays queued or kept and is
     * never run: nothing of it calls into the runtime or the key store
     * going down. */
    q.dropping = true;
    lock.unlock();
    q.changed.notify_all();
    if (gaveUp)
        qorlMesg(NULL, "Purges not finished within the peer wait are dropped at shut-down.");
}

/* ---- delete remote standard channel (hailing 12) --------------------------- */

void qorl_PL_deleteRemoteStandardChannelRPCHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    const char *label = "qorl_PL_deleteRemoteStandardChannelRPCHandler";
    qorlMsgDeleteRemoteStandardChannel message;
    if (!qorlTakeMessage(message, buffer, label))
        return;
    qorlDebug(label, 4, "Delete channel %d of bundle %d\n", message.channelId, message.bundleId);
    purgeStandardChannelAndItsChannelBuffers(message.bundleId, message.channelId, 0);
}

/* ---- bundle set-up, accepting side (hailing 0) --------------------------- */

/* A peer that restarted under the same URL: its old channels and channel
 * buffers are gone on its side, so this side takes them down (those listed
 * before the peer's set-up was answered, their buffers in one pass; a
 * channel the peer opens after that answer stays). */
static void purgeChannelsOfRestartedPeer(qorlBundle_c *bundle, qorlChannel_c **list, int n)
{
    qorlPurgeScope scope;
    std::sort(list, list + n);
    purgeBatch batch;
    takeChannelBuffers(bundle, [list, n](qorlChannel_c *c) { return std::binary_search(list, list + n, c); },
                       batch);
    handOver(batch, nullptr);
    for (int i = 0; i < n; i++)
        purgeStandardChannelAndItsChannelBuffers(bundle, list[i]->localId, 0);
    qorlReleaseList(list, n);
}

/* Takes the peer's new startpoint into a bundle found functioning for its
 * URL, in one step under the bundle lock with the check that it still is
 * (a bundle marked defunct meanwhile is not taken again).  *restarted tells
 * whether the peer is another process than the one the bundle knew, or one
 * whose connection this side dropped or lost: it has given up its side. */
static bool renewBundle(qorlBundle_c *bundle, qorlMsgBundleCreation &message, bool *restarted)
{
    qorlLockGuard guard(&bundle->bundleLock);
    if (!bundle->isFunctioning())
        return false;
    /* A live peer may hold several bundles to this broker (it reached it
     * under other names), so another bundle id alone says nothing: only a
     * startpoint naming another process, or the failed connection, tells of
     * a restart. */
    *restarted = bundle->holdsStartpoint &&
                 (qorlStartpointOfAnotherProcess(&bundle->peerHailing, &message.hailing) ||
                  plait_startpoint_test(&bundle->peerHailing) != 0);
    bundle->remoteId = message.bundleId;
    bundle->replacePeerHailing(message.hailing);
    return true;
}

void qorl_PL_bundleCreationHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    const char *label = "qorl_PL_bundleCreationHandler:";
    qorlMsgBundleCreation message;
    plait_source_t *source = plait_buffer_source(*buffer);
    if (!qorlTakeMessage(message, buffer, label)) {
        plait_source_release(source);
        return;
    }
    char shown[QORL_WIRE_TEXT];
    qorlWireCleanText(message.url, shown, sizeof shown);
    qorlDebug(label, 4, "REMOTE ZEL URL: %s\n", shown);

    qorlCommunicationManager_c *manager = g_qorlCommunicationManager;
    qorlBundle_c *bundle = nullptr;
    manager->findFunctioningBundle(message.url, bundle, QORL_TAKE_LOCK);
    bool restarted = false;
    if (bundle) {
        qorlDebug(label, 4, "bundle exists. Attempting to reuse: %d", bundle->localId);
        if (renewBundle(bundle, message, &restarted)) {
            qorlDebug(label, 4, "Destroying old outgoingHailingSP in favor of new one.");
        } else {
            bundle->release();
            bundle = nullptr;
        }
    }
    if (!bundle) {
        bundle = manager->createBundle(nullptr, message.url);
        if (!bundle) {
            plait_startpoint_destroy(&message.hailing);
            plait_source_release(source);
            return;
        }
        qorlDebug(label, 4, "new bundle created: %d", bundle->localId);
        bundle->lock();
        bundle->remoteId = message.bundleId;
        bundle->replacePeerHailing(message.hailing);
        bundle->unlock();
    }
    bundle->notePeerSource(source);
    int n = 0;
    qorlChannel_c **old = restarted ? bundle->listChannels(&n) : nullptr;

    qorlMsgBundleCreationReply reply;
    reply.initiatorBundleId = message.bundleId;
    reply.acceptorBundleId = bundle->localId;
    snprintf(reply.url, sizeof reply.url, "%s", qorlLocalURL());
    if (qorlSendToBundle(bundle, reply, PL_HAILING_BUNDLE_CREATION_REPLY, label) == 0)
        bundle->readiness = qorlBundle_c::BUNDLE_READY;
    qorlSetupChanged();
    /* The old channels go only now: a broken-channel callback that opens
     * again at once must reach the new process, and after it has the
     * reply that makes its bundle ready. */
    if (restarted)
        purgeChannelsOfRestartedPeer(bundle, old, n);
    bundle->release();
}

/* ---- removal of a channel buffer ---------------------------------------------- */

int removeChannelBufferFromBundleAndActiveKeyManager(int bundleId, md5Key_c hash)
{
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findBundle(bundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        qorlDebug("removeChannelBufferFromBundleAndActiveKeyManager", 4,
                  "Unable to find communications bundle for this link.\nCommunications connection may have been "
                  "broken.");
        return 0;
    }
    int result = removeChannelBufferFromBundleAndActiveKeyManager(bundle, hash);
    bundle->release();
    return result;
}

int removeChannelBufferFromBundleAndActiveKeyManager(qorlBundle_c *bundle, md5Key_c hash)
{
    const char *label = "removeChannelBufferFromBundleAndActiveKeyManager";
    if (!bundle)
        return 0;
    qorlChannelBuffer_c *buffer = nullptr;
    bundle->removeChannelBuffer(hash, buffer, QORL_TAKE_LOCK);
    if (!buffer) {
        qorlMesg(label, "Link may be stale.");
        return 0;
    }
    qorlUnlistChannelBuffer(buffer, hash, label, bundle->localId);
    qorlDebug(label, 4, "Channel Buffer deleted");
    return 1;
}

int qorlUnlistChannelBuffer(qorlChannelBuffer_c *buffer, md5Key_c hash, const char *label, int bundleId)
{
    unlistFromKey(buffer, hash, label, bundleId);
    qorlRemoteRequestsFail(buffer);
    if (g_qorlActiveKeyManager)
        g_qorlActiveKeyManager->deref(hash, QORL_TAKE_LOCK);
    buffer->release(); /* the container's reference: deleted at the last release */
    return 1;
}

/* ---- removal of a multicast channel buffer ------------------------------------- */

int removeChannelBufferFromMcastChannelAndActiveKeyManager(unsigned long groupId, unsigned short port,
                                                           md5Key_c hash)
{
    const char *label = "removeChannelBufferFromMcastChannelAndActiveKeyManager";
    qorlChannelBuffer_c *buffer = nullptr;
    if (g_qorlCommunicationManager && g_qorlCommunicationManager->mcastBundle)
        g_qorlCommunicationManager->mcastBundle->removeChannelBuffer(groupId, port, hash, buffer, QORL_TAKE_LOCK);
    if (!buffer) {
        qorlMesg(label, "Mcast link may be stale.");
        return 0;
    }
    return qorlUnlistChannelBuffer(buffer, hash, label, 0);
}
