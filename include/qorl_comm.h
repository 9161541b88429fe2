/*
 * qorl_comm.h: the communication manager, bundles, channels and channel
 * buffers of the broker library.
 *
 * A bundle is this broker's association with one peer broker, made by
 * attaching to the peer's listener and exchanging bundle ids over the two
 * hailing endpoints.  A channel is one side of a pair of endpoints inside a
 * bundle that carries key values; a channel buffer is one linked key on one
 * bundle.  The communication manager (one per process) keeps the bundles.
 *
 * Lifetimes (see also qorl_lock.h):
 *   Bundles, channels and channel buffers are counted.  A dictionary that
 *   lists an object holds one reference on it; every lookup answers the
 *   object with a reference of the caller's own, which the caller gives back
 *   with release().  A purge removes the object from its dictionary, marks it
 *   (defunct, not ready) and drops the dictionary's reference; whoever drops
 *   the last reference deletes it.  A channel holds a reference on its
 *   bundle, a channel buffer one on its channel, for as long as they live,
 *   so the bare back-pointers stay valid.
 *   Readiness and health words are atomic: they are written by handlers on
 *   the runtime's handler thread and polled by waiting application threads.
 *   The peer startpoint of a bundle changes only under the bundle lock (a
 *   peer that restarts replaces it); senders take a copy under that lock and
 *   send over the copy.  A channel's peer startpoint is set once, before the
 *   channel becomes ready, and never changes afterwards.
 */
#ifndef QORL_COMM_H
#define QORL_COMM_H

#include "QUORAL_zelKey_c.h"
#include "hashDict.h"
#include "md5key.h"
#include "plait.h"
#include "plait_ez.h"
#include "qorl_debug.h"
#include "qorl_handlers.h"
#include "qorl_lock.h"
#include "qorl_time.h"

#include <atomic>
#include <climits>
#include <map>
#include <mutex>

class qorlBundle_c;
class qorlChannel_c;
class qorlChannelBuffer_c;
class qorlMcastBundle_c;
class qorlMcastChannel_c;
class qorlActiveKeyEntry_c;
class keyToolKey_c;
class keyToolManager_c;
class QUORAL_zelChannel_c;
class QUORAL_zelLink_c;
class qorlWireIn;

/* A counted object: made with one reference (its creator's); ref() adds one,
 * release() drops one and the last deletes the object.  T names the class
 * (its destructor may stay private: the class befriends qorlCounted<T>). */
template <class T>
class qorlCounted {
public:
    void ref() { refs_.fetch_add(1); }
    void release()
    {
        if (refs_.fetch_sub(1) == 1)
            delete static_cast<T *>(this);
    }

protected:
    qorlCounted() : refs_(1) {}
    ~qorlCounted() = default;

private:
    std::atomic<int> refs_;
};

/* Every set-up wait gives up after this many milliseconds (60 s; see
 * plait_peer_wait_ms). */
#define QORL_SETUP_WAIT_MS ((long)plait_peer_wait_ms())
/* Set-up waits look again after this many scheduler ticks. */
const int QORL_SETUP_POLL_TICKS = 3;

/* Results posted to pending tokens besides the replies' own: an
 * acknowledgement, and the end of a wait whose bundle was purged or whose
 * broker shuts down. */
const int QORL_REPLY_ACKNOWLEDGED = 1;
const int QORL_REPLY_ENDED = -1;

/* ---- pending-reply table -------------------------------------------------
 * The waits behind the 4-byte reply tokens of broker-to-broker messages.  A
 * token is a non-zero 32-bit number, never equal to one still pending; it
 * records the kind of wait and what the wait belongs to (the local bundle id
 * and key digest), and a reply of another kind, or naming another bundle or
 * key, changes nothing.  Every operation holds the table's mutex (a leaf
 * lock, QORL_RANK_PENDING_REPLIES) for its whole length and nothing else.
 * A waiter sleeps on the table's condition (waitResult), woken by every
 * posted result; a purge ends the waits of a bundle (failBundle), shut-down
 * every wait (failAll). */
class qorlPendingReplyTable_c {
public:
    enum kind_t { TOKEN_MAKE_LINK = 1, TOKEN_ACKNOWLEDGE = 2, TOKEN_REMOTE_REQUEST = 3 };

    qorlPendingReplyTable_c();
    ~qorlPendingReplyTable_c();
    qorlPendingReplyTable_c(const qorlPendingReplyTable_c &) = delete;
    qorlPendingReplyTable_c &operator=(const qorlPendingReplyTable_c &) = delete;

    /* A new pending token with result 0, or 0 when out of memory. */
    unsigned createToken(kind_t kind, int bundleId, const md5Key_c &hash, void *context = nullptr);
    /* Stores a non-zero value when the token is pending and of this kind
     * (and, in the second form, belongs to this bundle and key): 1, else
     * nothing changes and the answer is 0. */
    int postResult(unsigned token, kind_t kind, int value);
    int postResult(unsigned token, kind_t kind, int bundleId, const md5Key_c &hash, int value);
    /* The result (0: no reply yet, or not pending). */
    int getResult(unsigned token);
    /* Sleeps until the token has a non-zero result, is no longer pending,
     * or deadlineMs (qorlMonotonicMs) has passed; answers the result then
     * (0: none came).  Call it holding no lock that a reply needs. */
    int waitResult(unsigned token, long deadlineMs);
    /* Posts value (non-zero) to every pending token of bundleId that has no
     * result yet (its peer was purged); the number of tokens posted. */
    int failBundle(int bundleId, int value);
    /* Posts value (non-zero) to every pending token of this kind, bundle and
     * key that has no result yet (the link was removed); the number posted. */
    int failKey(int bundleId, const md5Key_c &hash, kind_t kind, int value);
    /* Posts value (non-zero) to every pending token without a result, and
     * refuses new tokens from now on (shut-down). */
    void failAll(int value);
    void *getContext(unsigned token);
    /* Forgets the token: 1 when it was pending (its last result written
     * through result when given), else 0. */
    int removeToken(unsigned token, int *result = nullptr);
    /* Forgets the token when it is pending, of this kind and belongs to this
     * bundle and key: 1, with its context written through context; else
     * nothing changes and the answer is 0. */
    int takeToken(unsigned token, kind_t kind, int bundleId, const md5Key_c &hash, void **context);

private:
    struct entry_t {
        kind_t kind;
        int bundleId;
        md5Key_c hash;
        int result;
        void *context;
    };
    int post(unsigned token, kind_t kind, const int *bundleId, const md5Key_c *hash, int value);

    qorlMonitor monitor_;                  /* its mutex guards what follows */
    bool closed_;                          /* guarded by monitor_.mutex */
    unsigned next_;                        /* guarded by monitor_.mutex */
    std::map<unsigned, entry_t> entries_;  /* guarded by monitor_.mutex */
};

/* A token on the wire: its value, most significant byte first. */
void qorlTokenToBytes(unsigned token, unsigned char bytes[4]);
/* The token of a received token field; 0 (never issued) unless it is 4 bytes. */
unsigned qorlTokenFromBytes(const unsigned char *bytes, int length);
/* Posts value to the process's pending wait named by a received token field
 * when the field is a token of this kind still pending; 1 when posted. */
int qorlPostReply(const unsigned char *bytes, int length, qorlPendingReplyTable_c::kind_t kind, int value);

/* ---- communication manager ---------------------------------------------- */

class qorlCommunicationManager_c {
public:
    enum status_t { COMM_OK = 0, COMM_FAILED = 1 };

    qorlCommunicationManager_c();

    /* Creates the bundle dictionary; COMM_OK, or COMM_FAILED (debug level
     * 32) when it cannot be allocated. */
    int init();

    /* Makes a bundle to the peer at url and waits (at most 60 s, the
     * attach included) until the peer answered.  Answers the bundle with a
     * reference of the caller's, or null with COMM_FAILED. */
    qorlBundle_c *makeBundleAndHailingChannel(const char *url, status_t *status);
    /* Under the dictionary's mutex: the first bundle of url when it is
     * functioning (created false), else a new locally initiated bundle of
     * url (created true; set it up with setUpBundle).  References as for
     * the lookups; null only when a new bundle cannot be allocated. */
    qorlBundle_c *findFunctioningOrCreateBundle(const char *url, bool *created);
    /* The initiating side's exchange for a bundle from createBundle or
     * findFunctioningOrCreateBundle: attach, bundle-creation message, wait
     * for the reply (60 s in all, from startMs on the monotonic clock). A
     * failed attach or send removes the bundle from the dictionary. */
    status_t setUpBundle(qorlBundle_c *bundle, long startMs);
    /* Waits (until 60 s after startMs) for a bundle that another thread is
     * setting up; COMM_OK once it is ready. */
    status_t awaitBundleReady(qorlBundle_c *bundle, long startMs);
    /* A new bundle with a new id (also written through id), its url and
     * origin set before it is entered in the dictionary; answered with a
     * reference of the caller's. */
    qorlBundle_c *createBundle(int *id, const char *url = nullptr, int locallyInitiated = 0);
    /* Attaches to the listener at url within the set-up wait that started
     * at startMs (qorlMonotonicMs; now when not given); 0 when the bundle
     * now holds a startpoint to the peer's hailing endpoint, else 1. */
    int attachToHailingServer(const char *url, qorlBundle_c *bundle);
    int attachToHailingServer(const char *url, qorlBundle_c *bundle, long startMs);

    /* Removes the bundle of that id (any state) from the dictionary; the
     * answer carries the dictionary's reference, now the caller's. */
    void removeBundle(int id, qorlBundle_c *&bundle, int lock);

    /* Lookups: the answer carries a reference of the caller's (release()),
     * or is null.  lock non-zero: the dictionary's mutex is taken here; 0:
     * the caller holds it. */
    void findBundle(int id, qorlBundle_c *&bundle, int lock);
    void findFunctioningBundle(int id, qorlBundle_c *&bundle, int lock);
    void findReadyFunctioningBundle(int id, qorlBundle_c *&bundle, int lock);
    void findBundle(const char *url, qorlBundle_c *&bundle, int lock);
    void findFunctioningBundle(const char *url, qorlBundle_c *&bundle, int lock);
    void findReadyFunctioningBundle(const char *url, qorlBundle_c *&bundle, int lock);
    void findLocallyInitiatedBundle(const char *url, qorlBundle_c *&bundle, int lock);

    /* Every bundle listed, each with a reference of the caller's (give each
     * back with release(), then delete[] the array); null with *n = 0 when
     * there are none. */
    qorlBundle_c **listBundles(int *n);

    /* The hailing endpoint's attribute record and the endpoint; made by
     * start-up.  hailingEndpointMade is 1 once the endpoint exists. */
    plait_endpointattr_t hailingAttr;
    struct plait_endpoint_s hailingEndpoint;
    int hailingEndpointMade;

    /* All bundles, keyed by local id; its mutex has rank QORL_RANK_BUNDLES. */
    _ostrelDict<qorlBundle_c *, int> *bundles;
    /* The container of multicast channels (made by init; never freed). */
    qorlMcastBundle_c *mcastBundle;
};

/* Walk callbacks of the URL lookups: d receives the first match. */
int findBundleFunc(int id, qorlBundle_c *bundle, void *url, void *, void *, void *&d);
int findLocallyInitiatedBundleFunc(int id, qorlBundle_c *bundle, void *url, void *, void *,
                                   void *&d);

/* ---- bundle ------------------------------------------------------------- */

class qorlBundle_c : public qorlCounted<qorlBundle_c> {
public:
    enum { BUNDLE_READY = 2, BUNDLE_NOT_READY = 3, BUNDLE_FUNCTIONING = 4, BUNDLE_DEFUNCT = 5 };

    qorlBundle_c();

    void lock();
    void unlock();

    /* A new channel with a new id (also written through id), entered in
     * the channel dictionary; answered with a reference of the caller's. */
    qorlChannel_c *createChannel(int *id);
    /* The initiating side of a new channel; waits (at most 60 s) until the
     * peer answered.  Answered with a reference of the caller's, or null. */
    qorlChannel_c *makeChannelInBundle(int networkType);

    /* Channel lookups: references as for the bundle lookups. */
    void findChannel(int id, qorlChannel_c *&channel, int lock);
    void findFunctioningChannel(int id, qorlChannel_c *&channel, int lock);
    void findReadyFunctioningChannel(int id, qorlChannel_c *&channel, int lock);
    void removeChannel(int id, qorlChannel_c *&channel, int lock);
    qorlChannel_c **listChannels(int *n);

    /* Channel buffers by local key hash.  insert takes a reference of the
     * dictionary's own (a replaced entry's is dropped); find and remove
     * answer with a reference of the caller's. */
    int insertChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *buffer, int lock);
    void findChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *&buffer, int lock);
    void removeChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *&buffer, int lock);
    qorlChannelBuffer_c **listChannelBuffers(int *n);

    /* A copy of the peer hailing startpoint (taken under the bundle lock);
     * false when the bundle holds none.  The caller destroys the copy. */
    bool copyPeerHailing(struct plait_startpoint_s *copy);
    /* Gives up a held peer hailing startpoint and takes startpoint in its
     * place (the bundle lock held). */
    void replacePeerHailing(const struct plait_startpoint_s &startpoint);
    /* Marks the bundle defunct and not ready. */
    void markDefunct();
    bool isReady() const { return readiness.load() == BUNDLE_READY; }
    bool isFunctioning() const { return health.load() == BUNDLE_FUNCTIONING; }

    /* The bundle's channel buffers; mutex rank QORL_RANK_BUNDLE_BUFFERS. */
    _ostrelDict<qorlChannelBuffer_c *, md5Key_c> *channelBuffers;
    int localId;
    std::atomic<int> remoteId;
    std::atomic<int> readiness;
    std::atomic<int> health;
    char url[256];
    int locallyInitiated;
    /* Guarded by the bundle lock. */
    int holdsStartpoint;
    struct plait_startpoint_s peerHailing;
    /* The bundle's channels; mutex rank QORL_RANK_CHANNELS. */
    _ostrelDict<qorlChannel_c *, int> *channels;
    /* The bundle lock (rank QORL_RANK_BUNDLE): remote id, peer startpoint. */
    qorl_mutex_t bundleLock;

private:
    friend class qorlCounted<qorlBundle_c>;
    ~qorlBundle_c();
};

/* ---- channel ------------------------------------------------------------ */

class qorlChannel_c : public qorlCounted<qorlChannel_c> {
public:
    enum { CHANNEL_DEFUNCT = 4, CHANNEL_FUNCTIONING = 5 };
    enum { NETWORK_TYPE_TCP = 1, NETWORK_TYPE_UDP = 2 };

    /* Holds a reference on bundle for its whole life. */
    explicit qorlChannel_c(qorlBundle_c *bundle);

    void markDefunct();
    /* A copy of the peer startpoint (taken under the bundle lock); false
     * when the channel has none yet.  The caller destroys the copy. */
    bool copyPeer(struct plait_startpoint_s *copy);
    bool isReady() const { return ready.load() == 1; }
    bool isFunctioning() const { return state.load() == CHANNEL_FUNCTIONING; }

    qorlBundle_c *bundle;
    int localId;
    std::atomic<int> remoteId;
    struct plait_endpoint_s endpoint;
    int endpointMade;
    plait_endpointattr_t attr;
    int attrMade;
    /* Set once, under the bundle lock, before ready becomes 1. */
    struct plait_startpoint_s peer;
    int networkType;
    std::atomic<int> ready;
    std::atomic<int> state;
    /* The application's channel on the side that opened it; guarded by the
     * user-channel lock (QUORAL_zelChannel_c.cpp). */
    QUORAL_zelChannel_c *userChannel;

private:
    friend class qorlCounted<qorlChannel_c>;
    ~qorlChannel_c();
};

/* ---- channel buffer ----------------------------------------------------- */

/* A digest one thread writes while others read it: a reader gets all 16
 * bytes of one write, never a mixture (its own leaf mutex, held only to
 * copy). */
class qorlPublishedHash {
public:
    qorlPublishedHash() = default;
    qorlPublishedHash(const qorlPublishedHash &) = delete;
    qorlPublishedHash &operator=(const qorlPublishedHash &) = delete;
    qorlPublishedHash &operator=(const md5Key_c &hash)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        hash_ = hash;
        return *this;
    }
    operator md5Key_c() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return hash_;
    }
    bool isZero() const { return static_cast<md5Key_c>(*this).isZero(); }

private:
    mutable std::mutex mutex_;
    md5Key_c hash_; /* guarded by mutex_ */
};

class qorlChannelBuffer_c : public qorlCounted<qorlChannelBuffer_c> {
public:
    enum channelType_t { CHANNEL_TYPE_STANDARD = 0, CHANNEL_TYPE_MCAST = 1 };

    qorlChannelBuffer_c();

    /* Fills the link state and makes the landing key in store ("tmp" and a
     * new id).  0, or 1 when the landing key cannot be made (the buffer
     * must then not be used). */
    int init(md5Key_c localHash, qorlActiveKeyEntry_c *entry, qorlBundle_c *bundle,
             qorlChannel_c *channel, qorlMcastChannel_c *mcastChannel, int passive, int linkSynch,
             int deliverySynch, int type, keyToolManager_c *store);
    /* A multicast buffer: the key's own hash as local and remote hash,
     * listed in the key's entry under the channel's list id. */
    int initMcast(md5Key_c hash, qorlActiveKeyEntry_c *entry, qorlMcastChannel_c *mcastChannel,
                  keyToolManager_c *store);

    void lockChannelBuffer() { qorl_mutex_lock(&channelBufferLock); }
    void unLockChannelBuffer() { qorl_mutex_unlock(&channelBufferLock); }
    /* Set once when the buffer is taken out of its bundle or multicast
     * channel (retire): arrivals that found it land nothing from then on,
     * and nothing more is sent over it. */
    bool isRemoved() const { return removed.load() != 0; }
    /* Marks the buffer removed and waits for its channel-buffer lock, so
     * an arrival landing on it has finished when this returns (not waited
     * for on a thread that is itself landing a value); then ends the remote
     * requests made on it.  Called holding no lock but a landing's. */
    void retire();

    std::atomic<int> removed;
    qorl_mutex_t channelBufferLock;
    md5Key_c localKeyHash;
    /* The peer's digest of the key: written by the make-link exchange while
     * deliveries read it. */
    qorlPublishedHash remoteKeyHash;
    int listId;
    int channelType;
    /* Holds a reference on its channel while set. */
    qorlChannel_c *channel;
    qorlMcastChannel_c *mcastChannel;
    qorlActiveKeyEntry_c *activeKeyEntry;
    keyToolKey_c *landingKey;
    int passive;
    int linkSynch;
    int deliverySynch;

private:
    friend class qorlCounted<qorlChannelBuffer_c>;
    int makeLandingKey(keyToolManager_c *store);
    ~qorlChannelBuffer_c();
    keyToolManager_c *store_;
};

/* ---- multicast ------------------------------------------------------------
 * A multicast channel is one opened group and port: a UDP endpoint joined
 * to the group (with qorl_PL_mcastChannelHandlers, which land multicast data
 * only), a startpoint to it (what is sent there reaches the group), and the
 * channel buffers of the keys linked to it.  The process's one multicast
 * bundle keys its channels by group and port; a second open of the same
 * group and port shares the channel.  Channels are never removed nor freed,
 * so bare pointers to them stay valid for the process's life.  A channel's
 * channel buffers are listed in the key's entry under the channel's own
 * negative list id, apart from every bundle id (bundle ids are positive). */
class qorlMcastChannel_c {
public:
    enum { MCAST_CHANNEL_CLOSED = 2, MCAST_CHANNEL_OPEN = 3 };

    qorlMcastChannel_c();
    /* Releases what was made (endpoint, startpoint, attribute record). */
    ~qorlMcastChannel_c();
    qorlMcastChannel_c(const qorlMcastChannel_c &) = delete;
    qorlMcastChannel_c &operator=(const qorlMcastChannel_c &) = delete;

    /* The buffer of that key hash with a reference of the caller's, or null. */
    void findChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *&buffer, int lock);
    /* Enters buffer under hash with a reference of the dictionary's own;
     * 0, or -1 when no entry can be made. */
    int insertMcastChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *buffer, int lock);
    bool isUsable() const { return ready.load() == 1 && state.load() == MCAST_CHANNEL_OPEN; }
    /* After a failed send: closed and not ready for good. */
    void markClosed();

    unsigned long id;        /* the group address, as on the wire */
    unsigned short port;
    int listId;              /* negative; the key entries' key of its buffers */
    /* The linked keys' buffers by key hash; mutex rank QORL_RANK_BUNDLE_BUFFERS. */
    _ostrelDict<qorlChannelBuffer_c *, md5Key_c> *channelBuffers;
    std::atomic<int> ready;
    std::atomic<int> state;
    struct plait_startpoint_s startpoint;
    int startpointMade;
    struct plait_endpoint_s endpoint;
    int endpointMade;
    plait_endpointattr_t attr;
    int attrMade;
    qorlMcastChannel_c *nextRetired; /* the bundle's channels' mutex */
};

class qorlMcastBundle_c {
public:
    qorlMcastBundle_c();
    /* The channel of group address text (read as inet_addr reads it) and
     * port: the one open already, else a new one entered here (one closed
     * by a failed send is replaced and retired); null (debug lines under
     * "makeMcastChannelInBundle") when it cannot be made. */
    qorlMcastChannel_c *makeMcastChannelInBundle(const char *address, unsigned short port, int ttl);
    /* The channel of that group and port, or null. */
    void findMcastChannel(unsigned long groupId, unsigned short port, qorlMcastChannel_c *&channel, int lock);
    /* The channel whose endpoint received a message, or null. */
    qorlMcastChannel_c *findChannelOfEndpoint(const struct plait_endpoint_s *endpoint);
    /* Takes the key's buffer out of the channel of that group and port (or,
     * when it is not there, of a retired one) and hands it back with the
     * dictionary's reference; null when either is absent. */
    void removeChannelBuffer(unsigned long groupId, unsigned short port, md5Key_c hash,
                             qorlChannelBuffer_c *&buffer, int lock);

    /* The channels by group and port; mutex rank QORL_RANK_MCAST_CHANNELS,
     * which also guards lastListId. */
    _ostrelDict<qorlMcastChannel_c *, unsigned long> *channels;
    int lastListId;
    /* Closed channels replaced by a new open, chained by nextRetired
     * (channels' mutex): their endpoints are destroyed, and they live on,
     * unlisted, for the buffers of their links, which may still point at
     * them. */
    qorlMcastChannel_c *retired;
};

/* Removes the key's buffer from the multicast channel of that group and
 * port and from its active key entry, drops its key reference; 1, or 0
 * with "Mcast link may be stale." when the buffer is not there. */
int removeChannelBufferFromMcastChannelAndActiveKeyManager(unsigned long groupId, unsigned short port,
                                                           md5Key_c hash);

/* ---- the common send rule ------------------------------------------------
 * An exactly sized buffer, the message's puts, plait_send_rsr (destroy 1,
 * called-from-non-threaded-handler 1), then plait_startpoint_test of the
 * target.  A failed test prints debug level 8 "SP Error: %d" under label
 * (when label is not null) and marks the target: a bundle defunct and not
 * ready, a channel defunct and not ready.  Answers the test's code (0 ok).
 * The message's startpoint fields are given up in every case. */
int qorlSendBuffer(plait_buffer_t *buffer, struct plait_startpoint_s *target, int handlerId);
/* The send rule's test after a message went to target: -1 for a null
 * target, else plait_startpoint_test. */
int qorlTestSentTarget(struct plait_startpoint_s *target);
/* Debug level 8 "SP Error: %d" under label (nothing when label is null). */
void qorlSendErrorLine(const char *label, int code);
/* The message in an exactly sized buffer, sent by qorlSendBuffer. */
template <class M>
int qorlSendMessage(M &message, struct plait_startpoint_s *target, int handlerId)
{
    long long size = message.size();
    if (size < 0 || size > INT_MAX) /* more than a buffer holds: not sent */
        return -1;
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, (int)size, 0);
    message.put(&buffer);
    return qorlSendBuffer(&buffer, target, handlerId);
}

template <class M>
int qorlSendToBundle(qorlBundle_c *bundle, M &message, int handlerId, const char *label);
template <class M>
int qorlSendToChannel(qorlChannel_c *channel, M &message, int handlerId, const char *label);

/* Whether received, a peer's startpoint to its hailing endpoint, names
 * another process than held, the one a bundle holds for that peer: another
 * host or process id, or another descriptor (a restart under a reused
 * process id).  False when either is null. */
bool qorlStartpointOfAnotherProcess(struct plait_startpoint_s *held, struct plait_startpoint_s *received);

/* Decodes a received message and destroys its buffer; false when it is
 * malformed (with debug level 4 "malformed message dropped" under label when
 * label is not null). */
template <class M>
bool qorlTakeMessage(M &message, plait_buffer_t *buffer, const char *label)
{
    bool ok = message.get(buffer);
    plait_buffer_destroy(buffer);
    if (!ok && label)
        qorlDebug(label, 4, "malformed message dropped");
    return ok;
}

/* Debug level 1 "<prefix>: <text>" under label, text cleaned for printing
 * (the test texts of hailing 2 and channel 0). */
void qorlShowTestText(const char *label, const char *prefix, const char *text);

/* More than QORL_SETUP_WAIT_MS have passed since startMs. */
bool qorlSetupWaitExpired(long startMs);

/* The set-up waits' condition.  A thread waiting for a bundle, a channel or
 * an attach sleeps until its test holds or deadlineMs (qorlMonotonicMs) has
 * passed; every change of a bundle's or a channel's readiness or health,
 * the end of an attach, a purge and shut-down wake the waiters
 * (qorlSetupChanged).  Tests read atomic words only: the condition's mutex
 * is a leaf, held only to test and to sleep.  False when the deadline
 * passed or the broker shuts down before the test held. */
void qorlSetupChanged();
bool qorlAwaitSetupFn(bool (*done)(void *), void *arg, long deadlineMs);
template <class Test>
bool qorlAwaitSetup(Test done, long deadlineMs)
{
    return qorlAwaitSetupFn([](void *t) { return (*static_cast<Test *>(t))(); }, &done, deadlineMs);
}

/* ---- purging ------------------------------------------------------------ */

/* Removes channel channelId from bundle, tells the peer (notify non-zero),
 * removes its channel buffers, raises CHANNEL_BROKEN on an attached
 * application channel and drops the channel.  1 when removed, else 0. */
int purgeStandardChannelAndItsChannelBuffers(int bundleId, int channelId, int notify);
int purgeStandardChannelAndItsChannelBuffers(qorlBundle_c *bundle, int channelId, int notify);
/* Removes the key's channel buffer from the bundle and from its active key
 * entry and drops its key reference (see the key layer). */
int removeChannelBufferFromBundleAndActiveKeyManager(int bundleId, md5Key_c hash);
int removeChannelBufferFromBundleAndActiveKeyManager(qorlBundle_c *bundle, md5Key_c hash);
/* The common tail of both removals, for a buffer already taken out of its
 * bundle or multicast channel with that container's reference: unlisted
 * from its key entry, the key reference dropped, the reference released
 * (messages under label); 1. */
int qorlUnlistChannelBuffer(qorlChannelBuffer_c *buffer, md5Key_c hash, const char *label);
/* Step 2 of a channel purge: an attached application channel is marked
 * closed.  Step 7: CHANNEL_BROKEN is raised on the application channel still
 * attached (with no lock held; on a thread of its own when the purge runs in
 * an inline handler), and it is detached.  (QUORAL_zelChannel_c.cpp) */
void qorlUserChannelMarkClosed(qorlChannel_c *channel);
void qorlUserChannelRaiseBroken(qorlChannel_c *channel);
/* Sends hailing message 12 naming the peer's side of a channel. */
void qorlDeleteRemoteStandardChannelRPC(qorlBundle_c *bundle, int remoteChannelId);
/* Ends at once, with a failure, every wait for the peer of bundle bundleId
 * (local id): its pending reply tokens (QORL_REPLY_ENDED), its remote calls
 * and the set-up waits, which look again.  Called when the bundle turns
 * defunct and when it is purged. */
void qorlEndWaitsOnBundle(int bundleId);
/* Ends the wait of every remote call in flight (bundleId 0) or of those to
 * the peer of bundle bundleId (qorl_remote_call.cpp). */
void qorlEndRemoteCalls(int bundleId);
/* Removes bundle bundleId (any state) from the manager, tells the peer
 * (message 13) when notify is non-zero, purges its channels without telling
 * the peer and drops the bundle.  1 when removed, else 0; a bundle is
 * purged once, however many threads ask (qorl_garbage.cpp). */
int purgeStandardBundle(int bundleId, int notify);
/* Remote commit (hailing 10) and remote unlink (hailing 11) of the key of
 * buffer at the bundle's peer: the peer's answer (1 done), 0 on any failure,
 * after at most the remote-call layer's wait (qorl_remote_call.cpp). */
int qorlRemoteCommitRPC(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer);
int qorlRemoteUnLinkRPC(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer);
/* Sends hailing message 13 naming the peer's side of the bundle. */
void qorlDeleteRemoteStandardBundleRPC(qorlBundle_c *bundle);
/* Sends hailing message 14 by the common send rule. */
void qorlSendBundleHealthPulse(qorlBundle_c *bundle);

/* ---- links (qorl_link.cpp) ----------------------------------------------- */

/* The active entry of the key a link is made for, held for the caller
 * (released with the active key manager's release); null with "Local
 * QUORAL_zelKey_c %s is no longer valid." under label. */
qorlActiveKeyEntry_c *qorlHoldKeyToLink(QUORAL_zelKey_c *key, const char *label);

/* Sends hailing message 7 (the echoed token and a refusal status) over
 * bundle; a failed send marks the bundle defunct. */
void qorlSendMakeLinkFailureResponse(qorlBundle_c *bundle, int tokenLength, unsigned char *token, int status);

/* ---- remote requests (qorl_remote_request.cpp) --------------------------- */

/* Sends hailing message 9 (the wire status and the echoed token) to the
 * peer of bundle about buffer's key; a failed send marks the bundle
 * defunct. */
void qorlRemoteRequestReply(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer, int status, int tokenLength,
                            unsigned char *token);
/* A value landed on buffer: the requests made on it have their value. */
void qorlRemoteRequestValueLanded(qorlChannelBuffer_c *buffer);
/* buffer was removed: its requests still pending end at once with
 * LINK_FAILED, and blocking calls waiting for its value return. */
void qorlRemoteRequestsFail(qorlChannelBuffer_c *buffer);
/* Shut-down: refuses new requests, ends every request in flight with
 * LINK_FAILED (each called back once) and waits, at most the peer wait,
 * until they have ended and the timer thread has returned. */
void qorlRemoteRequestsShutDown();
/* Waits (at most until their deadlines, and never beyond the peer wait)
 * while a request of link was answered LINK_OK and its value has not
 * landed yet.  Called holding the link's operation lock and nothing else. */
void qorlRemoteRequestsAwaitValues(QUORAL_zelLink_c *link);

/* ---- data delivery and receipt (qorl_delivery.cpp) ---------------------- */

/* Sends hailing message 15 (the echoed token) over bundle; a failed send
 * marks the bundle defunct. */
void qorlAcknowledgeStandardDataReceipt(qorlBundle_c *bundle, int tokenLength, unsigned char *token);
/* The first half of an arrival, with buffer's channel buffer lock held and
 * a reference on entry: the value (valueSize bytes, checked against the
 * message) and the meta data land in the landing key, which is swapped into
 * the true key and stamped.  Leaves the entry's simultaneous-swap lock held
 * and answers 1, or 0 when the value and meta data equal those replaced;
 * (no lock held, the key unchanged) -2 when the landing key cannot hold the
 * value, -1 when the message is short. */
int qorlLandValue(qorlChannelBuffer_c *buffer, qorlActiveKeyEntry_c *entry, qorlWireIn &in, int valueSize,
                  int *metaSize, const char *label);
/* The second half: the key callback (KEY_NEW_DATA), the remote requests
 * on the buffer told that a value landed, the acknowledgement over
 * acknowledgeOver when not null, the relay to the key's other channel
 * buffers when relay is non-zero; releases the simultaneous-swap lock. */
void qorlFinishArrival(qorlChannelBuffer_c *buffer, qorlActiveKeyEntry_c *entry, int relay,
                       QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger, qorlBundle_c *acknowledgeOver,
                       int tokenLength, unsigned char *token, const char *label);

/* Whether this thread is landing a value (in a key callback among
 * others), holding a channel buffer's and its key's locks. */
bool qorlLandingOnThisThread();

/* Diagnostic senders of test texts (hailing 2, channel 0), cut to 255
 * characters: to every bundle whatever its state; and over every channel,
 * whatever its state, of every ready bundle. */
void broadcastDataOverHailingChannel(const char *text);
void broadcastDataOverOtherChannels(const char *text);
/* Their per-object senders (message: a qorlMsgText); each answers 1, to go
 * on.  sendDataOverOtherChannels sends over the channels of a ready bundle
 * with sendDataOverAChannel. */
int sendDataOverHailingChannel(int id, qorlBundle_c *bundle, void *message, void *, void *, void *&);
int sendDataOverOtherChannels(int id, qorlBundle_c *bundle, void *message, void *, void *, void *&);
int sendDataOverAChannel(int id, qorlChannel_c *channel, void *message, void *, void *, void *&);


/* ---- the send rule's template part -------------------------------------- */

/* send(target) over a copy of the bundle's peer hailing startpoint; a
 * non-zero answer (the test of the target) marks the bundle defunct. */
template <class Send>
int qorlSendOverBundle(qorlBundle_c *bundle, const char *label, Send send)
{
    struct plait_startpoint_s target;
    bool held = bundle->copyPeerHailing(&target);
    int rc = send(&target);
    if (held)
        plait_startpoint_destroy(&target);
    if (rc != 0) {
        qorlSendErrorLine(label, rc);
        bundle->markDefunct();
    }
    return rc;
}

/* A one-sided remote call (plait_ez_rpc_1sided, called-from-non-threaded
 * flag 1) to the bundle's peer hailing endpoint, with the send rule's test
 * and marking (no debug line). */
template <class... Args>
int qorlSendRemoteCallToBundle(qorlBundle_c *bundle, int handlerId, const char *format, Args... args)
{
    return qorlSendOverBundle(bundle, NULL, [&](struct plait_startpoint_s *target) {
        if (plait_ez_rpc_1sided(target, handlerId, 1, format, args...) != PLAIT_EZ_OK)
            return -1;
        return qorlTestSentTarget(target);
    });
}

template <class M>
int qorlSendToBundle(qorlBundle_c *bundle, M &message, int handlerId, const char *label)
{
    return qorlSendOverBundle(bundle, label, [&](struct plait_startpoint_s *target) {
        return qorlSendMessage(message, target, handlerId);
    });
}

template <class M>
int qorlSendToChannel(qorlChannel_c *channel, M &message, int handlerId, const char *label)
{
    int rc = qorlSendMessage(message, &channel->peer, handlerId);
    if (rc != 0) {
        qorlSendErrorLine(label, rc);
        channel->markDefunct();
    }
    return rc;
}

#endif
