/*
 * qorl_comm.h: the broker library's communication layer in one include,
 * for code outside the library (tests, tools).  The library's own sources
 * include the narrow headers below, each for one object or concern, so
 * their include lines say what they depend on.
 *
 * A bundle is this broker's association with one peer broker, made by
 * attaching to the peer's listener and exchanging bundle ids over the two
 * hailing endpoints.  A channel is one side of a pair of endpoints inside a
 * bundle that carries key values; a channel buffer is one linked key on one
 * bundle.  The communication manager (one per process) keeps the bundles.
 * Their lifetimes are in qorl_counted.h, their locks in qorl_lock.h.
 *
 * The headers, from the bottom up:
 *   qorl_process.h        ids, clock, attach URL, inline-handler flag, work
 *                         in flight (calls nothing of the library)
 *   qorl_counted.h        the counted lifetime of the shared objects
 *   qorl_pending_reply.h  reply tokens and the waits behind them
 *   qorl_setup.h          the bound and condition of the set-up waits
 *   qorl_hooks.h          the calls of the objects and purges up into
 *                         higher layers, set once by start-up
 *   qorl_manager.h        the communication manager and its bundle lookups
 *   qorl_bundle.h, qorl_channel.h, qorl_channel_buffer.h, qorl_mcast.h
 *                         the objects
 *   qorl_send.h           the common send rule and take of a message
 *   qorl_handlers.h       the handler tables and their one lookup
 *   qorl_purge.h, qorl_link.h, qorl_remote_request.h, qorl_delivery.h
 *                         what the exchanges offer one another (the one
 *                         link-into-container step in qorl_link.h)
 */
#ifndef QORL_COMM_H
#define QORL_COMM_H

#include "qorl_bundle.h"
#include "qorl_channel.h"
#include "qorl_channel_buffer.h"
#include "qorl_counted.h"
#include "qorl_delivery.h"
#include "qorl_handlers.h"
#include "qorl_hooks.h"
#include "qorl_link.h"
#include "qorl_manager.h"
#include "qorl_mcast.h"
#include "qorl_pending_reply.h"
#include "qorl_process.h"
#include "qorl_purge.h"
#include "qorl_remote_request.h"
#include "qorl_send.h"
#include "qorl_setup.h"
#include "qorl_time.h"

#endif
