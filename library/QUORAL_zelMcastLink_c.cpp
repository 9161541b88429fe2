/*
 * QUORAL_zelMcastLink_c.cpp: a key's binding to a multicast group.
 */
#include "QUORAL_zelMcastLink_c.h"

#include "md5key.h"
#include "qorl_debug.h"
#include "qorl_purge.h"

QUORAL_zelMcastLink_c::QUORAL_zelMcastLink_c(md5Key_c keyHash, unsigned long group, unsigned short groupPort)
    : keyHashId(keyHash), groupId(group), port(groupPort), active(1)
{
}

// The destructor unlinks only a link still active, so an explicit unlink followed by delete
// removes the binding once.
QUORAL_zelMcastLink_c::~QUORAL_zelMcastLink_c()
{
    if (active)
        unlink();
}

void QUORAL_zelMcastLink_c::unlink()
{
    if (!active) {
        qorlMesg("QUORAL_zelMcastLink_c::unlink", "Link is no longer active.");
        return;
    }
    // active is cleared first, so a repeated unlink only logs a message.
    active = 0;
    removeChannelBufferFromMcastChannelAndActiveKeyManager(groupId, port, keyHashId);
}
