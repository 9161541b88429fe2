/*
 * QUORAL_zelKey_c.cpp: key handles, and the file helpers of import and
 * export.
 *
 * Every operation holds a reference on the key's entry for its own length
 * (a direct access until releaseDirect), so the entry and its locks outlive
 * the operation even when the key's last handle is undefined meanwhile.
 */
#include "QUORAL_zelKey_c.h"

#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

const char *const invalidText = "key is no longer valid.";

void setStatus(QUORAL_zelKey_c::status_t *status, QUORAL_zelKey_c::status_t value)
{
    if (status)
        *status = value;
}

/* A reference on the handle's entry for one operation. */
class heldKey {
public:
    explicit heldKey(const md5Key_c &hash)
        : hash_(hash), entry(g_qorlActiveKeyManager ? g_qorlActiveKeyManager->hold(hash) : nullptr)
    {
    }
    ~heldKey()
    {
        if (entry)
            g_qorlActiveKeyManager->release(hash_);
    }
    /* Keeps the reference beyond this object (direct access). */
    void keep() { entry = nullptr; }
    /* True when the key is gone: KEY_INVALID, the message under label and
     * a zero size through size (when given). */
    bool missing(QUORAL_zelKey_c::status_t *status, const char *label, int *size = nullptr)
    {
        if (entry)
            return false;
        if (size)
            *size = 0;
        setStatus(status, QUORAL_zelKey_c::KEY_INVALID);
        qorlMesg(label, "%s", invalidText);
        return true;
    }
    heldKey(const heldKey &) = delete;
    heldKey &operator=(const heldKey &) = delete;

private:
    md5Key_c hash_;

public:
    qorlActiveKeyEntry_c *entry;
};

/* One of an entry's key locks for a scope, taken through its traced calls. */
class keyLock {
public:
    typedef void (qorlActiveKeyEntry_c::*op_t)();
    keyLock(qorlActiveKeyEntry_c *e, op_t lock, op_t unlock) : e_(e), unlock_(unlock) { (e_->*lock)(); }
    ~keyLock() { release(); }
    void release()
    {
        if (e_) {
            (e_->*unlock_)();
            e_ = nullptr;
        }
    }
    keyLock(const keyLock &) = delete;
    keyLock &operator=(const keyLock &) = delete;

private:
    qorlActiveKeyEntry_c *e_;
    op_t unlock_;
};

#define SHADOW_LOCK(e) \
    keyLock(e, &qorlActiveKeyEntry_c::lockShadowBuffer, &qorlActiveKeyEntry_c::unLockShadowBuffer)
#define SWAP_LOCK(e) \
    keyLock(e, &qorlActiveKeyEntry_c::lockSimultaneousSwap, &qorlActiveKeyEntry_c::unLockSimultaneousSwap)
#define TRUE_LOCK(e) keyLock(e, &qorlActiveKeyEntry_c::lockTrueKey, &qorlActiveKeyEntry_c::unLockTrueKey)

keyToolManager_c *store()
{
    return g_qorlActiveKeyManager->keyStore;
}

/* A size and its buffer as a caller passes them: the size given, not
 * negative, and a buffer whenever the size is positive. */
bool sizedInput(const char *buffer, const int *size)
{
    return size && *size >= 0 && (buffer || *size == 0);
}

/* A meta size as a caller passes it to put, import or setMeta: not
 * negative (absent only where optional).  Null meta data of any size stand
 * for empty meta data. */
bool metaSizeInput(const int *metaSize, bool optional)
{
    return metaSize ? *metaSize >= 0 : optional;
}

}  // namespace

/* ---- file helpers ---- */

/* Opens a regular file for reading, or answers -1 at once: a named pipe,
 * a device or a directory is not waited on nor read.  sizeOut: its size. */
static int openRegularFile(const char *path, long long *sizeOut)
{
    if (!path)
        return -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    *sizeOut = (long long)st.st_size;
    return fd;
}

long long qorlSizeOfFile(const char *path)
{
    long long size = -1;
    int fd = openRegularFile(path, &size);
    if (fd < 0)
        return -1;
    close(fd);
    return size;
}

int qorlLoadFile(const char *path, char *buffer, int length)
{
    long long size = 0;
    if (!buffer || length <= 0)
        return 0;
    int fd = openRegularFile(path, &size);
    if (fd < 0)
        return 0;
    int done = 0;
    while (done < length) {
        ssize_t got = read(fd, buffer + done, (size_t)(length - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += (int)got;
    }
    close(fd);
    return done == length ? 1 : 0;
}

int qorlSaveFile(const char *path, const char *data, int length)
{
    if (!path)
        return 0;
    FILE *f = fopen(path, "w");
    if (!f)
        return 0;
    bool ok = length > 0 && data && fwrite(data, (size_t)length, 1, f) == 1;
    ok = fclose(f) == 0 && ok;
    return ok ? 1 : 0;
}

/* ---- QUORAL_zelKey_c ---- */

QUORAL_zelKey_c::QUORAL_zelKey_c() : holdsReference_(0), direct_(0), directThread_() {}

QUORAL_zelKey_c::~QUORAL_zelKey_c()
{
    if (direct_ && pthread_equal(directThread_, pthread_self()))
        releaseDirect(nullptr);
    undefine();
}

void QUORAL_zelKey_c::copyIn(char *value, int *size, char *meta, int *metaSize, status_t *status,
                             QUORAL_zelKeyBlocking_t blocking, QUORAL_zelKeyTrigger_t trigger,
                             const char *file, const char *label)
{
    int fileSize = 0;
    if (file) {
        if (!size)
            size = &fileSize;
    } else if (!sizedInput(value, size)) {
        setStatus(status, KEY_FAILED);
        return;
    }
    if (!metaSizeInput(metaSize, true)) {
        setStatus(status, KEY_FAILED);
        return;
    }
    heldKey held(hashId);
    qorlActiveKeyEntry_c *e = held.entry;
    if (held.missing(status, label, size))
        return;

    keyLock shadow = SHADOW_LOCK(e);
    /* A value that, with its meta data, no data message can carry is
     * refused before anything is sized (the meta data the put keeps are
     * checked once the key is locked). */
    long long givenMeta = metaSize && meta ? *metaSize : 0;
    if (file) {
        long long length = qorlSizeOfFile(file);
        if (length < 0 || !qorlWireDataFits(length, givenMeta)) {
            shadow.release();
            qorlMesg(label, "Cannot import file: %s.", file);
            *size = 0;
            setStatus(status, KEY_FAILED);
            return;
        }
        *size = (int)length;
    } else if (!qorlWireDataFits(*size, givenMeta)) {
        shadow.release();
        *size = 0;
        setStatus(status, KEY_FAILED);
        return;
    }
    {
        qorlLockGuard st(&store()->mutex);
        if (!e->shadowKey->alloc(*size)) {
            st.unlock();
            qorlMesg(label, "memory allocation in database failed.");
            *size = 0;
            setStatus(status, KEY_FAILED);
            return;
        }
    }
    if (file) {
        if (!qorlLoadFile(file, e->shadowKey->getData(), *size)) {
            qorlMesg(label, "Unable to import file: %s.", file);
            {
                qorlLockGuard st(&store()->mutex);
                e->shadowKey->trash();
            }
            *size = 0;
            setStatus(status, KEY_FAILED);
            return;
        }
    } else if (*size > 0) {
        memcpy(e->shadowKey->getData(), value, (size_t)*size);
    }

    keyLock swap = SWAP_LOCK(e);
    keyLock truth = TRUE_LOCK(e);
    if (!metaSize && !qorlWireDataFits(*size, e->trueKey->getMetaSize())) {
        {
            qorlLockGuard st(&store()->mutex);
            e->shadowKey->trash();
        }
        *size = 0;
        setStatus(status, KEY_FAILED);
        return;
    }
    /* The meta data the new value carries: the caller's, or the current ones
     * (so that they survive the exchange).  Either copy failing leaves the
     * key as it was. */
    int copied = metaSize ? e->shadowKey->setMeta(meta, *metaSize)
                          : e->shadowKey->setMeta(e->trueKey->getMeta(), e->trueKey->getMetaSize());
    if (!copied) {
        setStatus(status, KEY_FAILED);
        return;
    }
    {
        qorlLockGuard st(&store()->mutex);
        store()->swapContents(e->trueKey, e->shadowKey);
    }
    qorlAcknowledgements_c acks;
    g_qorlActiveKeyManager->dispatch(e, nullptr, 1, blocking == KEY_BLOCKING ? &acks : nullptr, trigger);
    {
        qorlLockGuard st(&store()->mutex);
        e->trueKey->stampAuxTime();
        e->setTimeStamp(e->trueKey->getAuxTimeStamp());
    }
    /* The acknowledgements are awaited with none of the key's locks held. */
    truth.release();
    swap.release();
    shadow.release();
    /* KEY_FAILED after a blocking put: stored here, not confirmed there. */
    setStatus(status, acks.await() ? KEY_OK : KEY_FAILED);
}

void QUORAL_zelKey_c::put(char *value, int *size, char *meta, int *metaSize, status_t *status,
                          QUORAL_zelKeyBlocking_t blocking, QUORAL_zelKeyTrigger_t trigger)
{
    copyIn(value, size, meta, metaSize, status, blocking, trigger, nullptr, "QUORAL_zelKey_c::put");
}

void QUORAL_zelKey_c::put(char *value, int *size, status_t *status, QUORAL_zelKeyBlocking_t blocking,
                          QUORAL_zelKeyTrigger_t trigger)
{
    copyIn(value, size, nullptr, nullptr, status, blocking, trigger, nullptr, "QUORAL_zelKey_c::put");
}

void QUORAL_zelKey_c::import(char *fileName, int *size, char *meta, int *metaSize, status_t *status,
                             QUORAL_zelKeyBlocking_t blocking, QUORAL_zelKeyTrigger_t trigger)
{
    if (!fileName) {
        setStatus(status, KEY_FAILED);
        return;
    }
    copyIn(nullptr, size, meta, metaSize, status, blocking, trigger, fileName,
           "QUORAL_zelKey_c::import");
}

void QUORAL_zelKey_c::import(char *fileName, int *size, status_t *status,
                             QUORAL_zelKeyBlocking_t blocking, QUORAL_zelKeyTrigger_t trigger)
{
    import(fileName, size, nullptr, nullptr, status, blocking, trigger);
}

void QUORAL_zelKey_c::exportFile(char *fileName, status_t *status)
{
    heldKey held(hashId);
    if (held.missing(status, "QUORAL_zelKey_c::export"))
        return;
    keyLock truth = TRUE_LOCK(held.entry);
    keyToolKey_c *k = held.entry->trueKey;
    setStatus(status, qorlSaveFile(fileName, k->getData(), k->getDataSize()) ? KEY_OK : KEY_FAILED);
}

/* get and getMeta: copy what fits, report the size when it all fits. */
static void copyOut(const md5Key_c &hash, bool metaData, char *buffer, int *length,
                    QUORAL_zelKey_c::status_t *status, const char *label)
{
    if (!sizedInput(buffer, length)) {
        setStatus(status, QUORAL_zelKey_c::KEY_FAILED);
        return;
    }
    heldKey held(hash);
    if (held.missing(status, label, length))
        return;
    keyLock truth = TRUE_LOCK(held.entry);
    keyToolKey_c *k = held.entry->trueKey;
    const char *data = metaData ? k->getMeta() : k->getData();
    int size = metaData ? k->getMetaSize() : k->getDataSize();
    if (*length >= size) {
        *length = size;
        setStatus(status, QUORAL_zelKey_c::KEY_OK);
    } else {
        setStatus(status, QUORAL_zelKey_c::KEY_BUFFER_TOO_SMALL);
    }
    if (*length > 0)
        memcpy(buffer, data, (size_t)*length);
}

void QUORAL_zelKey_c::get(char *buffer, int *length, status_t *status)
{
    copyOut(hashId, false, buffer, length, status, "QUORAL_zelKey_c::get");
}

void QUORAL_zelKey_c::getMeta(char *buffer, int *length, status_t *status)
{
    copyOut(hashId, true, buffer, length, status, "QUORAL_zelKey_c::getMeta");
}

static void sizeOut(const md5Key_c &hash, bool metaData, int *size, QUORAL_zelKey_c::status_t *status,
                    const char *label)
{
    if (!size) {
        setStatus(status, QUORAL_zelKey_c::KEY_FAILED);
        return;
    }
    heldKey held(hash);
    if (held.missing(status, label, size))
        return;
    keyLock truth = TRUE_LOCK(held.entry);
    keyToolKey_c *k = held.entry->trueKey;
    *size = metaData ? k->getMetaSize() : k->getDataSize();
    setStatus(status, QUORAL_zelKey_c::KEY_OK);
}

void QUORAL_zelKey_c::getSize(int *size, status_t *status)
{
    sizeOut(hashId, false, size, status, "QUORAL_zelKey_c::getSize");
}

void QUORAL_zelKey_c::getMetaSize(int *size, status_t *status)
{
    sizeOut(hashId, true, size, status, "QUORAL_zelKey_c::getMetaSize");
}

void QUORAL_zelKey_c::setMeta(char *meta, int *metaSize, status_t *status)
{
    if (!metaSizeInput(metaSize, false)) {
        setStatus(status, KEY_FAILED);
        return;
    }
    heldKey held(hashId);
    if (held.missing(status, "QUORAL_zelKey_c::setMeta", metaSize))
        return;
    keyLock truth = TRUE_LOCK(held.entry);
    /* Meta data that, with the value, no data message could carry. */
    if (!qorlWireDataFits(held.entry->trueKey->getDataSize(), meta ? *metaSize : 0) ||
        !held.entry->trueKey->setMeta(meta, *metaSize)) {
        *metaSize = 0;
        setStatus(status, KEY_FAILED);
        return;
    }
    setStatus(status, KEY_OK);
}

void QUORAL_zelKey_c::getAutoAlloc(char *&buffer, int *size, status_t *status)
{
    const char *label = "QUORAL_zelKey_c::getAutoAlloc";
    if (!size) {
        setStatus(status, KEY_FAILED);
        return;
    }
    heldKey held(hashId);
    if (held.missing(status, label, size)) {
        buffer = nullptr;
        return;
    }
    keyLock truth = TRUE_LOCK(held.entry);
    keyToolKey_c *k = held.entry->trueKey;
    int n = k->getDataSize();
    qorlDebug(label, 4, "TRUE SIZE: %d\n", n);
    if (n == 0) {
        buffer = nullptr;
        *size = 0;
        setStatus(status, KEY_OK);
        return;
    }
    char *copy = new (std::nothrow) char[n];
    if (!copy) {
        *size = 0;
        setStatus(status, KEY_FAILED);
        return;
    }
    memcpy(copy, k->getData(), (size_t)n);
    buffer = copy;
    *size = n;
    setStatus(status, KEY_OK);
}

void QUORAL_zelKey_c::beginDirect(char *&pointer, int *size, status_t *status, bool resize)
{
    const char *label = resize ? "QUORAL_zelKey_c::allocDirect" : "QUORAL_zelKey_c::getDirect";
    /* A second direct access on one handle would wait for itself. */
    if (!size || (resize && *size < 0) || direct_) {
        setStatus(status, KEY_FAILED);
        return;
    }
    heldKey held(hashId);
    qorlActiveKeyEntry_c *e = held.entry;
    if (held.missing(status, label, size))
        return;
    e->lockTrueKey();
    status_t result = KEY_OK;
    bool owned;
    {
        /* The application writes the value in place: never one that a
         * message still being written holds. */
        qorlLockGuard st(&store()->mutex);
        owned = e->trueKey->own();
        if (!owned || (resize && !e->trueKey->alloc(*size)))
            result = KEY_FAILED;
    }
    /* Without a block of its own the application gets no bytes to write. */
    pointer = owned ? e->trueKey->getData() : nullptr;
    *size = owned ? e->trueKey->getDataSize() : 0;
    /* The reference and the true-key lock stay until releaseDirect. */
    e->keepTrueKeyForApplication();
    held.keep();
    direct_ = 1;
    directThread_ = pthread_self();
    setStatus(status, result);
}

void QUORAL_zelKey_c::getDirect(char *&pointer, int *size, status_t *status)
{
    beginDirect(pointer, size, status, false);
}

void QUORAL_zelKey_c::allocDirect(char *&pointer, int *size, status_t *status)
{
    beginDirect(pointer, size, status, true);
}

void QUORAL_zelKey_c::releaseDirect(status_t *status)
{
    if (!direct_ || !pthread_equal(directThread_, pthread_self())) {
        setStatus(status, KEY_FAILED);
        return;
    }
    qorlActiveKeyEntry_c *e = nullptr;
    g_qorlActiveKeyManager->findActiveKey(hashId, e, QORL_TAKE_LOCK);
    direct_ = 0;
    e->unLockTrueKey();
    g_qorlActiveKeyManager->release(hashId);
    setStatus(status, KEY_OK);
}

void QUORAL_zelKey_c::commit(status_t *status)
{
    heldKey held(hashId);
    if (held.missing(status, "QUORAL_zelKey_c::commit"))
        return;
    keyLock truth = TRUE_LOCK(held.entry);
    setStatus(status, held.entry->trueKey->commit() ? KEY_OK : KEY_FAILED);
}

void QUORAL_zelKey_c::deliver(status_t *status, QUORAL_zelKeyBlocking_t blocking,
                              QUORAL_zelKeyTrigger_t trigger)
{
    doDeliver(status, 1, blocking == KEY_BLOCKING ? 1 : 0, trigger);
}

void QUORAL_zelKey_c::deliverIncludingPassive(status_t *status, QUORAL_zelKeyBlocking_t blocking,
                                              QUORAL_zelKeyTrigger_t trigger)
{
    doDeliver(status, 0, blocking == KEY_BLOCKING ? 1 : 0, trigger);
}

void QUORAL_zelKey_c::doDeliver(status_t *status, int leaveOutPassive, int acknowledge,
                                QUORAL_zelKeyTrigger_t trigger)
{
    heldKey held(hashId);
    if (held.missing(status, "QUORAL_zelKey_c::doDirect"))
        return;
    qorlAcknowledgements_c acks;
    {
        keyLock swap = SWAP_LOCK(held.entry);
        keyLock truth = TRUE_LOCK(held.entry);
        g_qorlActiveKeyManager->dispatch(held.entry, nullptr, leaveOutPassive, acknowledge ? &acks : nullptr,
                                         trigger);
    }
    setStatus(status, acks.await() ? KEY_OK : KEY_FAILED);
}

void QUORAL_zelKey_c::trigger(callback_t callback, void *userData)
{
    heldKey held(hashId);
    if (!held.entry) {
        qorlMesg("QUORAL_zelKey_c::trigger", "key is no longer valid. Trigger will not be set.");
        return;
    }
    held.entry->setCallback(callback, userData, this);
}

QUORAL_zelKeyId_c QUORAL_zelKey_c::getKeyId()
{
    return keyId;
}

void QUORAL_zelKey_c::undefine()
{
    if (direct_) {
        /* The thread in direct access holds the key's true-key lock. */
        qorlDebug("QUORAL_zelKey_c::undefine", 4, "Key is in direct access; release it first.");
        return;
    }
    if (!g_qorlActiveKeyManager)
        return;
    {
        heldKey held(hashId);
        if (held.entry)
            held.entry->clearCallback(this);
    }
    if (holdsReference_) {
        holdsReference_ = 0;
        g_qorlActiveKeyManager->deref(hashId, QORL_TAKE_LOCK);
    }
}
