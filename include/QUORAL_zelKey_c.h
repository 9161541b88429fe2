/*
 * QUORAL_zelKey_c.h: the application's handle on a defined key.
 *
 * Created by QUORAL_zel_c::define, deleted by the application (deleting
 * undefines).  Every operation but trigger, undefine and getKeyId writes a
 * status: KEY_OK 0, KEY_FAILED 1, KEY_INVALID 2 (the key is no longer
 * active), KEY_BUFFER_TOO_SMALL 3.  Several handles of one key share the
 * key's value, locks and its one callback (the last trigger wins).
 *
 * Between getDirect/allocDirect and releaseDirect the calling thread holds
 * the key's true-key lock; releaseDirect is called by the same thread, once.
 * A key callback may read, export and commit its key, but not put, import or
 * deliver it.
 *
 * A blocking put, import or deliver sends the value over every link first
 * and then, holding none of the key's locks, waits for the acknowledgements
 * of the peers linked over reliable channels, all together and at most 60
 * seconds in all.  A peer acknowledges once its key callback for the value
 * has returned.  KEY_OK only when every one acknowledged; otherwise (no
 * answer in time, a link not usable, the peer purged or the broker shut
 * down meanwhile) KEY_FAILED, which for put and import means "stored here,
 * not confirmed there": the value stays replaced and stamped and the
 * deliveries to the key's other links stand.  Made from a key callback of
 * a non-threaded delivery (which may run where the runtime reads, where no
 * acknowledgement could arrive while it waited) a blocking call does not
 * wait: with any acknowledgement to wait for it answers KEY_FAILED at once.
 *
 * getAutoAlloc answers a copy of the value allocated with new[] (the caller
 * frees it with delete[]), or null for an empty value.
 */
#ifndef QUORAL_ZELKEY_C_H
#define QUORAL_ZELKEY_C_H

#include "QUORAL_zelKeyId_c.h"
#include "md5key.h"

#include <pthread.h>

class QUORAL_zelKey_c {
public:
    enum status_t { KEY_OK = 0, KEY_FAILED = 1, KEY_INVALID = 2, KEY_BUFFER_TOO_SMALL = 3 };
    enum QUORAL_zelKeyBlocking_t { KEY_BLOCKING = 0, KEY_NON_BLOCKING = 1 };
    enum QUORAL_zelKeyTrigger_t { TRIGGER_NON_THREADED = 0, TRIGGER_THREADED = 1 };
    enum QUORAL_zelKeyEvent_t { KEY_NEW_DATA = 0 };
    typedef void (*callback_t)(QUORAL_zelKeyEvent_t event, QUORAL_zelKey_c *key, void *userData);

    QUORAL_zelKey_c();
    ~QUORAL_zelKey_c();
    QUORAL_zelKey_c(const QUORAL_zelKey_c &) = delete;
    QUORAL_zelKey_c &operator=(const QUORAL_zelKey_c &) = delete;

    void put(char *value, int *size, char *meta, int *metaSize, status_t *status,
             QUORAL_zelKeyBlocking_t blocking, QUORAL_zelKeyTrigger_t trigger);
    void put(char *value, int *size, status_t *status, QUORAL_zelKeyBlocking_t blocking,
             QUORAL_zelKeyTrigger_t trigger);
    void import(char *fileName, int *size, char *meta, int *metaSize, status_t *status,
                QUORAL_zelKeyBlocking_t blocking, QUORAL_zelKeyTrigger_t trigger);
    void import(char *fileName, int *size, status_t *status, QUORAL_zelKeyBlocking_t blocking,
                QUORAL_zelKeyTrigger_t trigger);
    /* Writes the value to a file ("export" is a reserved word of C++). */
    void exportFile(char *fileName, status_t *status);
    void get(char *buffer, int *length, status_t *status);
    void getSize(int *size, status_t *status);
    void getMeta(char *buffer, int *length, status_t *status);
    void getMetaSize(int *size, status_t *status);
    void setMeta(char *meta, int *metaSize, status_t *status);
    void getAutoAlloc(char *&buffer, int *size, status_t *status);
    void getDirect(char *&pointer, int *size, status_t *status);
    void allocDirect(char *&pointer, int *size, status_t *status);
    void releaseDirect(status_t *status);
    void commit(status_t *status);
    void deliver(status_t *status, QUORAL_zelKeyBlocking_t blocking, QUORAL_zelKeyTrigger_t trigger);
    void deliverIncludingPassive(status_t *status, QUORAL_zelKeyBlocking_t blocking,
                                 QUORAL_zelKeyTrigger_t trigger);
    void doDeliver(status_t *status, int leaveOutPassive, int acknowledge,
                   QUORAL_zelKeyTrigger_t trigger);
    void trigger(callback_t callback, void *userData);
    /* An independent copy of the key identifier. */
    QUORAL_zelKeyId_c getKeyId();
    void undefine();

    /* Read by the library's own sources. */
    md5Key_c hashId;          /* the digest of the key's full name */
    QUORAL_zelKeyId_c keyId;  /* the handle's own path and name */

private:
    friend class QUORAL_zel_c;
    void copyIn(char *value, int *size, char *meta, int *metaSize, status_t *status,
                QUORAL_zelKeyBlocking_t blocking, QUORAL_zelKeyTrigger_t trigger, const char *file,
                const char *label);
    void beginDirect(char *&pointer, int *size, status_t *status, bool resize);

    int holdsReference_;   /* 1 from define until the first undefine */
    int direct_;           /* 1 between getDirect/allocDirect and releaseDirect */
    pthread_t directThread_;
};

/* File helpers of import and export. */
long long qorlSizeOfFile(const char *path);
int qorlLoadFile(const char *path, char *buffer, int length);
int qorlSaveFile(const char *path, const char *data, int length);

#endif
