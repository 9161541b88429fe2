// Remote requests between brokers driven by zeldriver as real processes on
// loopback: the outcomes by request type, time stamps and blocking mode,
// time-outs against a stopped peer, a callback that retries after a
// time-out, deletion of a link with a request in flight, a thousand requests
// in flight to one peer, and hostile request and reply messages from a raw
// peer.
#include "QUORAL.h"
#include "brokers.h"
#include "linked_key.h"
#include "qorl_comm.h"
#include "qorl_globals.h"
#include "qorl_wire.h"
#include "quoral_test.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using brokers::Driver;
using brokers::Stopped;
using brokers::stopProcess;
using brokers::countLines;
using brokers::define;
using brokers::dump;
using brokers::localBroker;
using brokers::ok;
using brokers::seedKey;
using brokers::valueOf;

const char *const kTimeOutDone = "qorlRemoteRequestTimeOutThread: DONE";
const char *const kLateReply = "Reply of no pending request ignored.";

/* Waits until d printed at least n lines containing needle. */
bool awaitCount(Driver &d, const std::string &needle, int n)
{
    while (countLines(*d.program, needle) < n)
        if (d.program->waitForLine(needle).empty())
            return false;
    return true;
}

/* Two brokers, channel "c" from a to b. */
struct Pair {
    Driver a, b;
    bool up = false;
    Pair()
    {
        up = a.up() && b.up() &&
             ok(a.ask("open c 127.0.0.1 " + std::to_string(b.port), "open c "));
    }
    /* Key name at both sides (values and stamps seeded), linked from a as
     * link with no link-time synchronisation. */
    bool linked(const std::string &link, const std::string &key, const std::string &valueA, double stampA,
                const std::string &valueB, double stampB)
    {
        seedKey(a, key, valueA, stampA);
        seedKey(b, key, valueB, stampB);
        return define(a, key) && define(b, key) &&
               ok(a.ask("link " + link + " c " + key + " " + key + " 0 0 0", "link " + link + " "));
    }
    /* The same with a's value older than b's: "old" at 50 against "new" at
     * 100, so a request of any type asks b for its value. */
    bool linkedOlder(const std::string &link, const std::string &key)
    {
        return linked(link, key, "old", 50, "new", 100);
    }
};


TEST(RemoteRequests, OutcomeFollowsTypeStampsAndBlocking)
{
    Pair p;
    ASSERT_TRUE(p.up);
    struct Row {
        const char *name;
        const char *type;
        double stampA, stampB;
        bool blocking;
        int outcome; /* link status */
    } rows[] = {
        {"newer, peer newer, blocking", "newer", 50, 100, true, 1},
        {"newer, peer newer, non-blocking", "newer", 50, 100, false, 1},
        {"newer, equal stamps, blocking", "newer", 100, 100, true, 3},
        {"newer, equal stamps, non-blocking", "newer", 100, 100, false, 3},
        {"newer, peer older, blocking", "newer", 100, 50, true, 3},
        {"newer, peer older, non-blocking", "newer", 100, 50, false, 3},
        {"always, peer newer, blocking", "always", 50, 100, true, 1},
        {"always, equal stamps, blocking", "always", 100, 100, true, 1},
        {"always, equal stamps, non-blocking", "always", 100, 100, false, 1},
        {"always, peer older, blocking", "always", 100, 50, true, 1},
        {"always, peer older, non-blocking", "always", 100, 50, false, 1},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string i = std::to_string(n++), key = "r" + i, link = "l" + i;
        ASSERT_TRUE(p.linked(link, key, "a" + i, row.stampA, "b" + i, row.stampB));
        std::string answer = p.a.ask("request " + link + " " + row.type + (row.blocking ? " blocking" : " nonblocking") +
                                         " 30",
                                     "request " + link + " ");
        EXPECT_EQ(answer, "request " + link + " status " + std::to_string(row.blocking ? row.outcome : 1));
        // A blocking request answers LINK_OK only after the value landed.
        if (row.blocking && row.outcome == 1) {
            EXPECT_EQ(valueOf(p.a, key), "b" + i);
        }
        std::string event = "linkevent " + link + " 0 " + std::to_string(row.outcome);
        EXPECT_EQ(p.a.printed(event), event) << dump(*p.a.program);
        if (row.outcome == 1) {
            EXPECT_NE(p.a.printed("keyevent " + key + " NEW_DATA"), "");
            EXPECT_EQ(valueOf(p.a, key), "b" + i);
        }
    }
    // Every time-out thread has ended: no request called back twice, and
    // the values not due were never sent.
    ASSERT_TRUE(awaitCount(p.a, kTimeOutDone, n)) << dump(*p.a.program);
    n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string i = std::to_string(n++);
        EXPECT_EQ(countLines(*p.a.program, "linkevent l" + i + " "), 1);
        if (row.outcome != 1) {
            EXPECT_EQ(countLines(*p.a.program, "keyevent r" + i + " "), 0);
            EXPECT_EQ(valueOf(p.a, "r" + i), "a" + i);
        }
    }
}

TEST(RemoteRequests, StoppedPeerTimesOutAndItsLateRepliesAreIgnored)
{
    Pair p;
    ASSERT_TRUE(p.up);
    ASSERT_TRUE(p.linkedOlder("lb", "kb"));
    ASSERT_TRUE(p.linkedOlder("ln", "kn"));
    Stopped stopped(p.b.program->pid());
    EXPECT_EQ(p.a.ask("request lb always blocking 1", "request lb "), "request lb status 2");
    EXPECT_EQ(p.a.ask("request ln newer nonblocking 1", "request ln "), "request ln status 1");
    EXPECT_NE(p.a.printed("linkevent lb 0 2"), "") << dump(*p.a.program);
    EXPECT_NE(p.a.printed("linkevent ln 0 2"), "") << dump(*p.a.program);
    stopped.resume();
    // Both replies arrive after their time-outs and change no outcome.
    ASSERT_TRUE(awaitCount(p.a, kLateReply, 2)) << dump(*p.a.program);
    EXPECT_EQ(countLines(*p.a.program, "linkevent lb "), 1);
    EXPECT_EQ(countLines(*p.a.program, "linkevent ln "), 1);
    // The link serves the next request (the late value may have landed, so
    // ask for it whatever the stamps).
    EXPECT_EQ(p.a.ask("request ln always blocking 30", "request ln "), "request ln status 1");
}

TEST(RemoteRequests, AChannelClosedUnderAPendingRequestEndsItAtOnce)
{
    Pair p;
    ASSERT_TRUE(p.up);
    ASSERT_TRUE(p.linkedOlder("lp", "kp"));
    Stopped stopped(p.b.program->pid());
    EXPECT_EQ(p.a.ask("request lp always nonblocking 30", "request lp "), "request lp status 1");
    // The close purges the link's channel buffer while the request waits:
    // the request fails then, long before its time-out.
    EXPECT_TRUE(ok(p.a.ask("close c", "close c ")));
    EXPECT_NE(p.a.printed("linkevent lp 0 0", std::chrono::seconds(20)), "") << dump(*p.a.program);
    ASSERT_TRUE(awaitCount(p.a, kTimeOutDone, 1)) << dump(*p.a.program);
    EXPECT_EQ(p.a.ask("request lp always nonblocking 1", "request lp "), "request lp status 0");
    stopped.resume();
    EXPECT_EQ(countLines(*p.a.program, "linkevent lp "), 1);
    EXPECT_EQ(p.a.ask("ping", "pong"), "pong");
}

TEST(RemoteRequests, CallbackRetriesAfterTimeOutAndDeletionWaitsForTheCallback)
{
    Pair p;
    ASSERT_TRUE(p.up);
    ASSERT_TRUE(p.linkedOlder("lr", "kr"));
    {
        Stopped stopped(p.b.program->pid());
        ASSERT_TRUE(ok(p.a.ask("onrequest lr retry 1", "onrequest lr ")));
        EXPECT_EQ(p.a.ask("request lr newer nonblocking 1", "request lr "), "request lr status 1");
        // The callback's own request starts at once and times out in turn.
        EXPECT_EQ(p.a.printed("retry lr status"), "retry lr status 1") << dump(*p.a.program);
        EXPECT_TRUE(awaitCount(p.a, "linkevent lr 0 2", 2)) << dump(*p.a.program);
        EXPECT_EQ(p.a.ask("ping", "pong"), "pong");
    }
    // Deleting the link right after a request returns only once the
    // request has called back.
    p.a.program->send("request lr always nonblocking 30\nunlink lr\n");
    std::string answer = p.a.program->waitForLine("unlink lr ");
    EXPECT_EQ(answer, "unlink lr ok");
    EXPECT_EQ(countLines(*p.a.program, "linkevent lr "), 3) << dump(*p.a.program);
    EXPECT_EQ(p.a.ask("ping", "pong"), "pong");
}

// ---- requests in parallel on one link ----------------------------------------------

/* What the link's callbacks saw: their statuses, and whether any ran with
 * the user data of another installation. */
struct Seen {
    std::mutex m;
    std::vector<int> statuses;
    std::atomic<int> foreign{0};
};
Seen g_seen;
int g_dataA, g_dataB;

void callbackA(QUORAL_zelLink_c::QUORAL_linkEvent_t, QUORAL_zelLink_c *, QUORAL_zelLink_c::status_t status, void *data)
{
    if (data != &g_dataA)
        g_seen.foreign++;
    std::lock_guard<std::mutex> l(g_seen.m);
    g_seen.statuses.push_back(status);
}

void callbackB(QUORAL_zelLink_c::QUORAL_linkEvent_t, QUORAL_zelLink_c *, QUORAL_zelLink_c::status_t status, void *data)
{
    if (data != &g_dataB)
        g_seen.foreign++;
    std::lock_guard<std::mutex> l(g_seen.m);
    g_seen.statuses.push_back(status);
}

TEST(RemoteRequests, EachBlockingRequestReturnsItsOwnOutcome)
{
    qtest::TempDir dir;
    QUORAL_zel_c *zel = localBroker(dir);
    ASSERT_NE(zel, nullptr);
    Driver b;
    ASSERT_TRUE(b.up());
    ASSERT_TRUE(define(b, "k"));
    const int kSize = 2 << 20;
    ASSERT_TRUE(ok(b.ask("putpat k " + std::to_string(kSize) + " 0 1", "putpat k ")));
    QUORAL_linkAttrib_c none(0, 0, 0);
    brokers::LinkedKey k;
    ASSERT_TRUE(k.make(zel, b.port, "k", &none));
    k.link->trigger(callbackA, &g_dataA);

    // Requests of both kinds from several threads; meanwhile the callback
    // is installed again and again, each with its own user data.
    const int kThreads = 4, kEach = 8;
    std::atomic<bool> stop{false};
    std::thread retrigger([&] {
        for (int i = 0; !stop; i++) {
            if (i % 2)
                k.link->trigger(callbackA, &g_dataA);
            else
                k.link->trigger(callbackB, &g_dataB);
            std::this_thread::yield();
        }
    });
    std::mutex m;
    std::vector<int> returned;
    int landedShort = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_FAILED;
                k.link->requestRemote((t + i) % 2 ? QUORAL_zelLink_c::REQUEST_ALWAYS : QUORAL_zelLink_c::REQUEST_IF_NEWER,
                                      &status, QUORAL_zelLink_c::LINK_BLOCKING, 30);
                int size = 0;
                QUORAL_zelKey_c::status_t ks;
                k.key->getSize(&size, &ks);
                std::lock_guard<std::mutex> l(m);
                returned.push_back(status);
                // LINK_OK only once the value is here.
                if (status == QUORAL_zelLink_c::LINK_OK && size != kSize)
                    landedShort++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    auto deadline = qtest::Clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            std::lock_guard<std::mutex> l(g_seen.m);
            if (g_seen.statuses.size() >= returned.size() || qtest::Clock::now() > deadline)
                break;
        }
        std::this_thread::yield();
    }
    stop = true;
    retrigger.join();

    EXPECT_EQ(landedShort, 0);
    EXPECT_EQ(g_seen.foreign.load(), 0);
    std::vector<int> called;
    {
        std::lock_guard<std::mutex> l(g_seen.m);
        called = g_seen.statuses;
    }
    std::sort(returned.begin(), returned.end());
    std::sort(called.begin(), called.end());
    EXPECT_EQ(returned, called);
    EXPECT_EQ(std::count(returned.begin(), returned.end(), (int)QUORAL_zelLink_c::LINK_TIMED_OUT), 0);
    EXPECT_EQ(std::count(returned.begin(), returned.end(), (int)QUORAL_zelLink_c::LINK_FAILED), 0);

    k.bundle->release();
    delete k.link;
    delete k.key;
    delete k.channel;
    delete zel;
}

// ---- hostile request and reply messages -----------------------------------------

/* A hand-made hailing 8 or 9: the bundle id, the digest, the request's time
 * stamp and type (8) or the status (9), a token length and tokenBytes bytes;
 * cut after the first field when short. */
TEST(RemoteRequests, AThousandRequestsInFlightToOnePeerAllAnswer)
{
    Driver a(0, {"QUORAL_DEBUG=0"}), b(0, {"QUORAL_DEBUG=0"});
    ASSERT_TRUE(a.up() && b.up());
    ASSERT_TRUE(ok(a.ask("open c 127.0.0.1 " + std::to_string(b.port), "open c ")));
    // A thousand keys linked to b's, each with a value there.
    const int n = 1000;
    std::string made = a.ask("linkmany r c " + std::to_string(n) + " 8", "linkmany r ");
    ASSERT_EQ(made, "linkmany r ok " + std::to_string(n));
    // One non-blocking request per link, all in flight at once.
    EXPECT_EQ(a.ask("requestmany r 30", "requestmany r sent"), "requestmany r sent " + std::to_string(n));
    EXPECT_EQ(a.printed("requestmany r done"), "requestmany r done ok " + std::to_string(n) + " other 0")
        << dump(*a.program);
    EXPECT_EQ(b.ask("ping", "pong"), "pong");
}

struct RawRequest {
    int id;
    int bundleId;
    md5Key_c hash;
    int typeOrStatus;
    int tokenLength;
    int tokenBytes;
    bool cut;

    void send(struct plait_startpoint_s *to)
    {
        int size = plait_sizeof_int(1);
        if (!cut)
            size += plait_sizeof_u_char(16 + tokenBytes) + plait_sizeof_int(2) +
                    (id == PL_HAILING_REMOTE_REQUEST ? plait_sizeof_double(1) : 0);
        plait_buffer_t b;
        plait_buffer_init(&b, size, 0);
        plait_put_int(&b, &bundleId, 1);
        if (!cut) {
            unsigned char token[32] = {0, 0, 0, 7};
            double stamp = 0;
            plait_put_u_char(&b, hash.digest, 16);
            if (id == PL_HAILING_REMOTE_REQUEST)
                plait_put_double(&b, &stamp, 1);
            plait_put_int(&b, &typeOrStatus, 1);
            plait_put_int(&b, &tokenLength, 1);
            if (tokenBytes > 0)
                plait_put_u_char(&b, token, tokenBytes);
        }
        plait_send_rsr(&b, to, id, 1, 0);
    }
};

TEST(RemoteRequests, HostileRequestsAndRepliesLeaveTheBrokerServing)
{
    qtest::TempDir dir;
    QUORAL_zel_c *zel = localBroker(dir);
    ASSERT_NE(zel, nullptr);
    Driver b;
    ASSERT_TRUE(b.up());
    ASSERT_TRUE(define(b, "k"));
    ASSERT_TRUE(ok(b.ask("put k remote", "put k ")));

    QUORAL_linkAttrib_c none(0, 0, 0);
    brokers::LinkedKey k;
    ASSERT_TRUE(k.make(zel, b.port, "k", &none));
    struct plait_startpoint_s hailing;
    ASSERT_TRUE(k.bundle->copyPeerHailing(&hailing));
    md5Key_c peerKey = k.id.getHashId();
    QUORAL_zelKeyId_c unknown;
    unknown.setName("nobody");

    const int R = PL_HAILING_REMOTE_REQUEST, P = PL_HAILING_REMOTE_REQUEST_REPLY;
    struct Row {
        const char *name;
        RawRequest message;
    } rows[] = {
        {"request, token length 17", {R, k.peerBundle, peerKey, 1, 17, 17, false}},
        {"request, negative token length", {R, k.peerBundle, peerKey, 1, -1, 0, false}},
        {"request, token length beyond the message", {R, k.peerBundle, peerKey, 1, 16, 2, false}},
        {"request cut after the bundle id", {R, k.peerBundle, peerKey, 1, 4, 4, true}},
        {"request, unknown bundle", {R, k.peerBundle + 12345, peerKey, 1, 4, 4, false}},
        {"request, unknown key", {R, k.peerBundle, unknown.getHashId(), 1, 4, 4, false}},
        {"request, unknown type", {R, k.peerBundle, peerKey, 77, 4, 4, false}},
        {"reply, token length 17", {P, k.peerBundle, peerKey, 3, 17, 17, false}},
        {"reply, negative token length", {P, k.peerBundle, peerKey, 3, -5, 0, false}},
        {"reply cut after the bundle id", {P, k.peerBundle, peerKey, 3, 4, 4, true}},
        {"reply naming no pending request", {P, k.peerBundle, peerKey, 3, 4, 4, false}},
        {"reply, token of 2 bytes", {P, k.peerBundle, peerKey, 3, 2, 2, false}},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.message.send(&hailing);
    }
    plait_startpoint_destroy(&hailing);
    k.bundle->release();

    // The peer still answers requests: the value arrives and is called back.
    QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_FAILED;
    k.link->requestRemote(QUORAL_zelLink_c::REQUEST_ALWAYS, &status, QUORAL_zelLink_c::LINK_BLOCKING, 30);
    EXPECT_EQ(status, QUORAL_zelLink_c::LINK_OK) << dump(*b.program);
    char value[16] = {0};
    int size = sizeof value;
    QUORAL_zelKey_c::status_t gs;
    k.key->get(value, &size, &gs);
    EXPECT_STREQ(value, "remote");
    EXPECT_EQ(b.ask("ping", "pong"), "pong");

    delete k.link;
    delete k.key;
    delete k.channel;
    delete zel;
}

}  // namespace
