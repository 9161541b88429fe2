// Threaded handlers at brokers driven by zeldriver as real processes on
// loopback: one writer's values land in the order they were put, values
// waiting on a held key callback take no thread each, a flood of remote
// requests leaves the broker's memory and threads bounded, a key callback
// may make a blocking request whose value comes over its own channel or wait
// for another key's value, values of interleaved keys each land in order, and
// many callbacks blocked in requests, or waiting for one another first, leave
// the replies they wait for running and their channel read.
#include "QUORAL.h"
#include "brokers.h"
#include "linked_key.h"
#include "qorl_comm.h"
#include "qorl_globals.h"
#include "qorl_wire.h"
#include "quoral_test.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using brokers::Driver;
using brokers::countLines;
using brokers::define;
using brokers::dump;
using brokers::ok;
using brokers::valueOf;

/* Threads of a broker besides its workers: main, the runtime's handler
 * thread and connect thread, the garbage collector, the purge thread, the
 * memory trimmer, the name resolver and a few of the libraries';
 * ThreadSanitizer runs one more of its own. */
#if defined(__SANITIZE_THREAD__)
const int kOtherThreads = 10;
#else
const int kOtherThreads = 9;
#endif

/* Request callbacks blocked at once in ManyCallbacksMakingBlockingRequests:
 * more than the pool's workers for replies (PLAIT_HANDLER_WORKERS_MOST and
 * PLAIT_HANDLER_WORKERS_RESERVED).  Under ThreadSanitizer, which takes tens
 * of milliseconds to make a thread and over a megabyte to keep one,
 * thousands of callbacks take minutes and gigabytes: there they are more
 * than the usual workers only. */
#if defined(__SANITIZE_THREAD__)
const int kManyCallbacks = 64;
#else
const int kManyCallbacks = 4200;
#endif
/* Their nested requests' time-out, in seconds.  A sanitized build beside
 * other work takes tens of seconds to make thousands of threads, which the
 * replies need; a reply that finds no worker waits for good, so a longer
 * time-out still tells it. */
const int kManyCallbacksWait = qtest::kSanitized ? 40 : 10;

/* Without debug lines: the tests count callback lines among thousands. */
std::vector<std::string> quiet()
{
    /* A freed message is not held back by AddressSanitizer long enough to
     * count as held memory. */
    const char *asan = getenv("ASAN_OPTIONS");
    std::string options = std::string(asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=4";
    return {"QUORAL_DEBUG=0", "ASAN_OPTIONS=" + options};
}

/* Waits until d printed at least n lines containing needle. */
bool awaitCount(Driver &d, const std::string &needle, int n)
{
    while (countLines(*d.program, needle) < n)
        if (d.program->waitForLine(needle).empty())
            return false;
    return true;
}

/* The number of threads of process pid, or -1. */
int threadCount(pid_t pid)
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            n++;
    closedir(dir);
    return n;
}

/* The peak resident set size of process pid in kB (VmHWM), or -1. */
long peakRssKb(pid_t pid)
{
    bool ok = false;
    std::string status = qtest::readFile("/proc/" + std::to_string(pid) + "/status", &ok);
    size_t at = status.find("VmHWM:");
    return ok && at != std::string::npos ? atol(status.c_str() + at + 6) : -1;
}

/* Two quiet brokers, channel "c" from a to b. */
struct Pair {
    Driver a, b{0, quiet()};
    bool up = false;
    explicit Pair(const std::vector<std::string> &envA = quiet()) : a(0, envA)
    {
        up = a.up() && b.up() && ok(a.ask("open c 127.0.0.1 " + std::to_string(b.port), "open c "));
    }
    /* Key name at both sides, linked from a over c (no synchronisation at
     * link time; deliverySynch as given, mirrored at b). */
    bool linked(const std::string &link, const std::string &key, int deliverySynch = 1)
    {
        return define(a, key) && define(b, key) &&
               ok(a.ask("link " + link + " c " + key + " " + key + " 0 0 " + std::to_string(deliverySynch),
                        "link " + link + " "));
    }
};

std::string value(int i)
{
    char text[16];
    snprintf(text, sizeof text, "v%05d", i);
    return text;
}

/* n non-blocking puts of v00000... into key from i = first on, the modes
 * of each put chosen by modes(i). */
template <typename Modes>
std::string puts(const std::string &key, int first, int n, Modes modes)
{
    std::string commands;
    for (int i = first; i < first + n; i++)
        commands += "put " + key + " " + value(i) + " nonblocking" + modes(i) + "\n";
    return commands;
}

TEST(ThreadedHandlers, OneWritersValuesLandInTheOrderPut)
{
    Pair p;
    ASSERT_TRUE(p.up);
    const int n = 500;
    struct Row {
        const char *name;
        const char *key;
        int inlineEvery; /* every how many puts one is inline; 0 none */
    } rows[] = {
        {"threaded", "t", 0},
        {"inline", "i", 1},
        {"threaded and inline in turn", "ti", 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(p.linked(std::string("l") + row.key, row.key));
        p.a.program->send(puts(row.key, 0, n, [&](int i) {
            return row.inlineEvery && i % row.inlineEvery == 0 ? " inline" : "";
        }));
        // Every value differs from the one before, so each is called back.
        ASSERT_TRUE(awaitCount(p.b, std::string("keyevent ") + row.key + " NEW_DATA", n)) << dump(*p.b.program);
        EXPECT_EQ(valueOf(p.b, row.key), value(n - 1));
    }
}

TEST(ThreadedHandlers, ValuesWaitingOnAHeldCallbackTakeNoThreadEach)
{
    Pair p;
    ASSERT_TRUE(p.up);
    ASSERT_TRUE(p.linked("lk", "k"));
    ASSERT_TRUE(p.linked("lm", "m"));
    ASSERT_TRUE(ok(p.b.ask("hold k", "hold k ")));
    p.a.program->send(puts("k", 0, 1, [](int) { return ""; }));
    ASSERT_NE(p.b.printed("keyevent k NEW_DATA 7 held"), "") << dump(*p.b.program);
    // Fewer than the broker reads before it stops reading the connection,
    // so all of them wait at b.
    const int n = 600;
    p.a.program->send(puts("k", 1, n - 1, [](int) { return ""; }));
    // The request crosses the same connection after the values: once it is
    // answered, b has taken every value in.
    EXPECT_EQ(p.a.ask("request lm always blocking 30", "request lm "), "request lm status 1") << dump(*p.b.program);
    int threads = threadCount(p.b.program->pid());
    EXPECT_GT(threads, 0);
    EXPECT_LE(threads, PLAIT_HANDLER_WORKERS + kOtherThreads);
    ASSERT_TRUE(ok(p.b.ask("release k", "release k ")));
    ASSERT_TRUE(awaitCount(p.b, "keyevent k NEW_DATA", n)) << dump(*p.b.program);
    EXPECT_EQ(valueOf(p.b, "k"), value(n - 1));
}

/* A remote request for the peer's key behind hash over the bundle the peer
 * knows as bundleId (a token of our own that no wait of ours holds). */
void sendRequest(struct plait_startpoint_s *hailing, int bundleId, const md5Key_c &hash, unsigned token)
{
    qorlMsgRemoteRequest message;
    message.bundleId = bundleId;
    message.keyHash = hash;
    message.timeStamp = 0;
    message.requestType = QUORAL_zelLink_c::REQUEST_ALWAYS;
    message.tokenLength = QORL_WIRE_TOKEN;
    qorlTokenToBytes(token, message.token);
    qorlSendMessage(message, hailing, PL_HAILING_REMOTE_REQUEST);
}

TEST(ThreadedHandlers, AFloodOfRemoteRequestsLeavesMemoryBounded)
{
    qtest::TempDir dir;
    QUORAL_zel_c *zel = brokers::localBroker(dir);
    ASSERT_NE(zel, nullptr);
    Driver b(0, quiet());
    ASSERT_TRUE(b.up());
    ASSERT_TRUE(define(b, "k"));
    QUORAL_linkAttrib_c both(0, 0, QUORAL_linkAttrib_c::SYNCH_BOTH);
    brokers::LinkedKey k;
    ASSERT_TRUE(k.make(zel, b.port, "k", &both));

    // b's callback holds the key's locks: every request for it waits there.
    ASSERT_TRUE(ok(b.ask("hold k", "hold k ")));
    char text[] = "held";
    int size = sizeof text;
    QUORAL_zelKey_c::status_t status;
    k.key->put(text, &size, &status, QUORAL_zelKey_c::KEY_NON_BLOCKING, QUORAL_zelKey_c::TRIGGER_THREADED);
    ASSERT_NE(b.printed("keyevent k NEW_DATA 5 held"), "") << dump(*b.program);
    long before = peakRssKb(b.program->pid());
    ASSERT_GT(before, 0);

    struct plait_startpoint_s hailing;
    ASSERT_TRUE(k.bundle->copyPeerHailing(&hailing));
    md5Key_c peerKey = k.id.getHashId();
    const int n = 5000;
    for (int i = 0; i < n; i++)
        sendRequest(&hailing, k.peerBundle, peerKey, 0x7f000000u + (unsigned)i);
    plait_startpoint_destroy(&hailing);
    k.bundle->release();
    // However long b cannot serve, the flood waits in TCP and in b's
    // bounded queue, not in threads of its own: the workers b adds while
    // its workers block (within a few tens of milliseconds) run at most
    // the connection's share of the flood; besides those b has its usual
    // workers and at most as many made for its other messages meanwhile
    // (watched for a second).
    const int workers = PLAIT_HANDLER_WORKERS_PER_SOURCE + 2 * PLAIT_HANDLER_WORKERS;
    const int bound = workers + kOtherThreads;
    int most = 0;
    std::mutex m;
    std::condition_variable paced;
    std::unique_lock<std::mutex> lock(m);
    for (auto end = qtest::Clock::now() + std::chrono::seconds(1); qtest::Clock::now() < end;) {
        most = std::max(most, threadCount(b.program->pid()));
        if (most > bound)
            break;
        paced.wait_for(lock, std::chrono::milliseconds(10));
    }
    EXPECT_LE(most, bound);
    ASSERT_TRUE(ok(b.ask("release k", "release k ")));

    // Our own request comes after the flood: once it is answered, b has
    // read all of it.
    QUORAL_zelLink_c::status_t requested = QUORAL_zelLink_c::LINK_FAILED;
    k.link->requestRemote(QUORAL_zelLink_c::REQUEST_ALWAYS, &requested, QUORAL_zelLink_c::LINK_BLOCKING, 60);
    EXPECT_EQ(requested, QUORAL_zelLink_c::LINK_OK);
    long after = peakRssKb(b.program->pid());
    // A message waiting at b holds a few kilobytes; a thread each would
    // hold tens of kilobytes (hundreds of megabytes for the flood).
#if defined(__SANITIZE_THREAD__)
    // Each worker the pool adds while its workers block also holds
    // ThreadSanitizer's state of a thread, over a megabyte each (up to the
    // workers counted above).
    const long marginKb = 2L * workers * 1024;
#elif defined(__SANITIZE_ADDRESS__)
    const long marginKb = 96 * 1024;
#else
    const long marginKb = 16 * 1024;
#endif
    EXPECT_LT(after - before, marginKb) << "peak resident set from " << before << " kB to " << after << " kB";
    // The workers above the usual number end once idle.
    EXPECT_TRUE(qtest::eventually([&] { return threadCount(b.program->pid()) <= PLAIT_HANDLER_WORKERS + kOtherThreads; }))
        << threadCount(b.program->pid()) << " threads";
    EXPECT_EQ(b.ask("ping", "pong"), "pong");

    delete k.link;
    delete k.key;
    delete k.channel;
    delete zel;
}

TEST(ThreadedHandlers, AKeyCallbackMayWaitForAValueOverItsOwnChannel)
{
    // A key callback runs holding the key's channel-buffer lock, and a
    // request looks the bundle up: the lock-rank check would refuse that
    // order, so a runs unchecked, as an application does.
    std::vector<std::string> unchecked = quiet();
    unchecked.push_back("ZELDRIVER_UNCHECKED=1");
    Pair p(unchecked);
    ASSERT_TRUE(p.up);
    ASSERT_TRUE(p.linked("l1", "k1"));
    // k2 goes out from a only: b's puts stay at b until a asks for them.
    ASSERT_TRUE(p.linked("l2", "k2", QUORAL_linkAttrib_c::SYNCH_OUT));
    ASSERT_TRUE(ok(p.b.ask("put k2 fromb", "put k2 ")));
    ASSERT_TRUE(ok(p.a.ask("onkey k1 request l2 30", "onkey k1 ")));
    // b's value of k1 runs a's callback on a's end of channel c; the value
    // it asks for comes back over the same channel.
    ASSERT_TRUE(ok(p.b.ask("put k1 go", "put k1 ")));
    EXPECT_EQ(p.a.printed("keyrequest l2 "), "keyrequest l2 status 1") << dump(*p.a.program);
    EXPECT_EQ(valueOf(p.a, "k2"), "fromb");
    EXPECT_EQ(p.a.ask("ping", "pong"), "pong");
}

TEST(ThreadedHandlers, ACallbackWaitingForAnotherKeysValueFromTheSamePeerGetsIt)
{
    Pair p;
    ASSERT_TRUE(p.up);
    ASSERT_TRUE(p.linked("l1", "k1"));
    ASSERT_TRUE(p.linked("l2", "k2"));
    ASSERT_TRUE(ok(p.b.ask("onkey k1 await k2 5", "onkey k1 ")));
    // Both values cross channel c, k1's first; b's callback of k1 waits
    // for k2's.
    p.a.program->send("put k1 first nonblocking\nput k2 second nonblocking\n");
    EXPECT_EQ(p.b.printed("keyawait k1 "), "keyawait k1 k2 seen") << dump(*p.b.program);
    EXPECT_EQ(valueOf(p.b, "k2"), "second");
}

TEST(ThreadedHandlers, InterleavedKeysEachLandInTheOrderPut)
{
    Pair p;
    ASSERT_TRUE(p.up);
    const char *const keys[] = {"x", "y"};
    for (const char *key : keys) {
        ASSERT_TRUE(p.linked(std::string("l") + key, key));
        // Each callback line carries the digest of the value it sees.
        ASSERT_TRUE(ok(p.b.ask(std::string("sums ") + key, std::string("sums ") + key)));
    }
    struct Row {
        const char *name;
        int inlineEvery; /* every how many puts one is inline; 0 none */
    } rows[] = {
        {"threaded", 0},
        {"threaded and inline in turn", 2},
    };
    const int n = 200;
    int first = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string commands;
        for (int i = first; i < first + n; i++)
            for (const char *key : keys)
                commands += puts(key, i, 1, [&](int) { return row.inlineEvery && i % row.inlineEvery == 0 ? " inline" : ""; });
        p.a.program->send(commands);
        for (const char *key : keys) {
            SCOPED_TRACE(key);
            std::string needle = std::string("keyevent ") + key + " NEW_DATA";
            ASSERT_TRUE(awaitCount(p.b, needle, first + n)) << dump(*p.b.program);
            std::vector<std::string> lines = p.b.seen(needle);
            std::vector<std::string> expected;
            for (int i = 0; i < first + n; i++) {
                std::string v = value(i);
                expected.push_back(needle + " " + std::to_string(v.size() + 1) + " " +
                                   md5Key_c::of(v.c_str(), (unsigned)v.size() + 1).toText());
            }
            EXPECT_EQ(lines, expected);
        }
        first += n;
    }
}

/* n key callbacks at a (threaded) each make a blocking request whose value
 * comes back over the channel its own value came by (or a blocking put
 * over it): hundreds and thousands of them, all blocked at once, leave the
 * replies and values they wait for running, and each request answers
 * within its time-out; values that together hold more than a connection
 * may have waiting do not keep the values their callbacks wait for from
 * being read, nor do callbacks that first wait for one another (not for a
 * peer) keep the values of the others from being read.  The same holds
 * for the link callbacks that end a's own requests (they run on the
 * workers of replies): more of them blocked in requests than there are
 * workers for replies leave the replies and values they wait for
 * running. */
TEST(ThreadedHandlers, ManyCallbacksMakingBlockingRequestsAllAnswer)
{
    std::vector<std::string> unchecked = quiet();
    unchecked.push_back("ZELDRIVER_UNCHECKED=1");
    struct Row {
        const char *name;
        int n;         /* keys whose callbacks request */
        int seconds;   /* each request's time-out */
        int valueSize; /* of the values that start the callbacks; 0 small */
        bool held;     /* b holds the values asked for until every callback runs */
        int meet;      /* callbacks that wait for one another first; 0 none */
        bool put;      /* each then puts over the channel instead of requesting */
        bool done;     /* the callbacks are those of a's requests on its k links */
    } rows[] = {
        {"a few", 20, 15, 0, false, 0, false, false},
        {"more than the usual workers", 64, 15, 0, false, 0, false, false},
        // Together more than a connection may have waiting: the waiting
        // callbacks' own values must not stop a from reading the rest.
        {"six megabytes of values, callbacks waiting together", 20, 15, 300000, true, 0, false, false},
        // Running callbacks that wait for one another hold more than a
        // connection may have waiting; the values of the others still come.
        {"a few meeting first, six megabytes", 20, 15, 300000, false, 20, false, false},
        {"more than the usual workers meeting first, then putting", 64, 15, 100000, false, 64, true, false},
#if !defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer a thread takes tens of milliseconds to make
        // and over a megabyte to keep: a thousand callbacks take most of a
        // minute and two gigabytes there.
        {"hundreds", 300, 5, 0, false, 0, false, false},
        {"a thousand", 1000, 5, 0, false, 0, false, false},
        // More than a thousand of them meet, holding several times what
        // the connection may have waiting; then more callbacks block at once
        // than there are workers, so each puts (acknowledged on the handler
        // thread) rather than requests (whose value needs a worker).
        {"thousands, fifteen hundred meeting first, then putting", 4200, 20, 0, false, 1500, true, false},
#endif
        // More request callbacks blocked at once than there are workers
        // for replies: the replies and values their requests wait for
        // still run, whether they come at once or only once every
        // callback has begun.
        {"request callbacks, more than the reply workers", kManyCallbacks, kManyCallbacksWait, 0, false, 0,
         false, true},
        {"request callbacks, more than the reply workers, meeting first", kManyCallbacks, kManyCallbacksWait,
         0, false, kManyCallbacks, false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Pair p(unchecked);
        ASSERT_TRUE(p.up);
        std::string n = std::to_string(row.n);
        // a's k keys go both ways, its r keys out only: b's values of r
        // stay at b until a's callbacks ask for them.
        std::string meet = row.meet || row.done ? " " + std::to_string(row.meet) + (row.put ? " put" : "") : "";
        if (row.done)
            meet += " done";
        p.a.program->send("requesters p c " + n + " " + std::to_string(row.seconds) + meet + "\n");
        // b says a line for each link it accepts, read here as they come
        // so that its output never fills.
        EXPECT_NE(p.b.printed("Link accepted to: pr" + std::to_string(row.n - 1), brokers::seconds(120)), "");
        ASSERT_EQ(p.a.program->waitForLine("requesters p ", brokers::seconds(120)), "requesters p ok " + n);
        ASSERT_EQ(p.b.ask("putkeys pr " + n + " fromb", "putkeys pr ", brokers::seconds(120)), "putkeys pr ok " + n);
        // b answers a request at once and sends the value when it can
        // take the key's locks.
        for (int i = 0; row.held && i < row.n; i++)
            ASSERT_TRUE(ok(p.b.ask("direct pr" + std::to_string(i), "direct pr")));
        // b's values of k start every callback at a.
        ASSERT_EQ(p.b.ask("putkeys pk " + n + " go " + std::to_string(row.valueSize), "putkeys pk ",
                          brokers::seconds(120)),
                  "putkeys pk ok " + n);
        // With done, a's requests on its k links start the callbacks.
        if (row.done) {
            ASSERT_EQ(p.a.ask("requestkeys p " + std::to_string(row.seconds), "requestkeys p ",
                              brokers::seconds(120)),
                      "requestkeys p sent " + n);
        }
        if (row.held) {
            EXPECT_TRUE(awaitCount(p.a, "keyevent pk", row.n)) << dump(*p.a.program);
            for (int i = 0; i < row.n; i++)
                ASSERT_TRUE(ok(p.b.ask("undirect pr" + std::to_string(i), "undirect pr")));
        }
        const std::string nested = row.put ? "keyput " : "keyrequest ";
        const int answer = row.put ? (int)QUORAL_zelKey_c::KEY_OK : (int)QUORAL_zelLink_c::LINK_OK;
        ASSERT_TRUE(awaitCount(p.a, nested, row.n)) << dump(*p.a.program);
        int answered = 0;
        for (const std::string &line : p.a.seen(nested)) {
            EXPECT_EQ(line.substr(line.rfind(" status ")), " status " + std::to_string(answer)) << line;
            answered++;
        }
        EXPECT_EQ(answered, row.n);
        EXPECT_EQ(countLines(*p.a.program, "keymeet "), 0) << "callbacks that met too late";
        if (row.put)
            EXPECT_EQ(valueOf(p.b, "pr" + std::to_string(row.n - 1)), "froma");
        else
            EXPECT_EQ(valueOf(p.a, "pr" + std::to_string(row.n - 1)), "fromb");
        // The workers above the usual number end once idle (a's
        // non-blocking requests started the thread that ends them at their
        // deadlines).
        int timer = row.done ? 1 : 0;
        EXPECT_TRUE(qtest::eventually(
            [&] { return threadCount(p.a.program->pid()) <= PLAIT_HANDLER_WORKERS + kOtherThreads + timer; }))
            << threadCount(p.a.program->pid()) << " threads";
    }
}

}  // namespace
