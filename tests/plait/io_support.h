/*
 * io_support.h: what the event-layer, resource-database, activation, TCP
 * and attach tests share: activating the runtime once per process, and
 * waiting for a condition against a monotonic deadline.
 */
#ifndef IO_SUPPORT_H
#define IO_SUPPORT_H

#include "pl_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace iotest {

/* Activates the runtime (once per process; later calls only count). */
inline void activate()
{
    ASSERT_EQ(globus_module_activate(&plait_module), GLOBUS_SUCCESS);
}

/* A flag with a bounded wait: callbacks set things under its lock and
 * notify; the test waits for a predicate. */
class Signal {
public:
    template <typename F>
    void update(F f)
    {
        std::lock_guard<std::mutex> g(m_);
        f();
        c_.notify_all();
    }
    bool waitFor(const std::function<bool()> &pred,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
    {
        std::unique_lock<std::mutex> l(m_);
        return c_.wait_for(l, limit, pred);
    }
    std::mutex &mutex() { return m_; }

private:
    std::mutex m_;
    std::condition_variable c_;
};

/* Checks pred every millisecond until it holds or the limit passes (for
 * states that nobody signals). */
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::mutex m;
    std::condition_variable never;
    std::unique_lock<std::mutex> l(m);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        never.wait_for(l, std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace iotest

#endif
