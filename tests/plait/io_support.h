/*
 * io_support.h: what the event-layer, resource-database, activation, TCP
 * and attach tests share: activating the runtime once per process, a
 * signalled flag and an endpoint that records what arrives (the loopback
 * peers and eventually() come from tests/support/loopback.h).
 */
#ifndef IO_SUPPORT_H
#define IO_SUPPORT_H

#include "loopback.h"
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

/* The loopback helpers of every test binary (tests/support/loopback.h). */
using qtest::append;
using qtest::be32;
using qtest::Bytes;
using qtest::eventually;
/* A plain TCP socket on 127.0.0.1 playing a peer byte by byte. */
using RawSocket = qtest::LoopbackSocket;

/* An endpoint whose handlers record what arrives: handler 0 an int count
 * and that many bytes, handler 1 an int. */
/* The liba by which messages name an endpoint of this process. */
inline Bytes endpointLiba(struct plait_endpoint_s *endpoint)
{
    struct plait_startpoint_s sp;
    plait_startpoint_bind(&sp, endpoint);
    Bytes b(sp.liba.array, sp.liba.array + sp.liba_size);
    plait_startpoint_destroy(&sp);
    return b;
}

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
    Bytes liba() { return endpointLiba(&endpoint); }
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
