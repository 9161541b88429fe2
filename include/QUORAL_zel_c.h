/*
 * QUORAL_zel_c.h: the process's broker handle, returned by start-up.  Its
 * state is the broker's own identifier; it defines keys and tells where a
 * key exists.
 */
#ifndef QUORAL_ZEL_C_H
#define QUORAL_ZEL_C_H

#include "QUORAL_keyDefAttrib_c.h"
#include "QUORAL_zelChannel_c.h"
#include "QUORAL_zelMcastChannel_c.h"
#include "QUORAL_zelId_c.h"
#include "QUORAL_zelKey_c.h"
#include "QUORAL_zelKeyId_c.h"

class QUORAL_zel_c : public QUORAL_zelId_c {
public:
    enum status_t {
        BROKER_OK = -1,
        BROKER_FAILED = -6,
        BROKER_KEY_NOT_FOUND = -7,
        BROKER_KEY_ON_DISK_ONLY = -8,
        BROKER_KEY_ACTIVE_AND_ON_DISK = -9,
        BROKER_KEY_ACTIVE_ONLY = -10,
    };

    /* Shuts the broker down: "ZEL shutting down...", the collector stopped,
     * every bundle purged (peers are not told), the runtime deactivated.
     * Active keys are not committed.  The library is not used afterwards. */
    ~QUORAL_zel_c();

    /* A copy of the broker's own identifier. */
    QUORAL_zelId_c getSelfZELId();
    /* A new handle on the activated key, or null (BROKER_FAILED). */
    QUORAL_zelKey_c *define(QUORAL_zelKeyId_c *keyId, QUORAL_keyDefAttrib_c *attrib, status_t *status);
    /* Activates the key (one reference, no handle). */
    void defineAux(QUORAL_zelKeyId_c *keyId, QUORAL_keyDefAttrib_c *attrib, status_t *status);
    /* Where the key exists: -7 nowhere, -8 on disk only, -9 active and on
     * disk, -10 active only. */
    void existsKey(QUORAL_zelKeyId_c *keyId, status_t *status);

    /* ---- channels ---- */
    /* A new, unopened channel; the caller owns it (null when out of
     * memory). */
    QUORAL_zelChannel_c *createChannel();
    /* A new, unopened multicast channel; the caller owns it (null when out
     * of memory). */
    QUORAL_zelMcastChannel_c *createMcastChannel();
};

#endif
