/*
 * qorl_manager.h: the communication manager, one per process: the bundle
 * dictionary, its lookups and the initiating side of bundle set-up
 * (qorl_comm.cpp).
 */
#ifndef QORL_MANAGER_H
#define QORL_MANAGER_H

#include "hashDict.h"
#include "plait.h"
#include "qorl_lock.h"
#include "qorl_setup.h"

class qorlBundle_c;
class qorlMcastBundle_c;

class qorlCommunicationManager_c {
public:
    enum status_t { COMM_OK = 0, COMM_FAILED = 1 };

    qorlCommunicationManager_c();

    /* Creates the bundle dictionary; COMM_OK, or COMM_FAILED (debug level
     * 32) when it cannot be allocated. */
    int init();

    /* Makes a bundle to the peer at url and waits (at most 60 s, the
     * attach included) until the peer answered.  Answers the bundle with a
     * reference of the caller's, or null with COMM_FAILED. */
    qorlBundle_c *makeBundleAndHailingChannel(const char *url, status_t *status);
    /* Under the dictionary's mutex: the first bundle of url when it is
     * functioning (created false), else a new locally initiated bundle of
     * url (created true; set it up with setUpBundle).  References as for
     * the lookups; null only when a new bundle cannot be allocated. */
    qorlBundle_c *findFunctioningOrCreateBundle(const char *url, bool *created);
    /* The initiating side's exchange for a bundle from createBundle or
     * findFunctioningOrCreateBundle: attach, bundle-creation message, wait
     * for the reply (60 s in all, from startMs on the monotonic clock). A
     * failed attach or send removes the bundle from the dictionary.
     * QORL_SETUP_OK once the peer answered; QORL_SETUP_AGAIN when the
     * bundle went stale first (the bundle-creation message failed at once,
     * or the bundle was purged, turned defunct or lost its connection while
     * the reply was awaited: a new bundle may succeed); QORL_SETUP_FAILED
     * when the attach failed, the wait timed out or the broker shuts down.
     * A bundle that did not become ready is left defunct. */
    qorlSetupResult setUpBundle(qorlBundle_c *bundle, long startMs);
    /* Waits (until 60 s after startMs) for a bundle that another thread is
     * setting up: QORL_SETUP_OK once it is ready, QORL_SETUP_AGAIN when it
     * went stale (qorlBundle_c::isStale), else QORL_SETUP_FAILED. */
    qorlSetupResult awaitBundleReady(qorlBundle_c *bundle, long startMs);
    /* A new bundle with a new id (also written through id), its url and
     * origin set before it is entered in the dictionary; answered with a
     * reference of the caller's. */
    qorlBundle_c *createBundle(int *id, const char *url = nullptr, int locallyInitiated = 0);
    /* Attaches to the listener at url within the set-up wait that started
     * at startMs (qorlMonotonicMs; now when not given); 0 when the bundle
     * now holds a startpoint to the peer's hailing endpoint, else 1. */
    int attachToHailingServer(const char *url, qorlBundle_c *bundle);
    int attachToHailingServer(const char *url, qorlBundle_c *bundle, long startMs);

    /* Removes the bundle of that id (any state) from the dictionary; the
     * answer carries the dictionary's reference, now the caller's. */
    void removeBundle(int id, qorlBundle_c *&bundle, qorlLockChoice lock);

    /* Lookups: the answer carries a reference of the caller's (release()),
     * or is null.  QORL_TAKE_LOCK: the dictionary's mutex is taken here;
     * QORL_LOCK_HELD: the caller holds it. */
    void findBundle(int id, qorlBundle_c *&bundle, qorlLockChoice lock);
    void findFunctioningBundle(int id, qorlBundle_c *&bundle, qorlLockChoice lock);
    void findReadyFunctioningBundle(int id, qorlBundle_c *&bundle, qorlLockChoice lock);
    void findBundle(const char *url, qorlBundle_c *&bundle, qorlLockChoice lock);
    void findFunctioningBundle(const char *url, qorlBundle_c *&bundle, qorlLockChoice lock);
    void findReadyFunctioningBundle(const char *url, qorlBundle_c *&bundle, qorlLockChoice lock);
    void findLocallyInitiatedBundle(const char *url, qorlBundle_c *&bundle, qorlLockChoice lock);

    /* Every bundle listed, each with a reference of the caller's (give each
     * back with release(), then delete[] the array); null with *n = 0 when
     * there are none. */
    qorlBundle_c **listBundles(int *n);

    /* The hailing endpoint's attribute record and the endpoint; made by
     * start-up.  hailingEndpointMade is 1 once the endpoint exists. */
    plait_endpointattr_t hailingAttr;
    struct plait_endpoint_s hailingEndpoint;
    int hailingEndpointMade;

    /* All bundles, keyed by local id; its mutex has rank QORL_RANK_BUNDLES. */
    _ostrelDict<qorlBundle_c *, int> *bundles;
    /* The container of multicast channels (made by init; never freed). */
    qorlMcastBundle_c *mcastBundle;
};

/* Walk callbacks of the URL lookups: d receives the first match. */
int findBundleFunc(int id, qorlBundle_c *bundle, void *url, void *, void *, void *&d);
int findLocallyInitiatedBundleFunc(int id, qorlBundle_c *bundle, void *url, void *, void *,
                                   void *&d);

#endif
