/*
 * qorl_remote_request.cpp: remote requests (QUORAL_zelLink_c::requestRemote),
 * the request and its reply (hailing messages 8 and 9) and the time-outs.
 *
 * Each request is a counted record with its own state, listed in the
 * process's registry of requests in flight.  Whoever takes its token out
 * of the pending-reply table (the reply handler; at the deadline the
 * blocking call itself or, for a non-blocking request, the one timer
 * thread; a removal of its channel buffer) ends it and reports the outcome
 * through the link's callback, once.  The record holds a reference on its
 * channel buffer and counts itself in flight on its link, so deleting the
 * link waits until nothing can call it back any more.
 */
#include "qorl_remote_request.h"

#include "QUORAL_zelKey_c.h"
#include "QUORAL_zelLink_c.h"
#include "md5key.h"
#include "qorl_bundle.h"
#include "qorl_channel.h"
#include "qorl_channel_buffer.h"
#include "qorl_counted.h"
#include "qorl_handlers.h"
#include "qorl_lock.h"
#include "qorl_pending_reply.h"
#include "qorl_send.h"

#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_manager.h"
#include "qorl_time.h"
#include "qorl_wire.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <vector>

namespace {

/* One remote request.  Its state is its own: whatever a reply, a value or
 * a purge does reaches only the request it names.  Counted: the registry's
 * list holds one reference while the request is listed, the starting call
 * one for its own length, and whoever ends it one while it calls back. */
class qorlRemoteRequest_c : public qorlCounted<qorlRemoteRequest_c> {
public:
    /* Takes a reference on buffer and counts itself on link. */
    qorlRemoteRequest_c(QUORAL_zelLink_c *l, qorlChannelBuffer_c *b, int timeOutSecs, bool waits)
        : link(l), buffer(b), bundleId(l->bundleId), keyHash(l->keyHashId), token(0), blocking(waits),
          deadlineMs(qorlMonotonicMs() + (long)timeOutSecs * 1000), outcome(QUORAL_zelLink_c::LINK_FAILED),
          ended(false), landed(false), failed(false), expiring(false)
    {
        globus_cond_init(&changed, NULL);
        buffer->ref();
        link->linkOperationMutex.enter();
    }

    QUORAL_zelLink_c *link;
    qorlChannelBuffer_c *buffer;
    int bundleId;
    md5Key_c keyHash;
    unsigned token;
    bool blocking;
    long deadlineMs; /* on the monotonic clock */
    /* Guarded by the registry's mutex: */
    QUORAL_zelLink_c::status_t outcome; /* what the callback reported */
    bool ended;    /* its token was taken and its outcome set */
    bool landed;   /* a value landed on its channel buffer since it began */
    bool failed;   /* its channel buffer was removed (unlink, purge) */
    bool expiring; /* the timer tried to end it at its deadline */
    /* Signalled (the registry's mutex held) when ended, landed or failed
     * is set: its blocking call waits on it alone, so that a thousand
     * requests in flight are not all woken by each one's news. */
    globus_cond_t changed;

    /* Takes the token out of the table when this request's is still
     * pending: the caller then ends the request. */
    bool takeToken()
    {
        return g_qorlPendingReplyTable->takeToken(token, qorlPendingReplyTable_c::TOKEN_REMOTE_REQUEST, bundleId,
                                                  keyHash, nullptr) == 1;
    }

private:
    friend class qorlCounted<qorlRemoteRequest_c>;
    ~qorlRemoteRequest_c()
    {
        globus_cond_destroy(&changed);
        buffer->release();
        link->linkOperationMutex.leave(); /* the link may go from here on */
    }
};

/* The process's requests in flight and the one timer thread that ends the
 * non-blocking ones at their deadlines (a blocking call ends its own).
 * Made at the first request, never freed.  Its mutex
 * (QORL_RANK_REMOTE_REQUESTS) guards everything here and the requests'
 * guarded fields; nothing else is taken while it is held. */
struct qorlRequestRegistry_c {
    qorlRequestRegistry_c()
        : monitor(QORL_RANK_REMOTE_REQUESTS, "remote requests"), timerStarted(false), timerEnded(false),
          closing(false)
    {
    }
    qorlMonitor monitor;
    std::set<qorlRemoteRequest_c *> listed;
    bool timerStarted;
    bool timerEnded; /* the timer thread returned (after shut-down) */
    bool closing;    /* shut-down: no new request, the timer ends when idle */
};

/* Set on the timer thread (a callback there may shut the broker down). */
thread_local bool t_onTimer = false;

qorlRequestRegistry_c *registry()
{
    static qorlRequestRegistry_c *r = new qorlRequestRegistry_c();
    return r;
}

/* Whether nothing more is awaited for r (the registry's mutex held): it
 * ended with anything but LINK_OK, or its value landed, its buffer went or
 * its deadline passed. */
bool settled(qorlRemoteRequest_c *r, long now)
{
    return r->ended && (r->outcome != QUORAL_zelLink_c::LINK_OK || r->landed || r->failed || now >= r->deadlineMs);
}

/* Takes r off the list (the registry's mutex held); the list's reference
 * is dropped by the caller after the mutex is released. */
bool unlist(qorlRequestRegistry_c *reg, qorlRemoteRequest_c *r)
{
    return reg->listed.erase(r) != 0;
}

void callBack(QUORAL_zelLink_c *link, QUORAL_zelLink_c::status_t status)
{
    QUORAL_zelLink_c::callback_t callback = nullptr;
    void *userData = nullptr;
    link->getTrigger(&callback, &userData);
    if (callback)
        callback(QUORAL_zelLink_c::REMOTE_REQUEST_DONE, link, status, userData);
}

/* Ends r with status: called once, by the thread that took its token.  The
 * link's operation lock opens before the callback, which may start the
 * link's next operation. */
void endRequest(qorlRemoteRequest_c *r, QUORAL_zelLink_c::status_t status)
{
    qorlRequestRegistry_c *reg = registry();
    bool dropListed = false;
    r->ref();
    {
        qorlLockGuard guard(&reg->monitor.mutex);
        r->outcome = status;
        r->ended = true;
        if (!r->blocking && settled(r, qorlMonotonicMs()))
            dropListed = unlist(reg, r);
        globus_cond_signal(&r->changed);
        reg->monitor.broadcast();
    }
    if (dropListed)
        r->release();
    r->link->unlockOperation();
    callBack(r->link, status);
    qorlDebug("qorlRemoteRequestTimeOutThread", 4, "DONE");
    r->release();
}

/* The timer thread: ends each listed non-blocking request whose deadline
 * has passed (LINK_TIMED_OUT when no reply took it first) or whose channel
 * buffer went (LINK_FAILED), and lets go of those that waited in vain for
 * their value. */
void *timerThread(void *)
{
    const char *label = "qorlRemoteRequestTimeOutThread";
    qorlRequestRegistry_c *reg = registry();
    std::vector<std::pair<qorlRemoteRequest_c *, bool>> due; /* with failed */
    std::vector<qorlRemoteRequest_c *> done;
    t_onTimer = true;
    qorlLockGuard guard(&reg->monitor.mutex);
    for (;;) {
        if (reg->closing && reg->listed.empty()) {
            reg->timerEnded = true;
            reg->monitor.broadcast();
            return nullptr;
        }
        long now = qorlMonotonicMs();
        long next = now + 1000;
        for (auto it = reg->listed.begin(); it != reg->listed.end();) {
            qorlRemoteRequest_c *r = *it++;
            if (r->blocking)
                continue;
            if (!r->ended && !r->expiring && (r->failed || now >= r->deadlineMs)) {
                r->expiring = true;
                r->ref();
                due.push_back({r, r->failed});
            } else if (settled(r, now)) {
                if (unlist(reg, r))
                    done.push_back(r);
            } else if (now < r->deadlineMs) {
                next = std::min(next, r->deadlineMs);
            }
        }
        if (due.empty() && done.empty()) {
            reg->monitor.waitMs(std::max(1L, next - now));
            continue;
        }
        /* Nothing is called back with the registry's mutex held. */
        qorl_mutex_unlock(&reg->monitor.mutex);
        for (auto &d : due) {
            qorlRemoteRequest_c *r = d.first;
            bool failed = d.second;
            if (!failed)
                qorlDebug(label, 4, "Remote Request TIMED OUT!!!");
            /* A reply that took the token first ends the request itself. */
            if (r->takeToken())
                endRequest(r, failed ? QUORAL_zelLink_c::LINK_FAILED : QUORAL_zelLink_c::LINK_TIMED_OUT);
            r->release();
        }
        for (qorlRemoteRequest_c *r : done)
            r->release();
        due.clear();
        done.clear();
        qorl_mutex_lock(&reg->monitor.mutex);
    }
    return nullptr;
}

/* Lists r (with the list's reference); starts the timer thread at the
 * first non-blocking request. */
bool listRequest(qorlRemoteRequest_c *r)
{
    qorlRequestRegistry_c *reg = registry();
    qorlLockGuard guard(&reg->monitor.mutex);
    if (reg->closing)
        return false;
    if (!r->blocking && !reg->timerStarted) {
        globus_thread_t thread;
        if (globus_thread_create(&thread, NULL, timerThread, nullptr) != 0)
            return false;
        reg->timerStarted = true;
    }
    try {
        reg->listed.insert(r);
    } catch (const std::bad_alloc &) {
        return false;
    }
    r->ref();
    reg->monitor.broadcast();
    return true;
}

/* A blocking call's wait: until its request ended and, for LINK_OK, its
 * value landed; until its buffer went; or until its deadline, when the
 * call ends the request itself.  Answers the call's status. */
QUORAL_zelLink_c::status_t awaitOutcome(qorlRemoteRequest_c *r)
{
    qorlRequestRegistry_c *reg = registry();
    qorl_mutex_lock(&reg->monitor.mutex);
    for (;;) {
        long now = qorlMonotonicMs();
        if (r->ended && (settled(r, now) || r->failed))
            break;
        if (!r->ended && (r->failed || now >= r->deadlineMs)) {
            QUORAL_zelLink_c::status_t status =
                r->failed ? QUORAL_zelLink_c::LINK_FAILED : QUORAL_zelLink_c::LINK_TIMED_OUT;
            qorl_mutex_unlock(&reg->monitor.mutex);
            if (status == QUORAL_zelLink_c::LINK_TIMED_OUT)
                qorlDebug("qorlRemoteRequestTimeOutThread", 4, "Remote Request TIMED OUT!!!");
            if (r->takeToken())
                endRequest(r, status);
            qorl_mutex_lock(&reg->monitor.mutex);
            /* Whoever took the token sets ended at once (no peer wait). */
            while (!r->ended)
                qorlCondWaitMs(&r->changed, &reg->monitor.mutex.mutex, 100);
            break;
        }
        qorlCondWaitMs(&r->changed, &reg->monitor.mutex.mutex, std::max(1L, std::min(r->deadlineMs - now, 1000L)));
    }
    QUORAL_zelLink_c::status_t status = r->outcome;
    if (status == QUORAL_zelLink_c::LINK_OK && !r->landed)
        status = r->failed ? QUORAL_zelLink_c::LINK_FAILED : QUORAL_zelLink_c::LINK_TIMED_OUT;
    bool listed = unlist(reg, r);
    qorl_mutex_unlock(&reg->monitor.mutex);
    if (listed)
        r->release();
    return status;
}

}  // namespace

void qorlRemoteRequestValueLanded(qorlChannelBuffer_c *buffer)
{
    qorlRequestRegistry_c *reg = registry();
    std::vector<qorlRemoteRequest_c *> done;
    {
        qorlLockGuard guard(&reg->monitor.mutex);
        long now = qorlMonotonicMs();
        for (auto it = reg->listed.begin(); it != reg->listed.end();) {
            qorlRemoteRequest_c *r = *it++;
            if (r->buffer != buffer)
                continue;
            r->landed = true;
            globus_cond_signal(&r->changed);
            if (!r->blocking && settled(r, now) && unlist(reg, r))
                done.push_back(r);
        }
        reg->monitor.broadcast();
    }
    for (qorlRemoteRequest_c *r : done)
        r->release();
}

/* Fails every request in flight whose channel buffer gone() names. */
template <class Gone>
static void failRequests(Gone gone)
{
    /* Nothing is called back here (a purge may run on the runtime's
     * handler thread): a blocking call ends its own request, the timer
     * thread the others, both woken now. */
    qorlRequestRegistry_c *reg = registry();
    std::vector<qorlRemoteRequest_c *> done;
    {
        qorlLockGuard guard(&reg->monitor.mutex);
        for (auto it = reg->listed.begin(); it != reg->listed.end();) {
            qorlRemoteRequest_c *r = *it++;
            if (!gone(r->buffer))
                continue;
            r->failed = true;
            globus_cond_signal(&r->changed);
            if (r->ended && !r->blocking && unlist(reg, r))
                done.push_back(r);
        }
        reg->monitor.broadcast();
    }
    for (qorlRemoteRequest_c *r : done)
        r->release();
}

void qorlRemoteRequestsFail(qorlChannelBuffer_c *buffer)
{
    failRequests([buffer](qorlChannelBuffer_c *b) { return b == buffer; });
}

void qorlRemoteRequestsFailRemoved()
{
    failRequests([](qorlChannelBuffer_c *b) { return b->isRemoved(); });
}

void qorlRemoteRequestsShutDown()
{
    qorlRequestRegistry_c *reg = registry();
    long bound = qorlMonotonicMs() + (long)plait_peer_wait_ms();
    qorlLockGuard guard(&reg->monitor.mutex);
    reg->closing = true;
    for (qorlRemoteRequest_c *r : reg->listed) {
        r->failed = true;
        globus_cond_signal(&r->changed);
    }
    reg->monitor.broadcast();
    /* A callback on the timer thread that shuts down cannot wait for it. */
    if (t_onTimer)
        return;
    for (;;) {
        bool idle = reg->listed.empty() && (!reg->timerStarted || reg->timerEnded);
        long now = qorlMonotonicMs();
        if (idle || now >= bound)
            return;
        reg->monitor.waitMs(std::max(1L, std::min(bound - now, 1000L)));
    }
}

void qorlRemoteRequestsAwaitValues(QUORAL_zelLink_c *link)
{
    qorlRequestRegistry_c *reg = registry();
    long bound = qorlMonotonicMs() + (long)plait_peer_wait_ms();
    qorlLockGuard guard(&reg->monitor.mutex);
    for (;;) {
        long now = qorlMonotonicMs(), until = bound;
        bool waiting = false;
        for (qorlRemoteRequest_c *r : reg->listed) {
            if (r->link == link && !settled(r, now) && now < bound) {
                waiting = true;
                until = std::min(until, r->deadlineMs);
            }
        }
        if (!waiting || now >= until)
            return;
        reg->monitor.waitMs(std::max(1L, std::min(until - now, 1000L)));
    }
}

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
        g_qorlCommunicationManager->findReadyFunctioningBundle(bundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        qorlMesg(label, "Unable to find communications bundle for this link.\nCommunications connection may have "
                        "been broken.");
        goto done;
    }
    bundle->findChannelBuffer(keyHashId, buffer, QORL_TAKE_LOCK);
    if (buffer) {
        qorlActiveKeyEntry_c *entry = g_qorlActiveKeyManager->hold(buffer->localKeyHash);
        if (entry)
            stamp = entry->getTimeStamp();
        if (entry)
            g_qorlActiveKeyManager->release(buffer->localKeyHash);
        if (!entry || buffer->isRemoved()) {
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
    request = new (std::nothrow) qorlRemoteRequest_c(this, buffer, timeOut, blocking == LINK_BLOCKING);
    if (!request) {
        unlockOperation();
        goto done;
    }
    if (g_qorlBeforePeerWaitListed)
        g_qorlBeforePeerWaitListed(bundle, buffer);
    /* The token exists before the request is listed: whoever sees the
     * request listed (the timer, a removal, shut-down) can end it by it. */
    request->token = g_qorlPendingReplyTable->createToken(qorlPendingReplyTable_c::TOKEN_REMOTE_REQUEST, bundleId,
                                                          keyHashId, request);
    if (!request->token) {
        unlockOperation();
        goto done;
    }
    if (!listRequest(request)) {
        g_qorlPendingReplyTable->removeToken(request->token);
        unlockOperation();
        goto done;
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
    /* A purge between the lookup and the listing has no request to fail. */
    if (buffer->isRemoved())
        qorlRemoteRequestsFail(buffer);
    result = blocking == LINK_BLOCKING ? awaitOutcome(request) : LINK_OK;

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
    g_qorlCommunicationManager->findReadyFunctioningBundle(message.bundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        qorlDebug(label, 4, "Bundle does not exist. Remote request dropped.");
        return;
    }
    qorlChannelBuffer_c *buffer = nullptr;
    bundle->findChannelBuffer(message.keyHash, buffer, QORL_TAKE_LOCK);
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
    /* Listed until it ends, which only this thread does now. */
    qorlRemoteRequest_c *request = static_cast<qorlRemoteRequest_c *>(context);
    QUORAL_zelLink_c::status_t result = QUORAL_zelLink_c::LINK_FAILED;
    qorlBundle_c *bundle = nullptr;
    qorlChannelBuffer_c *buffer = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(message.bundleId, bundle, QORL_TAKE_LOCK);
    if (bundle)
        bundle->findChannelBuffer(message.keyHash, buffer, QORL_TAKE_LOCK);
    if (!bundle) {
        qorlDebug(label, 4, "Bundle does not exist. Remote Request failed.");
    } else if (!buffer || buffer != request->buffer || buffer->isRemoved()) {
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
    if (buffer)
        buffer->release();
    if (bundle)
        bundle->release();
    endRequest(request, result);
}
