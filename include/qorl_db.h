/*
 * qorl_db.h: the active key manager.
 *
 * One qorlActiveKeyManager_c per process (g_qorlActiveKeyManager) holds an
 * entry per active key, by the digest of the key's full name.  An entry
 * holds the key's true key (its current value in the key store), a shadow
 * key (N + ".local_shadow", the write buffer, never committed), the four key
 * locks, the reference count, the key's one callback, a copy of the value's
 * last-change time stamp and the channel buffers the value is delivered to.
 *
 * Lock order and lifetimes: qorl_lock.h.  Operations with a trailing int
 * lock flag take the dictionary lock they need themselves when the flag is
 * non-zero and rely on the caller holding it when it is 0.
 */
#ifndef QORL_DB_H
#define QORL_DB_H

#include "QUORAL_zelKey_c.h"
#include "QUORAL_zelKeyId_c.h"
#include "hashDict.h"
#include "keytool_md5_hashtable_treedir.h"
#include "md5key.h"
#include "plait.h"
#include "qorl_lock.h"

#include <atomic>

/* A blocking delivery waits at most this long (milliseconds, 60 s; see
 * plait_peer_wait_ms) for all its acknowledgements together. */
#define QORL_ACKNOWLEDGE_WAIT_MS ((long)plait_peer_wait_ms())

/* One linked key on one bundle or multicast channel (communication layer). */
class qorlChannelBuffer_c;
class qorlAcknowledgements_c;
class qorlActiveKeyManager_c;
class QUORAL_initAttrib_c;

typedef void (*qorlKeyCallback_t)(QUORAL_zelKey_c::QUORAL_zelKeyEvent_t event, QUORAL_zelKey_c *key,
                                  void *userData);

class qorlActiveKeyEntry_c {
public:
    qorlActiveKeyEntry_c();
    ~qorlActiveKeyEntry_c();
    qorlActiveKeyEntry_c(const qorlActiveKeyEntry_c &) = delete;
    qorlActiveKeyEntry_c &operator=(const qorlActiveKeyEntry_c &) = delete;

    /* Obtains the true key and the shadow key; caller holds the store lock.
     * 1, or 0 when the store refuses either. */
    int init(qorlActiveKeyManager_c *manager, QUORAL_zelKeyId_c *keyId);
    /* False when construction ran out of memory. */
    bool usable() const;

    /* Reference count plus or minus one under the reference-count lock;
     * deref returns the new count. */
    void ref();
    int deref();
    int getRefCount();

    void lockShadowBuffer();
    void unLockShadowBuffer();
    void lockSimultaneousSwap();
    void unLockSimultaneousSwap();
    void lockTrueKey();
    void unLockTrueKey();
    /* The true-key lock this thread holds stays held after the call returns
     * to the application (getDirect/allocDirect until releaseDirect); the
     * application may call the library meanwhile. */
    void keepTrueKeyForApplication();

    /* The digest of the true key's value (zero when empty); a non-zero lock
     * flag takes the true-key lock around it. */
    md5Key_c getDataCheckSum(qorlLockChoice lock);

    void insertChannelBuffer(int listId, qorlChannelBuffer_c *buffer, qorlLockChoice lock);
    void removeChannelBuffer(int listId, qorlChannelBuffer_c *&buffer, qorlLockChoice lock);

    /* The callback triple, set and read as one under the reference-count
     * lock.  Call the copied callback after these return (never under it). */
    void setCallback(qorlKeyCallback_t callback, void *userData, QUORAL_zelKey_c *key);
    /* Clears the triple when key is the handle that installed it. */
    void clearCallback(QUORAL_zelKey_c *key);
    void getCallback(qorlKeyCallback_t &callback, void *&userData, QUORAL_zelKey_c *&key);

    /* The value's last-change time stamp; written under the true-key lock,
     * readable without a lock (one indivisible 64-bit value). */
    double getTimeStamp() const { return timeStamp.load(); }
    void setTimeStamp(double t) { timeStamp.store(t); }

    md5Digest_c hashId; /* the key's digest, set by init */

    int refCount;                   /* guarded by refCountMutex */
    qorlKeyCallback_t keyCallback;  /* \                        */
    void *userData;                 /*  | guarded by refCountMutex */
    QUORAL_zelKey_c *callbackKey;   /* /                        */
    qorl_mutex_t simultaneousSwapMutex;
    qorl_mutex_t trueKeyMutex;
    qorl_mutex_t refCountMutex;
    qorl_mutex_t shadowBufferMutex;
    keyToolKey_c *trueKey;          /* contents guarded by trueKeyMutex */
    std::atomic<double> timeStamp;  /* written under trueKeyMutex */
    keyToolKey_c *shadowKey;        /* contents guarded by shadowBufferMutex */
    /* By entry-list id; its mutex (QORL_RANK_KEY_BUFFERS) guards it. */
    _ostrelDict<qorlChannelBuffer_c *, int> *channelBuffers;
};

class qorlActiveKeyManager_c {
public:
    enum loadMode_t { LOAD_OR_CREATE = 0, LOAD_IF_EXISTS = 1 };

    qorlActiveKeyManager_c();
    /* Frees the store and any entries left; the process's manager is never
     * destroyed (only a manager whose completion failed). */
    ~qorlActiveKeyManager_c();
    qorlActiveKeyManager_c(const qorlActiveKeyManager_c &) = delete;
    qorlActiveKeyManager_c &operator=(const qorlActiveKeyManager_c &) = delete;

    /* Creates the active-key dictionary: 1, or 0 when out of memory. */
    int init();

    int existsActiveKey(md5Key_c hash, qorlLockChoice lock);
    /* The active entry or null; no reference is taken. */
    void findActiveKey(md5Key_c hash, qorlActiveKeyEntry_c *&entry, qorlLockChoice lock);
    void ref(md5Key_c hash, qorlLockChoice lock);
    /* Drops one reference; the last one unloads the key: its uncommitted
     * changes are dropped and its shadow key's files removed. */
    void deref(md5Key_c hash, qorlLockChoice lock);
    /* The key's entry with one more reference (found, loaded or created), or
     * null when the key cannot be activated. */
    void loadKeyFromKeyTool(QUORAL_zelKeyId_c *keyId, qorlActiveKeyEntry_c *&entry, loadMode_t mode,
                            qorlLockChoice lock);

    /* The active entry with a reference held for the caller (released with
     * release), or null; prints nothing. */
    qorlActiveKeyEntry_c *hold(const md5Key_c &hash);
    void release(const md5Key_c &hash);

    /* Delivers the entry's current value to every channel buffer of the key
     * but leaveOut.  Caller holds the entry's simultaneous-swap and true-key
     * locks.  With acks (a blocking delivery) every acknowledged send's
     * token is added to acks, which the caller awaits once it released the
     * key's locks; null: no acknowledgement is asked for.
     * (qorl_delivery.cpp, as deliver) */
    void dispatch(qorlActiveKeyEntry_c *entry, qorlChannelBuffer_c *leaveOut, int skipPassive,
                  qorlAcknowledgements_c *acks, QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger);
    /* Delivers the key's current value to that one channel buffer, passive
     * or not.  Takes the channel buffer lock, then the entry's
     * simultaneous-swap and true-key locks; the caller holds none of them.
     * With acknowledge, waits for the acknowledgement after releasing them.
     * Answers 1 when the delivery was confirmed or none was asked for. */
    int deliver(qorlChannelBuffer_c *buffer, int force, int acknowledge,
                QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger);

    keyToolManager_c *keyStore;                                /* set once at start-up */
    _ostrelDict<qorlActiveKeyEntry_c *, md5Key_c> *activeKeys; /* its mutex: QORL_RANK_ACTIVE_KEYS */

private:
    /* Caller holds the active-key lock. */
    void dropReference(qorlActiveKeyEntry_c *entry, bool trace);
};

/* Whether path/name is a key name that neither an application nor a peer
 * may choose: one the key store refuses (no name is no reserved name: the
 * store refuses it on its own), one ending in ".local_shadow" (a key's
 * shadow key), or the full name "tmp/" followed by decimal digits only (a
 * channel buffer's landing key).  "tmp/config" is an ordinary key. */
bool qorlIsReservedKeyName(const char *path, const char *name);

/* Start-up: creates the manager (g_qorlActiveKeyManager) and returns it, or
 * null when out of memory. */
qorlActiveKeyManager_c *qorlActiveKeyManagerInit();
/* Start-up completion with the start-up attribute (may be null: the
 * directory QUORAL_DEFAULT_DB_NAME): the active-key dictionary, the line
 * "Database Directory: %s" with the attribute's database directory, the key
 * store in it.  1, or 0 on failure (a failed dictionary also deletes the
 * manager and clears the global). */
int qorlActiveKeyManagerPostInit(QUORAL_initAttrib_c *attrib);

/* Per-channel-buffer dispatchers (apply-to-all callbacks of dispatch) and the
 * delivery to one channel buffer; the communication layer's. */
struct qorlValueBlock_t {
    char *value;
    int *size;
    char *meta;
    int *metaSize;
    int skipPassive;
    qorlAcknowledgements_c *acks; /* null: no acknowledgement asked for */
};
int qorlSingleActiveDispatcherWithAcknowledge(int id, qorlChannelBuffer_c *buffer, void *leaveOut,
                                              void *block, void *, void *&);
int qorlSingleActiveDispatcherWithAcknowledge_nonThreaded(int id, qorlChannelBuffer_c *buffer,
                                                          void *leaveOut, void *block, void *, void *&);
int qorlSingleActiveDispatcher(int id, qorlChannelBuffer_c *buffer, void *leaveOut, void *block, void *,
                               void *&);
int qorlSingleActiveDispatcher_nonThreaded(int id, qorlChannelBuffer_c *buffer, void *leaveOut,
                                           void *block, void *, void *&);
/* One data message to one channel buffer, or none when the buffer is left
 * out; answers 1.  With acks, a standard buffer that is delivered to asks
 * its peer for an acknowledgement over TCP and adds the token to acks
 * without waiting; one that cannot be asked (its channel closed or not
 * ready, the peer's key digest not known yet, the send failed) marks acks
 * unconfirmed.  UDP and multicast buffers are never asked.  value is a
 * key's value block (keyToolValueNew), held by the caller's true-key lock:
 * a long one goes out by reference. */
int qorlDoDelivery(int id, qorlChannelBuffer_c *buffer, qorlChannelBuffer_c *leaveOut, char *value,
                   int *size, char *meta, int *metaSize, int skipPassive, int force, qorlAcknowledgements_c *acks,
                   QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger);

/* The acknowledgements one blocking delivery asked for.  The sends fill it
 * under the key's locks; await() is called once they are all released, so
 * no peer's arrival ever waits for a lock held across this wait.  Every
 * token is forgotten by await() or, at the latest, by the destructor. */
class qorlAcknowledgements_c {
public:
    qorlAcknowledgements_c() : tokens_(nullptr), n_(0), cap_(0), missed_(false) {}
    ~qorlAcknowledgements_c();
    qorlAcknowledgements_c(const qorlAcknowledgements_c &) = delete;
    qorlAcknowledgements_c &operator=(const qorlAcknowledgements_c &) = delete;

    /* Keeps a pending acknowledgement token (forgotten, and the delivery
     * unconfirmed, when it cannot be kept). */
    void add(unsigned token);
    /* A linked peer that was not asked: the delivery is not confirmed. */
    void missed() { missed_ = true; }
    /* Sleeps (holding no lock) until every token has its answer, at most
     * QORL_ACKNOWLEDGE_WAIT_MS for all of them together; a purge of their
     * bundle or shut-down answers them with a failure at once.  True when
     * every peer asked confirmed and none was missed. */
    bool await();

private:
    unsigned *tokens_;
    int n_, cap_;
    bool missed_;
};

#endif
