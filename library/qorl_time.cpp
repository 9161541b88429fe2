/*
 * qorl_time.cpp: pauses of scheduler ticks on the monotonic clock.
 */
#include "qorl_time.h"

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
