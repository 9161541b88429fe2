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
/* Set-up waits look again after this many scheduler ticks. */
const int QORL_SETUP_POLL_TICKS = 3;

/* More than QORL_SETUP_WAIT_MS have passed since startMs. */
bool qorlSetupWaitExpired(long startMs);

/* The set-up waits' condition.  A thread waiting for a bundle, a channel or
 * an attach sleeps until its test holds or deadlineMs (qorlMonotonicMs) has
 * passed; every change of a bundle's or a channel's readiness or health,
 * the end of an attach, a purge and shut-down wake the waiters
 * (qorlSetupChanged).  Tests read atomic words only: the condition's mutex
 * is a leaf, held only to test and to sleep.  False when the deadline
 * passed or the broker shuts down before the test held. */
void qorlSetupChanged();
bool qorlAwaitSetupFn(bool (*done)(void *), void *arg, long deadlineMs);
template <class Test>
bool qorlAwaitSetup(Test done, long deadlineMs)
{
    return qorlAwaitSetupFn([](void *t) { return (*static_cast<Test *>(t))(); }, &done, deadlineMs);
}

#endif
