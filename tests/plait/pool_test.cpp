/*
 * The workers of threaded handlers: at most PLAIT_HANDLER_WORKERS run at
 * once while the senders go on, an endpoint with threaded order runs its
 * messages one at a time in order, and a handler that waits for a peer lets
 * the next one run.  Messages go in-process, so the sending thread is the
 * dispatcher.
 */
#include "capture_proto.h"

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
    int waitFor = -1; /* the first handler waits (for a peer) until this value ran */
} *seen;

bool await(const std::function<bool()> &pred)
{
    std::unique_lock<std::mutex> l(seen->mutex);
    return seen->changed.wait_for(l, std::chrono::milliseconds(PL_PEER_WAIT_MS), pred);
}

void handler(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int value = 0;
    plait_get_int(buffer, &value, 1);
    plait_buffer_destroy(buffer);
    std::unique_lock<std::mutex> l(seen->mutex);
    seen->running++;
    seen->most = std::max(seen->most, seen->running);
    seen->order.push_back(value);
    seen->changed.notify_all();
    if (value == 0 && seen->waitFor >= 0) {
        l.unlock();
        plait_handler_waits_for_peer();
        l.lock();
        int wanted = seen->waitFor;
        seen->changed.wait_for(l, std::chrono::milliseconds(PL_PEER_WAIT_MS), [&] {
            return std::find(seen->order.begin(), seen->order.end(), wanted) != seen->order.end();
        });
    }
    seen->changed.wait_for(l, std::chrono::milliseconds(PL_PEER_WAIT_MS), [] { return seen->release; });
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
    /* An endpoint whose handler 0 is threaded, in order or not. */
    static void make(plait_endpoint_s *ep, int inOrder)
    {
        static plait_handler_entry_t table[1] = {{PLAIT_HANDLER_THREADED, handler}};
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(&attr, table, 1);
        plait_endpointattr_set_threaded_order(&attr, inOrder);
        ASSERT_EQ(0, plait_endpoint_init(ep, &attr));
    }
    static void send(plait_startpoint_s *sp, int v)
    {
        plait_buffer_t b;
        plait_buffer_init(&b, 4, 0);
        plait_put_int(&b, &v, 1);
        ASSERT_EQ(0, plait_send_rsr(&b, sp, 0, 1, 1));
    }
};

TEST_F(PoolTest, AtMostTheCapRunAtOnceWhileTheSenderGoesOn)
{
    plait_endpoint_s ep;
    make(&ep, 0);
    plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &ep);
    const int n = 3 * PLAIT_HANDLER_WORKERS;
    for (int i = 0; i < n; i++)
        send(&sp, i); /* returns although the handlers block */
    ASSERT_TRUE(await([] { return seen->running == PLAIT_HANDLER_WORKERS; }));
    {
        std::lock_guard<std::mutex> l(seen->mutex);
        seen->release = true;
        seen->changed.notify_all();
    }
    ASSERT_TRUE(await([] { return seen->done == n; }));
    EXPECT_EQ(seen->most, PLAIT_HANDLER_WORKERS);
    plait_startpoint_destroy(&sp);
    EXPECT_EQ(0, plait_endpoint_destroy(&ep));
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
        for (int i = 0; i < n; i++)
            send(&sp, i);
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

}  // namespace
