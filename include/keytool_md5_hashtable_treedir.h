/*
 * keytool_md5_hashtable_treedir.h: the on-disk key store.
 *
 * One keyToolManager_c per process keeps the stored keys in memory
 * (keyEntity_c, by the digest of the key's full name) and writes them under
 * its root directory, the key's path as sub-directories:
 *
 *   R/P/N             data file: exactly size value bytes
 *   R/P/N._meta       meta file: "%d %lf %lf %d " (size, time stamp, aux time
 *                     stamp, meta size) then the raw meta bytes
 *   R/P/N_            temporary data file \  while a key is committed
 *   R/P/N._meta_      temporary meta file  |
 *   R/P/N._savemeta   saved meta file      |
 *   R/P/N.save        saved data file (R/N._save for a key without path)
 *
 * A key is stored when its meta file exists.  A commit writes both
 * temporary files completely, then moves the meta file and then the data
 * file into place, the previous ones saved until the end.  A load that
 * holds the store lock finishes or rolls back what a dead commit left;
 * leftovers never replace a complete, consistent key.  Names whose files
 * could alias another key's files are refused.
 *
 * Locking (qorl_lock.h): the store takes its key table's mutex, around
 * single table operations, and the store lock (an flock on the root
 * directory, excluding other processes and threads alike) around a commit
 * and a load.  Callers hold `mutex` around getKey, existsKey, alloc, trash,
 * swapContents, stamping and removal, and serialise each key's contents
 * with the key's own locks.
 */
#ifndef KEYTOOL_MD5_HASHTABLE_TREEDIR_H
#define KEYTOOL_MD5_HASHTABLE_TREEDIR_H

#include "hashDict.h"
#include "md5key.h"
#include "qorl_lock.h"

#include <cstdio>

class keyEntity_c {
public:
    /* A new stored key named path (empty or null: none) and name, each cut
     * at 511 characters, both kept behind the record in its allocation;
     * null when out of memory. */
    static keyEntity_c *create(const char *path, const char *name);
    ~keyEntity_c();
    keyEntity_c(const keyEntity_c &) = delete;
    keyEntity_c &operator=(const keyEntity_c &) = delete;
    /* Frees the record with its names (delete of what create made). */
    static void operator delete(void *p) { ::operator delete(p); }

    double stampTime();
    double stampAuxTime();
    void setTimeStamp(double t) { timeStamp = t; }
    void setAuxTimeStamp(double t) { auxTimeStamp = t; }
    /* Now, in seconds since the epoch with microseconds. */
    static double getTimeInSecs();

    char *data;
    int size;
    int capacity;
    const char *path; /* "" for a key without path */
    const char *name;
    char *meta;
    int metaSize;
    md5Digest_c hashId;
    double timeStamp;    /* last commit */
    double auxTimeStamp; /* last change of the value */
    int newFlag;         /* 1: created, never committed */

private:
    keyEntity_c();
};

class keyToolKey_c;

class keyToolManager_c {
public:
    enum status_t {
        KEYTOOL_ERROR = -1,
        KEYTOOL_FOUND = 1,
        KEYTOOL_LOADED = 2,
        KEYTOOL_CREATED = 3,
        KEYTOOL_OK = 5,
    };

    explicit keyToolManager_c(const char *root);
    ~keyToolManager_c();
    keyToolManager_c(const keyToolManager_c &) = delete;
    keyToolManager_c &operator=(const keyToolManager_c &) = delete;

    /* False when the store could not be set up (no memory, empty root). */
    bool usable() const;
    const char *getRoot() const { return root_; }

    /* A new handle on key path/name (path null: no path): found in memory,
     * loaded from its files or created empty; null and KEYTOOL_ERROR on
     * failure.  Caller holds `mutex`. */
    keyToolKey_c *getKey(const char *path, const char *name, status_t *status);
    keyToolKey_c *getKey(md5Key_c hash, status_t *status);
    /* As getKey, for a key that is never committed (a shadow or landing
     * key), so has no files: found in memory or created empty without
     * looking for files, and its path's directory made as getKey makes it
     * unless the path is the one getKey or this call made last.  Caller
     * holds `mutex`. */
    keyToolKey_c *getUncommittedKey(const char *path, const char *name, status_t *status);
    /* 1 when the key's data file is a regular file that can be read.
     * Caller holds `mutex`. */
    int existsKey(const char *path, const char *name);
    /* Exchanges value, capacity, size and meta data of two keys in memory.
     * Caller holds `mutex`. */
    status_t swapContents(keyToolKey_c *a, keyToolKey_c *b);
    /* Drops a key from memory (its files stay). */
    status_t removeKey(keyToolKey_c *k);
    /* Deletes the key's meta and data files, then drops it from memory. */
    status_t removeKeyPermanently(keyToolKey_c *k);
    /* Writes one key under the store lock (waiting for it at most 60 s);
     * the previous files stay as they were on any failure. */
    status_t commit(keyEntity_c *e);
    /* Commits every key in memory; always KEYTOOL_OK. */
    status_t commit();
    void showProfile();

    /* The key in memory with this digest, or null (takes the table mutex). */
    keyEntity_c *lookup(const md5Key_c &hash);

    /* The store's lock, taken by its callers (QORL_RANK_KEY_STORE). */
    qorl_mutex_t mutex;

private:
    keyToolKey_c *obtain(const char *path, const char *name, status_t *status, bool uncommitted);
    /* Makes root/path's directories; false (with its line printed) when
     * they cannot be made.  Caller holds `mutex`. */
    bool makePathDir(const char *path, bool again);
    keyToolKey_c *newHandle(const md5Key_c &hash);
    keyEntity_c *remove(const md5Key_c &hash);

    _ostrelDict<keyEntity_c *, md5Key_c> *table_; /* its mutex: QORL_RANK_KEY_TABLE */
    char *root_;
    char madePath_[512]; /* the path whose directory was made last ("": none); guarded by `mutex` */
};

class keyToolKey_c {
public:
    explicit keyToolKey_c(keyToolManager_c *store);

    md5Key_c getKeyId() const { return hashId_; }
    char *getData();
    int getDataSize();
    int getRealSize();
    md5Key_c getDataCheckSum();
    /* Room for n value bytes: the key's block when it is large enough and
     * no message holds it, else a new one (the contents then undefined). */
    int alloc(int n);
    /* A value a message holds is copied into a block of the key's own
     * before it is written in place; 0 when out of memory. */
    int own();
    int trash();
    int commit();
    int setMeta(const char *meta, int len);
    char *getMeta();
    int getMetaSize();
    void stampTime();
    void stampAuxTime();
    void setTimeStamp(double t);
    void setAuxTimeStamp(double t);
    double getTimeStamp();
    double getAuxTimeStamp();

private:
    friend class keyToolManager_c;
    keyEntity_c *entity() { return store_->lookup(hashId_); }

    md5Digest_c hashId_;
    keyToolManager_c *store_;
};

/* A key's value bytes (keyEntity_c::data) live in a counted block.  The
 * key holds one reference; a message that sends the value without copying
 * it holds another until it is written.  A held block is not written
 * again: alloc gives the key a new one, own a copy.  Hold and release take
 * no lock; a block is freed at its last release. */
char *keyToolValueNew(int n);
void keyToolValueHold(char *data);
void keyToolValueRelease(char *data);

/* Whether the store takes path/name as a key's name: a name (at most 511
 * characters, as the path), no empty, "." or ".." component, and a last
 * component that does not end like one of another key's files ("_",
 * "._meta", "._meta_", "._savemeta", ".save", "._save"). */
bool keyToolNameAcceptable(const char *path, const char *name);

/* Creates the missing directories of a '/'-separated path: 0, -1 when a
 * directory cannot be created, -2 when a component is not a directory. */
int makeDir(const char *path);
/* Writes n bytes in pieces of 262144, pausing 10 scheduler ticks after each
 * full piece; 1 when everything was written. */
int gentlerWrite(const char *data, int n, FILE *file);
/* Key table callback of keyToolManager_c::commit(). */
int _commitEntity(md5Key_c hash, keyEntity_c *e, void *store, void *, void *, void *&);

#endif
