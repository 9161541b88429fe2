/*
 * qorl_hooks.h: the calls of the ownership core (bundles, channels, channel
 * buffers, multicast and the communication manager) into the layers above
 * it.  The core names no function of those layers: start-up
 * (qorlCommunicationManagerInit, before any bundle or endpoint exists and
 * before the runtime's threads can reach one) sets every hook once, and
 * nothing changes them afterwards, so they are read without a lock.
 */
#ifndef QORL_HOOKS_H
#define QORL_HOOKS_H

#include "plait.h"

/* The handler tables by the endpoints they serve. */
enum qorlHandlerTable_t { QORL_HAILING_TABLE, QORL_CHANNEL_TABLE, QORL_MCAST_CHANNEL_TABLE };

struct qorlCoreHooks_t {
    /* Sets attr's handler table to the whole table of that kind: the one
     * lookup through which endpoints get their tables (qorlSetHandlerTable,
     * qorl_handlers.cpp). */
    void (*setHandlerTable)(plait_endpointattr_t *attr, qorlHandlerTable_t which);
    /* Ends at once every wait for the peer of bundle bundleId (local id);
     * called when the bundle turns defunct (qorlEndWaitsOnBundle,
     * qorl_garbage.cpp). */
    void (*endWaitsOnBundle)(int bundleId);
};

#endif
