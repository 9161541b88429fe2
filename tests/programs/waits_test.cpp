// Waits for peers between real brokers on loopback: blocking puts that
// cross, go round a ring or wait on a stopped peer hold up nobody; a put is
// confirmed only by every linked peer; a dead peer's purge and shut-down end
// the waits on it at once.
#include "brokers.h"
#include "linked_key.h"
#include "endpoint.h"
#include "plait.h"
#include "qorl_bundle.h"
#include "qorl_globals.h"
#include "qorl_purge.h"
#include "qorl_wire.h"
#include "quoral_test.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brokers;

/* The brokers' bound of every wait for a peer in these tests: long enough
 * for any answer on loopback, short enough that a wait which runs into it
 * fails the test within the test's own waits. */
const milliseconds kPeerWait(20000);
const std::vector<std::string> kEnv = {"QUORAL_DEBUG=4",
                                       "QUORAL_TEST_PEER_WAIT_MS=" + std::to_string(kPeerWait.count())};
/* A broker whose set-up waits give up sooner than a stuck peer recovers. */
const std::vector<std::string> kImpatient = {"QUORAL_DEBUG=4", "QUORAL_TEST_PEER_WAIT_MS=5000"};
/* Two collector cycles and a margin: a dead peer is noticed within this. */
const seconds kNoticeWait(25);

bool openTo(Driver &from, const std::string &name, const Driver &to)
{
    return ok(from.ask("open " + name + " 127.0.0.1 " + std::to_string(to.port), "open " + name + " "));
}

/* The two sums of a "putpat KEY ok VALUEMD5 METAMD5" answer, or "". */
std::string sums(const std::string &answer)
{
    std::vector<std::string> m = qtest::search(answer, "putpat \\S+ ok (\\w+ \\w+)");
    return m.empty() ? "" : m[1];
}

/* "VALUEMD5 METAMD5" of key k at d. */
std::string sumAt(Driver &d)
{
    std::string line = d.ask("sum k", "sum k ");
    std::vector<std::string> m = qtest::search(line, "sum k \\d+ \\d+ (\\w+ \\w+)");
    return m.empty() ? "" : m[1];
}

const char *kModes[] = {"", " inline"};

/* This process's own broker whose key k is linked to key k of a peer. */
struct LocalLink {
    qtest::TempDir dir;
    Driver b{0, kEnv};
    LinkedKey k;
    QUORAL_zel_c *zel = nullptr;
    bool up = false;
    LocalLink()
    {
        zel = localBroker(dir);
        up = zel != nullptr && b.up() && define(b, "k") && k.make(zel, b.port, "k");
    }
    ~LocalLink()
    {
        delete k.link;
        delete k.key;
        delete k.channel;
        if (k.bundle)
            k.bundle->release();
        delete zel;
    }
};

/* This process as a peer that takes an open's bundle set-up and answers it
 * only when told to, and never answers a channel request. */
struct LateAcceptor {
    std::mutex m;
    std::condition_variable changed;
    bool asked = false;                  /* guarded by m */
    qorlMsgBundleCreation request{};     /* guarded by m */
    struct plait_endpoint_s endpoint;
    bool made = false;
    unsigned short port = 0;

    static LateAcceptor *self(struct plait_endpoint_s *ep)
    {
        return static_cast<LateAcceptor *>(plait_endpoint_get_user_pointer(ep));
    }
    static void bundleCreation(struct plait_endpoint_s *ep, plait_buffer_t *buffer, int)
    {
        LateAcceptor *p = self(ep);
        std::lock_guard<std::mutex> g(p->m);
        if (p->asked || !p->request.get(buffer))
            return;
        p->asked = true;
        p->changed.notify_all();
    }
    static void ignore(struct plait_endpoint_s *, plait_buffer_t *, int) {}
    static int approve(void *arg, char *, struct plait_startpoint_s *sp)
    {
        plait_startpoint_bind(sp, &static_cast<LateAcceptor *>(arg)->endpoint);
        return 0;
    }

    LateAcceptor()
    {
        static plait_handler_entry_t table[16];
        for (auto &e : table)
            e = {PLAIT_HANDLER_NON_THREADED, ignore};
        table[PL_HAILING_BUNDLE_CREATION].func = bundleCreation;
        made = initTestEndpoint(&endpoint, table, 16, this);
        char *host = nullptr;
        if (made && plait_allow_attach(&port, &host, approve, this) != 0)
            port = 0;
    }
    ~LateAcceptor()
    {
        if (port)
            plait_disallow_attach(port);
        if (asked)
            plait_startpoint_destroy(&request.hailing);
        if (made)
            plait_endpoint_destroy(&endpoint);
    }
    bool awaitRequest()
    {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, qtest::peerWait(), [this] { return asked; });
    }
    /* Answers the bundle set-up. */
    bool answer()
    {
        std::lock_guard<std::mutex> g(m);
        qorlMsgBundleCreationReply reply{};
        reply.initiatorBundleId = request.bundleId;
        reply.acceptorBundleId = 1;
        snprintf(reply.url, sizeof reply.url, "x-plait://late-acceptor:1/");
        plait_buffer_t buffer;
        plait_buffer_init(&buffer, reply.size(), 0);
        reply.put(&buffer);
        return plait_send_rsr(&buffer, &request.hailing, PL_HAILING_BUNDLE_CREATION_REPLY, 1, 1) == 0;
    }
};

}  // namespace

TEST(BlockingPuts, PutsCrossingOnOneLinkAreBothConfirmed)
{
    for (const char *mode : kModes) {
        SCOPED_TRACE(*mode ? "inline" : "threaded");
        Driver a(0, kEnv), b(0, kEnv);
        ASSERT_TRUE(a.up() && b.up() && openTo(a, "c", b));
        ASSERT_TRUE(define(a, "k") && define(b, "k"));
        ASSERT_TRUE(ok(a.ask("link l c k k", "link l ")));
        for (int round = 1; round <= 3; round++) {
            SCOPED_TRACE(round);
            // Values large enough that each is still arriving when the other
            // put has begun.
            std::string size = std::to_string(4 << 20);
            a.program->send("putpat k " + size + " 10 " + std::to_string(2 * round) + mode + "\n");
            b.program->send("putpat k " + size + " 10 " + std::to_string(2 * round + 1) + mode + "\n");
            std::string fromA = sums(a.program->waitForLine("putpat k "));
            std::string fromB = sums(b.program->waitForLine("putpat k "));
            ASSERT_NE(fromA, "") << dump(*a.program);
            ASSERT_NE(fromB, "") << dump(*b.program);
            // Unordered writers: each ends with one of the two values.
            for (Driver *d : {&a, &b}) {
                std::string now = sumAt(*d);
                EXPECT_TRUE(now == fromA || now == fromB) << now;
            }
        }
    }
}

TEST(BlockingPuts, PutsIntoARingOfThreeAreConfirmed)
{
    Driver a(0, kEnv), b(0, kEnv), c(0, kEnv);
    ASSERT_TRUE(a.up() && b.up() && c.up());
    ASSERT_TRUE(openTo(a, "ab", b) && openTo(b, "bc", c) && openTo(c, "ca", a));
    for (Driver *d : {&a, &b, &c})
        ASSERT_TRUE(define(*d, "k"));
    // Links both ways: a value comes back to its broker over its other
    // link while the put still waits for acknowledgements.
    ASSERT_TRUE(ok(a.ask("link l ab k k", "link l ")));
    ASSERT_TRUE(ok(b.ask("link l bc k k", "link l ")));
    ASSERT_TRUE(ok(c.ask("link l ca k k", "link l ")));
    struct Row {
        const char *name;
        Driver *at;
        const char *command;
    } rows[] = {
        {"inline at the first", &a, "put k v1 inline"},
        {"threaded at the second", &b, "put k w22"},
        {"inline at the third", &c, "put k x333 inline"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.at->ask(row.command, "put k "), "put k ok") << dump(*row.at->program);
    }
    // Each value reached the other two (values of puts this close together
    // may still chase each other round a ring, so no final value is asked).
    for (Driver *d : {&a, &b})
        EXPECT_NE(d->printed("keyevent k NEW_DATA 5"), "") << dump(*d->program);
}

TEST(BlockingPuts, APutWaitingOnAStoppedPeerHoldsUpNeitherArrivalsNorAttaches)
{
    Driver a(0, kEnv), b(0, kEnv), stopped(0, kEnv);
    Driver fresh(0, kImpatient);
    ASSERT_TRUE(a.up() && b.up() && stopped.up() && fresh.up());
    ASSERT_TRUE(openTo(a, "ab", b) && openTo(a, "as", stopped));
    for (Driver *d : {&a, &b, &stopped})
        ASSERT_TRUE(define(*d, "k"));
    ASSERT_TRUE(ok(a.ask("link l1 ab k k", "link l1 ")));
    ASSERT_TRUE(ok(a.ask("link l2 as k k", "link l2 ")));

    // Normal case: both peers confirm.
    EXPECT_EQ(a.ask("put k one inline", "put k "), "put k ok");
    ASSERT_NE(stopped.program->waitForLine("keyevent k NEW_DATA 4"), "");

    stopProcess(stopped.program->pid());
    a.program->send("pput k two inline\n");
    ASSERT_NE(b.program->waitForLine("keyevent k NEW_DATA 4"), "");
    // A value coming back lands on the runtime's handler thread, and a
    // fresh broker's attach is answered, while the put still waits.
    EXPECT_EQ(b.ask("put k three inline nonblocking", "put k "), "put k ok");
    EXPECT_NE(a.program->waitForLine("keyevent k NEW_DATA 6"), "") << dump(*a.program);
    EXPECT_TRUE(openTo(fresh, "fa", a)) << dump(*fresh.program);
    EXPECT_TRUE(a.seen("put k failed").empty());
    // The stopped peer never confirmed: stored here, not confirmed there.
    EXPECT_EQ(a.program->waitForLine("put k "), "put k failed");
    kill(stopped.program->pid(), SIGCONT);
}

TEST(BlockingPuts, APutNoPeerCouldConfirmFails)
{
    Driver a(0, kEnv), b(0, kEnv);
    ASSERT_TRUE(a.up() && b.up() && openTo(a, "c", b));
    ASSERT_TRUE(define(a, "k") && define(b, "k"));
    ASSERT_TRUE(ok(a.ask("link l c k k", "link l ")));
    EXPECT_EQ(a.ask("put k one", "put k "), "put k ok");
    b.program->kill();
    // Sends until one fails and closes the channel; the link stays until
    // the collector purges the bundle.  (Sends answer at once until the
    // peer's reset has come, however long that takes.)
    bool closed = false;
    for (auto deadline = qtest::Clock::now() + kPeerWait; !closed && qtest::Clock::now() < deadline;) {
        a.ask("put k two nonblocking", "put k ");
        closed = !a.seen("has closed.").empty();
    }
    ASSERT_TRUE(closed) << dump(*a.program);
    // Unless the collector has purged the link meanwhile, its peer cannot
    // confirm the put.
    // (The purge unlists the link before the channel's callback has told
    // of it, so the put may answer first: the event may come after.)
    std::string answer = a.ask("put k three", "put k ");
    if (answer == "put k ok")
        EXPECT_TRUE(!a.seen("event c CHANNEL_BROKEN").empty() ||
                    !a.program->waitForLine("event c CHANNEL_BROKEN", qtest::peerWait()).empty())
            << dump(*a.program);
    else
        EXPECT_EQ(answer, "put k failed");
    EXPECT_EQ(valueOf(a, "k"), "three");
}

TEST(Purges, AKilledPeerEndsTheWaitsOnItAtOnce)
{
    struct Row {
        const char *name;
        const char *command, *answer;
    } rows[] = {
        {"blocking put", "pput k two", "put k "},
        {"remote commit", "bg commit l2", "commit l2 "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The full bound for every wait: only the purge can end them early.
        Driver a, b, dead;
        ASSERT_TRUE(a.up() && b.up() && dead.up());
        ASSERT_TRUE(openTo(a, "ab", b) && openTo(a, "ad", dead));
        for (Driver *d : {&a, &b, &dead})
            ASSERT_TRUE(define(*d, "k"));
        ASSERT_TRUE(ok(a.ask("link l1 ab k k", "link l1 ")));
        ASSERT_TRUE(ok(a.ask("link l2 ad k k", "link l2 ")));
        stopProcess(dead.program->pid());
        a.program->send(std::string(row.command) + "\n");
        ASSERT_NE(a.ask("ping", "pong"), "");
        dead.program->kill();
        EXPECT_EQ(a.program->waitForLine(row.answer, kNoticeWait), row.answer + std::string("failed"))
            << dump(*a.program);
        EXPECT_NE(a.printed("event ad CHANNEL_BROKEN", kNoticeWait), "");
        // The other peer is served as before.
        EXPECT_EQ(a.ask("put k three", "put k "), "put k ok");
        EXPECT_EQ(valueOf(b, "k"), "three");
    }
}

TEST(ShutDown, EndsTheWaitsInFlightAndPrintsLast)
{
    struct Row {
        const char *name;
        const char *command, *answer;
        bool atLive;         /* where the line showing the wait has begun appears */
        const char *waiting; /* that line */
        bool answerFirst;    /* the answer comes before "Shutting down Plait" */
    } rows[] = {
        {"blocking put", "pput k two", "put k failed", true, "keyevent k NEW_DATA 4", false},
        {"remote commit", "bg commit l", "commit l failed", false, "After linkOperationMutex lock", false},
        {"link", "bg link l2 c k2 k2", "link l2 failed", false, "link: Before RSR", false},
        {"open", "popen c2 127.0.0.1 PORT", "open c2 failed", false, "attachToHailingServer x-plait", false},
        {"request called back later", "request l always nonblocking 100", "linkevent l 0 0", false,
         "request l status 1", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Driver a, stopped, other, live;
        ASSERT_TRUE(a.up() && stopped.up() && other.up() && live.up());
        ASSERT_TRUE(openTo(a, "c", stopped) && openTo(a, "cl", live));
        ASSERT_TRUE(define(a, "k") && define(stopped, "k") && define(live, "k") && define(a, "k2"));
        ASSERT_TRUE(ok(a.ask("link l c k k", "link l ")));
        ASSERT_TRUE(ok(a.ask("link ll cl k k", "link ll ")));
        stopProcess(stopped.program->pid());
        stopProcess(other.program->pid());
        std::string command = row.command;
        size_t port = command.find("PORT");
        if (port != std::string::npos)
            command.replace(port, 4, std::to_string(other.port));
        a.program->send(command + "\n");
        Driver &shows = row.atLive ? live : a;
        ASSERT_NE(shows.program->waitForLine(row.waiting), "") << dump(*shows.program);
        EXPECT_NE(a.ask("shutdown", "shutdown done"), "") << dump(*a.program);
        EXPECT_NE(a.printed(row.answer), "") << dump(*a.program);
        // Nothing of the library's follows its last line.
        std::vector<std::string> lines = a.program->lines();
        size_t last = lines.size();
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].find("Shutting down Plait") != std::string::npos)
                last = i;
        ASSERT_LT(last, lines.size()) << dump(*a.program);
        if (row.answerFirst) {
            auto answered = std::find(lines.begin(), lines.end(), row.answer);
            EXPECT_LT(answered - lines.begin(), (long)last) << dump(*a.program);
        }
        EXPECT_NE(a.ask("quit", "bye"), "");
        lines = a.program->lines();
        for (size_t i = last + 1; i < lines.size(); i++)
            EXPECT_TRUE(lines[i] == row.answer || lines[i] == "shutdown done" || lines[i] == "bye") << lines[i];
        kill(stopped.program->pid(), SIGCONT);
        kill(other.program->pid(), SIGCONT);
    }
}

TEST(BlockingPuts, DeliveriesDuringUnlinkAndRelinkSeeWholeDigests)
{
    LocalLink l;
    ASSERT_TRUE(l.up);
    Driver &b = l.b;
    LinkedKey &k = l.k;
    // Puts go on while the link is taken down and made again: each reads the
    // peer's digest the make-link reply writes.  Blocking puts keep pace
    // with the peer.
    std::atomic<bool> stop(false);
    std::atomic<int> puts(0);
    std::thread putter([&] {
        char value[] = "v";
        while (!stop.load()) {
            int size = sizeof value;
            QUORAL_zelKey_c::status_t status;
            k.key->put(value, &size, &status, QUORAL_zelKey_c::KEY_BLOCKING, QUORAL_zelKey_c::TRIGGER_NON_THREADED);
            puts++;
        }
    });
    // The relinking starts once the putter is going, so the two overlap
    // even where the putter's thread is slow to be scheduled.
    auto begun = std::chrono::steady_clock::now();
    while (puts.load() == 0 && std::chrono::steady_clock::now() - begun < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (puts.load() == 0) {
        stop = true;
        putter.join();
        FAIL() << "no put returned";
    }
    int relinked = 0;
    for (int i = 0; i < 20; i++) {
        delete k.link;
        k.link = k.channel->link(k.key, &k.id, nullptr);
        if (k.link)
            relinked++;
    }
    stop = true;
    putter.join();
    EXPECT_EQ(relinked, 20);
    // The last link carries a confirmed value.
    char value[] = "last";
    int size = sizeof value;
    QUORAL_zelKey_c::status_t status;
    k.key->put(value, &size, &status, QUORAL_zelKey_c::KEY_BLOCKING, QUORAL_zelKey_c::TRIGGER_THREADED);
    EXPECT_EQ(status, QUORAL_zelKey_c::KEY_OK);
    EXPECT_EQ(valueOf(b, "k"), "last");
}

namespace {

/* The removal a test starts from inside a blocking delivery, between its
 * look at the channel buffer and its acknowledgement token. */
std::thread *g_removal = nullptr;
qorlBundle_c *g_removalBundle = nullptr;

void removeFromWithin(qorlChannelBuffer_c *buffer)
{
    if (g_removal)
        return;
    md5Key_c hash = buffer->localKeyHash;
    g_removal = new std::thread([hash] { removeChannelBufferFromBundleAndActiveKeyManager(g_removalBundle, hash); });
    /* The removal is let finish here if it can (it may have to wait for
     * this delivery instead). */
    qtest::eventually([buffer] { return buffer->isRemoved(); }, std::chrono::milliseconds(500));
}

}  // namespace

TEST(BlockingPuts, APutMeetingTheRemovalOfItsLinkEndsWithTheRemoval)
{
    LocalLink l;
    ASSERT_TRUE(l.up);
    Driver &b = l.b;
    LinkedKey &k = l.k;
    char value[] = "v";
    int size = sizeof value;
    QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
    k.key->put(value, &size, &status, QUORAL_zelKey_c::KEY_BLOCKING, QUORAL_zelKey_c::TRIGGER_THREADED);
    EXPECT_EQ(status, QUORAL_zelKey_c::KEY_OK) << "the peer confirms while it runs";
    {
        // The peer answers nothing; the link is removed (as a purge of its
        // channel does) while a blocking put is on its way: the removal ends
        // the put's wait, which does not run into its bound.
        Stopped stopped(b.program->pid());
        g_removalBundle = k.bundle;
        g_qorlBeforeAcknowledgeToken = removeFromWithin;
        auto start = qtest::Clock::now();
        k.key->put(value, &size, &status, QUORAL_zelKey_c::KEY_BLOCKING, QUORAL_zelKey_c::TRIGGER_THREADED);
        long tookMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(qtest::Clock::now() - start).count();
        g_qorlBeforeAcknowledgeToken = nullptr;
        ASSERT_NE(g_removal, nullptr);
        g_removal->join();
        delete g_removal;
        g_removal = nullptr;
        EXPECT_EQ(status, QUORAL_zelKey_c::KEY_FAILED);
        EXPECT_LT(tookMs, (long)qtest::peerWait().count() / 2);
    }
}

// ---- operations that meet the removal of what they wait on as they start ----------------

namespace {

/* A link callback's record of remote request outcomes. */
struct RequestsDone {
    std::atomic<int> ended{0};
    std::atomic<int> failed{0};
};

void countRequestDone(QUORAL_zelLink_c::QUORAL_linkEvent_t event, QUORAL_zelLink_c *, QUORAL_zelLink_c::status_t status,
                      void *data)
{
    if (event != QUORAL_zelLink_c::REMOTE_REQUEST_DONE)
        return;
    RequestsDone *done = static_cast<RequestsDone *>(data);
    if (status == QUORAL_zelLink_c::LINK_FAILED)
        done->failed++;
    done->ended++;
}

/* The removal a row makes from within an operation, once the operation has
 * found its bundle and before it makes its token: run on a thread of its
 * own (as a peer's message or the collector would) and awaited. */
std::function<void(qorlBundle_c *)> g_removeWhileStarting;

void removeWhileStarting(qorlBundle_c *bundle, qorlChannelBuffer_c *)
{
    if (!g_removeWhileStarting)
        return;
    std::function<void(qorlBundle_c *)> removal;
    std::swap(removal, g_removeWhileStarting);
    bundle->ref();
    std::thread remover([&] { removal(bundle); });
    remover.join();
    bundle->release();
}

long msSince(qtest::Clock::time_point start)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(qtest::Clock::now() - start).count();
}

/* Deletes link on a thread of its own: false when that has not returned
 * within half the peer wait (the thread is then left to it). */
bool deletedAtOnce(QUORAL_zelLink_c *link)
{
    auto deleted = std::make_shared<std::promise<void>>();
    std::future<void> done = deleted->get_future();
    std::thread([link, deleted] {
        delete link;
        deleted->set_value();
    }).detach();
    return done.wait_for(qtest::peerWait() / 2) == std::future_status::ready;
}

}  // namespace

TEST(Removals, AnOperationWhoseLinkGoesAsItStartsEndsAtOnce)
{
    // Each operation finds its bundle and channel buffer; then, before it
    // has made the token or listed the call that a removal ends, the
    // channel is closed or the bundle purged.  The operation fails at once
    // (a request with LINK_FAILED, called back once) and the link deletes
    // at once: nothing waits for a reply the peer will never send.
    struct Row {
        const char *name;
        bool purgeBundle; /* else the channel is closed */
        std::function<bool(LinkedKey &, RequestsDone &)> operation; /* true: it failed as it should */
    } rows[] = {
        {"non-blocking request, channel closed", false,
         [](LinkedKey &k, RequestsDone &done) {
             QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_FAILED;
             k.link->requestRemote(QUORAL_zelLink_c::REQUEST_ALWAYS, &status, QUORAL_zelLink_c::LINK_NON_BLOCKING,
                                   600);
             return status == QUORAL_zelLink_c::LINK_OK &&
                    qtest::eventually([&] { return done.ended.load() == 1; }, qtest::peerWait() / 2) &&
                    done.failed.load() == 1;
         }},
        {"blocking request, channel closed", false,
         [](LinkedKey &k, RequestsDone &) {
             QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_OK;
             k.link->requestRemote(QUORAL_zelLink_c::REQUEST_ALWAYS, &status, QUORAL_zelLink_c::LINK_BLOCKING, 600);
             return status == QUORAL_zelLink_c::LINK_FAILED;
         }},
        {"blocking request, bundle purged", true,
         [](LinkedKey &k, RequestsDone &) {
             QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_OK;
             k.link->requestRemote(QUORAL_zelLink_c::REQUEST_ALWAYS, &status, QUORAL_zelLink_c::LINK_BLOCKING, 600);
             return status == QUORAL_zelLink_c::LINK_FAILED;
         }},
        {"link, bundle purged", true,
         [](LinkedKey &k, RequestsDone &) {
             // A second key over the same channel.
             QUORAL_zelKeyId_c id;
             id.setName((std::string(k.id.getName()) + "x").c_str());
             QUORAL_zel_c::status_t defined;
             QUORAL_zelKey_c *key = g_qorlPersonalZEL->define(&id, nullptr, &defined);
             QUORAL_zelLink_c *link = key ? k.channel->link(key, &id, nullptr) : nullptr;
             bool failed = key != nullptr && link == nullptr;
             delete link;
             delete key;
             return failed;
         }},
        {"remote commit, bundle purged", true,
         [](LinkedKey &k, RequestsDone &) {
             QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_OK;
             k.link->commitRemote(&status);
             return status == QUORAL_zelLink_c::LINK_FAILED;
         }},
    };
    qtest::TempDir dir;
    Driver b(0, kEnv);
    ASSERT_TRUE(b.up());
    QUORAL_zel_c *zel = localBroker(dir);
    ASSERT_NE(zel, nullptr);
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A key of its own, linked over a channel of its own.
        std::string name = "k" + std::to_string(n++);
        LinkedKey k;
        ASSERT_TRUE(define(b, name));
        ASSERT_TRUE(k.make(zel, b.port, name.c_str()));
        RequestsDone done;
        k.link->trigger(countRequestDone, &done);
        {
            // The peer answers nothing while the operation runs.
            Stopped stopped(b.program->pid());
            int channelId = k.link->getChannelId();
            bool purgeBundle = row.purgeBundle;
            g_removeWhileStarting = [purgeBundle, channelId](qorlBundle_c *bundle) {
                if (purgeBundle)
                    purgeStandardBundle(bundle->localId, 0);
                else
                    purgeStandardChannelAndItsChannelBuffers(bundle->localId, channelId, 0);
            };
            g_qorlBeforePeerWaitListed = removeWhileStarting;
            auto start = qtest::Clock::now();
            bool failed = row.operation(k, done);
            g_qorlBeforePeerWaitListed = nullptr;
            EXPECT_FALSE(g_removeWhileStarting) << "the operation never came to its token";
            g_removeWhileStarting = nullptr;
            EXPECT_TRUE(failed);
            EXPECT_LT(msSince(start), (long)qtest::peerWait().count() / 2);
            ASSERT_TRUE(deletedAtOnce(k.link)) << "deleting the link waits";
            k.link = nullptr;
            EXPECT_LE(done.ended.load(), 1);
        }
        delete k.key;
        delete k.channel;
        k.bundle->release();
    }
    delete zel;
}

TEST(Removals, RequestsRacingTheirChannelsCloseAllEndAndTheirLinksDelete)
{
    // Non-blocking requests started while another thread closes their
    // channel, all on one processor so that the two interleave at every
    // step: each request ends once, and each link deletes, within bounds.
    // (The peer prints no traces: nothing reads them while the trials run.)
    Driver b(0, {"QUORAL_TEST_PEER_WAIT_MS=20000"});
    ASSERT_TRUE(b.up() && define(b, "k"));
    qtest::TempDir dir;
    QUORAL_zel_c *zel = localBroker(dir);
    ASSERT_NE(zel, nullptr);
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    QUORAL_zelKeyId_c id;
    id.setName("k");
    QUORAL_zel_c::status_t defined;
    QUORAL_zelKey_c *key = zel->define(&id, nullptr, &defined);
    ASSERT_NE(key, nullptr);
    const int trials = 300;
    int started = 0, made = 0;
    RequestsDone done;
    for (int trial = 0; trial < trials && !HasFailure(); trial++) {
        SCOPED_TRACE(trial);
        QUORAL_zelChannel_c *channel = openLocalChannel(zel, b.port);
        ASSERT_NE(channel, nullptr);
        QUORAL_zelLink_c *link = channel->link(key, &id, nullptr);
        if (link == nullptr) {
            delete channel;
            continue;
        }
        made++;
        link->trigger(countRequestDone, &done);
        std::atomic<bool> go{false};
        std::thread closer([&] {
            while (!go.load())
                std::this_thread::yield();
            // Closing the application's channel purges the link's
            // channel buffer (and tells the peer).
            purgeStandardChannelAndItsChannelBuffers(channel->getBundleId(), channel->getChannelId(), 1);
        });
        QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_FAILED;
        go = true;
        link->requestRemote(QUORAL_zelLink_c::REQUEST_ALWAYS, &status, QUORAL_zelLink_c::LINK_NON_BLOCKING, 600);
        if (status == QUORAL_zelLink_c::LINK_OK)
            started++;
        closer.join();
        ASSERT_TRUE(deletedAtOnce(link)) << "deleting the link waits";
        delete channel;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_GT(made, trials / 2);
    // Every request started ended, each once (a link is deleted only once
    // its requests can no longer call it back).
    EXPECT_EQ(done.ended.load(), started);
    delete key;
    delete zel;
}

/* An open's whole set-up ends within its bound: a peer that answers the
 * bundle set-up late and never answers the channel request leaves the
 * channel phase only what remains of the open's wait. */
TEST(Opens, ASetUpAnsweredLateAndAChannelNeverAnsweredEndWithinTheOpensBound)
{
    /* The peer answers the set-up late, but well within the open's wait;
     * the open must end at that wait, half the lateness before the end of
     * another whole wait for the channel. */
    const long waitMs = qtest::kSanitized ? 6000 : 4000, lateMs = qtest::kSanitized ? 5000 : 3000;
    Driver opener(0, {"QUORAL_DEBUG=0", "QUORAL_TEST_PEER_WAIT_MS=" + std::to_string(waitMs)});
    ASSERT_TRUE(opener.up());
    ASSERT_EQ(globus_module_activate(&plait_module), GLOBUS_SUCCESS);
    plait_enable_fault_tolerance([](void *, int) { return 0; }, nullptr);
    LateAcceptor peer;
    ASSERT_NE(peer.port, 0);

    auto start = std::chrono::steady_clock::now();
    opener.program->send("open c1 127.0.0.1 " + std::to_string(peer.port) + "\n");
    ASSERT_TRUE(peer.awaitRequest()) << "no bundle set-up came";
    /* The open waits for the answer meanwhile. */
    auto answerAt = start + std::chrono::milliseconds(lateMs);
    auto beforeAnswer = std::chrono::duration_cast<milliseconds>(answerAt - std::chrono::steady_clock::now());
    EXPECT_EQ(opener.printed("open c1 ", std::max(beforeAnswer, milliseconds(0))), "");
    ASSERT_TRUE(peer.answer());
    /* Ended at the open's bound, well before another whole wait for the
     * channel would end. */
    std::string ended = opener.printed("open c1 ", milliseconds(waitMs + lateMs));
    long tookMs = (long)std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(ended.find("failed"), std::string::npos) << ended;
    EXPECT_LT(tookMs, waitMs + lateMs / 2);
    opener.program->send("quit\n");
}
