/*
 * qorl_handlers.h: every handler of the two handler tables (qorl_handlers.cpp).
 * Each handler lives in its exchange's file, next to the sender of its
 * message.
 */
#ifndef QORL_HANDLERS_H
#define QORL_HANDLERS_H

#include "plait.h"
#include "qorl_hooks.h"

#define QORL_HANDLER(name) void name(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer, int called_inline)

/* Hailing endpoint (16 entries). */
QORL_HANDLER(qorl_PL_bundleCreationHandler);
QORL_HANDLER(qorl_PL_bundleCreationReplyHandler);
QORL_HANDLER(qorl_PL_hailReceiveDataHandler);
QORL_HANDLER(qorl_PL_createNewChannelHandler);
QORL_HANDLER(qorl_PL_createReplyNewChannelHandler);
QORL_HANDLER(qorl_PL_makeLinkHandler);
QORL_HANDLER(qorl_PL_replyMakeLinkHandler);
QORL_HANDLER(qorl_PL_replyMakeLinkFailureHandler);
QORL_HANDLER(qorl_PL_remoteRequestHandler);
QORL_HANDLER(qorl_PL_remoteRequestReplyHandler);
QORL_HANDLER(qorl_PL_remoteCommitRPCHandler);
QORL_HANDLER(qorl_PL_remoteUnlinkRPCHandler);
QORL_HANDLER(qorl_PL_deleteRemoteStandardChannelRPCHandler);
QORL_HANDLER(qorl_PL_deleteRemoteStandardBundleRPCHandler);
QORL_HANDLER(qorl_PL_healthPulseHandler);
QORL_HANDLER(qorl_PL_acknowledgeStandardDataReceiptHandler);

/* Channel endpoints (5 entries). */
QORL_HANDLER(qorl_PL_channelIncomingDataHandler);
QORL_HANDLER(qorl_PL_channelStandardDataHandler);
QORL_HANDLER(qorl_PL_channelMcastDataHandler);
QORL_HANDLER(qorl_PL_non_threaded_channelStandardDataHandler);
QORL_HANDLER(qorl_PL_non_threaded_channelMcastDataHandler);
/* A multicast endpoint's entries for every message but multicast data:
 * anyone on the network can reach a group, so nothing else lands there. */
QORL_HANDLER(qorl_PL_mcastRefusedHandler);

#undef QORL_HANDLER

/* The tables: hailing, channel, and the channel table of multicast
 * endpoints. */
extern plait_handler_entry_t qorl_PL_hailingHandlers[16];
extern plait_handler_entry_t qorl_PL_channelHandlers[5];
extern plait_handler_entry_t qorl_PL_mcastChannelHandlers[5];

/* Sets attr's handler table to the whole table of that kind (qorl_hooks.h):
 * the one lookup through which endpoints get their tables, start-up's and,
 * through the hook, the core's. */
void qorlSetHandlerTable(plait_endpointattr_t *attr, qorlHandlerTable_t which);

#endif
