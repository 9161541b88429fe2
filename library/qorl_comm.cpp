/*
 * qorl_comm.cpp: the communication manager (bundle dictionary, lookups,
 * bundle set-up on the initiating side), the common send rule and the
 * helpers of the set-up waits.
 */

#include "hashDict.h"
#include "qorl_bundle.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "qorl_lock.h"
#include "qorl_manager.h"
#include "qorl_mcast.h"
#include "qorl_process.h"
#include "qorl_send.h"
#include "qorl_setup.h"
#include "qorl_time.h"
#include "qorl_wire.h"

#include <globus_common.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <new>

/* ---- helpers ------------------------------------------------------------ */

bool qorlSetupWaitExpired(long startMs)
{
    return qorlMonotonicMs() - startMs > QORL_SETUP_WAIT_MS;
}

namespace {
/* The set-up waits' condition (a leaf: nothing is taken under its mutex)
 * and the count of changes it guards.  Made on first use, lives for the
 * process. */
struct setupSignal {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned long changes = 0;
};
setupSignal &setup()
{
    static setupSignal *s = new setupSignal;
    return *s;
}
}  // namespace

void qorlSetupChanged()
{
    setupSignal &s = setup();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.changes++;
    }
    s.changed.notify_all();
}

bool qorlAwaitSetupFn(bool (*done)(void *), void *arg, long deadlineMs)
{
    setupSignal &s = setup();
    for (;;) {
        /* The count is read before the test: a change the test did not see
         * has moved it on, so the sleep below does not start. */
        unsigned long seen;
        {
            std::lock_guard<std::mutex> guard(s.mutex);
            seen = s.changes;
        }
        if (done(arg))
            return true;
        std::unique_lock<std::mutex> guard(s.mutex);
        while (s.changes == seen) {
            long left = deadlineMs - qorlMonotonicMs();
            if (left <= 0 || qorlShuttingDown())
                return false;
            /* A relative wait on the steady clock. */
            s.changed.wait_for(guard, std::chrono::milliseconds(left));
        }
    }
}

int qorlSendBuffer(plait_buffer_t *buffer, struct plait_startpoint_s *target, int handlerId)
{
    plait_send_rsr(buffer, target, handlerId, 1, 1); /* releases the buffer in every case */
    return qorlTestSentTarget(target);
}

int qorlTestSentTarget(struct plait_startpoint_s *target)
{
    return plait_startpoint_is_null(target) ? -1 : plait_startpoint_test(target);
}

void qorlSendErrorLine(const char *label, int code)
{
    if (label)
        qorlDebug(label, 8, "SP Error: %d", code);
}

void qorlShowTestText(const char *label, const char *prefix, const char *text)
{
    char shown[QORL_WIRE_TEXT];
    qorlWireCleanText(text, shown, sizeof shown);
    qorlDebug(label, 1, "%s: %s", prefix, shown);
}

/* ---- communication manager ---------------------------------------------- */

qorlCommunicationManager_c::qorlCommunicationManager_c()
    : hailingEndpointMade(0), bundles(nullptr), mcastBundle(nullptr)
{
    memset(&hailingAttr, 0, sizeof hailingAttr);
    memset(&hailingEndpoint, 0, sizeof hailingEndpoint);
}

int qorlCommunicationManager_c::init()
{
    bundles = new (std::nothrow) _ostrelDict<qorlBundle_c *, int>(1021, QORL_RANK_BUNDLES, "bundles");
    if (!bundles || !bundles->usable()) {
        delete bundles;
        bundles = nullptr;
        qorlDebug("qorlCommunicationManager_c::init", 32, "Unable to allocate memory for bundle database.");
        return COMM_FAILED;
    }
    mcastBundle = new (std::nothrow) qorlMcastBundle_c();
    if (!mcastBundle || !mcastBundle->channels || !mcastBundle->channels->usable()) {
        qorlDebug("qorlCommunicationManager_c::init", 32, "Unable to allocate memory for bundle database.");
        return COMM_FAILED;
    }
    return COMM_OK;
}

/* A new bundle of url (when given) with a new id, not yet listed; null
 * when it cannot be allocated. */
static qorlBundle_c *newBundle(const char *url, int locallyInitiated)
{
    qorlBundle_c *bundle = new (std::nothrow) qorlBundle_c();
    if (!bundle)
        return nullptr;
    if (!bundle->channelBuffers || !bundle->channels || !bundle->channelBuffers->usable() ||
        !bundle->channels->usable()) {
        bundle->release();
        return nullptr;
    }
    bundle->localId = qorlGenerateNewID();
    bundle->locallyInitiated = locallyInitiated;
    if (url)
        snprintf(bundle->url, sizeof bundle->url, "%s", url);
    return bundle;
}

/* Lists a new bundle in dict, whose mutex guard holds; the creation
 * reference is the caller's.  Null (the bundle released) when no entry can
 * be made. */
static qorlBundle_c *listNewBundle(_ostrelDict<qorlBundle_c *, int> *dict, qorlLockGuard &guard,
                                   qorlBundle_c *bundle)
{
    if (dict->enter(bundle->localId, bundle) < 0) {
        guard.unlock();
        bundle->release();
        return nullptr;
    }
    bundle->ref(); /* the dictionary's */
    bundle->listed = 1;
    return bundle;
}

qorlBundle_c *qorlCommunicationManager_c::createBundle(int *id, const char *url, int locallyInitiated)
{
    qorlBundle_c *bundle = newBundle(url, locallyInitiated);
    if (!bundle)
        return nullptr;
    if (id)
        *id = bundle->localId;
    qorlLockGuard guard(&bundles->mutex);
    return listNewBundle(bundles, guard, bundle);
}

void qorlCommunicationManager_c::removeBundle(int id, qorlBundle_c *&bundle, qorlLockChoice lock)
{
    bundle = qorlDictTake(bundles, id, lock);
    if (bundle) {
        /* A set-up waiting on it gives up now (it could never end well). */
        bundle->listed = 0;
        qorlSetupChanged();
    }
}

void qorlCommunicationManager_c::findBundle(int id, qorlBundle_c *&bundle, qorlLockChoice lock)
{
    bundle = qorlDictFindRef(bundles, id, lock, [](qorlBundle_c *) { return true; });
}

void qorlCommunicationManager_c::findFunctioningBundle(int id, qorlBundle_c *&bundle, qorlLockChoice lock)
{
    bundle = qorlDictFindRef(bundles, id, lock, [](qorlBundle_c *b) { return b->isFunctioning(); });
}

void qorlCommunicationManager_c::findReadyFunctioningBundle(int id, qorlBundle_c *&bundle, qorlLockChoice lock)
{
    bundle = qorlDictFindRef(bundles, id, lock, [](qorlBundle_c *b) { return b->isReady() && b->isFunctioning(); });
}

int findBundleFunc(int, qorlBundle_c *bundle, void *url, void *, void *, void *&d)
{
    if (strcmp(bundle->url, (const char *)url) != 0)
        return 1;
    qorlDebug("findBundleFunc", 4, "Bundle found.");
    if (bundle->isReady())
        qorlDebug("findBundleFunc", 4, "retbundle: %d", bundle->localId);
    else
        qorlDebug("findBundleFunc", 4, "Bundle found but not ready.");
    d = bundle;
    return 0;
}

int findLocallyInitiatedBundleFunc(int, qorlBundle_c *bundle, void *url, void *, void *, void *&d)
{
    if (!bundle->locallyInitiated || strcmp(bundle->url, (const char *)url) != 0)
        return 1;
    if (!bundle->isReady())
        qorlDebug("findLocallyInitiatedBundleFunc", 4, "Bundle found but not ready.");
    d = bundle;
    return 0;
}

/* The first bundle of url in dictionary order (findBundleFunc or
 * findLocallyInitiatedBundleFunc), with a reference when pass holds. */
template <class P>
static void findByUrl(_ostrelDict<qorlBundle_c *, int> *dict, const char *url, qorlBundle_c *&bundle,
                      qorlLockChoice lock, bool locallyInitiated, P pass)
{
    bundle = nullptr;
    if (!dict || !url)
        return;
    qorlLockIf guard(&dict->mutex, lock);
    void *d = nullptr;
    dict->applyToAll(locallyInitiated ? findLocallyInitiatedBundleFunc : findBundleFunc, (void *)url,
                     nullptr, nullptr, d);
    qorlBundle_c *found = (qorlBundle_c *)d;
    if (found && pass(found)) {
        found->ref();
        bundle = found;
    }
}

void qorlCommunicationManager_c::findBundle(const char *url, qorlBundle_c *&bundle, qorlLockChoice lock)
{
    findByUrl(bundles, url, bundle, lock, false, [](qorlBundle_c *) { return true; });
}

void qorlCommunicationManager_c::findFunctioningBundle(const char *url, qorlBundle_c *&bundle, qorlLockChoice lock)
{
    findByUrl(bundles, url, bundle, lock, false, [](qorlBundle_c *b) { return b->isFunctioning(); });
}

void qorlCommunicationManager_c::findReadyFunctioningBundle(const char *url, qorlBundle_c *&bundle,
                                                            qorlLockChoice lock)
{
    findByUrl(bundles, url, bundle, lock, false,
              [](qorlBundle_c *b) { return b->isReady() && b->isFunctioning(); });
}

void qorlCommunicationManager_c::findLocallyInitiatedBundle(const char *url, qorlBundle_c *&bundle,
                                                            qorlLockChoice lock)
{
    findByUrl(bundles, url, bundle, lock, true, [](qorlBundle_c *) { return true; });
}

qorlBundle_c **qorlCommunicationManager_c::listBundles(int *n)
{
    return qorlDictListRefs(bundles, n);
}

/* ---- attaching, bounded ------------------------------------------------- */

/* One attach on a thread of its own, so that the caller's wait is bounded
 * even against a listener that accepts and never answers.  state: 0 the
 * attach runs, 1 it ended (result and startpoint set), 2 the caller gave up;
 * whichever side comes second frees the job (and an unused startpoint). */
struct qorlAttachJob {
    std::atomic<int> state;
    int rc;
    struct plait_startpoint_s startpoint;
    char url[256];
};

static void *attachThread(void *arg)
{
    qorlAttachJob *job = (qorlAttachJob *)arg;
    job->rc = plait_attach(job->url, &job->startpoint);
    int was = job->state.exchange(1);
    qorlSetupChanged();
    if (was == 2) {
        if (job->rc == 0)
            plait_startpoint_destroy(&job->startpoint);
        delete job;
    }
    return nullptr;
}

/* plait_attach(url, startpoint) bounded by the set-up wait begun at
 * startMs; -11 when the wait expired first, -6 when no thread could run it. */
static int boundedAttach(const char *url, struct plait_startpoint_s *startpoint, long startMs)
{
    qorlAttachJob *job = new (std::nothrow) qorlAttachJob;
    if (!job)
        return -6;
    job->state = 0;
    job->rc = -6;
    plait_startpoint_set_null(&job->startpoint);
    snprintf(job->url, sizeof job->url, "%s", url);
    globus_thread_t thread;
    if (globus_thread_create(&thread, NULL, attachThread, job) != 0) {
        delete job;
        return -6;
    }
    qorlAwaitSetup([job] { return job->state.load() != 0; }, startMs + QORL_SETUP_WAIT_MS);
    if (job->state.exchange(2) == 0)
        return -11; /* the thread frees the job when its attach ends */
    int rc = job->rc;
    if (rc == 0)
        *startpoint = job->startpoint;
    delete job;
    return rc;
}

int qorlCommunicationManager_c::attachToHailingServer(const char *url, qorlBundle_c *bundle)
{
    return attachToHailingServer(url, bundle, qorlMonotonicMs());
}

int qorlCommunicationManager_c::attachToHailingServer(const char *url, qorlBundle_c *bundle, long startMs)
{
    const char *label = "qorlCommunicationManager_c::attachToHailingServer";
    char shown[256];
    qorlWireCleanText(url, shown, sizeof shown);
    qorlDebug(label, 4, "attachToHailingServer %s", shown);
    struct plait_startpoint_s startpoint;
    plait_startpoint_set_null(&startpoint);
    int rc = boundedAttach(url, &startpoint, startMs);
    qorlDebug(label, 4, "After attach %d %s", rc, shown);
    if (rc != 0) {
        qorlDebug(label, 8, "Error: rc=%d ", rc);
        qorlMesg(label, "Could not attach to server using url: %s", shown);
        return 1;
    }
    qorlCopyLocally(&startpoint);
    bundle->lock();
    bundle->replacePeerHailing(startpoint);
    bundle->unlock();
    return 0;
}

/* ---- bundle set-up, initiating side ------------------------------------- */

qorlBundle_c *qorlCommunicationManager_c::findFunctioningOrCreateBundle(const char *url, bool *created)
{
    *created = false;
    if (!bundles)
        return nullptr;
    qorlLockGuard guard(&bundles->mutex);
    qorlBundle_c *bundle = nullptr;
    findFunctioningBundle(url, bundle, QORL_LOCK_HELD);
    if (bundle)
        return bundle;
    qorlBundle_c *fresh = newBundle(url, 1);
    if (!fresh)
        return nullptr;
    fresh = listNewBundle(bundles, guard, fresh);
    *created = fresh != nullptr;
    return fresh;
}

/* Takes a bundle whose set-up failed out of the dictionary. */
static void dropBundle(qorlCommunicationManager_c *manager, qorlBundle_c *bundle)
{
    qorlBundle_c *removed = nullptr;
    manager->removeBundle(bundle->localId, removed, QORL_TAKE_LOCK);
    if (removed)
        removed->release();
}

qorlSetupResult qorlCommunicationManager_c::setUpBundle(qorlBundle_c *bundle, long startMs)
{
    const char *label = "qorlCommunicationManager_c::makeBundleAndHailingChannel";
    if (attachToHailingServer(bundle->url, bundle, startMs) != 0) {
        bundle->markDefunct();
        dropBundle(this, bundle);
        return QORL_SETUP_FAILED;
    }
    qorlMsgBundleCreation message;
    snprintf(message.url, sizeof message.url, "%s", g_localAttachmentURL);
    message.bundleId = bundle->localId;
    plait_startpoint_set_null(&message.hailing);
    plait_startpoint_bind(&message.hailing, &hailingEndpoint);
    qorlDebug(label, 4, " After plait_startpoint_bind");
    if (qorlSendToBundle(bundle, message, PL_HAILING_BUNDLE_CREATION, label) != 0) {
        /* The connection to the peer failed at once: a new bundle reads the
         * peer's startpoint anew, over a new connection. */
        dropBundle(this, bundle);
        return QORL_SETUP_AGAIN;
    }
    qorlSetupResult result = awaitBundleReady(bundle, startMs);
    if (result == QORL_SETUP_FAILED) {
        bundle->markDefunct();
        qorlDebug(label, 4, "Bundle timed out while waiting for connection.");
    } else if (result == QORL_SETUP_AGAIN) {
        bundle->markDefunct();
    } else {
        qorlDebug(label, 4, "BUNDLE READY");
    }
    return result;
}

qorlSetupResult qorlCommunicationManager_c::awaitBundleReady(qorlBundle_c *bundle, long startMs)
{
    /* Besides the reply, a purge of the bundle, its turning defunct or a
     * fault on its connection to the peer ends the wait: the reply could
     * then never come. */
    qorlAwaitSetup([bundle] { return bundle->isReady() || bundle->isStale(); }, startMs + QORL_SETUP_WAIT_MS);
    if (bundle->isReady())
        return QORL_SETUP_OK;
    if (qorlShuttingDown() || qorlSetupWaitExpired(startMs) || !bundle->isStale())
        return QORL_SETUP_FAILED;
    return QORL_SETUP_AGAIN;
}

qorlBundle_c *qorlCommunicationManager_c::makeBundleAndHailingChannel(const char *url, status_t *status)
{
    long startMs = qorlMonotonicMs();
    *status = COMM_FAILED;
    qorlBundle_c *bundle = createBundle(nullptr, url, 1);
    if (!bundle)
        return nullptr;
    if (setUpBundle(bundle, startMs) != QORL_SETUP_OK) {
        bundle->release();
        return nullptr;
    }
    *status = COMM_OK;
    return bundle;
}
