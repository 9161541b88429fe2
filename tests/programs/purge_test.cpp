// Broken peers and shut-down between real brokers on loopback: the garbage
// collector's health pulses find a killed peer, a stopped peer that comes
// back is kept, a stopped peer that is sent more than a connection may
// hold is dropped, an open between two brokers right after a drop or a
// peer's restart succeeds at once, deleting the broker handle shuts a
// broker down, also from a channel callback that runs on the collector's
// thread, a key callback that outlasts shut-down lets go of nothing into
// the stopped runtime, and a purge of many links leaves the broker serving
// its other peers.
#include "brokers.h"
#include "quoral_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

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

/* One case of a long queue a broker lets go of while another peer puts
 * into it: whether the stopped peer it waits for is dropped past the bound
 * (its queue let go of at once) or comes back and reads it all (the queue
 * written out and let go of as it is), and how long each of the other
 * peer's blocking puts may take meanwhile: at least answer_floor, and up
 * to idle_factor times the slowest of its idle round trips just before, or
 * busy_factor times the slowest round trip between two other brokers
 * meanwhile.  A stall of the broker is long beside all three; a loaded
 * machine slows the others alike. */
struct LettingGoRow {
    const char *name;
    bool resumes;
    milliseconds answer_floor;
    int idle_factor;
    int busy_factor;
};

/* A driver's blocking puts into key, one after the other on a thread of
 * their own from start() to stop(), timed one by one. */
class TimedPuts {
public:
    TimedPuts(Driver &driver, const std::string &key) : driver_(driver), key_(key) {}
    ~TimedPuts() { stop(); }
    void start()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                auto start = qtest::Clock::now();
                std::string answer = driver_.ask("put " + key_ + " v" + std::to_string(puts), "put " + key_ + " ");
                slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(qtest::Clock::now() - start));
                puts++;
                if (!ok(answer))
                    failed++;
            }
        });
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::atomic<int> puts{0};
    milliseconds slowest{0}; /* read after stop() */
    int failed = 0;          /* read after stop() */

private:
    Driver &driver_;
    std::string key_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* Idle round trips measured for a bound: the slowest of this many. */
const int kBaselineRounds = 10;

void PrintTo(const LettingGoRow &row, std::ostream *os)
{
    *os << row.name;
}

class LetGo : public ::testing::TestWithParam<LettingGoRow> {};

}  // namespace

TEST_P(LetGo, ALongQueueLetGoOfHoldsUpNoOtherPeer)
{
    const LettingGoRow &row = GetParam();
    // Values a little shorter than those lent from the key's storage, so
    // each is copied into its message: the queue's memory lies in the heap
    // in many pieces, which is slowest to hand back.  Under a sanitizer its
    // allocator stands in for the heap: there a smaller queue shows the
    // same, and the answers are only held to the peer wait.  A peer that
    // comes back is sent a little less than the bound; a dropped one, more.
    const int kValue = 15000;
    const int kPuts = (kSanitized ? 1800 : 15000) + (row.resumes ? 0 : 5000);
    const std::string kQueueLimit = kSanitized ? "33554432" : "268435456";
    Driver a(0, {"QUORAL_DEBUG=0", "PLAIT_TCP_QUEUE_LIMIT=" + kQueueLimit});
    Driver b(0, {"QUORAL_DEBUG=0"});
    Driver c(0, {"QUORAL_DEBUG=0"});
    // Two other brokers exchange values meanwhile: how slow the machine is.
    Driver d(0, {"QUORAL_DEBUG=0"});
    Driver e(0, {"QUORAL_DEBUG=0"});
    ASSERT_TRUE(a.up() && b.up() && c.up() && d.up() && e.up());
    ASSERT_TRUE(ok(openTo(d, "c", e)));
    ASSERT_TRUE(define(d, "g"));
    ASSERT_TRUE(ok(d.ask("link l c g g", "link l "))) << dump(*d.program);
    ASSERT_TRUE(ok(openTo(a, "c", b)));
    ASSERT_TRUE(define(a, "k"));
    ASSERT_TRUE(ok(a.ask("link l c k r", "link l "))) << dump(*a.program);
    ASSERT_TRUE(ok(openTo(c, "c", a)));
    ASSERT_TRUE(define(c, "h"));
    ASSERT_TRUE(ok(c.ask("link l c h h", "link l "))) << dump(*c.program);

    // c's blocking put into an idle broker, the slowest of a few.
    milliseconds idle(0);
    for (int i = 0; i < kBaselineRounds; i++) {
        auto start = qtest::Clock::now();
        ASSERT_TRUE(ok(c.ask("put h idle" + std::to_string(i), "put h "))) << dump(*c.program);
        idle = std::max(idle, std::chrono::duration_cast<milliseconds>(qtest::Clock::now() - start));
    }

    long before = statusKb(a.program->pid(), "VmRSS:");

    // c's blocking puts into a, each confirmed by a, timed one by one,
    // beside d's into e.
    TimedPuts putter(c, "h"), control(d, "g");
    putter.start();
    control.start();
    std::atomic<int> &puts = putter.puts;
    {
        Stopped stopped(b.program->pid());
        std::string answer = a.ask("putmany k " + std::to_string(kPuts) + " " + std::to_string(kValue) + " nonblocking",
                                   "putmany k ");
        EXPECT_TRUE(ok(answer)) << answer;
        if (row.resumes)
            stopped.resume();
        else
            EXPECT_NE(a.printed("has closed."), "") << dump(*a.program);
        // c goes on putting while a lets the queue go and hands the memory
        // back, all but a little: nothing kept for reuse may stay live
        // between the freed messages and hold their pages.
        int after = puts + 100;
        EXPECT_TRUE(qtest::eventually(
            [&] {
                return puts >= after &&
                       (kSanitized || statusKb(a.program->pid(), "VmRSS:") < before + 16 * 1024);
            },
            seconds(30)))
            << "resident " << statusKb(a.program->pid(), "VmRSS:") << " kB, before " << before << " kB";
        putter.stop();
        control.stop();
    }
    const milliseconds kAnswerLimit =
        kSanitized ? qtest::peerWait()
                   : std::max({row.answer_floor, row.idle_factor * idle, row.busy_factor * control.slowest});
    EXPECT_GT(puts, 10);
    EXPECT_EQ(putter.failed, 0);
    EXPECT_EQ(control.failed, 0);
    EXPECT_LT(putter.slowest.count(), kAnswerLimit.count())
        << "the slowest of " << puts << " puts took " << putter.slowest.count() << " ms; idle, " << idle.count()
        << " ms; between two other brokers meanwhile, " << control.slowest.count() << " ms";
    if (row.resumes) {
        EXPECT_TRUE(a.seen("has closed.").empty()) << dump(*a.program);
    }
    EXPECT_NE(a.ask("quit", "bye"), "");
}

// Writing a long queue out to a fast peer shares the broker with the other
// peers only a turn at a time, so the bound there is looser.
INSTANTIATE_TEST_SUITE_P(Purge, LetGo,
                         ::testing::Values(LettingGoRow{"DroppedPastTheBound", false, milliseconds(500), 25, 4},
                                           LettingGoRow{"ReadAgainByThePeer", true, milliseconds(1500), 75, 12}),
                         [](const ::testing::TestParamInfo<LettingGoRow> &info) {
                             return std::string(info.param.name);
                         });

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

namespace {

/* What the zel serving the purge may take for a fresh peer's attach, link
 * or exchanged value: at least this (a sanitizer slows every step down),
 * and up to kServedFactor times the slowest of the same steps on the idle
 * zel just before, as a loaded machine slows both alike. */
const milliseconds kServedFloor = kSanitized ? seconds(3) : seconds(1);
const int kServedFactor = 10;
/* ... or up to this many times the slowest step of a fresh peer of another,
 * idle zel meanwhile: a machine loaded during the purge slows both alike,
 * a zel the purge stalls only its own peers. */
const int kServedBusyFactor = 4;
/* The purge's end may take up to this many times as long as making its
 * links took, and at least kPurgeEndFloor. */
const int kPurgeEndFactor = 3;
const milliseconds kPurgeEndFloor = seconds(120);
/* Links a peer has made when it purges them: enough that purging them all
 * on the zel's runtime handler thread keeps it from its other peers for
 * longer than kServedFloor (about twice as long, plainly built). */
const int kLinks = kSanitized ? 6000 : 20000;
/* The peer that makes them waits for its last link's answer behind all the
 * others, longer than the shortened peer wait on a slow machine: it keeps
 * the real one. */
const char *const kFlooderWait = "QUORAL_TEST_PEER_WAIT_MS=60000";

/* How long fn took. */
template <class F>
milliseconds timed(F fn)
{
    auto start = qtest::Clock::now();
    fn();
    return std::chrono::duration_cast<milliseconds>(qtest::Clock::now() - start);
}

/* This process's broker as a fresh peer of a zel: from start() on, on a
 * thread of its own, it opens a channel to the zel, links key keyName and
 * puts a value into it every 100 ms, each put waiting for the zel's
 * acknowledgement, until stop(); worst is the longest any of these steps
 * took, failed whether one failed. */
class FreshPeer {
public:
    FreshPeer(QUORAL_zel_c *zel, int port, const char *keyName) : zel_(zel), port_(port), keyName_(keyName) {}
    ~FreshPeer() { stop(); }
    void start()
    {
        started_ = qtest::Clock::now();
        thread_ = std::thread([this] { run(); });
    }
    /* Ends the exchange after the step under way. */
    void stop()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    milliseconds worst{0};
    std::string worstStep; /* which step took worst, and when it began */
    std::atomic<bool> failed{false};
    std::atomic<int> exchanged{0};

private:
    void step(const std::string &name, const std::function<bool()> &fn)
    {
        bool ok = false;
        auto began = std::chrono::duration_cast<milliseconds>(qtest::Clock::now() - started_);
        milliseconds took = timed([&] { ok = fn(); });
        if (took >= worst) {
            worst = took;
            worstStep = name + ", begun " + std::to_string(began.count()) + " ms after the purge";
        }
        failed = failed || !ok;
    }
    void run()
    {
        QUORAL_zelChannel_c *channel = nullptr;
        QUORAL_zelKey_c *key = nullptr;
        QUORAL_zelLink_c *link = nullptr;
        QUORAL_zelKeyId_c id;
        id.setName(keyName_);
        step("open", [&] { return (channel = openLocalChannel(zel_, port_)) != nullptr; });
        if (channel)
            step("link", [&] {
                QUORAL_zel_c::status_t zs;
                key = zel_->define(&id, nullptr, &zs);
                return key && (link = channel->link(key, &id, nullptr)) != nullptr;
            });
        for (int i = 0; link; i++) {
            step("put " + std::to_string(i), [&] {
                int size = sizeof i;
                QUORAL_zelKey_c::status_t ks;
                key->put((char *)&i, &size, &ks, QUORAL_zelKey_c::KEY_BLOCKING, QUORAL_zelKey_c::TRIGGER_THREADED);
                return ks == QUORAL_zelKey_c::KEY_OK;
            });
            exchanged++;
            /* The exchange's own pace, until told to end. */
            std::unique_lock<std::mutex> guard(mutex_);
            if (changed_.wait_for(guard, milliseconds(100), [this] { return stopping_; }))
                break;
        }
        delete link;
        delete key;
        delete channel;
    }

    QUORAL_zel_c *zel_;
    int port_;
    const char *keyName_;
    qtest::Clock::time_point started_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false; /* guarded by mutex_ */
};

/* How the peer that made the links makes the zel purge them all at once. */
enum class Purge { DeleteBundle, CloseChannel, Restart };

}  // namespace

/* A peer with many links purges them at the zel (its bundle deleted, its
 * channel closed, or the peer restarted, whose set-up purges its old
 * channels), each on the zel's runtime handler thread.  Meanwhile a fresh
 * peer attaches, links and exchanges a value every 100 ms, and the peer
 * itself opens again and links one of its old keys: the zel serves each
 * of them about as fast as a zel that purges nothing (see kServedFloor),
 * beside the purge that goes on in the background, and afterwards every
 * purged key is unloaded. */
TEST(Purge, APurgeOfManyLinksLeavesTheOtherPeersServed)
{
    qtest::TempDir dir;
    QUORAL_zel_c *self = localBroker(dir);
    ASSERT_NE(self, nullptr);
    struct Row {
        const char *name;
        Purge purge;
    } rows[] = {
        {"the peer deletes its bundle", Purge::DeleteBundle},
        {"the peer closes its channel", Purge::CloseChannel},
        {"the peer restarts and sets up again", Purge::Restart},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ZelToFile zel;
        ASSERT_TRUE(zel.up());
        int peerPort = qtest::freeTcpPort();
        std::unique_ptr<Driver> peer(new Driver(peerPort, {"QUORAL_DEBUG=0", kFlooderWait}));
        ASSERT_TRUE(peer->up());
        const std::string target = "127.0.0.1 " + std::to_string(zel.port);
        ASSERT_TRUE(ok(peer->ask("open c " + target, "open c ")));
        std::string flooded;
        milliseconds floodTook = timed([&] {
            flooded = peer->ask("linkflood q c " + std::to_string(kLinks), "linkflood q ", seconds(300));
        });
        ASSERT_TRUE(ok(flooded)) << dump(*peer->program);
        ASSERT_TRUE(qtest::eventually([&] { return zel.count("Link accepted to: ") == kLinks + 1; }))
            << zel.count("Link accepted to: ") << " links made";

        // A fresh peer of the idle zel: how long its steps take here and now.
        milliseconds idle;
        {
            FreshPeer probe(self, zel.port, "idle");
            probe.start();
            EXPECT_TRUE(qtest::eventually([&] { return probe.exchanged >= kBaselineRounds || probe.failed; }));
            probe.stop();
            ASSERT_FALSE(probe.failed);
            idle = probe.worst;
        }
        // Its channel's purge at the zel ends before the one under test.
        ASSERT_TRUE(qtest::eventually([&] { return zel.count("Deleted Channel: ") >= 1; }));
        const int unloadedBefore = zel.count("Database Unloading entry: ");
        const milliseconds purgeEnd = std::max(kPurgeEndFloor, kPurgeEndFactor * floodTook);

        ZelToFile other;
        ASSERT_TRUE(other.up());
        FreshPeer fresh(self, zel.port, "probe"), control(self, other.port, "control");
        switch (row.purge) {
        case Purge::DeleteBundle:
            peer->program->send("dropbundle c\n");
            break;
        case Purge::CloseChannel:
            peer->program->send("close c\n");
            break;
        case Purge::Restart:
            peer->program->kill();
            peer.reset(new Driver(peerPort, {"QUORAL_DEBUG=0"}));
            ASSERT_TRUE(peer->up());
            break;
        }
        fresh.start();
        control.start();
        // The peer opens again and links a key whose old link is being
        // purged: its set-up and its link are served at once too.
        std::string opened, linked;
        milliseconds openTook = timed([&] { opened = peer->ask("open c2 " + target, "open c2 "); });
        milliseconds linkTook = timed([&] {
            if (define(*peer, "q0"))
                linked = peer->ask("link l c2 q0 q0", "link l ");
        });
        EXPECT_TRUE(ok(opened)) << dump(*peer->program);
        EXPECT_TRUE(ok(linked)) << dump(*peer->program);

        // The purge ends: its channel deleted, every key it held unloaded
        // (q0 stays, linked again).
        EXPECT_TRUE(qtest::eventually([&] { return zel.count("Deleted Channel: ") >= 2; }, purgeEnd));
        EXPECT_TRUE(qtest::eventually(
            [&] { return zel.count("Database Unloading entry: ") >= unloadedBefore + kLinks; }, purgeEnd))
            << zel.count("Database Unloading entry: ") - unloadedBefore << " keys unloaded";
        fresh.stop();
        control.stop();
        EXPECT_FALSE(fresh.failed);
        EXPECT_GT(fresh.exchanged, 0);
        EXPECT_FALSE(control.failed);
        const milliseconds served = std::max({kServedFloor, kServedFactor * idle, kServedBusyFactor * control.worst});
        const std::string figures = "; idle, " + std::to_string(idle.count()) + " ms; another zel's peer meanwhile, " +
                                    std::to_string(control.worst.count()) + " ms";
        EXPECT_LE(openTook.count(), served.count()) << "open" << figures;
        EXPECT_LE(linkTook.count(), served.count()) << "link" << figures;
        EXPECT_LE(fresh.worst.count(), served.count()) << fresh.worstStep << figures;
        // The new link of q0 outlived the purge of the old one.
        EXPECT_TRUE(ok(peer->ask("put q0 again", "put q0 "))) << dump(*peer->program);
        peer->ask("quit", "bye");
    }
    delete self;
}

/* A broker that accepted many links shuts down while the purge the peer
 * asked for just before (deleting its bundle) is still under way on its
 * runtime handler thread, or purges them itself in its shut-down: every
 * key the links held is unloaded and every channel deleted before
 * "Shutting down Plait", the library's last line. */
TEST(Purge, ShutDownEndsWithEveryPurgeFinished)
{
    struct Row {
        const char *name;
        bool dropFirst;
    } rows[] = {
        {"the peer deleted its bundle just before", true},
        {"the shut-down purges the links itself", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Driver a(0, {"QUORAL_DEBUG=0"});
        Driver b(0, {"QUORAL_DEBUG=0", kFlooderWait});
        ASSERT_TRUE(a.up() && b.up());
        ASSERT_TRUE(ok(openTo(b, "c", a)));
        // a prints a line per link: it is read meanwhile.
        ASSERT_TRUE(ok(askWhileReading(b, "linkflood q c " + std::to_string(kLinks), "linkflood q ", *a.program,
                                       seconds(300))))
            << dump(*b.program);
        if (row.dropFirst) {
            ASSERT_TRUE(ok(b.ask("dropbundle c", "dropbundle c ")));
        }
        ASSERT_NE(a.ask("shutdown", "shutdown done", seconds(300)), "");

        int last = lineIndex(*a.program, "Shutting down Plait");
        ASSERT_GE(last, 0);
        const std::vector<std::string> &lines = a.program->lines();
        int unloaded = 0, deleted = 0;
        for (int i = 0; i < last; i++) {
            unloaded += lines[i].find("Database Unloading entry: ") != std::string::npos;
            deleted += lines[i].find("Deleted Channel: ") != std::string::npos;
        }
        EXPECT_EQ(unloaded, kLinks + 1); // and the key of the link that waited for them
        EXPECT_EQ(deleted, 1);
        int after = 0;
        for (size_t i = last + 1; i < lines.size(); i++)
            after += lines[i].find("QUORAL: ") != std::string::npos;
        EXPECT_EQ(after, 0) << "library lines after \"Shutting down Plait\"";
        a.ask("quit", "bye");
        b.ask("quit", "bye");
    }
}

/* A key callback that outlasts shut-down's wait for it (held until the
 * broker handle is deleted; the peer wait shortened to 2 s): shut-down
 * ends, and what the callback's arrival holds is kept when it returns at
 * last: its link's channel buffer, the channel and the bundle the peer
 * set up, and the key's entry, whose handle the application deleted
 * meanwhile.  Nothing of the library is printed after "Shutting down
 * Plait" (no channel deleted, no key unloaded, as they would be at the
 * last release), and the process ends cleanly, under LeakSanitizer with
 * its leak check: what is kept stays reachable. */
TEST(Purge, ACallbackThatOutlastsShutDownLetsNothingGoIntoTheStoppedRuntime)
{
    Driver a(0, {"QUORAL_DEBUG=0", "QUORAL_TEST_PEER_WAIT_MS=2000"});
    Driver b(0, {"QUORAL_DEBUG=0"});
    ASSERT_TRUE(a.up() && b.up());
    ASSERT_TRUE(define(a, "k") && define(b, "k"));
    ASSERT_TRUE(ok(a.ask("hold k thread", "hold k ")));
    ASSERT_TRUE(ok(openTo(b, "c", a))) << dump(*b.program);
    ASSERT_TRUE(ok(b.ask("link l c k k", "link l "))) << dump(*b.program);
    b.program->send("put k v nonblocking\n");
    ASSERT_NE(a.printed("keyevent k NEW_DATA 2 held"), "") << dump(*a.program);

    ASSERT_NE(a.ask("shutdown", "shutdown done"), "") << dump(*a.program);
    const int last = lineIndex(*a.program, "Shutting down Plait");
    ASSERT_GE(last, 0) << dump(*a.program);
    // The application lets go of the key while the callback still runs:
    // the arrival's reference on it is the last.
    ASSERT_TRUE(ok(a.ask("undefine k", "undefine k "))) << dump(*a.program);
    ASSERT_TRUE(ok(a.ask("release k", "release k "))) << dump(*a.program);
    // The callback's thread ends once the library is done with the arrival.
    ASSERT_NE(a.printed("thread k ended"), "") << dump(*a.program);
    EXPECT_NE(a.ask("exit", "bye"), "") << dump(*a.program);
    int status = a.program->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    const std::vector<std::string> &lines = a.program->lines();
    for (size_t i = last + 1; i < lines.size(); i++)
        EXPECT_EQ(lines[i].find("QUORAL: "), std::string::npos) << "after \"Shutting down Plait\": " << lines[i];
    EXPECT_NE(b.ask("quit", "bye"), "");
}

namespace {

/* What a zel is made to hold and let go of in bulk. */
enum class Bulk { ConnectionsClosedByPeers, ConnectionsWithoutAMessage, ABundleOfManyLinks };

/* Silent connections opened at once: their storages and records hold a
 * few tens of MiB, more than the bound checked below. */
const int kSilentConnections = 6000;
/* How far above where it began the zel's resident memory must come back,
 * and within how long. */
const long kBackWithinKb = 16 * 1024;
const seconds kBackWait(30);

/* This process may hold up to n more descriptors while in scope, as many
 * as its hard limit leaves (room: those it may open). */
class MoreDescriptors {
public:
    explicit MoreDescriptors(int n)
    {
        getrlimit(RLIMIT_NOFILE, &was_);
        struct rlimit more = was_;
        more.rlim_cur = std::min<rlim_t>(was_.rlim_max, was_.rlim_cur + (rlim_t)n);
        setrlimit(RLIMIT_NOFILE, &more);
        room = (int)std::min<rlim_t>((rlim_t)n, more.rlim_cur > 512 ? more.rlim_cur - 256 : 0);
    }
    ~MoreDescriptors() { setrlimit(RLIMIT_NOFILE, &was_); }
    int room;

private:
    struct rlimit was_;
};

}  // namespace

/* Memory a zel let go of in bulk goes back to the system within seconds:
 * the storages and records of thousands of silent connections, closed by
 * their peers or by the zel for bringing no message, and what the links of
 * a deleted bundle held.  Its resident memory comes back near where it
 * began.  (A sanitizer's allocator keeps what is freed: there only the
 * letting go is run.) */
TEST(Purge, MemoryLetGoOfInBulkGoesBackToTheSystem)
{
    struct Row {
        const char *name;
        Bulk bulk;
    } rows[] = {
        {"silent connections closed by their peers", Bulk::ConnectionsClosedByPeers},
        {"silent connections closed for bringing no message", Bulk::ConnectionsWithoutAMessage},
        {"a peer deletes its bundle of many links", Bulk::ABundleOfManyLinks},
    };
    // A zel takes as many as this process may open (its own limit is
    // raised to the same hard limit).
    MoreDescriptors descriptors(kSilentConnections);
    const int silentConnections = descriptors.room;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ZelToFile zel;
        ASSERT_TRUE(zel.up());
        pid_t pid = zel.program->pid();
        std::unique_ptr<Driver> peer;
        if (row.bulk == Bulk::ABundleOfManyLinks) {
            peer.reset(new Driver(0, {"QUORAL_DEBUG=0", kFlooderWait}));
            ASSERT_TRUE(peer->up());
            ASSERT_TRUE(ok(peer->ask("open c 127.0.0.1 " + std::to_string(zel.port), "open c ")));
        }
        long before = statusKb(pid, "VmRSS:");
        ASSERT_GT(before, 0);
        long held = 0;
        if (row.bulk == Bulk::ABundleOfManyLinks) {
            ASSERT_TRUE(ok(peer->ask("linkflood q c " + std::to_string(kLinks), "linkflood q ", seconds(300))))
                << dump(*peer->program);
            held = statusKb(pid, "VmRSS:");
            peer->program->send("dropbundle c\n");
            EXPECT_TRUE(qtest::eventually(
                [&] { return zel.count("Database Unloading entry: ") >= kLinks; }, seconds(120)));
        } else {
            int fds = qtest::openFds(pid);
            std::vector<qtest::LoopbackSocket> silent;
            for (int i = 0; i < silentConnections; i++) {
                silent.push_back(qtest::LoopbackSocket::connectTo((unsigned short)zel.port));
                ASSERT_TRUE(silent.back().ok()) << i << " connected";
            }
            EXPECT_TRUE(qtest::eventually([&] { return qtest::openFds(pid) >= fds + silentConnections; }))
                << qtest::openFds(pid) - fds << " accepted";
            held = statusKb(pid, "VmRSS:");
            if (row.bulk == Bulk::ConnectionsClosedByPeers)
                silent.clear();
            // Either way the zel closes them all: at once, or at the end
            // of their time for a first message.
            EXPECT_TRUE(qtest::eventually([&] { return qtest::openFds(pid) <= fds; }, seconds(60)))
                << qtest::openFds(pid) - fds << " left open";
        }
        if (!kSanitized) {
            EXPECT_TRUE(qtest::eventually([&] { return statusKb(pid, "VmRSS:") < before + kBackWithinKb; },
                                          kBackWait))
                << "resident " << statusKb(pid, "VmRSS:") << " kB, " << held << " kB held, " << before
                << " kB before";
        }
        if (peer)
            peer->ask("quit", "bye");
    }
}
