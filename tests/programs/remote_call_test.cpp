// Remote commit and unlink between real brokers on loopback: a commit
// writes the peer's store files, an unlink drops both sides so that the key
// can be linked again, and remote calls that lie about their digest or name
// nothing are answered with 0 while the peer goes on serving.
#include "QUORAL.h"
#include "brokers.h"
#include "linked_key.h"
#include "qorl_comm.h"
#include "qorl_globals.h"
#include "qorl_wire.h"
#include "quoral_test.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using brokers::countLines;
using brokers::Driver;
using brokers::dump;

bool ok(const std::string &answer)
{
    return answer.find(" ok") != std::string::npos;
}

/* Calls handlerId at the bundle's peer with a hand-made digest item of count
 * bytes and waits for the one-int answer (-1 when none came). */
int rawKeyCall(qorlBundle_c *bundle, int handlerId, int bundleId, int count)
{
    std::string bytes((size_t)(count > 0 ? count : 0), 'x');
    int answer = -1;
    struct plait_startpoint_s target;
    if (!bundle->copyPeerHailing(&target))
        return -1;
    plait_ez_rpchandle_t handle;
    if (plait_ez_asynch(&target, handlerId, &handle, 0, "%i%vc", &bundleId, count, &bytes[0], "%i", &answer) ==
            PLAIT_EZ_OK &&
        plait_startpoint_test(&target) == 0)
        plait_ez_rpc_wait(&handle);
    plait_ez_destroy_rpchandle(&handle);
    plait_startpoint_destroy(&target);
    return answer;
}

}  // namespace

TEST(RemoteCalls, CommitWritesThePeersFilesAndUnlinkLetsTheKeyBeLinkedAgain)
{
    Driver a, b;
    ASSERT_TRUE(a.up() && b.up());
    ASSERT_TRUE(ok(a.ask("open c 127.0.0.1 " + std::to_string(b.port), "open c ")));
    ASSERT_TRUE(ok(a.ask("define k", "define k ")));
    ASSERT_TRUE(ok(a.ask("link l1 c k wp/doc", "link l1 ")));
    ASSERT_TRUE(ok(a.ask("put k hello", "put k ")));

    EXPECT_TRUE(ok(a.ask("commit l1", "commit l1 "))) << dump(*b.program);
    bool found = false;
    EXPECT_EQ(qtest::readFile(b.dir.file("db/wp/doc"), &found), std::string("hello", 6));
    EXPECT_TRUE(found);
    std::string meta = qtest::readFile(b.dir.file("db/wp/doc._meta"), &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(meta.rfind("6 ", 0), 0u) << meta;

    // The peer drops its side too: linking the key to the same remote key
    // again is accepted there.
    EXPECT_TRUE(ok(a.ask("unlink l1", "unlink l1 ")));
    EXPECT_TRUE(ok(a.ask("link l2 c k wp/doc", "link l2 "))) << dump(*a.program);
    EXPECT_EQ(b.ask("ping", "pong"), "pong"); /* B's lines so far are read */
    /* B prints the line once its reply is sent: it may follow A's answer. */
    if (countLines(*b.program, "Link accepted to: wp/doc") < 2)
        b.program->waitForLine("Link accepted to: wp/doc");
    EXPECT_EQ(countLines(*b.program, "Link accepted to: wp/doc"), 2);
    EXPECT_TRUE(ok(a.ask("put k again", "put k ")));
    EXPECT_TRUE(ok(a.ask("commit l2", "commit l2 ")));
    EXPECT_EQ(qtest::readFile(b.dir.file("db/wp/doc")), std::string("again", 6));
    EXPECT_TRUE(a.seen("Remote unlink failed.").empty());
}

TEST(RemoteCalls, CallsNamingNothingOrLyingAboutTheirDigestAreAnsweredWithZero)
{
    qtest::TempDir dir;
    QUORAL_zel_c *zel = brokers::localBroker(dir);
    ASSERT_NE(zel, nullptr);
    Driver b;
    ASSERT_TRUE(b.up());

    brokers::LinkedKey k;
    ASSERT_TRUE(k.make(zel, b.port, "k"));

    struct Row {
        const char *name;
        int handlerId, bundleId, count;
    } rows[] = {
        {"commit with a digest of 1000 bytes", PL_HAILING_REMOTE_COMMIT_RPC, k.peerBundle, 1000},
        {"commit with a digest of 15 bytes", PL_HAILING_REMOTE_COMMIT_RPC, k.peerBundle, 15},
        {"commit of a key the peer does not link", PL_HAILING_REMOTE_COMMIT_RPC, k.peerBundle, 16},
        {"commit naming no bundle", PL_HAILING_REMOTE_COMMIT_RPC, k.peerBundle + 12345, 16},
        {"unlink with a digest of 1000 bytes", PL_HAILING_REMOTE_UNLINK_RPC, k.peerBundle, 1000},
        {"unlink of a key the peer does not link", PL_HAILING_REMOTE_UNLINK_RPC, k.peerBundle, 16},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(rawKeyCall(k.bundle, row.handlerId, row.bundleId, row.count), 0);
    }
    EXPECT_EQ(b.ask("ping", "pong"), "pong");

    // The peer drops its side through a remote unlink of its own; the link's
    // unlink then fails remotely and still drops the local side.
    qorlChannelBuffer_c *buffer = nullptr;
    k.bundle->findChannelBuffer(k.id.getHashId(), buffer, QORL_TAKE_LOCK);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(qorlRemoteCommitRPC(k.bundle, buffer), 1);
    EXPECT_EQ(qorlRemoteUnLinkRPC(k.bundle, buffer), 1);
    EXPECT_EQ(qorlRemoteUnLinkRPC(k.bundle, buffer), 0);
    EXPECT_EQ(qorlRemoteCommitRPC(k.bundle, buffer), 0);
    buffer->release();
    k.link->unLink();
    EXPECT_FALSE(k.link->isActive());
    k.bundle->findChannelBuffer(k.id.getHashId(), buffer, QORL_TAKE_LOCK);
    EXPECT_EQ(buffer, nullptr);
    k.bundle->release();
    delete k.link;
    delete k.key;
    delete k.channel;
    delete zel;
}
