/*
 * qorl_purge.cpp: the purge of one channel with its channel buffers and its
 * peer's notice (hailing message 12), the accepting side of bundle set-up
 * (hailing message 0), which purges the channels of a peer that restarted,
 * and the removal of a channel buffer from its bundle or multicast channel
 * and from the key's entry.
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

#include <cstdio>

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
    qorlChannel_c *channel = nullptr;
    bundle->removeChannel(channelId, channel, QORL_TAKE_LOCK);
    if (!channel) {
        qorlDebug(label, 4, "Channel does not exist.");
        return 0;
    }
    channel->ready = 0;
    g_qorlHooks.userChannelMarkClosed(channel);

    int n = 0;
    qorlChannelBuffer_c **list = bundle->listChannelBuffers(&n);
    if (notify && (bundle->isFunctioning() || bundle->isReady()))
        qorlDeleteRemoteStandardChannelRPC(bundle, channel->remoteId.load());
    for (int i = 0; i < n; i++)
        if (list[i]->channel == channel)
            removeChannelBufferFromBundleAndActiveKeyManager(bundle, list[i]->localKeyHash);
    qorlReleaseList(list, n);

    g_qorlHooks.userChannelRaiseBroken(channel);
    channel->release(); /* the dictionary's reference: deleted at the last release */
    return 1;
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
 * before the peer's set-up was answered; a channel the peer opens after
 * that answer stays). */
static void purgeChannelsOfRestartedPeer(qorlBundle_c *bundle, qorlChannel_c **list, int n)
{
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
    qorlRemoteRequestsFail(buffer);
    if (g_qorlActiveKeyManager)
        g_qorlActiveKeyManager->deref(hash, QORL_TAKE_LOCK);
    if (listed != buffer)
        qorlMesg(label, "Strange, channel buffer IDs in bundle and in active key manager do not match.\nThat's "
                        "bad.");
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
