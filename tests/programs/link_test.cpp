// Links between brokers driven by zeldriver as real processes on loopback:
// the make-link exchange and its refusals, link-time synchronisation, which
// deliveries a link lets through, acknowledged deliveries, a three-broker
// chain and a ring that settles, and values queued for a slow, stopped or
// dropped reader.
#include "brokers.h"
#include "capture.h"
#include "linked_key.h"
#include "qorl_comm.h"
#include "qorl_globals.h"
#include "qorl_time.h"
#include "qorl_wire.h"
#include "quoral_test.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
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
using brokers::ok;
using brokers::seedKey;
using brokers::valueOf;
using std::chrono::seconds;

/* Opens channel name of from to to's listener. */
bool openTo(Driver &from, const Driver &to, const std::string &name)
{
    return ok(from.ask("open " + name + " 127.0.0.1 " + std::to_string(to.port), "open " + name + " "));
}

/* Two brokers started with env, a channel "c" from a to b. */
struct Pair {
    Driver a, b;
    bool up = false;
    explicit Pair(const std::vector<std::string> &env = {"QUORAL_DEBUG=4"}) : a(0, env), b(0, env)
    {
        up = a.up() && b.up() && openTo(a, b, "c");
    }
};

// A pair whose key k is linked from a to b by link l.
struct LinkedPair : Pair {
    explicit LinkedPair(const std::vector<std::string> &env = {"QUORAL_DEBUG=4"}) : Pair(env)
    {
        up = up && define(a, "k") && define(b, "k") && ok(a.ask("link l c k k", "link l "));
    }
};

// ---- the exchange and its refusals -------------------------------------------

TEST(Links, MakeLinkAcceptsAndRefusesAsTheRulesSay)
{
    Pair p;
    ASSERT_TRUE(p.up);
    struct Row {
        const char *name;
        std::string key, remote;
        bool linked;
        std::string message; /* a line of the side named by atAcceptor */
        bool atAcceptor;
    } rows[] = {
        {"path and name", "k1", "wp/wn", true, "QUORAL: Link accepted to: wp/wn", true},
        {"name only", "k2", "plain", true, "QUORAL: Link accepted to: plain", true},
        {"local key linked before", "k1", "other", false,
         "QUORAL: QUORAL_zelChannel_c::link: Key k1 has been previously linked. Linking will not proceed.", false},
        {"remote key linked before", "k3", "wp/wn", false,
         "QUORAL: QUORAL_zelChannel_c::link: Remote key already linked. Link failed.", false},
        {"refused key links elsewhere afterwards", "k3", "fresh", true, "QUORAL: Link accepted to: fresh", true},
        {"landing-key name", "k4", "tmp/123", false,
         "QUORAL: QUORAL_zelChannel_c::link: Remote key could not be created. Link failed.", false},
        {"dot-dot component", "k5", "a/../b", false,
         "QUORAL: QUORAL_zelChannel_c::link: Remote key could not be created. Link failed.", false},
        {"store file suffix", "k6", "x._meta", false,
         "QUORAL: QUORAL_zelChannel_c::link: Remote key could not be created. Link failed.", false},
        {"shadow key name", "k7", "x.local_shadow", false,
         "QUORAL: QUORAL_zelChannel_c::link: Remote key could not be created. Link failed.", false},
        {"an ordinary name under tmp", "k8", "tmp/config", true, "QUORAL: Link accepted to: tmp/config", true},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string link = "l" + std::to_string(n++);
        if (p.a.seen("define " + row.key + " ok").empty()) {
            ASSERT_TRUE(define(p.a, row.key));
        }
        std::string answer = p.a.ask("link " + link + " c " + row.key + " " + row.remote, "link " + link + " ");
        EXPECT_EQ(ok(answer), row.linked) << answer;
        Driver &side = row.atAcceptor ? p.b : p.a;
        EXPECT_EQ(side.printed(row.message, seconds(10)), row.message) << dump(*side.program);
    }
    // Refused names were never created at the acceptor.
    struct stat st;
    EXPECT_NE(stat(p.b.dir.file("db/tmp/123._meta").c_str(), &st), 0);
    EXPECT_NE(stat(p.b.dir.file("db/x._meta._meta").c_str(), &st), 0);
}

// ---- make-link requests of a hostile peer -----------------------------------------


TEST(Links, AMakeLinkThatNamesNoKeyOrAReservedOneIsRefused)
{
    qtest::TempDir dir;
    QUORAL_zel_c *zel = brokers::localBroker(dir);
    ASSERT_NE(zel, nullptr);
    Driver b;
    ASSERT_TRUE(b.up());
    ASSERT_TRUE(define(b, "k"));
    brokers::LinkedKey k;
    ASSERT_TRUE(k.make(zel, b.port, "k"));
    qorlChannel_c *channel = nullptr;
    k.bundle->findReadyFunctioningChannel(k.channel->getChannelId(), channel, QORL_TAKE_LOCK);
    ASSERT_NE(channel, nullptr);

    // Each request asks for a key the acceptor must not link; a request
    // without a name follows one that named a landing key, on the same
    // handler thread.
    struct Row {
        const char *name;
        const char *path; /* null: none sent */
        const char *key;  /* null: none sent */
    } rows[] = {
        {"a landing key", "tmp", "123"},
        {"no name after a landing key", "tmp", nullptr},
        {"a landing key by its full name", nullptr, "tmp/456"},
        {"no name, no path", nullptr, nullptr},
        {"a shadow key", nullptr, "k.local_shadow"},
        {"no name after an ordinary refused name", "a/..", nullptr},
    };
    md5Key_c mine = k.id.getHashId();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        qorlMsgMakeLink m{};
        m.initiatorBundleId = k.bundle->localId;
        m.initiatorChannelId = channel->localId;
        m.acceptorBundleId = k.peerBundle;
        m.acceptorChannelId = channel->remoteId.load();
        m.initiatorKeyHash = mine;
        m.pathLength = row.path ? (int)strlen(row.path) + 1 : 0;
        if (row.path)
            memcpy(m.path, row.path, (size_t)m.pathLength);
        m.nameLength = row.key ? (int)strlen(row.key) + 1 : 0;
        if (row.key)
            memcpy(m.name, row.key, (size_t)m.nameLength);
        m.linkSynch = 1;
        m.deliverySynch = 1;
        unsigned token =
            g_qorlPendingReplyTable->createToken(qorlPendingReplyTable_c::TOKEN_MAKE_LINK, k.bundle->localId, mine);
        ASSERT_NE(token, 0u);
        m.tokenLength = QORL_WIRE_TOKEN;
        qorlTokenToBytes(token, m.token);
        ASSERT_EQ(qorlSendToBundle(k.bundle, m, PL_HAILING_MAKE_LINK, nullptr), 0);
        EXPECT_EQ(g_qorlPendingReplyTable->waitResult(token, qorlMonotonicMs() + 20000), MAKE_LINK_KEY_NOT_CREATED)
            << dump(*b.program);
        g_qorlPendingReplyTable->removeToken(token);
    }
    // Only the ordinary link was ever accepted.
    EXPECT_EQ(b.printed("Link accepted to: k"), "QUORAL: Link accepted to: k");
    EXPECT_EQ(b.ask("ping", "pong"), "pong");
    EXPECT_EQ(countLines(*b.program, "Link accepted to:"), 1) << dump(*b.program);
    EXPECT_EQ(b.ask("ping", "pong"), "pong");

    channel->release();
    k.bundle->release();
    delete k.link;
    delete k.key;
    delete k.channel;
    delete zel;
}

TEST(Links, AMakeLinkReplyWithAFailureStatusFailsTheLinkAtOnce)
{
    qtest::TempDir dir;
    QUORAL_zel_c *zel = brokers::localBroker(dir);
    ASSERT_NE(zel, nullptr);
    Driver b;
    ASSERT_TRUE(b.up());
    QUORAL_zelChannel_c *channel = brokers::openLocalChannel(zel, b.port);
    ASSERT_NE(channel, nullptr);
    QUORAL_zelKeyId_c id;
    id.setName("k");
    QUORAL_zel_c::status_t zs;
    QUORAL_zelKey_c *key = zel->define(&id, nullptr, &zs);
    ASSERT_NE(key, nullptr);
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(channel->getBundleId(), bundle, QORL_TAKE_LOCK);
    ASSERT_NE(bundle, nullptr);

    // The peer is stopped: the only answer the link gets is the one below,
    // a make-link reply whose status says the remote key is linked already.
    // Tokens are drawn in order, so the link's is the one after a probe's.
    Stopped stopped(b.program->pid());
    unsigned probe =
        g_qorlPendingReplyTable->createToken(qorlPendingReplyTable_c::TOKEN_MAKE_LINK, 0, md5Key_c());
    g_qorlPendingReplyTable->removeToken(probe);
    qtest::CaptureFd out(1);
    QUORAL_zelLink_c *link = nullptr;
    std::atomic<bool> linked(false);
    std::thread linking([&] {
        link = channel->link(key, &id, nullptr);
        linked = true;
    });
    qorlChannelBuffer_c *buffer = nullptr;
    auto deadline = qtest::Clock::now() + std::chrono::seconds(20);
    while (!buffer && qtest::Clock::now() < deadline) {
        bundle->findChannelBuffer(id.getHashId(), buffer, QORL_TAKE_LOCK);
        if (!buffer)
            std::this_thread::yield();
    }
    ASSERT_NE(buffer, nullptr);
    buffer->release();

    qorlMsgReplyMakeLink reply{};
    reply.initiatorBundleId = bundle->localId;
    reply.initiatorChannelId = channel->getChannelId();
    reply.initiatorKeyHash = id.getHashId();
    reply.acceptorKeyHash = id.getHashId();
    reply.tokenLength = QORL_WIRE_TOKEN;
    qorlTokenToBytes(probe + 1, reply.token);
    reply.status = MAKE_LINK_ALREADY_LINKED;
    struct plait_startpoint_s self;
    plait_startpoint_bind(&self, &g_qorlCommunicationManager->hailingEndpoint);
    // The channel buffer is listed before the token is drawn: a reply that
    // comes first finds no wait, so it goes again until the link has ended.
    while (!linked && qtest::Clock::now() < deadline) {
        qorlSendMessage(reply, &self, PL_HAILING_REPLY_MAKE_LINK);
        auto resend = qtest::Clock::now() + std::chrono::milliseconds(200);
        while (!linked && qtest::Clock::now() < resend)
            std::this_thread::yield();
    }
    plait_startpoint_destroy(&self);
    linking.join();
    std::string printed = out.finish();
    EXPECT_EQ(link, nullptr);
    EXPECT_NE(printed.find("QUORAL: QUORAL_zelChannel_c::link: Remote key already linked. Link failed."),
              std::string::npos)
        << printed;
    // The refused link left nothing behind.
    qorlChannelBuffer_c *left = nullptr;
    bundle->findChannelBuffer(id.getHashId(), left, QORL_TAKE_LOCK);
    EXPECT_EQ(left, nullptr);
    stopped.resume();

    bundle->release();
    delete link;
    delete key;
    delete channel;
    delete zel;
}

// ---- link-time synchronisation -----------------------------------------------

TEST(Links, LinkTimeSynchronisationFollowsTheAttributeStampsAndChecksums)
{
    Pair p;
    ASSERT_TRUE(p.up);
    struct Row {
        const char *name;
        int passive, linkSynch;
        double stampA, stampB;
        const char *valueA, *valueB;
        bool aSends, bSends;
    } rows[] = {
        {"both: the initiator is newer", 0, 1, 100, 50, "ia", "ib", true, false},
        {"both: equal stamps", 0, 1, 50, 50, "ia", "ib", false, false},
        {"both: the acceptor is newer", 0, 1, 50, 100, "ia", "ib", false, true},
        {"both: the acceptor is newer, same value", 0, 1, 50, 100, "same", "same", false, false},
        {"out: the acceptor is newer", 0, 2, 50, 100, "ia", "ib", false, false},
        {"out: the initiator is newer", 0, 2, 100, 50, "ia", "ib", true, false},
        {"in: the acceptor is newer", 0, 3, 50, 100, "ia", "ib", false, true},
        {"in: the initiator is newer", 0, 3, 100, 50, "ia", "ib", false, false},
        {"out forced: older initiator sends", 0, 4, 50, 100, "ia", "ib", true, false},
        {"in forced: older acceptor sends", 0, 5, 100, 50, "ia", "ib", false, true},
        {"none", 0, 0, 100, 50, "ia", "ib", false, false},
        {"out of range: the acceptor tests", 0, 9, 50, 100, "ia", "ib", false, true},
        {"out of range: the initiator never sends", 0, 9, 100, 50, "ia", "ib", false, false},
        {"a passive link synchronises", 1, 4, 50, 100, "ia", "ib", true, false},
    };
    const int n = sizeof rows / sizeof rows[0];
    for (int i = 0; i < n; i++) {
        std::string key = "s" + std::to_string(i);
        seedKey(p.a, key, rows[i].valueA, rows[i].stampA);
        seedKey(p.b, key, rows[i].valueB, rows[i].stampB);
        ASSERT_TRUE(define(p.a, key));
        ASSERT_TRUE(define(p.b, key));
        std::string cmd = "link l" + key + " c " + key + " " + key + " " + std::to_string(rows[i].passive) + " " +
                          std::to_string(rows[i].linkSynch) + " 1";
        ASSERT_TRUE(ok(p.a.ask(cmd, "link l" + key + " ")));
    }
    // Forced links in both directions mark the end of every earlier send.
    for (const char *end : {"endA 0 4 1", "endB 0 5 1"}) {
        std::string key = std::string(end).substr(0, 4);
        ASSERT_TRUE(define(p.a, key));
        ASSERT_TRUE(define(p.b, key));
        ASSERT_TRUE(ok(p.a.ask("link l" + key + " c " + key + " " + std::string(end), "link l" + key + " ")));
    }
    EXPECT_NE(p.b.printed("keyevent endA NEW_DATA"), "");
    EXPECT_NE(p.a.printed("keyevent endB NEW_DATA"), "");
    for (int i = 0; i < n; i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        std::string key = "s" + std::to_string(i);
        EXPECT_EQ(countLines(*p.b.program, "keyevent " + key + " "), row.aSends ? 1 : 0);
        EXPECT_EQ(countLines(*p.a.program, "keyevent " + key + " "), row.bSends ? 1 : 0);
        EXPECT_EQ(valueOf(p.a, key), row.bSends ? row.valueB : row.valueA);
        EXPECT_EQ(valueOf(p.b, key), row.aSends ? row.valueA : row.valueB);
    }
}

// The accepting side decides its link-time delivery before it answers: a
// value put as soon as the initiator holds its link reaches the initiator
// once, by the put.  This process accepts; holding its standard output
// stops its handler thread at "Link accepted to:", after the answer and
// before the link-time delivery.
TEST(Links, AValuePutOnceTheLinkIsAnsweredArrivesOnce)
{
    qtest::TempDir dir;
    QUORAL_zel_c *zel = brokers::localBroker(dir);
    ASSERT_NE(zel, nullptr);
    Driver b;
    ASSERT_TRUE(b.up());
    QUORAL_zelId_c self = zel->getSelfZELId();
    QUORAL_zelKeyId_c kId, mId;
    kId.setName("k");
    mId.setName("m");
    QUORAL_zel_c::status_t zs;
    QUORAL_zelKey_c *k = zel->define(&kId, nullptr, &zs);
    QUORAL_zelKey_c *m = zel->define(&mId, nullptr, &zs);
    ASSERT_TRUE(k && m);
    ASSERT_TRUE(define(b, "k") && define(b, "m") && define(b, "n"));
    ASSERT_TRUE(ok(b.ask("open c 127.0.0.1 " + std::to_string(self.getPort()), "open c ")));
    ASSERT_TRUE(ok(b.ask("link lm c m m", "link lm "))) << dump(*b.program);
    // m's value lands here once the handler thread has printed all it had
    // to print for the set-up.
    ASSERT_TRUE(ok(b.ask("put m x inline", "put m ")));
    auto valueHere = [](QUORAL_zelKey_c *key) {
        char text[16] = "";
        int length = (int)sizeof text;
        QUORAL_zelKey_c::status_t status;
        key->get(text, &length, &status);
        return status == QUORAL_zelKey_c::KEY_OK ? std::string(text, strnlen(text, sizeof text)) : "";
    };
    auto deadline = qtest::Clock::now() + qtest::kDefaultWait;
    while (valueHere(m) != "x" && qtest::Clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(valueHere(m), "x");

    auto put = [](QUORAL_zelKey_c *key, const char *text) {
        std::string value(text);
        int size = (int)value.size() + 1;
        QUORAL_zelKey_c::status_t status;
        key->put(&value[0], &size, &status, QUORAL_zelKey_c::KEY_NON_BLOCKING,
                 QUORAL_zelKey_c::TRIGGER_NON_THREADED);
        return status == QUORAL_zelKey_c::KEY_OK;
    };
    flockfile(stdout);
    std::string linked = b.ask("link lk c k k", "link lk ");
    bool sent = ok(linked) && put(k, "new");
    funlockfile(stdout);
    ASSERT_TRUE(ok(linked)) << dump(*b.program);
    EXPECT_TRUE(sent);
    // The next make-link is handled once the last one has ended, and m's
    // value follows whatever that one sent over the channel.
    ASSERT_TRUE(ok(b.ask("link ln c n n", "link ln "))) << dump(*b.program);
    EXPECT_TRUE(put(m, "end"));
    EXPECT_NE(b.printed("keyevent m NEW_DATA"), "") << dump(*b.program);
    EXPECT_EQ(countLines(*b.program, "keyevent k "), 1) << dump(*b.program);
    EXPECT_EQ(valueOf(b, "k"), "new");

    delete k;
    delete m;
    delete zel;
}

// ---- which deliveries a link lets through -----------------------------------

TEST(Links, DeliveriesFollowPassiveAndDeliverySynch)
{
    Pair p;
    ASSERT_TRUE(p.up);
    struct Row {
        const char *name;
        int passive, deliverySynch;
        bool atAcceptor;     /* the operation runs at the accepting side */
        const char *command; /* with the key's name after it */
        int arrivals;        /* link-time synchronisation included */
        int linkSynch = 0;
    } rows[] = {
        {"put", 0, 1, false, "put", 1},
        {"put over a passive link", 1, 1, false, "put", 0},
        {"deliver over a passive link", 1, 1, false, "deliver", 0},
        {"deliver including passive", 1, 1, false, "deliver passive", 1},
        {"put, own copy in", 0, 3, false, "put", 0},
        {"put, own copy none", 0, 0, false, "put", 0},
        {"put, own copy in forced", 0, 5, false, "put", 0},
        {"put, own copy out", 0, 2, false, "put", 1},
        {"put, own copy out forced", 0, 4, false, "put", 1},
        {"put at the acceptor of an out link", 0, 2, true, "put", 0},
        {"put at the acceptor of an in link", 0, 3, true, "put", 1},
        {"put at the acceptor of a none link", 0, 0, true, "put", 0},
        {"deliver including passive, own copy in", 1, 3, false, "deliver passive", 0},
        {"an in link still takes a forced delivery", 0, 3, false, "put", 1, 4},
    };
    const int n = sizeof rows / sizeof rows[0];
    for (int i = 0; i < n; i++) {
        const Row &row = rows[i];
        std::string key = "d" + std::to_string(i);
        ASSERT_TRUE(define(p.a, key));
        ASSERT_TRUE(define(p.b, key));
        ASSERT_TRUE(ok(p.a.ask("link l" + key + " c " + key + " " + key + " " + std::to_string(row.passive) + " " +
                                   std::to_string(row.linkSynch) + " " + std::to_string(row.deliverySynch),
                               "link l" + key + " ")));
        Driver &from = row.atAcceptor ? p.b : p.a;
        std::string cmd = row.command;
        std::string verb = cmd.substr(0, cmd.find(' '));
        std::string rest = cmd.find(' ') == std::string::npos ? "" : cmd.substr(cmd.find(' '));
        std::string full = verb + " " + key + (verb == "put" ? " v" + std::to_string(i) : "") + rest;
        ASSERT_TRUE(ok(from.ask(full, verb + " " + key + " ")));
    }
    // A default link in each direction marks the end of every earlier send.
    ASSERT_TRUE(define(p.a, "end") && define(p.b, "end"));
    ASSERT_TRUE(ok(p.a.ask("link lend c end end", "link lend ")));
    ASSERT_TRUE(ok(p.a.ask("put end x", "put end ")));
    ASSERT_TRUE(ok(p.b.ask("put end y", "put end ")));
    EXPECT_NE(p.b.printed("keyevent end NEW_DATA"), "");
    EXPECT_NE(p.a.printed("keyevent end NEW_DATA"), "");
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(rows[i].name);
        Driver &to = rows[i].atAcceptor ? p.a : p.b;
        EXPECT_EQ(countLines(*to.program, "keyevent d" + std::to_string(i) + " "), rows[i].arrivals);
    }
}

// ---- acknowledged deliveries --------------------------------------------------

TEST(Links, ABlockingPutWaitsForTheCallbackOfItsPeer)
{
    LinkedPair p;
    ASSERT_TRUE(p.up);
    ASSERT_TRUE(ok(p.b.ask("hold k", "hold k ")));
    p.a.program->send("pput k first\n");
    ASSERT_NE(p.b.program->waitForLine("keyevent k NEW_DATA 6 held"), "");
    // The peer's callback has not returned: the put has not answered.
    ASSERT_NE(p.a.ask("ping", "pong"), "");
    EXPECT_TRUE(p.a.seen("put k ").empty()) << dump(*p.a.program);
    ASSERT_TRUE(ok(p.b.ask("release k", "release k ")));
    EXPECT_EQ(p.a.program->waitForLine("put k "), "put k ok");
    // A non-blocking put answers at once, whatever the peer does.
    ASSERT_TRUE(ok(p.b.ask("hold k", "hold k ")));
    EXPECT_EQ(p.a.ask("put k second nonblocking", "put k "), "put k ok");
    EXPECT_NE(p.b.program->waitForLine("keyevent k NEW_DATA 7 held"), "");
    ASSERT_TRUE(ok(p.b.ask("release k", "release k ")));
}

TEST(Links, AStoppedPeerCostsTheAcknowledgementLimitAndFailsTheBlockingPut)
{
    LinkedPair p;
    ASSERT_TRUE(p.up);
    ASSERT_TRUE(ok(p.a.ask("put k one", "put k ")));
    stopProcess(p.b.program->pid());
    auto start = qtest::Clock::now();
    std::string answer = p.a.ask("put k two", "put k ", 2 * qtest::peerWait() + seconds(60));
    auto took = qtest::Clock::now() - start;
    kill(p.b.program->pid(), SIGCONT);
    EXPECT_EQ(answer, "put k failed");
    EXPECT_GE(took, qtest::peerWait() - seconds(1));
    // Stored here, though not confirmed there.
    EXPECT_EQ(valueOf(p.a, "k"), "two");
    // Once the peer runs again the value arrives and later puts are confirmed.
    EXPECT_NE(p.b.program->waitForLine("keyevent k NEW_DATA 4"), "");
    EXPECT_EQ(p.a.ask("put k three", "put k "), "put k ok");
}

// Long values go out from the key's own storage; while a peer does not
// read they wait in the connection's queue.  Later puts and a direct write
// into the key meanwhile change nothing of what is queued: each value
// arrives whole, in order.
TEST(Links, LongValuesQueuedForAStoppedPeerArriveWhole)
{
    // Queued bytes may stand still for the peer wait before the sender
    // drops the peer: the real bound here, so that a slow machine cannot
    // make the stop outlast it.
    LinkedPair p({"QUORAL_DEBUG=4", "QUORAL_TEST_PEER_WAIT_MS=60000"});
    ASSERT_TRUE(p.up);
    ASSERT_TRUE(ok(p.b.ask("sums k", "sums k ")));
    const int size = 4 << 20;
    std::vector<std::string> sums;
    {
        Stopped stopped(p.b.program->pid());
        // More than the sockets hold: the later values wait queued.
        for (int seed = 1; seed <= 6; seed++) {
            std::string answer = p.a.ask("putpat k " + std::to_string(size) + " 0 " + std::to_string(seed) +
                                             " nonblocking",
                                         "putpat k ");
            std::vector<std::string> m = qtest::search(answer, "putpat k ok (\\w+)");
            ASSERT_FALSE(m.empty()) << answer;
            sums.push_back(m[1]);
        }
        ASSERT_TRUE(ok(p.a.ask("fill k 120", "fill k ")));
    }
    for (size_t i = 0; i < sums.size(); i++) {
        SCOPED_TRACE(i + 1);
        EXPECT_NE(p.b.printed("keyevent k NEW_DATA " + std::to_string(size) + " " + sums[i]), "")
            << dump(*p.b.program);
    }
    std::vector<std::string> arrived = p.b.seen("keyevent k NEW_DATA " + std::to_string(size));
    ASSERT_EQ(arrived.size(), sums.size());
    for (size_t i = 0; i < sums.size(); i++)
        EXPECT_EQ(arrived[i], "keyevent k NEW_DATA " + std::to_string(size) + " " + sums[i]);
    // The direct write changed the value here only.
    std::string filled((size_t)size, 'x');
    EXPECT_EQ(p.a.ask("sum k", "sum k "), "sum k " + std::to_string(size) + " 0 " +
                                              md5Key_c::of(filled.data(), (unsigned)size).toText() + " " +
                                              md5Key_c::of("", 0).toText());
    EXPECT_EQ(p.b.ask("sum k", "sum k "), "sum k " + std::to_string(size) + " 0 " + sums.back() + " " +
                                              md5Key_c::of("", 0).toText());
}

// ---- removals while a key callback runs -----------------------------------------

/* Brokers that give up a wait for a peer after 5 s: a stuck handler thread
 * shows as a failed answer well within the tests' own waits. */
const std::vector<std::string> kShortWait = {"QUORAL_DEBUG=4", "QUORAL_TEST_PEER_WAIT_MS=5000"};

/* Keys k and u linked from a to b (links l and lu); a put "first" into k,
 * and b's callback of that value ran, or is still running when held. */
struct CallbackPair {
    Driver a{0, kShortWait}, b{0, kShortWait};
    bool up = false;
    explicit CallbackPair(bool held)
    {
        up = a.up() && b.up() && openTo(a, b, "c");
        for (const char *key : {"k", "u"})
            up = up && define(a, key) && define(b, key);
        up = up && ok(a.ask("link l c k k", "link l ")) && ok(a.ask("link lu c u u", "link lu "));
        if (held)
            up = up && ok(b.ask("hold k", "hold k "));
        up = up && ok(a.ask("put k first nonblocking", "put k "));
        up = up && !b.printed(held ? "keyevent k NEW_DATA 6 held" : "keyevent k NEW_DATA 6").empty();
    }
};

TEST(Removals, APeersUnlinkDuringAKeyCallbackHoldsUpNoOtherMessage)
{
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "callback held" : "callback returned");
        CallbackPair p(held);
        ASSERT_TRUE(p.up) << dump(*p.a.program) << dump(*p.b.program);
        // b removes its side of l on its handler thread, which then carries
        // the acknowledgement of b's blocking put of an unrelated key.
        EXPECT_EQ(p.a.ask("unlink l", "unlink l "), "unlink l ok");
        EXPECT_TRUE(p.a.seen("Remote unlink failed").empty()) << dump(*p.a.program);
        EXPECT_EQ(p.b.ask("put u fromb", "put u "), "put u ok") << dump(*p.b.program);
        EXPECT_EQ(valueOf(p.a, "u"), "fromb");
        if (held) {
            ASSERT_TRUE(ok(p.b.ask("release k", "release k ")));
        }
        // The value called back stays; what is put after the unlink lands
        // no more (the later value of u, sent behind it, has arrived).
        ASSERT_TRUE(ok(p.a.ask("put k after", "put k ")));
        ASSERT_EQ(p.a.ask("put u marker", "put u "), "put u ok");
        EXPECT_EQ(valueOf(p.b, "u"), "marker");
        EXPECT_EQ(valueOf(p.b, "k"), "first");
        EXPECT_EQ(countLines(*p.b.program, "keyevent k "), 1) << dump(*p.b.program);
    }
}

TEST(Removals, ShutDownDuringAKeyCallbackWaitsForItWithinItsBound)
{
    struct Row {
        const char *name;
        bool held;
        bool releasedDuring; /* released while shut-down waits for it */
    } rows[] = {
        {"callback returned", false, false},
        {"callback ends while shut-down waits", true, true},
        {"callback held past the bound", true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CallbackPair p(row.held);
        ASSERT_TRUE(p.up) << dump(*p.a.program) << dump(*p.b.program);
        if (row.releasedDuring) {
            p.b.program->send("bg shutdown\n");
            // Shut-down waits for the running callback.
            ASSERT_NE(p.b.ask("ping", "pong"), "");
            EXPECT_TRUE(p.b.seen("shutdown done").empty()) << dump(*p.b.program);
            ASSERT_TRUE(ok(p.b.ask("release k", "release k ")));
            EXPECT_NE(p.b.printed("shutdown done"), "") << dump(*p.b.program);
        } else {
            // Returns within the peer wait (5 s), the callback still held.
            EXPECT_EQ(p.b.ask("shutdown", "shutdown done", seconds(30)), "shutdown done") << dump(*p.b.program);
            if (row.held) {
                ASSERT_TRUE(ok(p.b.ask("release k", "release k ")));
            }
        }
        EXPECT_NE(p.b.ask("quit", "bye"), "") << dump(*p.b.program);
        EXPECT_EQ(p.b.program->wait(), 0);
    }
}

// ---- several brokers ------------------------------------------------------------

TEST(Links, APutTravelsAlongAChainOfThreeBrokersByteExact)
{
    Driver a, b, c;
    ASSERT_TRUE(a.up() && b.up() && c.up());
    ASSERT_TRUE(openTo(a, b, "ab") && openTo(b, c, "bc"));
    for (Driver *d : {&a, &b, &c})
        ASSERT_TRUE(define(*d, "k"));
    ASSERT_TRUE(ok(a.ask("link l ab k k", "link l ")));
    ASSERT_TRUE(ok(b.ask("link l bc k k", "link l ")));
    struct Row {
        const char *name;
        int size, metaSize;
        const char *mode;
    } rows[] = {
        {"one byte with meta data", 1, 7, " inline"},
        {"64 KiB", 65536, 100, ""},
        {"16 MiB", 16 << 20, 1000, " nonblocking"},
        {"empty", 0, 0, ""},
        {"back to small", 5, 0, " inline"},
    };
    int seed = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string answer = a.ask("putpat k " + std::to_string(row.size) + " " + std::to_string(row.metaSize) + " " +
                                       std::to_string(++seed) + row.mode,
                                   "putpat k ");
        std::vector<std::string> m = qtest::search(answer, "putpat k ok (\\w+) (\\w+)");
        ASSERT_FALSE(m.empty()) << answer;
        ASSERT_NE(c.program->waitForLine("keyevent k NEW_DATA " + std::to_string(row.size)), "") << dump(*c.program);
        std::string expect = "sum k " + std::to_string(row.size) + " " + std::to_string(row.metaSize) + " " +
                             m[1] + " " + m[2];
        EXPECT_EQ(c.ask("sum k", "sum k "), expect);
        EXPECT_EQ(b.ask("sum k", "sum k "), expect);
    }
    // Nothing came back to the first broker.
    EXPECT_EQ(countLines(*a.program, "keyevent k "), 0) << dump(*a.program);
}

TEST(Links, ARingOfLinksSettlesAfterOnePut)
{
    Driver a, b, c;
    ASSERT_TRUE(a.up() && b.up() && c.up());
    ASSERT_TRUE(openTo(a, b, "ab") && openTo(b, c, "bc") && openTo(c, a, "ca"));
    for (Driver *d : {&a, &b, &c})
        ASSERT_TRUE(define(*d, "k"));
    // Values travel one way round: A to B to C to A.
    ASSERT_TRUE(ok(a.ask("link l ab k k 0 1 2", "link l ")));
    ASSERT_TRUE(ok(b.ask("link l bc k k 0 1 2", "link l ")));
    ASSERT_TRUE(ok(c.ask("link l ca k k 0 1 2", "link l ")));
    // A value goes round once: every broker is called back once, the one
    // that put it last, and it goes no further.  The next value starts
    // behind it.
    struct Row {
        Driver *at;
        const char *value;
        std::vector<Driver *> round; /* in the order the value arrives */
    } rows[] = {{&a, "v1", {&b, &c, &a}}, {&b, "w22", {&c, &a, &b}}, {&c, "x333", {&a, &b, &c}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        ASSERT_TRUE(ok(row.at->ask(std::string("put k ") + row.value, "put k ")));
        std::string event = "keyevent k NEW_DATA " + std::to_string(strlen(row.value) + 1);
        for (Driver *d : row.round)
            ASSERT_NE(d->printed(event), "") << dump(*d->program);
    }
    for (Driver *d : {&a, &b, &c}) {
        for (int size = 3; size <= 5; size++)
            EXPECT_EQ(countLines(*d->program, "keyevent k NEW_DATA " + std::to_string(size)), 1) << dump(*d->program);
        EXPECT_EQ(valueOf(*d, "k"), "x333");
    }
}

// ---- values queued for a slow or stopped reader -----------------------------------

/* Bytes a value of size bytes puts on the wire beside itself: the data
 * message's fields and the runtime's header (a 64-byte value is 124). */
const long kWireOverhead = 60;

/* The number of values key k's tally at d has seen (-1 when no answer),
 * and whether they came in order. */
long tallied(Driver &d, bool *inOrder)
{
    std::vector<std::string> m = qtest::search(d.ask("count k", "count k "), "count k ([0-9]+) (in order|out of order)");
    if (m.empty())
        return -1;
    *inOrder = m[2] == "in order";
    return std::stol(m[1]);
}

/* Waits until d's tally of key k reaches n, as long as it keeps moving
 * (a tally that stands still for the peer wait, or a writer whose channel
 * broke, ends the wait); the last figure. */
long awaitTally(Driver &d, Driver &writer, long n, bool *inOrder)
{
    long seen = -1;
    auto moved = qtest::Clock::now();
    qtest::eventually(
        [&] {
            long now = tallied(d, inOrder);
            if (now != seen)
                moved = qtest::Clock::now();
            seen = now;
            return seen >= n || qtest::Clock::now() - moved > qtest::peerWait() ||
                   !writer.seen("CHANNEL_BROKEN").empty();
        },
        std::chrono::hours(1));
    return seen;
}

/* The channel c of a pair still carries a new link and a blocking put. */
bool channelCarries(LinkedPair &p)
{
    return define(p.a, "j") && define(p.b, "j") && ok(p.a.ask("link lj c j j", "link lj ")) &&
           ok(p.a.ask("put j after", "put j ")) && !p.b.printed("keyevent j NEW_DATA 6").empty();
}

// A reader that takes every value, slower than the writer puts them, gets
// them all, in order, over the link it had: the writer's queue toward it is
// bounded by the bytes it holds, which all of them fit.
TEST(Queues, ASlowReaderGetsEveryValueInOrderWithItsLinkIntact)
{
    struct Row {
        const char *name;
        long size, count;
        int micros; /* the reader's work on each value */
    } rows[] = {
        {"300,000 values of 64 bytes", 64, 300000, 2},
        {"100,000 values of 1 KiB", 1024, 100000, 20},
        {"2,000 values of 64 KiB", 65536, 2000, 200},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        long count = qtest::kSanitized ? row.count / 10 : row.count;
        // A bound that all the values fit, so that the reader's pace
        // cannot matter while its queue is counted right.
        std::string limit = std::to_string(count * (row.size + kWireOverhead) + (1 << 20));
        LinkedPair p({"QUORAL_DEBUG=0", "PLAIT_TCP_QUEUE_LIMIT=" + limit});
        ASSERT_TRUE(p.up);
        ASSERT_TRUE(ok(p.b.ask("tally k " + std::to_string(row.micros), "tally k ")));
        std::string answer = p.a.ask("putmany k " + std::to_string(count) + " " + std::to_string(row.size) +
                                         " nonblocking",
                                     "putmany k ", std::chrono::minutes(10));
        EXPECT_EQ(answer, "putmany k ok " + std::to_string(count));
        bool inOrder = false;
        EXPECT_EQ(awaitTally(p.b, p.a, count, &inOrder), count) << dump(*p.a.program);
        EXPECT_TRUE(inOrder);
        EXPECT_TRUE(p.a.seen("CHANNEL_BROKEN").empty()) << dump(*p.a.program);
        EXPECT_TRUE(channelCarries(p)) << dump(*p.a.program);
    }
}

// Values queued toward a stopped reader cost the writer memory close to
// their bytes on the wire, and arrive once it runs again.
TEST(Queues, ValuesQueuedForAStoppedReaderHoldMemoryCloseToTheirBytes)
{
    const long size = 64, count = qtest::kSanitized ? 20000 : 50000;
    LinkedPair p({"QUORAL_DEBUG=0", "QUORAL_TEST_PEER_WAIT_MS=60000"});
    ASSERT_TRUE(p.up);
    // A first round brings the writer's pools and heaps up to their working size.
    ASSERT_TRUE(ok(p.b.ask("tally k 0", "tally k ")));
    ASSERT_EQ(p.a.ask("putmany k 2000 64 nonblocking", "putmany k "), "putmany k ok 2000");
    bool inOrder = false;
    ASSERT_EQ(awaitTally(p.b, p.a, 2000, &inOrder), 2000);
    ASSERT_TRUE(ok(p.b.ask("tally k 0", "tally k ")));
    long before = qtest::statusKb(p.a.program->pid(), "VmRSS:");
    long grown = 0;
    {
        Stopped stopped(p.b.program->pid());
        std::string answer = p.a.ask("putmany k " + std::to_string(count) + " " + std::to_string(size) + " nonblocking",
                                     "putmany k ", std::chrono::minutes(10));
        EXPECT_EQ(answer, "putmany k ok " + std::to_string(count));
        grown = qtest::statusKb(p.a.program->pid(), "VmRSS:") - before;
    }
    long queued = count * (size + kWireOverhead);
    if (!qtest::kSanitized) {
        EXPECT_LE(grown * 1024, 4 * queued) << "grew by " << grown << " kB for " << queued << " bytes queued";
    }
    EXPECT_EQ(awaitTally(p.b, p.a, count, &inOrder), count) << dump(*p.a.program);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(p.a.seen("CHANNEL_BROKEN").empty()) << dump(*p.a.program);
}

// A reader dropped past the bound (stopped, its queue full) breaks the
// writer's channel as it is dropped, not at the collector's next pass.
TEST(Queues, ADroppedReadersChannelBreaksAtTheDrop)
{
    LinkedPair p({"QUORAL_DEBUG=0", "PLAIT_TCP_QUEUE_LIMIT=1048576"});
    ASSERT_TRUE(p.up);
    // The figures the wait is bounded by: a channel's opening here, and the
    // puts that pass the bound.
    auto start = qtest::Clock::now();
    ASSERT_TRUE(openTo(p.a, p.b, "d"));
    auto opening = qtest::Clock::now() - start;
    Stopped stopped(p.b.program->pid());
    start = qtest::Clock::now();
    // Far more than the sockets and the bound hold.
    EXPECT_EQ(p.a.ask("putmany k 20000 1024 nonblocking", "putmany k "), "putmany k ok 20000");
    auto putting = qtest::Clock::now() - start;
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(10 * (opening + putting));
    EXPECT_NE(p.a.printed("event c CHANNEL_BROKEN", limit), "")
        << "no break within " << limit.count() << " ms\n" << dump(*p.a.program);
}

}  // namespace
