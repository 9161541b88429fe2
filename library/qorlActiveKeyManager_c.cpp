/*
 * qorlActiveKeyManager_c.cpp: the active key manager and its entries (its
 * deliveries, dispatch and deliver, are in qorl_delivery.cpp).
 */
#include "hashDict.h"
#include "md5key.h"
#include "qorl_channel_buffer.h"
#include "qorl_db.h"

#include "QUORAL_initAttrib_c.h"
#include "qorl_lock.h"

#include "QUORAL_zelKey_c.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_hooks.h"
#include "qorl_process.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

/* As for channel buffers: a purge frees a key's links while the
 * application still holds the key, so what the links used comes back only
 * with the keys around it, once the active keys have halved. */
qorlTrimCount g_activeKeys(64);

/* The number printed as an object's identity in debug lines. */
unsigned ident(const void *p)
{
    return (unsigned)(uintptr_t)p;
}

#ifdef QUORAL_LOCK_CHECK
/* The key locks this thread holds.  Locks of one key are checked against
 * each other and, for the first key a thread locks, against the library's
 * other locks; a key callback or a direct access may go on to use another
 * key, whose locks then take no part in the library-wide rank check. */
struct heldKeyLock {
    // The key that owns this lock. Entries are compared by address only, to tell locks of the same
    // key from locks of another key.
    const qorlActiveKeyEntry_c *entry;
    qorl_mutex_t *m;
    // True only when plait_lockrank_acquire was called for this lock, so that release or hand-off
    // calls plait_lockrank_release exactly once.
    bool ranked;
};
// A fixed cap on key locks held at once by one thread; takeKeyLock aborts instead of taking a lock
// past it.
const int maxKeyLocks = 32;
// A per-thread stack in the order the locks were taken; releases may come out of that order, so
// releaseKeyLock searches it rather than popping.
thread_local heldKeyLock keyLocks[maxKeyLocks];
thread_local int nKeyLocks = 0;

// With rank checking off, the mutex is taken bare and nothing is recorded, so releaseKeyLock must
// see the same setting to stay in step.
void takeKeyLock(const qorlActiveKeyEntry_c *e, qorl_mutex_t *m)
{
    if (!plait_lockrank_checking()) {
        globus_mutex_lock(&m->mutex);
        return;
    }
    // otherKey becomes true when any held lock belongs to a different entry; the new lock is then
    // ordered only against its own key's locks.
    bool otherKey = false;
    for (int i = 0; i < nKeyLocks; i++) {
        if (keyLocks[i].entry != e) {
            otherKey = true;
        } else if (keyLocks[i].m->rank >= m->rank) {
            fprintf(stderr, "lock order violation: taking %s (rank %d) while holding %s (rank %d) of the same key\n",
                    m->name, m->rank, keyLocks[i].m->name, keyLocks[i].m->rank);
            abort();
        }
    }
    // The check runs before the mutex is taken, so an abort here never leaves the lock held.
    if (nKeyLocks == maxKeyLocks) {
        fprintf(stderr, "lock order violation: more than %d key locks held\n", maxKeyLocks);
        abort();
    }
    // Only a lock taken while no other key's lock is held enters the library-wide rank check.
    if (!otherKey)
        plait_lockrank_acquire(m->rank, m->name);
    globus_mutex_lock(&m->mutex);
    // The record is written after the mutex is obtained, so a thread blocked in globus_mutex_lock
    // does not yet count it as held.
    keyLocks[nKeyLocks++] = heldKeyLock{e, m, !otherKey};
}

void releaseKeyLock(qorl_mutex_t *m)
{
    if (!plait_lockrank_checking()) {
        globus_mutex_unlock(&m->mutex);
        return;
    }
    // Searching from the top finds the most recent record of this mutex.
    for (int i = nKeyLocks - 1; i >= 0; i--) {
        if (keyLocks[i].m != m)
            continue;
        bool ranked = keyLocks[i].ranked;
        // Later records shift down one place, keeping the stack in acquisition order.
        for (int j = i; j < nKeyLocks - 1; j++)
            keyLocks[j] = keyLocks[j + 1];
        nKeyLocks--;
        globus_mutex_unlock(&m->mutex);
        if (ranked)
            plait_lockrank_release(m->rank, m->name);
        return;
    }
    // A release with no matching record aborts, as does a lock-order fault.
    fprintf(stderr, "lock order violation: releasing %s, which this thread does not hold\n", m->name);
    abort();
}

/* A key lock that stays held when the call returns to the application (the
 * true key of a direct access).  The application may go on to call the
 * library (open a channel, use other keys) while it holds it, and no path of
 * the library waits for a true key while holding any other lock than the
 * same key's, so it leaves the library-wide rank check; it still orders the
 * locks of its own key. */
void handKeyLockToApplication(qorl_mutex_t *m)
{
    if (!plait_lockrank_checking())
        return;
    // A mutex this thread has not recorded is left untouched.
    for (int i = nKeyLocks - 1; i >= 0; i--) {
        if (keyLocks[i].m != m)
            continue;
        if (keyLocks[i].ranked)
            plait_lockrank_release(m->rank, m->name);
        // The record stays, so later locks of the same key are still ordered against it, and a
        // later releaseKeyLock does not release the rank a second time.
        keyLocks[i].ranked = false;
        return;
    }
}
#else
// Without QUORAL_LOCK_CHECK the entry is ignored and the key locks are plain mutex calls.
void takeKeyLock(const qorlActiveKeyEntry_c *, qorl_mutex_t *m)
{
    globus_mutex_lock(&m->mutex);
}

void releaseKeyLock(qorl_mutex_t *m)
{
    globus_mutex_unlock(&m->mutex);
}

// With nothing recorded, handing a lock to the application has nothing to change.
void handKeyLockToApplication(qorl_mutex_t *) {}
#endif

/* Takes an entry's keys out of the store (the store lock held): uncommitted
 * changes are dropped and the shadow key's files go. */
void unloadKeys(keyToolManager_c *store, qorlActiveKeyEntry_c *e)
{
    store->removeKey(e->trueKey);
    store->removeKeyPermanently(e->shadowKey);
}

/* The end of an active key whose last reference went: its keys taken out
 * of the store (see unloadKeys) and the entry freed.  (object: the entry,
 * context: the key store; the form of g_qorlHooks.lastRelease.) */
void unloadEntry(void *object, void *context)
{
    // These casts undo the void-pointer form that the lastRelease hook requires.
    qorlActiveKeyEntry_c *e = static_cast<qorlActiveKeyEntry_c *>(object);
    keyToolManager_c *store = static_cast<keyToolManager_c *>(context);
    qorlMesg(nullptr, "Database Unloading entry: %u", ident(e));
    {
        // The store lock covers only the removal; it is released before the entry is deleted, so
        // the destructor runs without it.
        qorlLockGuard guard(&store->mutex);
        unloadKeys(store, e);
    }
    delete e;
}

void traceLock(const qorlActiveKeyEntry_c *e, const char *label, qorl_mutex_t *m, bool take)
{
    // The IN and OUT lines bracket the blocking call at debug level 64, so a thread stuck on a
    // lock shows IN with no matching OUT.
    qorlDebug(label, 64, "%u IN", ident(m));
    if (take)
        takeKeyLock(e, m);
    else
        releaseKeyLock(m);
    qorlDebug(label, 64, "%u OUT", ident(m));
}

}  // namespace

/* ---- qorlActiveKeyEntry_c ---- */

qorlActiveKeyEntry_c::qorlActiveKeyEntry_c()
    : refCount(1), keyCallback(nullptr), userData(nullptr), callbackKey(nullptr), trueKey(nullptr),
      timeStamp(0.0), shadowKey(nullptr), channelBuffers(nullptr)
{
    // The allocation may yield null. usable() reports that case, and the destructor's delete of
    // null does nothing. The reference count starts at 1 for the caller that creates the entry.
    channelBuffers = new (std::nothrow)
        _ostrelDict<qorlChannelBuffer_c *, int>(1021, QORL_RANK_KEY_BUFFERS, "key channel buffers");
    qorl_mutex_init(&simultaneousSwapMutex, QORL_RANK_SIMULTANEOUS_SWAP, "simultaneous swap");
    qorl_mutex_init(&trueKeyMutex, QORL_RANK_TRUE_KEY, "true key");
    qorl_mutex_init(&refCountMutex, QORL_RANK_REFERENCE_COUNT, "reference count");
    qorl_mutex_init(&shadowBufferMutex, QORL_RANK_SHADOW_BUFFER, "shadow buffer");
    qorlDebug("XXXXXXXXXX qorlActiveKeyEntry_c constructor:", 64, "simSwap: %u trueKey %u",
              ident(&simultaneousSwapMutex), ident(&trueKeyMutex));
    // Counts the live entry for g_activeKeys; the destructor's gone() balances it.
    g_activeKeys.made();
}

// Also runs for entries whose init failed. Init leaves both key pointers null in that case, so
// these deletes free nothing more.
qorlActiveKeyEntry_c::~qorlActiveKeyEntry_c()
{
    delete channelBuffers;
    delete trueKey;
    delete shadowKey;
    qorl_mutex_destroy(&simultaneousSwapMutex);
    qorl_mutex_destroy(&trueKeyMutex);
    qorl_mutex_destroy(&refCountMutex);
    qorl_mutex_destroy(&shadowBufferMutex);
    g_activeKeys.gone();
}

// False when the channel-buffer dictionary could not be made or is not usable; loadKeyFromKeyTool
// discards such an entry before init.
bool qorlActiveKeyEntry_c::usable() const
{
    return channelBuffers && channelBuffers->usable();
}

// Returns 1 on success. On 0, trueKey and shadowKey are both null. The shadow name is the key's
// name plus ".local_shadow": for "abc", n = 3 + 14 = 17, which fits the 16 characters and the
// terminator.
int qorlActiveKeyEntry_c::init(qorlActiveKeyManager_c *manager, QUORAL_zelKeyId_c *keyId)
{
    keyToolManager_c *store = manager->keyStore;
    keyToolManager_c::status_t st = keyToolManager_c::KEYTOOL_ERROR;
    // st starts at KEYTOOL_ERROR, so the check below fails unless getKey reports another status. A
    // null store also counts as a failure.
    trueKey = store ? store->getKey(keyId->getPath(), keyId->getName(), &st) : nullptr;
    if (!trueKey || st == keyToolManager_c::KEYTOOL_ERROR) {
        qorlDebug("qorlActiveKeyEntry_c::init", 4, "Cannot retrieve true key from disk.");
        delete trueKey;
        trueKey = nullptr;
        return 0;
    }
    setTimeStamp(trueKey->getAuxTimeStamp());
    qorlDebug("qorlActiveKeyEntry_c::init", 4, "AUX TIME STAMP: %lf", getTimeStamp());

    const char *name = keyId->getName();
    size_t n = strlen(name) + sizeof ".local_shadow";
    char *shadowName = new (std::nothrow) char[n];
    // If the name cannot be allocated, shadowKey stays null and the check below takes the failure
    // path.
    if (shadowName) {
        snprintf(shadowName, n, "%s.local_shadow", name);
        shadowKey = store->getUncommittedKey(keyId->getPath(), shadowName, &st);
        delete[] shadowName;
    }
    // The true key is also freed here, so a failed init holds neither key.
    if (!shadowKey || st == keyToolManager_c::KEYTOOL_ERROR) {
        qorlDebug("qorlActiveKeyEntry_c::init", 4, "Cannot retrieve shadow key from disk.");
        delete shadowKey;
        shadowKey = nullptr;
        delete trueKey;
        trueKey = nullptr;
        return 0;
    }
    // hashId is set only on success; dropReference later removes the entry from activeKeys by this
    // value.
    hashId = keyId->getHashId();
    return 1;
}

void qorlActiveKeyEntry_c::ref()
{
    qorlLockGuard guard(&refCountMutex);
    refCount++;
}

// Returns the count after the decrement; 0 means the last reference went.
int qorlActiveKeyEntry_c::deref()
{
    qorlLockGuard guard(&refCountMutex);
    return --refCount;
}

// A snapshot only; another thread may change the count as soon as the lock drops.
int qorlActiveKeyEntry_c::getRefCount()
{
    qorlLockGuard guard(&refCountMutex);
    return refCount;
}

void qorlActiveKeyEntry_c::lockShadowBuffer() { traceLock(this, "shadow buffer LOCK", &shadowBufferMutex, true); }
void qorlActiveKeyEntry_c::unLockShadowBuffer()
{
    traceLock(this, "shadow buffer UNLOCK", &shadowBufferMutex, false);
}
void qorlActiveKeyEntry_c::lockSimultaneousSwap()
{
    traceLock(this, "simultaneousSwap LOCK", &simultaneousSwapMutex, true);
}
void qorlActiveKeyEntry_c::unLockSimultaneousSwap()
{
    traceLock(this, "simultaneousSwap UNLOCK", &simultaneousSwapMutex, false);
}
void qorlActiveKeyEntry_c::lockTrueKey() { traceLock(this, "true LOCK", &trueKeyMutex, true); }
void qorlActiveKeyEntry_c::unLockTrueKey() { traceLock(this, "true UNLOCK", &trueKeyMutex, false); }
// The true-key mutex stays locked. A later unLockTrueKey releases it, and because its record is no
// longer ranked it does not touch the library-wide rank.
void qorlActiveKeyEntry_c::keepTrueKeyForApplication() { handKeyLockToApplication(&trueKeyMutex); }

// A caller that already holds the true key passes no lock. Either way it relies on a successful
// init, since trueKey is used without a null check.
md5Key_c qorlActiveKeyEntry_c::getDataCheckSum(qorlLockChoice lock)
{
    if (lock)
        lockTrueKey();
    md5Key_c sum = trueKey->getDataCheckSum();
    if (lock)
        unLockTrueKey();
    return sum;
}

void qorlActiveKeyEntry_c::insertChannelBuffer(int listId, qorlChannelBuffer_c *buffer, qorlLockChoice lock)
{
    // qorlLockIf takes the dictionary mutex only when lock is set; otherwise the caller must
    // already hold it.
    qorlLockIf guard(&channelBuffers->mutex, lock);
    channelBuffers->enter(listId, buffer);
}

void qorlActiveKeyEntry_c::removeChannelBuffer(int listId, qorlChannelBuffer_c *&buffer, qorlLockChoice lock)
{
    qorlLockIf guard(&channelBuffers->mutex, lock);
    // buffer receives the listed buffer through find. Nothing is removed when listId is not
    // listed.
    if (channelBuffers->find(listId, buffer))
        channelBuffers->remove(listId);
}

void qorlActiveKeyEntry_c::setCallback(qorlKeyCallback_t callback, void *data, QUORAL_zelKey_c *key)
{
    // The three callback fields share refCountMutex, so getCallback always sees all three from a
    // single setCallback or clearCallback.
    qorlLockGuard guard(&refCountMutex);
    keyCallback = callback;
    userData = data;
    callbackKey = key;
}

void qorlActiveKeyEntry_c::clearCallback(QUORAL_zelKey_c *key)
{
    qorlLockGuard guard(&refCountMutex);
    // Clears only when the same key registered the callback, so closing one key cannot erase a
    // callback set later through another.
    if (callbackKey == key) {
        keyCallback = nullptr;
        userData = nullptr;
        callbackKey = nullptr;
    }
}

void qorlActiveKeyEntry_c::getCallback(qorlKeyCallback_t &callback, void *&data, QUORAL_zelKey_c *&key)
{
    qorlLockGuard guard(&refCountMutex);
    // The fields are copied under the lock, so the caller can invoke the callback without holding
    // it.
    callback = keyCallback;
    data = userData;
    key = callbackKey;
}

/* ---- qorlActiveKeyManager_c ---- */

qorlActiveKeyManager_c::qorlActiveKeyManager_c() : keyStore(nullptr), activeKeys(nullptr) {}

// Listed entries are deleted directly, not through dropReference, so reference counts are ignored
// and no hook runs. The key store is deleted last.
qorlActiveKeyManager_c::~qorlActiveKeyManager_c()
{
    if (activeKeys) {
        int n = 0;
        // buildListOfEntries returns n pointers in an array that is freed with delete[].
        qorlActiveKeyEntry_c **all = activeKeys->buildListOfEntries(&n);
        for (int i = 0; i < n; i++)
            delete all[i];
        delete[] all;
        delete activeKeys;
    }
    delete keyStore;
}

// Returns 1 when the dictionary exists and is usable. existsActiveKey, findActiveKey, ref, deref
// and release use activeKeys without a null check, so they need this to have succeeded.
int qorlActiveKeyManager_c::init()
{
    activeKeys = new (std::nothrow)
        _ostrelDict<qorlActiveKeyEntry_c *, md5Key_c>(1021, QORL_RANK_ACTIVE_KEYS, "active keys");
    if (activeKeys && !activeKeys->usable()) {
        delete activeKeys;
        activeKeys = nullptr;
    }
    return activeKeys ? 1 : 0;
}

int qorlActiveKeyManager_c::existsActiveKey(md5Key_c hash, qorlLockChoice lock)
{
    qorlLockIf guard(&activeKeys->mutex, lock);
    qorlActiveKeyEntry_c *e = nullptr;
    // Only tests presence; no reference is taken.
    return activeKeys->find(hash, e);
}

void qorlActiveKeyManager_c::findActiveKey(md5Key_c hash, qorlActiveKeyEntry_c *&entry, qorlLockChoice lock)
{
    qorlLockIf guard(&activeKeys->mutex, lock);
    // No reference is taken, so the entry stays listed only while the caller keeps the dictionary
    // mutex or holds a reference of its own.
    activeKeys->find(hash, entry);
}

void qorlActiveKeyManager_c::ref(md5Key_c hash, qorlLockChoice lock)
{
    qorlLockIf guard(&activeKeys->mutex, lock);
    qorlActiveKeyEntry_c *e = nullptr;
    // An unknown hash is ignored.
    if (!activeKeys->find(hash, e))
        return;
    e->ref();
    qorlDebug("qorlActiveKeyManager_c::ref", 16, "Active key entry: %u ref count: %d", ident(e),
              e->getRefCount());
}

void qorlActiveKeyManager_c::deref(md5Key_c hash, qorlLockChoice lock)
{
    qorlLockIf guard(&activeKeys->mutex, lock);
    qorlActiveKeyEntry_c *e = nullptr;
    if (activeKeys->find(hash, e))
        dropReference(e, true);
}

// Returns the entry with one more reference, or null. Each non-null result must be paired with a
// release of the same hash.
qorlActiveKeyEntry_c *qorlActiveKeyManager_c::hold(const md5Key_c &hash)
{
    if (!activeKeys)
        return nullptr;
    qorlLockGuard guard(&activeKeys->mutex);
    qorlActiveKeyEntry_c *e = nullptr;
    if (activeKeys->find(hash, e))
        e->ref();
    return e;
}

// Like deref, but it always locks and writes no count trace.
void qorlActiveKeyManager_c::release(const md5Key_c &hash)
{
    qorlLockGuard guard(&activeKeys->mutex);
    qorlActiveKeyEntry_c *e = nullptr;
    if (activeKeys->find(hash, e))
        dropReference(e, false);
}

// Callers hold the dictionary mutex. The entry therefore leaves the dictionary in the same
// critical section that drops its count to 0, and no lookup can find it with a count of 0. For
// example, a count of 2 becomes 1 and the entry stays; a count of 1 becomes 0 and it goes.
void qorlActiveKeyManager_c::dropReference(qorlActiveKeyEntry_c *e, bool trace)
{
    int count = e->deref();
    if (count > 0) {
        if (trace)
            qorlDebug("qorlActiveKeyManager_c::deref", 16, "Active key entry: %u ref count: %d",
                      ident(e), count);
        return;
    }
    qorlDebug("qorlActiveKeyManager_c::deref", 16, "Active key entry: %u DELETE", ident(e));
    // Unlisting first means a later loadKeyFromKeyTool for the same key builds a new entry instead
    // of finding this one.
    activeKeys->remove(e->hashId);
    /* Unlisted, unloaded and freed now; or, once shut-down has let the
     * runtime go, kept as it is (its keys stay loaded). */
    if (g_qorlHooks.lastRelease)
        g_qorlHooks.lastRelease(e, unloadEntry, keyStore);
    else
        unloadEntry(e, keyStore);
}

// entry is null on every failure path. An existing entry is returned with one more reference; a
// new one is returned with the count of 1 it was built with.
void qorlActiveKeyManager_c::loadKeyFromKeyTool(QUORAL_zelKeyId_c *keyId, qorlActiveKeyEntry_c *&entry,
                                                loadMode_t mode, qorlLockChoice lock)
{
    const char *label = "qorlActiveKeyManager_c::loadKeyFromKeyTool";
    entry = nullptr;
    if (!keyId || !activeKeys)
        return;
    // One dictionary lock covers both the lookup and the insert, so two threads loading the same
    // key cannot both create an entry.
    qorlLockIf guard(&activeKeys->mutex, lock);
    md5Key_c hash = keyId->getHashId();
    qorlActiveKeyEntry_c *e = nullptr;
    if (activeKeys->find(hash, e)) {
        e->ref();
        qorlDebug(label, 16, "Active key: %u %s, ref count: %d", ident(e),
                  keyId->getFullName() ? keyId->getFullName() : "", e->getRefCount());
        entry = e;
        return;
    }
    if (!keyStore)
        return;
    // The store lock is taken inside the dictionary lock, fixing the order dictionary then store.
    qorlLockGuard store(&keyStore->mutex);
    // Only LOAD_OR_CREATE goes on for a key the store does not have; every other mode returns with
    // no entry.
    if (mode != LOAD_OR_CREATE && !keyStore->existsKey(keyId->getPath(), keyId->getName()))
        return;
    e = new (std::nothrow) qorlActiveKeyEntry_c;
    if (e && !e->usable()) {
        delete e;
        e = nullptr;
    }
    if (!e) {
        qorlDebug(label, 32, "cannot allocate memory for active key entry.");
        return;
    }
    // A failed init has already cleared both keys, so deleting the entry is enough.
    if (!e->init(this, keyId)) {
        delete e;
        return;
    }
    // Anything other than 1 is a failure. Init had already loaded the keys into the store, so they
    // are taken out before the entry is freed.
    if (activeKeys->enter(hash, e) != 1) {
        qorlDebug(label, 32, "cannot allocate memory for active key entry.");
        unloadKeys(keyStore, e);
        delete e;
        return;
    }
    entry = e;
    qorlDebug(label, 16, "New Active key created: %u %s, ref count: %d", ident(e),
              keyId->getFullName() ? keyId->getFullName() : "", 1);
}

/* ---- reserved names ---- */

namespace {

// An empty string is not all digits: "0042" gives true, "" and "-1" give false.
bool allDigits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// For "a.local_shadow" with ".local_shadow", n = 14 and m = 13, so the comparison starts at offset
// 1.
bool endsWith(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

}  // namespace

// A null name is never reserved. Any name ending in ".local_shadow" is reserved because init names
// each shadow key that way.
bool qorlIsReservedKeyName(const char *path, const char *name)
{
    if (!name)
        return false;
    if (!keyToolNameAcceptable(path, name) || endsWith(name, ".local_shadow"))
        return true;
    /* A channel buffer's landing key: "tmp/" and decimal digits as the
     * full name. */
    if (path)
        return strcmp(path, "tmp") == 0 && allDigits(name);
    // With no path, the name carries the prefix itself: "tmp/17" is reserved, while "tmp/" and
    // "tmp/1a" are not.
    return strncmp(name, "tmp/", 4) == 0 && allDigits(name + 4);
}

/* ---- start-up ---- */

qorlActiveKeyManager_c *qorlActiveKeyManagerInit()
{
    // Only allocates; qorlActiveKeyManagerPostInit must run before the manager is used.
    g_qorlActiveKeyManager = new (std::nothrow) qorlActiveKeyManager_c;
    return g_qorlActiveKeyManager;
}

int qorlActiveKeyManagerPostInit(QUORAL_initAttrib_c *attrib)
{
    qorlActiveKeyManager_c *m = g_qorlActiveKeyManager;
    if (!m)
        return 0;
    // When the dictionary cannot be made, the manager is freed and the global cleared, so later
    // code sees no manager at all.
    if (!m->init()) {
        delete m;
        g_qorlActiveKeyManager = nullptr;
        return 0;
    }
    // Without attributes, the directory is QUORAL_DEFAULT_DB_NAME.
    const char *dir = attrib ? attrib->getDatabaseDirectory() : QUORAL_DEFAULT_DB_NAME;
    qorlMesg(nullptr, "Database Directory: %s", dir);
    keyToolManager_c *store = new (std::nothrow) keyToolManager_c(dir);
    // On this failure the manager stays, but with a null keyStore: lookups work, and
    // loadKeyFromKeyTool returns no new entries.
    if (!store || !store->usable()) {
        delete store;
        return 0;
    }
    m->keyStore = store;
    return 1;
}
