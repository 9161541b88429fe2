/*
 * clock.cpp: the runtime's one helper for clocks and pauses.  Every wait
 * of the runtime is measured on the monotonic clock here; pauses are
 * counted in scheduler ticks of 10 ms.
 */
#include "pl_internal.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

long long _pl_clock_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

long long _pl_clock_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void _pl_clock_time_of_day(uint32_t *seconds, uint32_t *microseconds)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    *seconds = (uint32_t)tv.tv_sec;
    *microseconds = (uint32_t)tv.tv_usec;
}

void _pl_clock_pause_ticks(int ticks)
{
    if (ticks <= 0) {
        sched_yield();
        return;
    }
    struct timespec ts;
    long long ms = (long long)ticks * 10;
    ts.tv_sec = (time_t)(ms / 1000);
    ts.tv_nsec = (long)(ms % 1000) * 1000000;
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int _pl_cond_wait_until(globus_cond_t *cond, pl_mutex_t *m, long long deadline_ms)
{
    long long left = deadline_ms - _pl_clock_now_ms();
    if (left <= 0)
        return ETIMEDOUT;
    /* The condition takes a wall-clock time; wait in short slices so a
     * clock step never stretches the wait past the monotonic deadline. */
    if (left > 1000)
        left = 1000;
    struct timespec abs;
    clock_gettime(CLOCK_REALTIME, &abs);
    abs.tv_sec += (time_t)(left / 1000);
    abs.tv_nsec += (long)(left % 1000) * 1000000;
    if (abs.tv_nsec >= 1000000000) {
        abs.tv_sec++;
        abs.tv_nsec -= 1000000000;
    }
    globus_cond_timedwait(cond, &m->mutex, &abs);
    return _pl_clock_now_ms() >= deadline_ms ? ETIMEDOUT : 0;
}

long long plait_peer_wait_ms(void)
{
    /* Read once; a test run may shorten the bound (never lengthen it). */
    static const long long bound = [] {
        const char *text = getenv("QUORAL_TEST_PEER_WAIT_MS");
        if (text == NULL || *text == '\0')
            return 60000LL;
        char *end = NULL;
        long long ms = strtoll(text, &end, 10);
        if (*end != '\0' || ms < 100 || ms > 60000)
            return 60000LL;
        return ms;
    }();
    return bound;
}
