/*
 * qorl_purge.h: purging channels, channel buffers and bundles, and the
 * messages that tell the peer (qorl_purge.cpp, qorl_garbage.cpp,
 * qorl_remote_call.cpp, QUORAL_zelChannel_c.cpp).
 */
#ifndef QORL_PURGE_H
#define QORL_PURGE_H

#include "md5key.h"
#include "plait.h"

class qorlBundle_c;
class qorlChannel_c;
class qorlChannelBuffer_c;

/* Removes channel channelId from bundle, takes its channel buffers out of
 * the bundle and their keys' entries (the purge thread finishes them),
 * tells the peer (notify non-zero), raises CHANNEL_BROKEN on an attached
 * application channel and drops the channel (on the runtime's handler
 * thread, the purge thread drops it).  1 when removed, else 0.  Returns
 * once all that is unlisted, whatever the number of channel buffers. */
int purgeStandardChannelAndItsChannelBuffers(int bundleId, int channelId, int notify);
int purgeStandardChannelAndItsChannelBuffers(qorlBundle_c *bundle, int channelId, int notify);
/* Removes the key's channel buffer from the bundle and from its active key
 * entry and drops its key reference (see the key layer). */
int removeChannelBufferFromBundleAndActiveKeyManager(int bundleId, md5Key_c hash);
int removeChannelBufferFromBundleAndActiveKeyManager(qorlBundle_c *bundle, md5Key_c hash);
/* Removes the key's buffer from the multicast channel of that group and
 * port and from its active key entry, drops its key reference; 1, or 0
 * with "Mcast link may be stale." when the buffer is not there. */
int removeChannelBufferFromMcastChannelAndActiveKeyManager(unsigned long groupId, unsigned short port,
                                                           md5Key_c hash);
/* The common tail of both removals, for a buffer already taken out of its
 * bundle or multicast channel with that container's reference: marked
 * removed and unlisted from its key entry, the acknowledgements awaited
 * over it on bundle bundleId (local id; 0 for a multicast buffer) and its
 * remote requests ended, the key reference dropped, the reference released
 * (messages under label); 1.  Never waits for an arrival landing on the
 * buffer (nor its key callback): whoever holds the buffer last frees it. */
int qorlUnlistChannelBuffer(qorlChannelBuffer_c *buffer, md5Key_c hash, const char *label, int bundleId);
/* Step 2 of a channel purge: an attached application channel is marked
 * closed.  Step 7: CHANNEL_BROKEN is raised on the application channel still
 * attached (with no lock held; on a thread of its own when the purge runs in
 * an inline handler), and it is detached.  (QUORAL_zelChannel_c.cpp; the
 * purge reaches both through g_qorlHooks, qorl_hooks.h) */
void qorlUserChannelMarkClosed(qorlChannel_c *channel);
void qorlUserChannelRaiseBroken(qorlChannel_c *channel);
/* Sends hailing message 12 naming the peer's side of a channel. */
void qorlDeleteRemoteStandardChannelRPC(qorlBundle_c *bundle, int remoteChannelId);
/* Ends at once, with a failure, every wait for the peer of bundle bundleId
 * (local id): its pending reply tokens (QORL_REPLY_ENDED), its remote calls
 * and the set-up waits, which look again.  Called when the bundle turns
 * defunct (through g_qorlHooks, qorl_hooks.h) and when it is purged. */
void qorlEndWaitsOnBundle(int bundleId);
/* Ends the wait of every remote call in flight (bundleId 0) or of those to
 * the peer of bundle bundleId (qorl_remote_call.cpp). */
void qorlEndRemoteCalls(int bundleId);
/* Removes bundle bundleId (any state) from the manager, tells the peer
 * (message 13) when notify is non-zero, takes all its channel buffers out
 * (the purge thread finishes them), purges its channels without telling
 * the peer and drops the bundle.  1 when removed, else 0; a bundle is
 * purged once, however many threads ask.  Returns once all that is
 * unlisted, whatever the number of channel buffers (qorl_garbage.cpp). */
int purgeStandardBundle(int bundleId, int notify);
/* Remote commit (hailing 10) and remote unlink (hailing 11) of the key of
 * buffer at the bundle's peer: the peer's answer (1 done), 0 on any failure,
 * after at most the remote-call layer's wait (qorl_remote_call.cpp). */
int qorlRemoteCommitRPC(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer);
int qorlRemoteUnLinkRPC(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer);
/* ---- the purge thread -------------------------------------------------------
 * A purge unlists at once all that a new message could reach: the bundle
 * from the manager, the channels from the bundle, each channel buffer from
 * the bundle's dictionary and its key's entry (marked removed), and ends
 * the waits on them (acknowledgements, remote requests; for a bundle also
 * its reply tokens, remote calls and set-up waits).  So a new bundle or
 * link of the same peer works at once.  What takes long in bulk goes to
 * the purge thread, a thread of the library's own started by the first
 * purge that hands it anything: dropping each buffer's key reference (the
 * last unloads the key and removes its shadow key's files) and the
 * buffer's reference (the last frees it with its landing key and, at its
 * channel's last reference, the channel with its endpoint), and the
 * channels a purge on the runtime's handler thread let go of.  It takes
 * one buffer at a time and holds no lock between two: each step takes
 * only the locks the removal of one link takes, and it leaves those locks
 * free at least half of the time (QORL_PURGE_BURST).  Once its queue is
 * empty it asks for the memory freed to go back to the system
 * (qorlTrimBatch).  The
 * lock of its queue is a leaf; nothing runs under it. */

/* The purge thread works in bursts of this many steps and after each
 * pauses as long as the burst took: the locks its steps take (the active
 * keys', the key store's) are free at least half of the time, in spans
 * long enough for a thread woken for one of them to take it, however
 * loaded the machine (a lock taken again at once would go to the purge
 * thread each time, as glibc's mutexes are not fair). */
const int QORL_PURGE_BURST = 16;

/* Shut-down waits for the purges under way and the purge thread's steps as
 * long as one of them ends within this (milliseconds; a step that drops a
 * channel waits up to the peer wait for the channel's handlers,
 * plait_endpoint_destroy); past it, what is left is dropped. */
#define QORL_PURGE_FINISH_WAIT_MS ((long)plait_peer_wait_ms())

/* Held by a purge from before it unlists anything until it has handed its
 * work over: shut-down (qorlFinishPurges) waits for the purges under way
 * on other threads and runs the work they hand over. */
class qorlPurgeScope {
public:
    qorlPurgeScope();
    ~qorlPurgeScope();
    qorlPurgeScope(const qorlPurgeScope &) = delete;
    qorlPurgeScope &operator=(const qorlPurgeScope &) = delete;
};

/* Takes every channel buffer of bundle out of the bundle's dictionary and
 * its key's entry at once (marked removed, the waits on it ended) and hands
 * them to the purge thread; the number taken. */
int qorlPurgeChannelBuffersOfBundle(qorlBundle_c *bundle);
/* Shut-down, after its last purge: from now on purges queue their work for
 * it; it runs the steps queued beside the purge thread and awaits the
 * purges under way on other threads, the steps in progress and the purge
 * thread's end, as long as one of them ends within
 * QORL_PURGE_FINISH_WAIT_MS.  Then, or when that bound passes, what is
 * left (and what a purge still under way hands over later, and every last
 * release from then on: qorlLastRelease) is dropped: kept, never run, so
 * nothing of it calls into the runtime going down. */
void qorlFinishPurges();
/* The one place where a bundle, a channel, a channel buffer or an active
 * key's entry ends, on the thread that let go of it last (its form is that
 * of g_qorlHooks.lastRelease, through which the lower layers reach it):
 * before qorlFinishPurges has let the runtime go, finish(object, context)
 * frees it at once, counted as a step that shut-down waits for; from then
 * on it is kept, listed beside the dropped steps for the process and never
 * freed.  So a reference a key callback, a purge or the collector still
 * held when shut-down stopped waiting for them, let go of later, reaches
 * neither the runtime nor the key store once they are down.  The purge
 * queue's lock is taken only around the count. */
void qorlLastRelease(void *object, void (*finish)(void *object, void *context), void *context);
/* True once shut-down has finished or given up the purges
 * (qorlFinishPurges): what is let go of from then on is kept, and a purge
 * still under way calls nothing more of the runtime. */
bool qorlPurgesDropped();

/* Sends hailing message 13 naming the peer's side of the bundle. */
void qorlDeleteRemoteStandardBundleRPC(qorlBundle_c *bundle);
/* Sends hailing message 14 by the common send rule. */
void qorlSendBundleHealthPulse(qorlBundle_c *bundle);

#endif
