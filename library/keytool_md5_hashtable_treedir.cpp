/*
 * keytool_md5_hashtable_treedir.cpp: the on-disk key store.
 *
 * Commit protocol (every key, new or stored), all of it under the store
 * lock (an exclusive flock on the root directory):
 *   write R/P/N._meta_ (new header and meta) and then R/P/N_ (new value),
 *   each written, flushed, synced and closed with every result checked;
 *   1. R/P/N._meta  -> R/P/N._savemeta  (when a meta file exists)
 *   2. R/P/N._meta_ -> R/P/N._meta
 *   3. R/P/N        -> saved data file  (when a data file exists)
 *   4. R/P/N_       -> R/P/N
 *   5. remove the saved data file, then the saved meta file.
 * A failure undoes the steps before it and removes the temporary files, so
 * the previous files stay as they were.
 *
 * Recovery runs only on a load that holds the store lock itself, so only on
 * what a commit that died left behind:
 *   temporary meta present (died before step 2): roll forward when it is
 *     complete and the temporary data file holds exactly the size it names,
 *     else put a saved meta file back and delete the leftovers;
 *   saved meta present, no temporary meta (died after step 2): the meta
 *     file is the new, complete one; finish with the temporary data file
 *     when it matches, done when the data file in place matches, else roll
 *     back to the saved files;
 *   neither: a temporary data file is moved into place only where no data
 *     file is (a first commit that died after step 2) and matches the meta
 *     file; every other leftover is deleted and the key kept as it is.
 * A load that cannot take the lock within the bound reads the files as they
 * stand and touches no temporary or saved file.
 */
#include "keytool_md5_hashtable_treedir.h"

#include "qorl_time.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

namespace {

const int maxText = 511;

bool endsWith(const char *s, size_t n, const char *suffix)
{
    size_t m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

/* Every component of text ('/'-separated) is non-empty, not "." and not "..";
 * with last set, the final component must not end like one of another key's
 * files. */
bool componentsAcceptable(const char *text, bool last)
{
    const char *p = text;
    for (;;) {
        const char *slash = strchr(p, '/');
        size_t n = slash ? (size_t)(slash - p) : strlen(p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (!slash) {
            if (last) {
                static const char *const reserved[] = {"_", "._meta", "._meta_", "._savemeta",
                                                       ".save", "._save"};
                for (const char *suffix : reserved)
                    if (endsWith(p, n, suffix))
                        return false;
            }
            return true;
        }
        p = slash + 1;
    }
}

}  // namespace

bool keyToolNameAcceptable(const char *path, const char *name)
{
    if (!name || strlen(name) > maxText)
        return false;
    if (path && (strlen(path) > maxText || !componentsAcceptable(path, false)))
        return false;
    return componentsAcceptable(name, true);
}

namespace {

/* The file names of one key, composed in full (never cut). */
class keyFiles {
public:
    keyFiles(const char *root, const char *path, const char *name)
    {
        bool hasPath = path && *path;
        size_t base = strlen(root) + 1 + (hasPath ? strlen(path) + 1 : 0) + strlen(name);
        size_t each = base + 16;
        buf_ = new (std::nothrow) char[6 * each];
        if (!buf_)
            return;
        data = buf_;
        if (hasPath)
            snprintf(data, each, "%s/%s/%s", root, path, name);
        else
            snprintf(data, each, "%s/%s", root, name);
        meta = buf_ + each;
        tmpMeta = buf_ + 2 * each;
        tmpData = buf_ + 3 * each;
        saveMeta = buf_ + 4 * each;
        saveData = buf_ + 5 * each;
        withSuffix(meta, "._meta");
        withSuffix(tmpMeta, "._meta_");
        withSuffix(tmpData, "_");
        withSuffix(saveMeta, "._savemeta");
        withSuffix(saveData, hasPath ? ".save" : "._save");
    }
    ~keyFiles() { delete[] buf_; }
    /* out = the data file's name and suffix (each slot has room for it) */
    void withSuffix(char *out, const char *suffix)
    {
        size_t n = strlen(data);
        memcpy(out, data, n);
        strcpy(out + n, suffix);
    }
    keyFiles(const keyFiles &) = delete;
    keyFiles &operator=(const keyFiles &) = delete;
    bool ok() const { return buf_ != nullptr; }

    char *data = nullptr, *meta = nullptr, *tmpMeta = nullptr, *tmpData = nullptr,
         *saveMeta = nullptr, *saveData = nullptr;

private:
    char *buf_ = nullptr;
};

bool exists(const char *file)
{
    struct stat st;
    return lstat(file, &st) == 0;
}

/* A file opened for reading, closed with the object; fd is -1 unless it
 * is a regular file (its size then in size). */
class regularFile {
public:
    explicit regularFile(const char *file) : fd(open(file, O_RDONLY))
    {
        struct stat st = {};
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            fd = -1;
        }
        size = fd >= 0 ? (long long)st.st_size : 0;
    }
    ~regularFile()
    {
        if (fd >= 0)
            close(fd);
    }
    regularFile(const regularFile &) = delete;
    regularFile &operator=(const regularFile &) = delete;

    /* Reads exactly n bytes from the current offset. */
    bool read(char *out, long long n)
    {
        long long got = 0;
        while (got < n) {
            ssize_t r = ::read(fd, out + got, (size_t)(n - got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += r;
        }
        return got == n;
    }

    int fd;
    long long size;
};

/* Reads a whole regular file of at most limit bytes into a new buffer. */
char *readWhole(const char *file, long long limit, long long *length, bool *failed)
{
    *failed = true;
    *length = 0;
    regularFile f(file);
    if (f.fd < 0 || f.size > limit)
        return nullptr;
    char *buf = new (std::nothrow) char[(size_t)f.size + 1];
    if (!buf)
        return nullptr;
    if (!f.read(buf, f.size)) {
        delete[] buf;
        return nullptr;
    }
    buf[f.size] = '\0';
    *length = f.size;
    *failed = false;
    return buf;
}

bool parseInt(const char *&p, const char *end, int *out)
{
    while (p < end && isspace((unsigned char)*p))
        p++;
    if (p >= end || !(isdigit((unsigned char)*p) || *p == '-' || *p == '+'))
        return false;
    char *stop = nullptr;
    errno = 0;
    long v = strtol(p, &stop, 10);
    if (stop == p || stop > end || errno == ERANGE || v < -2147483647L - 1 || v > 2147483647L)
        return false;
    *out = (int)v;
    p = stop;
    return true;
}

bool parseDouble(const char *&p, const char *end, double *out)
{
    while (p < end && isspace((unsigned char)*p))
        p++;
    if (p >= end)
        return false;
    char *stop = nullptr;
    double v = strtod(p, &stop);
    if (stop == p || stop > end)
        return false;
    *out = v;
    p = stop;
    return true;
}

/* The meta file's header and meta bytes.  False when it cannot be read or
 * parsed, or holds fewer meta bytes than its header says. */
bool readMetaFile(const char *file, int *size, double *stamp, double *auxStamp, char **meta,
                  int *metaSize)
{
    long long length;
    bool failed;
    char *buf = readWhole(file, 0x7fffffffLL, &length, &failed);
    if (failed)
        return false;
    const char *p = buf, *end = buf + length;
    bool ok = parseInt(p, end, size) && parseDouble(p, end, stamp) &&
              parseDouble(p, end, auxStamp) && parseInt(p, end, metaSize) && p < end &&
              isspace((unsigned char)*p) && *size >= 0 && *metaSize >= 0;
    if (ok) {
        p++; /* the separating space */
        ok = end - p >= *metaSize;
    }
    *meta = nullptr;
    if (ok && *metaSize > 0) {
        *meta = new (std::nothrow) char[*metaSize];
        if (*meta)
            memcpy(*meta, p, (size_t)*metaSize);
        else
            ok = false;
    }
    delete[] buf;
    return ok;
}

/* ---- the store lock ---- */

/* Every wait for the store lock ends after this long. */
const long lockWaitMs = 60000;

/* One blocking flock on a thread of its own, so that the caller's wait is
 * bounded.  Whichever side comes second frees the record; a waiter that gave
 * up leaves the descriptor to the thread, which closes it (dropping a lock
 * taken too late). */
struct lockWait {
    std::mutex mutex;
    std::condition_variable cond;
    int fd;
    int rc = -1;
    bool done = false;
    bool abandoned = false;
};

void *lockWaiter(void *arg)
{
    lockWait *w = static_cast<lockWait *>(arg);
    int rc;
    while ((rc = flock(w->fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    std::unique_lock<std::mutex> guard(w->mutex);
    w->rc = rc;
    w->done = true;
    if (w->abandoned) {
        guard.unlock();
        close(w->fd);
        delete w;
        return nullptr;
    }
    w->cond.notify_one();
    return nullptr;
}

/* flock(fd, LOCK_EX) within waitMs; false (fd then given up to the waiting
 * thread or closed) when it was not taken. */
bool lockBounded(int fd, long waitMs)
{
    lockWait *w = new (std::nothrow) lockWait;
    if (!w) {
        close(fd);
        return false;
    }
    w->fd = fd;
    /* A plain thread: the store serves processes that never activate the
     * thread library of the runtime. */
    pthread_t thread;
    if (pthread_create(&thread, NULL, lockWaiter, w) != 0) {
        delete w;
        close(fd);
        return false;
    }
    pthread_detach(thread);
    std::unique_lock<std::mutex> guard(w->mutex);
    w->cond.wait_for(guard, std::chrono::milliseconds(waitMs), [w] { return w->done; });
    if (!w->done) {
        w->abandoned = true;
        return false;
    }
    guard.unlock();
    int rc = w->rc;
    delete w;
    if (rc != 0)
        close(fd);
    return rc == 0;
}

/* The store lock: an exclusive advisory lock on the root directory, held
 * for the object's life.  Each holder opens the directory itself, so the
 * lock excludes other processes sharing the store and other threads of this
 * one alike. */
class storeLock {
public:
    /* No root: no lock, and none is needed. */
    storeLock(const char *root, long waitMs) : fd_(root ? open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1)
    {
        if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno != EWOULDBLOCK)
            close(fd_);
        else if (lockBounded(fd_, waitMs))
            return;
        fd_ = -1; /* lockBounded gave the descriptor up */
    }
    ~storeLock()
    {
        if (fd_ >= 0)
            close(fd_); /* drops the lock */
    }
    storeLock(const storeLock &) = delete;
    storeLock &operator=(const storeLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

/* ---- recovery ---- */

/* The value size a complete meta file names, or -1 (absent, cut short or
 * not a meta file). */
int metaFileSize(const char *file)
{
    int size = 0, metaSize = 0;
    double stamp, auxStamp;
    char *meta = nullptr;
    if (!exists(file) || !readMetaFile(file, &size, &stamp, &auxStamp, &meta, &metaSize))
        return -1;
    delete[] meta;
    return size;
}

/* The data file holds exactly size bytes. */
bool holdsSize(const char *file, int size)
{
    struct stat st;
    return size >= 0 && lstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (off_t)size;
}

/* from -> to when from exists (replacing to). */
void moveIfThere(const char *from, const char *to)
{
    if (exists(from))
        rename(from, to);
}

/* Finishes or rolls back what a dead commit of one key left (the caller
 * holds the store lock, so no commit is running). */
void recover(const keyFiles &f)
{
    if (exists(f.tmpMeta)) {
        int size = metaFileSize(f.tmpMeta);
        if (size >= 0 && holdsSize(f.tmpData, size)) {
            moveIfThere(f.meta, f.saveMeta);
            rename(f.tmpMeta, f.meta);
            moveIfThere(f.data, f.saveData);
            rename(f.tmpData, f.data);
        } else {
            if (!exists(f.meta))
                moveIfThere(f.saveMeta, f.meta);
            if (!exists(f.data))
                moveIfThere(f.saveData, f.data);
        }
    } else if (exists(f.saveMeta)) {
        int size = metaFileSize(f.meta);
        if (size >= 0 && holdsSize(f.tmpData, size)) {
            moveIfThere(f.data, f.saveData);
            rename(f.tmpData, f.data);
        } else if (!(size >= 0 && !exists(f.tmpData) && holdsSize(f.data, size))) {
            rename(f.saveMeta, f.meta);
            if (exists(f.saveData))
                rename(f.saveData, f.data);
        }
    } else if (!exists(f.data)) {
        if (holdsSize(f.tmpData, metaFileSize(f.meta)))
            rename(f.tmpData, f.data);
        else
            moveIfThere(f.saveData, f.data);
    }
    unlink(f.tmpMeta);
    unlink(f.tmpData);
    unlink(f.saveData);
    unlink(f.saveMeta);
}

/* Writes the pieces to a new file; every write, the flush, the sync and the
 * close are checked.  A file that fails is removed. */
bool writeFile(const char *file, const char *a, size_t na, const char *b, size_t nb)
{
    FILE *f = fopen(file, "w");
    if (!f)
        return false;
    bool ok = (na == 0 || fwrite(a, 1, na, f) == na) && (nb == 0 || fwrite(b, 1, nb, f) == nb);
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok)
        unlink(file);
    return ok;
}

void cannotWrite(const char *file)
{
    fprintf(stderr, "keyToolManager: Cannot write to %s\nCommit aborted.\n", file);
    fflush(stderr);
}

void cannotRename(const char *from, const char *to)
{
    fprintf(stderr, "keyToolManager: Cannot rename %s to %s\nCommit aborted.\n", from, to);
    fflush(stderr);
}

/* Makes one directory; 0, -1 failure, -2 exists and is no directory. */
int makeOne(const char *dir, const char *format)
{
    struct stat st;
    if (stat(dir, &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : -2;
    printf(format, dir);
    fflush(stdout);
    if (mkdir(dir, 0777) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

}  // namespace

int makeDir(const char *path)
{
    if (!path)
        return -1;
    size_t n = strlen(path);
    char *walked = new (std::nothrow) char[n + 1];
    if (!walked)
        return -1;
    int result = 0;
    for (size_t i = 0; i < n && result == 0; i++) {
        if (path[i] != '/')
            continue;
        if (i == 0 || path[i - 1] == '/')
            continue; /* an empty component adds only its '/' */
        memcpy(walked, path, i);
        walked[i] = '\0';
        result = makeOne(walked, "MAKE %s\n");
    }
    if (result == 0 && n > 0 && path[n - 1] != '/')
        result = makeOne(path, "MAKE: %s\n");
    delete[] walked;
    return result;
}

int gentlerWrite(const char *data, int n, FILE *file)
{
    const int piece = 262144;
    int done = 0;
    while (n - done >= piece) {
        if (fwrite(data + done, 1, piece, file) != (size_t)piece)
            return 0;
        done += piece;
        qorlTickPause(10);
    }
    if (n - done > 0 && fwrite(data + done, 1, (size_t)(n - done), file) != (size_t)(n - done))
        return 0;
    return 1;
}

/* ---- value blocks ---- */

namespace {

/* In front of a value's bytes: the references to its block. */
struct valueHead {
    std::atomic<int> references;
};
const size_t kValueHead = (sizeof(valueHead) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

valueHead *headOf(char *data)
{
    return reinterpret_cast<valueHead *>(data - kValueHead);
}

/* Whether a message still holds the block (it must not change). */
bool valueShared(char *data)
{
    return data && headOf(data)->references.load(std::memory_order_acquire) > 1;
}

}  // namespace

char *keyToolValueNew(int n)
{
    void *block = ::operator new(kValueHead + (size_t)n, std::nothrow);
    if (!block)
        return nullptr;
    new (block) valueHead{{1}};
    return static_cast<char *>(block) + kValueHead;
}

void keyToolValueHold(char *data)
{
    if (data)
        headOf(data)->references.fetch_add(1, std::memory_order_relaxed);
}

void keyToolValueRelease(char *data)
{
    if (!data || headOf(data)->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    valueHead *head = headOf(data);
    head->~valueHead();
    ::operator delete(head);
}

/* ---- keyEntity_c ---- */

keyEntity_c::keyEntity_c()
    : data(nullptr), size(0), capacity(0), path(""), name(""), meta(nullptr), metaSize(0),
      timeStamp(0.0), auxTimeStamp(0.0), newFlag(1)
{
}

keyEntity_c *keyEntity_c::create(const char *keyPath, const char *keyName)
{
    if (!keyPath)
        keyPath = "";
    size_t p = strnlen(keyPath, 511), n = strnlen(keyName, 511);
    void *block = ::operator new(sizeof(keyEntity_c) + p + n + 2, std::nothrow);
    if (!block)
        return nullptr;
    keyEntity_c *e = new (block) keyEntity_c;
    char *names = reinterpret_cast<char *>(e + 1);
    memcpy(names, keyPath, p);
    names[p] = '\0';
    memcpy(names + p + 1, keyName, n);
    names[p + 1 + n] = '\0';
    e->path = names;
    e->name = names + p + 1;
    return e;
}

keyEntity_c::~keyEntity_c()
{
    keyToolValueRelease(data);
    delete[] meta;
}

double keyEntity_c::getTimeInSecs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + (double)tv.tv_usec * 0.000001;
}

double keyEntity_c::stampTime()
{
    timeStamp = getTimeInSecs();
    return timeStamp;
}

double keyEntity_c::stampAuxTime()
{
    auxTimeStamp = getTimeInSecs();
    return auxTimeStamp;
}

/* ---- keyToolManager_c ---- */

keyToolManager_c::keyToolManager_c(const char *root) : table_(nullptr), root_(nullptr)
{
    madePath_[0] = '\0';
    qorl_mutex_init(&mutex, QORL_RANK_KEY_STORE, "key store");
    table_ = new (std::nothrow)
        _ostrelDict<keyEntity_c *, md5Key_c>(1021, QORL_RANK_KEY_TABLE, "key table");
    if (root && *root) {
        size_t n = strlen(root);
        root_ = new (std::nothrow) char[n + 1];
        if (root_)
            memcpy(root_, root, n + 1);
        mkdir(root, 0777);
    }
}

keyToolManager_c::~keyToolManager_c()
{
    if (table_) {
        int n = 0;
        keyEntity_c **all = table_->buildListOfEntries(&n);
        for (int i = 0; i < n; i++)
            delete all[i];
        delete[] all;
        delete table_;
    }
    delete[] root_;
    qorl_mutex_destroy(&mutex);
}

bool keyToolManager_c::usable() const
{
    return table_ && table_->usable() && root_;
}

keyEntity_c *keyToolManager_c::lookup(const md5Key_c &hash)
{
    if (!table_)
        return nullptr;
    qorlLockGuard guard(&table_->mutex);
    keyEntity_c *e = nullptr;
    table_->find(hash, e);
    return e;
}

keyEntity_c *keyToolManager_c::remove(const md5Key_c &hash)
{
    if (!table_)
        return nullptr;
    qorlLockGuard guard(&table_->mutex);
    keyEntity_c *e = nullptr;
    if (table_->find(hash, e))
        table_->remove(hash);
    return e;
}

keyToolKey_c *keyToolManager_c::newHandle(const md5Key_c &hash)
{
    keyToolKey_c *k = new (std::nothrow) keyToolKey_c(this);
    if (k)
        k->hashId_ = hash;
    return k;
}

bool keyToolManager_c::makePathDir(const char *path, bool again)
{
    if (!again && strcmp(madePath_, path) == 0)
        return true;
    size_t n = strlen(root_) + strlen(path) + 2;
    char *dir = new (std::nothrow) char[n];
    if (!dir)
        return false;
    snprintf(dir, n, "%s/%s", root_, path);
    int made = makeDir(dir);
    delete[] dir;
    if (made == -1) {
        printf("Unable to create sub-directory %s for data store.\n", path);
        fflush(stdout);
    }
    if (made == -2) {
        printf("Subdirectory path %s name already held by a key.\n", path);
        fflush(stdout);
    }
    madePath_[0] = '\0';
    if (made == 0 && strlen(path) < sizeof madePath_)
        strcpy(madePath_, path);
    return made == 0;
}

keyToolKey_c *keyToolManager_c::getKey(const char *path, const char *name, status_t *status)
{
    return obtain(path, name, status, false);
}

keyToolKey_c *keyToolManager_c::getUncommittedKey(const char *path, const char *name, status_t *status)
{
    return obtain(path, name, status, true);
}

keyToolKey_c *keyToolManager_c::obtain(const char *path, const char *name, status_t *status, bool uncommitted)
{
    status_t dummy;
    if (!status)
        status = &dummy;
    *status = KEYTOOL_ERROR;
    if (!usable() || !keyToolNameAcceptable(path, name))
        return nullptr;
    if (path && !makePathDir(path, !uncommitted))
        return nullptr;

    /* The digest of P + "/" + N, or of N. */
    MD5Context context;
    MD5Init(&context);
    if (path) {
        MD5Update(&context, reinterpret_cast<const unsigned char *>(path), (unsigned)strlen(path));
        MD5Update(&context, reinterpret_cast<const unsigned char *>("/"), 1);
    }
    MD5Update(&context, reinterpret_cast<const unsigned char *>(name), (unsigned)strlen(name));
    md5Key_c hash;
    MD5Final(hash.digest, &context);

    if (lookup(hash)) {
        keyToolKey_c *k = newHandle(hash);
        if (!k) {
            fputs("keyToolManager: Cannot allocate memory for key.", stderr);
            fflush(stderr);
            return nullptr;
        }
        *status = KEYTOOL_FOUND;
        return k;
    }

    keyFiles files(root_, path, name);
    if (!files.ok())
        return nullptr;
    /* A key never stored, with nothing a dead commit left (every new key),
     * is created without the store lock: a commit that starts after these
     * checks comes after this call.  An uncommitted key has no files to
     * look for. */
    bool fresh = uncommitted || (!exists(files.meta) && !exists(files.tmpMeta) && !exists(files.tmpData) &&
                                 !exists(files.saveMeta) && !exists(files.saveData));
    /* Else held until the files are read: no commit runs meanwhile. */
    storeLock lock(fresh ? nullptr : root_, lockWaitMs);
    if (lock.held())
        recover(files);

    std::unique_ptr<keyEntity_c> e(keyEntity_c::create(path, name));
    std::unique_ptr<keyToolKey_c> k(newHandle(hash));
    if (!e || !k) {
        fputs("keyToolManager: Cannot allocate memory for key.", stderr);
        fflush(stderr);
        return nullptr;
    }
    e->hashId = hash;

    status_t result = KEYTOOL_CREATED;
    if (!fresh && exists(files.meta)) {
        int size = 0, metaSize = 0;
        double stamp = 0, auxStamp = 0;
        char *meta = nullptr;
        if (!readMetaFile(files.meta, &size, &stamp, &auxStamp, &meta, &metaSize))
            return nullptr;
        e->meta = meta;
        e->metaSize = metaSize;
        if (size > 0) {
            printf("QUORAL: Database Loading... %s\n", files.data);
            fflush(stdout);
            /* Nothing is allocated for a data file shorter than its header says. */
            regularFile data(files.data);
            if (data.fd < 0 || data.size < size)
                return nullptr;
            e->data = keyToolValueNew(size);
            if (!e->data) {
                fputs("keyToolManager: Cannot allocate buffer to hold key data.", stderr);
                fflush(stderr);
                return nullptr;
            }
            if (!data.read(e->data, size))
                return nullptr;
            printf("QUORAL: Database Done Loading... %s\n", files.data);
            fflush(stdout);
        }
        e->size = e->capacity = size;
        e->timeStamp = stamp;
        e->auxTimeStamp = auxStamp;
        e->newFlag = 0;
        result = KEYTOOL_LOADED;
    }

    {
        qorlLockGuard guard(&table_->mutex);
        keyEntity_c *present = nullptr;
        if (table_->find(hash, present)) {
            /* Entered meanwhile by a caller that did not hold the store lock. */
            *status = KEYTOOL_FOUND;
            return k.release();
        }
        if (table_->enter(hash, e.get()) != 1) {
            guard.unlock();
            fputs("keyToolManager: Cannot allocate memory for key.", stderr);
            fflush(stderr);
            return nullptr;
        }
        e.release(); /* the table's now */
    }
    *status = result;
    return k.release();
}

keyToolKey_c *keyToolManager_c::getKey(md5Key_c hash, status_t *status)
{
    status_t dummy;
    if (!status)
        status = &dummy;
    *status = KEYTOOL_ERROR;
    if (!lookup(hash))
        return nullptr;
    keyToolKey_c *k = newHandle(hash);
    if (k)
        *status = KEYTOOL_FOUND;
    return k;
}

int keyToolManager_c::existsKey(const char *path, const char *name)
{
    if (!usable() || !keyToolNameAcceptable(path, name))
        return 0;
    keyFiles files(root_, path, name);
    if (!files.ok())
        return 0;
    return regularFile(files.data).fd >= 0 ? 1 : 0;
}

keyToolManager_c::status_t keyToolManager_c::swapContents(keyToolKey_c *a, keyToolKey_c *b)
{
    keyEntity_c *x = a ? lookup(a->hashId_) : nullptr;
    keyEntity_c *y = b ? lookup(b->hashId_) : nullptr;
    if (!x || !y)
        return KEYTOOL_ERROR;
    if (x == y)
        return KEYTOOL_OK;
    char *data = x->data;
    int size = x->size, capacity = x->capacity;
    char *meta = x->meta;
    int metaSize = x->metaSize;
    x->data = y->data;
    x->size = y->size;
    x->capacity = y->capacity;
    x->meta = y->meta;
    x->metaSize = y->metaSize;
    y->data = data;
    y->size = size;
    y->capacity = capacity;
    y->meta = meta;
    y->metaSize = metaSize;
    return KEYTOOL_OK;
}

keyToolManager_c::status_t keyToolManager_c::removeKey(keyToolKey_c *k)
{
    keyEntity_c *e = k ? remove(k->hashId_) : nullptr;
    if (!e)
        return KEYTOOL_ERROR;
    delete e;
    return KEYTOOL_OK;
}

keyToolManager_c::status_t keyToolManager_c::removeKeyPermanently(keyToolKey_c *k)
{
    keyEntity_c *e = k ? lookup(k->hashId_) : nullptr;
    if (!e)
        return KEYTOOL_ERROR;
    keyFiles files(root_, e->path[0] ? e->path : nullptr, e->name);
    if (files.ok()) {
        unlink(files.meta);
        unlink(files.data);
    }
    return removeKey(k);
}

keyToolManager_c::status_t keyToolManager_c::commit(keyEntity_c *e)
{
    if (!e || !root_)
        return KEYTOOL_ERROR;
    keyFiles f(root_, e->path[0] ? e->path : nullptr, e->name);
    if (!f.ok()) {
        fputs("keyToolManager: Cannot allocate memory for key.", stderr);
        fflush(stderr);
        return KEYTOOL_ERROR;
    }
    /* A new key's files are reported by the names it is given. */
    bool fresh = e->newFlag != 0;
    storeLock lock(root_, lockWaitMs);
    if (!lock.held()) {
        cannotWrite(fresh ? f.meta : f.tmpMeta);
        return KEYTOOL_ERROR;
    }

    double previous = e->timeStamp;
    e->stampTime();
    char header[128];
    int headerLen = snprintf(header, sizeof header, "%d %lf %lf %d ", e->size, e->timeStamp,
                             e->auxTimeStamp, e->metaSize);
    const char *failed = nullptr;
    size_t metaBytes = e->metaSize > 0 ? (size_t)e->metaSize : 0;
    if (headerLen <= 0 || headerLen >= (int)sizeof header ||
        !writeFile(f.tmpMeta, header, (size_t)headerLen, e->meta, metaBytes))
        failed = fresh ? f.meta : f.tmpMeta;
    else if (!writeFile(f.tmpData, e->data, e->size > 0 ? (size_t)e->size : 0, nullptr, 0))
        failed = fresh ? f.data : f.tmpData;
    if (failed) {
        unlink(f.tmpMeta);
        unlink(f.tmpData);
        e->timeStamp = previous;
        cannotWrite(failed);
        return KEYTOOL_ERROR;
    }

    /* The moves, each undoing what went before when it fails. */
    struct move {
        const char *from, *to;
        bool optional; /* skipped when from does not exist */
    } moves[] = {{f.meta, f.saveMeta, true}, {f.tmpMeta, f.meta, false},
                 {f.data, f.saveData, true}, {f.tmpData, f.data, false}};
    bool done[4] = {false, false, false, false};
    int broken = -1;
    for (int i = 0; i < 4 && broken < 0; i++) {
        if (moves[i].optional && !exists(moves[i].from))
            continue;
        if (rename(moves[i].from, moves[i].to) != 0)
            broken = i;
        else
            done[i] = true;
    }
    if (broken >= 0) {
        if (done[0])
            rename(f.saveMeta, f.meta);
        else if (done[1])
            unlink(f.meta);
        if (done[2])
            rename(f.saveData, f.data);
        unlink(f.tmpMeta);
        unlink(f.tmpData);
        e->timeStamp = previous;
        cannotRename(moves[broken].from, moves[broken].to);
        return KEYTOOL_ERROR;
    }
    unlink(f.saveData);
    unlink(f.saveMeta);
    e->newFlag = 0;
    return KEYTOOL_OK;
}

int _commitEntity(md5Key_c, keyEntity_c *e, void *store, void *, void *, void *&)
{
    static_cast<keyToolManager_c *>(store)->commit(e);
    return 1;
}

keyToolManager_c::status_t keyToolManager_c::commit()
{
    if (!table_)
        return KEYTOOL_OK;
    qorlLockGuard guard(&table_->mutex);
    void *unused = nullptr;
    table_->applyToAll(_commitEntity, this, nullptr, nullptr, unused);
    return KEYTOOL_OK;
}

void keyToolManager_c::showProfile()
{
    printf("Hash profile:\n");
    fflush(stdout);
    if (table_) {
        qorlLockGuard guard(&table_->mutex);
        table_->showHashProfile();
    }
}

/* ---- keyToolKey_c ---- */

keyToolKey_c::keyToolKey_c(keyToolManager_c *store) : store_(store) {}

char *keyToolKey_c::getData()
{
    keyEntity_c *e = entity();
    return e && e->size > 0 ? e->data : nullptr;
}

int keyToolKey_c::getDataSize()
{
    keyEntity_c *e = entity();
    return e ? e->size : 0;
}

int keyToolKey_c::getRealSize()
{
    keyEntity_c *e = entity();
    return e ? e->capacity : 0;
}

md5Key_c keyToolKey_c::getDataCheckSum()
{
    keyEntity_c *e = entity();
    if (!e || e->size <= 0)
        return md5Key_c();
    return md5Key_c::of(e->data, (unsigned)e->size);
}

int keyToolKey_c::alloc(int n)
{
    keyEntity_c *e = entity();
    if (!e || n < 0)
        return 0;
    /* A block a message still holds is left to it. */
    if (e->data && e->capacity >= n && !valueShared(e->data)) {
        e->size = n;
        return 1;
    }
    if (n == 0) {
        e->size = 0;
        return 1;
    }
    char *fresh = keyToolValueNew(n);
    if (!fresh)
        return 0;
    keyToolValueRelease(e->data);
    e->data = fresh;
    e->size = e->capacity = n;
    return 1;
}

int keyToolKey_c::trash()
{
    keyEntity_c *e = entity();
    if (!e)
        return 0;
    keyToolValueRelease(e->data);
    e->data = nullptr;
    e->size = e->capacity = 0;
    return 1;
}

int keyToolKey_c::own()
{
    keyEntity_c *e = entity();
    if (!e)
        return 0;
    if (!valueShared(e->data))
        return 1;
    char *copy = keyToolValueNew(e->capacity);
    if (!copy)
        return 0;
    memcpy(copy, e->data, (size_t)e->size);
    keyToolValueRelease(e->data);
    e->data = copy;
    return 1;
}

int keyToolKey_c::commit()
{
    keyEntity_c *e = entity();
    return e && store_->commit(e) == keyToolManager_c::KEYTOOL_OK ? 1 : 0;
}

int keyToolKey_c::setMeta(const char *meta, int len)
{
    keyEntity_c *e = entity();
    if (!e)
        return 0;
    char *copy = nullptr;
    if (meta && len > 0) {
        copy = new (std::nothrow) char[len];
        if (!copy)
            return 0; /* the previous meta data stay */
        memcpy(copy, meta, (size_t)len);
    } else {
        len = 0;
    }
    delete[] e->meta;
    e->meta = copy;
    e->metaSize = len;
    return 1;
}

char *keyToolKey_c::getMeta()
{
    keyEntity_c *e = entity();
    return e ? e->meta : nullptr;
}

int keyToolKey_c::getMetaSize()
{
    keyEntity_c *e = entity();
    return e ? e->metaSize : 0;
}

void keyToolKey_c::stampTime()
{
    if (keyEntity_c *e = entity())
        e->stampTime();
}

void keyToolKey_c::stampAuxTime()
{
    if (keyEntity_c *e = entity())
        e->stampAuxTime();
}

void keyToolKey_c::setTimeStamp(double t)
{
    if (keyEntity_c *e = entity())
        e->setTimeStamp(t);
}

void keyToolKey_c::setAuxTimeStamp(double t)
{
    if (keyEntity_c *e = entity())
        e->setAuxTimeStamp(t);
}

double keyToolKey_c::getTimeStamp()
{
    keyEntity_c *e = entity();
    return e ? e->timeStamp : 0.0;
}

double keyToolKey_c::getAuxTimeStamp()
{
    keyEntity_c *e = entity();
    return e ? e->auxTimeStamp : 0.0;
}
