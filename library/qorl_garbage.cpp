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
qorlMonitor &wake()
{
    static qorlMonitor w(QORL_RANK_COLLECTOR, "garbage collector");
    return w;
}

const int kCycleSecs = 10;
}  // namespace

void *garbageCollectFrontEnd(void *)
{
    qorlMonitor &w = wake();
    while (g_garbageExitThread.load() == 0) {
        /* The pause, measured on the monotonic clock and cut short by a stop. */
        long endMs = qorlMonotonicMs() + kCycleSecs * 1000L;
        qorlLockGuard guard(&w.mutex);
        while (g_garbageExitThread.load() == 0) {
            long now = qorlMonotonicMs();
            if (now >= endMs)
                break;
            /* re-read the monotonic clock at least every second */
            w.waitMs(endMs - now > 1000 ? 1000 : endMs - now);
        }
    }
    qorlDebug("garbageCollectFrontEnd", 4, "Garbage collector exiting.");
    qorlLockGuard guard(&w.mutex);
    g_garbageExitThread = -1;
    w.broadcast();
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
    qorlMonitor &w = wake();
    qorlLockGuard guard(&w.mutex);
    if (g_garbageExitThread.load() == -1)
        return;
    g_garbageExitThread = 1;
    w.broadcast();
    long endMs = qorlMonotonicMs() + QORL_SETUP_WAIT_SECS * 1000L;
    while (g_garbageExitThread.load() != -1 && qorlMonotonicMs() < endMs)
        w.waitMs(100);
}
