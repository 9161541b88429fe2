// The thread, mutex, condition and call-sequencer wrappers under concurrent
// use, and the mutex's debug lines.
//
// Shared state lives in a shared_ptr that every started thread holds a copy
// of, so a test that gives up at its deadline never frees what a stuck
// thread still uses.  Waits of the test thread poll against a monotonic
// deadline.
#include "QUORALplus_callSequencer_c.h"
#include "QUORALplus_condition_c.h"
#include "QUORALplus_mutex_c.h"
#include "QUORALplus_thread_c.h"
#include "capture.h"
#include "qorl_time.h"
#include "quoral_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

/* The wrappers run over an active Globus common module, as after the
 * broker's start-up. */
class GlobusCommon : public ::testing::Environment {
public:
    // Activation must succeed before any test runs; the matching deactivation runs once, after all
    // tests.
    void SetUp() override { ASSERT_EQ(globus_module_activate(GLOBUS_COMMON_MODULE), GLOBUS_SUCCESS); }
    void TearDown() override { globus_module_deactivate(GLOBUS_COMMON_MODULE); }
};
::testing::Environment *const globusCommon = ::testing::AddGlobalTestEnvironment(new GlobusCommon);

/* Polls pred every tick until it holds or the limit passes. */
bool waitUntil(const std::function<bool()> &pred,
               std::chrono::milliseconds limit = qtest::kDefaultWait)
{
    // The predicate is checked before the deadline, so a condition that already holds returns true
    // at once, and a false result means the limit passed without it holding.
    qtest::Clock::time_point deadline = qtest::Clock::now() + limit;
    for (;;) {
        if (pred())
            return true;
        if (qtest::Clock::now() >= deadline)
            return false;
        // Each miss pauses one tick before the next poll rather than spinning.
        qorlTickPause(1);
    }
}

/* Runs body(state) in a thread started by wrapper; the thread keeps its own
 * reference to the state. */
template <class State>
int startThread(QUORALplus_thread_c *wrapper, std::shared_ptr<State> state,
                void (*body)(State *))
{
    using Arg = std::pair<std::shared_ptr<State>, void (*)(State *)>;
    // The argument is heap-allocated so it outlives this call; its shared_ptr copy keeps the state
    // alive for as long as the thread body runs, even if the test has already returned.
    Arg *arg = new Arg(std::move(state), body);
    // The lambda captures nothing, so it converts to the plain function pointer the wrapper takes.
    int r = wrapper->create(
        [](void *p) -> void * {
            Arg *a = static_cast<Arg *>(p);
            a->second(a->first.get());
            // The started thread owns the argument; deleting it drops the thread's reference to
            // the state, which may be the last one.
            delete a;
            return nullptr;
        },
        arg);
    // A nonzero result is treated as no thread having started, so the argument is freed here
    // instead.
    if (r != 0)
        delete arg;
    return r;
}

/* Reads a field under the wrapper mutex. */
template <class T>
T locked(QUORALplus_mutex_c &m, const T &field)
{
    // The copy is taken while the mutex is held, so the test thread never reads a field while a
    // worker is changing it.
    m.lock();
    T v = field;
    m.unlock();
    return v;
}

// Each worker stores its handle at the index given by started on entry, so the first thread writes
// self[0] and the second self[1]; release holds both inside their bodies until the test has
// compared handles.
struct ThreadState {
    QUORALplus_mutex_c mutex;
    QUORALplus_condition_c cond;
    int started = 0;
    bool release = false;
    globus_thread_t self[2];
};

TEST(Thread, StartsRecordsHandleAndEnds)
{
    auto st = std::make_shared<ThreadState>();
    QUORALplus_thread_c wrapper;
    // Start two threads on one wrapper: each time the recorded handle names
    // the thread just started (the second create overwrites the first).
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(startThread<ThreadState>(&wrapper, st,
                                           [](ThreadState *s) {
                                               s->mutex.lock();
                                               // Because the test waits for started to reach i + 1
                                               // before starting the next thread, the slot written
                                               // here is always self[i].
                                               s->self[s->started] = globus_thread_self();
                                               s->started++;
                                               s->cond.broadcastSignal();
                                               // Looping on release keeps a worker waiting through
                                               // spurious wakes and through broadcasts meant for
                                               // the other threads.
                                               while (!s->release)
                                                   s->cond.wait(&s->mutex);
                                               // The count drops while the mutex is still held, so
                                               // the final wait sees 0 only after both workers have
                                               // stopped using the condition.
                                               s->started--;
                                               s->cond.broadcastSignal();
                                               s->mutex.unlock();
                                           }),
                  0);
        // Waiting for this thread's count guarantees its handle is stored before it is compared
        // with the wrapper's.
        ASSERT_TRUE(waitUntil([&] { return locked(st->mutex, st->started) == i + 1; }));
        // The wrapper records the handle of the most recent create, so it must equal the thread
        // just counted.
        EXPECT_TRUE(globus_thread_equal(*wrapper.getPlaitThread(), st->self[i]));
    }
    EXPECT_FALSE(globus_thread_equal(st->self[0], st->self[1]));
    // Setting release under the mutex and then broadcasting wakes both workers; a single signal
    // could leave one waiting.
    st->mutex.lock();
    st->release = true;
    st->cond.broadcastSignal();
    st->mutex.unlock();
    // Both end by returning from their function.
    EXPECT_TRUE(waitUntil([&] { return locked(st->mutex, st->started) == 0; }));
}

// permits counts wakes handed out, so each waiter leaves only by consuming one; waitErrors counts
// nonzero results from wait.
struct WakeState {
    QUORALplus_mutex_c mutex;
    QUORALplus_condition_c cond;
    int waiting = 0;
    int woken = 0;
    int permits = 0;
    int waitErrors = 0;
};

TEST(Condition, WakesWaiters)
{
    struct Row {
        const char *name;
        int waiters;
        bool broadcast;
    } rows[] = {
        {"signal one waiter", 1, false},
        {"signal each of three waiters", 3, false},
        {"broadcast to four waiters", 4, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        auto st = std::make_shared<WakeState>();
        // Four wrappers cover the largest row, which starts four waiters.
        QUORALplus_thread_c threads[4];
        for (int i = 0; i < r.waiters; i++) {
            ASSERT_EQ(startThread<WakeState>(&threads[i], st,
                                             [](WakeState *s) {
                                                 s->mutex.lock();
                                                 s->waiting++;
                                                 // Looping on permits sends a waiter back to waiting
                                                 // after any wake that found no permit left.
                                                 while (s->permits == 0)
                                                     if (s->cond.wait(&s->mutex) != 0)
                                                         s->waitErrors++;
                                                 s->permits--;
                                                 s->woken++;
                                                 s->mutex.unlock();
                                             }),
                      0);
        }
        // Each waiter counts itself and waits without letting go of the
        // mutex in between, so once all have counted, all are waiting.
        ASSERT_TRUE(waitUntil([&] { return locked(st->mutex, st->waiting) == r.waiters; }));
        // No waiter may leave before any permit exists.
        EXPECT_EQ(locked(st->mutex, st->woken), 0);
        st->mutex.lock();
        // Permits are set under the mutex before any signal, so every waiter that wakes finds one.
        st->permits = r.waiters;
        if (r.broadcast) {
            // A broadcast wakes all waiters at once; the signal rows instead send one signal per
            // waiter, for example three signals for three waiters.
            EXPECT_EQ(st->cond.broadcastSignal(), 0);
        } else {
            for (int i = 0; i < r.waiters; i++)
                EXPECT_EQ(st->cond.signal(), 0);
        }
        st->mutex.unlock();
        EXPECT_TRUE(waitUntil([&] { return locked(st->mutex, st->woken) == r.waiters; }));
        EXPECT_EQ(locked(st->mutex, st->waitErrors), 0);
    }
}

struct SilentWaitState {
    QUORALplus_mutex_c mutex;
    QUORALplus_condition_c cond;
    bool waiting = false;
    bool go = false;
    bool gaveUp = false;
};

TEST(Condition, WaitPrintsNoDebugLines)
{
    auto st = std::make_shared<SilentWaitState>();
    // With debug on and label m, the only output allowed is the four lines from this thread's own
    // lock and unlock.
    st->mutex.setMutexDebug(QUORALplus_mutex_c::MUTEX_DEBUG_ON);
    st->mutex.setMutexDebugMesg("m");
    QUORALplus_thread_c thread;
    // Standard output is captured from here until finish.
    qtest::CaptureFd out(1);
    st->mutex.lock();
    // waiting is set before the waker starts, while this thread holds the wrapper mutex.
    st->waiting = true;
    // The waker takes the raw mutex, so only this thread's calls can print.
    ASSERT_EQ(startThread<SilentWaitState>(&thread, st,
                                           [](SilentWaitState *s) {
                                               // The waker goes through the raw mutex and
                                               // condition, so its locking prints nothing.
                                               plait_mutex_t *raw = s->mutex.getPlaitMutex();
                                               // The waker's lock blocks until the test thread
                                               // releases the mutex inside wait; on seeing waiting
                                               // it keeps the lock held.
                                               bool seen = waitUntil([&] {
                                                   globus_mutex_lock(raw);
                                                   bool w = s->waiting;
                                                   if (!w)
                                                       globus_mutex_unlock(raw);
                                                   return w;
                                               });
                                               // If the poll times out, the waker still takes the
                                               // lock and sets go so the test thread cannot hang,
                                               // and records gaveUp for the check below.
                                               if (!seen) {
                                                   globus_mutex_lock(raw);
                                                   s->gaveUp = true;
                                               }
                                               // go is set and signalled under the raw lock;
                                               // unlocking lets wait reacquire the mutex and
                                               // return.
                                               s->go = true;
                                               globus_cond_signal(s->cond.getPlaitCondition());
                                               globus_mutex_unlock(raw);
                                           }),
              0);
    // wait releases and retakes the mutex, yet must add no lines to the captured output.
    while (!st->go)
        st->cond.wait(&st->mutex);
    st->mutex.unlock();
    EXPECT_FALSE(st->gaveUp);
    EXPECT_EQ(out.finish(),
              "QUORAL: m: BEFORE LOCK\nQUORAL: m: AFTER LOCK\n"
              "QUORAL: m: BEFORE UNLOCK\nQUORAL: m: AFTER UNLOCK\n");
}

TEST(Mutex, DebugLines)
{
    // Each % is replaced with the label to form the expected four lines.
    const std::string labelled =
        "QUORAL: %: BEFORE LOCK\nQUORAL: %: AFTER LOCK\n"
        "QUORAL: %: BEFORE UNLOCK\nQUORAL: %: AFTER UNLOCK\n";
    auto with = [&](const std::string &label) {
        std::string s = labelled;
        // find is repeated until none is left, so each % in the template is replaced.
        for (size_t p; (p = s.find('%')) != std::string::npos;)
            s.replace(p, 1, label);
        return s;
    };
    using M = QUORALplus_mutex_c;
    struct Row {
        const char *name;
        // setUp configures a fresh wrapper before output is captured.
        std::function<void(M &)> setUp;
        std::string expected;
    } rows[] = {
        {"new wrapper is silent", [](M &) {}, ""},
        {"label alone is silent", [](M &m) { m.setMutexDebugMesg("quiet"); }, ""},
        {"debug on with a label",
         [](M &m) {
             m.setMutexDebug(M::MUTEX_DEBUG_ON);
             m.setMutexDebugMesg("keyLock");
         },
         with("keyLock")},
        {"debug on without a label", [](M &m) { m.setMutexDebug(M::MUTEX_DEBUG_ON); },
         "QUORAL: BEFORE LOCK\nQUORAL: AFTER LOCK\nQUORAL: BEFORE UNLOCK\nQUORAL: AFTER UNLOCK\n"},
        {"debug turned off again",
         [](M &m) {
             m.setMutexDebugMesg("x");
             m.setMutexDebug(M::MUTEX_DEBUG_ON);
             // Turning debug off after turning it on silences the lines even though a label is
             // still set.
             m.setMutexDebug(M::MUTEX_DEBUG_OFF);
         },
         ""},
        {"second label replaces the first",
         [](M &m) {
             m.setMutexDebug(M::MUTEX_DEBUG_ON);
             m.setMutexDebugMesg("first");
             m.setMutexDebugMesg("second");
         },
         with("second")},
        {"null label removes it",
         [](M &m) {
             m.setMutexDebug(M::MUTEX_DEBUG_ON);
             m.setMutexDebugMesg("gone");
             // A null label drops the label segment, leaving the unlabelled form.
             m.setMutexDebugMesg(nullptr);
         },
         "QUORAL: BEFORE LOCK\nQUORAL: AFTER LOCK\nQUORAL: BEFORE UNLOCK\nQUORAL: AFTER UNLOCK\n"},
        {"label is copied",
         [](M &m) {
             char buf[] = "copied";
             m.setMutexDebug(M::MUTEX_DEBUG_ON);
             m.setMutexDebugMesg(buf);
             // The buffer changes after the call, yet the expected output still says copied, so
             // the wrapper keeps its own copy of the label.
             buf[0] = 'X';
         },
         with("copied")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        M m;
        r.setUp(m);
        // Only the lock and unlock below are captured, not anything setUp might print.
        qtest::CaptureFd out(1);
        m.lock();
        m.unlock();
        EXPECT_EQ(out.finish(), r.expected);
    }
}

// inside counts threads between their enter and exit marks and overlaps records any time it
// exceeds one; counter and log are plain data, changed only while a thread holds its turn.
struct SequencerState {
    QUORALplus_callSequencer_c seq;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> errors{0};
    std::atomic<int> finished{0};
    std::atomic<bool> entered{false};
    int counter = 0;                         // guarded by seq
    std::vector<std::pair<int, char>> log;  // guarded by seq
    std::atomic<int> nextId{0};
};

const int kSeqThreads = 4;
// Four threads of 200 calls each must raise counter to exactly 800.
const int kSeqCalls = 200;

TEST(CallSequencer, OneThreadAtATime)
{
    auto st = std::make_shared<SequencerState>();
    QUORALplus_thread_c threads[kSeqThreads];
    for (QUORALplus_thread_c &t : threads) {
        ASSERT_EQ(startThread<SequencerState>(&t, st,
                                              [](SequencerState *s) {
                                                  int id = s->nextId++;
                                                  auto in = [s] {
                                                      // in raises inside; any result other than 1 means
                                                      // another thread is inside at the same time.
                                                      if (++s->inside != 1)
                                                          s->overlaps++;
                                                  };
                                                  for (int i = 0; i < kSeqCalls; i++) {
                                                      if (s->seq.enterCall() != 0)
                                                          s->errors++;
                                                      in();
                                                      s->log.push_back({id, '('});
                                                      // counter is read before a possible pause and
                                                      // written after it.
                                                      int v = s->counter;
                                                      // Calls 0, 25, …, 175 pause, eight per thread; calls
                                                      // 0, 50, 100 and 150 pause for 0 ticks, the rest for
                                                      // 1.
                                                      if (i % 25 == 0) {
                                                          // Others run during the pause;
                                                          // none is inside afterwards.
                                                          s->log.push_back({id, ')'});
                                                          // The thread marks itself outside before pausing,
                                                          // since others may enter and log during the pause.
                                                          s->inside--;
                                                          if (s->seq.permitCall(i % 50 == 0 ? 0 : 1) != 0)
                                                              s->errors++;
                                                          in();
                                                          // counter is read again after the pause because
                                                          // others may have raised it; writing the old value
                                                          // plus one would lose their increments and miss 800.
                                                          v = s->counter;
                                                          s->log.push_back({id, '('});
                                                      }
                                                      s->counter = v + 1;
                                                      s->log.push_back({id, ')'});
                                                      // The thread marks itself outside before giving up
                                                      // its turn, so the next thread's entry is not
                                                      // counted as an overlap.
                                                      s->inside--;
                                                      if (s->seq.exitCall() != 0)
                                                          s->errors++;
                                                  }
                                                  s->finished++;
                                              }),
                  0);
    }
    ASSERT_TRUE(waitUntil([&] { return st->finished.load() == kSeqThreads; }));
    EXPECT_EQ(st->overlaps.load(), 0);
    EXPECT_EQ(st->errors.load(), 0);
    // Any lost update or overlapping write shows up here as a total other than 800.
    EXPECT_EQ(st->counter, kSeqThreads * kSeqCalls);
    // Every turn is one thread's "(" followed by its own ")".
    ASSERT_EQ(st->log.size() % 2, 0u);
    // Pairs are checked from the start, so a turn cut by a pause appears as two closed turns of
    // the same thread.
    for (size_t i = 0; i + 1 < st->log.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(st->log[i].second, '(');
        EXPECT_EQ(st->log[i + 1].second, ')');
        EXPECT_EQ(st->log[i].first, st->log[i + 1].first);
    }
}

TEST(CallSequencer, PermitCallLetsAWaitingThreadIn)
{
    for (int ticks : {1, 3}) {
        SCOPED_TRACE(ticks);
        auto st = std::make_shared<SequencerState>();
        // The test thread takes the turn first, so the worker's enterCall must block.
        ASSERT_EQ(st->seq.enterCall(), 0);
        QUORALplus_thread_c thread;
        ASSERT_EQ(startThread<SequencerState>(&thread, st,
                                              [](SequencerState *s) {
                                                  s->seq.enterCall();
                                                  s->entered = true;
                                                  s->seq.exitCall();
                                                  s->finished++;
                                              }),
                  0);
        // Holding the turn, the other thread cannot get in; each permitCall
        // lets it through while this one pauses.
        bool in = waitUntil([&] {
            // Every poll calls permitCall, so the worker can enter during any of these pauses,
            // with 1 or 3 ticks.
            EXPECT_EQ(st->seq.permitCall(ticks), 0);
            return st->entered.load();
        });
        EXPECT_TRUE(in);
        // Giving up the turn lets the worker finish its exitCall and count itself.
        EXPECT_EQ(st->seq.exitCall(), 0);
        EXPECT_TRUE(waitUntil([&] { return st->finished.load() == 1; }));
    }
}

}  // namespace
