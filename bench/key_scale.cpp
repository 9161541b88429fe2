/*
 * bench_key_scale: the cost of one update and the memory of one linked key
 * as the number of linked keys grows, between two broker processes on
 * 127.0.0.1, beside the runtime's and a raw socket's per-message cost from
 * bench_tcp_rsr stream_64B, measured in the same run.
 *
 * A forked broker B links nothing itself; this process (broker A) opens one
 * reliable channel to it, links "k0" and measures; then links k1 ... k9999
 * (B makes its own key for each; A links from several threads, as each link
 * waits for B's answer) and measures again:
 *
 *   update_*   rounds of 100 non-blocking puts of 64 B into k0; B's key
 *              callback counts the arrivals and tells A at the round's last:
 *              the round's time per update
 *   spread_*   the same rounds, each put into the next of the linked keys
 *   put_*      A's put calls of those rounds, each timed
 *
 * Memory: the resident size of A and of B before and after the 9,999 links,
 * per linked key, and after A unlinks them again (A's keys stay defined;
 * B drops the handles it took to count arrivals, so its keys go).  Every
 * wait is bounded.
 */
#include "QUORAL.h"
#include "bench_broker.h"
#include "bench_common.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

using bench::Clock;

namespace {

const int kManyKeys = 10000;
const int kRound = 100;
const int kRounds = 200;
const int kWarmUpRounds = 20;
const int kValueBytes = 64;
const int kLinkThreads = 8;

/* This process's resident size in bytes. */
long residentBytes()
{
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (!f)
        return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

/* ---- broker B (the forked child) ------------------------------------------------------ */

int g_notice = -1;
std::atomic<long> g_arrivals(0);

/* Every kRound-th arrival over all counted keys tells A. */
void arrived(QUORAL_zelKey_c::QUORAL_zelKeyEvent_t, QUORAL_zelKey_c *, void *)
{
    if (++g_arrivals % kRound == 0) {
        char byte = 'r';
        if (write(g_notice, &byte, 1) != 1)
            _exit(1);
    }
}

std::vector<QUORAL_zelKey_c *> g_counted;

/* Counts the arrivals of k0 ... k(n-1), which A has linked. */
void countKeys(QUORAL_zel_c *zel, int from, int to)
{
    for (int i = from; i < to; i++) {
        QUORAL_zelKeyId_c id;
        std::string name = "k" + std::to_string(i);
        id.setName(name.c_str());
        QUORAL_zel_c::status_t status;
        QUORAL_zelKey_c *key = zel->define(&id, nullptr, &status);
        if (!key)
            _exit(1);
        key->trigger(arrived, nullptr);
        g_counted.push_back(key);
    }
}

/* Writes its port; then serves A's requests on control: 'm' answers its
 * resident size, 'c' counts the arrivals of the next keys (an int after
 * it: up to which) and answers 1, 'd' drops its handles of those keys and
 * answers 1; ends when control closes. */
[[noreturn]] void brokerB(int report, int control, int notice, const std::string &dir)
{
    g_notice = notice;
    QUORAL_zel_c *zel = bench::childBroker(dir);
    bench::reportPort(zel, report);
    int counted = 0;
    char byte;
    while (read(control, &byte, 1) > 0) {
        long answer = 1;
        if (byte == 'm') {
            answer = residentBytes();
        } else if (byte == 'd') {
            for (QUORAL_zelKey_c *key : g_counted)
                delete key;
            g_counted.clear();
        } else {
            int to = 0;
            if (read(control, &to, sizeof to) != (ssize_t)sizeof to)
                _exit(1);
            countKeys(zel, counted, to);
            counted = to;
        }
        if (write(report, &answer, sizeof answer) != (ssize_t)sizeof answer)
            _exit(1);
    }
    _exit(0);
}

/* ---- broker A (this process) ------------------------------------------------------------ */

int g_report = -1, g_control = -1;

/* Awaits one long from B on fd, up to the wait limit. */
long fromB(int fd, const char *what)
{
    struct pollfd p = {fd, POLLIN, 0};
    long answer = 0;
    if (poll(&p, 1, (int)std::chrono::milliseconds(bench::kWaitLimit).count()) != 1 ||
        read(fd, &answer, sizeof answer) != (ssize_t)sizeof answer)
        bench::fail(std::string("no ") + what + " from B");
    return answer;
}

long residentOfB()
{
    char byte = 'm';
    if (write(g_control, &byte, 1) != 1)
        bench::fail("broker B is gone");
    return fromB(g_report, "resident size");
}

void countOnB(int keys)
{
    char request[1 + sizeof keys];
    request[0] = 'c';
    memcpy(request + 1, &keys, sizeof keys);
    if (write(g_control, request, sizeof request) != (ssize_t)sizeof request)
        bench::fail("broker B is gone");
    fromB(g_report, "key callbacks");
}

void awaitRound(int notice)
{
    struct pollfd p = {notice, POLLIN, 0};
    char byte;
    if (poll(&p, 1, (int)std::chrono::milliseconds(bench::kWaitLimit).count()) != 1 || read(notice, &byte, 1) != 1)
        bench::fail("no round's end from B");
}

struct Linked {
    QUORAL_zelKey_c *key = nullptr;
    QUORAL_zelLink_c *link = nullptr;
};

void linkKeys(QUORAL_zel_c *zel, QUORAL_zelChannel_c *channel, std::vector<Linked> &keys, int from, int to)
{
    for (int i = from; i < to; i++) {
        QUORAL_zelKeyId_c id;
        std::string name = "k" + std::to_string(i);
        id.setName(name.c_str());
        QUORAL_zel_c::status_t status;
        keys[i].key = zel->define(&id, nullptr, &status);
        keys[i].link = keys[i].key ? channel->link(keys[i].key, &id, nullptr) : nullptr;
        if (!keys[i].link)
            bench::fail("cannot link " + name);
    }
}

/* Links keys [from, to) from kLinkThreads threads. */
void linkInParallel(QUORAL_zel_c *zel, QUORAL_zelChannel_c *channel, std::vector<Linked> &keys, int from, int to)
{
    std::vector<std::thread> threads;
    int per = (to - from + kLinkThreads - 1) / kLinkThreads;
    for (int t = 0; t < kLinkThreads; t++) {
        int a = from + t * per, b = std::min(to, a + per);
        if (a < b)
            threads.emplace_back(linkKeys, zel, channel, std::ref(keys), a, b);
    }
    for (std::thread &t : threads)
        t.join();
}

/* Rounds of kRound non-blocking puts over keys[0 .. spread-1], each closed
 * by B's notice: per-update times of the rounds, and of each put call. */
void rounds(const std::vector<Linked> &keys, size_t spread, int notice, bench::Stats *perUpdate,
            bench::Stats *perCall)
{
    char value[kValueBytes];
    memset(value, 'v', sizeof value);
    std::vector<double> updates, calls;
    size_t next = 0;
    for (int r = 0; r < kWarmUpRounds + kRounds; r++) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kRound; i++) {
            memcpy(value, &r, sizeof r);
            value[sizeof r] = (char)i;
            QUORAL_zelKey_c *key = keys[next].key;
            next = (next + 1) % spread;
            Clock::time_point call = Clock::now();
            int size = kValueBytes;
            QUORAL_zelKey_c::status_t status;
            key->put(value, &size, &status, QUORAL_zelKey_c::KEY_NON_BLOCKING,
                     QUORAL_zelKey_c::TRIGGER_NON_THREADED);
            if (status != QUORAL_zelKey_c::KEY_OK)
                bench::fail("a put failed");
            if (r >= kWarmUpRounds)
                calls.push_back(bench::microsSince(call));
        }
        awaitRound(notice);
        if (r >= kWarmUpRounds)
            updates.push_back(bench::microsSince(start) / kRound);
    }
    *perUpdate = bench::summarize(updates);
    perUpdate->count = updates.size() * kRound;
    *perCall = bench::summarize(calls);
}

void row(const char *name, const bench::Stats &s, const bench::Stats &raw)
{
    printf("%-26s %7zu %10.2f %10.2f %10.2f %10.2f %7.2f\n", name, s.count, s.median, s.p99, raw.median, raw.p99,
           raw.median > 0 ? s.median / raw.median : 0.0);
}

}  // namespace

int main(int, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    char *self = realpath(argv[0], nullptr);
    if (!self)
        bench::fail("cannot find this program");
    std::string dir = bench::tempDir("bench_key_scale");
    int reportPipe[2], controlPipe[2], noticePipe[2];
    if (pipe(reportPipe) != 0 || pipe(controlPipe) != 0 || pipe(noticePipe) != 0)
        bench::fail("no pipes");
    /* B is forked before this process starts any thread. */
    pid_t b = fork();
    if (b < 0)
        bench::fail("no fork");
    if (b == 0) {
        close(reportPipe[0]);
        close(controlPipe[1]);
        close(noticePipe[0]);
        brokerB(reportPipe[1], controlPipe[0], noticePipe[1], dir + "/b");
    }
    close(reportPipe[1]);
    close(controlPipe[0]);
    close(noticePipe[1]);
    g_report = reportPipe[0];
    g_control = controlPipe[1];
    int notice = noticePipe[0];
    unsigned short port = 0;
    if (read(g_report, &port, sizeof port) != (ssize_t)sizeof port)
        bench::fail("broker B did not start");

    if (mkdir((dir + "/a").c_str(), 0755) != 0 || chdir((dir + "/a").c_str()) != 0)
        bench::fail("no working directory");
    /* The broker's own lines go to /dev/null; the tables to standard output. */
    int out = dup(1);
    if (out < 0 || !freopen("/dev/null", "w", stdout))
        bench::fail("no standard output");
    QUORAL_zel_c *zel = bench::startBroker();
    if (!zel)
        bench::fail("broker A did not start");
    QUORAL_zelChannel_c *channel = bench::openReliable(zel, port);

    std::vector<Linked> keys(kManyKeys);
    linkKeys(zel, channel, keys, 0, 1);
    countOnB(1);
    bench::Stats update1, put1;
    rounds(keys, 1, notice, &update1, &put1);

    long a0 = residentBytes(), b0 = residentOfB();
    Clock::time_point linking = Clock::now();
    linkInParallel(zel, channel, keys, 1, kManyKeys);
    double linkSeconds = bench::microsSince(linking) / 1e6;
    long a1 = residentBytes(), b1 = residentOfB();
    countOnB(kManyKeys);

    bench::Stats updateMany, putMany, spreadMany, spreadCalls;
    rounds(keys, 1, notice, &updateMany, &putMany);
    rounds(keys, keys.size(), notice, &spreadMany, &spreadCalls);

    /* B drops its handles, so that its keys go with the links; A unlinks
     * (its keys stay defined). */
    char drop = 'd';
    if (write(g_control, &drop, 1) != 1)
        bench::fail("broker B is gone");
    fromB(g_report, "dropped handles");
    for (int i = kManyKeys - 1; i >= 1; i--)
        delete keys[i].link;
    /* Freed memory goes back to the system on the runtime's trimmer thread
     * once nothing more has been freed for a second. */
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    long a2 = residentBytes(), b2 = residentOfB();

    fflush(stdout);
    if (dup2(out, 1) < 0)
        bench::fail("no standard output");
    bench::Stats runtime, raw;
    if (!bench::tcpRsrLine(self, "stream_64B", &runtime, &raw))
        bench::fail("bench_tcp_rsr stream_64B did not run");

    std::string many = std::to_string(kManyKeys);
    printf("Updates of 64 B over linked keys between two brokers on 127.0.0.1; microseconds\n");
    printf("update: per update, rounds of %d non-blocking puts until B's callback saw the last\n", kRound);
    printf("put:    each put call of A in those rounds\n");
    printf("raw:    bench_tcp_rsr stream_64B, per 64 B frame on a TCP socket pair (plait: the runtime's)\n\n");
    printf("%-26s %7s %10s %10s %10s %10s %7s\n", "case", "count", "median", "p99", "raw_med", "raw_p99", "ratio");
    row("update_1_key", update1, raw);
    row(("update_" + many + "_keys").c_str(), updateMany, raw);
    row(("spread_" + many + "_keys").c_str(), spreadMany, raw);
    row("put_1_key", put1, raw);
    row(("put_" + many + "_keys").c_str(), putMany, raw);
    row(("spread_put_" + many + "_keys").c_str(), spreadCalls, raw);
    row("plait_stream_64B", runtime, raw);
    printf("update_%s_keys / update_1_key: %.2f\n", many.c_str(),
           update1.median > 0 ? updateMany.median / update1.median : 0.0);
    printf("\n%-26s %12s %12s\n", "memory", "A", "B");
    double links = (double)(kManyKeys - 1);
    printf("%-26s %12.0f %12.0f\n", "bytes per linked key", (double)(a1 - a0) / links, (double)(b1 - b0) / links);
    printf("%-26s %12.1f %12.1f\n", "MiB resident, 1 link", a0 / 1048576.0, b0 / 1048576.0);
    printf("%-26s %12.1f %12.1f\n", ("MiB resident, " + many + " links").c_str(), a1 / 1048576.0, b1 / 1048576.0);
    printf("%-26s %12.1f %12.1f\n", "MiB resident, unlinked", a2 / 1048576.0, b2 / 1048576.0);
    printf("(%s links made in %.1f s from %d threads)\n", many.c_str(), linkSeconds, kLinkThreads);
    fflush(stdout);

    close(g_control);
    int status = 0;
    waitpid(b, &status, 0);
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    _exit(0);
}
