/*
 * qorl_channel.h: a channel, one side of a pair of endpoints inside a bundle
 * that carries key values (qorl_channel.cpp).
 */
#ifndef QORL_CHANNEL_H
#define QORL_CHANNEL_H

#include "plait.h"
#include "qorl_counted.h"

#include <atomic>

class qorlBundle_c;
class QUORAL_zelChannel_c;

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
    /* 1 while its bundle's channel dictionary lists it (cleared by
     * qorlBundle_c::removeChannel, which wakes the set-up waits). */
    std::atomic<int> listed;
    /* The application's channel on the side that opened it; guarded by the
     * user-channel lock (QUORAL_zelChannel_c.cpp). */
    QUORAL_zelChannel_c *userChannel;

private:
    friend class qorlCounted<qorlChannel_c>;
    ~qorlChannel_c();
};

/* The order key of a message to a channel's endpoint (its endpoints'
 * plait order function): the values of one linked key, that is of one
 * channel buffer, land one at a time in the order they came, while those
 * of different keys land side by side; other messages keep the channel's
 * own order.  Reads the message's head only. */
unsigned long qorlChannelOrderKey(struct plait_endpoint_s *endpoint, plait_buffer_t *message, int handlerId);

#endif
