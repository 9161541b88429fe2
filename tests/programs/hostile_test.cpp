// A raw peer: this test process runs a broker of its own and sends a real
// zeldriver broker hand-made data and reply messages that lie about their
// sizes, name what does not exist or answer a make-link request with the
// wrong kind of reply.  The driver must drop each one and change nothing.
#include "QUORAL.h"
#include "brokers.h"
#include "linked_key.h"
#include "qorl_comm.h"
#include "qorl_globals.h"
#include "qorl_process.h"
#include "qorl_wire.h"
#include "quoral_test.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using brokers::Driver;
using brokers::countLines;
using brokers::dump;
using brokers::localBroker;

/* A standard data message of hand-made fields (no acknowledgement asked). */
struct RawData {
    int bundleId;
    md5Key_c hash;
    int tokenLength;
    int tokenBytes;
    int valueSize;
    std::string value;
    int metaSize;
    std::string meta;

    void send(struct plait_startpoint_s *to)
    {
        plait_buffer_t b;
        plait_buffer_init(&b,
                          plait_sizeof_int(5) + plait_sizeof_u_char(16 + tokenBytes) +
                              plait_sizeof_char((int)value.size()) + plait_sizeof_char((int)meta.size()),
                          0);
        int zero = 0;
        unsigned char token[32] = {0};
        plait_put_int(&b, &zero, 1);
        plait_put_int(&b, &bundleId, 1);
        plait_put_u_char(&b, hash.digest, 16);
        plait_put_int(&b, &zero, 1);
        plait_put_int(&b, &tokenLength, 1);
        if (tokenBytes > 0)
            plait_put_u_char(&b, token, tokenBytes);
        plait_put_int(&b, &valueSize, 1);
        if (!value.empty())
            plait_put_char(&b, &value[0], (int)value.size());
        plait_put_int(&b, &metaSize, 1);
        if (!meta.empty())
            plait_put_char(&b, &meta[0], (int)meta.size());
        plait_send_rsr(&b, to, PL_CHANNEL_NON_THREADED_STANDARD_DATA, 1, 0);
    }
};

/* Stands in the make-link handler's place from before the broker starts
 * (the handler table is written only while no thread reads it).  Passes
 * each request to the real handler until g_wrongReplies is set; then
 * answers it with a refusal of status 1 and an acknowledgement naming its
 * token (which, were it taken, would leave MAKE_LINK_OK as the wait's last
 * result). */
std::atomic<bool> g_wrongReplies(false);
std::atomic<int> g_hooked(0);
plait_handler_func_t g_realMakeLink = nullptr;
void wrongRepliesHandler(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer, int flag)
{
    if (!g_wrongReplies.load()) {
        g_realMakeLink(endpoint, buffer, flag);
        return;
    }
    qorlInlineHandlerScope scope;
    qorlMsgMakeLink request;
    if (!qorlTakeMessage(request, buffer, nullptr))
        return;
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(request.acceptorBundleId, bundle, QORL_TAKE_LOCK);
    if (!bundle)
        return;
    /* Counted before the replies: the test reads the count once the peer
     * has printed its answer to them. */
    g_hooked++;
    qorlMsgReplyMakeLinkFailure refusal;
    refusal.tokenLength = request.tokenLength;
    memcpy(refusal.token, request.token, sizeof refusal.token);
    refusal.status = MAKE_LINK_OK;
    qorlSendToBundle(bundle, refusal, PL_HAILING_REPLY_MAKE_LINK_FAILURE, nullptr);
    qorlMsgAcknowledge ack;
    ack.tokenLength = request.tokenLength;
    memcpy(ack.token, request.token, sizeof ack.token);
    qorlSendToBundle(bundle, ack, PL_HAILING_ACKNOWLEDGE_STANDARD_DATA_RECEIPT, nullptr);
    bundle->release();
}

TEST(HostilePeer, LyingAndMisdirectedMessagesChangeNothing)
{
    qtest::TempDir dir;
    g_realMakeLink = qorl_PL_hailingHandlers[PL_HAILING_MAKE_LINK].func;
    qorl_PL_hailingHandlers[PL_HAILING_MAKE_LINK].func = wrongRepliesHandler;
    QUORAL_zel_c *zel = localBroker(dir);
    ASSERT_NE(zel, nullptr);
    Driver b;
    ASSERT_TRUE(b.up());
    ASSERT_NE(b.ask("define k", "define k ").find(" ok"), std::string::npos);

    brokers::LinkedKey k;
    ASSERT_TRUE(k.make(zel, b.port, "k"));
    QUORAL_zel_c::status_t ks;
    qorlChannel_c *comm = nullptr;
    k.bundle->findReadyFunctioningChannel(k.channel->getChannelId(), comm, QORL_TAKE_LOCK);
    ASSERT_NE(comm, nullptr);
    md5Key_c peerKey = k.id.getHashId();
    QUORAL_zelKeyId_c unknown;
    unknown.setName("nobody");

    struct Row {
        const char *name;
        RawData message;
    } rows[] = {
        {"token length 17", {k.peerBundle, peerKey, 17, 17, 5, std::string("bad1", 5), 0, ""}},
        {"negative token length", {k.peerBundle, peerKey, -1, 0, 5, std::string("bad2", 5), 0, ""}},
        {"value size beyond the message", {k.peerBundle, peerKey, 4, 4, 1000, std::string("bad3", 5), 0, ""}},
        {"negative value size", {k.peerBundle, peerKey, 4, 4, -1, "", 0, ""}},
        {"meta size beyond the message", {k.peerBundle, peerKey, 4, 4, 5, std::string("bad4", 5), 50, "mm"}},
        {"negative meta size", {k.peerBundle, peerKey, 4, 4, 5, std::string("bad5", 5), -3, ""}},
        {"unknown key", {k.peerBundle, unknown.getHashId(), 4, 4, 5, std::string("bad6", 5), 0, ""}},
        {"unknown bundle", {k.peerBundle + 12345, peerKey, 4, 4, 5, std::string("bad7", 5), 0, ""}},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.message.send(&comm->peer);
    }
    // Messages on one channel are handled in order: after the good one
    // every bad one has been dropped.
    RawData good{k.peerBundle, peerKey, 4, 4, 5, std::string("good", 5), 1, "m"};
    good.send(&comm->peer);
    EXPECT_NE(b.printed("keyevent k NEW_DATA 5"), "") << dump(*b.program);
    EXPECT_EQ(b.ask("get k", "get k "), "get k ok good");
    EXPECT_EQ(b.ask("sum k", "sum k ").substr(0, 10), "sum k 5 1 ");
    EXPECT_EQ(countLines(*b.program, "keyevent k "), 1) << dump(*b.program);
    comm->release();
    k.bundle->release();

    // A link to a landing key's name is refused and creates nothing.
    QUORAL_zelKeyId_c landing, otherId;
    landing.setPath("tmp");
    landing.setName("123");
    otherId.setName("k3");
    QUORAL_zelKey_c *other = zel->define(&otherId, nullptr, &ks);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(k.channel->link(other, &landing, nullptr), nullptr);
    EXPECT_NE(b.printed("Incoming remote link: key could not be created in DB."), "") << dump(*b.program);
    struct stat st;
    EXPECT_NE(stat(b.dir.file("db/tmp/123._meta").c_str(), &st), 0);

    // Answered with an acknowledgement naming its token and a refusal of
    // status 1, a make link fails at once and leaves nothing behind.
    QUORAL_zelId_c self = zel->getSelfZELId();
    ASSERT_NE(b.ask("open bt 127.0.0.1 " + std::to_string(self.getPort()), "open bt ").find(" ok"), std::string::npos);
    ASSERT_NE(b.ask("define k2", "define k2 ").find(" ok"), std::string::npos);
    g_wrongReplies = true;
    EXPECT_EQ(b.ask("link x bt k2 k2", "link x "), "link x failed");
    g_wrongReplies = false;
    EXPECT_EQ(g_hooked.load(), 1);
    EXPECT_EQ(b.ask("link y bt k2 k2", "link y "), "link y ok") << dump(*b.program);

    delete k.link;
    delete other;
    delete k.key;
    delete k.channel;
    delete zel;
    /* The stand-in stays in the table: it passes every request on now. */
}

}  // namespace
