/*
 * qorl_garbage.h: the garbage collector thread.  Its stop protocol is the
 * word g_garbageExitThread: 0 run, 1 stop requested, -1 stopped (set by the
 * collector as its last act).
 */
#ifndef QORL_GARBAGE_H
#define QORL_GARBAGE_H

/* Starts the collector thread and prints "Garbage collector thread
 * initiated."; 1, or 0 when the thread cannot be started. */
int startGarbageCollector();
/* The collector thread's function. */
void *garbageCollectFrontEnd(void *arg);
/* Asks the collector to stop and waits (at most 60 s) until it has; no
 * wait on the collector thread itself or when the collector never started. */
void qorlStopGarbageCollector();

/* One pass each over the bundles: a health pulse over every ready,
 * functioning bundle; a purge of every defunct bundle (debug level 1
 * "Bundle %d purged."); every bundle marked defunct and not ready. */
void bundleHealthCheck();
void garbageCollectWholeBundles();
void defunctAllBundles();
/* Every ready, functioning bundle whose peer connection failed marked
 * defunct (as its failed health pulse would), then the defunct ones purged
 * (their channels get CHANNEL_BROKEN). */
void purgeBundlesWhoseConnectionFailed();
/* A send over a bundle or channel failed (any thread, no lock of the
 * library held but those ranked below the collector's): the collector runs
 * purgeBundlesWhoseConnectionFailed at once, not at its next cycle, so that
 * the channels of a peer dropped past a bound break when the send past it
 * is refused.  Senders of the lower layers reach it through
 * g_qorlHooks.sendFailed (qorl_hooks.h). */
void qorlSendFailed();

/* Shut-down of the broker: stops the collector, ends every wait for a peer
 * in flight (each reports failure), waits (bounded) until the library's
 * calls and threads in flight have left, purges every bundle without
 * telling the peers (channel-broken events run on the calling thread),
 * finishes on the calling thread what the purge thread has not (and awaits
 * its step in progress, bounded: qorlFinishPurges), prints "Shutting down
 * Plait" and deactivates the runtime, which waits (bounded) for handlers
 * running in threads of their own.  Nothing of the library prints after
 * that line. */
void qorl_garbageShutDownZEL();

#endif
