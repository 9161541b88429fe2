/*
 * qorl_process.h: the process services the whole broker library draws on:
 * the clock in whole seconds, the id generator, this broker's attach URL,
 * the inline-handler flag, the local copy of a peer's startpoint and the
 * count of work in flight that shut-down waits for.  The
 * bottom of the library: it calls nothing of the library, so any file may
 * call it.
 */
#ifndef QORL_PROCESS_H
#define QORL_PROCESS_H

#include "plait.h"

#include <atomic>

/* gettimeofday's seconds: every time stamp of the library counts whole
 * seconds. */
double qorlGetTimeInSecs();
/* Seeds the id counter with the time in whole seconds (start-up). */
void qorlInitNewIDGenerator();
/* The counter's value, then incremented: unique within the process. */
int qorlGenerateNewID();

/* This broker's attach URL, or "" while start-up has not published it. */
const char *qorlLocalURL();

/* Marks the calling thread as running an inline handler of the runtime's
 * handler thread for the scope: replies only that thread delivers can never
 * arrive while it waits, so blocking set-up calls refuse at once there and
 * channel events are raised on a thread of their own. */
class qorlInlineHandlerScope {
public:
    qorlInlineHandlerScope();
    ~qorlInlineHandlerScope();
    static bool active();

private:
    int saved_;
};

/* Makes copies of a startpoint a peer sent local ones: a copy never asks
 * the startpoint's endpoint, so no copy waits on a peer (the broker copies
 * peer startpoints on the runtime's handler thread, where nothing that
 * waits for a peer may run). */
void qorlCopyLocally(struct plait_startpoint_s *startpoint);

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
/* Shut-down's two steps around ending the waits: from now on refuse new
 * work and answer qorlShuttingDown() true; then wait (at most waitMs)
 * until no qorlInFlight is held but the calling thread's own. */
void qorlRefuseNewWork();
void qorlAwaitWorkInFlight(long waitMs);


/* Objects alive of one kind, and the most alive since freed memory was last
 * handed back to the system.  glibc keeps what an unlink or purge of many
 * links frees in its heaps: each time the objects alive have halved since
 * their peak (at least trimFrom of them), the runtime's trimmer thread is
 * asked to hand the free pages back to the system (at once, or at the end
 * of the thread's qorlTrimBatch).  Atomic,
 * no lock. */
class qorlTrimCount {
public:
    constexpr explicit qorlTrimCount(long trimFrom) : trimFrom_(trimFrom) {}
    void made();
    void gone();

private:
    const long trimFrom_;
    std::atomic<long> live_{0};
    std::atomic<long> peak_{0};
};

/* While one is in scope on a thread, the hand-backs that thread's frees
 * call for are put off, and asked for once when the outermost one ends: a
 * thread that frees in bulk (the purge thread) asks once at the end
 * instead of at every halving. */
class qorlTrimBatch {
public:
    qorlTrimBatch();
    ~qorlTrimBatch();
    qorlTrimBatch(const qorlTrimBatch &) = delete;
    qorlTrimBatch &operator=(const qorlTrimBatch &) = delete;
};

#endif
