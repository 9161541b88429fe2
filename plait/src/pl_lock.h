/*
 * pl_lock.h: the runtime's locks, their order and the lifetimes of its
 * shared objects.  Every runtime mutex is a pl_mutex_t taken through
 * pl_mutex_lock/pl_mutex_unlock, which check ranks per thread in checking
 * builds (plait_lockrank.h).  Pair each lock with its unlock in one
 * function and one exit path.
 *
 * Lock order (a thread takes locks in increasing rank only):
 *
 *   PL_RANK_PROTO_TABLE  mi_proto_table_mutex, the descriptor table's: held
 *                      while a module makes, counts or releases a
 *                      protocol object, so it comes before the module locks.
 *   PL_RANK_MODULE     local_mutex, tcp_mutex, udp_mutex: one per protocol
 *                      module; always taken before plaitl_fd_mutex.  The
 *                      in-process module and the TCP and UDP readers
 *                      release their module lock around every dispatch.
 *   PL_RANK_RDB        the resource database mutex, held for a whole lookup.
 *   PL_RANK_FD         plaitl_fd_mutex, the event layer's; released around
 *                      every callback and every blocking wait.
 *   leaf locks         held only inside one operation; nothing is taken
 *                      while one is held:
 *     PL_RANK_FREELISTS    freelists_mutex (buffer pools)
 *     PL_RANK_ATTACH       attach_mutex
 *     PL_RANK_CONTEXT      context_mutex
 *     PL_RANK_BLOCKING_WAITER  the waiter of one blocking read or write
 *     PL_RANK_ATTACH_WAIT  the state of one plait_attach call
 *     PL_RANK_FAULT        (none: the fault-tolerance values are written
 *                          before any peer can connect, then only read)
 *     PL_RANK_ENDPOINTS    the table of live endpoints and the endpoint ids
 *     PL_RANK_COPY_WAIT    one startpoint copy's wait record
 *     PL_RANK_TRANSFORM    one endpoint's performance-transform records
 *     PL_RANK_RESOLVE      resolve_mutex: the look-ups under way and the
 *                          answers kept (taken by senders under their module
 *                          lock; released around every done callback)
 *     PL_RANK_POOL         pool_mutex: the worker pool's queues, mailboxes,
 *                          flows, workers and supervisor (taken by readers
 *                          under their module lock; released around
 *                          handlers, resumes, thread starts and joins)
 *     PL_RANK_TRIM         trim_mutex: the trimmer thread's work (buffers
 *                          to destroy, a hand-back asked for); taken under
 *                          a module lock, never held while the trimmer
 *                          destroys buffers or hands memory back
 *
 * Between the layers: the broker library may hold its own locks when it
 * calls the runtime (all broker ranks lie below the runtime's); the runtime
 * never holds one of its locks when it calls a handler, the attach approval
 * function or the fault callback.
 *
 * Lifetimes (who holds references, what a lookup returns, who frees):
 *   buffers       one user at a time; the states decide who frees (buffer.cpp).
 *                 A lent buffer (being dispatched) is freed by the
 *                 dispatcher after the handler, unless the handler saved it;
 *                 a buffer that is not lent is freed by its destroy.
 *                 Buffers handed to the trimmer (_pl_trim_release) are
 *                 its own until it destroys them, with no lock held.
 *   event-layer records  a registration's record (complete read, write,
 *                 vectored write) belongs to the layer from registration
 *                 until its callback or error callback has run, or until
 *                 the descriptor's registrations are dropped (then freed at
 *                 once).  A listener lives from its creation until it is
 *                 closed; one whose accept runs while it is closed is freed
 *                 by the loop when that accept returns.  A descriptor's
 *                 entry lives until shut-down; the wait set (epoll) holds a
 *                 descriptor only while its entry says so, and a close takes
 *                 it out before the descriptor is closed.
 *   blocking waiter  shared by the caller and the pending transfer (two
 *                 references); the last to let go frees it, so a caller that
 *                 gave up after its time limit never frees it under the
 *                 handler thread.
 *   endpoints     the record is the caller's; the table's entries are the
 *                 runtime's.  An entry counts references: _pl_endpoint_lookup
 *                 answers a held one, the dispatcher holds it across the
 *                 handler (a threaded handler's thread until it returns) and
 *                 gives it back by the endpoint's reference, never through
 *                 the record, which the handler may have freed.
 *                 plait_endpoint_destroy unlists first, then waits (bounded)
 *                 until no other thread holds a reference; when it answers 0
 *                 no handler of the endpoint runs any more.  Either way the
 *                 entry lets go of the record before destroy returns; an
 *                 entry still held is freed by its last release.
 *   descriptors   records in the descriptor table live for the process; a
 *                 record made for an endpoint lives with the process too,
 *                 on the module's list of them (startpoints bound to the
 *                 endpoint keep pointing at it).
 *                 A received descriptor that no loaded module can use is
 *                 kept out of the table: its startpoints count as its
 *                 holders and the last one frees it.  A table record whose
 *                 protocol object has failed is retired when the same
 *                 descriptor is read again (the new startpoint gets a new
 *                 record and object): off the table, its startpoints
 *                 counted, the last one frees it.
 *   protocol objects  counted by their module (TCP, UDP; the in-process
 *                 object is never released): one reference per startpoint
 *                 read, copied or bound, one for an endpoint's own
 *                 descriptor.  Taking and releasing run under the table's
 *                 mutex; the release of the last reference (told by the
 *                 module, whether or not it frees the object then) clears
 *                 the pointer of every record that shares it in the same
 *                 critical section.
 *   TCP connections  an outgoing connection is filed under its host and
 *                 port until its last reference goes or a fault is recorded
 *                 on it (faulted: closed, unfiled, queue released, freed at
 *                 the last release); one released while open drains, sends
 *                 the close notice and is freed by its writer on the handler
 *                 thread.  A connect under way (its name looked up, then
 *                 its socket connecting) is listed, oldest first, and keeps
 *                 the connection (even unreferenced) until it ends: by the
 *                 look-up's answer, which the resolver thread hands over
 *                 by ticket (never by pointer), by the socket turning
 *                 writable, which the event layer's connect thread hands
 *                 over by ticket too, by the watch at the peer wait, by
 *                 being given up for room (unreferenced ones first, oldest
 *                 first: at once when it holds no socket or on the handler
 *                 thread, else
 *                 marked for the watch, since only the handler thread may
 *                 close a socket whose callback can be in flight), or at
 *                 shut-down; the ending frees one unreferenced and failed.
 *                 A thread that lets tcp_mutex go while it works on a
 *                 connection (a fault report) keeps it by a hold, not a
 *                 reference, so that a last release meanwhile is told to
 *                 the table at once; the last hold then finishes it.
 *                 One dropped for a bound
 *                 (what its queue holds, alone or with the others, or its
 *                 peer taking nothing within the peer wait) answers its
 *                 fault and hands its queue to the trimmer at once, on any
 *                 thread; its socket is shut down and the handler thread
 *                 closes it (and frees it when unreferenced) as after a
 *                 reset.  A connection is on the holding list exactly while
 *                 bytes of it wait on its peer; it is taken off before it is
 *                 freed.  Incoming
 *                 connections live from accept until the handler thread
 *                 closes them (notice, error, shut-down, a partial message
 *                 whose storage cannot be had, or a bound: no first message
 *                 in time, no progress while others wait for room); one that
 *                 waits for room is read again when another lets room go,
 *                 and is watched for its peer's end meanwhile.  Another
 *                 thread (a flow's resume or end) closes and frees one only
 *                 while no callback of it can be under way (no read or
 *                 hang-up registration pending, no dispatch running); else
 *                 it shuts the socket down and the handler thread closes it.
 *   UDP sockets   a sending socket has one reference per startpoint read,
 *                 copied or bound and one for its endpoint's own
 *                 descriptor; the last release closes and frees it (a
 *                 fault or shut-down closes it at once and it answers its
 *                 fault until then).  While its host's address is looked
 *                 up it is listed (udp_mutex) with the messages sent
 *                 meanwhile; the resolver thread's answer finds it by
 *                 ticket, and a release or shut-down unlists it first.  A receiving socket lives from its
 *                 endpoint's creation until the endpoint's destruction, a
 *                 read failure or shut-down; one closed while a message of
 *                 it is dispatched is freed by the reader when the dispatch
 *                 returns.  Messages name their endpoint by id only.
 *   look-ups      a name's look-up is listed (resolve_mutex) from its
 *                 first request until the resolver thread unlists it
 *                 (answered, past the peer wait, nobody waits any more, or
 *                 shut-down); only that thread frees it, with its c-ares
 *                 channel.  A request lives until its done call or its
 *                 cancel; done names the request by its ticket.
 *   transform records  one endpoint's performance records live until its
 *                 transform state is destroyed (with the endpoint).
 *   work items    made by the dispatcher for a threaded entry's message
 *                 (or an inline one kept behind them), holding the
 *                 endpoint's reference and the buffer; the pool's until a
 *                 worker ran it or a purge or shut-down dropped it (one
 *                 parked on its flow for a per-source place too).
 *   mailboxes     one per endpoint with threaded order while it has an
 *                 item holding its turn or waiting for it; freed when the
 *                 turn is passed on and none waits.
 *   flows         one per reader (TCP incoming connection), counted: the
 *                 reader's reference, dropped when it detaches as the
 *                 connection goes, one per item of it until the item ran
 *                 or was dropped (its bytes stop counting earlier, when
 *                 its handler says it waits for a peer), and one
 *                 per holder of it as a message's source
 *                 (plait_buffer_source).  A resume or an end finds the
 *                 connection through the flow under the module lock, so
 *                 it never reaches a freed one.  What outlives a flow
 *                 unheld (a connect it started) names it by its id, which
 *                 no later flow has, never by its address.
 *   workers       made by the pool as work arrives; joined at shut-down,
 *                 or detached when still in a handler then (the record is
 *                 then freed by the worker as it leaves).
 *   attach states  the accepting side's belongs to its callbacks on the
 *                 handler thread; while its request is incomplete it is also
 *                 listed (attach_mutex) for the reaper thread, which may only
 *                 shut its socket down, and it is unlisted before its socket
 *                 is closed and it is freed.  The attaching side's is shared
 *                 by the caller and the exchange (two references, the last
 *                 frees); the exchange closes the socket when the caller
 *                 gave up first.  Attach listener records are listed before
 *                 their socket accepts and freed by plait_disallow_attach
 *                 after they are unlisted; an accept copies the record only
 *                 while it is listed.
 */
#ifndef PL_LOCK_H
#define PL_LOCK_H

#include "plait_lockrank.h"

#include <globus_common.h>

enum {
    PL_RANK_PROTO_TABLE = PLAIT_LOCKRANK_RUNTIME_BASE + 50,
    PL_RANK_MODULE = PLAIT_LOCKRANK_RUNTIME_BASE + 100,
    PL_RANK_RDB = PLAIT_LOCKRANK_RUNTIME_BASE + 200,
    PL_RANK_FD = PLAIT_LOCKRANK_RUNTIME_BASE + 300,
    PL_RANK_FREELISTS = PLAIT_LOCKRANK_LEAF + 1,
    PL_RANK_ATTACH = PLAIT_LOCKRANK_LEAF + 2,
    PL_RANK_CONTEXT = PLAIT_LOCKRANK_LEAF + 3,
    PL_RANK_ENDPOINTS = PLAIT_LOCKRANK_LEAF + 5,
    PL_RANK_BLOCKING_WAITER = PLAIT_LOCKRANK_LEAF + 6,
    PL_RANK_COPY_WAIT = PLAIT_LOCKRANK_LEAF + 7,
    PL_RANK_ATTACH_WAIT = PLAIT_LOCKRANK_LEAF + 8,
    PL_RANK_TRANSFORM = PLAIT_LOCKRANK_LEAF + 9,
    PL_RANK_POOL = PLAIT_LOCKRANK_LEAF + 10,
    PL_RANK_RESOLVE = PLAIT_LOCKRANK_LEAF + 11,
    PL_RANK_TRIM = PLAIT_LOCKRANK_LEAF + 12,
};

typedef plait_ranked_mutex_t pl_mutex_t;
static constexpr auto pl_mutex_init = plait_ranked_mutex_init;
static constexpr auto pl_mutex_destroy = plait_ranked_mutex_destroy;
static constexpr auto pl_mutex_lock = plait_ranked_mutex_lock;
static constexpr auto pl_mutex_unlock = plait_ranked_mutex_unlock;

/* Waits on cond; m must be held and is held again on return. */
static inline void pl_cond_wait(globus_cond_t *cond, pl_mutex_t *m)
{
    globus_cond_wait(cond, &m->mutex);
}

#endif
