/*
 * bench_key_link: values of linked keys between two broker processes on
 * 127.0.0.1, beside the runtime's own round trip and the raw-socket
 * baseline of bench_tcp_rsr, measured in the same run.
 *
 * A forked broker B links nothing itself; this process (broker A) opens a
 * channel to it and links four keys, all with the default attribute:
 *
 *   round trip  A puts 64 bytes into "ping"; B's callback puts them into
 *               "pong", whose value comes back to A; A's callback ends the
 *               round trip.  Once with TRIGGER_NON_THREADED, once with
 *               TRIGGER_THREADED (both sides use the same trigger; the
 *               values then run on the workers of the receiving side's
 *               pool); "vs non-thr" sets each row beside the first.
 *   throughput  A makes non-blocking, non-threaded puts of 64 B, 64 KiB and
 *               1 MiB into "s64B" / "s64KiB" / "s1MiB" for a fixed count; B's callback
 *               times the first to the last arrival and reports the rate.
 *   blocking    A makes blocking, non-threaded puts of 64 B into "b1",
 *               linked to B only, and into "fan", linked to 16 more forked
 *               brokers; each put ends when every peer acknowledged.
 *   link        A defines a new key and links it to B, one after another on
 *               one thread: the time of link() alone.
 *   raw fan-out the baseline of the blocking rows: 64 bytes written on raw
 *               TCP sockets (TCP_NODELAY) to 1 or 16 forked echo processes,
 *               then every echo read back (poll): the same processes and
 *               wake-ups without the brokers.
 *
 * Every other put is non-blocking.  The runtime and raw figures come from
 * bench_tcp_rsr rtt_64B, run beside this program.  Times are microseconds on
 * the monotonic clock; every wait is bounded.
 */
#include "QUORAL.h"
#include "bench_broker.h"
#include "bench_common.h"
#include "bench_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

using bench::Clock;

namespace {

const int kRoundTrips = 10000;
const int kWarmUp = 200;
struct StreamCase {
    const char *key;
    size_t bytes;
    int count;
};
const StreamCase kStreams[] = {{"s64B", 64, 20000}, {"s64KiB", 64 * 1024, 2000}, {"s1MiB", 1024 * 1024, 300}};
const int kStreamCount = sizeof kStreams / sizeof kStreams[0];
const int kBlockingPuts = 5000;
const int kFanPeers = 16;
const int kFanPuts = 2000;
const int kLinks = 500;

/* ---- broker B (the forked child) ------------------------------------------------------ */

QUORAL_zelKey_c *g_pong = nullptr;
int g_report = -1;

void reflect(QUORAL_zelKey_c::QUORAL_zelKeyEvent_t, QUORAL_zelKey_c *key, void *)
{
    char value[64];
    int size = sizeof value;
    QUORAL_zelKey_c::status_t status;
    key->get(value, &size, &status);
    if (status != QUORAL_zelKey_c::KEY_OK)
        return;
    /* The trigger travels in the value's first byte. */
    QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger =
        value[0] ? QUORAL_zelKey_c::TRIGGER_THREADED : QUORAL_zelKey_c::TRIGGER_NON_THREADED;
    g_pong->put(value, &size, &status, QUORAL_zelKey_c::KEY_NON_BLOCKING, trigger);
}

struct StreamCount {
    int expected;
    int seen = 0;
    Clock::time_point first;
};

void count(QUORAL_zelKey_c::QUORAL_zelKeyEvent_t, QUORAL_zelKey_c *, void *userData)
{
    StreamCount *c = static_cast<StreamCount *>(userData);
    if (c->seen++ == 0)
        c->first = Clock::now();
    if (c->seen == c->expected) {
        double micros = bench::microsSince(c->first);
        if (write(g_report, &micros, sizeof micros) != (ssize_t)sizeof micros)
            _exit(1);
    }
}

/* Works in dir; writes its port, then per stream the microseconds from
 * first to last arrival; serves until its control pipe closes. */
[[noreturn]] void brokerB(int report, int control, const std::string &dir)
{
    g_report = report;
    QUORAL_zel_c *zel = bench::childBroker(dir);
    auto define = [&](const char *name) {
        QUORAL_zelKeyId_c id;
        id.setName(name);
        QUORAL_zel_c::status_t status;
        QUORAL_zelKey_c *key = zel->define(&id, nullptr, &status);
        if (!key)
            _exit(1);
        return key;
    };
    QUORAL_zelKey_c *ping = define("ping");
    g_pong = define("pong");
    ping->trigger(reflect, nullptr);
    for (const StreamCase &s : kStreams)
        define(s.key)->trigger(count, new StreamCount{s.count, 0, Clock::time_point()});
    bench::reportPort(zel, report);
    bench::serveUntilClosed(control);
}

/* A raw echo process for the fan-out baseline: accepts one connection on
 * listener and sends back every 64 bytes it reads, until the peer closes. */
[[noreturn]] void rawEcho(int listener)
{
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        _exit(1);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[64];
    for (;;) {
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = read(fd, buf + got, sizeof buf - got);
            if (n <= 0)
                _exit(0);
            got += (size_t)n;
        }
        if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf)
            _exit(0);
    }
}

int rawConnect(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = bench::loopbackAddress(port);
    int one = 1;
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
        return -1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* 64 bytes to each of n echo processes, then all n echoes read back. */
bench::Stats rawFanOut(const int *fds, int n, int count)
{
    char value[64];
    memset(value, 'r', sizeof value);
    std::vector<double> samples;
    std::vector<struct pollfd> polls((size_t)n);
    std::vector<size_t> got((size_t)n);
    for (int i = 0; i < kWarmUp + count; i++) {
        Clock::time_point start = Clock::now();
        for (int j = 0; j < n; j++) {
            if (write(fds[j], value, sizeof value) != (ssize_t)sizeof value)
                bench::fail("a raw write failed");
            got[(size_t)j] = 0;
        }
        int left = n;
        while (left > 0) {
            int m = 0;
            for (int j = 0; j < n; j++) {
                if (got[(size_t)j] < sizeof value)
                    polls[(size_t)m++] = {fds[j], POLLIN, 0};
            }
            if (poll(polls.data(), (nfds_t)m, 60000) <= 0)
                bench::fail("no raw echo within the wait limit");
            for (int k = 0; k < m; k++) {
                if (!(polls[(size_t)k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                int j = 0;
                while (fds[j] != polls[(size_t)k].fd)
                    j++;
                char buf[64];
                ssize_t r = read(fds[j], buf, sizeof buf - got[(size_t)j]);
                if (r <= 0)
                    bench::fail("a raw echo process went away");
                got[(size_t)j] += (size_t)r;
                if (got[(size_t)j] == sizeof value)
                    left--;
            }
        }
        if (i >= kWarmUp)
            samples.push_back(bench::microsSince(start));
    }
    return bench::summarize(samples);
}

/* ---- broker A (this process) ------------------------------------------------------------ */

bench::Counter g_back;

void back(QUORAL_zelKey_c::QUORAL_zelKeyEvent_t, QUORAL_zelKey_c *, void *)
{
    g_back.add();
}

QUORAL_zelKey_c *defineA(QUORAL_zel_c *zel, QUORAL_zelChannel_c *channel, const char *name)
{
    QUORAL_zelKeyId_c id;
    id.setName(name);
    QUORAL_zel_c::status_t status;
    QUORAL_zelKey_c *key = zel->define(&id, nullptr, &status);
    if (!key || !channel->link(key, &id, nullptr))
        bench::fail(std::string("cannot link ") + name);
    return key;
}

bench::Stats roundTrips(QUORAL_zelKey_c *ping, QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger)
{
    char value[64];
    memset(value, 'v', sizeof value);
    value[0] = trigger == QUORAL_zelKey_c::TRIGGER_THREADED ? 1 : 0;
    std::vector<double> samples;
    for (int i = 0; i < kWarmUp + kRoundTrips; i++) {
        value[1] = (char)i; /* every value differs from the one before */
        long target = g_back.value() + 1;
        int size = sizeof value;
        QUORAL_zelKey_c::status_t status;
        Clock::time_point start = Clock::now();
        ping->put(value, &size, &status, QUORAL_zelKey_c::KEY_NON_BLOCKING, trigger);
        if (status != QUORAL_zelKey_c::KEY_OK)
            bench::fail("a put failed");
        g_back.awaitAtLeast(target, "value back from B");
        if (i >= kWarmUp)
            samples.push_back(bench::microsSince(start));
    }
    return bench::summarize(samples);
}

/* Blocking puts of 64 bytes into key, each confirmed by every linked peer. */
bench::Stats blockingPuts(QUORAL_zelKey_c *key, int count)
{
    char value[64];
    memset(value, 'b', sizeof value);
    std::vector<double> samples;
    for (int i = 0; i < kWarmUp + count; i++) {
        value[0] = (char)i;
        int size = sizeof value;
        QUORAL_zelKey_c::status_t status;
        Clock::time_point start = Clock::now();
        key->put(value, &size, &status, QUORAL_zelKey_c::KEY_BLOCKING, QUORAL_zelKey_c::TRIGGER_NON_THREADED);
        if (status != QUORAL_zelKey_c::KEY_OK)
            bench::fail("a blocking put was not confirmed");
        if (i >= kWarmUp)
            samples.push_back(bench::microsSince(start));
    }
    return bench::summarize(samples);
}

/* link() of count new keys over channel, one after another. */
bench::Stats links(QUORAL_zel_c *zel, QUORAL_zelChannel_c *channel, int count)
{
    std::vector<double> samples;
    for (int i = 0; i < count; i++) {
        QUORAL_zelKeyId_c id;
        std::string name = "link" + std::to_string(i);
        id.setName(name.c_str());
        QUORAL_zel_c::status_t status;
        QUORAL_zelKey_c *key = zel->define(&id, nullptr, &status);
        if (!key)
            bench::fail("cannot define " + name);
        Clock::time_point start = Clock::now();
        if (!channel->link(key, &id, nullptr))
            bench::fail("cannot link " + name);
        samples.push_back(bench::microsSince(start));
    }
    return bench::summarize(samples);
}

/* One stream: A's put rate and B's arrival rate. */
void stream(QUORAL_zelKey_c *key, const StreamCase &s, int report)
{
    std::vector<char> value(s.bytes, 's');
    Clock::time_point start = Clock::now();
    for (int i = 0; i < s.count; i++) {
        value[0] = (char)i;
        int size = (int)s.bytes;
        QUORAL_zelKey_c::status_t status;
        key->put(value.data(), &size, &status, QUORAL_zelKey_c::KEY_NON_BLOCKING,
                 QUORAL_zelKey_c::TRIGGER_NON_THREADED);
        if (status != QUORAL_zelKey_c::KEY_OK)
            bench::fail("a put failed");
    }
    double putMicros = bench::microsSince(start);
    double micros = 0;
    if (read(report, &micros, sizeof micros) != (ssize_t)sizeof micros || micros <= 0)
        bench::fail("no stream report from B");
    double perSecond = s.count / (micros / 1e6);
    printf("%-26s %7d %13.0f %9.1f %13.0f\n", (std::string("stream_") + bench::sizeName(s.bytes)).c_str(), s.count,
           perSecond, perSecond * (double)s.bytes / 1e6, s.count / (putMicros / 1e6));
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    /* An optional argument runs only the cases whose name contains it. */
    std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const char *name) { return only.empty() || std::string(name).find(only) != std::string::npos; };
    char *self = realpath(argv[0], nullptr);
    if (!self)
        bench::fail("cannot find this program");
    std::string dir = bench::tempDir("bench_key_link");
    int reportPipe[2], controlPipe[2];
    if (pipe(reportPipe) != 0 || pipe(controlPipe) != 0)
        bench::fail("no pipes");
    /* B is forked before this process starts any thread. */
    pid_t b = fork();
    if (b < 0)
        bench::fail("no fork");
    if (b == 0) {
        close(reportPipe[0]);
        close(controlPipe[1]);
        brokerB(reportPipe[1], controlPipe[0], dir + "/b");
    }
    /* The fan-out peers, forked before any thread starts too. */
    unsigned short fanPorts[kFanPeers];
    for (int i = 0; i < kFanPeers; i++)
        fanPorts[i] = bench::forkServingBroker(dir + "/f" + std::to_string(i), controlPipe);
    /* The raw echo processes of the fan-out baseline. */
    int rawFds[kFanPeers];
    for (int i = 0; i < kFanPeers; i++) {
        unsigned short rawPort = 0;
        int listener = bench::loopbackListener(&rawPort);
        if (listener < 0)
            bench::fail("no raw listener");
        pid_t echo = fork();
        if (echo < 0)
            bench::fail("no fork");
        if (echo == 0)
            rawEcho(listener);
        close(listener);
        rawFds[i] = rawConnect(rawPort);
        if (rawFds[i] < 0)
            bench::fail("cannot reach a raw echo process");
    }
    close(reportPipe[1]);
    close(controlPipe[0]);
    unsigned short port = 0;
    if (read(reportPipe[0], &port, sizeof port) != (ssize_t)sizeof port)
        bench::fail("broker B did not start");

    if (mkdir((dir + "/a").c_str(), 0755) != 0 || chdir((dir + "/a").c_str()) != 0)
        bench::fail("no working directory");
    /* The broker's own lines go to standard error; the tables stay on standard output. */
    int out = dup(1);
    if (out < 0 || dup2(2, 1) < 0)
        bench::fail("no standard output");
    QUORAL_zel_c *zel = bench::startBroker();
    if (!zel)
        bench::fail("broker A did not start");
    QUORAL_zelChannel_c *channel = bench::openReliable(zel, port);
    QUORAL_zelKey_c *ping = defineA(zel, channel, "ping");
    QUORAL_zelKey_c *pong = defineA(zel, channel, "pong");
    pong->trigger(back, nullptr);
    QUORAL_zelKey_c *streams[kStreamCount];
    for (int i = 0; i < kStreamCount; i++)
        streams[i] = defineA(zel, channel, kStreams[i].key);
    QUORAL_zelKey_c *one = defineA(zel, channel, "b1");
    QUORAL_zelKey_c *fan = nullptr;
    for (int i = 0; i < kFanPeers; i++) {
        QUORAL_zelChannel_c *c = bench::openReliable(zel, fanPorts[i], "cannot open a fan-out channel");
        if (!fan) {
            fan = defineA(zel, c, "fan");
        } else {
            QUORAL_zelKeyId_c id;
            id.setName("fan");
            if (!c->link(fan, &id, nullptr))
                bench::fail("cannot link fan");
        }
    }
    fflush(stdout);
    if (dup2(out, 1) < 0)
        bench::fail("no standard output");

    /* The non-threaded round trip always runs: the other rows stand beside it. */
    bench::Stats nonThreaded = roundTrips(ping, QUORAL_zelKey_c::TRIGGER_NON_THREADED);
    bench::Stats none;
    bench::Stats threaded =
        wanted("key_rtt_64B_threaded") ? roundTrips(ping, QUORAL_zelKey_c::TRIGGER_THREADED) : none;
    bench::Stats blockingOne = wanted("blocking_put_64B_1_peer") ? blockingPuts(one, kBlockingPuts) : none;
    bench::Stats blockingFan = wanted("blocking_put_64B_16_peers") ? blockingPuts(fan, kFanPuts) : none;
    bench::Stats linking = wanted("link_per_link") ? links(zel, channel, kLinks) : none;
    bench::Stats rawOne = wanted("raw_fanout_64B_1_peer") ? rawFanOut(rawFds, 1, kBlockingPuts) : none;
    bench::Stats rawFan = wanted("raw_fanout_64B_16_peers") ? rawFanOut(rawFds, kFanPeers, kFanPuts) : none;
    for (int i = 0; i < kFanPeers; i++)
        close(rawFds[i]);
    bench::Stats runtime, raw;
    if (!bench::tcpRsrLine(self, "rtt_64B", &runtime, &raw))
        bench::fail("bench_tcp_rsr rtt_64B did not run");

    printf("Linked keys between two brokers on 127.0.0.1; times in microseconds\n");
    printf("key:     put of 64 B, B's callback puts it into a key linked back, A's callback ends it\n");
    printf("blocking: blocking put of 64 B confirmed by 1 or 16 peers; link: one link() to B\n");
    printf("raw_fanout: 64 B written to 1 or 16 raw TCP echo processes, every echo read back\n");
    printf("plait:   bench_tcp_rsr rtt_64B, plait_send_rsr ping answered by a pong\n");
    printf("raw:     bench_tcp_rsr rtt_64B, length-prefixed frame on a TCP socket pair\n\n");
    printf("%-26s %7s %10s %10s %11s %9s %13s\n", "case", "count", "median", "p99", "vs plait", "vs raw",
           "vs non-thr");
    struct {
        const char *name;
        bench::Stats s;
    } rows[] = {{"key_rtt_64B_non_threaded", nonThreaded},
                {"key_rtt_64B_threaded", threaded},
                {"blocking_put_64B_1_peer", blockingOne},
                {"blocking_put_64B_16_peers", blockingFan},
                {"link_per_link", linking},
                {"raw_fanout_64B_1_peer", rawOne},
                {"raw_fanout_64B_16_peers", rawFan},
                {"plait_rtt_64B", runtime},
                {"raw_rtt_64B", raw}};
    for (const auto &row : rows)
        if (row.s.count > 0)
            printf("%-26s %7zu %10.2f %10.2f %11.2f %9.2f %13.2f\n", row.name, row.s.count, row.s.median,
                   row.s.p99, runtime.median > 0 ? row.s.median / runtime.median : 0.0,
                   raw.median > 0 ? row.s.median / raw.median : 0.0,
                   nonThreaded.median > 0 ? row.s.median / nonThreaded.median : 0.0);
    printf("\n%-26s %7s %13s %9s %13s\n", "stream (seen by B)", "count", "updates/s", "MB/s", "A puts/s");
    for (int i = 0; i < kStreamCount; i++) {
        /* B reports a stream only once it has seen all of it. */
        if (wanted(("stream_" + bench::sizeName(kStreams[i].bytes)).c_str()))
            stream(streams[i], kStreams[i], reportPipe[0]);
    }

    fflush(stdout);
    close(controlPipe[1]);
    int status = 0;
    while (wait(&status) > 0) {
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    _exit(0);
}
