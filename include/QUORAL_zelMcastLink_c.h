/*
 * QUORAL_zelMcastLink_c.h: the application's handle on one key bound to a
 * multicast group.  Made by QUORAL_zelMcastChannel_c::link, owned and
 * deleted by the application; deleting an active link unlinks it.
 */
#ifndef QUORAL_ZELMCASTLINK_C_H
#define QUORAL_ZELMCASTLINK_C_H

#include "md5key.h"

class QUORAL_zelMcastLink_c {
public:
    /* Active. */
    QUORAL_zelMcastLink_c(md5Key_c keyHash, unsigned long groupId, unsigned short port);
    /* Unlinks an active link. */
    ~QUORAL_zelMcastLink_c();
    QUORAL_zelMcastLink_c(const QUORAL_zelMcastLink_c &) = delete;
    QUORAL_zelMcastLink_c &operator=(const QUORAL_zelMcastLink_c &) = delete;

    /* Removes the key's binding to the group ("Link is no longer active."
     * when already inactive). */
    void unlink();
    int isActive() const { return active; }

    md5Key_c keyHashId;
    unsigned long groupId;
    unsigned short port;
    int active;
};

#endif
