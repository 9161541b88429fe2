// Keys bound to multicast groups inside one process: the open and link
// rules, one channel per group and port, registrations kept apart per
// channel, open/link/unlink cycles leaving nothing behind, and hostile
// messages at a group endpoint leaving the keys unchanged.
#include "QUORAL_initAttrib_c.h"
#include "QUORAL_zelMcastChannel_c.h"
#include "QUORAL_zelMcastLink_c.h"
#include "QUORAL_zel_c.h"
#include "capture.h"
#include "qorl_comm.h"
#include "qorl_db.h"
#include "qorl_globals.h"
#include "qorl_init.h"
#include "qorl_process.h"
#include "qorl_wire.h"
#include "quoral_test.h"
#include "received.h"

#include "../../plait/src/pl_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using K = QUORAL_zelKey_c;
using M = QUORAL_zelMcastChannel_c;

// This is the one group address every channel in these tests joins, in the administratively scoped
// 239/8 range.
char kGroup[] = "239.255.91.1";

using qtest::freeUdpPort;

// The callback counter is bumped from handler threads as well as the test's own, hence the atomic.
// SetUp resets it for each test.
std::atomic<int> g_calls{0};
void counting(K::QUORAL_zelKeyEvent_t, K *, void *)
{
    g_calls++;
}

// Each test gets its own temporary database directory, a fresh active key manager and a new free
// UDP port. The plait module, communication manager and broker handle live for the whole process.
struct Mcast : ::testing::Test {
    qtest::TempDir dir;
    /* Kept for the process: deleting a broker handle shuts the runtime down. */
    static QUORAL_zel_c &zel()
    {
        static QUORAL_zel_c *handle = new QUORAL_zel_c();
        return *handle;
    }
    // A port of its own keeps one test's channel apart from the next, since channels are shared
    // per group and port.
    unsigned short port = freeUdpPort();

    static void SetUpTestSuite()
    {
        ASSERT_EQ(globus_module_activate(&plait_module), 0);
        qorlInitNewIDGenerator();
        // The communication manager is made only once; later suites find it already set and reuse
        // it.
        if (!g_qorlCommunicationManager) {
            ASSERT_NE(qorlCommunicationManagerInit(), nullptr);
            ASSERT_EQ(g_qorlCommunicationManager->init(), qorlCommunicationManager_c::COMM_OK);
        }
    }
    void SetUp() override
    {
        // A manager left over here means an earlier test's TearDown did not run.
        ASSERT_EQ(g_qorlActiveKeyManager, nullptr);
        ASSERT_NE(qorlActiveKeyManagerInit(), nullptr);
        // CaptureFd swallows what PostInit prints to standard output; PostInit answers 1 on
        // success.
        qtest::CaptureFd cap(1);
        QUORAL_initAttrib_c attrib;
        std::string root = dir.file("db");
        attrib.setDatabaseDirectory(root.c_str());
        ASSERT_EQ(qorlActiveKeyManagerPostInit(&attrib), 1);
        cap.finish();
        g_calls = 0;
    }
    void TearDown() override
    {
        // Every test must undefine each key it defined; any key still active fails here before the
        // manager is deleted.
        EXPECT_EQ(g_qorlActiveKeyManager->activeKeys->count(), 0) << "keys left active";
        delete g_qorlActiveKeyManager;
        g_qorlActiveKeyManager = nullptr;
    }

    // Every key lives at path "m", so messages name keys as "m/<name>".
    K *define(const char *name)
    {
        QUORAL_zelKeyId_c id;
        id.setPath("m");
        id.setName(name);
        QUORAL_zel_c::status_t st = QUORAL_zel_c::BROKER_FAILED;
        K *key = zel().define(&id, nullptr, &st);
        EXPECT_NE(key, nullptr);
        return key;
    }
    /* An open channel object on the group and port p, or null (skip). */
    M *open(unsigned short p)
    {
        // The channel is opened with standard output captured. On any status but CHANNEL_OK it is
        // deleted and null comes back, which OPEN_OR_SKIP reads as a host without a multicast
        // route.
        M *channel = zel().createMcastChannel();
        M::status_t st = M::CHANNEL_FAILED;
        qtest::CaptureFd cap(1);
        channel->open(kGroup, p, 1, nullptr, &st);
        cap.finish();
        if (st != M::CHANNEL_OK) {
            delete channel;
            return nullptr;
        }
        return channel;
    }
    // This is the library's own channel for kGroup and port p, shared by every channel object open
    // on that pair, or null if there is none.
    qorlMcastChannel_c *channelOf(unsigned short p)
    {
        qorlMcastChannel_c *c = nullptr;
        g_qorlCommunicationManager->mcastBundle->findMcastChannel(inet_addr(kGroup), p, c, QORL_TAKE_LOCK);
        return c;
    }
    // This counts the channel buffers in the key's active entry, one per channel the key is linked
    // to. It gives -1 when the key is not active.
    static int registrations(K *key)
    {
        qorlActiveKeyEntry_c *e = nullptr;
        g_qorlActiveKeyManager->findActiveKey(key->hashId, e, QORL_TAKE_LOCK);
        return e ? e->channelBuffers->count() : -1;
    }
    static std::string value(K *key)
    {
        char buf[256];
        int len = sizeof buf;
        K::status_t st = K::KEY_FAILED;
        key->get(buf, &len, &st);
        // "<failed>" tells a failed get apart from an empty value "", which is what a never-set
        // key reads.
        return st == K::KEY_OK ? std::string(buf, (size_t)len) : "<failed>";
    }
};

// GTEST_SKIP returns from the test body, so nothing after the macro runs when the open fails.
#define OPEN_OR_SKIP(var, p)                                                         \
    M *var = open(p);                                                                \
    if (!var)                                                                        \
        GTEST_SKIP() << "this host cannot join a multicast group (no multicast route)";

TEST_F(Mcast, OpenAndLinkRules)
{
    OPEN_OR_SKIP(first, port);
    K *key = define("rules");
    M unopened;
    {
        qtest::CaptureFd cap(1);
        // A channel object that was never opened refuses to link and says so.
        EXPECT_EQ(unopened.link(key), nullptr);
        EXPECT_NE(cap.finish().find("Channel is closed."), std::string::npos);
    }
    // This count is taken so the second open below can be shown to add no channel.
    int channels = g_qorlCommunicationManager->mcastBundle->channels->count();
    {
        SCOPED_TRACE("a second open of one object fails and keeps the first");
        qtest::CaptureFd cap(1);
        M::status_t st = M::CHANNEL_OK;
        // Even with another port, a second open of an already open object fails, and the object
        // keeps its first group.
        first->open(kGroup, (unsigned short)(port + 1), 1, nullptr, &st);
        EXPECT_EQ(st, M::CHANNEL_FAILED);
        EXPECT_NE(cap.finish().find("Mcast channel already opened. Close it first before re-opening it."),
                  std::string::npos);
        EXPECT_EQ(first->getGroupId(), (unsigned long)inet_addr(kGroup));
    }
    {
        SCOPED_TRACE("a QoS attribute is ignored; the same group and port share one channel");
        QUORAL_qosAttrib_c qos;
        M second;
        M::status_t st = M::CHANNEL_FAILED;
        qtest::CaptureFd cap(1);
        second.open(kGroup, port, 1, &qos, &st);
        EXPECT_NE(cap.finish().find("Currently QoS has not be implemented, ignoring."), std::string::npos);
        EXPECT_EQ(st, M::CHANNEL_OK);
        EXPECT_EQ(g_qorlCommunicationManager->mcastBundle->channels->count(), channels);

        QUORAL_zelMcastLink_c *link = first->link(key);
        ASSERT_NE(link, nullptr);
        qtest::CaptureFd cap2(1);
        // The key is already linked on the shared channel through first, so linking it through
        // second is refused. The key keeps a single buffer there.
        EXPECT_EQ(second.link(key), nullptr);
        EXPECT_NE(cap2.finish().find("Key m/rules has been previously linked to this channel. Linking will not proceed."),
                  std::string::npos);
        EXPECT_EQ(channelOf(port)->channelBuffers->count(), 1);
        link->unlink();
        qtest::CaptureFd cap3(1);
        // A second unlink only reports that the link is inactive.
        link->unlink();
        EXPECT_NE(cap3.finish().find("Link is no longer active."), std::string::npos);
        delete link; /* inactive: no second removal */
        EXPECT_EQ(channelOf(port)->channelBuffers->count(), 0);
    }
    delete first;
    key->undefine();
    delete key;
}

TEST_F(Mcast, OneKeyOnOneGroupAtTwoPortsHasTwoRegistrations)
{
    /* Both channels share the group address; each keeps its own entry in
     * the key's list, apart from each other and from any bundle id. */
    OPEN_OR_SKIP(a, port);
    K *key = define("ports");
    unsigned short other = freeUdpPort();
    // The multicast route is already known to work, so this open is asserted rather than skipped.
    M *b = open(other);
    ASSERT_NE(b, nullptr);
    QUORAL_zelMcastLink_c *la = a->link(key);
    QUORAL_zelMcastLink_c *lb = b->link(key);
    ASSERT_NE(la, nullptr);
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(registrations(key), 2);
    // The two channels' list ids are expected below zero and different from each other.
    EXPECT_LT(channelOf(port)->listId, 0);
    EXPECT_NE(channelOf(port)->listId, channelOf(other)->listId);
    // Deleting a link unlinks it, and only that port's registration goes.
    delete la;
    EXPECT_EQ(registrations(key), 1);
    EXPECT_EQ(channelOf(other)->channelBuffers->count(), 1);
    delete lb;
    EXPECT_EQ(registrations(key), 0);
    delete a;
    delete b;
    key->undefine();
    delete key;
}

TEST_F(Mcast, OpenLinkUnlinkCyclesLeaveNothingBehind)
{
    OPEN_OR_SKIP(first, port);
    K *key = define("cycles");
    // The baseline is taken after first is deleted. Yet channelOf(port) is dereferenced at the
    // end, so the library's channel for the port stays listed after its last object is deleted.
    delete first;
    int channels = g_qorlCommunicationManager->mcastBundle->channels->count();
    for (int i = 0; i < 20; i++) {
        M *channel = open(port);
        ASSERT_NE(channel, nullptr);
        QUORAL_zelMcastLink_c *link = channel->link(key);
        ASSERT_NE(link, nullptr);
        link->unlink();
        delete link;
        // Relinking through the same object after an unlink must succeed.
        link = channel->link(key); /* relink */
        ASSERT_NE(link, nullptr);
        delete link;               /* unlinks */
        delete channel;
    }
    // Twenty open, link, unlink and delete cycles must add no channels and leave no buffers or
    // registrations.
    EXPECT_EQ(g_qorlCommunicationManager->mcastBundle->channels->count(), channels);
    EXPECT_EQ(channelOf(port)->channelBuffers->count(), 0);
    EXPECT_EQ(registrations(key), 0);
    key->undefine();
    delete key;
}

TEST_F(Mcast, AnOpenAfterTheChannelClosedMakesAWorkingChannel)
{
    OPEN_OR_SKIP(first, port);
    K *key = define("reopen");
    QUORAL_zelMcastLink_c *oldLink = first->link(key);
    ASSERT_NE(oldLink, nullptr);
    qorlMcastChannel_c *closed = channelOf(port);
    closed->markClosed(); /* as a failed send leaves it */
    // Once the channel is marked closed, a new open on the same group and port makes a new usable
    // channel in place of the closed one, so the count stays the same.
    int channels = g_qorlCommunicationManager->mcastBundle->channels->count();

    M *second = open(port);
    ASSERT_NE(second, nullptr);
    qorlMcastChannel_c *made = channelOf(port);
    ASSERT_NE(made, closed);
    EXPECT_TRUE(made->isUsable());
    EXPECT_EQ(g_qorlCommunicationManager->mcastBundle->channels->count(), channels);
    M *third = open(port);
    ASSERT_NE(third, nullptr);
    // A third open shares the replacement rather than making yet another channel.
    EXPECT_EQ(channelOf(port), made) << "an open channel is shared";

    QUORAL_zelMcastLink_c *newLink = second->link(key);
    ASSERT_NE(newLink, nullptr);
    EXPECT_EQ(registrations(key), 2);
    {
        SCOPED_TRACE("the closed channel's link still unlinks");
        qtest::CaptureFd cap(1);
        // The old link still unlinks from the closed channel, without the stale warning, and only
        // its own registration goes.
        delete oldLink;
        EXPECT_EQ(cap.finish().find("Mcast link may be stale."), std::string::npos);
        EXPECT_EQ(registrations(key), 1);
    }
    delete newLink;
    EXPECT_EQ(registrations(key), 0);
    delete first;
    delete second;
    delete third;
    key->undefine();
    delete key;
}

TEST_F(Mcast, GroupTextsAreReadAsInetAddrReadsThem)
{
    OPEN_OR_SKIP(probe, port);
    delete probe;
    // The debug level is raised to 8 so the refusal text checked below is printed; the old level
    // is restored after the loop.
    int level = _qorlDebugLevel;
    _qorlDebugLevel = 8;
    struct Row {
        const char *text;
        const char *group; /* dotted, or null when refused */
    } rows[] = {
        {"239.1.2", "239.1.0.2"},
        {"0xef010203", "239.1.2.3"},
        {"239.255.91.1", "239.255.91.1"},
        {"239.1.2.x", nullptr},
        {"192.0.2.7", nullptr}, /* not a group */
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // A fresh object and a new free port per row keep each row's open apart from the others.
        M channel;
        M::status_t st = M::CHANNEL_FAILED;
        std::string text = row.text;
        qtest::CaptureFd cap(1);
        // The text is opened from a modifiable copy of the row's string.
        channel.open(&text[0], freeUdpPort(), 1, nullptr, &st);
        std::string out = cap.finish();
        EXPECT_EQ(out.find("Cannot setup multicast protocol."), std::string::npos) << out;
        if (row.group) {
            EXPECT_EQ(st, M::CHANNEL_OK) << out;
            EXPECT_EQ(channel.getGroupId(), (unsigned long)inet_addr(row.group));
        } else {
            EXPECT_EQ(st, M::CHANNEL_FAILED);
            EXPECT_NE(out.find("Multicast connection cannot be created. Address may already be used."),
                      std::string::npos)
                << out;
        }
    }
    _qorlDebugLevel = level;
}

/* The bytes of a message as the encoder puts them. */
template <class Msg>
std::vector<unsigned char> encode(Msg &m)
{
    // The buffer is sized by the message. The bytes kept run from just after the reserved header
    // to the segment's write position.
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, m.size(), 0);
    m.put(&buffer);
    plait_base_segment_t *seg = buffer->current_base_segment;
    unsigned char *start = (unsigned char *)seg->storage + buffer->reserved_header_size;
    std::vector<unsigned char> bytes(start, (unsigned char *)seg->current);
    plait_buffer_destroy(&buffer);
    return bytes;
}

/* Multicast data for key on kGroup carrying value (which it points into),
 * without meta data. */
qorlMsgMcastData groupData(K *key, const std::string &value)
{
    qorlMsgMcastData m;
    // Both the channel id and the key hash match the channel and key under test. value points into
    // the caller's string, which must outlive the message.
    m.channelId = inet_addr(kGroup);
    m.keyHash = key->hashId;
    m.valueSize = (int)value.size();
    m.value = value.data();
    m.metaSize = 0;
    m.meta = nullptr;
    return m;
}

TEST_F(Mcast, HostileMessagesAtTheGroupLeaveTheKeyUnchanged)
{
    OPEN_OR_SKIP(channel, port);
    K *key = define("target");
    // The counting callback makes any landed value visible as g_calls.
    key->trigger(counting, nullptr);
    QUORAL_zelMcastLink_c *link = channel->link(key);
    ASSERT_NE(link, nullptr);
    unsigned short otherPort = freeUdpPort();
    // A second channel on another port supplies a different endpoint for the "another port" row.
    M *other = open(otherPort);
    ASSERT_NE(other, nullptr);
    // Messages for the group's channel at port are handed in at this endpoint.
    struct plait_endpoint_s *endpoint = &channelOf(port)->endpoint;

    std::string good = "landed";
    qorlMsgMcastData m = groupData(key, good);
    std::vector<unsigned char> valid = encode(m);

    qorlMsgMcastData wrongGroup = m;
    wrongGroup.channelId = inet_addr("239.255.91.2");
    K *unlinked = define("unlinked");
    qorlMsgMcastData unknownKey = m;
    unknownKey.keyHash = unlinked->hashId;
    // The corruption works on its own copy, so valid stays intact for the later rows and the final
    // landing.
    std::vector<unsigned char> oversized = encode(m);
    oversized[4 + 16 + 3] = 0x7f; /* value size claims far more than the message holds */
    oversized[4 + 16] = 0x7f;
    // This standard data names the key under test, but here the key has only its multicast
    // binding.
    qorlMsgStandardData standard;
    standard.channelType = 0;
    standard.bundleId = 1;
    standard.keyHash = key->hashId;
    standard.acknowledge = 0;
    standard.tokenLength = QORL_WIRE_TOKEN;
    memset(standard.token, 0, sizeof standard.token);
    standard.valueSize = (int)good.size();
    standard.value = good.data();
    standard.metaSize = 0;
    standard.meta = nullptr;

    struct Row {
        const char *name;
        int handler;
        std::vector<unsigned char> bytes;
        struct plait_endpoint_s *at;
    };
    std::vector<Row> rows = {
        {"another group's id", PL_CHANNEL_NON_THREADED_MCAST_DATA, encode(wrongGroup), endpoint},
        {"a key not bound here", PL_CHANNEL_NON_THREADED_MCAST_DATA, encode(unknownKey), endpoint},
        {"the value size above the bytes", PL_CHANNEL_MCAST_DATA, oversized, endpoint},
        {"at another port's endpoint", PL_CHANNEL_NON_THREADED_MCAST_DATA, valid, &channelOf(otherPort)->endpoint},
        {"standard data, threaded", PL_CHANNEL_STANDARD_DATA, encode(standard), endpoint},
        {"standard data, inline", PL_CHANNEL_NON_THREADED_STANDARD_DATA, encode(standard), endpoint},
        {"channel message 0", PL_CHANNEL_INCOMING_DATA, valid, endpoint},
    };
    // Every strict prefix of the valid message, of length 0 up to one short of full, is fed to the
    // inline handler.
    for (size_t cut = 0; cut < valid.size(); cut++)
        rows.push_back({"cut short", PL_CHANNEL_NON_THREADED_MCAST_DATA,
                        std::vector<unsigned char>(valid.begin(), valid.begin() + (long)cut), endpoint});
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " (" + std::to_string(row.bytes.size()) + " bytes)");
        plait_buffer_t buffer = qtest::receivedBuffer(row.bytes);
        qorl_PL_mcastChannelHandlers[row.handler].func(row.at, &buffer, 1);
        // No row may call the key back or change its value from the never-set "".
        EXPECT_EQ(g_calls.load(), 0);
        EXPECT_EQ(value(key), "");
    }
    {
        // The untouched valid message must land here, which shows the earlier messages reached the
        // same handlers. At debug level 64 the trace tells the unlock messages apart by their
        // spelling.
        SCOPED_TRACE("the valid message lands (the rows above reached the handlers)");
        plait_buffer_t buffer = qtest::receivedBuffer(valid);
        int level = _qorlDebugLevel;
        _qorlDebugLevel = 64;
        qtest::CaptureFd cap(1);
        qorl_PL_mcastChannelHandlers[PL_CHANNEL_NON_THREADED_MCAST_DATA].func(endpoint, &buffer, 1);
        std::string out = cap.finish();
        _qorlDebugLevel = level;
        EXPECT_EQ(g_calls.load(), 1);
        EXPECT_EQ(value(key), good);
        EXPECT_NE(out.find("LOCK CHANNEL BUFFER"), std::string::npos) << out;
        EXPECT_NE(out.find("UNLOCK Channel Buffer"), std::string::npos) << out;
        EXPECT_EQ(out.find("UNLOCK CHANNEL BUFFER"), std::string::npos) << out;
    }
    delete link;
    delete channel;
    delete other;
    // The callback is cleared before the key is undefined.
    key->trigger(nullptr, nullptr);
    key->undefine();
    delete key;
    unlinked->undefine();
    delete unlinked;
}

TEST_F(Mcast, AGroupEndpointLandsNoStandardDataForAUnicastLink)
{
    /* The key has a unicast link (bundle b) and a multicast binding: a
     * standard data message naming b lands through a channel endpoint but
     * not through the group's, which anyone on the network can reach. */
    OPEN_OR_SKIP(channel, port);
    K *key = define("both");
    key->trigger(counting, nullptr);
    QUORAL_zelMcastLink_c *bound = channel->link(key);
    ASSERT_NE(bound, nullptr);
    int bundleId = 0;
    // This builds a unicast link by hand: a ready, functioning bundle and a standard channel
    // buffer for the key, whose remote key hash is the key's own. The buffer is inserted in both
    // the bundle and the key's entry.
    qorlBundle_c *bundle = g_qorlCommunicationManager->createBundle(&bundleId);
    bundle->readiness = qorlBundle_c::BUNDLE_READY;
    bundle->health = qorlBundle_c::BUNDLE_FUNCTIONING;
    qorlActiveKeyEntry_c *entry = g_qorlActiveKeyManager->hold(key->hashId);
    qorlChannelBuffer_c *buffer = new qorlChannelBuffer_c();
    ASSERT_EQ(buffer->init(key->hashId, entry, bundle, nullptr, nullptr, 0, 0, 0,
                           qorlChannelBuffer_c::CHANNEL_TYPE_STANDARD, g_qorlActiveKeyManager->keyStore),
              0);
    buffer->remoteKeyHash = key->hashId;
    ASSERT_EQ(bundle->insertChannelBuffer(key->hashId, buffer, QORL_TAKE_LOCK), 0);
    buffer->release();
    entry->insertChannelBuffer(bundleId, buffer, QORL_TAKE_LOCK); /* the unicast link's key reference: held above */

    std::string text = "injected";
    qorlMsgStandardData m;
    m.channelType = 0;
    m.bundleId = bundleId;
    m.keyHash = key->hashId;
    m.acknowledge = 0;
    m.tokenLength = QORL_WIRE_TOKEN;
    memset(m.token, 0, sizeof m.token);
    m.valueSize = (int)text.size();
    m.value = text.data();
    m.metaSize = 0;
    m.meta = nullptr;
    std::vector<unsigned char> bytes = encode(m);
    // The group endpoint refuses standard data through both its threaded and its inline handler.
    for (int id : {PL_CHANNEL_STANDARD_DATA, PL_CHANNEL_NON_THREADED_STANDARD_DATA}) {
        SCOPED_TRACE(id);
        plait_buffer_t b = qtest::receivedBuffer(bytes);
        qorl_PL_mcastChannelHandlers[id].func(&channelOf(port)->endpoint, &b, 1);
        EXPECT_EQ(g_calls.load(), 0);
        EXPECT_EQ(value(key), "");
    }
    plait_buffer_t b = qtest::receivedBuffer(bytes);
    // The same bytes land through the channel handler table, so the message itself is well formed.
    qorl_PL_channelHandlers[PL_CHANNEL_NON_THREADED_STANDARD_DATA].func(nullptr, &b, 1);
    EXPECT_EQ(g_calls.load(), 1) << "the message lands through a channel endpoint";
    EXPECT_EQ(value(key), text);

    // The hand-built link is taken down in turn: the buffer, then the listed bundle, then the
    // bundle reference held here.
    EXPECT_EQ(removeChannelBufferFromBundleAndActiveKeyManager(bundle, key->hashId), 1);
    qorlBundle_c *listed = nullptr;
    g_qorlCommunicationManager->removeBundle(bundleId, listed, QORL_TAKE_LOCK);
    if (listed)
        listed->release();
    bundle->release();
    delete bound;
    delete channel;
    key->trigger(nullptr, nullptr);
    key->undefine();
    delete key;
}

/* A key callback that, while g_hold is set, waits until it is cleared. */
std::mutex g_holdMutex;
// Together with g_hold, this lets a test keep a key callback blocked.
std::condition_variable g_holdChanged;
bool g_hold = false; /* guarded by g_holdMutex */
// The count is bumped before blocking, so a test can see the callback has started while it is
// still inside.
void holding(K::QUORAL_zelKeyEvent_t, K *, void *)
{
    g_calls++;
    std::unique_lock<std::mutex> lock(g_holdMutex);
    g_holdChanged.wait(lock, [] { return !g_hold; });
}
// The notify comes after the lock is dropped, so woken callbacks can take the mutex at once.
void setHold(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        g_hold = hold;
    }
    g_holdChanged.notify_all();
}

TEST_F(Mcast, AnUnlinkDuringTheKeysCallbackReturnsAndLaterValuesLandNoMore)
{
    OPEN_OR_SKIP(channel, port);
    struct plait_endpoint_s *endpoint = &channelOf(port)->endpoint;
    // In the first pass the callback returns at once. In the second it stays blocked until
    // setHold(false), and the unlink must finish while it is still blocked.
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "callback held" : "callback returned");
        g_calls = 0;
        K *key = define("held");
        key->trigger(holding, nullptr);
        QUORAL_zelMcastLink_c *link = channel->link(key);
        ASSERT_NE(link, nullptr);
        std::string text = "landed", later = "later";
        qorlMsgMcastData m = groupData(key, text);
        std::vector<unsigned char> first = encode(m);
        m = groupData(key, later);
        std::vector<unsigned char> second = encode(m);

        // The hold is set before the arrival thread starts, so the callback sees it on entry.
        setHold(held);
        std::thread arrival([&] {
            plait_buffer_t buffer = qtest::receivedBuffer(first);
            qorl_PL_mcastChannelHandlers[PL_CHANNEL_MCAST_DATA].func(endpoint, &buffer, 1);
        });
        // The unlink starts only once the callback for the first value has been entered.
        ASSERT_TRUE(qtest::eventually([] { return g_calls.load() == 1; }));
        std::atomic<bool> unlinked{false};
        std::thread unlink([&] {
            delete link;
            unlinked = true;
        });
        // This is an EXPECT rather than an ASSERT, so the hold below is still released and both
        // threads are joined even if the unlink hangs.
        EXPECT_TRUE(qtest::eventually([&] { return unlinked.load(); }, qtest::peerWait()));
        setHold(false);
        arrival.join();
        unlink.join();

        // The value that arrived before the unlink stays stored.
        EXPECT_EQ(value(key), text);
        EXPECT_EQ(channelOf(port)->channelBuffers->count(), 0);
        EXPECT_EQ(registrations(key), 0);
        plait_buffer_t buffer = qtest::receivedBuffer(second);
        // After the unlink, a later value sent to the group neither calls the key back nor changes
        // its value.
        qorl_PL_mcastChannelHandlers[PL_CHANNEL_NON_THREADED_MCAST_DATA].func(endpoint, &buffer, 1);
        EXPECT_EQ(g_calls.load(), 1);
        EXPECT_EQ(value(key), text);
        key->trigger(nullptr, nullptr);
        key->undefine();
        delete key;
    }
    delete channel;
}

}  // namespace
