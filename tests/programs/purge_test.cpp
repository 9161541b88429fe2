// Broken peers and shut-down between real brokers on loopback: the garbage
// collector's health pulses find a killed peer, a stopped peer that comes
// back is kept, a stopped peer that is sent more than a connection may
// hold is dropped, and deleting the broker handle shuts a broker down, also
// from a channel callback that runs on the collector's thread.
#include "brokers.h"
#include "quoral_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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
 * peer's blocking puts may take meanwhile. */
struct LettingGoRow {
    const char *name;
    bool resumes;
    milliseconds answer_limit;
};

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
    const milliseconds kAnswerLimit = kSanitized ? qtest::peerWait() : row.answer_limit;
    Driver a(0, {"QUORAL_DEBUG=0", "PLAIT_TCP_QUEUE_LIMIT=" + kQueueLimit});
    Driver b(0, {"QUORAL_DEBUG=0"});
    Driver c(0, {"QUORAL_DEBUG=0"});
    ASSERT_TRUE(a.up() && b.up() && c.up());
    ASSERT_TRUE(ok(openTo(a, "c", b)));
    ASSERT_TRUE(define(a, "k"));
    ASSERT_TRUE(ok(a.ask("link l c k r", "link l "))) << dump(*a.program);
    ASSERT_TRUE(ok(openTo(c, "c", a)));
    ASSERT_TRUE(define(c, "h"));
    ASSERT_TRUE(ok(c.ask("link l c h h", "link l "))) << dump(*c.program);

    long before = statusKb(a.program->pid(), "VmRSS:");

    // c's blocking puts into a, each confirmed by a, timed one by one.
    std::atomic<bool> stop{false};
    std::atomic<int> puts{0};
    milliseconds slowest(0);
    int failed = 0;
    std::thread putter([&] {
        while (!stop) {
            auto start = qtest::Clock::now();
            std::string answer = c.ask("put h v" + std::to_string(puts), "put h ");
            slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(qtest::Clock::now() - start));
            puts++;
            if (!ok(answer))
                failed++;
        }
    });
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
        // back.
        int after = puts + 100;
        EXPECT_TRUE(qtest::eventually(
            [&] {
                return puts >= after &&
                       (kSanitized || statusKb(a.program->pid(), "VmRSS:") < before + 64 * 1024);
            },
            seconds(30)))
            << "resident " << statusKb(a.program->pid(), "VmRSS:") << " kB, before " << before << " kB";
        stop = true;
        putter.join();
    }
    EXPECT_GT(puts, 10);
    EXPECT_EQ(failed, 0);
    EXPECT_LT(slowest.count(), kAnswerLimit.count()) << "the slowest of " << puts << " puts took " << slowest.count()
                                                      << " ms";
    if (row.resumes) {
        EXPECT_TRUE(a.seen("has closed.").empty()) << dump(*a.program);
    }
    EXPECT_NE(a.ask("quit", "bye"), "");
}

// Writing a long queue out to a fast peer shares the broker with the other
// peers only a turn at a time, so the bound there is looser.
INSTANTIATE_TEST_SUITE_P(Purge, LetGo,
                         ::testing::Values(LettingGoRow{"DroppedPastTheBound", false, milliseconds(500)},
                                           LettingGoRow{"ReadAgainByThePeer", true, milliseconds(1500)}),
                         [](const ::testing::TestParamInfo<LettingGoRow> &info) {
                             return std::string(info.param.name);
                         });

namespace {

/* A broker whose connections hold at most 4 MiB queued, and a peer that
 * opened channel c to it and linked key k over it both ways. */
struct QueueBoundPair {
    Driver a{0, {"QUORAL_DEBUG=5", "PLAIT_TCP_QUEUE_LIMIT=4194304"}};
    Driver b{0, {"QUORAL_DEBUG=5"}};
    bool up = a.up() && b.up() && define(a, "k") && define(b, "k") &&
              ok(b.ask("open c 127.0.0.1 " + std::to_string(a.port), "open c ")) &&
              ok(b.ask("link l c k k", "link l "));

    /* a puts size bytes into k without waiting for the peer. */
    bool put(long size, int seed)
    {
        return ok(a.ask("putpat k " + std::to_string(size) + " 0 " + std::to_string(seed) + " nonblocking",
                        "putpat k "));
    }
};

}  // namespace

TEST(Purge, APeerDroppedForWhatWaitsForItSetsUpAgainOnceItRuns)
{
    QueueBoundPair p;
    ASSERT_TRUE(p.up) << dump(*p.a.program) << dump(*p.b.program);
    {
        Stopped stopped(p.b.program->pid());
        // Far more than the bound and what the sockets hold: a drops the
        // connection, its next pulse fails and it purges the bundle.
        for (int i = 0; i < 16; i++)
            ASSERT_TRUE(p.put(2 << 20, i));
        ASSERT_NE(p.a.printed(" purged.", kNoticeWait), "") << dump(*p.a.program);
    }
    // The peer finds its side broken too, and a new open reaches a at once
    // (a stale bundle would leave it waiting out the set-up time).
    EXPECT_NE(p.b.printed("event c CHANNEL_BROKEN", kNoticeWait), "") << dump(*p.b.program);
    // An open that goes out while b still holds its old connection's
    // record (the purged bundle's last holders have not let go) fails at
    // once, as any send over that connection would; a later one goes over a
    // new connection.  No open waits out its bound on a stale bundle.
    bool opened = qtest::eventually(
        [&] { return ok(p.b.ask("open c2 127.0.0.1 " + std::to_string(p.a.port), "open c2 ", seconds(30))); },
        std::chrono::milliseconds(20000));
    ASSERT_TRUE(opened) << dump(*p.b.program) << dump(*p.a.program);
    ASSERT_TRUE(ok(p.b.ask("link l2 c2 k k", "link l2 "))) << dump(*p.b.program) << dump(*p.a.program);
    ASSERT_TRUE(ok(p.a.ask("put k again", "put k ")));
    EXPECT_NE(p.b.printed("keyevent k NEW_DATA 6"), "") << dump(*p.b.program);
}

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
