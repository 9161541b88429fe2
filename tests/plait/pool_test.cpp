/*
 * The workers of threaded handlers: handlers that block do not keep ready
 * messages from running (up to the pool's ceiling at once) while the
 * senders go on, handlers that wait for one another all start at once,
 * handlers that wait for replies get them (past the ceiling too, which is
 * logged once), a reply that arrives while a worker is being made runs at
 * once, and the workers above the usual number end when idle; an
 * endpoint with threaded order runs the messages of one order key one at a
 * time in order, different keys side by side, and a handler that waits for
 * a peer lets the next one run.  Messages go in-process, so the sending
 * thread is the dispatcher.
 */
#include "capture.h"
#include "capture_proto.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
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
    std::set<int> replied; /* the replies that ran */
    int sent = 0; /* messages the test sent */
    int starts = 0; /* worker starts the test's hook saw */
    bool holdEnded = false, repliedInHold = false;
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

/* A request waits (saying it waits for a peer) for the reply of its own
 * value, at most kHandlersWait: the sending thread makes the first workers,
 * hundreds of them one after another under ThreadSanitizer, before it
 * sends the replies. */
void requestHandler(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int value = 0;
    plait_get_int(buffer, &value, 1);
    plait_buffer_destroy(buffer);
    plait_handler_waits_for_peer();
    std::unique_lock<std::mutex> l(seen->mutex);
    seen->running++;
    seen->most = std::max(seen->most, seen->running);
    seen->changed.notify_all();
    if (!seen->changed.wait_for(l, kHandlersWait, [&] { return seen->replied.count(value) != 0; }))
        seen->waitedOut = true;
    seen->running--;
    seen->done++;
    seen->changed.notify_all();
}

void replyHandler(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int value = 0;
    plait_get_int(buffer, &value, 1);
    plait_buffer_destroy(buffer);
    std::lock_guard<std::mutex> l(seen->mutex);
    seen->replied.insert(value);
    seen->changed.notify_all();
}

/* How long the first worker start a test holds lasts at most: 25 of the
 * pool's looks at stalled messages (20 ms each), many times what a start
 * and a reply take even under ThreadSanitizer. */
const std::chrono::milliseconds kHold(500);

/* The started hook: the first start waits until a reply ran, at most
 * kHold; the others go on. */
void holdFirstStart()
{
    std::unique_lock<std::mutex> l(seen->mutex);
    if (seen->starts++ != 0)
        return;
    seen->changed.notify_all();
    seen->repliedInHold = seen->changed.wait_for(l, kHold, [] { return !seen->replied.empty(); });
    seen->holdEnded = true;
    seen->changed.notify_all();
}

/* Blocks (not saying it waits for a peer, like a callback on a lock) until
 * a reply ran. */
void replyWaiter(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    plait_buffer_destroy(buffer);
    std::unique_lock<std::mutex> l(seen->mutex);
    seen->running++;
    seen->changed.notify_all();
    if (!seen->changed.wait_for(l, kHandlersWait, [] { return !seen->replied.empty(); }))
        seen->waitedOut = true;
    seen->running--;
    seen->done++;
    seen->changed.notify_all();
}

/* How long handlers that wait for one another may take to all start: a
 * second, or ten under ThreadSanitizer, which takes tens of milliseconds
 * to make each thread. */
#if defined(__SANITIZE_THREAD__)
const std::chrono::seconds kAllStarted(10);
#else
const std::chrono::seconds kAllStarted(1);
#endif

/* Waits (not for a peer) until seen->waitFor handlers have started, at
 * most kAllStarted from its own start. */
void meetingHandler(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int value = 0;
    plait_get_int(buffer, &value, 1);
    plait_buffer_destroy(buffer);
    std::unique_lock<std::mutex> l(seen->mutex);
    seen->running++;
    seen->most = std::max(seen->most, seen->running);
    seen->order.push_back(value);
    seen->changed.notify_all();
    if (!seen->changed.wait_for(l, kAllStarted, [] { return (int)seen->order.size() >= seen->waitFor; }))
        seen->waitedOut = true;
    seen->running--;
    seen->done++;
    seen->changed.notify_all();
}

/* The pool's ceiling for one scope (0: the real one). */
struct Ceiling {
    explicit Ceiling(int most) { _pl_pool_set_ceiling(most); }
    ~Ceiling() { _pl_pool_set_ceiling(0); }
};

/* The line the pool logs when messages wait at its ceiling. */
const char kCeilingLine[] = "raise PLAIT_HANDLER_WORKERS_MOST";

int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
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
        makeWith(ep, table, 1, inOrder, orderKey);
    }
    static void makeWith(plait_endpoint_s *ep, plait_handler_entry_t *table, int entries, int inOrder = 0,
                         plait_order_key_func_t orderKey = nullptr)
    {
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(&attr, table, entries);
        plait_endpointattr_set_threaded_order(&attr, inOrder);
        plait_endpointattr_set_order_key(&attr, orderKey);
        ASSERT_EQ(0, plait_endpoint_init(ep, &attr));
    }
    static void send(plait_startpoint_s *sp, int v, int id = 0)
    {
        plait_buffer_t b;
        plait_buffer_init(&b, 4, 0);
        plait_put_int(&b, &v, 1);
        ASSERT_EQ(0, plait_send_rsr(&b, sp, id, 1, 1));
    }
    /* Sends the values 0 to n - 1 in turn to handler id. */
    static void sendEach(plait_startpoint_s *sp, int n, int id = 0)
    {
        for (int i = 0; i < n; i++)
            send(sp, i, id);
    }
    /* The workers above the usual number end once idle. */
    static void expectUsualSize()
    {
        EXPECT_TRUE(qtest::eventually([] { return _pl_pool_workers() <= PLAIT_HANDLER_WORKERS; },
                                      std::chrono::milliseconds(PL_PEER_WAIT_MS)))
            << "workers " << _pl_pool_workers();
    }
};

TEST_F(PoolTest, BlockedHandlersDoNotKeepReadyMessagesFromRunning)
{
    struct Row {
        const char *name;
        int n;        /* messages whose handlers all block until released */
        bool forPeer; /* saying that they wait for a peer */
        int most;     /* of them running at once */
        int ceiling;  /* of the pool; 0 the real one */
    } rows[] = {
        {"more than the usual number", 3 * PLAIT_HANDLER_WORKERS, false, 3 * PLAIT_HANDLER_WORKERS, 0},
        {"more than the ceiling, waiting for a peer", 4 * PLAIT_HANDLER_WORKERS + 8, true, 4 * PLAIT_HANDLER_WORKERS,
         4 * PLAIT_HANDLER_WORKERS},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Ceiling ceiling(row.ceiling);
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
        expectUsualSize();
        plait_startpoint_destroy(&sp);
        EXPECT_EQ(0, plait_endpoint_destroy(&ep));
    }
}

TEST_F(PoolTest, HandlersWaitingForOneAnotherAllStartAtOnce)
{
    // Not waiting for a peer: the pool sees only that none returns.
    static plait_handler_entry_t table[1] = {{PLAIT_HANDLER_THREADED, meetingHandler}};
    const int n = 100;
    seen->waitFor = n;
    plait_endpoint_s ep;
    makeWith(&ep, table, 1);
    plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &ep);
    sendEach(&sp, n);
    ASSERT_TRUE(await([&] { return seen->done == n; }));
    EXPECT_FALSE(seen->waitedOut) << "started in time: " << seen->most;
    EXPECT_EQ(seen->most, n);
    expectUsualSize();
    plait_startpoint_destroy(&sp);
    EXPECT_EQ(0, plait_endpoint_destroy(&ep));
}

TEST_F(PoolTest, HandlersWaitingForRepliesGetThem)
{
    static plait_handler_entry_t table[2] = {{PLAIT_HANDLER_THREADED, requestHandler},
                                             {PLAIT_HANDLER_THREADED_REPLY, replyHandler}};
    const int ceiling = 4 * PLAIT_HANDLER_WORKERS;
    struct Row {
        const char *name;
        int n;        /* requests, each waiting for its reply */
        int ceiling;  /* of the pool; 0 the real one */
    } rows[] = {
#if !defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer a thread takes tens of milliseconds to make
        // and over a megabyte to keep.
        {"hundreds", 300, 0},
#endif
        {"more than the ceiling", ceiling + 8, ceiling},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Ceiling most(row.ceiling);
        delete seen;
        seen = new Seen();
        plait_endpoint_s ep;
        makeWith(&ep, table, 2);
        plait_startpoint_s sp;
        plait_startpoint_bind(&sp, &ep);
        qtest::CaptureFd err(2);
        sendEach(&sp, row.n);
        if (row.ceiling) {
            // Every worker ordinary messages may have waits; the others
            // wait for one, which is logged.
            EXPECT_TRUE(await([&] { return seen->running == row.ceiling; }));
            EXPECT_TRUE(qtest::eventually([&] { return err.sofar().find(kCeilingLine) != std::string::npos; },
                                          std::chrono::milliseconds(PL_PEER_WAIT_MS)));
        }
        sendEach(&sp, row.n, 1);
        EXPECT_TRUE(await([&] { return seen->done == row.n; })) << "done " << seen->done;
        EXPECT_FALSE(seen->waitedOut);
        std::string logged = err.finish();
        EXPECT_EQ(occurrences(logged, kCeilingLine), row.ceiling ? 1 : 0) << logged;
        if (row.ceiling) {
            EXPECT_EQ(seen->most, row.ceiling);
        }
        expectUsualSize();
        plait_startpoint_destroy(&sp);
        EXPECT_EQ(0, plait_endpoint_destroy(&ep));
    }
}

TEST_F(PoolTest, AReplyArrivingWhileAWorkerIsMadeRunsAtOnce)
{
    static plait_handler_entry_t table[2] = {{PLAIT_HANDLER_THREADED, replyWaiter},
                                             {PLAIT_HANDLER_THREADED_REPLY, replyHandler}};
    plait_endpoint_s ep;
    makeWith(&ep, table, 2);
    plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &ep);
    // Blocking messages take the usual workers (the dispatcher makes
    // those) and any others there are, until every worker runs one.
    seen->sent = PLAIT_HANDLER_WORKERS;
    sendEach(&sp, PLAIT_HANDLER_WORKERS);
    for (;;) {
        ASSERT_TRUE(await([] { return seen->running == seen->sent; })) << "sent " << seen->sent;
        if (_pl_pool_workers() <= seen->sent)
            break;
        send(&sp, seen->sent++);
    }
    // The next one waits until the supervisor makes a worker; once that has
    // taken it, while its start is held, the reply they all wait for comes.
    _pl_pool_set_started_hook(holdFirstStart);
    std::thread replier([&] {
        if (await([] { return seen->starts > 0 && seen->running == seen->sent; }))
            send(&sp, 0, 1);
    });
    {
        std::lock_guard<std::mutex> l(seen->mutex);
        seen->sent++;
    }
    send(&sp, seen->sent - 1);
    replier.join();
    EXPECT_TRUE(await([] { return seen->holdEnded; }));
    _pl_pool_set_started_hook(nullptr);
    EXPECT_TRUE(seen->repliedInHold) << "sent " << seen->sent << ", workers " << _pl_pool_workers();
    EXPECT_TRUE(await([] { return seen->done == seen->sent; }));
    EXPECT_FALSE(seen->waitedOut);
    expectUsualSize();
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
