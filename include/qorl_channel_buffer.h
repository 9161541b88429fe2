/*
 * qorl_channel_buffer.h: a channel buffer, one linked key on one bundle or
 * multicast channel (qorl_channel_buffer.cpp).
 */
#ifndef QORL_CHANNEL_BUFFER_H
#define QORL_CHANNEL_BUFFER_H

#include "md5key.h"
#include "qorl_counted.h"
#include "qorl_globals.h"
#include "qorl_lock.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class qorlActiveKeyEntry_c;
class qorlChannel_c;
class qorlMcastChannel_c;
class qorlBundle_c;
class keyToolKey_c;
class keyToolManager_c;

/* A digest one thread writes while others read it: a reader gets all 16
 * bytes of one write, never a mixture (a leaf mutex of the shared
 * g_qorlPublishedHashLocks, held only to copy). */
class qorlPublishedHash {
public:
    qorlPublishedHash() = default;
    qorlPublishedHash(const qorlPublishedHash &) = delete;
    qorlPublishedHash &operator=(const qorlPublishedHash &) = delete;
    qorlPublishedHash &operator=(const md5Key_c &hash)
    {
        std::lock_guard<std::mutex> guard(lock());
        hash_ = hash;
        return *this;
    }
    operator md5Key_c() const
    {
        std::lock_guard<std::mutex> guard(lock());
        return hash_;
    }
    bool isZero() const { return static_cast<md5Key_c>(*this).isZero(); }

private:
    std::mutex &lock() const
    {
        const size_t n = sizeof g_qorlPublishedHashLocks / sizeof g_qorlPublishedHashLocks[0];
        return g_qorlPublishedHashLocks[((uintptr_t)this >> 4) % n];
    }

    md5Digest_c hash_; /* guarded by lock() */
};

class qorlChannelBuffer_c : public qorlCounted<qorlChannelBuffer_c> {
public:
    enum channelType_t { CHANNEL_TYPE_STANDARD = 0, CHANNEL_TYPE_MCAST = 1 };

    qorlChannelBuffer_c();

    /* Fills the link state and makes the landing key in store ("tmp" and a
     * new id).  0, or 1 when the landing key cannot be made (the buffer
     * must then not be used). */
    int init(md5Key_c localHash, qorlActiveKeyEntry_c *entry, qorlBundle_c *bundle,
             qorlChannel_c *channel, qorlMcastChannel_c *mcastChannel, int passive, int linkSynch,
             int deliverySynch, int type, keyToolManager_c *store);
    /* A multicast buffer: the key's own hash as local and remote hash,
     * listed in the key's entry under the channel's list id. */
    int initMcast(md5Key_c hash, qorlActiveKeyEntry_c *entry, qorlMcastChannel_c *mcastChannel,
                  keyToolManager_c *store);

    void lockChannelBuffer() { qorl_mutex_lock(&channelBufferLock); }
    void unLockChannelBuffer() { qorl_mutex_unlock(&channelBufferLock); }
    /* Set once when the buffer is taken out of its bundle or multicast
     * channel, under its key entry's channel-buffer dictionary lock
     * (qorlUnlistChannelBuffer): arrivals that find it set land nothing,
     * and nothing more is sent over it.  The removal waits for no arrival:
     * one landing meanwhile holds a reference of its own. */
    bool isRemoved() const { return removed.load() != 0; }

    std::atomic<int> removed;
    qorl_mutex_t channelBufferLock;
    md5Digest_c localKeyHash;
    /* The peer's digest of the key: written by the make-link exchange while
     * deliveries read it. */
    qorlPublishedHash remoteKeyHash;
    int listId;
    int channelType;
    /* Holds a reference on its channel while set. */
    qorlChannel_c *channel;
    qorlMcastChannel_c *mcastChannel;
    qorlActiveKeyEntry_c *activeKeyEntry;
    keyToolKey_c *landingKey;
    int passive;
    int linkSynch;
    int deliverySynch;
    /* The next buffer of a purge's batch (qorl_purge.cpp): written by the
     * purge that takes the buffer out of its bundle, under the bundle's
     * channel-buffer dictionary lock, then by that purge alone until it
     * hands the batch to the purge thread, then under the purge queue's
     * mutex. */
    qorlChannelBuffer_c *purgeNext;

private:
    friend class qorlCounted<qorlChannelBuffer_c>;
    int makeLandingKey(keyToolManager_c *store);
    ~qorlChannelBuffer_c();
    keyToolManager_c *store_;
};

#endif
