/*
 * qorl_time.cpp: pauses of scheduler ticks on the monotonic clock.
 */
#include "qorl_time.h"

#include "plait.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

long qorlMonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void qorlTickPause(int ticks)
{
    /* A pause is a wait for something another thread (a peer's message
     * among them) brings: a channel's next messages need not wait for it. */
    plait_handler_waits_for_peer();
    if (ticks <= 0) {
        sched_yield();
        return;
    }
    struct timespec until;
    if (clock_gettime(CLOCK_MONOTONIC, &until) != 0) {
        sched_yield();
        return;
    }
    long long ns = static_cast<long long>(until.tv_nsec) +
                   static_cast<long long>(ticks) * QORL_TICK_MS * 1000000LL;
    until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    /* An absolute deadline: a signal that interrupts the pause resumes it
     * without stretching it. */
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
