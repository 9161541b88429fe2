/*
 * qorl_garbage.cpp: bundle purges, the bundle deletion and health pulse
 * messages, the garbage collector thread (a health pulse over every ready,
 * functioning bundle and a purge of every defunct one, every 10 seconds)
 * and the broker's shut-down.
 */
#include "qorl_garbage.h"

#include "QUORAL_zel_c.h"
#include "qorl_bundle.h"
#include "qorl_channel.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_handlers.h"
#include "qorl_lock.h"
#include "qorl_manager.h"
#include "qorl_pending_reply.h"
#include "qorl_process.h"
#include "qorl_purge.h"
#include "qorl_remote_request.h"
#include "qorl_send.h"
#include "qorl_setup.h"
#include "qorl_time.h"
#include "qorl_wire.h"

#include <globus_common.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
/* Wakes the collector out of its 10-second pause when it is asked to stop. */
qorlMonitor &wake()
{
    static qorlMonitor w(QORL_RANK_COLLECTOR, "garbage collector");
    return w;
}

const int kCycleSecs = 10;

/* Set when a send over a bundle or channel fails, cleared by the collector
 * as it looks (guarded by the wake monitor's mutex). */
bool g_sendFailed = false;

/* Ends every wait for a peer and waits (bounded) until no work of the
 * library is in flight but the calling thread's own. */
void endWorkInFlight()
{
    qorlRefuseNewWork();
    if (g_qorlPendingReplyTable)
        g_qorlPendingReplyTable->failAll(QORL_REPLY_ENDED);
    qorlEndRemoteCalls(0);
    qorlSetupChanged();
    qorlAwaitWorkInFlight(plait_peer_wait_ms());
}

/* Set once the collector thread runs; the collector thread itself. */
std::atomic<bool> g_collectorStarted(false);
thread_local bool t_onCollector = false;

/* Every bundle listed, with a reference each, walked by f. */
template <class F>
void forEachBundle(F f)
{
    if (!g_qorlCommunicationManager)
        return;
    int n = 0;
    qorlBundle_c **list = g_qorlCommunicationManager->listBundles(&n);
    for (int i = 0; i < n; i++)
        f(list[i]);
    qorlReleaseList(list, n);
}
}  // namespace

void qorlEndWaitsOnBundle(int bundleId)
{
    if (g_qorlPendingReplyTable)
        g_qorlPendingReplyTable->failBundle(bundleId, QORL_REPLY_ENDED);
    qorlEndRemoteCalls(bundleId);
    qorlSetupChanged();
}

/* ---- purging a bundle ------------------------------------------------------ */

int purgeStandardBundle(int bundleId, int notify)
{
    const char *label = "Purge Standard Bundle";
    qorlPurgeScope scope;
    qorlBundle_c *bundle = nullptr;
    if (g_qorlCommunicationManager)
        g_qorlCommunicationManager->removeBundle(bundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle) {
        qorlDebug(label, 4, "Unable to find communications bundle.");
        return 0;
    }
    /* Unlisted: no lookup finds it, so a second purge of the same id does
     * nothing and messages naming it are dropped. */
    qorlDebug(label, 4, "Purging bundle %d", bundleId);
    bundle->readiness = qorlBundle_c::BUNDLE_NOT_READY;
    qorlEndWaitsOnBundle(bundleId);
    if (notify)
        qorlDeleteRemoteStandardBundleRPC(bundle);
    /* All of them go: taken in one pass, not one pass per channel. */
    qorlPurgeChannelBuffersOfBundle(bundle);

    int n = 0;
    qorlChannel_c **list = bundle->listChannels(&n);
    qorlDebug(label, 4, "Number of channels to delete: %d", n);
    for (int i = 0; i < n; i++) {
        qorlDebug(label, 4, "Deleting channel: %d", i);
        purgeStandardChannelAndItsChannelBuffers(bundle, list[i]->localId, 0);
        qorlDebug(label, 4, "Channel: %d DELETED", i);
    }
    qorlReleaseList(list, n);
    /* A purge that outlasted shut-down's wait for it (a channel callback
     * that ran long, on the collector's thread) leaves the connection to
     * the runtime gone down; what it lets go of is kept (qorlLastRelease). */
    if (!qorlPurgesDropped())
        bundle->endPeerSourceIfFailed();
    qorlDebug(label, 4, "Before delete");
    bundle->health = qorlBundle_c::BUNDLE_DEFUNCT;
    bundle->release(); /* the dictionary's reference: deleted at the last release */
    return 1;
}

/* ---- delete remote standard bundle (hailing 13) ---------------------------- */

void qorlDeleteRemoteStandardBundleRPC(qorlBundle_c *bundle)
{
    int bundleId = bundle->remoteId.load();
    qorlSendRemoteCallToBundle(bundle, PL_HAILING_DELETE_REMOTE_STANDARD_BUNDLE_RPC,
                               QORL_RPC_DELETE_BUNDLE_FORMAT, &bundleId);
}

void qorl_PL_deleteRemoteStandardBundleRPCHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    const char *label = "qorl_PL_deleteRemoteStandardBundleRPCHandler";
    qorlMsgDeleteRemoteStandardBundle message;
    if (!qorlTakeMessage(message, buffer, label))
        return;
    qorlDebug(label, 4, "Delete bundle %d\n", message.bundleId);
    purgeStandardBundle(message.bundleId, 0);
}

/* ---- health pulse (hailing 14) --------------------------------------------- */

void qorlSendBundleHealthPulse(qorlBundle_c *bundle)
{
    qorlMsgHealthPulse message;
    message.pulse = 0;
    qorlSendToBundle(bundle, message, PL_HAILING_HEALTH_PULSE, "qorlSendBundleHealthPulse");
}

void qorl_PL_healthPulseHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    qorlMsgHealthPulse message;
    qorlTakeMessage(message, buffer, nullptr);
}

/* ---- the collector's passes ------------------------------------------------ */

void bundleHealthCheck()
{
    forEachBundle([](qorlBundle_c *bundle) {
        if (bundle->isReady() && bundle->isFunctioning())
            qorlSendBundleHealthPulse(bundle);
    });
}

void garbageCollectWholeBundles()
{
    forEachBundle([](qorlBundle_c *bundle) {
        if (bundle->health.load() != qorlBundle_c::BUNDLE_DEFUNCT)
            return;
        int id = bundle->localId;
        purgeStandardBundle(id, 0);
        qorlDebug(NULL, 1, "Bundle %d purged.", id);
    });
}

void purgeBundlesWhoseConnectionFailed()
{
    forEachBundle([](qorlBundle_c *bundle) {
        if (bundle->isReady() && bundle->isFunctioning())
            bundle->markDefunctIfConnectionFailed();
    });
    garbageCollectWholeBundles();
}

void qorlSendFailed()
{
    qorlMonitor &w = wake();
    qorlLockGuard guard(&w.mutex);
    g_sendFailed = true;
    w.broadcast();
}

void defunctAllBundles()
{
    forEachBundle([](qorlBundle_c *bundle) { bundle->markDefunct(); });
}

/* ---- the collector thread -------------------------------------------------- */

void *garbageCollectFrontEnd(void *)
{
    t_onCollector = true;
    qorlMonitor &w = wake();
    while (g_garbageExitThread.load() == 0) {
        bundleHealthCheck();
        garbageCollectWholeBundles();
        /* The pause, measured on the monotonic clock and cut short by a
         * stop; a failed send meanwhile has the bundles whose connection
         * failed purged at once. */
        long endMs = qorlMonotonicMs() + kCycleSecs * 1000L;
        for (;;) {
            bool faulted;
            {
                qorlLockGuard guard(&w.mutex);
                while (g_garbageExitThread.load() == 0 && !g_sendFailed) {
                    long now = qorlMonotonicMs();
                    if (now >= endMs)
                        break;
                    /* re-read the monotonic clock at least every second */
                    w.waitMs(endMs - now > 1000 ? 1000 : endMs - now);
                }
                faulted = g_sendFailed;
                g_sendFailed = false;
            }
            if (!faulted || g_garbageExitThread.load() != 0)
                break;
            purgeBundlesWhoseConnectionFailed();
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
    g_collectorStarted = true;
    if (globus_thread_create(&g_qorl_garbageCollectionThread, NULL, garbageCollectFrontEnd, NULL) != 0) {
        g_collectorStarted = false;
        return 0;
    }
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
    /* The collector itself (a callback of its purge shuts down) ends when
     * this call returns to it; one that never started never ends. */
    if (t_onCollector || !g_collectorStarted.load())
        return;
    long endMs = qorlMonotonicMs() + QORL_SETUP_WAIT_MS;
    while (g_garbageExitThread.load() != -1 && qorlMonotonicMs() < endMs)
        w.waitMs(100);
}

/* ---- shut-down ------------------------------------------------------------- */

void qorl_garbageShutDownZEL()
{
    qorlStopGarbageCollector();
    endWorkInFlight();
    defunctAllBundles();
    garbageCollectWholeBundles();
    qorlFinishPurges();
    qorlRemoteRequestsShutDown();
    qorlMesg(NULL, "Shutting down Plait");
    globus_module_deactivate(&plait_module);
}

QUORAL_zel_c::~QUORAL_zel_c()
{
    qorlMesg(NULL, "ZEL shutting down...");
    qorl_garbageShutDownZEL();
    if (g_qorlPersonalZEL == this)
        g_qorlPersonalZEL = nullptr;
}
