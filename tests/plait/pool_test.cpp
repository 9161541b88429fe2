/*
 * The workers of threaded handlers: handlers that block do not keep ready
 * messages from running (up to PLAIT_HANDLER_WORKERS_MOST at once) while
 * the senders go on, and the workers above the usual number end when idle;
 * an endpoint with threaded order runs the messages of one order key one at
 * a time in order, different keys side by side, and a handler that waits
 * for a peer lets the next one run.  Messages go in-process, so the sending
 * thread is the dispatcher.
 */
#include "capture_proto.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace {

/* What the handlers saw; guarded by mutex, changes signalled on changed. */
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, most = 0, done = 0;
    bool release = false;
    std::vector<int> order;
    int waitFor = -1; /* the first handler waits until this value ran */
    bool forPeer = true; /* saying so (plait_handler_waits_for_peer) */
    bool allForPeer = false; /* every handler says it waits for a peer */
    bool waitedOut = false; /* the first handler's wait ran out */
} *seen;

/* How long a test waits for its handlers, and they for its release: the
 * real peer wait, not the shortened one, since hundreds of workers start
 * one after another and a loaded machine may take seconds for them. */
const std::chrono::seconds kHandlersWait(60);

bool await(const std::function<bool()> &pred)
{
    std::unique_lock<std::mutex> l(seen->mutex);
    return seen->changed.wait_for(l, kHandlersWait, pred);
}

void handler(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int value = 0;
    plait_get_int(buffer, &value, 1);
    plait_buffer_destroy(buffer);
    if (seen->allForPeer)
        plait_handler_waits_for_peer();
    std::unique_lock<std::mutex> l(seen->mutex);
    seen->running++;
    seen->most = std::max(seen->most, seen->running);
    seen->order.push_back(value);
    seen->changed.notify_all();
    if (value == 0 && seen->waitFor >= 0) {
        if (seen->forPeer) {
            l.unlock();
            plait_handler_waits_for_peer();
            l.lock();
        }
        int wanted = seen->waitFor;
        if (!seen->changed.wait_for(l, std::chrono::milliseconds(PL_PEER_WAIT_MS), [&] {
                return std::find(seen->order.begin(), seen->order.end(), wanted) != seen->order.end();
            }))
            seen->waitedOut = true;
    }
    seen->changed.wait_for(l, kHandlersWait, [] { return seen->release; });
    seen->running--;
    seen->done++;
    seen->changed.notify_all();
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pltest::runtime();
        seen = new Seen();
    }
    void TearDown() override { delete seen; }
    /* An endpoint whose handler 0 is threaded, in order or not, with an
     * order function or none. */
    static void make(plait_endpoint_s *ep, int inOrder, plait_order_key_func_t orderKey = nullptr)
    {
        static plait_handler_entry_t table[1] = {{PLAIT_HANDLER_THREADED, handler}};
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(&attr, table, 1);
        plait_endpointattr_set_threaded_order(&attr, inOrder);
        plait_endpointattr_set_order_key(&attr, orderKey);
        ASSERT_EQ(0, plait_endpoint_init(ep, &attr));
    }
    static void send(plait_startpoint_s *sp, int v)
    {
        plait_buffer_t b;
        plait_buffer_init(&b, 4, 0);
        plait_put_int(&b, &v, 1);
        ASSERT_EQ(0, plait_send_rsr(&b, sp, 0, 1, 1));
    }
    /* Sends the values 0 to n - 1 in turn. */
    static void sendEach(plait_startpoint_s *sp, int n)
    {
        for (int i = 0; i < n; i++)
            send(sp, i);
    }
};

TEST_F(PoolTest, BlockedHandlersDoNotKeepReadyMessagesFromRunning)
{
    struct Row {
        const char *name;
        int n;        /* messages whose handlers all block until released */
        bool forPeer; /* saying that they wait for a peer */
        int most;     /* of them running at once */
    } rows[] = {
        {"more than the usual number", 3 * PLAIT_HANDLER_WORKERS, false, 3 * PLAIT_HANDLER_WORKERS},
#if !defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer making that many threads outlasts the bound.
        {"more than the ceiling, waiting for a peer", PLAIT_HANDLER_WORKERS_MOST + 8, true,
         PLAIT_HANDLER_WORKERS_MOST},
#endif
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        delete seen;
        seen = new Seen();
        seen->allForPeer = row.forPeer;
        plait_endpoint_s ep;
        make(&ep, 0);
        plait_startpoint_s sp;
        plait_startpoint_bind(&sp, &ep);
        sendEach(&sp, row.n); /* returns although the handlers block */
        EXPECT_TRUE(await([&] { return seen->running == row.most; })) << "workers " << _pl_pool_workers();
        {
            std::lock_guard<std::mutex> l(seen->mutex);
            seen->release = true;
            seen->changed.notify_all();
        }
        ASSERT_TRUE(await([&] { return seen->done == row.n; }));
        EXPECT_EQ(seen->most, row.most);
        // The workers above the usual number end once idle.
        EXPECT_TRUE(qtest::eventually([] { return _pl_pool_workers() <= PLAIT_HANDLER_WORKERS; },
                                      std::chrono::milliseconds(PL_PEER_WAIT_MS)));
        plait_startpoint_destroy(&sp);
        EXPECT_EQ(0, plait_endpoint_destroy(&ep));
    }
}

TEST_F(PoolTest, InOrderMessagesRunOneAtATimeUnlessOneWaitsForAPeer)
{
    struct Row {
        const char *name;
        int waitFor; /* the first waits for a peer until this one ran; -1 not */
    } rows[] = {
        {"one at a time in order", -1},
        {"the next ones run while the first waits", 5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        delete seen;
        seen = new Seen();
        seen->waitFor = row.waitFor;
        seen->release = true;
        plait_endpoint_s ep;
        make(&ep, 1);
        plait_startpoint_s sp;
        plait_startpoint_bind(&sp, &ep);
        const int n = 200;
        sendEach(&sp, n);
        ASSERT_TRUE(await([] { return seen->done == n; }));
        std::vector<int> expected;
        for (int i = 0; i < n; i++)
            expected.push_back(i);
        EXPECT_EQ(seen->order, expected);
        if (row.waitFor < 0)
            EXPECT_EQ(seen->most, 1);
        else
            EXPECT_EQ(seen->most, 2); /* the waiting one and its successor */
        plait_startpoint_destroy(&sp);
        EXPECT_EQ(0, plait_endpoint_destroy(&ep));
    }
}

/* Two order keys: even and odd values. */
unsigned long parity(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int value = 0;
    plait_get_int(buffer, &value, 1);
    return (unsigned long)(value % 2);
}

TEST_F(PoolTest, EachOrderKeyKeepsItsOrderWhileTheKeysRunSideBySide)
{
    // The first even one waits (not for a peer) until an odd one ran.
    seen->waitFor = 1;
    seen->forPeer = false;
    seen->release = true;
    plait_endpoint_s ep;
    make(&ep, 1, parity);
    plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &ep);
    const int n = 200;
    sendEach(&sp, n);
    ASSERT_TRUE(await([] { return seen->done == n; }));
    std::vector<int> order[2];
    for (int v : seen->order)
        order[v % 2].push_back(v); /* what the handler read: the whole value */
    for (int key = 0; key < 2; key++) {
        SCOPED_TRACE(key);
        std::vector<int> expected;
        for (int i = key; i < n; i += 2)
            expected.push_back(i);
        EXPECT_EQ(order[key], expected);
    }
    // The odd key ran while the even one waited for it (or before the even
    // one began): never more than one of each key at once.
    EXPECT_FALSE(seen->waitedOut);
    EXPECT_LE(seen->most, 2);
    plait_startpoint_destroy(&sp);
    EXPECT_EQ(0, plait_endpoint_destroy(&ep));
}

}  // namespace
