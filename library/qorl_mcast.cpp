/*
 * qorl_mcast.cpp: the multicast bundle and its channels (one per opened
 * group and port).
 */

#include "qorl_mcast.h"

#include "hashDict.h"
#include "md5key.h"
#include "qorl_channel.h"
#include "qorl_channel_buffer.h"
#include "qorl_debug.h"
#include "qorl_delivery.h"
#include "qorl_globals.h"
#include "qorl_hooks.h"
#include "qorl_lock.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

/* The bundle's key of a group and port. */
unsigned long channelKey(unsigned long groupId, unsigned short port)
{
    // Packs the group's low 32 bits with the port above them, so each group and port pair gets its
    // own key; for example, s_addr 0x0201A8C0 with port 5000 (0x1388) gives 0x13880201A8C0 where
    // unsigned long is wider than 32 bits.
    return (groupId & 0xffffffffUL) | ((unsigned long)port << 32);
}

}  // namespace

/* ---- multicast channel ------------------------------------------------------ */

qorlMcastChannel_c::qorlMcastChannel_c()
    : id(0), port(0), listId(0), ready(0), state(MCAST_CHANNEL_OPEN), startpointMade(0), endpointMade(0),
      attrMade(0), nextRetired(nullptr)
{
    // This can be null when allocation fails; makeMcastChannelInBundle checks it and its usable()
    // before it keeps the channel.
    channelBuffers =
        new (std::nothrow) _ostrelDict<qorlChannelBuffer_c *, md5Key_c>(1021, QORL_RANK_BUNDLE_BUFFERS,
                                                                         "mcast channel buffers");
    // The startpoint is nulled and the endpoint and attributes zeroed, so the made flags alone
    // decide what the destructor tears down.
    plait_startpoint_set_null(&startpoint);
    memset(&endpoint, 0, sizeof endpoint);
    memset(&attr, 0, sizeof attr);
}

// Destroys only what the made flags record; a retired channel has endpointMade cleared after its
// endpoint goes, so it is not destroyed a second time here.
qorlMcastChannel_c::~qorlMcastChannel_c()
{
    if (startpointMade)
        plait_startpoint_destroy(&startpoint);
    if (endpointMade)
        plait_endpoint_destroy(&endpoint);
    if (attrMade)
        plait_endpointattr_destroy(&attr);
    delete channelBuffers;
}

void qorlMcastChannel_c::findChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *&buffer, qorlLockChoice lock)
{
    // The predicate accepts every listed buffer, so whatever is entered under hash is answered.
    buffer = qorlDictFindRef(channelBuffers, hash, lock, [](qorlChannelBuffer_c *) { return true; });
}

int qorlMcastChannel_c::insertMcastChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *buffer, qorlLockChoice lock)
{
    qorlLockIf guard(&channelBuffers->mutex, lock);
    qorlChannelBuffer_c *old = nullptr;
    // The previous buffer under hash is looked up before enter overwrites it. It is released only
    // once enter succeeds, so a failed enter leaves the old entry's reference alone.
    channelBuffers->find(hash, old);
    if (channelBuffers->enter(hash, buffer) < 0)
        return -1;
    // The new buffer gains the reference the dictionary holds.
    buffer->ref(); /* the dictionary's */
    if (old)
        old->release();
    return 0;
}

void qorlMcastChannel_c::markClosed()
{
    state = MCAST_CHANNEL_CLOSED;
    ready = 0;
}

/* ---- multicast bundle -------------------------------------------------------- */

qorlMcastBundle_c::qorlMcastBundle_c() : lastListId(0), retired(nullptr)
{
    // This can be null when allocation fails; makeMcastChannelInBundle and the find methods answer
    // nothing then.
    channels = new (std::nothrow) _ostrelDict<qorlMcastChannel_c *, unsigned long>(1021, QORL_RANK_MCAST_CHANNELS,
                                                                                   "mcast channels");
}

/* The new channel's endpoint on the group and the startpoint to it; false
 * (the channel keeps what was made, for its deletion) on a failure. */
static bool openGroup(qorlMcastChannel_c *channel, const char *address, unsigned short port, int ttl)
{
    const char *label = "makeMcastChannelInBundle";
    // The attributes are flagged as made before anything can fail, so on any false return the
    // channel's deletion destroys exactly what was built.
    plait_endpointattr_init(&channel->attr);
    channel->attrMade = 1;
    g_qorlHooks.setHandlerTable(&channel->attr, QORL_MCAST_CHANNEL_TABLE);
    plait_endpointattr_set_threaded_order(&channel->attr, 1);
    plait_endpointattr_set_order_key(&channel->attr, qorlChannelOrderKey);
    char text[64];
    // Addresses longer than 63 characters are cut short by snprintf.
    snprintf(text, sizeof text, "%s", address);
    plait_udp_proto_info_t info = {port, (short)ttl, text};
    if (plait_endpointattr_set_protocol(&channel->attr, PLAIT_PROTO_TYPE_UDP, &info, (int)sizeof info) != 0) {
        qorlDebug(label, 8, "Cannot setup multicast protocol.");
        return false;
    }
    if (plait_endpoint_init(&channel->endpoint, &channel->attr) != 0) {
        qorlDebug(label, 8, "Multicast connection cannot be created. Address may already be used.");
        return false;
    }
    channel->endpointMade = 1;
    if (plait_startpoint_bind(&channel->startpoint, &channel->endpoint) != 0) {
        qorlDebug(label, 8, "Multicast connection cannot be created. Address may already be used.");
        return false;
    }
    channel->startpointMade = 1;
    // Once the startpoint is bound, the attributes are no longer kept, and their flag is cleared
    // so the destructor skips them.
    plait_endpointattr_destroy(&channel->attr);
    channel->attrMade = 0;
    return true;
}

qorlMcastChannel_c *qorlMcastBundle_c::makeMcastChannelInBundle(const char *address, unsigned short port, int ttl)
{
    const char *label = "makeMcastChannelInBundle";
    if (!channels || !address) {
        qorlDebug(label, 8, "Cannot setup multicast protocol.");
        return nullptr;
    }
    /* As inet_addr reads it ("239.1.2" is 239.1.0.2); a text it refuses
     * names no group, and the runtime refuses the endpoint below. */
    struct in_addr group;
    // inet_aton answers nonzero on success, and s_addr keeps network byte order, so the key is
    // built from that order.
    unsigned long groupId = inet_aton(address, &group) != 0 ? group.s_addr : INADDR_NONE;
    /* Held across the making: one open channel per group and port, whoever asks. */
    qorlLockGuard guard(&channels->mutex);
    qorlMcastChannel_c *closed = nullptr, *channel = nullptr;
    // A usable channel is shared. An unusable one is kept aside and retired only after its
    // replacement is entered.
    if (channels->find(channelKey(groupId, port), channel) && channel) {
        if (channel->isUsable())
            return channel;
        closed = channel;
    }
    channel = new (std::nothrow) qorlMcastChannel_c();
    if (!channel || !channel->channelBuffers || !channel->channelBuffers->usable()) {
        delete channel;
        qorlDebug(label, 32, "Cannot allocate memory for multicast protocol.");
        return nullptr;
    }
    channel->id = groupId;
    channel->port = port;
    // List ids count down from zero, so the first channel gets -1 and the next -2.
    channel->listId = --lastListId;
    // On either failure the new channel is deleted and any closed one stays listed as it was.
    if (!openGroup(channel, address, port, ttl) || channels->enter(channelKey(groupId, port), channel) < 0) {
        delete channel;
        return nullptr;
    }
    if (closed) {
        /* enter replaced it; its socket goes, the object stays for its links. */
        closed->nextRetired = retired;
        retired = closed;
        if (closed->endpointMade) {
            plait_endpoint_destroy(&closed->endpoint);
            closed->endpointMade = 0;
        }
    }
    // Ready is set only after the channel is opened and listed, while the lock is still held.
    channel->ready = 1;
    return channel;
}

void qorlMcastBundle_c::findMcastChannel(unsigned long groupId, unsigned short port, qorlMcastChannel_c *&channel,
                                         qorlLockChoice lock)
{
    channel = nullptr;
    if (!channels)
        return;
    // With QORL_LOCK_HELD the caller already holds the channels mutex.
    qorlLockIf guard(&channels->mutex, lock);
    channels->find(channelKey(groupId, port), channel);
}

static int matchEndpoint(unsigned long, qorlMcastChannel_c *channel, void *endpoint, void *, void *, void *&found)
{
    // Answers 1 for each other channel, and 0 with found set for the channel whose endpoint member
    // is this very address.
    if (&channel->endpoint != endpoint)
        return 1;
    found = channel;
    return 0;
}

qorlMcastChannel_c *qorlMcastBundle_c::findChannelOfEndpoint(const struct plait_endpoint_s *endpoint)
{
    if (!channels || !endpoint)
        return nullptr;
    void *found = nullptr;
    qorlLockGuard guard(&channels->mutex);
    // Only listed channels are walked, so a retired channel's endpoint is never matched.
    channels->applyToAll(matchEndpoint, const_cast<struct plait_endpoint_s *>(endpoint), nullptr, nullptr, found);
    return static_cast<qorlMcastChannel_c *>(found);
}

void qorlMcastBundle_c::removeChannelBuffer(unsigned long groupId, unsigned short port, md5Key_c hash,
                                            qorlChannelBuffer_c *&buffer, qorlLockChoice lock)
{
    buffer = nullptr;
    if (!channels)
        return;
    qorlLockIf guard(&channels->mutex, lock);
    qorlMcastChannel_c *channel = nullptr;
    channels->find(channelKey(groupId, port), channel);
    // The current channel of the group and port is tried first, then retired ones of the same pair
    // in chain order, stopping at the first buffer taken.
    if (channel)
        buffer = qorlDictTake(channel->channelBuffers, hash, 1);
    for (qorlMcastChannel_c *r = retired; !buffer && r; r = r->nextRetired)
        if (r->id == groupId && r->port == port)
            buffer = qorlDictTake(r->channelBuffers, hash, 1);
}
