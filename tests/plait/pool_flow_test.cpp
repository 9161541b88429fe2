/*
 * The pool's flows over real connections: several peers flood one
 * receiver at once, whose threaded handlers now and then take long, so
 * that the readers of their connections stop and start again over and over
 * while workers drain what they read; every message runs once, and every
 * connection is read to its end.
 */
#include "io_support.h"
#include "own_tcp_port.h"
#include "quoral_test.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using iotest::append;
using iotest::be32;
using iotest::Bytes;
using iotest::RawSocket;

namespace {

/* What the handlers saw, guarded by its signal's lock. */
struct Flood {
    iotest::Signal sig;
    std::vector<int> runs; /* per message: how often its handler ran */
    int done = 0;
    int slowEvery = 0; /* every how many messages one takes kSlow; 0 none */
} *flood;

const std::chrono::milliseconds kSlow(20);

/* How long the test waits for the flood to drain, and a sender for its
 * socket to take more: the real peer wait, as thousands of slow handlers
 * under a sanitizer on a shared machine take seconds. */
const std::chrono::seconds kDrainWait(60);

void floodHandler(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int value = -1;
    plait_get_int(buffer, &value, 1);
    plait_buffer_destroy(buffer);
    if (flood->slowEvery && value % flood->slowEvery == 0)
        std::this_thread::sleep_for(kSlow);
    flood->sig.update([&] {
        if (value >= 0 && value < (int)flood->runs.size())
            flood->runs[(size_t)value]++;
        flood->done++;
    });
}

/* A runtime message in format 1 for handler 0 carrying one int. */
Bytes intMessage(const Bytes &liba, int value)
{
    Bytes m = {1};
    append(m, be32(16 + 4));
    m.push_back(4);
    append(m, liba);
    m.push_back(1);
    m.push_back(0);
    append(m, be32(0));
    append(m, be32((unsigned long)value));
    return m;
}

/* Each sender's messages together are charged several times what one
 * connection may have waiting (every message counts at least 4 KiB), and
 * all of them more than the whole pool may hold: readers pause for their
 * own connection and for the pool, and are resumed by the workers. */
TEST(PoolFlows, SeveralPeersFloodingOneReceiverAtOnceAllGetThrough)
{
    iotest::activate();
    struct Row {
        const char *name;
        int senders;
        int each;      /* messages per sender */
        int slowEvery; /* every how many messages one takes kSlow */
    } rows[] = {
        {"eight peers, now and then a slow handler", 8, 3000, 30},
        {"eight peers, every handler quick", 8, 3000, 0},
    };
    static plait_handler_entry_t table[1] = {{PLAIT_HANDLER_THREADED, floodHandler}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        flood = new Flood();
        flood->runs.assign((size_t)(row.senders * row.each), 0);
        flood->slowEvery = row.slowEvery;
        plait_endpoint_s ep;
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(&attr, table, 1);
        ASSERT_EQ(0, plait_endpoint_init(&ep, &attr));
        Bytes liba = iotest::endpointLiba(&ep);

        std::vector<Bytes> streams((size_t)row.senders);
        for (int s = 0; s < row.senders; s++) {
            for (int i = 0; i < row.each; i++)
                append(streams[(size_t)s], intMessage(liba, s * row.each + i));
            streams[(size_t)s].push_back(0x80); /* the close notice */
        }
        std::vector<RawSocket> sockets;
        for (int s = 0; s < row.senders; s++) {
            sockets.push_back(RawSocket::connectTo(ownTcpPort()));
            ASSERT_TRUE(sockets.back().ok());
            /* A reader never resumed leaves its sender waiting: bounded. */
            struct timeval limit = {(time_t)kDrainWait.count(), 0};
            setsockopt(sockets.back().fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
        std::atomic<int> sent(0);
        std::vector<std::thread> senders;
        for (int s = 0; s < row.senders; s++)
            senders.emplace_back([&, s] {
                if (sockets[(size_t)s].send(streams[(size_t)s]))
                    sent++;
                sockets[(size_t)s].endWrite();
            });
        for (std::thread &t : senders)
            t.join();
        EXPECT_EQ(sent.load(), row.senders) << "a connection was not read to its end";
        int total = row.senders * row.each;
        /* (Left running when this fails: the handlers may still use it.) */
        ASSERT_TRUE(flood->sig.waitFor([&] { return flood->done >= total; }, kDrainWait))
            << flood->done << " of " << total << " ran";
        {
            std::lock_guard<std::mutex> g(flood->sig.mutex());
            int missed = (int)std::count(flood->runs.begin(), flood->runs.end(), 0);
            int twice = (int)std::count_if(flood->runs.begin(), flood->runs.end(), [](int n) { return n > 1; });
            EXPECT_EQ(missed, 0);
            EXPECT_EQ(twice, 0);
        }
        for (RawSocket &s : sockets)
            EXPECT_TRUE(s.atEnd());
        plait_endpoint_destroy(&ep);
        delete flood;
        flood = nullptr;
    }
}

}  // namespace
