/*
 * qorl_link.h: what the rest of the library takes from link set-up
 * (qorl_link.cpp).
 */
#ifndef QORL_LINK_H
#define QORL_LINK_H

#include "md5key.h"

class qorlActiveKeyEntry_c;
class qorlBundle_c;
class qorlChannelBuffer_c;
class qorlMcastChannel_c;
class QUORAL_zelKey_c;

/* The active entry of the key a link is made for, held for the caller
 * (released with the active key manager's release); null with "Local
 * QUORAL_zelKey_c %s is no longer valid." under label. */
qorlActiveKeyEntry_c *qorlHoldKeyToLink(QUORAL_zelKey_c *key, const char *label);

/* Sends hailing message 7 (the echoed token and a refusal status) over
 * bundle; a failed send marks the bundle defunct. */
void qorlSendMakeLinkFailureResponse(qorlBundle_c *bundle, int tokenLength, unsigned char *token, int status);

/* The one step that links a key into a container of channel buffers, a
 * bundle (listed in the key's entry under the bundle's local id) or a
 * multicast channel (under its list id): under the container's dictionary
 * mutex, QORL_ALREADY_LINKED when the key has a buffer there already,
 * QORL_LINK_NO_ROOM when buffer cannot be entered; else buffer is entered
 * with the dictionary's reference, the link's key reference is taken on
 * entry (dropped by the buffer's removal) and buffer is listed in entry
 * (QORL_LINKED).  Called holding no lock. */
enum qorlLinkStep_t { QORL_LINKED, QORL_ALREADY_LINKED, QORL_LINK_NO_ROOM };
qorlLinkStep_t qorlLinkIntoBundle(qorlBundle_c *bundle, md5Key_c hash, qorlChannelBuffer_c *buffer,
                                  qorlActiveKeyEntry_c *entry);
qorlLinkStep_t qorlLinkIntoMcastChannel(qorlMcastChannel_c *channel, md5Key_c hash, qorlChannelBuffer_c *buffer,
                                        qorlActiveKeyEntry_c *entry);

#endif
