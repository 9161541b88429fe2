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
/* Asks the collector to stop and waits (at most 60 s) until it has. */
void qorlStopGarbageCollector();

#endif
