/*
 * bench_broker.h: what the benchmarks over forked broker processes share:
 * a broker started in the working directory, the run's temporary
 * directory, and the runtime and raw-socket figures of bench_tcp_rsr, run
 * beside them in the same run.
 */
#ifndef BENCH_BROKER_H
#define BENCH_BROKER_H

#include "QUORAL.h"
#include "bench_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace bench {

/* A broker on any free port with its store in "db" below the working
 * directory. */
inline QUORAL_zel_c *startBroker()
{
    QUORAL_initAttrib_c attrib;
    attrib.setPort(0);
    attrib.setDatabaseDirectory("db");
    int argc = 0;
    char **argv = nullptr;
    return QUORALInit(&argc, &argv, &attrib);
}

/* In a forked child: makes dir and works in it with standard output on
 * /dev/null, then starts a broker; the child ends with 1 without one. */
inline QUORAL_zel_c *childBroker(const std::string &dir)
{
    if (mkdir(dir.c_str(), 0755) != 0 || chdir(dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout))
        _exit(1);
    QUORAL_zel_c *zel = startBroker();
    if (!zel)
        _exit(1);
    return zel;
}

/* In a forked child: writes zel's port to report (the child ends with 1
 * when it cannot). */
inline void reportPort(QUORAL_zel_c *zel, int report)
{
    unsigned short port = zel->getSelfZELId().getPort();
    if (write(report, &port, sizeof port) != (ssize_t)sizeof port)
        _exit(1);
}

/* In a forked child: serves until the control pipe's write end closes
 * everywhere, then ends the child. */
[[noreturn]] inline void serveUntilClosed(int control)
{
    char byte;
    while (read(control, &byte, 1) > 0) {
    }
    _exit(0);
}

/* Forks a broker that only serves: it works in dir (made by the child),
 * writes its port and serves until control[1] closes in every process.
 * Returns the port; the run fails when the broker does not start.  Fork
 * it before this process starts any thread. */
inline unsigned short forkServingBroker(const std::string &dir, const int control[2])
{
    int report[2];
    if (pipe(report) != 0)
        fail("no pipes");
    pid_t child = fork();
    if (child < 0)
        fail("no fork");
    if (child == 0) {
        close(report[0]);
        close(control[1]);
        reportPort(childBroker(dir), report[1]);
        serveUntilClosed(control[0]);
    }
    close(report[1]);
    unsigned short port = 0;
    bool started = read(report[0], &port, sizeof port) == (ssize_t)sizeof port;
    close(report[0]);
    if (!started)
        fail("a serving broker did not start");
    return port;
}

/* A channel from zel opened as reliable to the broker on 127.0.0.1:port;
 * *cs says whether it opened. */
inline QUORAL_zelChannel_c *openChannel(QUORAL_zel_c *zel, unsigned short port, QUORAL_zelChannel_c::status_t *cs)
{
    QUORAL_zelChannel_c *channel = zel->createChannel();
    QUORAL_zelId_c peer;
    peer.setAddress("127.0.0.1");
    peer.setPort(port);
    channel->open(&peer, nullptr, QUORAL_zelChannel_c::RELIABLE, cs);
    return channel;
}

/* A reliable channel from zel to the broker on 127.0.0.1:port; the run
 * fails with what without one. */
inline QUORAL_zelChannel_c *openReliable(QUORAL_zel_c *zel, unsigned short port,
                                         const char *what = "cannot open the channel")
{
    QUORAL_zelChannel_c::status_t cs;
    QUORAL_zelChannel_c *channel = openChannel(zel, port, &cs);
    if (cs != QUORAL_zelChannel_c::CHANNEL_OK)
        fail(what);
    return channel;
}

/* A new directory /tmp/<name>.XXXXXX for the run. */
inline std::string tempDir(const char *name)
{
    std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
    if (!mkdtemp(&pattern[0]))
        fail("no temporary directory");
    return pattern;
}

/* The line of case name (rtt_64B, stream_64B) that bench_tcp_rsr, beside
 * the program at self, prints: runtime and raw medians and 99th
 * percentiles. */
inline bool tcpRsrLine(const std::string &self, const char *name, Stats *runtime, Stats *raw)
{
    size_t slash = self.rfind('/');
    std::string path = "'" + self.substr(0, slash) + "/bench_tcp_rsr' " + name;
    FILE *p = popen(path.c_str(), "r");
    if (!p)
        return false;
    std::string format = std::string(name) + " %zu %lf %lf %lf %lf";
    char line[512];
    bool found = false;
    while (fgets(line, sizeof line, p)) {
        size_t n = 0;
        if (sscanf(line, format.c_str(), &n, &runtime->median, &runtime->p99, &raw->median, &raw->p99) == 5) {
            runtime->count = raw->count = n;
            found = true;
        }
    }
    return pclose(p) == 0 && found;
}

}  // namespace bench

#endif
