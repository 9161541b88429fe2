/*
 * qorl_channel_buffer.cpp: channel buffers (one linked key on one bundle or
 * multicast channel) and their removal from a bundle and the key's entry.
 */

#include "qorl_channel_buffer.h"

#include "md5key.h"
#include "qorl_bundle.h"
#include "qorl_channel.h"
#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_delivery.h"
#include "qorl_globals.h"
#include "qorl_lock.h"
#include "qorl_manager.h"
#include "qorl_mcast.h"
#include "qorl_pending_reply.h"
#include "qorl_process.h"
#include "qorl_purge.h"
#include "qorl_remote_request.h"

#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

/* At least this many channel buffers alive once before freed memory is
 * handed back. */
const long kTrimFrom = 64;

void bufferMade()
{
    long live = ++g_qorlLiveChannelBuffers;
    long peak = g_qorlChannelBufferPeak.load();
    while (live > peak && !g_qorlChannelBufferPeak.compare_exchange_weak(peak, live)) {
    }
}

/* glibc keeps what an unlink or purge of many links frees in its heaps:
 * each time the buffers alive have halved since their peak (with their
 * landing keys and, mostly, their keys freed), the free pages go back to
 * the system. */
void bufferGone()
{
    long live = --g_qorlLiveChannelBuffers;
    long peak = g_qorlChannelBufferPeak.load();
    if (peak < kTrimFrom || live > peak / 2 || !g_qorlChannelBufferPeak.compare_exchange_strong(peak, live))
        return;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

qorlChannelBuffer_c::qorlChannelBuffer_c()
    : removed(0), listId(0),
      channelType(CHANNEL_TYPE_STANDARD), channel(nullptr), mcastChannel(nullptr), activeKeyEntry(nullptr),
      landingKey(nullptr), passive(0), linkSynch(0), deliverySynch(0), store_(nullptr)
{
    bufferMade();
    qorl_mutex_init(&channelBufferLock, QORL_RANK_CHANNEL_BUFFER, "channel buffer");
}

qorlChannelBuffer_c::~qorlChannelBuffer_c()
{
    qorl_mutex_destroy(&channelBufferLock);
    if (landingKey && store_) {
        qorlLockGuard guard(&store_->mutex);
        store_->removeKey(landingKey);
    }
    delete landingKey;
    if (channel)
        channel->release();
    bufferGone();
}

int qorlChannelBuffer_c::makeLandingKey(keyToolManager_c *store)
{
    if (!store)
        return 1;
    char name[32];
    snprintf(name, sizeof name, "%d", qorlGenerateNewID());
    keyToolManager_c::status_t status = keyToolManager_c::KEYTOOL_ERROR;
    {
        qorlLockGuard guard(&store->mutex);
        landingKey = store->getUncommittedKey("tmp", name, &status);
    }
    if (!landingKey || status == keyToolManager_c::KEYTOOL_ERROR) {
        delete landingKey;
        landingKey = nullptr;
        qorlMesg("qorlChannelBuffer_c::init", "Unable to create the landing key of a link.");
        return 1;
    }
    store_ = store;
    return 0;
}

int qorlChannelBuffer_c::init(md5Key_c localHash, qorlActiveKeyEntry_c *entry, qorlBundle_c *bundle,
                              qorlChannel_c *standardChannel, qorlMcastChannel_c *multicast, int passiveCopy,
                              int linkSynchCopy, int deliverySynchCopy, int type, keyToolManager_c *store)
{
    localKeyHash = localHash;
    listId = bundle ? bundle->localId : 0;
    if (type == CHANNEL_TYPE_STANDARD) {
        channelType = CHANNEL_TYPE_STANDARD;
        if (standardChannel && standardChannel != channel) {
            standardChannel->ref();
            if (channel)
                channel->release();
            channel = standardChannel;
        }
    } else {
        channelType = CHANNEL_TYPE_MCAST;
        mcastChannel = multicast;
    }
    activeKeyEntry = entry;
    passive = passiveCopy;
    linkSynch = linkSynchCopy;
    deliverySynch = deliverySynchCopy;
    return makeLandingKey(store);
}

int qorlChannelBuffer_c::initMcast(md5Key_c hash, qorlActiveKeyEntry_c *entry, qorlMcastChannel_c *multicast,
                                   keyToolManager_c *store)
{
    localKeyHash = hash;
    remoteKeyHash = hash;
    listId = multicast->listId;
    channelType = CHANNEL_TYPE_MCAST;
    mcastChannel = multicast;
    activeKeyEntry = entry;
    return makeLandingKey(store);
}

/* ---- removal ---------------------------------------------------------------- */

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
    /* The acknowledgements still awaited over this link will not come. */
    if (g_qorlPendingReplyTable)
        g_qorlPendingReplyTable->failKey(bundle->localId, hash, qorlPendingReplyTable_c::TOKEN_ACKNOWLEDGE,
                                         QORL_REPLY_ENDED);
    qorlUnlistChannelBuffer(buffer, hash, label);
    qorlDebug(label, 4, "Channel Buffer deleted");
    return 1;
}

void qorlChannelBuffer_c::retire()
{
    removed = 1;
    /* A key callback that unlinks holds a channel buffer's and its key's
     * locks: it must not wait for another landing, and its own has passed
     * the gate. */
    if (!qorlLandingOnThisThread()) {
        lockChannelBuffer();
        unLockChannelBuffer();
    }
    qorlRemoteRequestsFail(this);
}

int qorlUnlistChannelBuffer(qorlChannelBuffer_c *buffer, md5Key_c hash, const char *label)
{
    buffer->retire();
    qorlChannelBuffer_c *listed = nullptr;
    if (buffer->activeKeyEntry)
        buffer->activeKeyEntry->removeChannelBuffer(buffer->listId, listed, QORL_TAKE_LOCK);
    if (g_qorlActiveKeyManager)
        g_qorlActiveKeyManager->deref(hash, QORL_TAKE_LOCK);
    if (listed != buffer)
        qorlMesg(label, "Strange, channel buffer IDs in bundle and in active key manager do not match.\nThat's "
                        "bad.");
    buffer->release(); /* the container's reference: deleted at the last release */
    return 1;
}

/* The link step over a container's dictionary and its insert. */
template <class Insert>
static qorlLinkStep_t linkInto(_ostrelDict<qorlChannelBuffer_c *, md5Key_c> *buffers, md5Key_c hash,
                               qorlChannelBuffer_c *buffer, qorlActiveKeyEntry_c *entry, int listId, Insert insert)
{
    qorlLockGuard guard(&buffers->mutex);
    qorlChannelBuffer_c *old = nullptr;
    if (buffers->find(hash, old))
        return QORL_ALREADY_LINKED;
    if (insert() != 0)
        return QORL_LINK_NO_ROOM;
    entry->ref();
    entry->insertChannelBuffer(listId, buffer, QORL_TAKE_LOCK);
    return QORL_LINKED;
}

qorlLinkStep_t qorlLinkIntoBundle(qorlBundle_c *bundle, md5Key_c hash, qorlChannelBuffer_c *buffer,
                                  qorlActiveKeyEntry_c *entry)
{
    return linkInto(bundle->channelBuffers, hash, buffer, entry, bundle->localId,
                    [&] { return bundle->insertChannelBuffer(hash, buffer, QORL_LOCK_HELD); });
}

qorlLinkStep_t qorlLinkIntoMcastChannel(qorlMcastChannel_c *channel, md5Key_c hash, qorlChannelBuffer_c *buffer,
                                        qorlActiveKeyEntry_c *entry)
{
    return linkInto(channel->channelBuffers, hash, buffer, entry, channel->listId,
                    [&] { return channel->insertMcastChannelBuffer(hash, buffer, QORL_LOCK_HELD); });
}
