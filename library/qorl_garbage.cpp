/*
 * qorl_garbage.cpp: the garbage collector thread: started by start-up, one
 * cycle every 10 seconds until it is asked to stop.
 */
#include "qorl_garbage.h"

#include "qorl_comm.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_time.h"

#include <globus_common.h>

namespace {
/* Wakes the collector out of its 10-second pause when it is asked to stop. */
struct collectorWake_t {
    qorl_mutex_t mutex;
    globus_cond_t cond;
    collectorWake_t()
    {
        qorl_mutex_init(&mutex, QORL_RANK_COLLECTOR, "garbage collector");
        globus_cond_init(&cond, NULL);
    }
};

collectorWake_t &wake()
{
    static collectorWake_t w;
    return w;
}

const int kCycleSecs = 10;
}  // namespace

void *garbageCollectFrontEnd(void *)
{
    collectorWake_t &w = wake();
    while (g_garbageExitThread.load() == 0) {
        /* The pause, measured on the monotonic clock and cut short by a stop. */
        long endMs = qorlMonotonicMs() + kCycleSecs * 1000L;
        qorlLockGuard guard(&w.mutex);
        while (g_garbageExitThread.load() == 0) {
            long now = qorlMonotonicMs();
            if (now >= endMs)
                break;
            struct timespec at;
            clock_gettime(CLOCK_REALTIME, &at);
            long waitMs = endMs - now;
            if (waitMs > 1000)
                waitMs = 1000; /* re-read the monotonic clock at least every second */
            at.tv_sec += waitMs / 1000;
            at.tv_nsec += (waitMs % 1000) * 1000000L;
            if (at.tv_nsec >= 1000000000L) {
                at.tv_sec++;
                at.tv_nsec -= 1000000000L;
            }
            globus_cond_timedwait(&w.cond, &w.mutex.mutex, (globus_abstime_t *)&at);
        }
    }
    qorlDebug("garbageCollectFrontEnd", 4, "Garbage collector exiting.");
    collectorWake_t &w2 = wake();
    qorlLockGuard guard(&w2.mutex);
    g_garbageExitThread = -1;
    globus_cond_broadcast(&w2.cond);
    return nullptr;
}

int startGarbageCollector()
{
    wake();
    if (globus_thread_create(&g_qorl_garbageCollectionThread, NULL, garbageCollectFrontEnd, NULL) != 0)
        return 0;
    qorlMesg(NULL, "Garbage collector thread initiated.");
    return 1;
}

void qorlStopGarbageCollector()
{
    collectorWake_t &w = wake();
    qorlLockGuard guard(&w.mutex);
    if (g_garbageExitThread.load() == -1)
        return;
    g_garbageExitThread = 1;
    globus_cond_broadcast(&w.cond);
    long endMs = qorlMonotonicMs() + QORL_SETUP_WAIT_SECS * 1000L;
    while (g_garbageExitThread.load() != -1 && qorlMonotonicMs() < endMs) {
        struct timespec at;
        clock_gettime(CLOCK_REALTIME, &at);
        at.tv_nsec += 100 * 1000000L;
        if (at.tv_nsec >= 1000000000L) {
            at.tv_sec++;
            at.tv_nsec -= 1000000000L;
        }
        globus_cond_timedwait(&w.cond, &w.mutex.mutex, (globus_abstime_t *)&at);
    }
}
