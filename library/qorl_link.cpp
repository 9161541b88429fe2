/*
 * qorl_link.cpp: the one step that links a key into a container of channel
 * buffers, making a link (QUORAL_zelChannel_c::link), the make-link
 * exchange (hailing messages 5, 6 and 7) and link-time synchronisation.
 *
 * The initiator enters its channel buffer in the bundle and in the key's
 * entry before it asks and waits for the answer behind a make-link token;
 * how the bundle's channel-buffer lock orders a reply against a give-up is
 * written in qorl_lock.h.
 */
#include "qorl_link.h"

#include "QUORAL_linkAttrib_c.h"
#include "QUORAL_zelChannel_c.h"
#include "QUORAL_zelKey_c.h"
#include "QUORAL_zelLink_c.h"
#include "md5key.h"
#include "qorl_bundle.h"
#include "qorl_channel.h"
#include "qorl_channel_buffer.h"
#include "qorl_handlers.h"
#include "qorl_lock.h"
#include "qorl_pending_reply.h"
#include "qorl_purge.h"
#include "qorl_send.h"
#include "qorl_setup.h"

#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_manager.h"
#include "qorl_mcast.h"
#include "qorl_process.h"
#include "qorl_time.h"
#include "qorl_wire.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

/* The first word of a digest, big-endian, as a signed value's magnitude. */
long long checkSumWord(const md5Key_c &sum)
{
    int32_t word = (int32_t)(((uint32_t)sum.digest[0] << 24) | ((uint32_t)sum.digest[1] << 16) |
                             ((uint32_t)sum.digest[2] << 8) | (uint32_t)sum.digest[3]);
    return llabs((long long)word);
}

/* A link-time synchronisation, decided when the link is made: before the
 * accepting side sends its answer and before the initiating side posts the
 * answer to its waiting link, so a put made once link has returned is
 * delivered by that put alone, never once more by the link-time delivery.
 * The delivery itself sends the value current when it goes. */
struct linkSynchPlan {
    double localStamp; /* the stamp the decision read */
    const char *line;  /* its debug line */
    bool send;
};

/* Decides by buffer's linkSynch copy.  remoteCheckSum is given on the
 * accepting side only: equal checksums send nothing there (that side's
 * checksum takes the true-key lock; the initiating side takes no lock). */
linkSynchPlan planSynch(qorlChannelBuffer_c *buffer, double remoteStamp, const md5Key_c *remoteCheckSum)
{
    qorlActiveKeyEntry_c *entry = buffer->activeKeyEntry;
    linkSynchPlan plan = {entry->getTimeStamp(), "LINK SYNCH: NO SYNCH NEEDED", false};
    int synch = buffer->linkSynch;
    if (synch == QUORAL_linkAttrib_c::SYNCH_BOTH || synch == QUORAL_linkAttrib_c::SYNCH_OUT) {
        plan.send = remoteStamp < plan.localStamp;
        if (plan.send && remoteCheckSum)
            plan.send = checkSumWord(entry->getDataCheckSum(QORL_TAKE_LOCK)) != checkSumWord(*remoteCheckSum);
        plan.line = plan.send ? "LINK SYNCH: NEED TO SEND BACK UPDATED DATA"
                              : "LINK SYNCH: TIMESTAMP SUGGESTS NO SYNCH NEEDED";
    } else if (synch == QUORAL_linkAttrib_c::SYNCH_OUT_FORCED) {
        plan.send = true;
        plan.line = "FORCED LINK SYNCH: NEED TO SEND BACK UPDATED DATA";
    }
    return plan;
}

/* A reference of a handler's own on a link's key entry, taken while the
 * link is still listed: a purge that unlists the link meanwhile (shut-down
 * included) drops the link's reference, and the entry stays until the
 * handler has decided and sent its link-time delivery. */
class heldKeyEntry {
public:
    heldKeyEntry() = default;
    heldKeyEntry(const heldKeyEntry &) = delete;
    heldKeyEntry &operator=(const heldKeyEntry &) = delete;
    ~heldKeyEntry()
    {
        if (held)
            g_qorlActiveKeyManager->release(hash);
    }
    /* Call with the link listed (its container's lock held). */
    void take(const md5Key_c &key)
    {
        held = g_qorlActiveKeyManager->hold(key) != nullptr;
        hash = key;
    }

private:
    md5Key_c hash;
    bool held = false;
};

/* Carries out plan: sends the key's value once over buffer when it says so. */
void synchronise(qorlChannelBuffer_c *buffer, const linkSynchPlan &plan, double remoteStamp, const char *label)
{
    qorlDebug(label, 4, "TIMESTAMPS local:%lf remote:%lf", plan.localStamp, remoteStamp);
    qorlDebug(label, 4, "%s", plan.line);
    if (plan.send)
        g_qorlActiveKeyManager->deliver(buffer, 1, 0, QUORAL_zelKey_c::TRIGGER_NON_THREADED);
}

/* Takes an initiator's channel buffer out of the key's entry, drops the key
 * reference it held and releases it; the bundle's dictionary no longer
 * lists it (or never did). */
void dropLinkBuffer(qorlChannelBuffer_c *buffer)
{
    qorlChannelBuffer_c *listed = nullptr;
    buffer->activeKeyEntry->removeChannelBuffer(buffer->listId, listed, QORL_TAKE_LOCK);
    g_qorlActiveKeyManager->deref(buffer->localKeyHash, QORL_TAKE_LOCK);
    buffer->release();
}

/* Ends the make-link wait: under the bundle's channel-buffer lock the token
 * is removed and, unless its result is MAKE_LINK_OK, the channel buffer is
 * taken out of the bundle and dropped.  Answers the result. */
int endLinkWait(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer, unsigned token)
{
    int result = 0;
    qorlChannelBuffer_c *taken = nullptr;
    {
        qorlLockGuard guard(&bundle->channelBuffers->mutex);
        g_qorlPendingReplyTable->removeToken(token, &result);
        if (result == MAKE_LINK_OK)
            return result;
        qorlChannelBuffer_c *listed = nullptr;
        if (bundle->channelBuffers->find(buffer->localKeyHash, listed) && listed == buffer) {
            bundle->channelBuffers->remove(buffer->localKeyHash);
            taken = buffer;
        }
    }
    if (taken) {
        dropLinkBuffer(taken); /* the bundle's reference */
    }
    return result;
}

const char *refusalText(int status)
{
    switch (status) {
    case MAKE_LINK_BUFFER_ALLOC_FAILED: return "Link failed.";
    case MAKE_LINK_KEY_NOT_CREATED: return "Remote key could not be created. Link failed.";
    case MAKE_LINK_NO_CHANNEL: return "Communication with remote site failed. Link failed.";
    case MAKE_LINK_ALREADY_LINKED: return "Remote key already linked. Link failed.";
    default: return nullptr;
    }
}

}  // namespace

/* ---- the link step ------------------------------------------------------------- */

/* The link step over a container's dictionary and its insert. */
template <class Insert>
static qorlLinkStep_t linkInto(_ostrelDict<qorlChannelBuffer_c *, md5Key_c> *buffers, md5Key_c hash,
                               qorlChannelBuffer_c *buffer, qorlActiveKeyEntry_c *entry, int listId, Insert insert)
{
    qorlLockGuard guard(&buffers->mutex);
    qorlChannelBuffer_c *old = nullptr;
    if (buffers->find(hash, old))
        return QORL_ALREADY_LINKED;
    if (insert() != 0)
        return QORL_LINK_NO_ROOM;
    entry->ref();
    entry->insertChannelBuffer(listId, buffer, QORL_TAKE_LOCK);
    return QORL_LINKED;
}

qorlLinkStep_t qorlLinkIntoBundle(qorlBundle_c *bundle, md5Key_c hash, qorlChannelBuffer_c *buffer,
                                  qorlActiveKeyEntry_c *entry)
{
    return linkInto(bundle->channelBuffers, hash, buffer, entry, bundle->localId,
                    [&] { return bundle->insertChannelBuffer(hash, buffer, QORL_LOCK_HELD); });
}

qorlLinkStep_t qorlLinkIntoMcastChannel(qorlMcastChannel_c *channel, md5Key_c hash, qorlChannelBuffer_c *buffer,
                                        qorlActiveKeyEntry_c *entry)
{
    return linkInto(channel->channelBuffers, hash, buffer, entry, channel->listId,
                    [&] { return channel->insertMcastChannelBuffer(hash, buffer, QORL_LOCK_HELD); });
}

/* ---- making a link (sends hailing 5) ----------------------------------------- */

qorlActiveKeyEntry_c *qorlHoldKeyToLink(QUORAL_zelKey_c *key, const char *label)
{
    qorlActiveKeyEntry_c *entry = key && g_qorlActiveKeyManager ? g_qorlActiveKeyManager->hold(key->hashId) : nullptr;
    if (!entry) {
        const char *name = key ? key->keyId.getFullName() : nullptr;
        qorlMesg(label, "Local QUORAL_zelKey_c %s is no longer valid.", name ? name : "");
    }
    return entry;
}

QUORAL_zelLink_c *QUORAL_zelChannel_c::link(QUORAL_zelKey_c *key, QUORAL_zelKeyId_c *remote,
                                            QUORAL_linkAttrib_c *attrib)
{
    const char *label = "QUORAL_zelChannel_c::link";
    if (!isOpen()) {
        qorlMesg(label, "Channel is closed.");
        return nullptr;
    }
    if (!remote || !remote->getName()) {
        qorlMesg(label, "you cannot link to a remote key with no name!");
        return nullptr;
    }
    /* The answer arrives on the runtime's handler thread. */
    if (qorlInlineHandlerScope::active()) {
        qorlMesg(label, "Cannot link on the runtime's handler thread.");
        return nullptr;
    }
    qorlInFlight inFlight;
    if (inFlight.refused())
        return nullptr;
    const char *path = remote->getPath();
    int pathLength = path ? (int)strlen(path) + 1 : 0;
    int nameLength = (int)strlen(remote->getName()) + 1;
    if (pathLength > QORL_WIRE_KEY_TEXT || nameLength > QORL_WIRE_KEY_TEXT) {
        qorlMesg(label, "Remote key name is too long. Link failed.");
        return nullptr;
    }
    qorlActiveKeyEntry_c *entry = qorlHoldKeyToLink(key, label);
    if (!entry)
        return nullptr;
    md5Key_c keyHash = key->hashId;
    QUORAL_linkAttrib_c attribute = attrib ? *attrib : QUORAL_linkAttrib_c();

    QUORAL_zelLink_c *made = nullptr;
    qorlBundle_c *bundle = nullptr;
    qorlChannel_c *channel = nullptr;
    qorlChannelBuffer_c *buffer = nullptr;
    unsigned token = 0;
    int result = 0;
    g_qorlCommunicationManager->findReadyFunctioningBundle(bundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        qorlMesg(label, "Unable to find communications bundle for this channel.\nCommunications connection may "
                        "have been broken.");
        goto done;
    }
    bundle->findReadyFunctioningChannel(channelId, channel, QORL_TAKE_LOCK);
    if (!channel) {
        qorlMesg(label, "This communication channel is no longer active.\nCommunications connection may have "
                        "been broken.");
        goto done;
    }
    if (g_qorlBeforePeerWaitListed)
        g_qorlBeforePeerWaitListed(bundle, nullptr);
    token = g_qorlPendingReplyTable->createToken(qorlPendingReplyTable_c::TOKEN_MAKE_LINK, bundle->localId,
                                                 keyHash);
    buffer = new (std::nothrow) qorlChannelBuffer_c();
    if (!token || !buffer) {
        qorlDebug(label, 32, "cannot allocate mem for response object.");
        goto done;
    }
    if (buffer->init(keyHash, entry, bundle, channel, nullptr, attribute.passive, attribute.linkSynch,
                     attribute.deliverySynch, qorlChannelBuffer_c::CHANNEL_TYPE_STANDARD,
                     g_qorlActiveKeyManager->keyStore) != 0)
        goto done;
    qorlDebug(label, 4, "After making chanBuffer.");
    /* One step: a key is linked at most once per bundle. */
    switch (qorlLinkIntoBundle(bundle, keyHash, buffer, entry)) {
    case QORL_ALREADY_LINKED: {
        const char *name = key->keyId.getFullName();
        qorlMesg(label, "Key %s has been previously linked. Linking will not proceed.", name ? name : "");
        goto done;
    }
    case QORL_LINK_NO_ROOM:
        qorlDebug(label, 32, "cannot allocate mem for response object.");
        goto done;
    case QORL_LINKED:
        qorlDebug(label, 4, "After inserting chanBuffer.");
        break;
    }
    /* A purge takes the bundle out of readiness before it ends the waits on
     * it and removes its channel buffers: one that began before the token
     * and the buffer were in place is seen here, and the link undone. */
    if (!bundle->isReady() || !bundle->isFunctioning()) {
        qorlMesg(label, "Unable to find communications bundle for this channel.\nCommunications connection may "
                        "have been broken.");
        endLinkWait(bundle, buffer, token);
        token = 0;
        goto done;
    }

    {
        qorlMsgMakeLink message;
        message.initiatorBundleId = bundle->localId;
        message.initiatorChannelId = channel->localId;
        message.acceptorBundleId = bundle->remoteId.load();
        message.acceptorChannelId = channel->remoteId.load();
        message.initiatorKeyHash = keyHash;
        message.pathLength = pathLength;
        if (pathLength > 0)
            memcpy(message.path, path, (size_t)pathLength);
        message.nameLength = nameLength;
        memcpy(message.name, remote->getName(), (size_t)nameLength);
        message.passive = attribute.passive;
        message.linkSynch = attribute.linkSynch;
        message.deliverySynch = attribute.deliverySynch;
        message.timeStamp = entry->getTimeStamp();
        message.checkSum = entry->getDataCheckSum(QORL_TAKE_LOCK);
        message.tokenLength = QORL_WIRE_TOKEN;
        qorlTokenToBytes(token, message.token);
        qorlDebug(label, 4, "Before RSR");
        if (qorlSendToBundle(bundle, message, PL_HAILING_MAKE_LINK, label) != 0) {
            endLinkWait(bundle, buffer, token);
            token = 0;
            goto done;
        }
    }

    /* Woken by the reply, by a purge of the bundle or by shut-down. */
    if (g_qorlPendingReplyTable->waitResult(token, qorlMonotonicMs() + QORL_SETUP_WAIT_MS) == 0)
        qorlDebug(label, 4, "Make link timed out.");
    result = endLinkWait(bundle, buffer, token);
    token = 0;
    qorlDebug(label, 4, "Response object %d", result);
    if (result == MAKE_LINK_OK) {
        qorlDebug(label, 4, "Before new QUORAL_zelLink_c");
        made = new (std::nothrow) QUORAL_zelLink_c(keyHash, bundle->localId, channel->localId);
        if (!made)
            removeChannelBufferFromBundleAndActiveKeyManager(bundle, keyHash);
    } else if (refusalText(result)) {
        qorlMesg(label, "%s", refusalText(result));
    }

done:
    if (token)
        g_qorlPendingReplyTable->removeToken(token);
    if (buffer)
        buffer->release();
    if (channel)
        channel->release();
    if (bundle)
        bundle->release();
    g_qorlActiveKeyManager->release(keyHash);
    return made;
}

/* ---- refusal (sends hailing 7) ------------------------------------------------- */

void qorlSendMakeLinkFailureResponse(qorlBundle_c *bundle, int tokenLength, unsigned char *token, int status)
{
    qorlMsgReplyMakeLinkFailure message;
    message.tokenLength = tokenLength;
    memcpy(message.token, token, (size_t)tokenLength);
    message.status = status;
    qorlSendToBundle(bundle, message, PL_HAILING_REPLY_MAKE_LINK_FAILURE, "qorlSendMakeLinkFailureResponse");
}

/* ---- accepting a link (hailing 5, answers with 6 or 7) ----------------------- */

/* A received key text of length n (0: none) is acceptable when its last
 * byte is its first NUL; its components are checked with the name
 * (qorlIsReservedKeyName refuses "..", among others). */
static bool acceptableText(const char *text, int n)
{
    return n == 0 || memchr(text, '\0', (size_t)n) == text + n - 1;
}

void qorl_PL_makeLinkHandler(struct plait_endpoint_s *, plait_buffer_t *received, int)
{
    qorlInlineHandlerScope scope;
    const char *label = "qorl_PL_makeLinkHandler";
    qorlMsgMakeLink message;
    if (!qorlTakeMessage(message, received, label))
        return;
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(message.acceptorBundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        qorlDebug(label, 4, "Incoming remote link: bundle does not exist. Link creation failed. Will not be able to "
                            "respond back to link initiator.");
        return;
    }
    qorlChannel_c *channel = nullptr;
    qorlActiveKeyEntry_c *entry = nullptr;
    qorlChannelBuffer_c *buffer = nullptr;
    int refusal = 0;
    QUORAL_zelKeyId_c keyId;
    heldKeyEntry held;
    bundle->findReadyFunctioningChannel(message.acceptorChannelId, channel, QORL_TAKE_LOCK);
    if (!channel) {
        qorlDebug(label, 4, "Incoming remote link: channel does not exist. Link creation failed.");
        refusal = MAKE_LINK_NO_CHANNEL;
    } else {
        /* The key identifier holds only what was received; it must name a
         * key (no name: no key) that is no landing key nor other reserved
         * name, checked on the identifier itself. */
        bool acceptable = acceptableText(message.path, message.pathLength) &&
                          acceptableText(message.name, message.nameLength) && message.nameLength > 0;
        if (acceptable) {
            if (message.pathLength > 0)
                keyId.setPath(message.path);
            keyId.setName(message.name);
            acceptable = keyId.getName() && !qorlIsReservedKeyName(keyId.getPath(), keyId.getName());
        }
        if (!acceptable) {
            qorlDebug(label, 4, "Incoming remote link: key could not be created in DB. Link creation failed.");
            refusal = MAKE_LINK_KEY_NOT_CREATED;
        }
    }
    if (!refusal) {
        md5Key_c hash = keyId.getHashId();
        /* The already-linked check and the insert are one step. */
        qorlLockGuard guard(&bundle->channelBuffers->mutex);
        qorlChannelBuffer_c *old = nullptr;
        if (bundle->channelBuffers->find(hash, old)) {
            qorlDebug(label, 4, "Incoming remote link already bound to a channel. Link creation failed.");
            refusal = MAKE_LINK_ALREADY_LINKED;
        } else {
            g_qorlActiveKeyManager->loadKeyFromKeyTool(&keyId, entry, qorlActiveKeyManager_c::LOAD_OR_CREATE, QORL_TAKE_LOCK);
            if (!entry) {
                qorlDebug(label, 4, "Incoming remote link: key could not be created in DB. Link creation failed.");
                refusal = MAKE_LINK_KEY_NOT_CREATED;
            }
        }
        if (entry) {
            QUORAL_linkAttrib_c mirrored =
                QUORAL_linkAttrib_c(message.passive, message.linkSynch, message.deliverySynch).mirrored();
            buffer = new (std::nothrow) qorlChannelBuffer_c();
            if (!buffer ||
                buffer->init(hash, entry, bundle, channel, nullptr, mirrored.passive, mirrored.linkSynch,
                             mirrored.deliverySynch, qorlChannelBuffer_c::CHANNEL_TYPE_STANDARD,
                             g_qorlActiveKeyManager->keyStore) != 0 ||
                bundle->insertChannelBuffer(hash, buffer, QORL_LOCK_HELD) != 0) {
                qorlDebug(label, 32, "Incoming remote link, channel buffer memory allocation failed. Link creation "
                                     "failed.");
                refusal = MAKE_LINK_BUFFER_ALLOC_FAILED;
                /* The load's reference is the link's; no link, no reference. */
                g_qorlActiveKeyManager->deref(hash, QORL_TAKE_LOCK);
                entry = nullptr;
            } else {
                buffer->remoteKeyHash = message.initiatorKeyHash;
                entry->insertChannelBuffer(bundle->localId, buffer, QORL_TAKE_LOCK);
                held.take(hash);
            }
        }
    }
    if (refusal) {
        qorlSendMakeLinkFailureResponse(bundle, message.tokenLength, message.token, refusal);
    } else {
        qorlMsgReplyMakeLink reply;
        reply.initiatorBundleId = message.initiatorBundleId;
        reply.initiatorChannelId = message.initiatorChannelId;
        reply.acceptorBundleId = message.acceptorBundleId;
        reply.acceptorChannelId = message.acceptorChannelId;
        reply.initiatorKeyHash = message.initiatorKeyHash;
        reply.acceptorKeyHash = keyId.getHashId();
        /* Decided before the answer lets the initiator's link return. */
        linkSynchPlan plan = planSynch(buffer, message.timeStamp, &message.checkSum);
        reply.timeStamp = plan.localStamp;
        reply.tokenLength = message.tokenLength;
        memcpy(reply.token, message.token, (size_t)message.tokenLength);
        reply.status = MAKE_LINK_OK;
        /* A failed send leaves the buffer to the purge of the defunct bundle. */
        if (qorlSendToBundle(bundle, reply, PL_HAILING_REPLY_MAKE_LINK, label) == 0) {
            if (message.pathLength > 0)
                qorlMesg(NULL, "Link accepted to: %s/%s", message.path, message.name);
            else
                qorlMesg(NULL, "Link accepted to: %s", message.name);
            synchronise(buffer, plan, message.timeStamp, label);
        }
    }
    if (buffer)
        buffer->release();
    if (channel)
        channel->release();
    bundle->release();
}

/* ---- completing a link (hailing 6) -------------------------------------------- */

void qorl_PL_replyMakeLinkHandler(struct plait_endpoint_s *, plait_buffer_t *received, int)
{
    qorlInlineHandlerScope scope;
    const char *label = "qorl_PL_replyMakeLinkHandler";
    qorlMsgReplyMakeLink message;
    if (!qorlTakeMessage(message, received, label))
        return;
    qorlDebug(label, 4, "STATUS: %d\n", message.status);
    unsigned token = qorlTokenFromBytes(message.token, message.tokenLength);
    if (!token)
        return;
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(message.initiatorBundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle)
        return;
    qorlChannelBuffer_c *buffer = nullptr;
    int posted = 0;
    linkSynchPlan plan = {0, "", false};
    heldKeyEntry held;
    {
        qorlLockGuard guard(&bundle->channelBuffers->mutex);
        bundle->findChannelBuffer(message.initiatorKeyHash, buffer, QORL_LOCK_HELD);
        /* Only the make-link wait of this bundle and key takes the reply,
         * with its status: another status than MAKE_LINK_OK fails the link
         * at once.  The link-time delivery is decided before the post lets
         * link return. */
        if (buffer) {
            held.take(buffer->localKeyHash);
            plan = planSynch(buffer, message.timeStamp, nullptr);
            posted = g_qorlPendingReplyTable->postResult(token, qorlPendingReplyTable_c::TOKEN_MAKE_LINK,
                                                         bundle->localId, message.initiatorKeyHash, message.status);
            /* link cannot end its wait while this lock is held. */
            if (posted && message.status == MAKE_LINK_OK)
                buffer->remoteKeyHash = message.acceptorKeyHash;
        }
    }
    if (posted && message.status == MAKE_LINK_OK)
        synchronise(buffer, plan, message.timeStamp, label);
    if (buffer)
        buffer->release();
    bundle->release();
}

/* ---- refusal (hailing 7) -------------------------------------------------------- */

void qorl_PL_replyMakeLinkFailureHandler(struct plait_endpoint_s *, plait_buffer_t *received, int)
{
    qorlInlineHandlerScope scope;
    qorlMsgReplyMakeLinkFailure message;
    if (!qorlTakeMessage(message, received, "qorl_PL_replyMakeLinkFailureHandler"))
        return;
    /* The failure reply never makes a link: MAKE_LINK_OK here is a failure
     * of no known kind. */
    int status = message.status == MAKE_LINK_OK ? -1 : message.status;
    qorlPostReply(message.token, message.tokenLength, qorlPendingReplyTable_c::TOKEN_MAKE_LINK, status);
}
