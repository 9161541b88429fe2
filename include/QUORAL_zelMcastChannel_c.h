/*
 * QUORAL_zelMcastChannel_c.h: the application's handle on an IP multicast
 * group that keys of its broker are bound to.
 *
 * Get one from the broker handle (createMcastChannel), open it on a group
 * address and port, and link keys to it: every broker that opened the same
 * group and port and linked a key of the same full name shares that key's
 * values.  Opening and linking are local; nothing is exchanged with the
 * other members.  There is no close: an opened group stays open in the
 * process until it ends, whatever becomes of this object, or until a send
 * to it fails.  Two objects opened on the same group and port share one
 * group channel, and the first open's time-to-live holds.  A group channel
 * closed by a failed send is not handed out again: the next open of its
 * group and port makes a new one with its own time-to-live, and keys linked
 * through the closed one must be linked again.
 */
#ifndef QUORAL_ZELMCASTCHANNEL_C_H
#define QUORAL_ZELMCASTCHANNEL_C_H

#include "QUORAL_qosAttrib_c.h"

class QUORAL_zelKey_c;
class QUORAL_zelMcastLink_c;

class QUORAL_zelMcastChannel_c {
public:
    enum status_t { CHANNEL_OK = 0, CHANNEL_FAILED = 1 };

    QUORAL_zelMcastChannel_c();
    QUORAL_zelMcastChannel_c(const QUORAL_zelMcastChannel_c &) = delete;
    QUORAL_zelMcastChannel_c &operator=(const QUORAL_zelMcastChannel_c &) = delete;

    /* Opens the group (dotted address) on port with the time-to-live of
     * what is sent to it; CHANNEL_FAILED when already open or when the
     * group cannot be joined.  The QoS attribute is ignored. */
    void open(char *address, unsigned short port, int ttl, QUORAL_qosAttrib_c *qos, status_t *status);
    /* Binds the key to the group: a new link owned by the caller, or null. */
    QUORAL_zelMcastLink_c *link(QUORAL_zelKey_c *key);

    int isOpen() const { return openFlag; }
    unsigned long getGroupId() const { return groupId; }

    int openFlag;
    unsigned long groupId;   /* the group address as inet_addr gives it */
    unsigned short port;
};

#endif
