/*
 * threads.cpp: thread model selection and per-thread lock rank checking.
 */
#include "plait_threads.h"
#include "plait_lockrank.h"

#include <globus_common.h>

#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <mutex>

int plait_threads_init(void)
{
    // call_once sets the model only on the first call, even when several threads call at once;
    // every later call returns that first result.
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        result = globus_thread_set_model("pthread");
    });
    return result;
}

#ifdef QUORAL_LOCK_CHECK

namespace {
// One entry in this thread's stack of held locks, kept in the order they were taken.
struct held_lock_t {
    int rank;
    const char *name;
};
const int max_held = 64;
thread_local held_lock_t held[max_held];
thread_local int n_held = 0;
/* Set once, before the first lock, by a program that checks. */
std::atomic<bool> checking{false};
}

int plait_lockrank_check_on(void)
{
    checking.store(true, std::memory_order_relaxed);
    return 0;
}

int plait_lockrank_checking(void)
{
    return checking.load(std::memory_order_relaxed) ? 1 : 0;
}

void plait_lockrank_acquire(int rank, const char *name)
{
    if (!plait_lockrank_checking())
        return;
    for (int i = 0; i < n_held; i++) {
        // Ranks must strictly rise. Taking rank 3 while holding rank 3 or rank 5 aborts, and while
        // any lock of leaf rank or above is held, no further lock may be taken.
        if (held[i].rank >= rank || held[i].rank >= PLAIT_LOCKRANK_LEAF) {
            fprintf(stderr, "lock order violation: taking %s (rank %d) while holding %s (rank %d)\n",
                    name ? name : "?", rank, held[i].name ? held[i].name : "?", held[i].rank);
            abort();
        }
    }
    // The 64-entry stack belongs to each thread; a 65th lock held at once aborts instead of
    // overrunning it.
    if (n_held == max_held) {
        fprintf(stderr, "lock order violation: more than %d locks held taking %s\n", max_held,
                name ? name : "?");
        abort();
    }
    held[n_held].rank = rank;
    held[n_held].name = name;
    n_held++;
}

void plait_lockrank_release(int rank, const char *name)
{
    if (!plait_lockrank_checking())
        return;
    // The search starts from the newest entry, so the latest lock of that rank is dropped, and
    // later entries are shifted down to keep their order; releases need not come in reverse order.
    // Releasing a rank that this thread does not hold aborts.
    for (int i = n_held - 1; i >= 0; i--) {
        if (held[i].rank == rank) {
            for (int j = i; j < n_held - 1; j++)
                held[j] = held[j + 1];
            n_held--;
            return;
        }
    }
    fprintf(stderr, "lock order violation: releasing %s (rank %d), which this thread does not hold\n",
            name ? name : "?", rank);
    abort();
}

int plait_lockrank_held(void)
{
    // Counts only the calling thread's held locks, and only those recorded while checking was on.
    return n_held;
}

#endif
