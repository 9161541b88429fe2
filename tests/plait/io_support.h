/*
 * io_support.h: what the event-layer, resource-database, activation, TCP
 * and attach tests share: activating the runtime once per process,
 * waiting for a condition against a monotonic deadline, a raw socket peer
 * and an endpoint that records what arrives.
 */
#ifndef IO_SUPPORT_H
#define IO_SUPPORT_H

#include "pl_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace iotest {

/* Activates the runtime (once per process; later calls only count).  A
 * process whose runtime other tests brought up piecewise, without
 * activation, cannot be activated: the test is skipped there (each test
 * runs in a process of its own under ctest). */
inline void activate()
{
    static plait_mi_proto_t *ours = nullptr;
    if (_pl_my_mi_proto != ours)
        GTEST_SKIP() << "runtime brought up without activation in this process";
    ASSERT_EQ(globus_module_activate(&plait_module), GLOBUS_SUCCESS);
    ours = _pl_my_mi_proto;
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

using Bytes = std::vector<plait_byte_t>;

inline Bytes be32(unsigned long v)
{
    return {(plait_byte_t)(v >> 24), (plait_byte_t)(v >> 16), (plait_byte_t)(v >> 8),
            (plait_byte_t)v};
}

inline void append(Bytes &to, const Bytes &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

inline void append(Bytes &to, const std::string &more)
{
    /* One copy, not a byte loop: some messages are 64 MiB. */
    size_t at = to.size();
    to.resize(at + more.size());
    if (!more.empty())
        memcpy(to.data() + at, more.data(), more.size());
}

/* A plain TCP socket on 127.0.0.1 playing a peer byte by byte. */
class RawSocket {
public:
    explicit RawSocket(int fd = -1) : fd_(fd) {}
    ~RawSocket() { reset(); }
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;
    RawSocket(RawSocket &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    int fd() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    static RawSocket listenOn(unsigned short *port, int backlog = 16)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, backlog) != 0 ||
            getsockname(s, (struct sockaddr *)&a, &len) != 0) {
            close(s);
            return RawSocket();
        }
        *port = ntohs(a.sin_port);
        return RawSocket(s);
    }
    static RawSocket connectTo(unsigned short port)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
            close(s);
            return RawSocket();
        }
        return RawSocket(s);
    }
    /* Waits (bounded) for a connection; an invalid socket when none came. */
    RawSocket accept(std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
    {
        if (!wait(POLLIN, limit))
            return RawSocket();
        return RawSocket(::accept(fd_, nullptr, nullptr));
    }
    bool wait(short events, std::chrono::milliseconds limit)
    {
        struct pollfd p = {fd_, events, 0};
        return poll(&p, 1, (int)limit.count()) == 1;
    }
    bool send(const Bytes &b) { return send(b.data(), b.size()); }
    bool send(const void *data, size_t n)
    {
        return ::send(fd_, data, n, MSG_NOSIGNAL) == (ssize_t)n;
    }
    /* Reads exactly n bytes (bounded); fewer at end of stream or time-out. */
    Bytes read(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
    {
        Bytes out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait(POLLIN, left))
                break;
            plait_byte_t buf[65536];
            size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
            ssize_t got = ::recv(fd_, buf, want, 0);
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    /* True when the peer has ended the stream, or reset it because bytes
     * it never read were left (bounded wait). */
    bool atEnd(std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
    {
        if (!wait(POLLIN, limit))
            return false;
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_;
};

/* An endpoint whose handlers record what arrives: handler 0 an int count
 * and that many bytes, handler 1 an int. */
struct Sink {
    Signal sig;
    std::vector<std::string> payloads;
    std::vector<int> ints;
    struct plait_endpoint_s endpoint;
    bool made = false;
    static Sink *self(struct plait_endpoint_s *ep)
    {
        return static_cast<Sink *>(plait_endpoint_get_user_pointer(ep));
    }
    static void bytes(struct plait_endpoint_s *ep, plait_buffer_t *buffer, int)
    {
        int n = 0;
        plait_get_int(buffer, &n, 1);
        std::string s((size_t)(n > 0 ? n : 0), '\0');
        plait_get_byte(buffer, (plait_byte_t *)&s[0], n > 0 ? n : 0);
        Sink *k = self(ep);
        k->sig.update([&] { k->payloads.push_back(s); });
    }
    static void integer(struct plait_endpoint_s *ep, plait_buffer_t *buffer, int)
    {
        int v = 0;
        plait_get_int(buffer, &v, 1);
        Sink *k = self(ep);
        k->sig.update([&] { k->ints.push_back(v); });
    }
    /* intsFirst: handler 0 records ints instead.  proto and info choose the
     * endpoint's protocol (the process's default descriptor unless given). */
    explicit Sink(bool intsFirst = false, int proto = PLAIT_PROTO_TYPE_DEFAULT,
                  plait_udp_proto_info_t *info = nullptr)
    {
        static plait_handler_entry_t table[] = {{PLAIT_HANDLER_NON_THREADED, bytes},
                                                {PLAIT_HANDLER_NON_THREADED, integer}};
        static plait_handler_entry_t ints[] = {{PLAIT_HANDLER_NON_THREADED, integer}};
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        if (intsFirst)
            plait_endpointattr_set_handler_table(&attr, ints, 1);
        else
            plait_endpointattr_set_handler_table(&attr, table, 2);
        if (proto != PLAIT_PROTO_TYPE_DEFAULT)
            plait_endpointattr_set_protocol(&attr, proto, info, info ? (int)sizeof *info : 0);
        made = plait_endpoint_init(&endpoint, &attr) == 0;
        plait_endpointattr_destroy(&attr);
        plait_endpoint_set_user_pointer(&endpoint, this);
    }
    ~Sink()
    {
        if (made)
            plait_endpoint_destroy(&endpoint);
    }
    Bytes liba()
    {
        struct plait_startpoint_s sp;
        plait_startpoint_bind(&sp, &endpoint);
        Bytes b(sp.liba.array, sp.liba.array + sp.liba_size);
        plait_startpoint_destroy(&sp);
        return b;
    }
    Bytes transferForm()
    {
        struct plait_startpoint_s sp;
        plait_startpoint_bind(&sp, &endpoint);
        Bytes b((size_t)plait_sizeof_startpoint(&sp, 1));
        plait_byte_t *cursor = b.data();
        plait_user_put_startpoint_transfer(&cursor, &sp, 1);
        return b;
    }
    bool waitPayloads(size_t n)
    {
        return sig.waitFor([&] { return payloads.size() >= n; });
    }
    /* Copies taken under the lock: the handlers may still add to them. */
    std::vector<std::string> payloadsNow()
    {
        std::lock_guard<std::mutex> g(sig.mutex());
        return payloads;
    }
    std::vector<int> intsNow()
    {
        std::lock_guard<std::mutex> g(sig.mutex());
        return ints;
    }
};

}  // namespace iotest

#endif
