/*
 * qorl_setup.h: the bound and the condition of the set-up waits for bundles,
 * channels and attaches (qorl_comm.cpp).
 */
#ifndef QORL_SETUP_H
#define QORL_SETUP_H

#include "plait.h"

/* Every set-up wait gives up after this many milliseconds (60 s; see
 * plait_peer_wait_ms). */
#define QORL_SETUP_WAIT_MS ((long)plait_peer_wait_ms())
/* An open sets up a bundle to its peer at most this many times: a bundle
 * that turns out stale while the open uses it (the connection to the peer
 * failed, the bundle was purged, or the peer took the request on a bundle it
 * had given up) is given up and the open goes on over a new one, within the
 * open's set-up wait. */
const int QORL_OPEN_ATTEMPTS = 3;

/* How one step of a set-up ended: done; failed for good (attach refused,
 * time-out, shut-down); or the bundle it used went stale, so the step may
 * be tried again over a new bundle. */
enum qorlSetupResult { QORL_SETUP_OK, QORL_SETUP_FAILED, QORL_SETUP_AGAIN };

/* More than QORL_SETUP_WAIT_MS have passed since startMs. */
bool qorlSetupWaitExpired(long startMs);

/* The set-up waits' condition.  A thread waiting for a bundle, a channel or
 * an attach sleeps until its test holds or deadlineMs (qorlMonotonicMs) has
 * passed; every change of a bundle's or a channel's readiness, health or
 * listing, the end of an attach, a purge, a fault the runtime reports on a
 * connection and shut-down wake the waiters (qorlSetupChanged).  The test
 * runs with no lock of the wait held (a change count tells the wait whether
 * it missed a change meanwhile), so it may take a bundle's lock and ask the
 * runtime about a connection.  False when the deadline passed or the broker
 * shuts down before the test held. */
void qorlSetupChanged();
bool qorlAwaitSetupFn(bool (*done)(void *), void *arg, long deadlineMs);
template <class Test>
bool qorlAwaitSetup(Test done, long deadlineMs)
{
    return qorlAwaitSetupFn([](void *t) { return (*static_cast<Test *>(t))(); }, &done, deadlineMs);
}

#endif
