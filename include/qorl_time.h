/*
 * qorl_time.h: the broker library's monotonic clock and its pause of
 * scheduler ticks.
 *
 * A tick is 10 ms.  Waits that poll (set-up waits, the call sequencer) pause
 * through this one helper; the pause is measured on the monotonic clock, so
 * changes of the wall clock neither shorten nor stretch it.
 */
#ifndef QORL_TIME_H
#define QORL_TIME_H

/* Length of one scheduler tick in milliseconds. */
const int QORL_TICK_MS = 10;

/* Pauses the calling thread for ticks scheduler ticks (ticks x 10 ms) on the
 * monotonic clock.  0 (or less) only yields the processor once. */
void qorlTickPause(int ticks);

/* Milliseconds on the monotonic clock (the bounds of waits). */
long qorlMonotonicMs();

#endif
