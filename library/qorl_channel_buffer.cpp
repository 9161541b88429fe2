/*
 * qorl_channel_buffer.cpp: channel buffers (one linked key on one bundle or
 * multicast channel).
 */

#include "qorl_channel_buffer.h"

#include "md5key.h"
#include "qorl_bundle.h"
#include "qorl_channel.h"
#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_lock.h"
#include "qorl_mcast.h"
#include "qorl_process.h"

#include <cstdio>

namespace {

/* Once at least 64 channel buffers were alive, memory goes back each time
 * they halve (with their landing keys and, mostly, their keys freed). */
qorlTrimCount g_channelBuffers(64);

}  // namespace

// The process-wide count rises here and falls in the destructor; trimming starts once 64 were
// alive at the same time.
qorlChannelBuffer_c::qorlChannelBuffer_c()
    : removed(0), listId(0),
      channelType(CHANNEL_TYPE_STANDARD), channel(nullptr), mcastChannel(nullptr), activeKeyEntry(nullptr),
      landingKey(nullptr), passive(0), linkSynch(0), deliverySynch(0), purgeNext(nullptr), store_(nullptr)
{
    g_channelBuffers.made();
    qorl_mutex_init(&channelBufferLock, QORL_RANK_CHANNEL_BUFFER, "channel buffer");
}

qorlChannelBuffer_c::~qorlChannelBuffer_c()
{
    qorl_mutex_destroy(&channelBufferLock);
    // store_ is set only when makeLandingKey succeeded, so the key is removed from the store under
    // its mutex only then, and is deleted after that.
    if (landingKey && store_) {
        qorlLockGuard guard(&store_->mutex);
        store_->removeKey(landingKey);
    }
    delete landingKey;
    // Gives back the reference that init took on the standard channel.
    if (channel)
        channel->release();
    g_channelBuffers.gone();
}

int qorlChannelBuffer_c::makeLandingKey(keyToolManager_c *store)
{
    // Returns 1 for a null store or a failed key, 0 on success. The key name is a fresh id in
    // decimal, so id 42 gives "42" under "tmp".
    if (!store)
        return 1;
    char name[32];
    snprintf(name, sizeof name, "%d", qorlGenerateNewID());
    keyToolManager_c::status_t status = keyToolManager_c::KEYTOOL_ERROR;
    {
        qorlLockGuard guard(&store->mutex);
        landingKey = store->getUncommittedKey("tmp", name, &status);
    }
    // A key returned together with an error status is deleted too.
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
    // listId is the bundle's localId, or 0 without a bundle.
    listId = bundle ? bundle->localId : 0;
    if (type == CHANNEL_TYPE_STANDARD) {
        channelType = CHANNEL_TYPE_STANDARD;
        // The new channel is referenced before the old one is released, so passing the same
        // channel again keeps its single reference.
        if (standardChannel && standardChannel != channel) {
            standardChannel->ref();
            if (channel)
                channel->release();
            channel = standardChannel;
        }
    } else {
        // Any type other than standard is taken as multicast; no reference is taken on
        // mcastChannel.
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
    // multicast is dereferenced, so it must not be null; local and remote hashes are the same key.
    listId = multicast->listId;
    channelType = CHANNEL_TYPE_MCAST;
    mcastChannel = multicast;
    activeKeyEntry = entry;
    return makeLandingKey(store);
}
