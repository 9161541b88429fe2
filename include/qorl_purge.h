/*
 * qorl_purge.h: purging channels, channel buffers and bundles, and the
 * messages that tell the peer (qorl_purge.cpp, qorl_garbage.cpp,
 * qorl_remote_call.cpp, QUORAL_zelChannel_c.cpp).
 */
#ifndef QORL_PURGE_H
#define QORL_PURGE_H

#include "md5key.h"

class qorlBundle_c;
class qorlChannel_c;
class qorlChannelBuffer_c;

/* Removes channel channelId from bundle, tells the peer (notify non-zero),
 * removes its channel buffers, raises CHANNEL_BROKEN on an attached
 * application channel and drops the channel.  1 when removed, else 0. */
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
 * (message 13) when notify is non-zero, purges its channels without telling
 * the peer and drops the bundle.  1 when removed, else 0; a bundle is
 * purged once, however many threads ask (qorl_garbage.cpp). */
int purgeStandardBundle(int bundleId, int notify);
/* Remote commit (hailing 10) and remote unlink (hailing 11) of the key of
 * buffer at the bundle's peer: the peer's answer (1 done), 0 on any failure,
 * after at most the remote-call layer's wait (qorl_remote_call.cpp). */
int qorlRemoteCommitRPC(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer);
int qorlRemoteUnLinkRPC(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer);
/* Sends hailing message 13 naming the peer's side of the bundle. */
void qorlDeleteRemoteStandardBundleRPC(qorlBundle_c *bundle);
/* Sends hailing message 14 by the common send rule. */
void qorlSendBundleHealthPulse(qorlBundle_c *bundle);

#endif
