/*
 * qorl_channel.cpp: channels, the channel-creation exchange (hailing
 * messages 3 and 4) and the channel test text (channel message 0).
 */

#include "qorl_channel.h"

#include "md5key.h"
#include "qorl_bundle.h"
#include "qorl_debug.h"
#include "qorl_delivery.h"
#include "qorl_globals.h"
#include "qorl_handlers.h"
#include "qorl_hooks.h"
#include "qorl_lock.h"
#include "qorl_manager.h"
#include "qorl_process.h"
#include "qorl_send.h"
#include "qorl_setup.h"
#include "qorl_time.h"
#include "qorl_wire.h"

#include <cstring>

/* ---- channel ------------------------------------------------------------ */

qorlChannel_c::qorlChannel_c(qorlBundle_c *owner)
    : bundle(owner), localId(0), remoteId(0), endpointMade(0), attrMade(0), networkType(NETWORK_TYPE_TCP),
      ready(0), state(CHANNEL_FUNCTIONING), listed(0), userChannel(nullptr)
{
    bundle->ref();
    memset(&endpoint, 0, sizeof endpoint);
    memset(&attr, 0, sizeof attr);
    plait_startpoint_set_null(&peer);
}

qorlChannel_c::~qorlChannel_c()
{
    if (!plait_startpoint_is_null(&peer))
        plait_startpoint_destroy(&peer);
    if (endpointMade)
        plait_endpoint_destroy(&endpoint);
    if (attrMade)
        plait_endpointattr_destroy(&attr);
    qorlMesg(NULL, "Deleted Channel: %u", (unsigned)localId);
    bundle->release();
}

void qorlChannel_c::markDefunct()
{
    state = CHANNEL_DEFUNCT;
    ready = 0;
    qorlSetupChanged();
}

bool qorlChannel_c::copyPeer(struct plait_startpoint_s *copy)
{
    plait_startpoint_set_null(copy);
    qorlLockGuard guard(&bundle->bundleLock);
    if (plait_startpoint_is_null(&peer))
        return false;
    if (plait_startpoint_copy(copy, &peer) != 0) {
        plait_startpoint_set_null(copy);
        return false;
    }
    return true;
}

/* Sets the channel's endpoint up with the channel table and protocol type;
 * 0, or the protocol's non-zero result (the endpoint is not made then). */
static int setProtocol(qorlChannel_c *channel, int type)
{
    if (!channel->attrMade) {
        plait_endpointattr_init(&channel->attr);
        g_qorlHooks.setHandlerTable(&channel->attr, QORL_CHANNEL_TABLE);
        /* The values of one channel buffer land in the order they came. */
        plait_endpointattr_set_threaded_order(&channel->attr, 1);
        plait_endpointattr_set_order_key(&channel->attr, qorlChannelOrderKey);
        channel->attrMade = 1;
    }
    return plait_endpointattr_set_protocol(&channel->attr, type, NULL, 0);
}

/* ---- channel set-up, initiating side ------------------------------------- */

qorlChannel_c *qorlBundle_c::makeChannelInBundle(int t)
{
    qorlSetupResult result;
    return makeChannelInBundle(t, &result, qorlMonotonicMs());
}

qorlChannel_c *qorlBundle_c::makeChannelInBundle(int t, qorlSetupResult *result, long startMs)
{
    const char *label = "makeChannelInBundle";
    *result = QORL_SETUP_FAILED;
    int id = 0;
    qorlChannel_c *channel = createChannel(&id);
    if (!channel) {
        qorlDebug(label, 32, "Unable to allocate memory for channel.");
        return nullptr;
    }
    qorlDebug(label, 4, "After createChannel");

    /* The channel keeps the type asked for; t becomes the one set up. */
    channel->networkType = t;
    if (t == qorlChannel_c::NETWORK_TYPE_UDP && setProtocol(channel, PLAIT_PROTO_TYPE_UDP) != 0) {
        qorlMesg(NULL, "Unable to set up UNRELIABLE UDP protocol. Defaulting to RELIABLE TCP.");
        t = qorlChannel_c::NETWORK_TYPE_TCP;
    }
    if (t == qorlChannel_c::NETWORK_TYPE_TCP && setProtocol(channel, PLAIT_PROTO_TYPE_TCP) != 0)
        qorlMesg(NULL, "Unable to set up RELIABLE TCP protocol.");
    if (!channel->attrMade)
        setProtocol(channel, PLAIT_PROTO_TYPE_TCP);
    int made = plait_endpoint_init(&channel->endpoint, &channel->attr);
    if (made != 0 && t == qorlChannel_c::NETWORK_TYPE_UDP) {
        /* No UDP socket could be opened: the channel goes over TCP. */
        qorlMesg(NULL, "Unable to set up UNRELIABLE UDP protocol. Defaulting to RELIABLE TCP.");
        t = qorlChannel_c::NETWORK_TYPE_TCP;
        if (setProtocol(channel, PLAIT_PROTO_TYPE_TCP) != 0)
            qorlMesg(NULL, "Unable to set up RELIABLE TCP protocol.");
        made = plait_endpoint_init(&channel->endpoint, &channel->attr);
    }
    if (made != 0) {
        channel->markDefunct();
        channel->release();
        return nullptr;
    }
    channel->endpointMade = 1;
    qorlDebug(label, 4, "After Endpoint init");

    qorlMsgCreateNewChannel message;
    message.acceptorBundleId = remoteId.load();
    message.initiatorChannelId = id;
    plait_startpoint_set_null(&message.channel);
    plait_startpoint_bind(&message.channel, &channel->endpoint);
    message.networkType = t;
    qorlDebug(label, 4, "Before RSR");
    int rc = qorlSendToBundle(this, message, PL_HAILING_CREATE_NEW_CHANNEL, label);
    qorlDebug(label, 4, "After RSR");
    if (rc != 0) {
        /* The connection to the peer failed: the bundle is stale. */
        *result = QORL_SETUP_AGAIN;
        channel->release(); /* stays listed in the defunct bundle */
        return nullptr;
    }

    qorlDebug(label, 4, "Waiting for CHANNEL READY");
    /* Besides the reply, whatever means that it can never come ends the
     * wait: the channel or its bundle purged, the bundle turned defunct, or
     * a fault on the connection the request went over. */
    qorlAwaitSetup(
        [this, channel] {
            return channel->isReady() || !channel->isFunctioning() || !channel->listed.load() || isStale();
        },
        startMs + QORL_SETUP_WAIT_MS);
    if (channel->isReady()) {
        *result = QORL_SETUP_OK;
        return channel;
    }
    bool stale = !channel->listed.load() || isStale();
    channel->markDefunct();
    if (stale && !qorlShuttingDown() && !qorlSetupWaitExpired(startMs))
        *result = QORL_SETUP_AGAIN;
    else if (!qorlShuttingDown())
        qorlMesg(NULL, "Channel timed out while waiting for connection.");
    channel->release();
    return nullptr;
}

/* ---- channel set-up, accepting side (hailing 3) -------------------------- */

void qorl_PL_createNewChannelHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    const char *label = "qorl_PL_createNewChannelHandler";
    qorlMsgCreateNewChannel message;
    plait_source_t *source = plait_buffer_source(*buffer);
    if (!qorlTakeMessage(message, buffer, label)) {
        plait_source_release(source);
        return;
    }
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findBundle(message.acceptorBundleId, bundle, QORL_TAKE_LOCK);
    if (bundle && bundle->markDefunctIfConnectionFailed()) {
        /* This side can no longer answer over the bundle (the connection to
         * the peer failed; the collector would purge it at its next cycle),
         * while the peer still uses it: close the connection the request
         * came over now, so that the peer finds its side broken at once and
         * sets up again rather than wait for an answer that cannot come. */
        plait_source_end(source);
    }
    plait_source_release(source);
    if (bundle && !(bundle->isReady() && bundle->isFunctioning())) {
        bundle->release();
        bundle = nullptr;
    }
    if (!bundle) {
        qorlDebug(label, 4, "unable to locate bundle");
        plait_startpoint_destroy(&message.channel);
        return;
    }
    int id = 0;
    qorlChannel_c *channel = bundle->createChannel(&id);
    if (!channel) {
        qorlDebug(label, 4, "unable to create new channel");
        plait_startpoint_destroy(&message.channel);
        bundle->release();
        return;
    }
    channel->remoteId = message.initiatorChannelId;
    bundle->lock();
    channel->peer = message.channel;
    bundle->unlock();
    channel->networkType = message.networkType;
    bool udp = message.networkType == qorlChannel_c::NETWORK_TYPE_UDP;
    qorlMesg(NULL, "New %s channel created: %d", udp ? "UDP" : "TCP", id);
    qorlDebug(label, 4, "Setting %s...", udp ? "UDP" : "TCP");
    int rc = setProtocol(channel, udp ? PLAIT_PROTO_TYPE_UDP : PLAIT_PROTO_TYPE_TCP);
    if (rc != 0)
        qorlMesg(NULL, "Unable to set up %s protocol. Channel cannot be created.",
                 udp ? "UNRELIABLE UDP" : "RELIABLE TCP");
    if (rc != 0 || plait_endpoint_init(&channel->endpoint, &channel->attr) != 0) {
        channel->markDefunct();
        channel->release();
        bundle->release();
        return;
    }
    qorlDebug(label, 4, "Protocol Set.");
    channel->endpointMade = 1;
    qorlDebug(label, 4, "Endpoint init done.");

    qorlMsgCreateReplyNewChannel reply;
    reply.initiatorBundleId = bundle->remoteId.load();
    reply.initiatorChannelId = message.initiatorChannelId;
    reply.acceptorChannelId = id;
    plait_startpoint_set_null(&reply.channel);
    plait_startpoint_bind(&reply.channel, &channel->endpoint);
    qorlDebug(label, 4, "Endpoint bind done.");
    qorlDebug(label, 4, "tempSP startpoint transfer done.");
    qorlSendToBundle(bundle, reply, PL_HAILING_CREATE_REPLY_NEW_CHANNEL, label);
    qorlDebug(label, 4, "RSR done.");
    channel->ready = 1;
    qorlSetupChanged();
    channel->release();
    bundle->release();
}

/* ---- create-channel reply (hailing 4) ------------------------------------ */

void qorl_PL_createReplyNewChannelHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    const char *label = "qorl_PL_createReplyNewChannelHandler";
    qorlMsgCreateReplyNewChannel message;
    if (!qorlTakeMessage(message, buffer, label))
        return;
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(message.initiatorBundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        plait_startpoint_destroy(&message.channel);
        qorlDebug(label, 4, "Unable to locate functioning bundle.");
        return;
    }
    qorlDebug(label, 1, "Find Bundle ok");
    qorlChannel_c *channel = nullptr;
    bundle->findFunctioningChannel(message.initiatorChannelId, channel, QORL_TAKE_LOCK);
    if (!channel) {
        plait_startpoint_destroy(&message.channel);
        qorlDebug(label, 4, "Unable to locate functioning channel.");
        bundle->release();
        return;
    }
    qorlDebug(label, 1, "Find Channel ok");
    /* Only a channel still waiting for its peer takes the reply; its peer
     * startpoint never changes once it is ready. */
    bool taken = false;
    bundle->lock();
    if (!channel->isReady() && plait_startpoint_is_null(&channel->peer)) {
        channel->remoteId = message.acceptorChannelId;
        channel->peer = message.channel;
        taken = true;
    }
    bundle->unlock();
    if (taken) {
        qorlDebug(label, 1, "QUORAL Get Startpoint ok");
        channel->ready = 1;
        qorlSetupChanged();
    } else {
        plait_startpoint_destroy(&message.channel);
        qorlDebug(label, 4, "Unable to locate functioning channel.");
    }
    channel->release();
    bundle->release();
}

/* ---- test text (channel 0, threaded) -------------------------------------- */

void qorl_PL_channelIncomingDataHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlMsgText message;
    if (!qorlTakeMessage(message, buffer, nullptr))
        return;
    qorlShowTestText("qorl_PL_channelIncomingDataHandler", "CHANNEL INCOMING", message.text);
}

unsigned long qorlChannelOrderKey(struct plait_endpoint_s *, plait_buffer_t *message, int handlerId)
{
    qorlWireIn in(message);
    md5Key_c hash;
    if (handlerId == PL_CHANNEL_STANDARD_DATA || handlerId == PL_CHANNEL_NON_THREADED_STANDARD_DATA) {
        qorlMsgStandardData head;
        if (!head.getHead(in))
            return 0;
        hash = head.keyHash;
    } else if (handlerId == PL_CHANNEL_MCAST_DATA || handlerId == PL_CHANNEL_NON_THREADED_MCAST_DATA) {
        qorlMsgMcastData head;
        if (!head.getHead(in))
            return 0;
        hash = head.keyHash;
    } else {
        return 0;
    }
    /* A key's order is never the channel's own (0). */
    unsigned long key = 0;
    memcpy(&key, hash.digest, sizeof key);
    return key | 1;
}
