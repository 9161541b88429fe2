/*
 * plait_lockrank.h: per-thread lock rank checking, shared by the runtime's
 * locks (plait/src/pl_lock.h) and the broker's (include/qorl_lock.h).
 *
 * Every lock has a rank; a thread may only take a lock whose rank is
 * greater than that of every lock it already holds.  The check is a test
 * aid: with QUORAL_LOCK_CHECK set at build time it is built in, but it runs
 * only in a program that calls plait_lockrank_check_on() before it takes
 * its first lock (the tests do); there a violation prints both locks and
 * aborts.  Every other program, and every build without QUORAL_LOCK_CHECK,
 * never checks and never aborts.
 *
 * Ranks: the broker's locks lie below PLAIT_LOCKRANK_RUNTIME_BASE, the
 * runtime's above it, because the broker calls the runtime while holding
 * its own locks and the runtime never calls the broker holding one of its.
 */
#ifndef PLAIT_LOCKRANK_H
#define PLAIT_LOCKRANK_H

#include <globus_common.h>

#define PLAIT_LOCKRANK_RUNTIME_BASE 1000
/* A rank no lock may be nested inside (leaf locks). */
#define PLAIT_LOCKRANK_LEAF 9000

#ifdef QUORAL_LOCK_CHECK
/* Turns checking on for the rest of the process; call it before any lock is
 * taken (first thing in main).  Answers 0, or -1 when the checker is not
 * built in. */
int plait_lockrank_check_on(void);
/* Whether this process checks lock ranks. */
int plait_lockrank_checking(void);
void plait_lockrank_acquire(int rank, const char *name);
void plait_lockrank_release(int rank, const char *name);
/* Number of locks this thread holds (for tests and assertions). */
int plait_lockrank_held(void);
#else
static inline int plait_lockrank_check_on(void) { return -1; }
static inline int plait_lockrank_checking(void) { return 0; }
static inline void plait_lockrank_acquire(int, const char *) {}
static inline void plait_lockrank_release(int, const char *) {}
static inline int plait_lockrank_held(void) { return 0; }
#endif

/* A Globus mutex with its rank and name, taken through the checks above.
 * The runtime (pl_mutex_t) and the broker (qorl_mutex_t) both use it. */
typedef struct plait_ranked_mutex_s {
    globus_mutex_t mutex;
    int rank;
    const char *name;
} plait_ranked_mutex_t;

static inline void plait_ranked_mutex_init(plait_ranked_mutex_t *m, int rank, const char *name)
{
    globus_mutex_init(&m->mutex, NULL);
    m->rank = rank;
    m->name = name;
}

static inline void plait_ranked_mutex_destroy(plait_ranked_mutex_t *m)
{
    globus_mutex_destroy(&m->mutex);
}

static inline void plait_ranked_mutex_lock(plait_ranked_mutex_t *m)
{
    plait_lockrank_acquire(m->rank, m->name);
    globus_mutex_lock(&m->mutex);
}

/* The record may be freed by another thread as soon as the mutex is open,
 * so the bookkeeping reads it first. */
static inline void plait_ranked_mutex_unlock(plait_ranked_mutex_t *m)
{
    int rank = m->rank;
    const char *name = m->name;
    globus_mutex_unlock(&m->mutex);
    plait_lockrank_release(rank, name);
}

#endif
