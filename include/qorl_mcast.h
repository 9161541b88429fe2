/*
 * qorl_mcast.h: multicast channels and the process's multicast bundle
 * (qorl_mcast.cpp).
 */
#ifndef QORL_MCAST_H
#define QORL_MCAST_H

#include "hashDict.h"
#include "md5key.h"
#include "plait.h"
#include "qorl_lock.h"

#include <atomic>

class qorlChannelBuffer_c;

/* A multicast channel is one opened group and port: a UDP endpoint joined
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
    void findChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *&buffer, qorlLockChoice lock);
    /* Enters buffer under hash with a reference of the dictionary's own;
     * 0, or -1 when no entry can be made. */
    int insertMcastChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *buffer, qorlLockChoice lock);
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
    void findMcastChannel(unsigned long groupId, unsigned short port, qorlMcastChannel_c *&channel, qorlLockChoice lock);
    /* The channel whose endpoint received a message, or null. */
    qorlMcastChannel_c *findChannelOfEndpoint(const struct plait_endpoint_s *endpoint);
    /* Takes the key's buffer out of the channel of that group and port (or,
     * when it is not there, of a retired one) and hands it back with the
     * dictionary's reference; null when either is absent. */
    void removeChannelBuffer(unsigned long groupId, unsigned short port, md5Key_c hash,
                             qorlChannelBuffer_c *&buffer, qorlLockChoice lock);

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

#endif
