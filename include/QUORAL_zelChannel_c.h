/*
 * QUORAL_zelChannel_c.h: the application's handle on a unicast channel from
 * its broker to one remote broker.
 *
 * Get one from the broker handle (createChannel), install a callback with
 * trigger, open it to a remote broker's identifier, link keys over it, and
 * close or delete it.  open blocks while the bundle and the channel are set
 * up, at most 60 seconds in all (over a new bundle, at most 3 in all, when
 * the one it uses turns out stale).  When the channel is taken down
 * by a purge (its peer died, the broker shuts down, the peer purged the
 * bundle) the object is marked closed and its callback gets CHANNEL_BROKEN,
 * with no lock held; the callback may call any broker operation.
 */
#ifndef QUORAL_ZELCHANNEL_C_H
#define QUORAL_ZELCHANNEL_C_H

#include "QUORAL_qosAttrib_c.h"
#include "QUORAL_zelId_c.h"

#include <atomic>

class qorlChannel_c;
struct qorlBrokenEvent_t;
class QUORAL_linkAttrib_c;
class QUORAL_zelKey_c;
class QUORAL_zelKeyId_c;
class QUORAL_zelLink_c;

class QUORAL_zelChannel_c {
public:
    enum status_t { CHANNEL_OK = 0, CHANNEL_FAILED = 1 };
    enum QUORAL_networkReliability_t { RELIABLE = 0, UNRELIABLE = 1 };
    enum QUORAL_channelEvent_t { CHANNEL_BROKEN = 0 };

    typedef void (*callback_t)(QUORAL_channelEvent_t event, QUORAL_zelChannel_c *channel, void *userData);

    QUORAL_zelChannel_c();
    /* Closes the channel when open; returns only once no callback of a
     * purge is running on another thread for this object. */
    ~QUORAL_zelChannel_c();
    QUORAL_zelChannel_c(const QUORAL_zelChannel_c &) = delete;
    QUORAL_zelChannel_c &operator=(const QUORAL_zelChannel_c &) = delete;

    void open(QUORAL_zelId_c *remote, QUORAL_qosAttrib_c *qos, QUORAL_networkReliability_t reliability,
              status_t *status);
    void close();
    void reserveQoS(QUORAL_qosAttrib_c *qos, status_t *status);
    /* The last call wins; a null callback removes it. */
    void trigger(callback_t callback, void *userData);
    /* Links the local key to the key remote of the peer broker (path
     * optional, name required), with attrib or, when null, the default
     * attribute.  Blocks until the peer answers (at most 60 seconds);
     * answers a new link owned by the caller, or null on any failure.  A key
     * is linked at most once per remote broker. */
    QUORAL_zelLink_c *link(QUORAL_zelKey_c *key, QUORAL_zelKeyId_c *remote, QUORAL_linkAttrib_c *attrib);

    /* 1 while open. */
    int isOpen() const { return openFlag.load(); }
    int getBundleId() const { return bundleId; }
    int getChannelId() const { return channelId; }

    /* Guarded by the user-channel lock (qorl_lock.h). */
    callback_t callback;
    void *userData;
    std::atomic<int> openFlag;
    int bundleId;
    int channelId;

private:
    friend void qorlUserChannelMarkClosed(qorlChannel_c *channel);
    friend void qorlUserChannelRaiseBroken(qorlChannel_c *channel);
    void detach();
    static void deliverBroken(qorlBrokenEvent_t *event);
    static void *eventThread(void *arg);

    /* The communication channel this object is attached to, with a
     * reference; guarded by the user-channel lock. */
    qorlChannel_c *comm_;
    /* Callbacks of purges in flight for this object and the one running;
     * guarded by the user-channel lock. */
    int busy_;
    qorlBrokenEvent_t *running_;
};

#endif
