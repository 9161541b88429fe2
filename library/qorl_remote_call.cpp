/*
 * qorl_remote_call.cpp: the two link operations that reach the peer's side
 * of a link through remote calls with a one-int answer: a remote commit
 * (hailing 10) makes the peer write its copy of the key to its store, a
 * remote unlink (hailing 11) makes the peer drop its side of the link;
 * and the link's unlink, with the deletion of a link that unlinks it.
 */
#include "QUORAL_zelLink_c.h"
#include "md5key.h"
#include "qorl_bundle.h"
#include "qorl_channel_buffer.h"
#include "qorl_handlers.h"
#include "qorl_purge.h"
#include "qorl_remote_request.h"
#include "qorl_send.h"

#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_manager.h"
#include "qorl_process.h"
#include "qorl_wire.h"

#include <cstring>
#include <mutex>

namespace {

/* The remote calls waiting for their answer, so that a purge of their
 * bundle or shut-down can end the waits.  Each entry lives on its caller's
 * stack while listed; the list's mutex is a leaf but for the handle's own
 * mutex, taken under it to give a call up. */
struct callInFlight {
    int bundleId;
    plait_ez_rpchandle_t *handle;
    callInFlight *prev, *next;
};
std::mutex g_callsMutex;
callInFlight *g_calls = nullptr; /* guarded by g_callsMutex */

/* Lists a call for the length of its wait; a call to a bundle already
 * defunct or being purged (no longer ready: a purge takes readiness before
 * it ends the calls listed for the bundle), or made during shut-down, is
 * given up at once. */
class listedCall {
public:
    listedCall(qorlBundle_c *bundle, plait_ez_rpchandle_t *handle) : entry_{bundle->localId, handle, nullptr, nullptr}
    {
        std::lock_guard<std::mutex> guard(g_callsMutex);
        entry_.next = g_calls;
        if (g_calls)
            g_calls->prev = &entry_;
        g_calls = &entry_;
        if (!bundle->isReady() || !bundle->isFunctioning() || qorlShuttingDown())
            plait_ez_rpc_abandon(handle);
    }
    ~listedCall()
    {
        std::lock_guard<std::mutex> guard(g_callsMutex);
        if (entry_.prev)
            entry_.prev->next = entry_.next;
        else
            g_calls = entry_.next;
        if (entry_.next)
            entry_.next->prev = entry_.prev;
    }
    listedCall(const listedCall &) = delete;
    listedCall &operator=(const listedCall &) = delete;

private:
    callInFlight entry_;
};

/* Calls handlerId at the bundle's peer with the bundle's remote id and the
 * channel buffer's remote key digest, and waits (bounded) for the answer;
 * 0 on any failure.  A call that cannot be sent marks the bundle defunct. */
int remoteKeyCall(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer, int handlerId, const char *format)
{
    int answer = 0;
    int bundleId = bundle->remoteId.load();
    unsigned char digest[16];
    md5Key_c remoteHash = buffer->remoteKeyHash;
    memcpy(digest, remoteHash.digest, sizeof digest);
    plait_ez_rpchandle_t handle;
    qorlSendOverBundle(bundle, NULL, [&](struct plait_startpoint_s *target) {
        if (plait_ez_asynch(target, handlerId, &handle, 1, format, &bundleId, (int)sizeof digest, digest,
                            QORL_RPC_ANSWER_FORMAT, &answer) != PLAIT_EZ_OK)
            return -1;
        int rc = qorlTestSentTarget(target);
        if (rc == 0) {
            if (g_qorlBeforePeerWaitListed)
                g_qorlBeforePeerWaitListed(bundle, buffer);
            listedCall listed(bundle, &handle);
            if (plait_ez_rpc_wait(&handle) != 0)
                answer = 0;
        }
        return rc;
    });
    plait_ez_destroy_rpchandle(&handle);
    return answer;
}

/* The link's bundle (ready and functioning) and its channel buffer, each
 * with a reference, or false after the caller's message under label. */
bool findLinkSide(QUORAL_zelLink_c *link, const char *label, qorlBundle_c *&bundle, qorlChannelBuffer_c *&buffer)
{
    bundle = nullptr;
    buffer = nullptr;
    if (g_qorlCommunicationManager)
        g_qorlCommunicationManager->findReadyFunctioningBundle(link->bundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        qorlMesg(label, "Unable to find communications bundle for this link.\nCommunications connection may have "
                        "been broken.");
        return false;
    }
    bundle->findChannelBuffer(link->keyHashId, buffer, QORL_TAKE_LOCK);
    if (!buffer) {
        qorlMesg(label, "Link may be stale.");
        bundle->release();
        bundle = nullptr;
        return false;
    }
    return true;
}

/* Decodes a remote key call and destroys its buffer; false when there is no
 * reply startpoint to answer, else *ok says whether the items were usable. */
bool takeCall(plait_buffer_t *buffer, qorlMsgRemoteKeyCall *call, struct plait_startpoint_s *reply, bool *ok)
{
    *ok = call->get(buffer, reply);
    plait_buffer_destroy(buffer);
    return !plait_startpoint_is_null(reply);
}

/* Sends the answer of a remote key call and gives the reply startpoint up. */
void answerCall(struct plait_startpoint_s *reply, int answer)
{
    plait_ez_rpc_1sided(reply, 0, 1, QORL_RPC_ANSWER_FORMAT, &answer);
    plait_startpoint_destroy(reply);
}

md5Key_c hashOf(const char bytes[16])
{
    md5Key_c hash;
    memcpy(hash.digest, bytes, 16);
    return hash;
}

}  // namespace

void qorlEndRemoteCalls(int bundleId)
{
    std::lock_guard<std::mutex> guard(g_callsMutex);
    for (callInFlight *c = g_calls; c; c = c->next)
        if (bundleId == 0 || c->bundleId == bundleId)
            plait_ez_rpc_abandon(c->handle);
}

int qorlRemoteCommitRPC(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer)
{
    return remoteKeyCall(bundle, buffer, PL_HAILING_REMOTE_COMMIT_RPC, QORL_RPC_REMOTE_COMMIT_FORMAT);
}

int qorlRemoteUnLinkRPC(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer)
{
    return remoteKeyCall(bundle, buffer, PL_HAILING_REMOTE_UNLINK_RPC, QORL_RPC_REMOTE_UNLINK_FORMAT);
}

/* ---- the caller's side ------------------------------------------------------ */

void QUORAL_zelLink_c::commitRemote(status_t *status)
{
    const char *label = "QUORAL_zelLink_c :: commitRemote";
    status_t ignored;
    if (!status)
        status = &ignored;
    *status = LINK_FAILED;
    if (!active) {
        qorlMesg(label, "Link is no longer active.");
        return;
    }
    qorlInFlight inFlight;
    if (inFlight.refused())
        return;
    lockOperation();
    qorlDebug(label, 4, "After linkOperationMutex lock");
    qorlBundle_c *bundle;
    qorlChannelBuffer_c *buffer;
    if (findLinkSide(this, label, bundle, buffer)) {
        if (qorlRemoteCommitRPC(bundle, buffer))
            *status = LINK_OK;
        buffer->release();
        bundle->release();
    }
    unlockOperation();
    qorlDebug(label, 4, "After linkOperationMutex UNlock");
}

QUORAL_zelLink_c::~QUORAL_zelLink_c()
{
    if (active)
        unLink();
    /* The reply handler and the time-out thread may still call back. */
    linkOperationMutex.awaitIdle();
}

void QUORAL_zelLink_c::unLink()
{
    const char *label = "QUORAL_zelLink_c::unlink";
    if (!active) {
        qorlMesg(label, "Link is no longer active.");
        return;
    }
    active = 0;
    qorlInFlight inFlight;
    if (inFlight.refused())
        return;
    lockOperation();
    /* A value a request of this link was promised lands (or its request
     * gives up) before the link goes: nothing it brings comes after. */
    qorlRemoteRequestsAwaitValues(this);
    qorlBundle_c *bundle;
    qorlChannelBuffer_c *buffer;
    if (findLinkSide(this, label, bundle, buffer)) {
        qorlDebug(label, 4, "Before Remote link RPC.");
        if (!qorlRemoteUnLinkRPC(bundle, buffer))
            qorlMesg(label, "Remote unlink failed.");
        buffer->release();
        if (!removeChannelBufferFromBundleAndActiveKeyManager(bundle, keyHashId))
            qorlMesg(label, "Local unlink failed.");
        bundle->release();
    }
    unlockOperation();
}

/* ---- the peer's side -------------------------------------------------------- */

void qorl_PL_remoteCommitRPCHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    const char *label = "qorl_PL_remoteRPCCommitHandler";
    qorlMsgRemoteKeyCall call;
    struct plait_startpoint_s reply;
    bool ok;
    if (!takeCall(buffer, &call, &reply, &ok))
        return;
    int answer = 0;
    qorlBundle_c *bundle = nullptr;
    if (ok && g_qorlCommunicationManager)
        g_qorlCommunicationManager->findBundle(call.bundleId, bundle, QORL_TAKE_LOCK);
    qorlChannelBuffer_c *channelBuffer = nullptr;
    if (!ok) {
        qorlDebug(label, 4, "malformed message dropped");
    } else if (!bundle) {
        qorlDebug(label, 4, "Bundle does not exist. Commit failed.");
    } else if (bundle->findChannelBuffer(hashOf(call.hash), channelBuffer, QORL_TAKE_LOCK), !channelBuffer) {
        qorlDebug(label, 4, "Channel buffer does not exist. Commit failed.");
    } else {
        /* A reference of this call's own keeps the entry while it commits,
         * even when the link goes away meanwhile. */
        qorlActiveKeyEntry_c *entry =
            channelBuffer->activeKeyEntry ? g_qorlActiveKeyManager->hold(channelBuffer->localKeyHash) : nullptr;
        if (!entry) {
            qorlDebug(label, 4, "Active key entry cannot be found. Commit failed.");
        } else {
            entry->lockSimultaneousSwap();
            entry->lockTrueKey();
            int committed = entry->trueKey->commit();
            entry->unLockTrueKey();
            entry->unLockSimultaneousSwap();
            g_qorlActiveKeyManager->release(channelBuffer->localKeyHash);
            if (committed == 1)
                answer = 1;
            else
                qorlMesg(NULL, "Commit failed in write operation.");
        }
    }
    if (channelBuffer)
        channelBuffer->release();
    if (bundle)
        bundle->release();
    answerCall(&reply, answer);
}

void qorl_PL_remoteUnlinkRPCHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    const char *label = "qorl_PL_remoteUnlinkHandler";
    qorlMsgRemoteKeyCall call;
    struct plait_startpoint_s reply;
    bool ok;
    if (!takeCall(buffer, &call, &reply, &ok))
        return;
    int answer = 0;
    if (ok && removeChannelBufferFromBundleAndActiveKeyManager(call.bundleId, hashOf(call.hash)))
        answer = 1;
    else
        qorlDebug(label, 4, "Unlink failed.");
    answerCall(&reply, answer);
}
