/*
 * bench_inproc_rsr: remote service requests between endpoints of one
 * process (the in-process module), beside raw hand-offs of the same bytes.
 *
 *   rtt_inline    a ping to a non-threaded handler, which answers with a
 *                 pong of the same bytes; both run on the sending thread.
 *                 Baseline "queue": the same two messages as heap copies
 *                 through a mutex-guarded queue drained on the same thread.
 *   rtt_threaded  the ping goes to a threaded handler (a thread per
 *                 message), whose pong wakes the waiting sender.
 *                 Baseline "handoff": a mutex and condition hand-off of the
 *                 bytes to a waiting thread and back.
 *
 * Times are microseconds on the monotonic clock; every wait is bounded.
 * Beside each case: the system calls per message of the runtime side
 * (syscall_count.h says which are counted).
 */
#include "syscall_count.h"

#include "bench_common.h"
#include "bench_plait.h"

#include <signal.h>
#include <string.h>

#include <deque>
#include <thread>

using bench::Clock;

namespace {

constexpr size_t kMaxPayload = 64 * 1024;

enum { PING_INLINE = 0, PING_THREADED = 1, PONG = 2 };

struct SizeCase {
    size_t bytes;
    int inline_count;
    int threaded_count;
};

const SizeCase kCases[] = {
    {8, 100000, 20000},
    {1024, 100000, 20000},
    {64 * 1024, 10000, 2000},
};

/* ---- the runtime side ----------------------------------------------------------------------- */

struct plait_endpoint_s endpoint;
struct plait_startpoint_s back;  // to PONG of the endpoint
bench::Counter pongs;
std::vector<plait_byte_t> ping_scratch(kMaxPayload), pong_scratch(kMaxPayload);

void sendPayload(struct plait_startpoint_s *to, int handler, plait_byte_t *bytes, int n,
                 int from_non_threaded_handler)
{
    if (bench::sendPayload(to, handler, bytes, n, from_non_threaded_handler) != 0)
        bench::fail("a send failed");
}

/* As a threaded handler it owns its buffer and destroys it. */
void ping(struct plait_endpoint_s *, plait_buffer_t *buffer, int called_inline)
{
    int n = bench::getPayload(buffer, ping_scratch);
    if (n >= 0)
        sendPayload(&back, PONG, ping_scratch.data(), n, called_inline);
    if (!called_inline)
        plait_buffer_destroy(buffer);
}

void pong(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    if (bench::getPayload(buffer, pong_scratch) >= 0)
        pongs.add();
}

bench::Stats runtimeRoundTrips(struct plait_startpoint_s *to, int handler,
                               std::vector<plait_byte_t> &payload, size_t bytes, int count)
{
    std::vector<double> samples;
    samples.reserve((size_t)count);
    int warm = count / 20;
    for (int i = 0; i < warm + count; i++) {
        long target = pongs.value() + 1;
        auto start = Clock::now();
        sendPayload(to, handler, payload.data(), (int)bytes, 0);
        pongs.awaitAtLeast(target, "pong");
        if (i >= warm)
            samples.push_back(bench::microsSince(start));
    }
    return bench::summarize(samples);
}

/* ---- baseline: a mutex-guarded queue drained on the sending thread ------------------------- */

class Queue {
public:
    struct Message {
        int kind;
        std::vector<unsigned char> bytes;
    };
    void send(int kind, const unsigned char *p, size_t n)
    {
        Message *m = new Message{kind, std::vector<unsigned char>(p, p + n)};
        std::unique_lock<std::mutex> g(mutex_);
        queue_.push_back(m);
        if (draining_)
            return;
        draining_ = true;
        while (!queue_.empty()) {
            Message *next = queue_.front();
            queue_.pop_front();
            g.unlock();
            handle(next);
            delete next;
            g.lock();
        }
        draining_ = false;
    }
    long pongs = 0;

private:
    void handle(Message *m)
    {
        memcpy(scratch_.data(), m->bytes.data(), m->bytes.size());
        if (m->kind == PING_INLINE)
            send(PONG, scratch_.data(), m->bytes.size());
        else
            pongs++;
    }
    std::mutex mutex_;
    std::deque<Message *> queue_;
    bool draining_ = false;
    std::vector<unsigned char> scratch_ = std::vector<unsigned char>(kMaxPayload);
};

bench::Stats queueRoundTrips(std::vector<plait_byte_t> &payload, size_t bytes, int count)
{
    Queue q;
    std::vector<double> samples;
    samples.reserve((size_t)count);
    int warm = count / 20;
    for (int i = 0; i < warm + count; i++) {
        auto start = Clock::now();
        q.send(PING_INLINE, payload.data(), bytes);
        if (q.pongs != i + 1)
            bench::fail("the queue lost a pong");
        if (i >= warm)
            samples.push_back(bench::microsSince(start));
    }
    return bench::summarize(samples);
}

/* ---- baseline: a mutex and condition hand-off to a waiting thread ---------------------------- */

bench::Stats handoffRoundTrips(std::vector<plait_byte_t> &payload, size_t bytes, int count)
{
    std::mutex m;
    std::condition_variable cond;
    std::vector<unsigned char> request(kMaxPayload), reply(kMaxPayload), scratch(kMaxPayload);
    size_t request_size = 0, reply_size = 0;
    bool has_request = false, has_reply = false, stop = false;
    std::thread server([&] {
        std::vector<unsigned char> mine(kMaxPayload);
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            if (!cond.wait_until(g, Clock::now() + bench::kWaitLimit,
                                 [&] { return has_request || stop; }))
                bench::fail("no request within the wait limit");
            if (stop)
                return;
            has_request = false;
            memcpy(mine.data(), request.data(), request_size);
            memcpy(reply.data(), mine.data(), request_size);
            reply_size = request_size;
            has_reply = true;
            cond.notify_all();
        }
    });
    std::vector<double> samples;
    samples.reserve((size_t)count);
    int warm = count / 20;
    for (int i = 0; i < warm + count; i++) {
        auto start = Clock::now();
        {
            std::unique_lock<std::mutex> g(m);
            memcpy(request.data(), payload.data(), bytes);
            request_size = bytes;
            has_request = true;
            cond.notify_all();
            if (!cond.wait_until(g, Clock::now() + bench::kWaitLimit, [&] { return has_reply; }))
                bench::fail("no reply within the wait limit");
            has_reply = false;
            memcpy(scratch.data(), reply.data(), reply_size);
        }
        if (i >= warm)
            samples.push_back(bench::microsSince(start));
    }
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
        cond.notify_all();
    }
    server.join();
    return bench::summarize(samples);
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    /* An optional argument runs only the cases whose name contains it. */
    std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const std::string &name) { return name.find(only) != std::string::npos; };

    if (!bench::activatePlait())
        bench::fail("activation");
    static plait_handler_entry_t table[] = {
        {PLAIT_HANDLER_NON_THREADED, ping},
        {PLAIT_HANDLER_THREADED, ping},
        {PLAIT_HANDLER_NON_THREADED, pong},
    };
    if (!bench::initEndpoint(&endpoint, table))
        bench::fail("no endpoint");
    struct plait_startpoint_s to;
    plait_startpoint_bind(&to, &endpoint);
    plait_startpoint_bind(&back, &endpoint);

    std::vector<plait_byte_t> payload(kMaxPayload);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (plait_byte_t)(i * 31 + 7);

    printf("In-process module, one process; times in microseconds\n");
    printf("rtt_inline:   plait non-threaded handlers vs \"queue\" (mutex-guarded queue of heap\n");
    printf("              copies, drained on the sending thread)\n");
    printf("rtt_threaded: plait threaded ping handler vs \"handoff\" (mutex+condition hand-off\n");
    printf("              to a waiting thread and back)\n\n");
    bench::latencyHeader("plait", "base", true);
    /* One row per size: the runtime through the handler against the baseline. */
    auto rows = [&](const char *prefix, int handler, int SizeCase::*count,
                    bench::Stats (*baseline)(std::vector<plait_byte_t> &, size_t, int)) {
        for (const SizeCase &c : kCases) {
            std::string name = prefix + bench::sizeName(c.bytes);
            if (!wanted(name))
                continue;
            unsigned long calls = bench::syscallsSoFar();
            bench::Stats sys = runtimeRoundTrips(&to, handler, payload, c.bytes, c.*count);
            calls = bench::syscallsSoFar() - calls;
            /* Two messages per round trip, the warm-up included. */
            long messages = 2L * (c.*count + c.*count / 20);
            bench::Stats base = baseline(payload, c.bytes, c.*count);
            bench::latencyLine(name, sys, base, (double)calls / (double)messages);
        }
    };
    rows("rtt_inline_", PING_INLINE, &SizeCase::inline_count, queueRoundTrips);
    rows("rtt_threaded_", PING_THREADED, &SizeCase::threaded_count, handoffRoundTrips);

    plait_startpoint_destroy(&to);
    plait_startpoint_destroy(&back);
    if (plait_endpoint_destroy(&endpoint) != 0)
        bench::fail("handlers still running at the end");
    globus_module_deactivate(&plait_module);
    return 0;
}
