/*
 * qorl_hooks.h: the calls of lower layers into the layers above them: of
 * the ownership core (bundles, channels, channel buffers, multicast and the
 * communication manager) and the senders into the handler tables, the
 * purges and the collector, of the channel purge into the application's
 * channels, and of the last release of a counted object or an active key
 * into the purges' keeping after shut-down.  The lower layer names no
 * function of the higher one: start-up (qorlCommunicationManagerInit, before
 * any bundle or endpoint exists and before the runtime's threads can reach
 * one) sets every hook once, and nothing changes them afterwards, so they
 * are read without a lock.
 */
#ifndef QORL_HOOKS_H
#define QORL_HOOKS_H

#include "plait.h"

class qorlChannel_c;

/* The handler tables by the endpoints they serve. */
enum qorlHandlerTable_t { QORL_HAILING_TABLE, QORL_CHANNEL_TABLE, QORL_MCAST_CHANNEL_TABLE };

struct qorlHooks_t {
    /* Sets attr's handler table to the whole table of that kind: the one
     * lookup through which endpoints get their tables (qorlSetHandlerTable,
     * qorl_handlers.cpp). */
    void (*setHandlerTable)(plait_endpointattr_t *attr, qorlHandlerTable_t which);
    /* Ends at once every wait for the peer of bundle bundleId (local id);
     * called when the bundle turns defunct (qorlEndWaitsOnBundle,
     * qorl_garbage.cpp). */
    void (*endWaitsOnBundle)(int bundleId);
    /* Step 2 and step 7 of a channel purge on the application's channel
     * attached to channel (qorlUserChannelMarkClosed and
     * qorlUserChannelRaiseBroken, QUORAL_zelChannel_c.cpp; see qorl_purge.h). */
    void (*userChannelMarkClosed)(qorlChannel_c *channel);
    void (*userChannelRaiseBroken)(qorlChannel_c *channel);
    /* A send over a bundle or channel failed: the collector purges the
     * bundles whose connection failed at once (qorlSendFailed,
     * qorl_garbage.cpp). */
    void (*sendFailed)();
    /* The last release of an object that holds the runtime's or the key
     * store's (a bundle, a channel, a channel buffer, an active key's
     * entry): finish(object, context) frees it at once, as a step that
     * shut-down waits for, or, once shut-down has let the runtime go,
     * never: the object is kept for the process (qorlLastRelease,
     * qorl_purge.cpp).  Called with any lock but the purge queue's. */
    void (*lastRelease)(void *object, void (*finish)(void *object, void *context), void *context);
};

#endif
