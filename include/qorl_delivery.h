/*
 * qorl_delivery.h: data delivery and receipt (qorl_delivery.cpp).
 */
#ifndef QORL_DELIVERY_H
#define QORL_DELIVERY_H

#include "QUORAL_zelKey_c.h"
#include "plait.h"

class qorlActiveKeyEntry_c;
class qorlBundle_c;
class qorlChannel_c;
class qorlChannelBuffer_c;
class qorlWireIn;

/* Sends hailing message 15 (the echoed token) over bundle; a failed send
 * marks the bundle defunct. */
void qorlAcknowledgeStandardDataReceipt(qorlBundle_c *bundle, int tokenLength, unsigned char *token);
/* The first half of an arrival, with buffer's channel buffer lock held and
 * a reference on entry: the value (valueSize bytes, checked against the
 * message) and the meta data land in the landing key, which is swapped into
 * the true key and stamped.  Leaves the entry's simultaneous-swap lock held
 * and answers 1, or 0 when the value and meta data equal those replaced;
 * (no lock held, the key unchanged) -2 when the landing key cannot hold the
 * value, -1 when the message is short. */
int qorlLandValue(qorlChannelBuffer_c *buffer, qorlActiveKeyEntry_c *entry, qorlWireIn &in, int valueSize,
                  int *metaSize, const char *label);
/* The second half: the key callback (KEY_NEW_DATA; none once shut-down
 * has begun, and shut-down waits for one running), the remote requests
 * on the buffer told that a value landed, the acknowledgement over
 * acknowledgeOver when not null, the relay to the key's other channel
 * buffers when relay is non-zero; releases the simultaneous-swap lock. */
void qorlFinishArrival(qorlChannelBuffer_c *buffer, qorlActiveKeyEntry_c *entry, int relay,
                       QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger, qorlBundle_c *acknowledgeOver,
                       int tokenLength, unsigned char *token, const char *label);

/* For tests only (null otherwise): called by a delivery that asks for an
 * acknowledgement after it found the channel buffer listed and its channel
 * ready, before it makes its token, holding the key's locks. */
extern void (*g_qorlBeforeAcknowledgeToken)(qorlChannelBuffer_c *buffer);

/* Diagnostic senders of test texts (hailing 2, channel 0), cut to 255
 * characters: to every bundle whatever its state; and over every channel,
 * whatever its state, of every ready bundle. */
void broadcastDataOverHailingChannel(const char *text);
void broadcastDataOverOtherChannels(const char *text);
/* Their per-object senders (message: a qorlMsgText); each answers 1, to go
 * on.  sendDataOverOtherChannels sends over the channels of a ready bundle
 * with sendDataOverAChannel. */
int sendDataOverHailingChannel(int id, qorlBundle_c *bundle, void *message, void *, void *, void *&);
int sendDataOverOtherChannels(int id, qorlBundle_c *bundle, void *message, void *, void *, void *&);
int sendDataOverAChannel(int id, qorlChannel_c *channel, void *message, void *, void *, void *&);

#endif
