/*
 * QUORAL_zelLink_c.h: the application's handle on one link, a local key
 * joined to a key of a remote broker over a channel.
 *
 * Made by QUORAL_zelChannel_c::link, owned and deleted by the application;
 * deleting an active link unlinks it.  The link is not told when a purge of
 * its channel or bundle removes the link underneath it.
 */
#ifndef QUORAL_ZELLINK_C_H
#define QUORAL_ZELLINK_C_H

#include "md5key.h"

#include <globus_common.h>

class QUORAL_zelLink_c {
public:
    enum status_t { LINK_FAILED = 0, LINK_OK = 1, LINK_TIMED_OUT = 2, LINK_NO_DOWNLOAD_NEEDED = 3 };
    enum QUORAL_linkEvent_t { REMOTE_REQUEST_DONE = 0 };
    enum QUORAL_requestType_t { REQUEST_IF_NEWER = 0, REQUEST_ALWAYS = 1 };
    enum QUORAL_linkBlocking_t { LINK_NON_BLOCKING = 0, LINK_BLOCKING = 1 };

    typedef void (*callback_t)(QUORAL_linkEvent_t event, QUORAL_zelLink_c *link, status_t status,
                               void *userData);

    /* Active, no callback, the operation lock open, argument block zeroed. */
    QUORAL_zelLink_c(md5Key_c keyHash, int bundleId, int channelId);
    /* Unlinks an active link. */
    ~QUORAL_zelLink_c();
    QUORAL_zelLink_c(const QUORAL_zelLink_c &) = delete;
    QUORAL_zelLink_c &operator=(const QUORAL_zelLink_c &) = delete;

    /* Installs the link's callback and user data; the last call wins, null
     * removes it. */
    void trigger(callback_t callback, void *userData);
    /* Marks the link inactive, asks the peer to drop its side, then drops
     * the local side: the key's channel buffer on the bundle and the key
     * reference it holds ("Link is no longer active." when already
     * inactive).  Waits for a remote operation of the link in progress. */
    void unLink();
    /* Asks the peer to commit its copy of the key to its store; LINK_OK
     * when it did, else LINK_FAILED.  Blocks until the peer answers (at
     * most 60 seconds). */
    void commitRemote(status_t *status);

    /* Close and open the operation lock (linkOperationMutex). */
    void lockOperation();
    void unlockOperation();

    int isActive() const { return active; }
    int getBundleId() const { return bundleId; }
    int getChannelId() const { return channelId; }

    /* Set by trigger on the application's thread; read by the threads that
     * report the link's remote operations. */
    callback_t callback;
    void *userData;
    /* Closed for the length of each remote operation of the link; a lock
     * without an owner (qorl_lock.h). */
    globus_mutex_t linkOperationMutex;
    int active;
    md5Key_c keyHashId;
    int channelId;
    int bundleId;
    globus_thread_t timeOutThread;
    void *argumentBlock[16];
};

#endif
