/*
 * qorl_send.h: the common send rule of broker-to-broker messages and the
 * common take of a received one (qorl_comm.cpp).
 */
#ifndef QORL_SEND_H
#define QORL_SEND_H

#include "plait.h"
#include "plait_ez.h"
#include "qorl_bundle.h"
#include "qorl_channel.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_hooks.h"

#include <climits>

/* An exactly sized buffer, the message's puts, plait_send_rsr (destroy 1,
 * called-from-non-threaded-handler 1), then plait_startpoint_test of the
 * target.  A failed test prints debug level 8 "SP Error: %d" under label
 * (when label is not null) and marks the target: a bundle defunct and not
 * ready (unless it took a new startpoint from its peer meanwhile), a channel
 * defunct and not ready.  Answers the test's code (0 ok).
 * The message's startpoint fields are given up in every case. */
int qorlSendBuffer(plait_buffer_t *buffer, struct plait_startpoint_s *target, int handlerId);
/* The send rule's test after a message went to target: -1 for a null
 * target, else plait_startpoint_test. */
int qorlTestSentTarget(struct plait_startpoint_s *target);
/* Debug level 8 "SP Error: %d" under label (nothing when label is null). */
void qorlSendErrorLine(const char *label, int code);
/* The message in an exactly sized buffer, sent by qorlSendBuffer. */
template <class M>
int qorlSendMessage(M &message, struct plait_startpoint_s *target, int handlerId)
{
    long long size = message.size();
    if (size < 0 || size > INT_MAX) /* more than a buffer holds: not sent */
        return -1;
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, (int)size, 0);
    message.put(&buffer);
    return qorlSendBuffer(&buffer, target, handlerId);
}

template <class M>
int qorlSendToBundle(qorlBundle_c *bundle, M &message, int handlerId, const char *label);
template <class M>
int qorlSendToChannel(qorlChannel_c *channel, M &message, int handlerId, const char *label);

/* Decodes a received message and destroys its buffer; false when it is
 * malformed (with debug level 4 "malformed message dropped" under label when
 * label is not null). */
template <class M>
bool qorlTakeMessage(M &message, plait_buffer_t *buffer, const char *label)
{
    bool ok = message.get(buffer);
    plait_buffer_destroy(buffer);
    if (!ok && label)
        qorlDebug(label, 4, "malformed message dropped");
    return ok;
}

/* Debug level 1 "<prefix>: <text>" under label, text cleaned for printing
 * (the test texts of hailing 2 and channel 0). */
void qorlShowTestText(const char *label, const char *prefix, const char *text);

/* send(target) over a copy of the bundle's peer hailing startpoint; a
 * non-zero answer (the test of the target) marks the bundle defunct, unless
 * the bundle took a new startpoint from its peer meanwhile (the failure was
 * of the connection it gave up). */
template <class Send>
int qorlSendOverBundle(qorlBundle_c *bundle, const char *label, Send send)
{
    struct plait_startpoint_s target;
    unsigned long generation = 0;
    bool held = bundle->copyPeerHailing(&target, &generation);
    int rc = send(&target);
    if (held)
        plait_startpoint_destroy(&target);
    if (rc != 0) {
        qorlSendErrorLine(label, rc);
        bundle->markDefunctIfCurrent(generation);
        g_qorlHooks.sendFailed();
    }
    return rc;
}

/* A one-sided remote call (plait_ez_rpc_1sided, called-from-non-threaded
 * flag 1) to the bundle's peer hailing endpoint, with the send rule's test
 * and marking (no debug line). */
template <class... Args>
int qorlSendRemoteCallToBundle(qorlBundle_c *bundle, int handlerId, const char *format, Args... args)
{
    return qorlSendOverBundle(bundle, NULL, [&](struct plait_startpoint_s *target) {
        if (plait_ez_rpc_1sided(target, handlerId, 1, format, args...) != PLAIT_EZ_OK)
            return -1;
        return qorlTestSentTarget(target);
    });
}

template <class M>
int qorlSendToBundle(qorlBundle_c *bundle, M &message, int handlerId, const char *label)
{
    return qorlSendOverBundle(bundle, label, [&](struct plait_startpoint_s *target) {
        return qorlSendMessage(message, target, handlerId);
    });
}

template <class M>
int qorlSendToChannel(qorlChannel_c *channel, M &message, int handlerId, const char *label)
{
    int rc = qorlSendMessage(message, &channel->peer, handlerId);
    if (rc != 0) {
        qorlSendErrorLine(label, rc);
        channel->markDefunct();
        g_qorlHooks.sendFailed();
    }
    return rc;
}

#endif
