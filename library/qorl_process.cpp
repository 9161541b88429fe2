/*
 * qorl_process.cpp: the process services of the broker library (see
 * qorl_process.h).  It reads and writes process-wide state only, and calls
 * nothing of the library.
 */
#include "qorl_process.h"

#include "qorl_globals.h"
#include "qorl_lock.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

/* ---- clock and ids -------------------------------------------------------- */

double qorlGetTimeInSecs()
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (double)tv.tv_sec;
}

void qorlInitNewIDGenerator()
{
    qorl_mutex_init(&_qorlRandomIdMutex, QORL_RANK_ID_GENERATOR, "id generator");
    _qorlRandomIdMutexMade = 1;
    qorlLockGuard guard(&_qorlRandomIdMutex);
    _qorlRandomId = (int)qorlGetTimeInSecs();
}

int qorlGenerateNewID()
{
    if (!_qorlRandomIdMutexMade)
        return _qorlRandomId++; /* only before start-up, on its one thread */
    qorlLockGuard guard(&_qorlRandomIdMutex);
    return _qorlRandomId++;
}

/* ---- the attach URL --------------------------------------------------------- */

const char *qorlLocalURL()
{
    return g_localAttachmentURLPublished.load(std::memory_order_acquire) ? g_localAttachmentURL : "";
}

/* ---- the inline-handler flag ------------------------------------------------ */

static thread_local int t_inlineHandler = 0;

qorlInlineHandlerScope::qorlInlineHandlerScope() : saved_(t_inlineHandler)
{
    t_inlineHandler = 1;
}

qorlInlineHandlerScope::~qorlInlineHandlerScope()
{
    t_inlineHandler = saved_;
}

bool qorlInlineHandlerScope::active()
{
    return t_inlineHandler != 0;
}

/* ---- peer startpoints ------------------------------------------------------- */

void qorlCopyLocally(struct plait_startpoint_s *startpoint)
{
    if (!plait_startpoint_is_null(startpoint))
        startpoint->copy_locally = 1;
}

/* ---- work in flight ------------------------------------------------------------ */

namespace {
/* Shut-down's view of the work in flight; made on first use, lives for the
 * process.  Its mutex is a leaf. */
struct inFlightState {
    std::mutex mutex;
    std::condition_variable left;
    int count = 0;              /* guarded by mutex */
    bool closing = false;       /* guarded by mutex */
};
inFlightState &inFlight()
{
    static inFlightState *s = new inFlightState;
    return *s;
}
std::atomic<bool> g_shuttingDown(false);
/* The qorlInFlight objects this thread holds. */
thread_local int t_inFlight = 0;
}  // namespace

void qorlRefuseNewWork()
{
    inFlightState &s = inFlight();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.closing = true;
    }
    g_shuttingDown = true;
}

void qorlAwaitWorkInFlight(long waitMs)
{
    inFlightState &s = inFlight();
    std::unique_lock<std::mutex> guard(s.mutex);
    s.left.wait_for(guard, std::chrono::milliseconds(waitMs), [&s] { return s.count <= t_inFlight; });
}

qorlInFlight::qorlInFlight() : refused_(false)
{
    inFlightState &s = inFlight();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.closing) {
        refused_ = true;
        return;
    }
    s.count++;
    t_inFlight++;
}

qorlInFlight::~qorlInFlight()
{
    if (refused_)
        return;
    inFlightState &s = inFlight();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.count--;
        t_inFlight--;
    }
    s.left.notify_all();
}

bool qorlShuttingDown()
{
    return g_shuttingDown.load();
}

/* ---- handing freed memory back ------------------------------------------- */

namespace {
/* The qorlTrimBatch scopes this thread is in, and whether a hand-back was
 * put off in them. */
thread_local int t_trimBatches = 0;
thread_local bool t_trimWanted = false;

/* The runtime's trimmer thread hands the memory back, so that no thread
 * that frees (under a key's or the store's lock, on a worker or the
 * handler thread) walks the heaps itself. */
void handBack()
{
    plait_hand_back_memory();
}
}  // namespace

qorlTrimBatch::qorlTrimBatch()
{
    t_trimBatches++;
}

qorlTrimBatch::~qorlTrimBatch()
{
    if (--t_trimBatches > 0 || !t_trimWanted)
        return;
    t_trimWanted = false;
    handBack();
}

void qorlTrimCount::made()
{
    long live = ++live_;
    long peak = peak_.load();
    while (live > peak && !peak_.compare_exchange_weak(peak, live)) {
    }
}

void qorlTrimCount::gone()
{
    long live = --live_;
    long peak = peak_.load();
    if (peak < trimFrom_ || live > peak / 2 || !peak_.compare_exchange_strong(peak, live))
        return;
    if (t_trimBatches > 0)
        t_trimWanted = true;
    else
        handBack();
}
