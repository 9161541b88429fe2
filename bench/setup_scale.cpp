/*
 * bench_setup_scale: set-up at scale.  Many peer brokers, each its own
 * process on 127.0.0.1, attach to one serving broker at once and link a
 * thousand keys each to it, one link() after another on one thread per
 * peer; the serving broker (forked, the same library code a `zel` runs)
 * creates every key and landing key.  Printed: attach and link failures,
 * links per second in total from the common start to the last peer's last
 * link, and each peer's time per link (median and 99th percentile over the
 * peers' medians), beside the raw-socket round trip of bench_tcp_rsr
 * rtt_64B measured in the same run.
 *
 *   bench_setup_scale [peers [keys]]      (defaults 50 and 1000)
 *
 * Every wait is bounded: a peer gives up after the library's own set-up
 * and link bounds, the parent after a minute per thousand links a peer
 * makes.
 */
#include "QUORAL.h"
#include "bench_broker.h"
#include "bench_common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using bench::Clock;

namespace {

/* What a peer reports when it is done. */
struct PeerReport {
    int attached;      /* 1: its channel opened */
    int linked;        /* links made */
    int failed;        /* links refused or timed out */
    double micros;     /* from the common start to its last link */
    double medianLink; /* its median time per link() */
};

bool enterDir(const std::string &dir)
{
    return mkdir(dir.c_str(), 0755) == 0 && chdir(dir.c_str()) == 0 && freopen("/dev/null", "w", stdout);
}

/* A peer: starts its broker, waits for the start byte, opens a channel to
 * the server and links keys one after another; reports and then serves
 * until its control pipe closes (its links stay up while the others
 * link). */
[[noreturn]] void peer(int index, int start, int report, int control, const std::string &dir,
                       unsigned short port, int keys)
{
    if (!enterDir(dir))
        _exit(1);
    /* The broker's lines go to a file of its directory (kept when
     * QUORAL_BENCH_KEEP is set). */
    dup2(open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    dup2(2, 1);
    QUORAL_zel_c *zel = bench::startBroker();
    PeerReport r = {0, 0, 0, 0, 0};
    char byte;
    if (read(start, &byte, 1) != 1)
        _exit(1);
    Clock::time_point begin = Clock::now();
    std::vector<double> samples;
    if (zel) {
        QUORAL_zelChannel_c::status_t cs;
        QUORAL_zelChannel_c *channel = bench::openChannel(zel, port, &cs);
        r.attached = cs == QUORAL_zelChannel_c::CHANNEL_OK;
        if (!r.attached)
            fprintf(stderr, "the channel did not open: status %d after %.0f us\n", (int)cs, bench::microsSince(begin));
        for (int i = 0; r.attached && i < keys; i++) {
            QUORAL_zelKeyId_c id;
            std::string name = "p" + std::to_string(index) + "k" + std::to_string(i);
            id.setName(name.c_str());
            QUORAL_zel_c::status_t zs;
            QUORAL_zelKey_c *key = zel->define(&id, nullptr, &zs);
            Clock::time_point t = Clock::now();
            if (key && channel->link(key, &id, nullptr)) {
                r.linked++;
                samples.push_back(bench::microsSince(t));
            } else {
                r.failed++;
            }
        }
    }
    r.micros = bench::microsSince(begin);
    r.medianLink = bench::summarize(samples).median;
    if (write(report, &r, sizeof r) != (ssize_t)sizeof r)
        _exit(1);
    bench::serveUntilClosed(control);
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    int peers = argc > 1 ? atoi(argv[1]) : 50;
    int keys = argc > 2 ? atoi(argv[2]) : 1000;
    if (peers < 1 || keys < 1)
        bench::fail("usage: bench_setup_scale [peers [keys]]");
    char *self = realpath(argv[0], nullptr);
    if (!self)
        bench::fail("cannot find this program");
    std::string dir = bench::tempDir("bench_setup_scale");
    int control[2], start[2], reports[2];
    if (pipe(control) != 0 || pipe(start) != 0 || pipe(reports) != 0)
        bench::fail("no pipes");
    unsigned short port = bench::forkServingBroker(dir + "/server", control);
    for (int i = 0; i < peers; i++) {
        pid_t p = fork();
        if (p < 0)
            bench::fail("no fork");
        if (p == 0) {
            close(control[1]);
            close(start[1]);
            peer(i, start[0], reports[1], control[0], dir + "/p" + std::to_string(i), port, keys);
        }
    }
    close(start[0]);
    close(reports[1]);
    close(control[0]);
    /* All peers start together (each reads one byte). */
    std::string bytes((size_t)peers, 's');
    Clock::time_point begin = Clock::now();
    if (write(start[1], bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        bench::fail("cannot start the peers");
    int attachFailures = 0, linkFailures = 0;
    long linked = 0;
    std::vector<double> perLink;
    long limitMs = 60000L * (keys / 1000 + 1) + 60000L;
    for (int got = 0; got < peers; got++) {
        struct pollfd pfd = {reports[0], POLLIN, 0};
        long left = limitMs - (long)(bench::microsSince(begin) / 1000);
        if (left <= 0 || poll(&pfd, 1, (int)left) != 1)
            bench::fail("the peers did not all finish within the wait limit");
        PeerReport r;
        if (read(reports[0], &r, sizeof r) != (ssize_t)sizeof r)
            bench::fail("a peer ended without its report");
        attachFailures += r.attached ? 0 : 1;
        linkFailures += r.failed;
        linked += r.linked;
        if (r.linked > 0)
            perLink.push_back(r.medianLink);
    }
    double micros = bench::microsSince(begin);
    close(control[1]);
    int status = 0;
    while (wait(&status) > 0) {
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (getenv("QUORAL_BENCH_KEEP"))
        fprintf(stderr, "kept %s\n", dir.c_str());
    else if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());

    bench::Stats runtime, raw;
    if (!bench::tcpRsrLine(self, "rtt_64B", &runtime, &raw))
        bench::fail("bench_tcp_rsr rtt_64B did not run");
    bench::Stats link = bench::summarize(perLink);
    printf("%d peer brokers x %d keys linking against one serving broker on 127.0.0.1\n", peers, keys);
    printf("%-24s %8s %8s %10s %10s %12s %12s %10s\n", "case", "attach_f", "link_f", "links", "seconds",
           "links/s", "link_med_us", "raw_rtt_us");
    printf("%-24s %8d %8d %10ld %10.2f %12.0f %12.2f %10.2f\n", "setup_links", attachFailures, linkFailures,
           linked, micros / 1e6, linked / (micros / 1e6), link.median, raw.median);
    printf("(link_med_us: median over the peers of each one's median time per link(); p99 %.2f us)\n", link.p99);
    fflush(stdout);
    _exit(attachFailures || linkFailures ? 1 : 0);
}
