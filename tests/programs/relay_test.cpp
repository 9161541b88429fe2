// A broker relays each value that arrives for a key to the key's other
// links.  Here one peer (this test process, speaking the hailing messages
// itself over its own runtime) links 300 keys of a zeldriver over channels
// whose startpoints name hosts by names that no name server answers (a
// host of its own whose only name server never answers), and a second
// peer puts a threaded value into each of those keys: the broker looks
// the names up in the background, so the relays hold none of its workers,
// and a third peer's threaded value arrives at once.  One channel names a
// live listener by a name the hosts file knows, and the relay reaches it.
#include "QUORAL.h"
#include "brokers.h"
#include "endpoint.h"
#include "plait.h"
#include "qorl_wire.h"
#include "quoral_test.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

using brokers::Driver;
using std::chrono::seconds;
using qtest::Bytes;

/* This process as a peer that speaks the hailing messages itself: its
 * endpoint takes the broker's replies (bundle creation, channel creation,
 * make link); everything else that comes is dropped. */
struct ScriptedPeer {
    std::mutex m;
    std::condition_variable changed;
    int acceptorBundleId = 0;
    std::map<int, int> acceptorChannelIds; /* by this side's channel id */
    int linked = 0, refused = 0;
    struct plait_endpoint_s endpoint;
    bool made = false;

    static ScriptedPeer *self(struct plait_endpoint_s *ep)
    {
        return static_cast<ScriptedPeer *>(plait_endpoint_get_user_pointer(ep));
    }
    static void bundleReply(struct plait_endpoint_s *ep, plait_buffer_t *buffer, int)
    {
        qorlMsgBundleCreationReply reply;
        if (!reply.get(buffer))
            return;
        ScriptedPeer *p = self(ep);
        std::lock_guard<std::mutex> g(p->m);
        p->acceptorBundleId = reply.acceptorBundleId;
        p->changed.notify_all();
    }
    static void channelReply(struct plait_endpoint_s *ep, plait_buffer_t *buffer, int)
    {
        qorlMsgCreateReplyNewChannel reply;
        if (!reply.get(buffer))
            return;
        plait_startpoint_destroy(&reply.channel);
        ScriptedPeer *p = self(ep);
        std::lock_guard<std::mutex> g(p->m);
        p->acceptorChannelIds[reply.initiatorChannelId] = reply.acceptorChannelId;
        p->changed.notify_all();
    }
    static void linkReply(struct plait_endpoint_s *ep, plait_buffer_t *, int)
    {
        ScriptedPeer *p = self(ep);
        std::lock_guard<std::mutex> g(p->m);
        p->linked++;
        p->changed.notify_all();
    }
    static void linkRefused(struct plait_endpoint_s *ep, plait_buffer_t *, int)
    {
        ScriptedPeer *p = self(ep);
        std::lock_guard<std::mutex> g(p->m);
        p->refused++;
        p->changed.notify_all();
    }
    static void ignore(struct plait_endpoint_s *, plait_buffer_t *, int) {}

    ScriptedPeer()
    {
        static plait_handler_entry_t table[16];
        for (auto &e : table)
            e = {PLAIT_HANDLER_NON_THREADED, ignore};
        table[PL_HAILING_BUNDLE_CREATION_REPLY].func = bundleReply;
        table[PL_HAILING_CREATE_REPLY_NEW_CHANNEL].func = channelReply;
        table[PL_HAILING_REPLY_MAKE_LINK].func = linkReply;
        table[PL_HAILING_REPLY_MAKE_LINK_FAILURE].func = linkRefused;
        made = initTestEndpoint(&endpoint, table, 16, this);
    }
    ~ScriptedPeer()
    {
        if (made)
            plait_endpoint_destroy(&endpoint);
    }
    template <typename Pred>
    bool await(Pred pred)
    {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, qtest::peerWait(), pred);
    }
};

/* Sends one hailing message to the broker (the common send rule's first
 * steps). */
template <typename Message>
int sendHailing(struct plait_startpoint_s *broker, Message &message, int handler)
{
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, message.size(), 0);
    message.put(&buffer);
    return plait_send_rsr(&buffer, broker, handler, 1, 1);
}

/* A startpoint whose descriptor names host (as its process's host name)
 * and one TCP entry for port with an empty host. */
bool namedStartpoint(struct plait_startpoint_s *sp, unsigned pid, const std::string &host, unsigned short port)
{
    Bytes desc = qtest::be32(pid);
    qtest::append(desc, host);
    desc.push_back(0);
    Bytes entry = {0, 0, (unsigned char)(port >> 8), (unsigned char)port, 0};
    desc.insert(desc.end(), {0, 1, 0, (unsigned char)entry.size()});
    qtest::append(desc, entry);
    Bytes form = qtest::be32(0);
    qtest::append(form, qtest::be32(7));
    form.insert(form.end(), {1, 1, 0});
    qtest::append(form, qtest::be32(4));
    qtest::append(form, qtest::be32(7));
    qtest::append(form, qtest::be32(desc.size()));
    qtest::append(form, desc);
    plait_byte_t *cursor = form.data();
    memset(sp, 0, sizeof *sp);
    return plait_user_get_startpoint(&cursor, sp, 1, 1) == 0;
}

TEST(SilentResolverRelay, ValuesRelayedToNamesNoServerAnswersHoldNoWorker)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    const int kKeys = 300;
    /* Its threads: a few workers and the runtime's own (a sanitizer's
     * slowdown makes the pool add workers sooner). */
    const long kThreadBound = qtest::kSanitized ? 160 : 64;
    Driver z(0, {"QUORAL_DEBUG=0"});
    ASSERT_TRUE(z.up());
    ASSERT_NE(z.ask("define other", "define other "), "");

    /* The value source: a peer that links the keys first. */
    Driver source(0, {"QUORAL_DEBUG=0"});
    ASSERT_TRUE(source.up());
    ASSERT_TRUE(brokers::ok(source.ask("open c1 127.0.0.1 " + std::to_string(z.port), "open c1 ")));
    std::string commands;
    for (int i = 0; i < kKeys; i++)
        commands += "define k" + std::to_string(i) + "\nlink l" + std::to_string(i) + " c1 k" + std::to_string(i) +
                    " k" + std::to_string(i) + "\n";
    source.program->send(commands);
    ASSERT_TRUE(brokers::ok(source.printed("link l" + std::to_string(kKeys - 1) + " ")));

    /* This process links the same keys over channels of its own, each
     * naming a host by a name no name server answers, but the first, which
     * names a live listener by a name the hosts file knows. */
    ASSERT_EQ(globus_module_activate(&plait_module), GLOBUS_SUCCESS);
    plait_enable_fault_tolerance([](void *, int) { return 0; }, nullptr);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.made);
    struct plait_startpoint_s broker;
    std::string url = "x-plait://127.0.0.1:" + std::to_string(z.port) + "/";
    ASSERT_EQ(plait_attach(&url[0], &broker), 0);
    qorlMsgBundleCreation hail{};
    snprintf(hail.url, sizeof hail.url, "x-plait://relaying-peer:1/");
    hail.bundleId = 1;
    plait_startpoint_bind(&hail.hailing, &peer.endpoint);
    sendHailing(&broker, hail, PL_HAILING_BUNDLE_CREATION);
    ASSERT_TRUE(peer.await([&] { return peer.acceptorBundleId != 0; })) << "no bundle";

    unsigned short livePort = 0;
    qtest::LoopbackSocket live = qtest::LoopbackSocket::listenOn(&livePort);
    for (int i = 0; i < kKeys; i++) {
        qorlMsgCreateNewChannel open{};
        open.acceptorBundleId = peer.acceptorBundleId;
        open.initiatorChannelId = 100 + i;
        open.networkType = 1;
        std::string host = i == 0 ? "localhost" : "relay-" + std::to_string(i) + ".example";
        ASSERT_TRUE(namedStartpoint(&open.channel, 5000 + (unsigned)i, host, i == 0 ? livePort : 4000));
        sendHailing(&broker, open, PL_HAILING_CREATE_NEW_CHANNEL);
    }
    ASSERT_TRUE(peer.await([&] { return (int)peer.acceptorChannelIds.size() == kKeys; })) << "channels missing";
    for (int i = 0; i < kKeys; i++) {
        qorlMsgMakeLink link{};
        link.initiatorBundleId = 1;
        link.initiatorChannelId = 100 + i;
        link.acceptorBundleId = peer.acceptorBundleId;
        {
            std::lock_guard<std::mutex> g(peer.m);
            link.acceptorChannelId = peer.acceptorChannelIds[100 + i];
        }
        std::string name = "k" + std::to_string(i);
        QUORAL_zelKeyId_c id;
        id.setName(name.c_str());
        link.initiatorKeyHash = id.getHashId();
        link.nameLength = (int)name.size() + 1;
        snprintf(link.name, sizeof link.name, "%s", name.c_str());
        /* Nothing sent at link time; the broker's deliveries use the link. */
        link.linkSynch = QUORAL_linkAttrib_c::SYNCH_NONE;
        link.deliverySynch = QUORAL_linkAttrib_c::SYNCH_BOTH;
        link.tokenLength = 4;
        link.token[3] = (unsigned char)(i + 1);
        sendHailing(&broker, link, PL_HAILING_MAKE_LINK);
    }
    ASSERT_TRUE(peer.await([&] { return peer.linked + peer.refused == kKeys; })) << "links missing";
    EXPECT_EQ(peer.refused, 0);

    /* The relay to the name the hosts file knows arrives.  It goes first:
     * behind the relays to silent names it could be one of the connects
     * given up past the bound on connects under way. */
    source.program->send("put k0 v0 nonblocking threaded\n");
    ASSERT_NE(source.printed("put k0 "), "");
    qtest::LoopbackSocket relayed = live.accept(qtest::peerWait());
    EXPECT_TRUE(relayed.ok()) << "no relay to a live peer named by the hosts file";
    EXPECT_GT(relayed.read(16, qtest::peerWait()).size(), 0u) << "no relay to a live peer";

    /* A threaded value into each other key: the broker relays each on a
     * worker. */
    commands.clear();
    for (int i = 1; i < kKeys; i++)
        commands += "put k" + std::to_string(i) + " v" + std::to_string(i) + " nonblocking threaded\n";
    source.program->send(commands);
    ASSERT_NE(source.printed("put k" + std::to_string(kKeys - 1) + " "), "");

    /* Another peer's threaded value arrives at once. */
    Driver other(0, {"QUORAL_DEBUG=0"});
    ASSERT_TRUE(other.up());
    ASSERT_TRUE(brokers::ok(other.ask("open c2 127.0.0.1 " + std::to_string(z.port), "open c2 ")));
    ASSERT_TRUE(brokers::define(other, "other"));
    ASSERT_TRUE(brokers::ok(other.ask("link lo c2 other other", "link lo ")));
    other.program->send("put other hello nonblocking threaded\n");
    EXPECT_NE(z.printed("keyevent other NEW_DATA", seconds(qtest::kSanitized ? 15 : 5)), "")
        << "another peer's value waits";
    long threads = qtest::statusKb(z.program->pid(), "Threads:"); /* a count, not kB */
    EXPECT_TRUE(threads > 0 && threads < kThreadBound) << threads << " threads";

    plait_startpoint_destroy(&broker);
    for (Driver *d : {&other, &source, &z})
        d->program->send("quit\n");
}

}  // namespace
