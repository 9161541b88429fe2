// Broken peers and shut-down between real brokers on loopback: the garbage
// collector's health pulses find a killed peer, a stopped peer that comes
// back is kept, a stopped peer that is sent more than a connection may
// hold is dropped, an open between two brokers right after a drop or a
// peer's restart succeeds at once, and deleting the broker handle shuts a
// broker down, also from a channel callback that runs on the collector's
// thread.
#include "brokers.h"
#include "quoral_test.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace brokers;

/* Two collector cycles and a margin: a dead peer is noticed within this. */
const seconds kNoticeWait(25);

std::string openTo(Driver &from, const std::string &name, const Driver &to)
{
    return from.ask("open " + name + " 127.0.0.1 " + std::to_string(to.port), "open " + name + " ");
}

using qtest::statusKb;

using qtest::kSanitized;

/* Index of the first line containing needle, or -1. */
int lineIndex(const qtest::Program &program, const std::string &needle)
{
    const std::vector<std::string> &lines = program.lines();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find(needle) != std::string::npos)
            return (int)i;
    return -1;
}

}  // namespace

TEST(Purge, AKilledPeerBreaksEachChannelOnceAndIsForgotten)
{
    Driver a(0, {"QUORAL_DEBUG=5"});
    ASSERT_TRUE(a.up());
    int bPort = qtest::freeTcpPort();
    std::unique_ptr<Driver> b(new Driver(bPort));
    ASSERT_TRUE(b->up());
    ASSERT_NE(openTo(a, "c1", *b).find("ok"), std::string::npos);
    ASSERT_NE(openTo(a, "c2", *b).find("ok"), std::string::npos);
    ASSERT_NE(a.ask("define k", "define k ").find(" ok"), std::string::npos);
    ASSERT_NE(a.ask("link l1 c1 k r", "link l1 ").find(" ok"), std::string::npos);

    b->program->kill();
    EXPECT_NE(a.program->waitForLine("event c1 CHANNEL_BROKEN", kNoticeWait), "") << dump(*a.program);
    EXPECT_NE(a.program->waitForLine("event c2 CHANNEL_BROKEN", kNoticeWait), "") << dump(*a.program);
    EXPECT_NE(a.program->waitForLine(" purged."), "");

    // A peer restarted on the same port is reached through a new bundle.
    b.reset(new Driver(bPort));
    ASSERT_TRUE(b->up());
    EXPECT_NE(openTo(a, "c3", *b).find("ok"), std::string::npos) << dump(*a.program);
    // The purge took the key's channel buffer with it: the key links again.
    EXPECT_NE(a.ask("link l2 c3 k r", "link l2 ").find(" ok"), std::string::npos) << dump(*a.program);
    EXPECT_EQ(countLines(*a.program, "event c1 "), 1);
    EXPECT_EQ(countLines(*a.program, "event c2 "), 1);
    EXPECT_EQ(countLines(*a.program, "event c3 "), 0);
}

namespace {

/* Who opens after a peer restarted on the port it listened on before. */
struct RestartOrder {
    const char *name;
    bool restartedOpens; /* the restarted peer opens (else the broker that stayed) */
    bool stayerStopped;  /* the broker that stayed was stopped meanwhile: its
                          * open goes out before it has seen the old peer's
                          * connection end */
};

void PrintTo(const RestartOrder &order, std::ostream *os)
{
    *os << order.name;
}

class ReopenAfterARestart : public ::testing::TestWithParam<RestartOrder> {};

}  // namespace

// a has a channel and a link to b; b is killed and started again on the
// same port.  The first open between them succeeds, over the new process's
// connection and a bundle that knows it, and a's old channel breaks once.
TEST_P(ReopenAfterARestart, TheFirstOpenSucceeds)
{
    const RestartOrder &order = GetParam();
    Driver a(0, {"QUORAL_DEBUG=5"});
    int bPort = qtest::freeTcpPort();
    std::unique_ptr<Driver> b(new Driver(bPort));
    ASSERT_TRUE(a.up() && b->up());
    ASSERT_TRUE(define(a, "k") && define(*b, "k"));
    ASSERT_TRUE(ok(openTo(a, "c", *b))) << dump(*a.program);
    ASSERT_TRUE(ok(a.ask("link l c k k", "link l "))) << dump(*a.program);

    std::unique_ptr<Stopped> stopped(order.stayerStopped ? new Stopped(a.program->pid()) : nullptr);
    b->program->kill();
    b.reset(new Driver(bPort));
    ASSERT_TRUE(b->up());
    ASSERT_TRUE(define(*b, "k"));
    Driver &opener = order.restartedOpens ? *b : a;
    Driver &peer = order.restartedOpens ? a : *b;
    opener.program->send("open c2 127.0.0.1 " + std::to_string(peer.port) + "\n");
    stopped.reset();
    ASSERT_TRUE(ok(opener.program->waitForLine("open c2 ", seconds(30)))) << dump(*opener.program)
                                                                          << dump(*peer.program);
    ASSERT_TRUE(ok(opener.ask("link l2 c2 k k", "link l2 "))) << dump(*opener.program) << dump(*peer.program);
    // Not waiting for acknowledgements: a holds its old link until its
    // collector takes the old bundle down.
    ASSERT_TRUE(ok(opener.ask("put k again nonblocking", "put k "))) << dump(*opener.program);
    EXPECT_NE(peer.printed("keyevent k NEW_DATA 6"), "") << dump(*peer.program);
    EXPECT_NE(a.printed("event c CHANNEL_BROKEN", kNoticeWait), "") << dump(*a.program);
    EXPECT_EQ(countLines(*a.program, "event c "), 1);
}

INSTANTIATE_TEST_SUITE_P(Purge, ReopenAfterARestart,
                         ::testing::Values(RestartOrder{"TheBrokerThatStayedOpens", false, false},
                                           RestartOrder{"TheBrokerThatStayedOpensBeforeItSawTheOldPeerGo",
                                                        false, true},
                                           RestartOrder{"TheRestartedPeerOpens", true, false}),
                         [](const ::testing::TestParamInfo<RestartOrder> &info) {
                             return std::string(info.param.name);
                         });

TEST(Purge, AStoppedPeerThatComesBackKeepsItsChannels)
{
    Driver a(0, {"QUORAL_DEBUG=5"});
    Driver b(0, {"QUORAL_DEBUG=5"});
    ASSERT_TRUE(a.up() && b.up());
    ASSERT_NE(openTo(a, "c", b).find("ok"), std::string::npos);

    stopProcess(b.program->pid());
    // Pulses to a stopped peer are queued, not failed: two cycles pass
    // without a purge.
    EXPECT_EQ(a.program->waitForLine(" purged.", seconds(21)), "");
    ::kill(b.program->pid(), SIGCONT);

    EXPECT_NE(a.ask("broadcast still here", "broadcast done"), "");
    EXPECT_NE(b.program->waitForLine("CHANNEL INCOMING: still here"), "") << dump(*b.program);
    EXPECT_TRUE(a.seen("event ").empty());
}

TEST(Purge, AStoppedPeerSentMoreThanAConnectionHoldsIsDroppedAndTheSenderStaysBounded)
{
    // Under a sanitizer only the drop is checked, not the memory: a smaller
    // bound and smaller values show it (making 384 MiB of values there
    // costs a minute of processor time).
    const int kPuts = 24;
    const long kPutKb = kSanitized ? 2 * 1024 : 16 * 1024;
    const std::string kQueueLimit = kSanitized ? "4194304" : "33554432";
    Driver a(0, {"QUORAL_DEBUG=5", "PLAIT_TCP_QUEUE_LIMIT=" + kQueueLimit});
    Driver b(0, {"QUORAL_DEBUG=5"});
    ASSERT_TRUE(a.up() && b.up());
    ASSERT_NE(openTo(a, "c", b).find("ok"), std::string::npos);
    ASSERT_TRUE(define(a, "k"));
    ASSERT_TRUE(ok(a.ask("link l c k r", "link l "))) << dump(*a.program);
    long before = statusKb(a.program->pid(), "VmHWM:");
    ASSERT_GT(before, 0);

    stopProcess(b.program->pid());
    // Each put sends the value over the channel; the peer takes none of it.
    for (int i = 0; i < kPuts; i++)
        ASSERT_NE(a.ask("putpat k " + std::to_string(kPutKb * 1024) + " 0 " + std::to_string(i) + " nonblocking",
                        "putpat k "),
                  "");
    // Dropped as a peer that went away: the next pulse fails and the
    // bundle is purged.
    EXPECT_NE(a.printed("event c CHANNEL_BROKEN", kNoticeWait), "") << dump(*a.program);
    EXPECT_NE(a.printed(" purged."), "");
    if (!kSanitized) {
        // What the sender held stayed near the bound, far below what was put.
        long grown = statusKb(a.program->pid(), "VmHWM:") - before;
        EXPECT_LT(grown, kPuts * kPutKb / 2) << "peak resident grew by " << grown << " kB";
    }
    ::kill(b.program->pid(), SIGCONT);
    EXPECT_NE(a.ask("quit", "bye"), "");
}

namespace {

/* A broker whose connections hold at most 4 MiB queued, and a peer that
 * opened channel c to it and linked key k over it both ways.  The broker
 * prints the faults its connections record (debug level 8).  The peer
 * gives up a wait for a broker after 5 s, less than a collector's cycle:
 * an open of it that waited for the broker's collector to take a dropped
 * bundle down would fail (mostly: the cycle may come sooner). */
struct QueueBoundPair {
    Driver a{0, {"QUORAL_DEBUG=13", "PLAIT_TCP_QUEUE_LIMIT=4194304"}};
    Driver b{0, {"QUORAL_DEBUG=5", "QUORAL_TEST_PEER_WAIT_MS=5000"}};
    bool up = a.up() && b.up() && define(a, "k") && define(b, "k") &&
              ok(b.ask("open c 127.0.0.1 " + std::to_string(a.port), "open c ")) &&
              ok(b.ask("link l c k k", "link l "));

    /* a puts size bytes into k without waiting for the peer. */
    bool put(long size, int seed)
    {
        return ok(a.ask("putpat k " + std::to_string(size) + " 0 " + std::to_string(seed) + " nonblocking",
                        "putpat k "));
    }

    /* Stops b while a sends it far more than the bound and what the
     * sockets hold: a drops the connection, its next pulse fails and it
     * purges the bundle, closing the connection b sends over too.  b runs
     * on once a has purged (purged) or as soon as a has dropped the
     * connection, before it purges. */
    void dropB(bool purged)
    {
        Stopped stopped(b.program->pid());
        for (int i = 0; i < 16; i++)
            ASSERT_TRUE(put(2 << 20, i));
        ASSERT_NE(a.printed(purged ? " purged." : "Fault # -2", kNoticeWait), "") << dump(*a.program);
    }

    /* opener (a or b) opens channel c2 to the other once and links key k
     * over it; a value a puts then reaches b over the new channel. */
    void openAgainAndSend(Driver &opener)
    {
        Driver &peer = &opener == &a ? b : a;
        // The first open succeeds: none fails at once on what is left of
        // the dropped connection, and none waits out its bound.
        ASSERT_TRUE(ok(opener.ask("open c2 127.0.0.1 " + std::to_string(peer.port), "open c2 ", seconds(30))))
            << dump(*opener.program) << dump(*peer.program);
        ASSERT_TRUE(ok(opener.ask("link l2 c2 k k", "link l2 "))) << dump(*opener.program) << dump(*peer.program);
        // Not waiting for acknowledgements: a may still hold its purged
        // side's link until its collector's next cycle.
        ASSERT_TRUE(ok(a.ask("put k again nonblocking", "put k ")));
        EXPECT_NE(b.printed("keyevent k NEW_DATA 6"), "") << dump(*b.program);
        // b's old channel broke, once.
        EXPECT_NE(b.printed("event c CHANNEL_BROKEN", kNoticeWait), "") << dump(*b.program);
        EXPECT_EQ(countLines(*b.program, "event c "), 1);
    }
};

}  // namespace

TEST(Purge, APeerDroppedForWhatWaitsForItSetsUpAgainOnceItRuns)
{
    QueueBoundPair p;
    ASSERT_TRUE(p.up) << dump(*p.a.program) << dump(*p.b.program);
    ASSERT_NO_FATAL_FAILURE(p.dropB(true));
    // The peer finds its side broken too, and its next open reaches a at
    // once, over a new connection and bundle, whatever of the dropped
    // connection b still holds.
    EXPECT_NE(p.b.printed("event c CHANNEL_BROKEN", kNoticeWait), "") << dump(*p.b.program);
    p.openAgainAndSend(p.b);
}

namespace {

/* Who opens again after a dropped its peer b, and when. */
struct DroppedOrder {
    const char *name;
    bool purged;    /* b runs on once a has purged its bundle (else before) */
    bool bOpens;    /* b opens (else a) */
};

void PrintTo(const DroppedOrder &order, std::ostream *os)
{
    *os << order.name;
}

class ReopenAfterADrop : public ::testing::TestWithParam<DroppedOrder> {};

}  // namespace

// An open that meets the purge of its peer's bundle, on either side, goes
// over the peer's current connection and bundle and succeeds at its first
// call; the opener does not wait for either side to notice the drop.
TEST_P(ReopenAfterADrop, TheFirstOpenSucceeds)
{
    const DroppedOrder &order = GetParam();
    QueueBoundPair p;
    ASSERT_TRUE(p.up) << dump(*p.a.program) << dump(*p.b.program);
    ASSERT_NO_FATAL_FAILURE(p.dropB(order.purged));
    p.openAgainAndSend(order.bOpens ? p.b : p.a);
}

INSTANTIATE_TEST_SUITE_P(Purge, ReopenAfterADrop,
                         ::testing::Values(DroppedOrder{"TheDroppedPeerOpensBeforeThePurge", false, true},
                                           DroppedOrder{"TheDroppedPeerOpensAtOnceAfterThePurge", true, true},
                                           DroppedOrder{"TheDroppingBrokerOpensFirst", true, false}),
                         [](const ::testing::TestParamInfo<DroppedOrder> &info) {
                             return std::string(info.param.name);
                         });

TEST(Purge, ASlowPeerThatKeepsReadingIsNotDropped)
{
    QueueBoundPair p;
    ASSERT_TRUE(p.up) << dump(*p.a.program) << dump(*p.b.program);
    // Twice the bound in all, never more than half of it waiting at once.
    const long kSize = 1 << 20;
    for (int round = 0; round < 4; round++) {
        Stopped stopped(p.b.program->pid());
        ASSERT_TRUE(p.put(kSize + 2 * round, 2 * round));
        ASSERT_TRUE(p.put(kSize + 2 * round + 1, 2 * round + 1));
        stopped.resume();
        ASSERT_NE(p.b.printed("keyevent k NEW_DATA " + std::to_string(kSize + 2 * round + 1)), "")
            << dump(*p.b.program);
    }
    ASSERT_TRUE(ok(p.a.ask("put k again", "put k ")));
    EXPECT_NE(p.b.printed("keyevent k NEW_DATA 6"), "") << dump(*p.b.program);
    EXPECT_TRUE(p.a.seen(" purged.").empty()) << dump(*p.a.program);
    EXPECT_TRUE(p.b.seen("event c ").empty()) << dump(*p.b.program);
}

TEST(Purge, ShutDownBreaksOwnChannelsAndThePeerNoticesAtItsNextPulse)
{
    Driver a(0, {"QUORAL_DEBUG=5"});
    Driver b(0, {"QUORAL_DEBUG=5"});
    ASSERT_TRUE(a.up() && b.up());
    ASSERT_NE(openTo(a, "ab", b).find("ok"), std::string::npos);
    ASSERT_NE(openTo(b, "ba", a).find("ok"), std::string::npos);
    // Links both ways, one over each channel.
    ASSERT_NE(a.ask("define ka", "define ka ").find(" ok"), std::string::npos);
    ASSERT_NE(b.ask("define kb", "define kb ").find(" ok"), std::string::npos);
    ASSERT_NE(a.ask("link la ab ka ra", "link la ").find(" ok"), std::string::npos);
    ASSERT_NE(b.ask("link lb ba kb rb", "link lb ").find(" ok"), std::string::npos);

    ASSERT_NE(a.ask("shutdown", "shutdown done"), "") << dump(*a.program);
    int begin = lineIndex(*a.program, "ZEL shutting down...");
    int broken = lineIndex(*a.program, "event ab CHANNEL_BROKEN");
    int plait = lineIndex(*a.program, "Shutting down Plait");
    int done = lineIndex(*a.program, "shutdown done");
    EXPECT_GE(begin, 0);
    EXPECT_GT(broken, begin);
    EXPECT_GT(plait, broken);
    EXPECT_GT(done, plait);
    EXPECT_EQ(countLines(*a.program, "event ab "), 1);

    // Peers are not told; B's pulse finds the closed connection.
    EXPECT_NE(b.program->waitForLine("event ba CHANNEL_BROKEN", kNoticeWait), "") << dump(*b.program);
    EXPECT_NE(a.ask("quit", "bye"), "");
}

TEST(Purge, ShutDownFromAChannelCallbackOnTheCollectorThread)
{
    Driver a(0, {"QUORAL_DEBUG=5"});
    std::unique_ptr<Driver> b(new Driver);
    ASSERT_TRUE(a.up() && b->up());
    ASSERT_NE(openTo(a, "c", *b).find("ok"), std::string::npos);
    ASSERT_NE(a.ask("onbroken c shutdown", "onbroken c "), "");

    b->program->kill();
    // The collector purges the bundle and runs the callback, which deletes
    // the broker handle: shut-down must not wait for the collector itself.
    EXPECT_NE(a.program->waitForLine("shutdown in callback done", kNoticeWait), "") << dump(*a.program);
    EXPECT_GE(lineIndex(*a.program, "Shutting down Plait"), 0);
    EXPECT_NE(a.ask("quit", "bye"), "");
}
