// The communication layer inside one process: the id generator, the bundle
// lookups and their state filters, counted lifetimes across a purge, the
// landing key of a channel buffer, and the ends of a channel set-up's wait.
#include "capture.h"
#include "keytool_md5_hashtable_treedir.h"
#include "qorl_comm.h"
#include "qorl_globals.h"
#include "qorl_init.h"
#include "qorl_process.h"
#include "qorl_wire.h"
#include "quoral_test.h"

#include "../../plait/src/pl_internal.h"

#include <globus_common.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

class CommTest : public ::testing::Test {
protected:
    // Runs once per process because of the static flag, and shares the runtime activation, the ID
    // generator seed and the global communication manager with every test of the suite.
    static void SetUpTestSuite()
    {
        static bool done = false;
        if (done)
            return;
        // The flag is set before the assertions, so a failing step is not tried again by a later
        // suite that shares this set-up.
        done = true;
        /* Active for the rest of the process: the runtime is activated
         * once (later suites only add activations of their own). */
        ASSERT_EQ(globus_module_activate(&plait_module), 0);
        qorlInitNewIDGenerator();
        // Another suite may already have made the global manager; it is created and initialised
        // only when none exists yet.
        if (!g_qorlCommunicationManager) {
            ASSERT_NE(qorlCommunicationManagerInit(), nullptr);
            ASSERT_EQ(g_qorlCommunicationManager->init(), qorlCommunicationManager_c::COMM_OK);
        }
    }

    /* A new bundle in the dictionary with the given states and URL; the
     * caller's reference is dropped (the dictionary keeps its own). */
    static int addBundle(const char *url, int readiness, int health)
    {
        // createBundle fills id and hands back a bundle that carries the caller's reference; the
        // states are then written directly on it.
        int id = 0;
        qorlBundle_c *b = g_qorlCommunicationManager->createBundle(&id, url);
        b->readiness = readiness;
        b->health = health;
        b->release();
        return id;
    }

    // removeBundle unlists the bundle and passes it out in b with a reference, which is dropped
    // here; for an id that is not listed, b stays null and nothing is released.
    static void purgeBundle(int id)
    {
        qorlBundle_c *b = nullptr;
        g_qorlCommunicationManager->removeBundle(id, b, QORL_TAKE_LOCK);
        if (b)
            b->release();
    }
};

// IDs for bundles and channels come from one counter seeded with the time in seconds; for example,
// seeded at 1000, the calls give 1000 and 1001, the bundle gets 1002 and the channel 1003.
TEST_F(CommTest, IdsComeFromOneCounterSeededWithTheTime)
{
    double before = qorlGetTimeInSecs();
    qorlInitNewIDGenerator();
    double after = qorlGetTimeInSecs();
    int first = qorlGenerateNewID();
    // The seed is whole seconds, so the first id lies between the truncated clock readings taken
    // before and after seeding.
    EXPECT_GE(first, (int)before);
    EXPECT_LE(first, (int)after);
    EXPECT_EQ(qorlGenerateNewID(), first + 1);
    int id = 0;
    qorlBundle_c *b = g_qorlCommunicationManager->createBundle(&id);
    EXPECT_EQ(id, first + 2);
    int channelId = 0;
    qorlChannel_c *c = b->createChannel(&channelId);
    EXPECT_EQ(channelId, first + 3);
    c->release();
    // The channel is purged through its bundle while the test still holds the bundle, and only
    // then is the bundle released and purged.
    purgeStandardChannelAndItsChannelBuffers(b, channelId, 0);
    b->release();
    purgeBundle(id);
}

TEST_F(CommTest, LookupsFilterByReadinessAndHealth)
{
    // Each row gives the expected answer of the three lookup kinds: any bundle matches, a
    // functioning one excludes defunct, and ready-functioning also needs readiness.
    struct Row {
        const char *name;
        int readiness, health;
        bool any, functioning, readyFunctioning;
    } rows[] = {
        {"new", qorlBundle_c::BUNDLE_NOT_READY, qorlBundle_c::BUNDLE_FUNCTIONING, true, true, false},
        {"ready", qorlBundle_c::BUNDLE_READY, qorlBundle_c::BUNDLE_FUNCTIONING, true, true, true},
        {"defunct", qorlBundle_c::BUNDLE_NOT_READY, qorlBundle_c::BUNDLE_DEFUNCT, true, false, false},
        {"ready but defunct", qorlBundle_c::BUNDLE_READY, qorlBundle_c::BUNDLE_DEFUNCT, true, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string url = std::string("x-plait://lookup-") + row.name + ":1/";
        int id = addBundle(url.c_str(), row.readiness, row.health);
        qorlCommunicationManager_c *m = g_qorlCommunicationManager;
        struct Probe {
            bool expect;
            qorlBundle_c *got;
        } probes[6];
        // Probes 0 to 2 look up by id and 3 to 5 by URL; every bundle found carries a reference
        // that is released below.
        m->findBundle(id, probes[0].got, QORL_TAKE_LOCK);
        m->findFunctioningBundle(id, probes[1].got, QORL_TAKE_LOCK);
        m->findReadyFunctioningBundle(id, probes[2].got, QORL_TAKE_LOCK);
        m->findBundle(url.c_str(), probes[3].got, QORL_TAKE_LOCK);
        m->findFunctioningBundle(url.c_str(), probes[4].got, QORL_TAKE_LOCK);
        m->findReadyFunctioningBundle(url.c_str(), probes[5].got, QORL_TAKE_LOCK);
        bool expect[6] = {row.any, row.functioning, row.readyFunctioning,
                          row.any, row.functioning, row.readyFunctioning};
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(probes[i].got != nullptr, expect[i]) << "probe " << i;
            if (probes[i].got) {
                EXPECT_EQ(probes[i].got->localId, id);
                probes[i].got->release();
            }
        }
        // Once purged, the id is found by no lookup.
        purgeBundle(id);
        qorlBundle_c *gone = nullptr;
        m->findBundle(id, gone, QORL_TAKE_LOCK);
        EXPECT_EQ(gone, nullptr);
    }
}

TEST_F(CommTest, UrlLookupAnswersOnlyTheFirstMatch)
{
    const char *url = "x-plait://twice:2/";
    // Both bundles share one URL, so a URL lookup has two candidates and answers with whichever
    // comes first in iteration order.
    int a = addBundle(url, qorlBundle_c::BUNDLE_READY, qorlBundle_c::BUNDLE_FUNCTIONING);
    int b = addBundle(url, qorlBundle_c::BUNDLE_READY, qorlBundle_c::BUNDLE_FUNCTIONING);
    /* Iteration runs bucket by bucket (id modulo 1021). */
    int first = (a % 1021) < (b % 1021) ? a : b;
    qorlBundle_c *firstBundle = nullptr;
    // For example, ids 2050 and 2051 fall in buckets 8 and 9, so 2050 is first.
    g_qorlCommunicationManager->findBundle(first, firstBundle, QORL_TAKE_LOCK);
    ASSERT_NE(firstBundle, nullptr);
    // Only the first match is made defunct; the second stays ready and functioning.
    firstBundle->markDefunct();
    firstBundle->release();

    qorlBundle_c *found = nullptr;
    g_qorlCommunicationManager->findFunctioningBundle(url, found, QORL_TAKE_LOCK);
    // A functioning lookup finds nothing even though the second bundle qualifies: the state filter
    // applies to the first URL match only.
    EXPECT_EQ(found, nullptr);
    g_qorlCommunicationManager->findBundle(url, found, QORL_TAKE_LOCK);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->localId, first);
    found->release();
    purgeBundle(a);
    purgeBundle(b);
}

// A purge unlists the channel and clears its readiness, but the object lives on while a reference
// is held; its deletion notice is printed only at the last release.
TEST_F(CommTest, APurgedChannelLivesUntilItsLastReferenceIsDropped)
{
    int bundleId = addBundle("x-plait://held:3/", qorlBundle_c::BUNDLE_READY, qorlBundle_c::BUNDLE_FUNCTIONING);
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findBundle(bundleId, bundle, QORL_TAKE_LOCK);
    ASSERT_NE(bundle, nullptr);
    int channelId = 0;
    qorlChannel_c *held = bundle->createChannel(&channelId);
    ASSERT_NE(held, nullptr);
    held->ready = 1;

    // Standard output is captured so the deletion notice can be looked for.
    qtest::CaptureFd out(1);
    // The purge returns 1 when it removed the channel; the second purge below returns 0 because
    // the channel is no longer listed.
    EXPECT_EQ(purgeStandardChannelAndItsChannelBuffers(bundleId, channelId, 1), 1);
    /* Unlisted, not ready, but still usable by the holder. */
    qorlChannel_c *again = nullptr;
    bundle->findChannel(channelId, again, QORL_TAKE_LOCK);
    EXPECT_EQ(again, nullptr);
    EXPECT_FALSE(held->isReady());
    EXPECT_EQ(held->localId, channelId);
    /* A second purge of the same channel is harmless. */
    EXPECT_EQ(purgeStandardChannelAndItsChannelBuffers(bundleId, channelId, 1), 0);
    std::string before = out.finish();
    // No deletion notice while the test still holds its reference.
    EXPECT_EQ(before.find("Deleted Channel:"), std::string::npos) << before;

    qtest::CaptureFd out2(1);
    held->release();
    std::string after = out2.finish();
    // The notice appears once the held reference, the last one, is dropped.
    EXPECT_NE(after.find("QUORAL: Deleted Channel: " + std::to_string(channelId) + "\n"), std::string::npos)
        << after;
    bundle->release();
    purgeBundle(bundleId);
}

// A channel buffer's init makes a landing key in the store; when the store's tmp directory cannot
// be made, init returns 1 and leaves no landing key.
TEST_F(CommTest, AChannelBufferWithoutALandingKeyRefusesToBeSetUp)
{
    qtest::TempDir dir;
    struct Row {
        const char *name;
        std::string root;
        int result;
    } rows[] = {
        {"store that can make tmp", dir.file("store"), 0},
        {"store whose tmp cannot be made", dir.file("file-not-dir"), 1},
    };
    // A plain file at the second root makes creating tmp beneath it fail.
    qtest::writeFile(dir.file("file-not-dir"), "x");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        keyToolManager_c store(row.root.c_str());
        qorlChannelBuffer_c *buffer = new qorlChannelBuffer_c();
        md5Key_c hash = md5Key_c::of("k", 1);
        qtest::CaptureFd out(1);
        EXPECT_EQ(buffer->init(hash, nullptr, nullptr, nullptr, nullptr, 0, 0, 0,
                               qorlChannelBuffer_c::CHANNEL_TYPE_STANDARD, &store),
                  row.result);
        out.finish();
        // A landing key exists exactly when init returned 0.
        EXPECT_EQ(buffer->landingKey != nullptr, row.result == 0);
        md5Key_c landing;
        if (buffer->landingKey)
            landing = buffer->landingKey->getKeyId();
        buffer->release();
        if (row.result == 0) {
            // The landing key id is read before the release, because after it the key is no longer
            // in the store's memory.
            EXPECT_EQ(store.lookup(landing), nullptr); /* dropped from memory with its buffer */
        }
    }
}

/* A buffer holding message m as a handler receives it. */
template <class M>
plait_buffer_t received(M &m)
{
    // The buffer is sized by m.size(), so put fits the whole message.
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, m.size(), 0);
    m.put(&buffer);
    plait_base_segment_t *seg = buffer->current_base_segment;
    // The read limit is set at the end of the written data and the cursor is rewound past the
    // reserved header, so a handler reads exactly what put wrote.
    seg->read_limit = seg->current;
    seg->current = seg->storage + buffer->reserved_header_size;
    return buffer;
}

// A creation reply is taken only by a bundle that was initiated here, is not yet ready and is
// functioning; in every other row the remote id and readiness stay as they were.
TEST_F(CommTest, ABundleCreationReplyReachesOnlyABundleWaitingForIt)
{
    struct Row {
        const char *name;
        int locallyInitiated;
        int readiness;
        int health;
        bool taken;
    } rows[] = {
        {"initiated and waiting", 1, qorlBundle_c::BUNDLE_NOT_READY, qorlBundle_c::BUNDLE_FUNCTIONING, true},
        {"accepted, not initiated here", 0, qorlBundle_c::BUNDLE_NOT_READY, qorlBundle_c::BUNDLE_FUNCTIONING, false},
        {"already ready", 1, qorlBundle_c::BUNDLE_READY, qorlBundle_c::BUNDLE_FUNCTIONING, false},
        {"timed out", 1, qorlBundle_c::BUNDLE_NOT_READY, qorlBundle_c::BUNDLE_DEFUNCT, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int id = addBundle("x-plait://reply:4/", row.readiness, row.health);
        qorlBundle_c *b = nullptr;
        g_qorlCommunicationManager->findBundle(id, b, QORL_TAKE_LOCK);
        ASSERT_NE(b, nullptr);
        b->locallyInitiated = row.locallyInitiated;
        // 55 marks an untouched remote id; a reply that is taken overwrites it with 77.
        b->remoteId = 55;

        qorlMsgBundleCreationReply reply;
        reply.initiatorBundleId = id;
        reply.acceptorBundleId = 77;
        snprintf(reply.url, sizeof reply.url, "%s", "x-plait://peer:5/");
        plait_buffer_t buffer = received(reply);
        qorl_PL_bundleCreationReplyHandler(nullptr, &buffer, 1);

        EXPECT_EQ(b->remoteId.load(), row.taken ? 77 : 55);
        // Readiness comes either from the taken reply or from the row's starting state.
        EXPECT_EQ(b->isReady(), row.taken || row.readiness == qorlBundle_c::BUNDLE_READY);
        b->release();
        purgeBundle(id);
    }
}

// The first reply makes the channel ready with peer 900; a second reply for the same channel,
// naming 901, leaves 900 in place.
TEST_F(CommTest, ACreateChannelReplyNeverReplacesAReadyChannelsPeer)
{
    int id = addBundle("x-plait://chan:6/", qorlBundle_c::BUNDLE_READY, qorlBundle_c::BUNDLE_FUNCTIONING);
    qorlBundle_c *b = nullptr;
    g_qorlCommunicationManager->findBundle(id, b, QORL_TAKE_LOCK);
    ASSERT_NE(b, nullptr);
    int channelId = 0;
    qorlChannel_c *c = b->createChannel(&channelId);
    ASSERT_NE(c, nullptr);

    qorlMsgCreateReplyNewChannel reply;
    reply.initiatorBundleId = id;
    reply.initiatorChannelId = channelId;
    reply.acceptorChannelId = 900;
    plait_startpoint_set_null(&reply.channel);
    plait_buffer_t first = received(reply);
    qorl_PL_createReplyNewChannelHandler(nullptr, &first, 1);
    EXPECT_TRUE(c->isReady());
    EXPECT_EQ(c->remoteId.load(), 900);

    reply.acceptorChannelId = 901;
    plait_buffer_t second = received(reply);
    qorl_PL_createReplyNewChannelHandler(nullptr, &second, 1);
    EXPECT_EQ(c->remoteId.load(), 900);
    c->release();
    purgeStandardChannelAndItsChannelBuffers(b, channelId, 0);
    b->release();
    purgeBundle(id);
}

// qorlStartpointOfAnotherProcess compares a held startpoint with a received one; without a
// protocol module the bound startpoint is null and the test is skipped.
TEST_F(CommTest, OnlyAStartpointOfAnotherProcessTellsOfARestart)
{
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    struct plait_endpoint_s endpoint;
    ASSERT_EQ(plait_endpoint_init(&endpoint, &attr), 0);
    struct plait_startpoint_s held;
    plait_startpoint_bind(&held, &endpoint);
    if (plait_startpoint_is_null(&held)) {
        plait_endpoint_destroy(&endpoint);
        plait_endpointattr_destroy(&attr);
        GTEST_SKIP() << "no protocol module is loaded";
    }
    /* The held startpoint as a peer sends it, then changed: the descriptor
     * (last in the message) starts with the process id and ends with the TCP
     * entry's port and empty host. */
    qorlMsgBundleCreation m;
    memset(m.url, 0, sizeof m.url);
    m.bundleId = 1;
    plait_startpoint_copy(&m.hailing, &held);
    // The message is encoded and its raw bytes pulled out, so single bits can be flipped before it
    // is decoded again.
    plait_buffer_t buffer = received(m);
    long left = 0;
    int format = 0;
    ASSERT_EQ(plait_buffer_unread(&buffer, &left, &format), 0);
    std::vector<unsigned char> bytes((size_t)left);
    plait_get_byte(&buffer, bytes.data(), (int)left);
    plait_buffer_destroy(&buffer);
    // The descriptor's offset in the message bytes, summed from the encoded sizes of the fields
    // before it as computed in this host's data format.
    size_t descriptorAt = (size_t)(plait_sizeof_char(QORL_WIRE_TEXT) + plait_sizeof_int(3) +
                                   plait_sizeof_u_long(1) + 3 + 4 + plait_sizeof_int(1));
    struct Row {
        const char *name;
        long at; /* the byte changed: from the descriptor's start, or (negative) from the end */
        bool another;
    } rows[] = {
        {"the same process", 0, false},
        {"another process id", 3, true},
        {"the same process id, another listener port (a reused id)", -2, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<unsigned char> changed = bytes;
        // Row 0 changes nothing; a positive at flips bit 0 of that descriptor byte, a negative one
        // flips bit 0 of the byte counted from the end (-2 is the next to last).
        if (row.at > 0)
            changed[descriptorAt + (size_t)row.at] ^= 1;
        else if (row.at < 0)
            changed[changed.size() - (size_t)-row.at] ^= 1;
        plait_buffer_t in;
        plait_buffer_init(&in, (int)changed.size(), 0);
        plait_put_byte(&in, changed.data(), (int)changed.size());
        plait_base_segment_t *seg = in->current_base_segment;
        seg->read_limit = seg->current;
        // The same rewinding as received(), done by hand because the bytes were not written by a
        // message's put.
        seg->current = seg->storage + in->reserved_header_size;
        qorlMsgBundleCreation got;
        // Each changed form must still decode; only the process comparison is meant to differ.
        ASSERT_TRUE(got.get(&in));
        plait_buffer_destroy(&in);
        EXPECT_EQ(qorlStartpointOfAnotherProcess(&held, &got.hailing), row.another);
        plait_startpoint_destroy(&got.hailing);
    }
    struct plait_startpoint_s none;
    plait_startpoint_set_null(&none);
    // A null received startpoint never counts as another process.
    EXPECT_FALSE(qorlStartpointOfAnotherProcess(&held, &none));
    plait_startpoint_destroy(&held);
    plait_endpoint_destroy(&endpoint);
    plait_endpointattr_destroy(&attr);
}

/* The create-channel requests that reach the test's own stand-in for a
 * peer's hailing endpoint. */
std::mutex g_requestMutex;
// Signalled by recordChannelRequest after each id is stored.
std::condition_variable g_requestArrived;
std::vector<int> g_requestedChannels; /* initiator channel ids, guarded by g_requestMutex */

void recordChannelRequest(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlMsgCreateNewChannel message;
    if (!qorlTakeMessage(message, buffer, nullptr))
        return;
    plait_startpoint_destroy(&message.channel);
    const int channelId = message.initiatorChannelId;
    std::lock_guard<std::mutex> lock(g_requestMutex);
    g_requestedChannels.push_back(channelId);
    g_requestArrived.notify_all();
}

// Drops any other message, giving its buffer back.
void ignoreMessage(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    plait_buffer_destroy(buffer);
}

// Indexed by hailing number; only the entry at index 3 records, the others drop what arrives.
plait_handler_entry_t g_peerTable[PL_HAILING_CREATE_NEW_CHANNEL + 1] = {
    {PLAIT_HANDLER_NON_THREADED, ignoreMessage},
    {PLAIT_HANDLER_NON_THREADED, ignoreMessage},
    {PLAIT_HANDLER_NON_THREADED, ignoreMessage},
    {PLAIT_HANDLER_NON_THREADED, recordChannelRequest},
};

// makeChannelInBundle waits for the peer's reply; each row disturbs that wait once and checks that
// the wait ends promptly, with a channel only when a reply came.
TEST_F(CommTest, AChannelSetUpEndsAtOnceWhenItsReplyCanNoLongerCome)
{
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    plait_endpointattr_set_handler_table(&attr, g_peerTable, PL_HAILING_CREATE_NEW_CHANNEL + 1);
    struct plait_endpoint_s peer;
    ASSERT_EQ(plait_endpoint_init(&peer, &attr), 0);
    struct plait_startpoint_s probe;
    plait_startpoint_bind(&probe, &peer);
    // A null bound startpoint means no protocol module can reach the endpoint, so no request could
    // ever arrive.
    bool reachable = !plait_startpoint_is_null(&probe);
    plait_startpoint_destroy(&probe);
    if (!reachable) {
        plait_endpoint_destroy(&peer);
        plait_endpointattr_destroy(&attr);
        GTEST_SKIP() << "no protocol module is loaded";
    }
    /* What happens while the initiating side waits for the peer's reply. */
    enum What { REPLY, BUNDLE_PURGED, BUNDLE_DEFUNCT, CHANNEL_PURGED };
    struct Row {
        const char *name;
        What what;
        bool made;
    } rows[] = {
        {"the peer replies", REPLY, true},
        {"the bundle is purged", BUNDLE_PURGED, false},
        {"the bundle turns defunct", BUNDLE_DEFUNCT, false},
        {"the channel is purged", CHANNEL_PURGED, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int bundleId = addBundle("x-plait://setup:8/", qorlBundle_c::BUNDLE_READY, qorlBundle_c::BUNDLE_FUNCTIONING);
        qorlBundle_c *bundle = nullptr;
        g_qorlCommunicationManager->findBundle(bundleId, bundle, QORL_TAKE_LOCK);
        ASSERT_NE(bundle, nullptr);
        struct plait_startpoint_s toPeer;
        plait_startpoint_bind(&toPeer, &peer);
        bundle->lock();
        // Under the bundle's lock, its peer hailing is pointed at the test's endpoint, so the
        // set-up's request lands in recordChannelRequest.
        bundle->replacePeerHailing(toPeer);
        bundle->unlock();
        {
            std::lock_guard<std::mutex> lock(g_requestMutex);
            // Ids left from an earlier row would be taken for this row's request.
            g_requestedChannels.clear();
        }
        qtest::CaptureFd out(1);
        // The set-up blocks until it ends, so it runs on its own thread while this one plays the
        // peer.
        std::future<qorlChannel_c *> made = std::async(std::launch::async, [bundle] {
            return bundle->makeChannelInBundle(qorlChannel_c::NETWORK_TYPE_TCP);
        });
        int channelId = 0;
        {
            std::unique_lock<std::mutex> lock(g_requestMutex);
            // Waiting for the request means the channel exists and its id is known before the
            // disturbance.
            ASSERT_TRUE(g_requestArrived.wait_for(lock, qtest::kDefaultWait,
                                                  [] { return !g_requestedChannels.empty(); }));
            channelId = g_requestedChannels.front();
        }
        switch (row.what) {
        case REPLY: {
            qorlMsgCreateReplyNewChannel reply;
            reply.initiatorBundleId = bundleId;
            reply.initiatorChannelId = channelId;
            reply.acceptorChannelId = 900;
            plait_startpoint_set_null(&reply.channel);
            plait_buffer_t buffer = received(reply);
            qorl_PL_createReplyNewChannelHandler(nullptr, &buffer, 1);
            break;
        }
        case BUNDLE_PURGED:
            // The purge removes the bundle the set-up is waiting in; the later purge below then
            // finds nothing left to remove.
            purgeStandardBundle(bundleId, 0);
            break;
        case BUNDLE_DEFUNCT:
            bundle->markDefunct();
            break;
        case CHANNEL_PURGED:
            purgeStandardChannelAndItsChannelBuffers(bundle, channelId, 0);
            break;
        }
        /* Well before the set-up's own bound: nothing is left to wait for. */
        ASSERT_EQ(made.wait_for(qtest::peerWait() / 2), std::future_status::ready);
        qorlChannel_c *channel = made.get();
        out.finish();
        // Only the reply row yields a channel, carrying the id from the request and the remote id
        // 900 from the reply.
        EXPECT_EQ(channel != nullptr, row.made);
        if (channel) {
            EXPECT_EQ(channel->localId, channelId);
            EXPECT_EQ(channel->remoteId.load(), 900);
            channel->release();
        }
        bundle->release();
        // The test's reference is dropped before the purge; in the purged row the purge itself has
        // already run.
        purgeStandardBundle(bundleId, 0);
    }
    plait_endpoint_destroy(&peer);
    plait_endpointattr_destroy(&attr);
}

/* Channel test texts received by the test's own endpoint. */
std::mutex g_textMutex;
std::condition_variable g_textArrived;
std::vector<std::string> g_texts; /* guarded by g_textMutex */

// Handler for test texts at the test's endpoint: each text taken is stored under the mutex and
// waiters are woken.
void recordText(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlMsgText message;
    if (!qorlTakeMessage(message, buffer, nullptr))
        return;
    std::lock_guard<std::mutex> lock(g_textMutex);
    g_texts.push_back(message.text);
    g_textArrived.notify_all();
}

plait_handler_entry_t g_textTable[1] = {{PLAIT_HANDLER_NON_THREADED, recordText}};

// broadcastDataOverOtherChannels sends to every channel that has a peer startpoint, whatever its
// readiness or state, and changes no state; three of the four rows have a peer.
TEST_F(CommTest, TestTextsGoOverEveryChannelWhateverItsState)
{
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    plait_endpointattr_set_handler_table(&attr, g_textTable, 1);
    struct plait_endpoint_s endpoint;
    ASSERT_EQ(plait_endpoint_init(&endpoint, &attr), 0);
    struct plait_startpoint_s probe;
    plait_startpoint_bind(&probe, &endpoint);
    bool reachable = !plait_startpoint_is_null(&probe);
    plait_startpoint_destroy(&probe);

    int bundleId = addBundle("x-plait://texts:7/", qorlBundle_c::BUNDLE_READY, qorlBundle_c::BUNDLE_FUNCTIONING);
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findBundle(bundleId, bundle, QORL_TAKE_LOCK);
    ASSERT_NE(bundle, nullptr);
    struct Row {
        const char *name;
        int ready, state;
        bool peer; /* the channel has a peer startpoint */
    } rows[] = {
        {"ready", 1, qorlChannel_c::CHANNEL_FUNCTIONING, true},
        {"accepted, reply not yet sent", 0, qorlChannel_c::CHANNEL_FUNCTIONING, true},
        {"defunct", 0, qorlChannel_c::CHANNEL_DEFUNCT, true},
        {"waiting for its peer", 0, qorlChannel_c::CHANNEL_FUNCTIONING, false},
    };
    std::vector<qorlChannel_c *> channels;
    size_t withPeer = 0;
    for (const Row &row : rows) {
        // A null id pointer: the id is read from the channel later.
        qorlChannel_c *c = bundle->createChannel(nullptr);
        ASSERT_NE(c, nullptr);
        c->ready = row.ready;
        c->state = row.state;
        if (row.peer) {
            // Binding the peer to the test's endpoint makes every send on this channel land in
            // recordText.
            plait_startpoint_bind(&c->peer, &endpoint);
            withPeer++;
        }
        channels.push_back(c);
    }
    {
        std::lock_guard<std::mutex> lock(g_textMutex);
        g_texts.clear();
    }
    broadcastDataOverOtherChannels("over every channel");
    // Without a protocol module nothing can arrive, so only the unchanged states are checked.
    if (reachable) {
        std::unique_lock<std::mutex> lock(g_textMutex);
        g_textArrived.wait_for(lock, qtest::kDefaultWait, [&] { return g_texts.size() >= withPeer; });
        // Exactly one copy per channel with a peer, three here; the peerless channel gets none.
        EXPECT_EQ(g_texts, std::vector<std::string>(withPeer, "over every channel"));
    }
    for (size_t i = 0; i < channels.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        /* Sending changed no channel's state. */
        EXPECT_EQ(channels[i]->state.load(), rows[i].state);
        // The id is read before the release, since the release may be the last reference.
        int id = channels[i]->localId;
        channels[i]->release();
        purgeStandardChannelAndItsChannelBuffers(bundle, id, 0);
    }
    bundle->release();
    purgeBundle(bundleId);
    plait_endpoint_destroy(&endpoint);
    plait_endpointattr_destroy(&attr);
}

}  // namespace
