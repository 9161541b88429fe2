/*
 * qorl_remote_request.h: what the rest of the library takes from remote
 * requests (qorl_remote_request.cpp).
 */
#ifndef QORL_REMOTE_REQUEST_H
#define QORL_REMOTE_REQUEST_H

class qorlBundle_c;
class qorlChannelBuffer_c;
class QUORAL_zelLink_c;

/* Sends hailing message 9 (the wire status and the echoed token) to the
 * peer of bundle about buffer's key; a failed send marks the bundle
 * defunct. */
void qorlRemoteRequestReply(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer, int status, int tokenLength,
                            unsigned char *token);
/* A value landed on buffer: the requests made on it have their value. */
void qorlRemoteRequestValueLanded(qorlChannelBuffer_c *buffer);
/* buffer was removed: its requests still pending end at once with
 * LINK_FAILED, and blocking calls waiting for its value return. */
void qorlRemoteRequestsFail(qorlChannelBuffer_c *buffer);
/* The same for every buffer marked removed, in one pass over the requests
 * in flight (a purge, after marking all the buffers it takes). */
void qorlRemoteRequestsFailRemoved();
/* Shut-down: refuses new requests, ends every request in flight with
 * LINK_FAILED (each called back once) and waits, at most the peer wait,
 * until they have ended and the timer thread has returned. */
void qorlRemoteRequestsShutDown();
/* Waits (at most until their deadlines, and never beyond the peer wait)
 * while a request of link was answered LINK_OK and its value has not
 * landed yet.  Called holding the link's operation lock and nothing else. */
void qorlRemoteRequestsAwaitValues(QUORAL_zelLink_c *link);

#endif
