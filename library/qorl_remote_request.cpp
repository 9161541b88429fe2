/*
 * qorl_remote_request.cpp: remote requests (QUORAL_zelLink_c::requestRemote),
 * the request and its reply (hailing messages 8 and 9), the request's
 * time-out thread and the link's operation lock.
 *
 * A request is a counted record: its token in the pending-reply table holds
 * one reference and the time-out thread another.  Whoever takes the token
 * out of the table (the reply handler or the time-out thread at the time-out)
 * reports the outcome through the link's callback and then drops the token's
 * reference.  The record holds a reference on its channel buffer, so a purge
 * of the buffer leaves the request's words alive until the request ends, and
 * it counts itself in flight on its link, so deleting the link waits until
 * both threads are done calling it back.
 */
#include "QUORAL_zelLink_c.h"

#include "qorl_comm.h"
#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_time.h"
#include "qorl_wire.h"

#include <cstring>
#include <new>

/* ---- the operation lock ---------------------------------------------------- */

qorlLinkOperation_c::qorlLinkOperation_c() : closed_(0), inFlight_(0)
{
    globus_mutex_init(&mutex_, NULL);
    globus_cond_init(&cond_, NULL);
}

qorlLinkOperation_c::~qorlLinkOperation_c()
{
    globus_cond_destroy(&cond_);
    globus_mutex_destroy(&mutex_);
}

void qorlLinkOperation_c::lock()
{
    globus_mutex_lock(&mutex_);
    while (closed_)
        globus_cond_wait(&cond_, &mutex_);
    closed_ = 1;
    globus_mutex_unlock(&mutex_);
}

void qorlLinkOperation_c::unlock()
{
    globus_mutex_lock(&mutex_);
    closed_ = 0;
    globus_cond_broadcast(&cond_);
    globus_mutex_unlock(&mutex_);
}

void qorlLinkOperation_c::enter()
{
    globus_mutex_lock(&mutex_);
    inFlight_++;
    globus_mutex_unlock(&mutex_);
}

void qorlLinkOperation_c::leave()
{
    globus_mutex_lock(&mutex_);
    if (--inFlight_ == 0)
        globus_cond_broadcast(&cond_);
    globus_mutex_unlock(&mutex_);
}

void qorlLinkOperation_c::awaitIdle()
{
    globus_mutex_lock(&mutex_);
    while (inFlight_ > 0)
        globus_cond_wait(&cond_, &mutex_);
    globus_mutex_unlock(&mutex_);
}

namespace {

/* One remote request in flight. */
class qorlRemoteRequest_c : public qorlCounted<qorlRemoteRequest_c> {
public:
    /* Takes a reference on buffer and counts itself on link. */
    qorlRemoteRequest_c(QUORAL_zelLink_c *l, qorlChannelBuffer_c *b, int timeOutSecs)
        : link(l), buffer(b), bundleId(l->bundleId), keyHash(l->keyHashId), token(0), startMs(qorlMonotonicMs()),
          timeOutMs((long)timeOutSecs * 1000)
    {
        buffer->ref();
        link->linkOperationMutex.enter();
    }
    ~qorlRemoteRequest_c()
    {
        buffer->release();
        link->linkOperationMutex.leave(); /* the link may go from here on */
    }

    QUORAL_zelLink_c *link;
    qorlChannelBuffer_c *buffer;
    int bundleId;
    md5Key_c keyHash;
    unsigned token;
    /* The request's start and length on the monotonic clock; the time-out
     * thread and a blocking wait measure against both. */
    long startMs;
    long timeOutMs;

    bool expired() const { return qorlMonotonicMs() - startMs >= timeOutMs; }
    /* Takes the token out of the table when this request's is still
     * pending: the caller then owns the token's reference. */
    bool takeToken()
    {
        return g_qorlPendingReplyTable->takeToken(token, qorlPendingReplyTable_c::TOKEN_REMOTE_REQUEST, bundleId,
                                                  keyHash, nullptr) == 1;
    }
};

void callBack(QUORAL_zelLink_c *link, QUORAL_zelLink_c::status_t status)
{
    QUORAL_zelLink_c::callback_t callback = link->callback;
    void *userData = link->userData;
    if (callback)
        callback(QUORAL_zelLink_c::REMOTE_REQUEST_DONE, link, status, userData);
}

void clearPending(qorlChannelBuffer_c *buffer)
{
    qorlLockGuard guard(&buffer->requestLock);
    buffer->requestPending = 0;
}

/* Ends a blocking wait on buffer with result. */
void endWait(qorlChannelBuffer_c *buffer, QUORAL_zelLink_c::status_t result)
{
    buffer->lastResult = result;
    buffer->awaitingData = 0;
}

}  // namespace

/* ---- making a request (sends hailing 8) ----------------------------------- */

void QUORAL_zelLink_c::requestRemote(QUORAL_requestType_t type, status_t *status, QUORAL_linkBlocking_t blocking,
                                     int timeOut)
{
    const char *label = "QUORAL_zelLink_c :: requestRemote";
    status_t result = LINK_FAILED;
    qorlBundle_c *bundle = nullptr;
    qorlChannelBuffer_c *buffer = nullptr;
    qorlRemoteRequest_c *request = nullptr;
    double stamp = 0;
    if (!active) {
        qorlMesg(label, "Link is no longer active.");
        goto done;
    }
    if (g_qorlCommunicationManager)
        g_qorlCommunicationManager->findReadyFunctioningBundle(bundleId, bundle, 1);
    if (!bundle) {
        qorlMesg(label, "Unable to find communications bundle for this link.\nCommunications connection may have "
                        "been broken.");
        goto done;
    }
    bundle->findChannelBuffer(keyHashId, buffer, 1);
    if (buffer) {
        qorlActiveKeyEntry_c *entry = g_qorlActiveKeyManager->hold(buffer->localKeyHash);
        if (entry)
            stamp = entry->getTimeStamp();
        if (entry)
            g_qorlActiveKeyManager->release(buffer->localKeyHash);
        if (!entry) {
            buffer->release();
            buffer = nullptr;
        }
    }
    if (!buffer) {
        qorlMesg(label, "Link may be stale.");
        goto done;
    }

    lockOperation();
    if (timeOut <= 0)
        timeOut = 1;
    request = new (std::nothrow) qorlRemoteRequest_c(this, buffer, timeOut);
    if (!request) {
        unlockOperation();
        goto done;
    }
    {
        qorlLockGuard guard(&buffer->requestLock);
        buffer->awaitingData = blocking == LINK_BLOCKING ? 1 : 0;
        buffer->requestPending = 1;
        buffer->requestTimeout = timeOut;
        request->token = g_qorlPendingReplyTable->createToken(qorlPendingReplyTable_c::TOKEN_REMOTE_REQUEST,
                                                              bundleId, keyHashId, request);
        if (request->token) {
            request->ref(); /* the token's */
            request->ref(); /* the thread's */
            if (globus_thread_create(&timeOutThread, NULL, qorlRemoteRequestTimeOutThread, request) != 0) {
                g_qorlPendingReplyTable->removeToken(request->token);
                request->release();
                request->release();
                request->token = 0;
            }
        }
        if (!request->token) {
            buffer->requestPending = 0;
            buffer->awaitingData = 0;
            guard.unlock();
            unlockOperation();
            goto done;
        }
    }

    {
        qorlMsgRemoteRequest message;
        message.bundleId = bundle->remoteId.load();
        message.keyHash = buffer->remoteKeyHash;
        message.timeStamp = stamp;
        message.requestType = type;
        message.tokenLength = QORL_WIRE_TOKEN;
        qorlTokenToBytes(request->token, message.token);
        /* A failed send leaves the outcome to the time-out. */
        qorlSendToBundle(bundle, message, PL_HAILING_REMOTE_REQUEST, label);
    }

    if (blocking != LINK_BLOCKING) {
        result = LINK_OK;
        goto done;
    }
    {
        long startMs = request->startMs, timeOutMs = request->timeOutMs;
        for (;;) {
            if (buffer->awaitingData.load() == 0) {
                result = (status_t)buffer->lastResult.load();
                break;
            }
            if (qorlMonotonicMs() - startMs >= timeOutMs) {
                buffer->awaitingData = 0;
                result = LINK_TIMED_OUT;
                break;
            }
            qorlTickPause(2);
        }
    }

done:
    if (request)
        request->release(); /* the caller's */
    if (buffer)
        buffer->release();
    if (bundle)
        bundle->release();
    if (status)
        *status = result;
}

/* ---- the time-out thread --------------------------------------------------- */

void *qorlRemoteRequestTimeOutThread(void *arg)
{
    const char *label = "qorlRemoteRequestTimeOutThread";
    qorlRemoteRequest_c *request = static_cast<qorlRemoteRequest_c *>(arg);
    qorlChannelBuffer_c *buffer = request->buffer;
    bool timedOut = false;
    for (;;) {
        {
            qorlLockGuard guard(&buffer->requestLock);
            if (!buffer->requestPending)
                break;
        }
        qorlTickPause(1);
        qorlDebug(label, 4, "tick...");
        if (request->expired()) {
            qorlDebug(label, 4, "Remote Request TIMED OUT!!!");
            timedOut = request->takeToken();
            break;
        }
    }
    /* The request's state is cleared and the lock opened before the
     * callback, which may start the link's next operation. */
    clearPending(buffer);
    if (timedOut)
        endWait(buffer, QUORAL_zelLink_c::LINK_TIMED_OUT);
    request->link->unlockOperation();
    if (timedOut) {
        callBack(request->link, QUORAL_zelLink_c::LINK_TIMED_OUT);
        request->release(); /* the token's */
    }
    qorlDebug(label, 4, "DONE");
    request->release();
    return nullptr;
}

/* ---- answering a request (hailing 8, answers with 9) ---------------------- */

void qorlRemoteRequestReply(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer, int status, int tokenLength,
                            unsigned char *token)
{
    qorlMsgRemoteRequestReply message;
    message.bundleId = bundle->remoteId.load();
    message.keyHash = buffer->remoteKeyHash;
    message.status = status;
    message.tokenLength = tokenLength;
    memcpy(message.token, token, (size_t)tokenLength);
    qorlSendToBundle(bundle, message, PL_HAILING_REMOTE_REQUEST_REPLY, nullptr);
}

/* The channel buffer's value can travel: a standard channel, ready and
 * functioning, and the peer's key named. */
static bool canSend(qorlChannelBuffer_c *buffer)
{
    qorlChannel_c *channel = buffer->channel;
    return buffer->channelType == qorlChannelBuffer_c::CHANNEL_TYPE_STANDARD && channel && channel->isReady() &&
           channel->isFunctioning() && !buffer->remoteKeyHash.isZero();
}

void qorl_PL_remoteRequestHandler(struct plait_endpoint_s *, plait_buffer_t *received, int)
{
    const char *label = "qorl_PL_remoteRequestHandler";
    qorlMsgRemoteRequest message;
    if (!qorlTakeMessage(message, received, label))
        return;
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(message.bundleId, bundle, 1);
    if (!bundle) {
        qorlDebug(label, 4, "Bundle does not exist. Remote request dropped.");
        return;
    }
    qorlChannelBuffer_c *buffer = nullptr;
    bundle->findChannelBuffer(message.keyHash, buffer, 1);
    if (!buffer) {
        qorlDebug(label, 4, "Channel buffer does not exist. Remote request dropped.");
        bundle->release();
        return;
    }
    /* The key's entry, held for the answer: an unlink may drop the link's
     * own reference meanwhile. */
    qorlActiveKeyEntry_c *entry = g_qorlActiveKeyManager->hold(buffer->localKeyHash);
    int status = REQUEST_REPLY_FAIL;
    if (entry && entry == buffer->activeKeyEntry && canSend(buffer)) {
        if (message.requestType == QUORAL_zelLink_c::REQUEST_ALWAYS || message.timeStamp < entry->getTimeStamp())
            status = REQUEST_REPLY_OK;
        else
            status = REQUEST_REPLY_NO_DOWNLOAD_NEEDED;
    }
    qorlRemoteRequestReply(bundle, buffer, status, message.tokenLength, message.token);
    if (status == REQUEST_REPLY_OK)
        g_qorlActiveKeyManager->deliver(buffer, 1, 0, QUORAL_zelKey_c::TRIGGER_THREADED);
    if (entry)
        g_qorlActiveKeyManager->release(buffer->localKeyHash);
    buffer->release();
    bundle->release();
}

/* ---- taking a reply (hailing 9) -------------------------------------------- */

void qorl_PL_remoteRequestReplyHandler(struct plait_endpoint_s *, plait_buffer_t *received, int)
{
    const char *label = "qorl_PL_remoteRequestReplyHandler";
    qorlMsgRemoteRequestReply message;
    if (!qorlTakeMessage(message, received, label))
        return;
    /* Only a pending request of this bundle and key takes the reply. */
    unsigned token = qorlTokenFromBytes(message.token, message.tokenLength);
    void *context = nullptr;
    if (!token || !g_qorlPendingReplyTable->takeToken(token, qorlPendingReplyTable_c::TOKEN_REMOTE_REQUEST,
                                                      message.bundleId, message.keyHash, &context)) {
        qorlDebug(label, 4, "Reply of no pending request ignored.");
        return;
    }
    qorlRemoteRequest_c *request = static_cast<qorlRemoteRequest_c *>(context); /* the token's reference */
    QUORAL_zelLink_c::status_t result = QUORAL_zelLink_c::LINK_FAILED;
    qorlBundle_c *bundle = nullptr;
    qorlChannelBuffer_c *buffer = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(message.bundleId, bundle, 1);
    if (bundle)
        bundle->findChannelBuffer(message.keyHash, buffer, 1);
    if (!bundle) {
        qorlDebug(label, 4, "Bundle does not exist. Remote Request failed.");
    } else if (!buffer) {
        qorlDebug(label, 4, "Channel buffer does not exist. Remote request failed.");
    } else {
        switch (message.status) {
        case REQUEST_REPLY_OK:
            result = QUORAL_zelLink_c::LINK_OK;
            qorlDebug(label, 4, "Remote Request Status: OK");
            break;
        case REQUEST_REPLY_FAIL:
            qorlDebug(label, 4, "Remote Request Reply Status: FAIL");
            break;
        case REQUEST_REPLY_NO_DOWNLOAD_NEEDED:
            result = QUORAL_zelLink_c::LINK_NO_DOWNLOAD_NEEDED;
            qorlDebug(label, 4, "Remote Request Reply Status: NO DOWNLOAD NEEDED");
            break;
        default: qorlDebug(label, 4, "Remote Request Reply Status: UNKNOWN STATUS"); break;
        }
    }
    /* The request's own channel buffer, which a purge may have unlisted. */
    clearPending(request->buffer);
    /* LINK_OK: the value's arrival ends a blocking wait. */
    if (result != QUORAL_zelLink_c::LINK_OK)
        endWait(request->buffer, result);
    callBack(request->link, result);
    if (buffer)
        buffer->release();
    if (bundle)
        bundle->release();
    request->release();
}
