/*
 * qorl_link.h: what the rest of the library takes from link set-up
 * (qorl_link.cpp).
 */
#ifndef QORL_LINK_H
#define QORL_LINK_H

class qorlActiveKeyEntry_c;
class qorlBundle_c;
class QUORAL_zelKey_c;

/* The active entry of the key a link is made for, held for the caller
 * (released with the active key manager's release); null with "Local
 * QUORAL_zelKey_c %s is no longer valid." under label. */
qorlActiveKeyEntry_c *qorlHoldKeyToLink(QUORAL_zelKey_c *key, const char *label);

/* Sends hailing message 7 (the echoed token and a refusal status) over
 * bundle; a failed send marks the bundle defunct. */
void qorlSendMakeLinkFailureResponse(qorlBundle_c *bundle, int tokenLength, unsigned char *token, int status);

#endif
