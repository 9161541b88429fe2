/*
 * qorl_delivery.cpp: delivery of a key's value to its channel buffers (the
 * data messages, channel 1 to 4), their receipt, and the acknowledgement of
 * standard data (hailing 15).
 *
 * qorlActiveKeyManager_c::dispatch walks the key's channel-buffer dictionary
 * with one of the four dispatchers below; each hands its channel buffer to
 * qorlDoDelivery, which builds and sends the data message.  A blocking
 * delivery sends to every peer first and then, with none of the key's locks
 * held, waits for all the acknowledgements together.  A receiving handler lands the
 * value in its channel buffer's landing key, swaps it into the key, calls the
 * key's callback, acknowledges when asked and relays the value to the key's
 * other channel buffers.  A multicast channel buffer's value goes to its
 * group, without acknowledgement, and arrives through the group endpoint.
 */
#include "qorl_delivery.h"

#include "hashDict.h"
#include "md5key.h"
#include "qorl_bundle.h"
#include "qorl_channel.h"
#include "qorl_channel_buffer.h"
#include "qorl_db.h"

#include "QUORAL_linkAttrib_c.h"
#include "QUORAL_zelKey_c.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_handlers.h"
#include "qorl_hooks.h"
#include "qorl_lock.h"
#include "qorl_manager.h"
#include "qorl_mcast.h"
#include "qorl_pending_reply.h"
#include "qorl_process.h"
#include "qorl_remote_request.h"
#include "qorl_send.h"
#include "qorl_time.h"
#include "qorl_wire.h"

#include <cstring>
#include <new>

namespace {

int deliverTo(int id, qorlChannelBuffer_c *buffer, void *leaveOut, void *block, int acknowledge,
              QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger)
{
    qorlValueBlock_t *v = static_cast<qorlValueBlock_t *>(block);
    qorlDoDelivery(id, buffer, static_cast<qorlChannelBuffer_c *>(leaveOut), v->value, v->size, v->meta,
                   v->metaSize, v->skipPassive, 0, acknowledge ? v->acks : nullptr, trigger);
    return 1;
}

/* The deliveries a link's own deliverySynch copy lets out unforced. */
bool deliversOut(int deliverySynch)
{
    return deliverySynch != QUORAL_linkAttrib_c::SYNCH_NONE && deliverySynch != QUORAL_linkAttrib_c::SYNCH_IN &&
           deliverySynch != QUORAL_linkAttrib_c::SYNCH_IN_FORCED;
}

/* Channel 2 or 4 to a multicast buffer's group; no acknowledgement. */
int deliverToGroup(qorlChannelBuffer_c *buffer, char *value, int size, char *meta, int metaSize,
                   QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger)
{
    qorlMcastChannel_c *channel = buffer->mcastChannel;
    if (!channel || !channel->isUsable() || !qorlWireDataFits(size, metaSize))
        return 1;
    qorlMsgMcastData message;
    message.channelId = channel->id;
    message.keyHash = buffer->remoteKeyHash;
    message.valueSize = size;
    message.value = value;
    message.metaSize = metaSize;
    message.meta = meta;
    int id = trigger == QUORAL_zelKey_c::TRIGGER_NON_THREADED ? PL_CHANNEL_NON_THREADED_MCAST_DATA
                                                              : PL_CHANNEL_MCAST_DATA;
    if (qorlSendMessage(message, &channel->startpoint, id) != 0) {
        qorlMesg(NULL, "Channel %u has closed.", (unsigned)channel->id);
        channel->markClosed();
    }
    return 1;
}

/* A value at least this long goes out from the key's own block, by
 * reference; a shorter one is copied into the message. */
const int kLentValueBytes = 16 * 1024;

void releaseLentValue(void *value)
{
    keyToolValueRelease(static_cast<char *>(value));
}

/* The send rule of qorlSendMessage for a data message whose value is the
 * key's block: the buffer holds all but the value, which the message
 * holds a reference on until it is written (TCP writes it from the block,
 * header and value together; other protocols copy it in). */
int sendLendingValue(qorlMsgStandardData &message, struct plait_startpoint_s *target, int handlerId)
{
    long long size = message.size() - message.valueSize;
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, (int)size, 0);
    keyToolValueHold(const_cast<char *>(message.value));
    message.valueRelease = releaseLentValue;
    message.put(&buffer);
    return qorlSendBuffer(&buffer, target, handlerId);
}

}  // namespace

int qorlSingleActiveDispatcherWithAcknowledge(int id, qorlChannelBuffer_c *buffer, void *leaveOut,
                                              void *block, void *, void *&)
{
    return deliverTo(id, buffer, leaveOut, block, 1, QUORAL_zelKey_c::TRIGGER_THREADED);
}

int qorlSingleActiveDispatcherWithAcknowledge_nonThreaded(int id, qorlChannelBuffer_c *buffer,
                                                          void *leaveOut, void *block, void *, void *&)
{
    return deliverTo(id, buffer, leaveOut, block, 1, QUORAL_zelKey_c::TRIGGER_NON_THREADED);
}

int qorlSingleActiveDispatcher(int id, qorlChannelBuffer_c *buffer, void *leaveOut, void *block, void *,
                               void *&)
{
    return deliverTo(id, buffer, leaveOut, block, 0, QUORAL_zelKey_c::TRIGGER_THREADED);
}

int qorlSingleActiveDispatcher_nonThreaded(int id, qorlChannelBuffer_c *buffer, void *leaveOut,
                                           void *block, void *, void *&)
{
    return deliverTo(id, buffer, leaveOut, block, 0, QUORAL_zelKey_c::TRIGGER_NON_THREADED);
}

/* ---- the key manager's deliveries ------------------------------------------ */

void qorlActiveKeyManager_c::dispatch(qorlActiveKeyEntry_c *entry, qorlChannelBuffer_c *leaveOut,
                                      int skipPassive, qorlAcknowledgements_c *acks,
                                      QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger)
{
    int size = entry->trueKey->getDataSize();
    int metaSize = entry->trueKey->getMetaSize();
    qorlValueBlock_t block = {entry->trueKey->getData(), &size, entry->trueKey->getMeta(), &metaSize,
                              skipPassive, acks};
    _ostrelDict<qorlChannelBuffer_c *, int>::applyFn_t fn;
    bool threaded = trigger == QUORAL_zelKey_c::TRIGGER_THREADED;
    if (acks)
        fn = threaded ? qorlSingleActiveDispatcherWithAcknowledge
                      : qorlSingleActiveDispatcherWithAcknowledge_nonThreaded;
    else
        fn = threaded ? qorlSingleActiveDispatcher : qorlSingleActiveDispatcher_nonThreaded;
    qorlLockGuard guard(&entry->channelBuffers->mutex);
    void *unused = nullptr;
    entry->channelBuffers->applyToAll(fn, leaveOut, &block, nullptr, unused);
}

int qorlActiveKeyManager_c::deliver(qorlChannelBuffer_c *buffer, int force, int acknowledge,
                                    QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger)
{
    qorlActiveKeyEntry_c *e = buffer->activeKeyEntry;
    if (!e)
        return 1;
    qorlAcknowledgements_c acks;
    buffer->lockChannelBuffer();
    e->lockSimultaneousSwap();
    e->lockTrueKey();
    int size = e->trueKey->getDataSize();
    int metaSize = e->trueKey->getMetaSize();
    qorlDoDelivery(0, buffer, nullptr, e->trueKey->getData(), &size, e->trueKey->getMeta(), &metaSize, 0, force,
                   acknowledge ? &acks : nullptr, trigger);
    e->unLockTrueKey();
    e->unLockSimultaneousSwap();
    buffer->unLockChannelBuffer();
    return acks.await() ? 1 : 0;
}

/* ---- sending (channel 1 and 3) -------------------------------------------- */

void (*g_qorlBeforeAcknowledgeToken)(qorlChannelBuffer_c *buffer) = nullptr;

int qorlDoDelivery(int, qorlChannelBuffer_c *buffer, qorlChannelBuffer_c *leaveOut, char *value, int *size,
                   char *meta, int *metaSize, int skipPassive, int force, qorlAcknowledgements_c *acks,
                   QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger)
{
    if (buffer == leaveOut || buffer->isRemoved())
        return 1;
    if (buffer->channelType != qorlChannelBuffer_c::CHANNEL_TYPE_STANDARD)
        return deliverToGroup(buffer, value, *size, meta, *metaSize, trigger);
    if (skipPassive && buffer->passive)
        return 1;
    if (!force && !deliversOut(buffer->deliverySynch))
        return 1;
    qorlChannel_c *channel = buffer->channel;
    /* A link whose make-link reply has not named the peer's key yet. */
    md5Key_c remoteHash = buffer->remoteKeyHash;
    if (!channel || !channel->isReady() || !channel->isFunctioning() || remoteHash.isZero()) {
        /* A blocking delivery cannot be confirmed by this peer. */
        if (acks)
            acks->missed();
        return 1;
    }
    /* A value no message can carry is not delivered. */
    if (!qorlWireDataFits(*size, *metaSize)) {
        if (acks)
            acks->missed();
        return 0;
    }

    bool asked = acks && channel->networkType == qorlChannel_c::NETWORK_TYPE_TCP;
    unsigned token = 0;
    if (asked) {
        if (g_qorlBeforeAcknowledgeToken)
            g_qorlBeforeAcknowledgeToken(buffer);
        token = g_qorlPendingReplyTable->createToken(qorlPendingReplyTable_c::TOKEN_ACKNOWLEDGE,
                                                     channel->bundle->localId, buffer->localKeyHash);
        if (!token) {
            qorlDebug("qorlDoDelivery", 32, "cannot allocate mem for response object.");
            acks->missed();
        }
    }
    qorlMsgStandardData message;
    message.channelType = qorlChannelBuffer_c::CHANNEL_TYPE_STANDARD;
    message.bundleId = channel->bundle->remoteId.load();
    message.keyHash = remoteHash;
    message.acknowledge = token ? 1 : 0;
    message.tokenLength = QORL_WIRE_TOKEN;
    qorlTokenToBytes(token, message.token);
    message.valueSize = *size;
    message.value = value;
    message.metaSize = *metaSize;
    message.meta = meta;
    int id = trigger == QUORAL_zelKey_c::TRIGGER_NON_THREADED ? PL_CHANNEL_NON_THREADED_STANDARD_DATA
                                                              : PL_CHANNEL_STANDARD_DATA;
    /* value is the key's block (dispatch and deliver pass the true key's),
     * unchanged while the true-key lock is held. */
    bool sent = (*size >= kLentValueBytes ? sendLendingValue(message, &channel->peer, id)
                                          : qorlSendMessage(message, &channel->peer, id)) == 0;
    if (!sent) {
        qorlMesg(NULL, "Channel %d has closed.", channel->localId);
        channel->markDefunct();
        g_qorlHooks.sendFailed();
    }
    if (token) {
        if (sent) {
            acks->add(token);
        } else {
            g_qorlPendingReplyTable->removeToken(token);
            acks->missed();
        }
    }
    return 1;
}

/* ---- awaiting the acknowledgements ------------------------------------------ */

qorlAcknowledgements_c::~qorlAcknowledgements_c()
{
    for (int i = 0; i < n_; i++)
        g_qorlPendingReplyTable->removeToken(tokens_[i]);
    delete[] tokens_;
}

void qorlAcknowledgements_c::add(unsigned token)
{
    if (n_ == cap_) {
        int cap = cap_ ? cap_ * 2 : 8;
        unsigned *grown = new (std::nothrow) unsigned[cap];
        if (!grown) {
            g_qorlPendingReplyTable->removeToken(token);
            missed_ = true;
            return;
        }
        for (int i = 0; i < n_; i++)
            grown[i] = tokens_[i];
        delete[] tokens_;
        tokens_ = grown;
        cap_ = cap;
    }
    tokens_[n_++] = token;
}

bool qorlAcknowledgements_c::await()
{
    /* Every message went out before the first wait: the whole wait lasts
     * as long as the slowest peer's answer, within one bound. */
    long deadlineMs = qorlMonotonicMs() + QORL_ACKNOWLEDGE_WAIT_MS;
    /* On the runtime's handler thread no acknowledgement can arrive while
     * it waits; shut-down ends every wait in flight. */
    if (qorlInlineHandlerScope::active())
        deadlineMs = 0;
    qorlInFlight inFlight;
    if (inFlight.refused())
        deadlineMs = 0;
    bool confirmed = !missed_;
    /* One sleep for all of them: the waiting thread is woken once, when the
     * last answer is in, not once per peer. */
    int one = 0;
    int *results = n_ <= 1 ? &one : new (std::nothrow) int[n_];
    if (n_ == 0) {
        /* Nothing sent that asked for an answer: nothing to wait for. */
    } else if (results) {
        g_qorlPendingReplyTable->waitAll(tokens_, n_, results, deadlineMs);
        for (int i = 0; i < n_; i++) {
            if (results[i] != QORL_REPLY_ACKNOWLEDGED)
                confirmed = false;
        }
        if (results != &one)
            delete[] results;
    } else {
        for (int i = 0; i < n_; i++) {
            if (g_qorlPendingReplyTable->waitResult(tokens_[i], deadlineMs) != QORL_REPLY_ACKNOWLEDGED)
                confirmed = false;
        }
    }
    for (int i = 0; i < n_; i++)
        g_qorlPendingReplyTable->removeToken(tokens_[i]);
    n_ = 0;
    return confirmed;
}

/* ---- acknowledgement (hailing 15) --------------------------------------------- */

void qorlAcknowledgeStandardDataReceipt(qorlBundle_c *bundle, int tokenLength, unsigned char *token)
{
    qorlMsgAcknowledge message;
    message.tokenLength = tokenLength;
    memcpy(message.token, token, (size_t)tokenLength);
    qorlSendToBundle(bundle, message, PL_HAILING_ACKNOWLEDGE_STANDARD_DATA_RECEIPT,
                     "qorlAcknowledgeStandardDataReceipt");
}

void qorl_PL_acknowledgeStandardDataReceiptHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    qorlMsgAcknowledge message;
    if (!qorlTakeMessage(message, buffer, "qorl_PL_acknowledgeStandardDataReceiptHandler"))
        return;
    qorlPostReply(message.token, message.tokenLength, qorlPendingReplyTable_c::TOKEN_ACKNOWLEDGE,
                  QORL_REPLY_ACKNOWLEDGED);
}

/* ---- receiving ------------------------------------------------------------------ */

int qorlLandValue(qorlChannelBuffer_c *buffer, qorlActiveKeyEntry_c *entry, qorlWireIn &in, int valueSize,
                  int *metaSize, const char *label)
{
    keyToolManager_c *store = g_qorlActiveKeyManager->keyStore;
    keyToolKey_c *landing = buffer->landingKey;
    {
        qorlLockGuard guard(&store->mutex);
        if (!landing->alloc(valueSize)) {
            guard.unlock();
            qorlMesg(label, "memory allocation in database failed.");
            return -2;
        }
    }
    if (valueSize > 0)
        qorlDebug(label, 4, "------------------GET RAW");
    char *metaCopy = nullptr;
    /* The value lands straight in the landing key's storage. */
    if (!qorlWireGetValueAndMeta(in, valueSize, landing->getData(), metaSize, metaCopy))
        return -1;
    if (valueSize > 0)
        qorlDebug(label, 4, "------------------AFTER GET RAW %d", valueSize);
    int metaSet = landing->setMeta(metaCopy, *metaSize);
    delete[] metaCopy;
    if (!metaSet)
        return -1;

    entry->lockSimultaneousSwap();
    entry->lockTrueKey();
    keyToolKey_c *truth = entry->trueKey;
    /* A value byte-identical to the one it replaces is landed and called
     * back but not relayed: a ring of links would circulate it for ever. */
    bool same = truth->getDataSize() == landing->getDataSize() && truth->getMetaSize() == landing->getMetaSize() &&
                (landing->getDataSize() == 0 ||
                 memcmp(truth->getData(), landing->getData(), (size_t)landing->getDataSize()) == 0) &&
                (landing->getMetaSize() == 0 ||
                 memcmp(truth->getMeta(), landing->getMeta(), (size_t)landing->getMetaSize()) == 0);
    {
        qorlLockGuard guard(&store->mutex);
        store->swapContents(truth, landing);
        truth->stampAuxTime();
        entry->setTimeStamp(truth->getAuxTimeStamp());
    }
    entry->unLockTrueKey();
    return same ? 0 : 1;
}

void qorlFinishArrival(qorlChannelBuffer_c *buffer, qorlActiveKeyEntry_c *entry, int relay,
                       QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger, qorlBundle_c *acknowledgeOver,
                       int tokenLength, unsigned char *token, const char *label)
{
    /* Work in flight from here, with the key's locks taken (an arrival
     * still waiting for them is not): shut-down waits for a running key
     * callback within its bound, and once it has begun calls none. */
    qorlInFlight inFlight;
    qorlKeyCallback_t callback = nullptr;
    void *userData = nullptr;
    QUORAL_zelKey_c *key = nullptr;
    if (!inFlight.refused())
        entry->getCallback(callback, userData, key);
    if (callback)
        callback(QUORAL_zelKey_c::KEY_NEW_DATA, key, userData);
    /* A callback that returns once shut-down has begun (it may have
     * stopped waiting for it and taken the runtime down meanwhile) sends
     * nothing more: no acknowledgement (the writer's put answers
     * KEY_FAILED) and no relay to the key's other links, which shut-down
     * takes down. */
    bool closing = qorlShuttingDown();
    qorlRemoteRequestValueLanded(buffer);
    if (acknowledgeOver && !closing)
        qorlAcknowledgeStandardDataReceipt(acknowledgeOver, tokenLength, token);
    qorlDebug(label, 4, "After CALLBACK, before lock");
    entry->lockTrueKey();
    qorlDebug(label, 4, "After CALLBACK, after lock");
    if (relay && !closing)
        g_qorlActiveKeyManager->dispatch(entry, buffer, 1, nullptr, trigger);
    qorlDebug(label, 4, "Done dispatch");
    entry->unLockTrueKey();
    entry->unLockSimultaneousSwap();
}

/* Lands a value that arrived for buffer (a reference of the caller's, given
 * back here): the key's entry is held for the arrival, since an unlink may
 * drop the link's own reference meanwhile; a removal of the buffer does
 * not wait for it.  False when the buffer is no longer the key's. */
static bool arrive(qorlChannelBuffer_c *buffer, qorlWireIn &in, int valueSize, bool threaded,
                   qorlBundle_c *acknowledgeOver, int tokenLength, unsigned char *token, const char *label)
{
    qorlActiveKeyEntry_c *entry = g_qorlActiveKeyManager->hold(buffer->localKeyHash);
    if (!entry || entry != buffer->activeKeyEntry) {
        if (entry)
            g_qorlActiveKeyManager->release(buffer->localKeyHash);
        buffer->release();
        return false;
    }
    bool standard = buffer->channelType == qorlChannelBuffer_c::CHANNEL_TYPE_STANDARD;
    qorlDebug(label, standard ? 4 : 64, "LOCK CHANNEL BUFFER");
    buffer->lockChannelBuffer();
    if (standard)
        qorlDebug(label, 4, "BUNDLE: %d DOWNLOADED SIZE %d", buffer->listId, valueSize);
    int metaSize = 0;
    /* A buffer removed meanwhile (its link deleted) lands nothing. */
    int landed = buffer->isRemoved() ? -1 : qorlLandValue(buffer, entry, in, valueSize, &metaSize, label);
    if (landed >= 0)
        qorlFinishArrival(buffer, entry, landed,
                          threaded ? QUORAL_zelKey_c::TRIGGER_THREADED : QUORAL_zelKey_c::TRIGGER_NON_THREADED,
                          acknowledgeOver, tokenLength, token, label);
    buffer->unLockChannelBuffer();
    /* After a landing both kinds say so alike; a multicast one also when
     * the landing key could not hold the value. */
    if (landed >= 0)
        qorlDebug(label, 64, "UNLOCK Channel Buffer");
    else if (landed == -2 && !standard)
        qorlDebug(label, 64, "UNLOCK CHANNEL BUFFER");
    g_qorlActiveKeyManager->release(buffer->localKeyHash);
    buffer->release();
    return true;
}

/* Channel 1 (threaded) and 3 (inline). */
static void receiveStandardData(plait_buffer_t *message, bool threaded)
{
    const char *label =
        threaded ? "qorl_PL_channelStandardDataHandler" : "qorl_PL_non_threaded_channelStandardDataHandler";
    qorlWireIn in(message);
    qorlMsgStandardData head;
    if (!head.getHead(in)) {
        qorlDebug(label, 4, "malformed message dropped");
        plait_buffer_destroy(message);
        return;
    }
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(head.bundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        if (threaded)
            qorlDebug(label, 4, "communications bundle specified by message is stale. ID=%d", head.bundleId);
        else
            qorlDebug(label, 4, "communications bundle specified by message is stale.");
        plait_buffer_destroy(message);
        return;
    }
    qorlChannelBuffer_c *buffer = nullptr;
    bundle->findChannelBuffer(head.keyHash, buffer, QORL_TAKE_LOCK);
    if (!buffer || !arrive(buffer, in, head.valueSize, threaded, head.acknowledge ? bundle : nullptr,
                           head.tokenLength, head.token, label))
        qorlDebug(label, 4, "channel buffer specified by message is stale. ID=%s", head.keyHash.toText());
    bundle->release();
    plait_buffer_destroy(message);
}

void qorl_PL_channelStandardDataHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    receiveStandardData(buffer, true);
}

void qorl_PL_non_threaded_channelStandardDataHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    receiveStandardData(buffer, false);
}

/* Channel 2 (threaded) and 4 (inline): a value for a key bound to a
 * multicast group.  The channel is the one whose endpoint received the
 * message (a group opened on two ports is two channels), and the message
 * must name its group. */
static void receiveMcastData(struct plait_endpoint_s *endpoint, plait_buffer_t *message, bool threaded)
{
    const char *label = threaded ? "qorl_PL_channelMcastDataHandler" : "qorl_PL_non_threaded_channelMcastDataHandler";
    qorlWireIn in(message);
    qorlMsgMcastData head;
    if (!head.getHead(in)) {
        qorlDebug(label, 4, "malformed message dropped");
        plait_buffer_destroy(message);
        return;
    }
    qorlMcastBundle_c *mcast = g_qorlCommunicationManager ? g_qorlCommunicationManager->mcastBundle : nullptr;
    qorlMcastChannel_c *channel = mcast ? mcast->findChannelOfEndpoint(endpoint) : nullptr;
    if (!channel || channel->id != head.channelId) {
        qorlDebug(label, 4, "mcast channel is stale.");
        plait_buffer_destroy(message);
        return;
    }
    qorlChannelBuffer_c *buffer = nullptr;
    channel->findChannelBuffer(head.keyHash, buffer, QORL_TAKE_LOCK);
    if (buffer)
        arrive(buffer, in, head.valueSize, threaded, nullptr, 0, nullptr, label);
    plait_buffer_destroy(message);
}

void qorl_PL_channelMcastDataHandler(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer, int)
{
    receiveMcastData(endpoint, buffer, true);
}

void qorl_PL_non_threaded_channelMcastDataHandler(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    receiveMcastData(endpoint, buffer, false);
}

void qorl_PL_mcastRefusedHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlDebug("qorl_PL_mcastRefusedHandler", 4, "message to a multicast group dropped");
    plait_buffer_destroy(buffer);
}
