/*
 * qorl_handlers.cpp: the handler tables of the broker-to-broker protocol.
 * The index of an entry is the handler id that a sender names.  Endpoints
 * get their tables through qorlSetHandlerTable, at the bottom.
 */
#include "qorl_handlers.h"

// Three handler tables for the runtime, where each entry's position is the handler id that a
// sender names and its flag picks threaded, non-threaded or threaded-reply dispatch. The hailing
// table handles bundle and channel set-up, links, remote requests and commits, deletions, health
// pulses (id 14) and receipt acknowledgements. The two channel tables carry data.
// qorlSetHandlerTable installs one of them on an endpoint attribute, and the entries template
// supplies the entry count from the array's own size.
plait_handler_entry_t qorl_PL_hailingHandlers[16] = {
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_bundleCreationHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_bundleCreationReplyHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_hailReceiveDataHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_createNewChannelHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_createReplyNewChannelHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_makeLinkHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_replyMakeLinkHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_replyMakeLinkFailureHandler},
    {PLAIT_HANDLER_THREADED, qorl_PL_remoteRequestHandler},
    {PLAIT_HANDLER_THREADED_REPLY, qorl_PL_remoteRequestReplyHandler},
    {PLAIT_HANDLER_THREADED, qorl_PL_remoteCommitRPCHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_remoteUnlinkRPCHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_deleteRemoteStandardChannelRPCHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_deleteRemoteStandardBundleRPCHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_healthPulseHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_acknowledgeStandardDataReceiptHandler},
};

// Standard and multicast data each have a threaded id (1, 2) and a non-threaded id (3, 4), so the
// sender's choice of id also chooses the dispatch mode.
plait_handler_entry_t qorl_PL_channelHandlers[5] = {
    {PLAIT_HANDLER_THREADED, qorl_PL_channelIncomingDataHandler},
    {PLAIT_HANDLER_THREADED, qorl_PL_channelStandardDataHandler},
    {PLAIT_HANDLER_THREADED, qorl_PL_channelMcastDataHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_non_threaded_channelStandardDataHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_non_threaded_channelMcastDataHandler},
};

// Keeps the same five ids as the channel table, so an id means the same slot on either kind of
// endpoint. Only the multicast data ids 2 and 4 are served here; ids 0, 1 and 3 go to
// qorl_PL_mcastRefusedHandler.
plait_handler_entry_t qorl_PL_mcastChannelHandlers[5] = {
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_mcastRefusedHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_mcastRefusedHandler},
    {PLAIT_HANDLER_THREADED, qorl_PL_channelMcastDataHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_mcastRefusedHandler},
    {PLAIT_HANDLER_NON_THREADED, qorl_PL_non_threaded_channelMcastDataHandler},
};

/* An entry count, as the runtime takes it. */
template <size_t N>
static int entries(const plait_handler_entry_t (&)[N])
{
    // N is deduced from the array type, so the count passed to the runtime follows the array when
    // entries are added or removed.
    return (int)N;
}

void qorlSetHandlerTable(plait_endpointattr_t *attr, qorlHandlerTable_t which)
{
    // A value outside the three cases sets no table and leaves the attribute as it was.
    switch (which) {
    case QORL_HAILING_TABLE:
        plait_endpointattr_set_handler_table(attr, qorl_PL_hailingHandlers, entries(qorl_PL_hailingHandlers));
        return;
    case QORL_CHANNEL_TABLE:
        plait_endpointattr_set_handler_table(attr, qorl_PL_channelHandlers, entries(qorl_PL_channelHandlers));
        return;
    case QORL_MCAST_CHANNEL_TABLE:
        plait_endpointattr_set_handler_table(attr, qorl_PL_mcastChannelHandlers,
                                             entries(qorl_PL_mcastChannelHandlers));
        return;
    }
}
