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

/* Shut-down of the broker: stops the collector, ends every wait for a peer
 * in flight (each reports failure), waits (bounded) until the library's
 * calls and threads in flight have left, purges every bundle without
 * telling the peers (channel-broken events run on the calling thread),
 * prints "Shutting down Plait" and deactivates the runtime, which waits
 * (bounded) for handlers running in threads of their own.  Nothing of the
 * library prints after that line. */
void qorl_garbageShutDownZEL();

/* ---- the shut-down hook ----------------------------------------------------
 * Work of the library that may outlive the call that started it (a wait for
 * a peer, a thread of the library's own) holds a qorlInFlight for its
 * length.  Shut-down first marks the broker as shutting down, posts
 * QORL_REPLY_ENDED to every pending reply token (the pending-reply table's
 * failAll), ends the remote-call waits and wakes the set-up waits; then it
 * waits until no qorlInFlight is held any more (those of its own thread
 * aside), at most plait_peer_wait_ms.  A wait that starts after that is
 * refused at once: refused() is true and the work ends with its failure,
 * printing nothing.  A waiter on a token (waitResult) is woken by failAll;
 * one on a condition of its own checks qorlShuttingDown() when woken. */
class qorlInFlight {
public:
    qorlInFlight();
    ~qorlInFlight();
    /* True when shut-down had begun: nothing was counted. */
    bool refused() const { return refused_; }
    qorlInFlight(const qorlInFlight &) = delete;
    qorlInFlight &operator=(const qorlInFlight &) = delete;

private:
    bool refused_;
};
/* True once shut-down has begun. */
bool qorlShuttingDown();

#endif
