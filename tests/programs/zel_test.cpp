// The standalone broker and brokers driven by zeldriver, as real processes on
// loopback: start-up output and port rules, channel open, reuse and close
// between two brokers, the refusals of open, a listener that never answers,
// concurrent opens and a peer that restarts under the same URL.
#include "brokers.h"
#include "qorl_comm.h"
#include "qorl_wire.h"
#include "quoral_test.h"

#include <globus_common.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace brokers;

// ---- start-up -------------------------------------------------------------

TEST(Zel, StartUpPrintsItsLinesInOrderAndHonoursThePortRules)
{
    int free1 = qtest::freeTcpPort();
    struct Row {
        const char *name;
        std::string portText;
        int expect; /* -1: any port the system chose */
    } rows[] = {
        {"zero asks for any free port", "0", -1},
        {"not a number asks for any free port", "none", -1},
        {"the low 16 bits of the number", std::to_string(65536 + free1), free1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Zel zel(row.portText);
        ASSERT_GT(zel.port, 0);
        if (row.expect > 0) {
            EXPECT_EQ(zel.port, row.expect);
        }
        const std::vector<std::string> &l = zel.program->lines();
        ASSERT_GE(l.size(), 7u);
        EXPECT_EQ(l[0], "QUORAL: QUORALware alpha:2.01 (8/20/98) (Vendrel Edition)");
        EXPECT_EQ(l[1], "");
        EXPECT_EQ(l[2], "");
        EXPECT_EQ(l[3], "QUORAL: Database Directory: QUORAL_DEFAULT_DB");
        EXPECT_EQ(l[4], "QUORAL: Garbage collector thread initiated.");
        EXPECT_EQ(listeningPort(l[5]), zel.port);
        EXPECT_EQ(l[5].rfind("QUORAL: QUORALInit: Listening on Hailing Channel: x-plait://", 0), 0u);
        EXPECT_EQ(l[6], "QUORAL: Tune into this address & port: " + zel.host + " " + std::to_string(zel.port) +
                            " to connect to this ZEL.");
        EXPECT_NE(zel.program->waitForLine("QUORAL: .", seconds(30)), "");
        struct stat st;
        EXPECT_EQ(stat(zel.dir.file("QUORAL_DEFAULT_DB").c_str(), &st), 0);
    }
}

// Port 10000 is fixed, so this broker runs on a host of its own (a private
// network namespace), where no other test or program can hold the port.
TEST(Zel, ListensOnTheDefaultPortWithoutQuoralPort)
{
    qtest::TempDir dir;
    qtest::Program zel(std::string(QUORAL_SOURCE_DIR) + "/tests/support/in_loopback_host.sh",
                       {qtest::programPath("zel")}, dir.path(), {"QUORAL_PORT"});
    std::string tune = zel.waitForLine("Tune into this address & port:");
    if (tune.empty()) {
        int status = zel.wait();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no private network namespace can be made here (unshare -rn)";
    }
    EXPECT_NE(tune.find(" 10000 to connect"), std::string::npos) << tune;
}

TEST(Zel, ASecondBrokerOnThePortEndsWithStatusOne)
{
    Zel first("0");
    ASSERT_GT(first.port, 0);
    qtest::TempDir dir;
    qtest::Program second(qtest::programPath("zel"), {}, dir.path(), {"QUORAL_PORT=" + std::to_string(first.port)});
    std::string all = second.readAll(seconds(60));
    int status = second.wait(seconds(60));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(all.find("QUORAL: Cannot setup to accept incoming connections.\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("Tune into"), std::string::npos);
}

/* The port a bind to port 0 gives at once, free again when this returns;
 * -1 when none. */
int portJustHandedOut()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (struct sockaddr *)&a, sizeof a) == 0 && getsockname(s, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// zel takes the port it is given before any port the system chooses for
// it, so a port that a bind to port 0 has just given back does not go to
// one of zel's own listeners first.  The case runs again on a host of its
// own whose ephemeral range is four ports, where the system hands the same
// few ports out over and over.
TEST(Zel, ComesUpOnAPortTheSystemHasJustHandedOut)
{
    const char *name = "Zel.ComesUpOnAPortTheSystemHasJustHandedOut";
    if (!getenv("QUORAL_TEST_OWN_HOST")) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = '\0';
        qtest::Program again(std::string(QUORAL_SOURCE_DIR) + "/tests/support/in_loopback_host.sh",
                             {self, std::string("--gtest_filter=") + name}, "", {"QUORAL_TEST_OWN_HOST=1"}, true);
        std::string all = again.readAll(seconds(240));
        int status = again.wait();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no private network namespace can be made here (unshare -rn)";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << all;
        return;
    }
    qtest::writeFile("/proc/sys/net/ipv4/ip_local_port_range", "40000 40003\n");
    ASSERT_EQ(qtest::readFile("/proc/sys/net/ipv4/ip_local_port_range"), "40000\t40003\n");
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE("start " + std::to_string(i));
        int port = portJustHandedOut();
        ASSERT_GT(port, 0);
        Zel zel(std::to_string(port));
        EXPECT_EQ(zel.port, port) << dump(*zel.program);
    }
}

TEST(Zel, UnwritableDatabaseDirectoryFailsStartUp)
{
    qtest::TempDir dir;
    qtest::writeFile(dir.file("db"), "a file, not a directory");
    qtest::Program driver(qtest::programPath("zeldriver"), {"0", "db"}, dir.path());
    std::string all = driver.readAll(seconds(60));
    int status = driver.wait(seconds(60));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(all.find("QUORAL: QUORALInit: Active Key manager cannot be successfully initialized."),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("Listening on Hailing Channel"), std::string::npos);
}

// ---- two brokers ------------------------------------------------------------

TEST(Channels, OpenReuseAndCloseBetweenTwoBrokers)
{
    Zel b("0");
    ASSERT_GT(b.port, 0);
    Driver a;
    ASSERT_TRUE(a.up());
    std::string target = " 127.0.0.1 " + std::to_string(b.port);

    std::string first = a.ask("open c1" + target, "open c1 ");
    ASSERT_NE(first.find("open c1 ok"), std::string::npos) << first;
    std::string created = b.program->waitForLine("New TCP channel created: ");
    int peerChannel1 = numberAfter({created}, "New TCP channel created: ");
    ASSERT_GT(peerChannel1, 0);
    // Both sides agree on the bundle ids.
    int remoteBundle = numberAfter(a.seen("RETURN REMOTE BUNDLE ID "), "RETURN REMOTE BUNDLE ID ");
    int peerBundle = numberAfter(b.program->lines(), "new bundle created: ");
    EXPECT_GT(peerBundle, 0);
    EXPECT_EQ(remoteBundle, peerBundle);

    // A second channel reuses the bundle and gets a channel id of its own.
    std::string second = a.ask("open c2" + target, "open c2 ");
    ASSERT_NE(second.find("open c2 ok"), std::string::npos) << second;
    EXPECT_FALSE(a.seen("bundle already exists.").empty());
    std::string created2 = b.program->waitForLine("New TCP channel created: ");
    int peerChannel2 = numberAfter({created2}, "New TCP channel created: ");
    EXPECT_GT(peerChannel2, 0);
    EXPECT_NE(peerChannel2, peerChannel1);
    EXPECT_EQ(countLines(*b.program, "new bundle created: "), 1);

    // Close: the peer drops its side, nobody gets an event.
    EXPECT_NE(a.ask("close c1", "close c1 ").find("ok"), std::string::npos);
    EXPECT_NE(b.program->waitForLine("Delete channel " + std::to_string(peerChannel1) + " of bundle " +
                                     std::to_string(peerBundle)),
              "");
    EXPECT_NE(b.program->waitForLine("Deleted Channel: " + std::to_string(peerChannel1)), "");
    // The other channel still serves: a third open on the same bundle works.
    EXPECT_NE(a.ask("open c3" + target, "open c3 ").find("ok"), std::string::npos);
    EXPECT_NE(a.ask("quit", "bye"), "");
    EXPECT_TRUE(a.seen("event ").empty());
}

TEST(Channels, OpenRefusals)
{
    Zel b("0");
    ASSERT_GT(b.port, 0);
    Driver a;
    ASSERT_TRUE(a.up());
    int closedPort = qtest::freeTcpPort();
    std::string target = " 127.0.0.1 " + std::to_string(b.port);
    struct Row {
        const char *name;
        std::string command;
        std::string answer;
        std::string message; /* a line printed before the answer */
    } rows[] = {
        {"channel to oneself", "open self " + a.host + " " + std::to_string(a.port), "open self failed",
         "QUORAL: QUORAL_zelChannel_c::open: Cannot open a channel to yourself."},
        {"nothing listens", "open none 127.0.0.1 " + std::to_string(closedPort), "open none failed",
         "Could not attach to server using url: x-plait://"},
        {"closed channel reserves nothing", "reserve idle", "reserve idle failed",
         "QUORAL: QUORAL_zelChannel_c::reserveQoS: Channel is closed."},
        {"bad reliability falls back to reliable", "open odd" + target + " 7", "open odd ok",
         "QUORAL: QUORAL_zelChannel_c::open: Unknown network reliability type."},
        {"already open", "open odd" + target, "open odd failed",
         "QUORAL: QUORAL_zelChannel_c::open: Channel already opened. Close it first before re-opening it."},
        {"open channel reserves", "reserve odd", "reserve odd ok",
         "QUORAL: QUORAL_zelChannel_c::reserveQoS: Not implemented yet."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string answer = a.ask(row.command, row.answer.substr(0, row.answer.rfind(' ')));
        EXPECT_EQ(answer.substr(0, row.answer.size()), row.answer);
        EXPECT_FALSE(a.seen(row.message).empty());
    }
}

TEST(Channels, ConcurrentOpensShareOneBundle)
{
    Zel b("0");
    ASSERT_GT(b.port, 0);
    Driver a;
    ASSERT_TRUE(a.up());
    std::string target = " 127.0.0.1 " + std::to_string(b.port);
    a.program->send("popen p1" + target + "\npopen p2" + target + "\n");
    /* The two answers come in either order. */
    std::string first = a.program->waitForLine("open p");
    std::string second = a.program->waitForLine("open p");
    std::string r1 = first.rfind("open p1 ", 0) == 0 ? first : second;
    std::string r2 = first.rfind("open p1 ", 0) == 0 ? second : first;
    ASSERT_NE(r1.find("ok"), std::string::npos) << r1;
    ASSERT_NE(r2.find("ok"), std::string::npos) << r2;
    std::vector<std::string> m1 = qtest::search(r1, "bundle ([0-9]+) channel ([0-9]+)");
    std::vector<std::string> m2 = qtest::search(r2, "bundle ([0-9]+) channel ([0-9]+)");
    ASSERT_FALSE(m1.empty()) << r1;
    ASSERT_FALSE(m2.empty()) << r2;
    EXPECT_EQ(m1[1], m2[1]);
    EXPECT_NE(m1[2], m2[2]);
    EXPECT_NE(b.program->waitForLine("New TCP channel created: "), "");
    EXPECT_NE(b.program->waitForLine("New TCP channel created: "), "");
    EXPECT_EQ(countLines(*b.program, "new bundle created: "), 1);
}

TEST(Channels, ARestartedPeerBreaksTheOldChannelsFirst)
{
    struct Row {
        const char *name;
        const char *reaction; /* what B's callback does: "reopen" or "delete" */
        const char *answer;   /* the line that follows the event */
    } rows[] = {
        {"the callback opens the channel again", "reopen", "reopen ba ok"},
        {"the callback deletes the channel object", "delete", "deleted ba"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Driver b;
        ASSERT_TRUE(b.up());
        int aPort = qtest::freeTcpPort();
        std::unique_ptr<Driver> a(new Driver(aPort));
        ASSERT_TRUE(a->up());
        // B opens to A: B's bundle for A's URL carries B's application channel.
        std::string toA = a->host + " " + std::to_string(aPort);
        ASSERT_NE(b.ask("open ba " + toA, "open ba ").find("ok"), std::string::npos);
        EXPECT_NE(b.ask(std::string("onbroken ba ") + row.reaction + " " + toA, "onbroken ba "), "");
        // A dies unnoticed and comes back on the same port, then opens to B.
        a->program->kill();
        a.reset(new Driver(aPort));
        ASSERT_TRUE(a->up());
        ASSERT_NE(a->ask("open ab 127.0.0.1 " + std::to_string(b.port), "open ab ").find("ok"), std::string::npos)
            << dump(*a->program) << "----\n" << dump(*b.program);
        // B reused its bundle, took the old channel down and told its owner,
        // whose callback runs where broker calls can complete.
        EXPECT_NE(b.program->waitForLine("event ba CHANNEL_BROKEN"), "") << dump(*b.program);
        EXPECT_FALSE(b.seen("bundle exists. Attempting to reuse: ").empty());
        EXPECT_EQ(b.program->waitForLine(row.answer), row.answer) << dump(*b.program);
        if (std::string(row.reaction) == "reopen" && countLines(*a->program, "New TCP channel created: ") == 0) {
            /* A accepted that channel, perhaps before its own open answered. */
            EXPECT_NE(a->program->waitForLine("New TCP channel created: "), "");
        }
        // B still serves its application.
        EXPECT_NE(b.ask("reserve other", "reserve other "), "");
    }
}

TEST(Channels, AChannelOpenedByThePeerUnderAnotherNameKeepsTheFirstAlive)
{
    Driver b;
    ASSERT_TRUE(b.up());
    Driver a;
    ASSERT_TRUE(a.up());
    // A reaches B by B's own name; B reaches A by another address of the
    // same host, so B makes a second bundle to the same live broker.
    ASSERT_NE(a.ask("open ab " + b.host + " " + std::to_string(b.port), "open ab ").find("ok"), std::string::npos)
        << dump(*a.program);
    ASSERT_NE(b.ask("open ba 127.0.0.2 " + std::to_string(a.port), "open ba ").find("ok"), std::string::npos)
        << dump(*b.program);
    // B's bundle-creation message reached A before B's open answered: A's
    // channel to B is still open and nothing told its owner otherwise.
    EXPECT_EQ(a.ask("reserve ab", "reserve ab "), "reserve ab ok") << dump(*a.program);
    EXPECT_TRUE(a.seen("event ab").empty()) << dump(*a.program);
    EXPECT_TRUE(a.seen("Deleted Channel").empty()) << dump(*a.program);
    // Both channels carry test texts.
    EXPECT_NE(a.ask("broadcast from-a", "broadcast done"), "");
    EXPECT_NE(b.ask("broadcast from-b", "broadcast done"), "");
}

/* Hailing handlers of the test's own runtime, standing in for a peer. */
void ignoreMessage(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    plait_buffer_destroy(buffer);
}
plait_handler_entry_t g_peerTable[2] = {{PLAIT_HANDLER_NON_THREADED, ignoreMessage},
                                        {PLAIT_HANDLER_NON_THREADED, ignoreMessage}};

TEST(Channels, APeerStartpointThatAsksToBeCopiedRemotelyStallsNobody)
{
    Driver zel;
    ASSERT_TRUE(zel.up());
    /* The test's own runtime stays active for the rest of the process (it
     * cannot be activated again once deactivated) and survives the brokers
     * that end while it holds connections to them. */
    static const bool active = [] {
        if (globus_module_activate(&plait_module) != 0)
            return false;
        plait_enable_fault_tolerance([](void *, int) { return 0; }, nullptr);
        return true;
    }();
    ASSERT_TRUE(active);
    std::string url = "x-plait://127.0.0.1:" + std::to_string(zel.port) + "/";
    struct plait_startpoint_s hailing;
    ASSERT_EQ(plait_attach(&url[0], &hailing), 0);
    // Bundle-creation messages whose startpoint is copied only by asking its
    // endpoint, which is gone before the broker can ask.
    for (int i = 0; i < 2; i++) {
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(&attr, g_peerTable, 2);
        struct plait_endpoint_s endpoint;
        ASSERT_EQ(plait_endpoint_init(&endpoint, &attr), 0);
        qorlMsgBundleCreation message;
        snprintf(message.url, sizeof message.url, "x-plait://hostile-%d:1/", i);
        message.bundleId = 100 + i;
        plait_startpoint_bind(&message.hailing, &endpoint);
        message.hailing.copy_locally = 0;
        EXPECT_EQ(qorlSendMessage(message, &hailing, PL_HAILING_BUNDLE_CREATION), 0);
        plait_endpoint_destroy(&endpoint);
        plait_endpointattr_destroy(&attr);
    }
    // Another peer is served at once: its open completes within the set-up
    // wait, which a broker stalled on the messages above would outlast.
    Driver other;
    ASSERT_TRUE(other.up());
    EXPECT_EQ(other.ask("open c 127.0.0.1 " + std::to_string(zel.port), "open c ", seconds(150)).substr(0, 9),
              "open c ok")
        << dump(*zel.program);
    EXPECT_NE(zel.program->waitForLine("new bundle created: "), "");
    plait_startpoint_destroy(&hailing);
}

TEST(Channels, TestTextsArePrintedCutAndWithoutControlCharacters)
{
    Zel b("0", "1");
    ASSERT_GT(b.port, 0);
    Driver a;
    ASSERT_TRUE(a.up());
    ASSERT_NE(a.ask("open t 127.0.0.1 " + std::to_string(b.port), "open t ").find("ok"), std::string::npos);
    std::string longText(300, 'z');
    struct Row {
        const char *name;
        std::string sent;
        std::string shown;
    } rows[] = {
        {"escape sequence loses its escape", "hi\\e[2Jthere", "hi[2Jthere"},
        {"cut to 255 characters", longText, std::string(255, 'z')},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(a.ask("broadcast " + row.sent, "broadcast done"), "");
        std::string hail = b.program->waitForLine("HAILING INCOMING: ");
        std::string chan = b.program->waitForLine("CHANNEL INCOMING: ");
        EXPECT_EQ(hail, "    quoral(1) qorl_PL_hailReceiveDataHandler: HAILING INCOMING: " + row.shown);
        EXPECT_EQ(chan, "    quoral(1) qorl_PL_channelIncomingDataHandler: CHANNEL INCOMING: " + row.shown);
    }
}

// An application that holds a key in direct access may open and close
// channels before it releases the key: neither a program built with the
// default options nor one that checks lock ranks stops on it.
TEST(Channels, OpenAndCloseDuringADirectAccess)
{
    Zel b("0");
    ASSERT_GT(b.port, 0);
    const struct {
        const char *name;
        std::vector<std::string> env;
    } rows[] = {
        {"as a user's program", {"QUORAL_DEBUG=4", "ZELDRIVER_UNCHECKED=1"}},
        {"checking lock ranks", {"QUORAL_DEBUG=4"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Driver a(0, row.env);
        ASSERT_TRUE(a.up());
        std::string target = " 127.0.0.1 " + std::to_string(b.port);
        EXPECT_NE(a.ask("define k", "define k ").find("ok"), std::string::npos);
        EXPECT_NE(a.ask("put k v", "put k ").find("ok"), std::string::npos);
        EXPECT_NE(a.ask("direct k", "direct k ").find("ok"), std::string::npos);
        std::string opened = a.ask("open c" + target, "open c ");
        EXPECT_NE(opened.find("open c ok"), std::string::npos) << dump(*a.program);
        EXPECT_NE(a.ask("close c", "close c ").find("ok"), std::string::npos) << dump(*a.program);
        EXPECT_NE(a.ask("undirect k", "undirect k ").find("ok"), std::string::npos) << dump(*a.program);
        EXPECT_NE(a.ask("quit", "bye"), "");
        int status = a.program->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(Channels, AnUnreliableChannelCarriesTextsOverUdp)
{
    Zel b("0", "5");
    ASSERT_GT(b.port, 0);
    Driver a;
    ASSERT_TRUE(a.up());
    ASSERT_NE(a.ask("open u 127.0.0.1 " + std::to_string(b.port) + " unreliable", "open u ").find("ok"),
              std::string::npos)
        << dump(*a.program);
    EXPECT_NE(b.program->waitForLine("New UDP channel created: "), "");
    for (const char *text : {"first", "second"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(a.ask(std::string("broadcast ") + text, "broadcast done"), "");
        EXPECT_EQ(b.program->waitForLine("CHANNEL INCOMING: "),
                  std::string("    quoral(1) qorl_PL_channelIncomingDataHandler: CHANNEL INCOMING: ") + text);
    }
    EXPECT_TRUE(a.seen("Defaulting to RELIABLE TCP").empty());
    EXPECT_NE(a.ask("quit", "bye"), "");
}

TEST(Channels, ASilentListenerFailsTheOpenAfterTheSetUpWait)
{
    // A listener that accepts and never answers the attach.
    unsigned short port = 0;
    qtest::LoopbackSocket listener = qtest::LoopbackSocket::listenOn(&port, 4);
    ASSERT_TRUE(listener.ok());

    Driver a;
    ASSERT_TRUE(a.up());
    auto start = qtest::Clock::now();
    std::string answer =
        a.ask("open mute 127.0.0.1 " + std::to_string(port), "open mute ", 2 * qtest::peerWait() + seconds(60));
    auto took = qtest::Clock::now() - start;
    listener.reset();
    EXPECT_EQ(answer, "open mute failed");
    EXPECT_GE(took, qtest::peerWait() - seconds(1));
    // The broker still serves commands afterwards.
    EXPECT_NE(a.ask("reserve idle", "reserve idle "), "");
}

}  // namespace
