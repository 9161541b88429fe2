// Messages a broker sends to endpoints of its own process.  A peer may
// name, as the far end of a channel, a startpoint that leads back into the
// broker itself: a copy of the broker's own channel endpoint, or a forged
// descriptor with an in-process entry.  A value relayed over such a channel
// must not stall the broker, whose handler thread holds the landing link's
// lock while it relays.
#include "QUORAL.h"
#include "brokers.h"
#include "linked_key.h"
#include "qorl_comm.h"
#include "qorl_globals.h"
#include "qorl_handlers.h"
#include "qorl_process.h"
#include "qorl_send.h"
#include "qorl_wire.h"
#include "loopback.h"
#include "quoral_test.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

using brokers::Driver;
using brokers::dump;
using brokers::ok;
using std::chrono::milliseconds;
using std::chrono::seconds;

/* The peer's replies to the hand-made set-up messages, which this
 * process's own broker has no bundle or channel for: caught before its
 * handlers see them.  Guarded by g_mutex, changes signalled on g_changed. */
std::mutex g_mutex;
std::condition_variable g_changed;
std::map<int, int> g_bundleReplies;  /* initiator's bundle id -> acceptor's */
std::map<int, int> g_channelReplies; /* initiator's channel id -> acceptor's */
int g_linkReplies = 0;

void bundleReply(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    qorlMsgBundleCreationReply m;
    if (!qorlTakeMessage(m, buffer, nullptr))
        return;
    std::lock_guard<std::mutex> l(g_mutex);
    g_bundleReplies[m.initiatorBundleId] = m.acceptorBundleId;
    g_changed.notify_all();
}

void channelReply(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    qorlMsgCreateReplyNewChannel m;
    if (!qorlTakeMessage(m, buffer, nullptr))
        return;
    plait_startpoint_destroy(&m.channel);
    std::lock_guard<std::mutex> l(g_mutex);
    g_channelReplies[m.initiatorChannelId] = m.acceptorChannelId;
    g_changed.notify_all();
}

void linkReply(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    qorlInlineHandlerScope scope;
    qorlMsgReplyMakeLink m;
    if (!qorlTakeMessage(m, buffer, nullptr))
        return;
    std::lock_guard<std::mutex> l(g_mutex);
    g_linkReplies++;
    g_changed.notify_all();
}

template <class Pred>
bool await(Pred pred, milliseconds limit = qtest::kDefaultWait)
{
    std::unique_lock<std::mutex> l(g_mutex);
    return g_changed.wait_for(l, limit, pred);
}

/* Puts the catching handlers in the hailing table while it lives. */
struct CatchReplies {
    plait_handler_func_t real[3];
    const int ids[3] = {PL_HAILING_BUNDLE_CREATION_REPLY, PL_HAILING_CREATE_REPLY_NEW_CHANNEL,
                        PL_HAILING_REPLY_MAKE_LINK};
    CatchReplies()
    {
        plait_handler_func_t hooks[3] = {bundleReply, channelReply, linkReply};
        for (int i = 0; i < 3; i++) {
            real[i] = qorl_PL_hailingHandlers[ids[i]].func;
            qorl_PL_hailingHandlers[ids[i]].func = hooks[i];
        }
    }
    ~CatchReplies()
    {
        for (int i = 0; i < 3; i++)
            qorl_PL_hailingHandlers[ids[i]].func = real[i];
    }
};

/* A startpoint to the endpoint that liba names inside its process, whose
 * descriptor (process 4242 on host "hostile") has only an in-process
 * entry. */
void forgedInProcess(const plait_byte_t liba[4], struct plait_startpoint_s *sp)
{
    qtest::Bytes desc = qtest::be32(4242);
    const std::string host = "hostile";
    desc.insert(desc.end(), host.begin(), host.end());
    desc.push_back(0);
    desc.insert(desc.end(), {0, (plait_byte_t)PLAIT_PROTO_TYPE_LOCAL, 0, 0});
    qtest::Bytes form = qtest::be32(0);
    qtest::append(form, qtest::be32(7));
    form.insert(form.end(), {1, 1, 0});
    qtest::append(form, qtest::be32(4));
    form.insert(form.end(), liba, liba + 4);
    qtest::append(form, qtest::be32((uint32_t)desc.size()));
    qtest::append(form, desc);
    plait_byte_t *cursor = form.data();
    /* Whether this process can send on it does not matter: its transfer
     * form goes to the peer as it is. */
    plait_user_get_startpoint(&cursor, sp, 1, PLAIT_DC_FORMAT_MINE);
}

struct LoopCase {
    const char *name;
    bool forged;     /* the far end: a forged in-process descriptor, or a copy */
    int dataHandler; /* the channel message that brings the value */
};

/* For each case a fresh zel, linked with this process's broker for key k
 * over bundle B.  A second bundle that the peer makes by hand carries B's
 * own id as its remote id, and in it a channel whose far end leads into
 * zel itself, linked for k too.  A value for k then lands on B, is relayed
 * over the looping channel back into zel and lands on B once more (the
 * same value: it goes no further).  Afterwards a fresh peer is served and
 * reads the value. */
TEST(OwnProcess, ChannelLeadingBackIntoTheBrokerDoesNotStallIt)
{
    qtest::TempDir dir;
    QUORAL_zel_c *zel = brokers::localBroker(dir);
    ASSERT_NE(zel, nullptr);
    const LoopCase cases[] = {
        {"a copy of its own channel endpoint, inline data", false, PL_CHANNEL_NON_THREADED_STANDARD_DATA},
        {"a copy of its own channel endpoint, threaded data", false, PL_CHANNEL_STANDARD_DATA},
        {"a forged in-process descriptor, inline data", true, PL_CHANNEL_NON_THREADED_STANDARD_DATA},
    };
    int round = 0;
    for (const LoopCase &c : cases) {
        SCOPED_TRACE(c.name);
        round++;
        brokers::Zel z("0", "0");
        ASSERT_GT(z.port, 0);
        brokers::LinkedKey k;
        ASSERT_TRUE(k.make(zel, z.port, "k"));
        qorlChannel_c *comm = nullptr;
        k.bundle->findReadyFunctioningChannel(k.channel->getChannelId(), comm, QORL_TAKE_LOCK);
        ASSERT_NE(comm, nullptr);
        std::string value = "v" + std::to_string(round);
        {
            CatchReplies caught;
            /* The second bundle: its remote id is zel's own id of B. */
            qorlMsgBundleCreation bundle;
            memset(bundle.url, 0, sizeof bundle.url);
            snprintf(bundle.url, sizeof bundle.url, "x-plait://loop%d:1/", round);
            bundle.bundleId = k.peerBundle;
            plait_startpoint_bind(&bundle.hailing, &g_qorlCommunicationManager->hailingEndpoint);
            qorlSendToBundle(k.bundle, bundle, PL_HAILING_BUNDLE_CREATION, nullptr);
            int loopBundle = 0;
            ASSERT_TRUE(await([&] { return g_bundleReplies.count(k.peerBundle) > 0; }));
            loopBundle = g_bundleReplies[k.peerBundle];

            /* The looping channel, then a plain one: zel answers in order,
             * so once the plain one is answered the looping one was taken
             * or dropped. */
            const int loopId = 1000000 + round, plainId = 2000000 + round;
            qorlMsgCreateNewChannel loop;
            loop.acceptorBundleId = loopBundle;
            loop.initiatorChannelId = loopId;
            loop.networkType = 1;
            if (c.forged)
                forgedInProcess(comm->peer.liba.array, &loop.channel);
            else
                plait_startpoint_copy(&loop.channel, &comm->peer);
            qorlSendToBundle(k.bundle, loop, PL_HAILING_CREATE_NEW_CHANNEL, nullptr);
            qorlMsgCreateNewChannel plain = loop;
            plain.initiatorChannelId = plainId;
            plait_startpoint_bind(&plain.channel, &g_qorlCommunicationManager->hailingEndpoint);
            qorlSendToBundle(k.bundle, plain, PL_HAILING_CREATE_NEW_CHANNEL, nullptr);
            ASSERT_TRUE(await([&] { return g_channelReplies.count(plainId) > 0; }));
            bool looping = g_channelReplies.count(loopId) > 0;
            /* Only the broker's own descriptor leads back into it. */
            EXPECT_EQ(looping, !c.forged);

            if (looping) {
                qorlMsgMakeLink link{};
                link.initiatorBundleId = k.bundle->localId;
                link.initiatorChannelId = loopId;
                link.acceptorBundleId = loopBundle;
                link.acceptorChannelId = g_channelReplies[loopId];
                link.initiatorKeyHash = k.id.getHashId();
                link.nameLength = 2;
                strcpy(link.name, "k");
                /* Values go out over it; nothing is exchanged at link time. */
                link.deliverySynch = QUORAL_linkAttrib_c::SYNCH_BOTH;
                link.tokenLength = 4;
                link.token[0] = 1;
                int before = g_linkReplies;
                qorlSendToBundle(k.bundle, link, PL_HAILING_MAKE_LINK, nullptr);
                ASSERT_TRUE(await([&] { return g_linkReplies > before; }));
            }
        }

        qorlMsgStandardData data{};
        data.bundleId = k.peerBundle;
        data.keyHash = k.id.getHashId();
        data.tokenLength = 4;
        data.valueSize = (int)value.size() + 1;
        data.value = value.c_str();
        qorlSendMessage(data, &comm->peer, c.dataHandler);
        comm->release();

        Driver fresh;
        ASSERT_TRUE(fresh.up());
        bool served = ok(fresh.ask("open c 127.0.0.1 " + std::to_string(z.port), "open c ", seconds(30)));
        EXPECT_TRUE(served) << dump(*fresh.program);
        if (served) {
            EXPECT_TRUE(brokers::define(fresh, "k"));
            EXPECT_TRUE(ok(fresh.ask("link l c k k", "link l ", seconds(30)))) << dump(*fresh.program);
            EXPECT_EQ(fresh.ask("request l always blocking 10", "request l ", seconds(30)), "request l status 1");
            EXPECT_EQ(brokers::valueOf(fresh, "k"), value);
        }
        fresh.program->send("quit\n");
        fresh.program->wait(seconds(10));

        delete k.link;
        delete k.key;
        delete k.channel;
        k.bundle->release();
    }
    delete zel;
}

}  // namespace
