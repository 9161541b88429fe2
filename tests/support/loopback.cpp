/*
 * loopback.cpp: the loopback peers, free ports and bounded checks of the
 * tests (see loopback.h).
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace qtest {

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit)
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

/* ---- free ports --------------------------------------------------------------- */

/* Free ports come from outside the system's ephemeral range (the ports a
 * bind to port 0 or a connect takes), so that no other socket of this or
 * any process can be given one between the check and its use.  Each
 * process starts its search at a place of its own (from its pid) and moves
 * on past every port it hands out, so parallel tests rarely collide. */
const int kLowestFreePort = 16384;

/* The system's ephemeral range, as /proc shows it (Linux's default when it
 * cannot be read). */
static void ephemeralRange(int *low, int *high)
{
    *low = 32768;
    *high = 60999;
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (!f)
        return;
    int lo, hi;
    if (fscanf(f, "%d %d", &lo, &hi) == 2 && lo <= hi) {
        *low = lo;
        *high = hi;
    }
    fclose(f);
}

/* True when a socket of that type binds port on every address (a port held
 * on any address, one waiting out its close included, is not free). */
static bool bindsOnEveryAddress(int type, int port)
{
    int s = socket(AF_INET, type, 0);
    if (s < 0)
        return false;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((unsigned short)port);
    bool ok = bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

/* A port outside the ephemeral range that a socket of that type could bind
 * a moment ago; -1 when none. */
static int freePort(int type)
{
    static std::mutex m;
    static long next = -1;
    std::lock_guard<std::mutex> guard(m);
    int low, high;
    ephemeralRange(&low, &high);
    std::vector<int> candidates;
    for (int p = kLowestFreePort; p <= 65535; p++)
        if (p < low || p > high)
            candidates.push_back(p);
    if (candidates.empty())
        return -1;
    long n = (long)candidates.size();
    if (next < 0)
        next = (long)(((unsigned long)getpid() * 2654435761ul) % (unsigned long)n);
    for (long tried = 0; tried < n; tried++) {
        int port = candidates[(size_t)(next % n)];
        next = (next + 1) % n;
        if (bindsOnEveryAddress(type, port))
            return port;
    }
    return -1;
}

int freeTcpPort()
{
    return freePort(SOCK_STREAM);
}

unsigned short freeUdpPort()
{
    int port = freePort(SOCK_DGRAM);
    return port < 0 ? 0 : (unsigned short)port;
}

/* ---- bytes ---------------------------------------------------------------------- */

Bytes be32(unsigned long v)
{
    return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}

void append(Bytes &to, const Bytes &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

void append(Bytes &to, const std::string &more)
{
    /* One copy, not a byte loop: some messages are 64 MiB. */
    size_t at = to.size();
    to.resize(at + more.size());
    if (!more.empty())
        memcpy(to.data() + at, more.data(), more.size());
}

/* ---- the socket ------------------------------------------------------------------ */

static struct sockaddr_in loopback(unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

LoopbackSocket LoopbackSocket::listenOn(unsigned short *port, int backlog)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, (struct sockaddr *)&a, &len) != 0) {
        if (s >= 0)
            close(s);
        return LoopbackSocket();
    }
    *port = ntohs(a.sin_port);
    return LoopbackSocket(s);
}

LoopbackSocket LoopbackSocket::connectTo(unsigned short port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(port);
    if (s < 0 || connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        if (s >= 0)
            close(s);
        return LoopbackSocket();
    }
    return LoopbackSocket(s);
}

void LoopbackSocket::reset()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

LoopbackSocket LoopbackSocket::accept(std::chrono::milliseconds limit)
{
    if (!wait(POLLIN, limit))
        return LoopbackSocket();
    return LoopbackSocket(::accept(fd_, nullptr, nullptr));
}

bool LoopbackSocket::wait(short events, std::chrono::milliseconds limit)
{
    struct pollfd p = {fd_, events, 0};
    return poll(&p, 1, (int)limit.count()) == 1;
}

bool LoopbackSocket::waitReadable(std::chrono::milliseconds limit)
{
    return wait(POLLIN, limit);
}

bool LoopbackSocket::send(const void *data, size_t n)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    size_t at = 0;
    while (at < n) {
        ssize_t sent = ::send(fd_, bytes + at, n - at, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        at += (size_t)sent;
    }
    return true;
}

void LoopbackSocket::endWrite()
{
    shutdown(fd_, SHUT_WR);
}

Bytes LoopbackSocket::read(size_t n, std::chrono::milliseconds limit)
{
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait(POLLIN, left))
            break;
        unsigned char buf[65536];
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t got = ::recv(fd_, buf, want, 0);
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

Bytes LoopbackSocket::readToEnd(std::chrono::milliseconds limit, bool *ended)
{
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (ended)
        *ended = false;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait(POLLIN, left))
            return out;
        unsigned char buf[4096];
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) {
            if (ended)
                *ended = true;
            return out;
        }
        out.insert(out.end(), buf, buf + got);
    }
}

bool LoopbackSocket::atEnd(std::chrono::milliseconds limit)
{
    if (!wait(POLLIN, limit))
        return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace qtest
