/*
 * qorl_bundle.h: a bundle, this broker's association with one peer broker,
 * made by attaching to the peer's listener and exchanging bundle ids over
 * the two hailing endpoints (qorl_bundle.cpp).
 */
#ifndef QORL_BUNDLE_H
#define QORL_BUNDLE_H

#include "hashDict.h"
#include "md5key.h"
#include "plait.h"
#include "qorl_counted.h"
#include "qorl_lock.h"
#include "qorl_setup.h"

#include <atomic>

class qorlChannel_c;
class qorlChannelBuffer_c;

class qorlBundle_c : public qorlCounted<qorlBundle_c> {
public:
    enum { BUNDLE_READY = 2, BUNDLE_NOT_READY = 3, BUNDLE_FUNCTIONING = 4, BUNDLE_DEFUNCT = 5 };

    qorlBundle_c();

    void lock();
    void unlock();

    /* A new channel with a new id (also written through id), entered in
     * the channel dictionary; answered with a reference of the caller's. */
    qorlChannel_c *createChannel(int *id);
    /* The initiating side of a new channel; waits (at most 60 s) until the
     * peer answered.  Answered with a reference of the caller's, or null. */
    qorlChannel_c *makeChannelInBundle(int networkType);
    /* The same within the set-up wait of a set-up that began at startMs
     * (qorlMonotonicMs; an open's whole set-up ends 60 s after the open
     * began), telling through *result why no channel came: the bundle went
     * stale meanwhile (QORL_SETUP_AGAIN: the bundle is then marked defunct;
     * an open goes on over a new bundle), or the channel could not be made
     * or timed out (QORL_SETUP_FAILED). */
    qorlChannel_c *makeChannelInBundle(int networkType, qorlSetupResult *result, long startMs);

    /* Channel lookups: references as for the bundle lookups. */
    void findChannel(int id, qorlChannel_c *&channel, qorlLockChoice lock);
    void findFunctioningChannel(int id, qorlChannel_c *&channel, qorlLockChoice lock);
    void findReadyFunctioningChannel(int id, qorlChannel_c *&channel, qorlLockChoice lock);
    void removeChannel(int id, qorlChannel_c *&channel, qorlLockChoice lock);
    qorlChannel_c **listChannels(int *n);

    /* Channel buffers by local key hash.  insert takes a reference of the
     * dictionary's own (a replaced entry's is dropped); find and remove
     * answer with a reference of the caller's. */
    int insertChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *buffer, qorlLockChoice lock);
    void findChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *&buffer, qorlLockChoice lock);
    void removeChannelBuffer(md5Key_c hash, qorlChannelBuffer_c *&buffer, qorlLockChoice lock);
    qorlChannelBuffer_c **listChannelBuffers(int *n);

    /* A copy of the peer hailing startpoint (taken under the bundle lock);
     * false when the bundle holds none.  The caller destroys the copy.  With
     * generation: the startpoint's generation (see markDefunctIfCurrent). */
    bool copyPeerHailing(struct plait_startpoint_s *copy, unsigned long *generation = nullptr);
    /* Gives up a held peer hailing startpoint and takes startpoint in its
     * place, a new generation (the bundle lock held). */
    void replacePeerHailing(const struct plait_startpoint_s &startpoint);
    /* Keeps source, the held connection that the peer's bundle-creation
     * message or reply came over (plait_buffer_source), in place of an
     * earlier one; none keeps the earlier one. */
    void notePeerSource(plait_source_t *source);
    /* Whether the connection to the peer has failed: a send over the peer
     * hailing startpoint would answer a fault. */
    bool peerConnectionFailed();
    /* When the connection to the peer has failed, closes the one the peer
     * sends over, so that the peer finds its side broken too (as when this
     * process goes away), purges it and sets up again. */
    void endPeerSourceIfFailed();
    /* Marks the bundle defunct and not ready. */
    void markDefunct();
    /* Marks it defunct only while its peer hailing startpoint is still of
     * that generation: a send that failed over a startpoint the bundle has
     * since replaced (the peer set the bundle up again) tells nothing of the
     * bundle as it is now.  The bundle lock is taken. */
    void markDefunctIfCurrent(unsigned long generation);
    bool isReady() const { return readiness.load() == BUNDLE_READY; }
    bool isFunctioning() const { return health.load() == BUNDLE_FUNCTIONING; }
    /* When the connection to the peer has failed, marks the bundle defunct
     * and answers true; one step under the bundle lock, so a new startpoint
     * the peer's set-up brings meanwhile is never judged by the old one. */
    bool markDefunctIfConnectionFailed();
    /* The bundle can no longer carry a set-up: defunct, purged, or its
     * connection to the peer has failed. */
    bool isStale();

    /* The bundle's channel buffers; mutex rank QORL_RANK_BUNDLE_BUFFERS. */
    _ostrelDict<qorlChannelBuffer_c *, md5Key_c> *channelBuffers;
    int localId;
    std::atomic<int> remoteId;
    std::atomic<int> readiness;
    std::atomic<int> health;
    char url[256];
    int locallyInitiated;
    /* 1 while the manager's dictionary lists the bundle (cleared by
     * removeBundle, which wakes the set-up waits). */
    std::atomic<int> listed;
    /* Guarded by the bundle lock. */
    int holdsStartpoint;
    struct plait_startpoint_s peerHailing;
    unsigned long peerGeneration; /* counts the peer hailing startpoints taken */
    /* The connection the peer's bundle set-up came over, held; or none. */
    plait_source_t *peerSource;
    /* The bundle's channels; mutex rank QORL_RANK_CHANNELS. */
    _ostrelDict<qorlChannel_c *, int> *channels;
    /* The bundle lock (rank QORL_RANK_BUNDLE): remote id, peer startpoint. */
    qorl_mutex_t bundleLock;

private:
    friend class qorlCounted<qorlBundle_c>;
    ~qorlBundle_c();
    /* Puts source in the peer source's place (under the bundle lock) and
     * answers the one it held. */
    plait_source_t *swapPeerSource(plait_source_t *source);
};

/* Whether received, a peer's startpoint to its hailing endpoint, names
 * another process than held, the one a bundle holds for that peer: another
 * host or process id, or another descriptor (a restart under a reused
 * process id).  False when either is null. */
bool qorlStartpointOfAnotherProcess(struct plait_startpoint_s *held, struct plait_startpoint_s *received);

#endif
