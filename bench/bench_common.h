/*
 * bench_common.h: timing, percentiles, bounded waits and the result table
 * shared by the benchmark programs.  Every time is taken on the monotonic
 * clock; every wait ends at a deadline.
 */
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

/* The longest any benchmark waits for a peer or a thread. */
constexpr std::chrono::seconds kWaitLimit(60);

inline double microsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Stats {
    size_t count = 0;
    double median = 0;
    double p99 = 0;
};

inline Stats summarize(std::vector<double> samples)
{
    Stats s;
    s.count = samples.size();
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    s.median = samples[samples.size() / 2];
    size_t at = (samples.size() * 99 + 99) / 100;
    s.p99 = samples[std::min(samples.size(), std::max<size_t>(at, 1)) - 1];
    return s;
}

[[noreturn]] inline void fail(const std::string &what)
{
    fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    fflush(stderr);
    _Exit(1);
}

/* Lets a spinning thread's sibling on the same core run. */
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/* A counter one thread raises and another awaits, up to kWaitLimit.  The
 * waiters are woken after the mutex is released, so that a woken waiter
 * does not find it held and sleep once more; a raise with no thread asleep
 * wakes nobody. */
class Counter {
public:
    void add(long n = 1)
    {
        bool wake;
        {
            std::lock_guard<std::mutex> g(mutex_);
            value_.fetch_add(n, std::memory_order_release);
            wake = sleepers_ > 0;
        }
        if (wake)
            cond_.notify_all();
    }
    long value()
    {
        return value_.load(std::memory_order_acquire);
    }
    /* Waits until the counter reaches target; ends the program after the
     * limit, naming what was awaited.  With spin above zero the caller
     * first watches the counter for that long without sleeping, so that an
     * answer arriving meanwhile costs it no sleep and wake-up. */
    void awaitAtLeast(long target, const char *what,
                      std::chrono::microseconds spin = std::chrono::microseconds(0))
    {
        if (spin.count() > 0) {
            auto until = Clock::now() + spin;
            for (unsigned i = 1;; i++) {
                if (value() >= target)
                    return;
                if (i % 64 == 0 && Clock::now() >= until)
                    break;
                cpuRelax();
            }
        }
        std::unique_lock<std::mutex> g(mutex_);
        sleepers_++;
        bool reached =
            cond_.wait_until(g, Clock::now() + kWaitLimit, [&] { return value() >= target; });
        sleepers_--;
        if (!reached)
            fail(std::string("no ") + what + " within the wait limit");
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::atomic<long> value_{0}; /* raised under mutex_, read without it */
    int sleepers_ = 0;
};

inline std::string sizeName(size_t bytes)
{
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + "MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + "KiB";
    return std::to_string(bytes) + "B";
}

/* The latency table: one line per case, microseconds; with_calls adds the
 * column of the system's system calls per message. */
inline void latencyHeader(const char *system, const char *baseline, bool with_calls = false)
{
    printf("%-26s %7s %10s %10s %10s %10s %7s%s\n", "case", "count", (std::string(system) + "_med").c_str(),
           (std::string(system) + "_p99").c_str(), (std::string(baseline) + "_med").c_str(),
           (std::string(baseline) + "_p99").c_str(), "ratio", with_calls ? "  sys/msg" : "");
}

/* calls: system calls per message, or below 0 for none. */
inline void latencyLine(const std::string &name, const Stats &sys, const Stats &base,
                        double calls = -1)
{
    printf("%-26s %7zu %10.2f %10.2f %10.2f %10.2f %7.2f", name.c_str(), sys.count, sys.median,
           sys.p99, base.median, base.p99, base.median > 0 ? sys.median / base.median : 0.0);
    if (calls >= 0)
        printf(" %8.2f", calls);
    printf("\n");
    fflush(stdout);
}

/* The throughput table: per-message time over rounds (median, p99, in
 * microseconds) and the whole stream's rate. */
struct Rate {
    Stats per_message;
    double messages_per_second = 0;
    double megabytes_per_second = 0;
};

inline Rate rateOf(const std::vector<double> &round_micros, size_t per_round, size_t bytes)
{
    Rate r;
    std::vector<double> per;
    double total = 0;
    for (double t : round_micros) {
        per.push_back(t / (double)per_round);
        total += t;
    }
    r.per_message = summarize(per);
    r.per_message.count = round_micros.size() * per_round;
    double messages = (double)r.per_message.count;
    if (total > 0) {
        r.messages_per_second = messages / (total / 1e6);
        r.megabytes_per_second = messages * (double)bytes / (total / 1e6) / 1e6;
    }
    return r;
}

inline void rateHeader(const char *system, const char *baseline, bool with_calls = false)
{
    printf("%-26s %7s %10s %10s %10s %10s %7s %11s %9s %11s %9s%s\n", "case (per message)", "count",
           (std::string(system) + "_med").c_str(), (std::string(system) + "_p99").c_str(),
           (std::string(baseline) + "_med").c_str(), (std::string(baseline) + "_p99").c_str(),
           "ratio", (std::string(system) + "_msg/s").c_str(), "MB/s",
           (std::string(baseline) + "_msg/s").c_str(), "MB/s", with_calls ? "  sys/msg" : "");
}

inline void rateLine(const std::string &name, const Rate &sys, const Rate &base, double calls = -1)
{
    printf("%-26s %7zu %10.3f %10.3f %10.3f %10.3f %7.2f %11.0f %9.1f %11.0f %9.1f", name.c_str(),
           sys.per_message.count, sys.per_message.median, sys.per_message.p99,
           base.per_message.median, base.per_message.p99,
           base.per_message.median > 0 ? sys.per_message.median / base.per_message.median : 0.0,
           sys.messages_per_second, sys.megabytes_per_second, base.messages_per_second,
           base.megabytes_per_second);
    if (calls >= 0)
        printf(" %8.2f", calls);
    printf("\n");
    fflush(stdout);
}

}  // namespace bench

#endif
