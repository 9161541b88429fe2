/*
 * qorl_process.h: the process services the whole broker library draws on:
 * the clock in whole seconds, the id generator, this broker's attach URL,
 * the inline-handler flag and the local copy of a peer's startpoint.  The
 * bottom of the library: it calls nothing of the library, so any file may
 * call it.
 */
#ifndef QORL_PROCESS_H
#define QORL_PROCESS_H

#include "plait.h"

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

#endif
