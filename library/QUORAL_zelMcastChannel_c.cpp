/*
 * QUORAL_zelMcastChannel_c.cpp: the application's multicast channel (open
 * on a group, link a key) and the broker handle's creation of one.
 */
#include "QUORAL_zelMcastChannel_c.h"

#include "QUORAL_zelKey_c.h"
#include "QUORAL_zelMcastLink_c.h"
#include "QUORAL_zel_c.h"
#include "md5key.h"
#include "qorl_channel_buffer.h"
#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_link.h"
#include "qorl_lock.h"
#include "qorl_manager.h"
#include "qorl_mcast.h"

// The channel starts closed, with groupId and port zero until open succeeds.
QUORAL_zelMcastChannel_c::QUORAL_zelMcastChannel_c() : openFlag(0), groupId(0), port(0) {}

void QUORAL_zelMcastChannel_c::open(char *address, unsigned short groupPort, int ttl, QUORAL_qosAttrib_c *qos,
                                    status_t *status)
{
    const char *label = "QUORAL_zelMcastChannel_c::open";
    // A second open is refused and leaves the existing group and port in place.
    if (openFlag) {
        qorlMesg(label, "Mcast channel already opened. Close it first before re-opening it.");
        if (status)
            *status = CHANNEL_FAILED;
        return;
    }
    if (qos)
        qorlMesg(label, "Currently QoS has not be implemented, ignoring.");
    qorlMcastChannel_c *channel = nullptr;
    // A missing manager or multicast bundle leaves channel null and is reported like a failed
    // creation.
    if (g_qorlCommunicationManager && g_qorlCommunicationManager->mcastBundle)
        channel = g_qorlCommunicationManager->mcastBundle->makeMcastChannelInBundle(address, groupPort, ttl);
    if (!channel) {
        qorlMesg(label, "Unable to create new mcast channel %s\n", address ? address : "");
        openFlag = 0;
        if (status)
            *status = CHANNEL_FAILED;
        return;
    }
    qorlDebug(label, 4, "creating new mcast channel %u (%s).\n", (unsigned)channel->id, address);
    // Only the group id and port are kept. link looks the channel up again by them, so a channel
    // removed after open is detected there.
    groupId = channel->id;
    port = groupPort;
    openFlag = 1;
    if (status)
        *status = CHANNEL_OK;
}

QUORAL_zelMcastLink_c *QUORAL_zelMcastChannel_c::link(QUORAL_zelKey_c *key)
{
    const char *label = "QUORAL_zelMcastChannel_c :: link";
    if (!openFlag) {
        qorlMesg(label, "Channel is closed.");
        return nullptr;
    }
    // A null entry ends the call here. From this point every path, success or failure, ends with
    // g_qorlActiveKeyManager->release(hash).
    qorlActiveKeyEntry_c *entry = qorlHoldKeyToLink(key, label);
    if (!entry)
        return nullptr;
    md5Key_c hash = key->hashId;
    QUORAL_zelMcastLink_c *made = nullptr;
    qorlMcastChannel_c *channel = nullptr;
    qorlChannelBuffer_c *buffer = nullptr;
    // The lookup may find nothing when the channel has gone since open. In that case made is still
    // null and buffer unallocated, so done returns null.
    g_qorlCommunicationManager->mcastBundle->findMcastChannel(groupId, port, channel, QORL_TAKE_LOCK);
    if (!channel) {
        qorlMesg(label, "This communication channel is no longer active.\nCommunications connection may have "
                        "been broken.");
        goto done;
    }
    made = new (std::nothrow) QUORAL_zelMcastLink_c(hash, groupId, port);
    buffer = new (std::nothrow) qorlChannelBuffer_c();
    // One message covers both allocation failures and a failed initMcast.
    if (!made || !buffer || buffer->initMcast(hash, entry, channel, g_qorlActiveKeyManager->keyStore) != 0) {
        qorlDebug(label, 32, "cannot allocate mem for response object.");
        goto failed;
    }
    /* One step: a key is bound at most once per group and port. */
    switch (qorlLinkIntoMcastChannel(channel, hash, buffer, entry)) {
    // The key is already bound to this group and port; the new link and buffer are discarded.
    case QORL_ALREADY_LINKED: {
        const char *name = key->keyId.getFullName();
        qorlMesg(label, "Key %s has been previously linked to this channel. Linking will not proceed.",
                 name ? name : "");
        goto failed;
    }
    case QORL_LINK_NO_ROOM:
        qorlDebug(label, 32, "cannot allocate mem for response object.");
        goto failed;
    case QORL_LINKED:
        break;
    }
    // The caller owns made, which the link destructor or unlink later removes from the channel.
    buffer->release(); /* the channel's dictionary holds it */
    g_qorlActiveKeyManager->release(hash);
    return made;

// active is cleared before delete so that the link's destructor does not call unlink on a binding
// that was never made.
failed:
    if (made)
        made->active = 0;
    delete made;
    made = nullptr;
// made is null here on every path, so callers see null for any failure.
done:
    if (buffer)
        buffer->release();
    g_qorlActiveKeyManager->release(hash);
    return made;
}

QUORAL_zelMcastChannel_c *QUORAL_zel_c::createMcastChannel()
{
    // Returns null when allocation fails; the channel starts closed until open.
    return new (std::nothrow) QUORAL_zelMcastChannel_c();
}
