// A real zel on loopback under hostile peers: for each kind of abuse, a
// fresh zel takes it on both of its ports (the attach port and its TCP
// module's port, which the attach reply's startpoint names), and afterwards
// it is alive, answers a fresh attach within a few seconds, and its
// resident memory and open descriptors are back within a small margin of
// where they were before.  Then: peers that hold partial messages or
// connections, descriptors that run short, and thousands of scripted
// peers that each set up a channel and exchange a value.
#include "brokers.h"
#include "quoral_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using qtest::Bytes;

/* Margins the abused zel must come back within (memory freed by the
 * allocator is not always given back to the system at once; a sanitizer's
 * allocator keeps freed memory aside and adds shadow memory for what was
 * touched, several times as much). */
const long kRssMarginKb = (qtest::kSanitized ? 8 : 1) * 12 * 1024;
const int kFdMargin = 4;

using qtest::append;
using qtest::be32;
using qtest::eventually;

/* A loopback TCP connection playing a peer. */
struct Peer : qtest::LoopbackSocket {
    explicit Peer(int port) : qtest::LoopbackSocket(connectTo((unsigned short)port)) {}
};

/* A loopback listener that accepts every connection and reads it to its
 * end without ever answering: the place zel's replies to our startpoints go. */
class Sink {
public:
    Sink()
    {
        unsigned short p = 0;
        listener_ = qtest::LoopbackSocket::listenOn(&p, 64);
        port = p;
        fd_ = listener_.fd();
        thread_ = std::thread([this] { run(); });
    }
    ~Sink()
    {
        stop_ = true;
        thread_.join();
        for (int c : conns_)
            close(c);
    }
    int port = 0;

private:
    void run()
    {
        while (!stop_) {
            std::vector<pollfd> ps = {{fd_, POLLIN, 0}};
            for (int c : conns_)
                ps.push_back({c, POLLIN, 0});
            if (poll(ps.data(), ps.size(), 50) <= 0)
                continue;
            if (ps[0].revents & POLLIN) {
                int c = accept(fd_, nullptr, nullptr);
                if (c >= 0)
                    conns_.push_back(c);
            }
            for (size_t i = 1; i < ps.size(); i++) {
                if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                if (recv(ps[i].fd, buf, sizeof buf, 0) <= 0) {
                    close(ps[i].fd);
                    conns_.erase(std::find(conns_.begin(), conns_.end(), ps[i].fd));
                }
            }
        }
    }
    qtest::LoopbackSocket listener_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> conns_;
    std::thread thread_;
};

/* ---- wire forms (format 1) ---------------------------------------------- */

/* Attach request: format byte, int m, int URL length, the URL. */
Bytes attachRequest(const std::string &url)
{
    Bytes r = {1};
    append(r, be32(4 + url.size()));
    append(r, be32(url.size()));
    r.insert(r.end(), url.begin(), url.end());
    return r;
}

/* A runtime message: format byte, length, liba, flags (one pad byte),
 * handler id, data. */
Bytes message(const Bytes &liba, int handler, const Bytes &data)
{
    size_t head = 1 + 4 + 1 + liba.size();
    size_t pad = (8 - (head + 5) % 8) % 8;
    Bytes m = {1};
    append(m, be32(head + 1 + pad + 4 + data.size()));
    m.push_back((unsigned char)liba.size());
    append(m, liba);
    m.push_back((unsigned char)pad);
    m.insert(m.end(), pad, 0);
    append(m, be32((uint32_t)handler));
    append(m, data);
    return m;
}

/* A startpoint in transfer form whose descriptor (process pid on host
 * "hostile") has one TCP entry for entryHost, or one entry of a type no
 * module loads; padding lengthens the entry.  It names endpoint 7 of that
 * process, or the one given. */
Bytes startpoint(uint32_t pid, int port, bool copyLocally = true, int protoType = 1, size_t padding = 0,
                 const std::string &entryHost = "127.0.0.1", uint32_t endpoint = 7)
{
    Bytes desc = be32(pid);
    std::string host = "hostile";
    desc.insert(desc.end(), host.begin(), host.end());
    desc.push_back(0);
    Bytes entry = {0, 0, (unsigned char)(port >> 8), (unsigned char)port};
    entry.insert(entry.end(), entryHost.begin(), entryHost.end());
    entry.push_back(0);
    entry.resize(entry.size() + padding, 'e');
    desc.insert(desc.end(), {(unsigned char)(protoType >> 8), (unsigned char)protoType,
                             (unsigned char)(entry.size() >> 8), (unsigned char)entry.size()});
    append(desc, entry);
    Bytes form = be32(0);
    append(form, be32(endpoint));
    form.insert(form.end(), {(unsigned char)(copyLocally ? 1 : 0), 1, 0});
    append(form, be32(4));
    append(form, be32(endpoint));
    append(form, be32(desc.size()));
    append(form, desc);
    return form;
}

Bytes textField(const std::string &text)
{
    Bytes f(text.begin(), text.end());
    f.resize(256, 0);
    return f;
}

/* Hailing 0: URL, bundle id, startpoint. */
Bytes bundleCreation(const std::string &url, int bundleId, const Bytes &sp)
{
    Bytes b = textField(url);
    append(b, be32((uint32_t)bundleId));
    append(b, sp);
    return b;
}

/* ---- the broker under test ------------------------------------------------ */

using qtest::openFds;

/* A zel started with QUORAL_PORT=0 in its own directory, its output going
 * to a file (so that nothing it prints can stall it). */
struct Zel {
    qtest::TempDir dir;
    std::unique_ptr<qtest::Program> program;
    int port = -1;     /* attach port */
    int tcpPort = -1;  /* its TCP module's port */
    Bytes hailingLiba; /* the hailing endpoint's reference */
    std::string host;

    /* fdLimit: the open-file limit zel starts with (soft and hard), or
     * none. */
    explicit Zel(int fdLimit = 0)
    {
        /* Under AddressSanitizer freed memory is held back (quarantine) and
         * would count as resident: let it go at once. */
        const char *asan = getenv("ASAN_OPTIONS");
        std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                                  "quarantine_size_mb=0:allocator_release_to_os_interval_ms=0";
        std::string limit = fdLimit > 0 ? "ulimit -n " + std::to_string(fdLimit) + " && " : "";
        program.reset(new qtest::Program("/bin/sh", {"-c", limit + "exec \"$0\" > zel.out 2>&1", qtest::programPath("zel")},
                                         dir.path(), {"QUORAL_PORT=0", "QUORAL_DEBUG=0", asanOptions}));
        eventually(
            [&] {
                std::string out = qtest::readFile(dir.file("zel.out"));
                std::vector<std::string> m = qtest::search(out, "port: (\\S+) ([0-9]+) to connect to this ZEL\\.");
                if (m.empty())
                    return false;
                host = m[1];
                port = std::stoi(m[2]);
                return true;
            },
            qtest::kDefaultWait);
    }
    pid_t pid() const { return program->pid(); }
    bool alive()
    {
        int status;
        return waitpid(pid(), &status, WNOHANG) == 0;
    }
    long rssKb() const { return qtest::statusKb(pid(), "VmRSS:"); }
    int fds() const { return openFds(pid()); }

    /* Fresh attaches until one succeeds within limit (a connection that
     * comes while the descriptor table is full is closed unanswered). */
    bool attachWithin(milliseconds limit)
    {
        auto deadline = qtest::Clock::now() + limit;
        return eventually(
            [&] {
                auto left = std::chrono::duration_cast<milliseconds>(deadline - qtest::Clock::now());
                return left.count() > 0 && attach(left);
            },
            limit);
    }

    /* A fresh attach within limit: true when zel answered with code 0 and
     * a startpoint; learns the TCP port and hailing liba from it. */
    bool attach(milliseconds limit)
    {
        Peer p(port);
        if (!p.ok() || !p.send(attachRequest("x-plait://127.0.0.1:1/hostile-test")))
            return false;
        bool ended = false;
        Bytes r = p.readToEnd(limit, &ended);
        /* format, m, code 0, null flag 0, id, 3 flags, liba length 4, liba,
         * descriptor size, pid, host name, entries */
        if (!ended || r.size() < 37 || r[0] != 1 || r[5] || r[6] || r[7] || r[8] || r[9] || r[10] ||
            r[11] || r[12])
            return false;
        hailingLiba.assign(r.begin() + 24, r.begin() + 28);
        size_t at = 36;
        while (at < r.size() && r[at])
            at++;
        at++;
        while (at + 8 <= r.size()) {
            int type = (r[at] << 8) | r[at + 1], len = (r[at + 2] << 8) | r[at + 3];
            if (type == 1)
                tcpPort = (r[at + 6] << 8) | r[at + 7];
            at += 4 + (size_t)len;
        }
        return tcpPort > 0;
    }
};

/* Connects, sends bytes and ends the write side; waits (bounded) for zel
 * to end the connection when wait is set. */
void sendAndClose(int port, const Bytes &bytes, bool wait = true)
{
    Peer p(port);
    if (!p.ok())
        return;
    p.send(bytes);
    p.endWrite();
    if (wait)
        p.readToEnd(seconds(10));
}

/* ---- the abuse, one row each ------------------------------------------------ */

struct Abuse {
    const char *name;
    std::function<void(Zel &, Sink &)> run;
    /* How long the fresh attach afterwards may take. */
    milliseconds attachLimit = seconds(5);
};

void randomBytes(Zel &z, Sink &)
{
    std::mt19937 rng(12345);
    for (int i = 0; i < 100; i++) {
        Bytes b(1 + rng() % 2048);
        for (auto &c : b)
            c = (unsigned char)rng();
        sendAndClose(z.port, b, false);
        sendAndClose(z.tcpPort, b);
    }
}

void hostileAttachRequests(Zel &z, Sink &)
{
    std::string url = "x-plait://127.0.0.1:1/";
    const std::vector<Bytes> requests = {
        {7}, {255, 0, 0, 0, 4}, {1, 0, 0, 0, 0}, {1, 0xff, 0xff, 0xff, 0xff}, {1, 0, 0, 0x10, 0x01},
        {1, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1},
        [&] { Bytes r = {1}; append(r, be32(8)); append(r, be32(100)); append(r, Bytes(4, 'x')); return r; }(),
        [&] { Bytes r = {1}; append(r, be32(8)); append(r, be32(0xffffffff)); append(r, Bytes(4, 'x')); return r; }(),
        [&] { Bytes r = {1}; append(r, be32(4)); append(r, be32(0)); return r; }(),
        [&] { Bytes r = {3}; append(r, Bytes{0, 0, 0, 0, 0, 0, 0, 4}); return r; }(),
        [&] { Bytes r = attachRequest(url); r.resize(r.size() - 3); return r; }(),
    };
    for (const Bytes &r : requests)
        sendAndClose(z.port, r);
}

void hostileClaimedLengths(Zel &z, Sink &)
{
    Bytes huge = {1, 0x7f, 0xff, 0xff, 0xff};
    huge.resize(200, 0x55);
    const std::vector<Bytes> streams = {
        huge, {1, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 3, 0, 0, 0, 0}, {1, 0, 0, 0, 15, 4, 0, 0, 0, 1},
        {1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, {3, 0, 0, 0, 1, 0, 0, 0, 40, 0},
        [&] { Bytes m = message(z.hailingLiba, 2, textField("hello")); m[4] += 100; return m; }(),
        [&] { Bytes m = message(z.hailingLiba, 2, textField("hello")); m[4] -= 100; return m; }(),
    };
    for (const Bytes &s : streams)
        sendAndClose(z.tcpPort, s);
}

void truncatedMessages(Zel &z, Sink &)
{
    Bytes whole = message(z.hailingLiba, 2, textField("cut short"));
    for (size_t n = 1; n < whole.size(); n += 7)
        sendAndClose(z.tcpPort, Bytes(whole.begin(), whole.begin() + (long)n));
}

void badFormatBytes(Zel &z, Sink &)
{
    for (int f = 7; f < 256; f += 8) {
        Bytes m = message(z.hailingLiba, 2, textField("format"));
        m[0] = (unsigned char)f;
        sendAndClose(z.tcpPort, m);
    }
}

void unknownHandlerIds(Zel &z, Sink &)
{
    Bytes stream;
    for (int id : {16, 17, 255, 1000, 0x7fffffff, -2, -1000, (int)0x80000000})
        append(stream, message(z.hailingLiba, id, be32(1)));
    stream.push_back(0x80);
    sendAndClose(z.tcpPort, stream);
}

/* Bodies of every length class for every handler: hailing 0 to 15 to the
 * hailing endpoint, channel 0 to 4 to the endpoints a zeldriver's open
 * channel gives zel (the references after the hailing endpoint's). */
std::vector<Bytes> garbageBodies()
{
    std::mt19937 rng(777);
    std::vector<Bytes> bodies = {{}, {1}, be32(0xffffffff), be32(0x7fffffff)};
    for (size_t len : {7, 100, 261, 300, 1000, 5000}) {
        Bytes b(len);
        for (auto &c : b)
            c = (unsigned char)rng();
        bodies.push_back(b);
    }
    return bodies;
}

void garbageHailingBodies(Zel &z, Sink &)
{
    for (int h = 0; h < 16; h++) {
        Bytes stream;
        for (const Bytes &b : garbageBodies())
            append(stream, message(z.hailingLiba, h, b));
        stream.push_back(0x80);
        sendAndClose(z.tcpPort, stream);
    }
}

void garbageChannelBodies(Zel &z, Sink &)
{
    qtest::TempDir dir;
    qtest::Program driver(qtest::programPath("zeldriver"), {"0", "db"}, dir.path(), {"QUORAL_DEBUG=0"});
    ASSERT_NE(driver.waitForLine("ready "), "");
    driver.send("open c1 127.0.0.1 " + std::to_string(z.port) + "\n");
    ASSERT_NE(driver.waitForLine("open c1 ok"), "");
    uint32_t hailing = ((uint32_t)z.hailingLiba[0] << 24) | ((uint32_t)z.hailingLiba[1] << 16) |
                       ((uint32_t)z.hailingLiba[2] << 8) | z.hailingLiba[3];
    for (uint32_t ref = hailing + 1; ref <= hailing + 4; ref++) {
        for (int h = 0; h < 5; h++) {
            Bytes stream;
            for (const Bytes &b : garbageBodies())
                append(stream, message(be32(ref), h, b));
            stream.push_back(0x80);
            sendAndClose(z.tcpPort, stream);
        }
    }
    driver.send("quit\n");
    driver.wait(seconds(10));
}

void thousandsOfConnections(Zel &z, Sink &)
{
    for (int round = 0; round < 20; round++) {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 100; i++) {
            peers.emplace_back(new Peer(z.port));
            peers.emplace_back(new Peer(z.tcpPort));
        }
    }
}

/* Held open (idle) while the fresh attach is tried: an exchange that has
 * not received its request within its limit is closed, so the table of
 * descriptors frees up. */
std::vector<std::unique_ptr<Peer>> idlePeers;

void idleConnections(Zel &z, Sink &)
{
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
        lim.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    for (int i = 0; i < 1100; i++) {
        idlePeers.emplace_back(new Peer(z.port));
        if (!idlePeers.back()->ok())
            break;
    }
    ASSERT_GE(idlePeers.size(), 1024u);
}

void oneBytePerSecond(Zel &z, Sink &)
{
    Bytes request = attachRequest("x-plait://127.0.0.1:1/slow");
    Peer slow(z.port);
    Peer slowMessage(z.tcpPort);
    Bytes text = message(z.hailingLiba, 2, textField("slowly"));
    for (size_t i = 0; i < 5; i++) {
        slow.send(Bytes{request[i]});
        slowMessage.send(Bytes{text[i]});
        /* A second between bytes, unless zel ends the connection. */
        slow.waitReadable(seconds(1));
        /* Meanwhile others are served. */
        EXPECT_TRUE(z.attachWithin(seconds(5))) << "byte " << i;
    }
}

/* Bundle creations whose startpoints name descriptors (of about 450
 * bytes) of a protocol no module loads, each distinct: none may be kept. */
void unusableStartpoints(Zel &z, Sink &s)
{
    Bytes stream;
    for (uint32_t i = 0; i < 40000; i++) {
        append(stream, message(z.hailingLiba, 0,
                               bundleCreation("x-plait://hostile:1/", 1, startpoint(100000 + i, s.port, true, 77, 400))));
        if (stream.size() > (1 << 20)) {
            sendAndClose(z.tcpPort, stream);
            stream.clear();
        }
    }
    sendAndClose(z.tcpPort, stream);
}

/* A bundle creation whose startpoint must be copied by asking its endpoint
 * (copy-locally 0), which never answers. */
void startpointCopiedByRequest(Zel &z, Sink &s)
{
    sendAndClose(z.tcpPort, message(z.hailingLiba, 0, bundleCreation("x-plait://hostile:2/", 2, startpoint(4242, s.port, false))));
}

/* Startpoints of two processes that name the same TCP host and port, so
 * share one outgoing connection: each kept by a bundle of its own, the two
 * bundles replaced one after the other (their startpoints let go), then
 * the first named again. */
void sharedOutgoingConnection(Zel &z, Sink &s)
{
    auto bundle = [&](const char *url, int id, uint32_t pid, int port) {
        return message(z.hailingLiba, 0, bundleCreation(url, id, startpoint(pid, port)));
    };
    Bytes stream = bundle("x-plait://hostile:3/", 10, 5000, s.port);
    append(stream, bundle("x-plait://hostile:4/", 20, 5001, s.port));
    append(stream, bundle("x-plait://hostile:3/", 11, 5002, s.port + 1));
    append(stream, bundle("x-plait://hostile:4/", 21, 5003, s.port + 1));
    append(stream, bundle("x-plait://hostile:5/", 30, 5000, s.port));
    sendAndClose(z.tcpPort, stream);
}

void PrintTo(const Abuse &abuse, std::ostream *os)
{
    *os << abuse.name;
}

class HostileZel : public ::testing::TestWithParam<Abuse> {};

TEST_P(HostileZel, SurvivesAndComesBack)
{
    const Abuse &abuse = GetParam();
    Sink sink;
    Zel z;
    ASSERT_GT(z.port, 0) << "zel did not start";
    ASSERT_TRUE(z.attach(seconds(5))) << "first attach";
    long rss = z.rssKb();
    int fds = z.fds();
    const std::string fdsBefore = qtest::describeFds(z.pid());
    ASSERT_GT(rss, 0);
    ASSERT_GT(fds, 0);

    abuse.run(z, sink);

    ASSERT_TRUE(z.alive()) << "zel ended; its output:\n" << qtest::readFile(z.dir.file("zel.out"));
    EXPECT_TRUE(z.attachWithin(abuse.attachLimit)) << "no fresh attach";
    idlePeers.clear();
    EXPECT_TRUE(eventually([&] { return z.fds() <= fds + kFdMargin; }, seconds(20)))
        << "descriptors " << z.fds() << ", before " << fds << ":\n"
        << qtest::describeFds(z.pid()) << "before:\n"
        << fdsBefore;
    EXPECT_TRUE(eventually([&] { return z.rssKb() <= rss + kRssMarginKb; }, seconds(20)))
        << "resident " << z.rssKb() << " kB, before " << rss << " kB";
    EXPECT_TRUE(z.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Abuse, HostileZel,
    ::testing::Values(Abuse{"RandomBytesToBothPorts", randomBytes},
                      Abuse{"HostileAttachRequests", hostileAttachRequests},
                      Abuse{"HugeAndTooSmallClaimedLengths", hostileClaimedLengths},
                      Abuse{"TruncatedMessages", truncatedMessages},
                      Abuse{"BadFormatBytes", badFormatBytes},
                      Abuse{"UnknownHandlerIds", unknownHandlerIds},
                      Abuse{"GarbageBodiesForEveryHailingHandler", garbageHailingBodies},
                      Abuse{"GarbageBodiesForEveryChannelHandler", garbageChannelBodies},
                      Abuse{"ThousandsOfConnectionsOpenedAndDropped", thousandsOfConnections},
                      Abuse{"IdleConnectionsHeldOpen", idleConnections, seconds(20)},
                      Abuse{"OneBytePerSecond", oneBytePerSecond},
                      Abuse{"UnusableStartpoints", unusableStartpoints},
                      Abuse{"StartpointCopiedByRequest", startpointCopiedByRequest},
                      Abuse{"SharedOutgoingConnection", sharedOutgoingConnection}),
    [](const ::testing::TestParamInfo<Abuse> &info) { return std::string(info.param.name); });

/* Peers that name a host that never answers (a host of its own,
 * tests/support/in_silent_host.sh), as the reply startpoint of a
 * startpoint-copy request or as the hailing startpoint of a bundle
 * creation, each with a port of its own: zel's connects to it go on in the
 * background, so a fresh peer is served at once, and a copy request whose
 * reply startpoint names a live peer is answered. */
TEST(SilentHostZel, PeersNamingAHostThatNeverAnswersDoNotStopIt)
{
    if (!qtest::silentHost()) {
        qtest::rerunOnSilentHost();
        return;
    }
    const std::string silent = qtest::silentHost();
    struct Row {
        const char *name;
        std::function<Bytes(const Zel &, int)> message;
    } rows[] = {
        {"reply startpoint of a startpoint-copy request",
         [&](const Zel &z, int port) { return message(z.hailingLiba, -1, startpoint(6000 + port, port, true, 1, 0, silent)); }},
        {"hailing startpoint of a bundle creation",
         [&](const Zel &z, int port) {
             return message(z.hailingLiba, 0,
                            bundleCreation("x-plait://silent:1/", port, startpoint(7000 + port, port, true, 1, 0, silent)));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Zel z;
        ASSERT_GT(z.port, 0) << "zel did not start";
        ASSERT_TRUE(z.attach(seconds(5))) << "first attach";
        for (int port = 4000; port < 4003; port++)
            sendAndClose(z.tcpPort, row.message(z, port), false);
        EXPECT_TRUE(z.attach(qtest::peerWait() / 2)) << "a fresh peer is not served at once";

        unsigned short livePort = 0;
        qtest::LoopbackSocket live = qtest::LoopbackSocket::listenOn(&livePort);
        sendAndClose(z.tcpPort, message(z.hailingLiba, -1, startpoint(6999, livePort)), false);
        qtest::LoopbackSocket reply = live.accept(qtest::peerWait() / 2);
        EXPECT_TRUE(reply.ok()) << "no copy reply to a live peer";
        EXPECT_EQ(reply.read(16, qtest::peerWait() / 2).size(), 16u) << "no copy reply to a live peer";
        EXPECT_TRUE(z.alive()) << qtest::readFile(z.dir.file("zel.out"));
    }
}

/* ---- a peer broker played from the wire ------------------------------------------ */

/* A loopback listener in the place of a peer broker's hailing endpoint:
 * it reads what zel sends there and keeps each runtime message's handler
 * id and data, never answering. */
class HailingSink {
public:
    HailingSink()
    {
        unsigned short p = 0;
        listener_ = qtest::LoopbackSocket::listenOn(&p, 64);
        port = p;
        thread_ = std::thread([this] { run(); });
    }
    ~HailingSink()
    {
        stop_ = true;
        thread_.join();
        for (auto &c : conns_)
            close(c.first);
    }
    int port = 0;

    /* The data of the first count messages for handler, once that many
     * have come (bounded by limit); fewer when the limit passed. */
    std::vector<Bytes> await(int handler, size_t count, milliseconds limit)
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, limit, [&] { return got_[handler].size() >= count; });
        std::vector<Bytes> out = got_[handler];
        if (out.size() > count)
            out.resize(count);
        return out;
    }

private:
    /* Cuts the complete messages (format 1) off the front of bytes. */
    void cut(Bytes &bytes)
    {
        for (;;) {
            if (bytes.size() < 6)
                return;
            size_t length = ((size_t)bytes[1] << 24) | ((size_t)bytes[2] << 16) | ((size_t)bytes[3] << 8) | bytes[4];
            if (bytes.size() < length)
                return;
            size_t at = 6 + bytes[5];
            at += 1 + (bytes[at] & 7);
            int handler = (int)(((uint32_t)bytes[at] << 24) | ((uint32_t)bytes[at + 1] << 16) |
                                ((uint32_t)bytes[at + 2] << 8) | bytes[at + 3]);
            Bytes data(bytes.begin() + (long)at + 4, bytes.begin() + (long)length);
            bytes.erase(bytes.begin(), bytes.begin() + (long)length);
            std::lock_guard<std::mutex> g(m_);
            got_[handler].push_back(std::move(data));
            cv_.notify_all();
        }
    }
    void run()
    {
        while (!stop_) {
            std::vector<pollfd> ps = {{listener_.fd(), POLLIN, 0}};
            for (auto &c : conns_)
                ps.push_back({c.first, POLLIN, 0});
            if (poll(ps.data(), ps.size(), 50) <= 0)
                continue;
            if (ps[0].revents & POLLIN) {
                int c = accept(listener_.fd(), nullptr, nullptr);
                if (c >= 0)
                    conns_[c];
            }
            for (size_t i = 1; i < ps.size(); i++) {
                if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                unsigned char buf[65536];
                ssize_t n = recv(ps[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(ps[i].fd);
                    conns_.erase(ps[i].fd);
                    continue;
                }
                Bytes &bytes = conns_[ps[i].fd];
                bytes.insert(bytes.end(), buf, buf + n);
                cut(bytes);
            }
        }
    }
    qtest::LoopbackSocket listener_;
    std::atomic<bool> stop_{false};
    std::map<int, Bytes> conns_; /* bytes received and not yet cut, per connection */
    std::mutex m_;
    std::condition_variable cv_;
    std::map<int, std::vector<Bytes>> got_; /* (m_) */
    std::thread thread_;
};

uint32_t wordAt(const Bytes &b, size_t at)
{
    return ((uint32_t)b[at] << 24) | ((uint32_t)b[at + 1] << 16) | ((uint32_t)b[at + 2] << 8) | b[at + 3];
}

/* Hailing 3: zel's bundle id, the peer's channel id, the startpoint of the
 * peer's channel endpoint, network type 1 (TCP). */
Bytes channelCreation(uint32_t zelBundle, int channelId, const Bytes &sp)
{
    Bytes b = be32(zelBundle);
    append(b, be32((uint32_t)channelId));
    append(b, sp);
    append(b, be32(1));
    return b;
}

/* Hailing 5: a link of the peer's key (hash) to zel's key "k" over a
 * channel, without link-time synchronisation, values going both ways. */
Bytes makeLink(int bundleId, int channelId, uint32_t zelBundle, uint32_t zelChannel, const Bytes &hash, uint32_t token)
{
    Bytes b = be32((uint32_t)bundleId);
    append(b, be32((uint32_t)channelId));
    append(b, be32(zelBundle));
    append(b, be32(zelChannel));
    append(b, hash);
    append(b, be32(0)); /* no path */
    append(b, be32(2));
    b.push_back('k');
    b.push_back(0);
    append(b, be32(0)); /* not passive */
    append(b, be32(0)); /* link synch: none */
    append(b, be32(1)); /* delivery synch: both */
    b.insert(b.end(), 8, 0);  /* time stamp 0.0 */
    b.insert(b.end(), 16, 0); /* checksum of an empty value */
    append(b, be32(4));
    append(b, be32(token));
    return b;
}

/* Channel 3 (inline): a value for zel's key (hash) in zel's bundle,
 * without acknowledgement. */
Bytes standardData(uint32_t zelBundle, const Bytes &hash, const Bytes &value)
{
    Bytes b = be32(0);
    append(b, be32(zelBundle));
    append(b, hash);
    append(b, be32(0));
    append(b, be32(4));
    append(b, be32(0));
    append(b, be32(value.size()));
    append(b, value);
    append(b, be32(0));
    return b;
}

/* A peer that makes zel relay its values to hosts that never answer: 512
 * bundles whose channels name a silent host on 4 ports, zel's key linked
 * over each, then 64 values of 16,000 bytes put into it (1 MB sent), each
 * relayed to the 511 other links while their connects go on.  zel holds a
 * bounded amount for connections that are not open yet, whatever it is
 * made to relay, and serves on. */
TEST(SilentHostZel, RelaysToConnectsUnderWayHoldLittle)
{
    if (!qtest::silentHost()) {
        qtest::rerunOnSilentHost();
        return;
    }
    const int kBundles = 512, kPorts = 4, kPuts = 64, kValue = 16000;
    const long kGrowthKb = 64 * 1024;
    const std::string silent = qtest::silentHost();
    HailingSink hailing;
    Zel z;
    ASSERT_GT(z.port, 0) << "zel did not start";
    ASSERT_TRUE(z.attach(seconds(5))) << "first attach";
    Peer p(z.tcpPort);
    ASSERT_TRUE(p.ok());
    std::string out = z.dir.file("zel.out");

    Bytes stream;
    for (int b = 0; b < kBundles; b++)
        append(stream, message(z.hailingLiba, 0,
                               bundleCreation("x-plait://hostile-" + std::to_string(b) + ":1/", 1000 + b,
                                              startpoint(7000, hailing.port))));
    ASSERT_TRUE(p.send(stream));
    std::map<int, uint32_t> zelBundle;
    for (const Bytes &r : hailing.await(1, kBundles, qtest::kDefaultWait))
        zelBundle[(int)wordAt(r, 0)] = wordAt(r, 4);
    ASSERT_EQ(zelBundle.size(), (size_t)kBundles) << qtest::readFile(out);

    stream.clear();
    for (int b = 0; b < kBundles; b++)
        append(stream, message(z.hailingLiba, 3,
                               channelCreation(zelBundle[1000 + b], 5000 + b,
                                               startpoint(8000 + b % kPorts, 4000 + b % kPorts, true, 1, 0, silent))));
    ASSERT_TRUE(p.send(stream));
    /* the peer's channel id -> zel's channel id, and its endpoint's liba */
    std::map<int, std::pair<uint32_t, Bytes>> zelChannel;
    for (const Bytes &r : hailing.await(4, kBundles, qtest::kDefaultWait))
        zelChannel[(int)wordAt(r, 4)] = {wordAt(r, 8), Bytes(r.begin() + 12 + 15, r.begin() + 12 + 19)};
    ASSERT_EQ(zelChannel.size(), (size_t)kBundles) << qtest::readFile(out);

    stream.clear();
    for (int b = 0; b < kBundles; b++) {
        Bytes hash(16, (unsigned char)(b + 1));
        append(stream, message(z.hailingLiba, 5,
                               makeLink(1000 + b, 5000 + b, zelBundle[1000 + b], zelChannel[5000 + b].first, hash,
                                        (uint32_t)b + 1)));
    }
    ASSERT_TRUE(p.send(stream));
    std::vector<Bytes> links = hailing.await(6, kBundles, qtest::kDefaultWait);
    ASSERT_EQ(links.size(), (size_t)kBundles) << qtest::readFile(out);
    Bytes keyHash(links[0].begin() + 32, links[0].begin() + 48);

    /* From here on, the most zel holds at once. */
    long before = z.rssKb();
    qtest::writeFile("/proc/" + std::to_string(z.pid()) + "/clear_refs", "5");
    stream.clear();
    Bytes value((size_t)kValue, 'v');
    for (int i = 0; i < kPuts; i++) {
        value[0] = (unsigned char)i; /* a value like the last is not relayed */
        append(stream, message(zelChannel[5000].second, 3, standardData(zelBundle[1000], keyHash, value)));
    }
    /* Answered once the values before it were handled, and relayed. */
    append(stream, message(z.hailingLiba, -1, startpoint(7001, hailing.port)));
    ASSERT_TRUE(p.send(stream));
    ASSERT_EQ(hailing.await(0, 1, qtest::kDefaultWait).size(), 1u) << qtest::readFile(out);
    long peak = qtest::statusKb(z.pid(), "VmHWM:");
    if (!qtest::kSanitized) {
        EXPECT_LE(peak - before, kGrowthKb) << "zel grew from " << before << " kB to " << peak << " kB";
    }

    ASSERT_TRUE(z.alive()) << qtest::readFile(out);
    EXPECT_TRUE(z.attachWithin(seconds(5))) << "no fresh attach";
}

}  // namespace

namespace {

/* Peers that name hosts whose name server never answers (a host of its
 * own whose only name server is the silent host), as the reply startpoint
 * of a startpoint-copy request or as the hailing startpoint of a bundle
 * creation, three names each: zel looks them up in the background, so a
 * fresh peer is served at once, and a copy request whose reply startpoint
 * names a live peer by a name the hosts file knows is answered. */
TEST(SilentResolverZel, PeersNamingHostsNoNameServerAnswersDoNotStopIt)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    struct Row {
        const char *name;
        std::function<Bytes(const Zel &, int, const std::string &)> message;
    } rows[] = {
        {"reply startpoint of a startpoint-copy request",
         [](const Zel &z, int n, const std::string &host) {
             return message(z.hailingLiba, -1, startpoint(6000 + n, 4000 + n, true, 1, 0, host));
         }},
        {"hailing startpoint of a bundle creation",
         [](const Zel &z, int n, const std::string &host) {
             return message(z.hailingLiba, 0,
                            bundleCreation("x-plait://unanswered:1/", n, startpoint(7000 + n, 4000 + n, true, 1, 0, host)));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Zel z;
        ASSERT_GT(z.port, 0) << "zel did not start";
        ASSERT_TRUE(z.attach(seconds(5))) << "first attach";
        for (int n = 0; n < 3; n++)
            sendAndClose(z.tcpPort, row.message(z, n, "unanswered-" + std::to_string(n) + ".example"), false);
        EXPECT_TRUE(z.attach(qtest::peerWait() / 2)) << "a fresh peer is not served at once";

        unsigned short livePort = 0;
        qtest::LoopbackSocket live = qtest::LoopbackSocket::listenOn(&livePort);
        sendAndClose(z.tcpPort, message(z.hailingLiba, -1, startpoint(6999, livePort, true, 1, 0, "localhost")), false);
        qtest::LoopbackSocket reply = live.accept(qtest::peerWait() / 2);
        EXPECT_TRUE(reply.ok()) << "no copy reply to a live peer named by the hosts file";
        EXPECT_EQ(reply.read(16, qtest::peerWait() / 2).size(), 16u) << "no copy reply to a live peer";
        EXPECT_TRUE(z.alive()) << qtest::readFile(z.dir.file("zel.out"));
    }
}

/* Busy loops, two per processor this process may use, for as long as it
 * lives: a machine whose cores are all taken, twice over. */
class BusyCores {
public:
    BusyCores()
    {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
        for (int i = 0; i < 2 * processors; i++)
            threads_.emplace_back([this] {
                volatile unsigned long x = 0;
                while (!stop_)
                    x = x + 1;
            });
    }
    ~BusyCores()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

/* An honest peer, on a connection of its own, creates a bundle whose
 * hailing startpoint names a live listener by a name of the hosts file
 * (looked up anew at every try), every half second, with every core of the
 * machine busy: zel's reply comes at every try within 5 s (or twenty times
 * the slowest reply before, when that is more), with no flood and beside a
 * peer that creates 200 bundles a second (100 right after each try), each
 * naming a host of its own that no name server answers.  The flood's
 * connects and look-ups are its own: past its share it gives up its own
 * oldest, never the honest peer's. */
TEST(SilentResolverZel, AFloodOfUnansweredNamesLeavesOtherPeersConnects)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    const int kBurst = 100;
    const milliseconds kEvery(500); /* kBurst names each time: 200 a second */
    /* Fewer tries where a sanitizer slows every program down. */
    struct Row {
        const char *name;
        bool flood;
        int tries;
    } rows[] = {{"no flood", false, qtest::kSanitized ? 5 : 10},
                {"beside a flood of unanswered names", true, qtest::kSanitized ? 20 : 40}};
    BusyCores busy;
    int names = 0; /* live-N.test names used so far, each once */
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Zel z;
        ASSERT_GT(z.port, 0) << "zel did not start";
        ASSERT_TRUE(z.attach(seconds(5))) << "first attach";
        Peer flooder(z.tcpPort);
        int bundleId = 0, flooded = 0;
        /* One try, the flood's burst sent right after it when there is a
         * flood: how long the reply took, or limit when it did not come. */
        auto honestTry = [&](milliseconds limit, bool flood) {
            HailingSink hailing;
            int id = ++bundleId;
            std::string host = "live-" + std::to_string(names++) + ".test";
            Peer p(z.tcpPort);
            auto start = qtest::Clock::now();
            p.send(message(z.hailingLiba, 0,
                           bundleCreation("x-plait://honest-" + std::to_string(id) + ":1/", id,
                                          startpoint(7000, hailing.port, true, 1, 0, host))));
            Bytes burst;
            for (int i = 0; flood && i < kBurst; i++, flooded++) {
                std::string name = "flood-" + std::to_string(flooded);
                append(burst, message(z.hailingLiba, 0,
                                      bundleCreation("x-plait://" + name + ":1/", 100000 + flooded,
                                                     startpoint(7000, 4000, true, 1, 0, name + ".example"))));
            }
            flooder.send(burst);
            std::vector<Bytes> replies = hailing.await(1, 1, limit);
            auto took = std::chrono::duration_cast<milliseconds>(qtest::Clock::now() - start);
            return replies.size() == 1 && wordAt(replies[0], 0) == (uint32_t)id ? took : limit;
        };
        milliseconds before(0);
        for (int i = 0; i < 3; i++)
            before = std::max(before, honestTry(seconds(10), false));
        ASSERT_LT(before, seconds(10)) << "no reply before the flood";
        const milliseconds bound = std::max<milliseconds>(seconds(5), 20 * before);

        int served = 0;
        milliseconds slowest(0);
        for (int i = 0; i < row.tries; i++) {
            auto next = qtest::Clock::now() + kEvery;
            milliseconds took = honestTry(bound, row.flood);
            slowest = std::max(slowest, took);
            if (took < bound)
                served++;
            std::this_thread::sleep_until(next);
        }
        EXPECT_EQ(served, row.tries) << "honest tries served within " << bound.count() << " ms (slowest "
                                  << slowest.count() << " ms; before the flood, " << before.count()
                                  << " ms), beside " << flooded << " unanswered names";
        EXPECT_TRUE(z.alive()) << qtest::readFile(z.dir.file("zel.out"));
    }
}

/* One peer's startpoint-copy requests (1,100, each reply startpoint naming
 * the silent host on a port of its own) start connects that nothing holds
 * once the request is served: they are bounded per host and in all, the
 * oldest given up first, so zel keeps few descriptors, a fresh peer is
 * served within a second at every probe, and another peer's bundle
 * creation is answered. */
TEST(SilentHostZel, ConnectsUnderWayAreBounded)
{
    if (!qtest::silentHost()) {
        qtest::rerunOnSilentHost();
        return;
    }
    const std::string silent = qtest::silentHost();
    const int kRequests = 1100, kBatch = 100, kFdBound = 300;
    /* A fresh peer's bound, longer under a sanitizer's slowdown. */
    const seconds kServed(qtest::kSanitized ? 5 : 1);
    Zel z;
    ASSERT_GT(z.port, 0) << "zel did not start";
    ASSERT_TRUE(z.attach(seconds(5))) << "first attach";
    auto probe = [&](const std::string &when) {
        EXPECT_TRUE(z.attach(kServed)) << "a fresh peer not served within " << kServed.count() << " s " << when;
        int fds = z.fds();
        EXPECT_TRUE(fds > 0 && fds < kFdBound) << fds << " descriptors " << when;
    };
    for (int sent = 0; sent < kRequests; sent += kBatch) {
        Bytes stream;
        for (int i = sent; i < sent + kBatch; i++)
            append(stream, message(z.hailingLiba, -1, startpoint(10000 + i, 20000 + i, true, 1, 0, silent)));
        sendAndClose(z.tcpPort, stream, false);
        probe("after " + std::to_string(sent + kBatch) + " requests");
    }
    for (int i = 0; i < 5; i++)
        probe("afterwards");

    unsigned short livePort = 0;
    qtest::LoopbackSocket live = qtest::LoopbackSocket::listenOn(&livePort);
    sendAndClose(z.tcpPort, message(z.hailingLiba, 0, bundleCreation("x-plait://honest:1/", 77, startpoint(9999, livePort))),
                 false);
    qtest::LoopbackSocket reply = live.accept(seconds(5));
    EXPECT_TRUE(reply.ok()) << "another peer's bundle creation is not answered";
    EXPECT_GT(reply.read(16, seconds(5)).size(), 0u) << "another peer's bundle creation is not answered";
    /* An honest copy request, whose reply startpoint zel lets go of at
     * once, is answered too. */
    unsigned short copyPort = 0;
    qtest::LoopbackSocket copyListener = qtest::LoopbackSocket::listenOn(&copyPort);
    sendAndClose(z.tcpPort, message(z.hailingLiba, -1, startpoint(9998, copyPort)), false);
    qtest::LoopbackSocket copy = copyListener.accept(seconds(5));
    EXPECT_TRUE(copy.ok()) << "another peer's copy request is not answered";
    EXPECT_EQ(copy.read(16, seconds(5)).size(), 16u) << "another peer's copy request is not answered";
    EXPECT_TRUE(z.alive()) << qtest::readFile(z.dir.file("zel.out"));
}

/* ---- descriptors, partial messages and thousands of peers ----------------------------- */

/* Raises this process's open-file limit to at least want (its hard limit
 * at most); answers the limit in force. */
rlim_t raiseOwnFdLimit(rlim_t want)
{
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = want < lim.rlim_max ? want : lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur;
}

/* A fresh peer is served within limit: its attach is answered, and so is a
 * request over the runtime port (a startpoint copy, whose reply zel sends
 * to a listener of ours). */
bool servedWithin(Zel &z, milliseconds limit)
{
    auto deadline = qtest::Clock::now() + limit;
    auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - qtest::Clock::now()); };
    if (!z.attachWithin(limit))
        return false;
    unsigned short livePort = 0;
    qtest::LoopbackSocket live = qtest::LoopbackSocket::listenOn(&livePort);
    static uint32_t pid = 61000;
    sendAndClose(z.tcpPort, message(z.hailingLiba, -1, startpoint(pid++, livePort)), false);
    if (left().count() <= 0)
        return false;
    qtest::LoopbackSocket reply = live.accept(left());
    return reply.ok() && left().count() > 0 && reply.read(16, left()).size() == 16;
}

/* Whether every peer's connection has been ended by zel within limit. */
bool allEndedWithin(std::vector<std::unique_ptr<Peer>> &peers, milliseconds limit)
{
    auto deadline = qtest::Clock::now() + limit;
    for (auto &p : peers) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - qtest::Clock::now());
        if (left.count() <= 0 || !p->atEnd(left))
            return false;
    }
    return true;
}

/* 1,100 idle connections to the runtime port, more than select could
 * watch, held while a fresh peer is served; zel closes them once their
 * first message's time has passed. */
void idleRuntimeConnections(Zel &z, Sink &)
{
    ASSERT_GE(raiseOwnFdLimit(4096), 2048u);
    for (int i = 0; i < 1100; i++) {
        idlePeers.emplace_back(new Peer(z.tcpPort));
        ASSERT_TRUE(idlePeers.back()->ok());
    }
    EXPECT_TRUE(servedWithin(z, seconds(2))) << "a fresh peer is not served at once";
    EXPECT_TRUE(allEndedWithin(idlePeers, seconds(30))) << "idle connections are kept";
}

INSTANTIATE_TEST_SUITE_P(Descriptors, HostileZel,
                         ::testing::Values(Abuse{"IdleRuntimeConnectionsHeldOpen", idleRuntimeConnections,
                                                 seconds(2)}),
                         [](const ::testing::TestParamInfo<Abuse> &info) { return std::string(info.param.name); });

/* A connection to port whose sends wait at most a while for zel. */
std::unique_ptr<Peer> boundedPeer(int port)
{
    std::unique_ptr<Peer> p(new Peer(port));
    struct timeval bound = {30, 0};
    setsockopt(p->fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    return p;
}

/* Waits (bounded) until zel takes no more of what the peers sent and some
 * of it waits in their sockets: the room zel reads partial messages into
 * is full. */
bool roomFull(std::vector<std::unique_ptr<Peer>> &peers, milliseconds limit)
{
    long last = -1;
    int steady = 0;
    return eventually(
        [&] {
            long waiting = 0;
            for (auto &p : peers) {
                int queued = 0;
                if (ioctl(p->fd(), SIOCOUTQ, &queued) == 0)
                    waiting += queued;
            }
            steady = waiting > 0 && waiting == last ? steady + 1 : 0;
            last = waiting;
            return steady >= 100;
        },
        limit);
}

/* The first bytes (bytes in all) of a message that claims length bytes. */
Bytes claim(unsigned long length, size_t bytes)
{
    Bytes b = {1};
    append(b, be32(length));
    b.resize(bytes, 0x55);
    return b;
}

/* Peers that hold partial messages on zel's runtime port: claims (4 KiB of
 * a 2 GiB message each), one long part of a 64 MiB message, peers that
 * send part of a 2 GiB message and stop, and peers that send 4 KiB of one
 * and close. */
struct HolderRow {
    const char *name;
    int claims;
    size_t longPart;
    int stoppers;
    size_t stopperBytes;
    int closers;
};

/* Partial messages of peers that hold them or went away keep neither
 * room nor descriptors from the others: an honest peer's 1 MiB value
 * arrives within 10 s, the connections of peers that closed go while the
 * others still hold theirs, and all are back within 5 s of the attack's
 * end (20 s under a sanitizer: the end of a peer that stopped comes after
 * the megabytes it sent, which zel reads first, and a sanitizer build on
 * loaded cores takes seconds for them where a plain one takes
 * milliseconds). */
TEST(HolderZel, PartialMessagesLeaveRoomAndDescriptorsForOthers)
{
    ASSERT_GE(raiseOwnFdLimit(4096), 2048u);
    const seconds kBack(qtest::kSanitized ? 20 : 5);
    const HolderRow rows[] = {
        {"32 hold 4 KiB of a 2 GiB message, one 32 MiB and a byte of a 64 MiB one, 1,100 send 4 KiB and close", 32,
         (32 << 20) + 1, 0, 0, 1100},
        {"20 send 4 MiB of a 2 GiB message each and stop", 0, 0, 20, 4 << 20, 0},
    };
    for (const HolderRow &row : rows) {
        SCOPED_TRACE(row.name);
        Zel z;
        ASSERT_GT(z.port, 0) << "zel did not start";
        ASSERT_TRUE(z.attach(seconds(5))) << "first attach";
        brokers::Driver honest(0, {"QUORAL_DEBUG=0"});
        ASSERT_TRUE(honest.up());
        ASSERT_NE(honest.ask("open c 127.0.0.1 " + std::to_string(z.port), "open c ").find(" ok"), std::string::npos);
        ASSERT_EQ(honest.ask("define k", "define k "), "define k ok");
        ASSERT_EQ(honest.ask("link l c k k", "link l "), "link l ok");
        int fds = z.fds();
        const std::string fdsBefore = qtest::describeFds(z.pid());

        /* What the peers send is made before they connect: a sanitized
         * build takes seconds for megabytes, which a connection's first
         * message does not have. */
        const Bytes longPart = claim(64 << 20, row.longPart), stopperPart = claim(0x7fffffff, row.stopperBytes);
        std::vector<std::unique_ptr<Peer>> holders;
        std::vector<std::thread> senders;
        for (int i = 0; i < row.claims; i++) {
            holders.push_back(boundedPeer(z.tcpPort));
            holders.back()->send(claim(0x7fffffff, 4096));
        }
        /* Sent whole: zel has read it but for what the sockets hold. */
        if (row.longPart) {
            holders.push_back(boundedPeer(z.tcpPort));
            EXPECT_TRUE(holders.back()->send(longPart)) << "the long part is not read";
        }
        std::vector<std::unique_ptr<Peer>> stoppers;
        for (int i = 0; i < row.stoppers; i++) {
            stoppers.push_back(boundedPeer(z.tcpPort));
            Peer *p = stoppers.back().get();
            senders.emplace_back([p, &stopperPart] { p->send(stopperPart); });
        }
        if (row.stoppers) {
            EXPECT_TRUE(roomFull(stoppers, seconds(20))) << "the stoppers did not fill the room";
        }
        for (int i = 0; i < row.closers; i++) {
            Peer p(z.tcpPort);
            p.send(claim(0x7fffffff, 4096));
        }

        std::string put = honest.ask("putpat k 1048576 0 7", "putpat k ", seconds(10));
        EXPECT_NE(put.find("putpat k ok"), std::string::npos) << "the honest value did not arrive in 10 s";
        if (row.closers) {
            EXPECT_TRUE(eventually([&] { return z.fds() <= fds + (int)holders.size() + kFdMargin; }, kBack))
                << "descriptors " << z.fds() << ", before " << fds << ", holders " << holders.size()
                << ":\n"
                << qtest::describeFds(z.pid()) << "before:\n"
                << fdsBefore;
        }
        for (auto &p : stoppers)
            shutdown(p->fd(), SHUT_RDWR);
        for (std::thread &t : senders)
            t.join();
        holders.clear();
        stoppers.clear();
        EXPECT_TRUE(eventually([&] { return z.fds() <= fds + kFdMargin; }, kBack))
            << "descriptors " << z.fds() << ", before " << fds << ":\n"
            << qtest::describeFds(z.pid()) << "before:\n"
            << fdsBefore;
        EXPECT_TRUE(z.alive()) << qtest::readFile(z.dir.file("zel.out"));
    }
}

/* When descriptors run short, zel refuses new connections with a clean
 * close and keeps serving the peers it has, key files included; once its
 * idle connections have gone, fresh peers are served again. */
TEST(DescriptorsZel, RunningShortRefusesNewConnectionsAndServesThePeersItHas)
{
    ASSERT_GE(raiseOwnFdLimit(4096), 1024u);
    Zel z(256);
    ASSERT_GT(z.port, 0) << "zel did not start";
    ASSERT_TRUE(z.attach(seconds(5))) << "first attach";
    brokers::Driver peer(0, {"QUORAL_DEBUG=0"});
    ASSERT_TRUE(peer.up());
    ASSERT_NE(peer.ask("open c 127.0.0.1 " + std::to_string(z.port), "open c ").find(" ok"), std::string::npos);
    ASSERT_EQ(peer.ask("define k", "define k "), "define k ok");
    ASSERT_EQ(peer.ask("link l c k k", "link l "), "link l ok");

    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 400; i++) {
        idle.emplace_back(new Peer(z.tcpPort));
        ASSERT_TRUE(idle.back()->ok());
    }
    /* Those beyond what zel keeps for itself end at once. */
    size_t refused = 0;
    EXPECT_TRUE(eventually(
        [&] {
            refused = 0;
            for (auto &p : idle)
                refused += p->atEnd(milliseconds(0));
            return refused >= 150;
        },
        seconds(10)))
        << refused << " of 400 refused";
    /* The peer it has goes on: a new key (its files) and values. */
    EXPECT_EQ(peer.ask("define k2", "define k2 "), "define k2 ok");
    EXPECT_EQ(peer.ask("link l2 c k2 k2", "link l2 "), "link l2 ok");
    EXPECT_EQ(peer.ask("put k2 value", "put k2 "), "put k2 ok");
    EXPECT_EQ(peer.ask("put k value", "put k "), "put k ok");

    /* The idle ones it took are closed; then fresh peers are served. */
    EXPECT_TRUE(allEndedWithin(idle, seconds(30))) << "idle connections are kept";
    idle.clear();
    EXPECT_TRUE(servedWithin(z, seconds(5)));
    EXPECT_TRUE(z.alive()) << qtest::readFile(z.dir.file("zel.out"));
}

/* ---- thousands of scripted peers ---------------------------------------------------- */

/* A runtime message from zel (format 1), cut off a stream. */
struct FromZel {
    uint32_t endpoint = 0; /* its liba, the endpoint of ours it names */
    int handler = 0;
    Bytes data;
};

uint32_t be32At(const Bytes &b, size_t at)
{
    return ((uint32_t)b[at] << 24) | ((uint32_t)b[at + 1] << 16) | ((uint32_t)b[at + 2] << 8) | b[at + 3];
}

/* 1 when a whole message was cut off the front of stream, 0 when more is
 * needed, -1 when the stream is not what zel writes. */
int cutMessage(Bytes &stream, FromZel *m)
{
    if (stream.size() < 5)
        return 0;
    size_t length = be32At(stream, 1);
    if (stream[0] != 1 || length < 15)
        return -1;
    if (stream.size() < length)
        return 0;
    size_t at = 5, libaLength = stream[at++];
    if (libaLength != 4 || at + 4 + 1 > length)
        return -1;
    m->endpoint = be32At(stream, at);
    at += 4;
    int flags = stream[at++];
    at += (size_t)(flags & 7);
    if (at + 4 > length)
        return -1;
    m->handler = (int)be32At(stream, at);
    at += 4 + ((flags & 0x08) ? 4 : 0) + ((flags & 0x10) ? 4 : 0);
    if (at > length)
        return -1;
    m->data.assign(stream.begin() + (long)at, stream.begin() + (long)length);
    stream.erase(stream.begin(), stream.begin() + (long)length);
    return 1;
}

/* Reads the fields of a message's data in order (format 1). */
struct Fields {
    const Bytes &b;
    size_t at = 0;
    bool ok = true;
    explicit Fields(const Bytes &bytes) : b(bytes) {}
    uint32_t u32()
    {
        if (at + 4 > b.size()) {
            ok = false;
            return 0;
        }
        at += 4;
        return be32At(b, at - 4);
    }
    Bytes bytes(size_t n)
    {
        if (at + n > b.size()) {
            ok = false;
            return {};
        }
        at += n;
        return Bytes(b.begin() + (long)(at - n), b.begin() + (long)at);
    }
};

Bytes be64(uint64_t v)
{
    Bytes b = be32(v >> 32);
    append(b, be32(v & 0xffffffffu));
    return b;
}

Bytes doubleField(double d)
{
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return be64(bits);
}

/* Endpoints of a scripted peer that zel's messages name. */
const uint32_t kHailing = 7, kChannel = 8;

/* One peer broker played on raw sockets: its own process id and hailing
 * listener, its connection to zel's runtime port, zel's connection to its
 * listener, and what zel told it. */
struct ScriptedPeer {
    int index = 0;
    uint32_t pid = 0;
    qtest::LoopbackSocket listener;
    unsigned short port = 0;
    std::unique_ptr<Peer> toZel;
    qtest::LoopbackSocket fromZel;
    Bytes stream;
    int zelBundle = -1, zelChannel = -1;
    uint32_t zelChannelEndpoint = 0;
    Bytes zelKey;
    bool linked = false, acked = false, replied = false;
    Bytes valueBack;
    std::string fault;

    int bundleId() const { return index + 1; }
    Bytes keyDigest() const
    {
        Bytes d = be32(0x4b000000u + (uint32_t)index);
        d.resize(16, 0);
        return d;
    }
    Bytes token(uint32_t kind) const { return be32(kind + (uint32_t)index); }
    Bytes value() const
    {
        std::string v = "value of peer " + std::to_string(index);
        return Bytes(v.begin(), v.end());
    }
};

/* Tokens of the peers' exchanges. */
const uint32_t kLinkToken = 0x10000000u, kDataToken = 0x20000000u, kRequestToken = 0x30000000u;

/* Thousands of scripted peers against one zel: they attach, create their
 * bundles and channels, link a key each and exchange its value.  One
 * thread serves their sockets from an epoll set of its own. */
class Crowd {
public:
    Crowd(Zel &z, int count) : z_(z), set_(epoll_create1(EPOLL_CLOEXEC))
    {
        peers_.resize((size_t)count);
        for (int i = 0; i < count; i++) {
            ScriptedPeer &p = peers_[(size_t)i];
            p.index = i;
            p.pid = 200000u + (uint32_t)i;
            p.listener = qtest::LoopbackSocket::listenOn(&p.port, 4);
            watch(p.listener.fd(), 2 * (uint64_t)i);
        }
    }
    ~Crowd() { close(set_); }
    std::vector<ScriptedPeer> &peers() { return peers_; }

    /* Sends each peer's message (none for a peer it answers empty for) to
     * zel, in batches, serving the peers' sockets until each has what
     * done asks for. */
    bool exchange(const std::function<Bytes(ScriptedPeer &)> &make, const std::function<bool(ScriptedPeer &)> &done,
                  milliseconds limit)
    {
        const size_t batch = 250;
        auto deadline = qtest::Clock::now() + limit;
        for (size_t first = 0; first < peers_.size(); first += batch) {
            size_t last = std::min(peers_.size(), first + batch);
            for (size_t i = first; i < last; i++) {
                ScriptedPeer &p = peers_[i];
                if (!p.toZel)
                    p.toZel = boundedPeer(z_.tcpPort);
                Bytes m = make(p);
                if (!m.empty() && !p.toZel->send(m))
                    return false;
            }
            if (!serveUntil(first, last, done, deadline))
                return false;
        }
        return true;
    }

    /* The first peer whose exchange failed, as text; empty when none. */
    std::string faults() const
    {
        for (const ScriptedPeer &p : peers_)
            if (!p.fault.empty())
                return "peer " + std::to_string(p.index) + ": " + p.fault;
        return "";
    }

private:
    void watch(int fd, uint64_t tag)
    {
        epoll_event e;
        memset(&e, 0, sizeof e);
        e.events = EPOLLIN;
        e.data.u64 = tag;
        epoll_ctl(set_, EPOLL_CTL_ADD, fd, &e);
    }

    bool serveUntil(size_t first, size_t last, const std::function<bool(ScriptedPeer &)> &done,
                    qtest::Clock::time_point deadline)
    {
        for (;;) {
            bool all = true;
            for (size_t i = first; i < last && all; i++)
                all = done(peers_[i]) || !peers_[i].fault.empty();
            if (all)
                return true;
            auto left = std::chrono::duration_cast<milliseconds>(deadline - qtest::Clock::now());
            if (left.count() <= 0)
                return false;
            epoll_event events[256];
            int n = epoll_wait(set_, events, 256, (int)std::min<long long>(left.count(), 100));
            for (int k = 0; k < n; k++)
                serve(peers_[events[k].data.u64 / 2], events[k].data.u64 % 2 == 1);
        }
    }

    void serve(ScriptedPeer &p, bool connection)
    {
        if (!connection) {
            int fd = accept4(p.listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            if (p.fromZel.ok()) {
                p.fault = "a second connection from zel";
                close(fd);
                return;
            }
            p.fromZel = qtest::LoopbackSocket(fd);
            watch(fd, 2 * (uint64_t)p.index + 1);
            return;
        }
        unsigned char buf[65536];
        for (;;) {
            ssize_t got = recv(p.fromZel.fd(), buf, sizeof buf, 0);
            if (got > 0) {
                p.stream.insert(p.stream.end(), buf, buf + got);
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                p.fault = "zel ended its connection";
                epoll_ctl(set_, EPOLL_CTL_DEL, p.fromZel.fd(), nullptr);
            }
            if (got < 0 && errno == EINTR)
                continue;
            break;
        }
        FromZel m;
        int rc;
        while ((rc = cutMessage(p.stream, &m)) > 0)
            handle(p, m);
        if (rc < 0)
            p.fault = "a stream that is not runtime messages";
    }

    void handle(ScriptedPeer &p, const FromZel &m)
    {
        Fields f(m.data);
        if (m.endpoint == kChannel && (m.handler == 1 || m.handler == 3)) {
            f.u32();
            uint32_t bundle = f.u32();
            Bytes digest = f.bytes(16);
            uint32_t ack = f.u32(), tokenLength = f.u32();
            Bytes token = f.bytes(tokenLength <= 16 ? tokenLength : 0);
            uint32_t size = f.u32();
            Bytes value = f.bytes(size);
            if (!f.ok || (int)bundle != p.bundleId() || digest != p.keyDigest())
                p.fault = "a data message for another key";
            p.valueBack = value;
            if (ack) {
                Bytes a = be32(tokenLength);
                append(a, token);
                p.toZel->send(message(z_.hailingLiba, 15, a));
            }
            return;
        }
        if (m.endpoint != kHailing)
            return;
        switch (m.handler) {
        case 1: /* bundle-creation reply */
            if ((int)f.u32() == p.bundleId())
                p.zelBundle = (int)f.u32();
            break;
        case 4: { /* create-channel reply */
            f.u32();
            uint32_t channel = f.u32();
            int zelChannel = (int)f.u32();
            f.bytes(4 + 4 + 3 + 4); /* null flag, id, flags, liba length */
            uint32_t endpoint = f.u32();
            if (f.ok && (int)channel == p.bundleId()) {
                p.zelChannel = zelChannel;
                p.zelChannelEndpoint = endpoint;
            }
            break;
        }
        case 6: { /* make-link reply */
            f.bytes(16 + 16);
            Bytes zelKey = f.bytes(16);
            f.bytes(8);
            uint32_t tokenLength = f.u32();
            Bytes token = f.bytes(tokenLength <= 16 ? tokenLength : 0);
            uint32_t status = f.u32();
            if (f.ok && token == p.token(kLinkToken)) {
                p.linked = status == 1;
                p.zelKey = zelKey;
                if (status != 1)
                    p.fault = "link refused";
            }
            break;
        }
        case 7:
            p.fault = "link refused";
            break;
        case 9: { /* remote-request reply */
            f.u32();
            f.bytes(16);
            uint32_t status = f.u32(), tokenLength = f.u32();
            Bytes token = f.bytes(tokenLength <= 16 ? tokenLength : 0);
            if (f.ok && token == p.token(kRequestToken)) {
                p.replied = status == 3;
                if (status != 3)
                    p.fault = "request answered " + std::to_string(status);
            }
            break;
        }
        case 15: { /* acknowledgement */
            uint32_t tokenLength = f.u32();
            if (f.ok && f.bytes(tokenLength <= 16 ? tokenLength : 0) == p.token(kDataToken))
                p.acked = true;
            break;
        }
        default: /* health pulses and the like */
            break;
        }
    }

    Zel &z_;
    int set_;
    std::vector<ScriptedPeer> peers_;
};

/* 3,000 peers, each a process of its own with its own hailing listener,
 * attach to one zel, open a channel to it and exchange a value with it:
 * far more connections than select could watch. */
TEST(CrowdZel, ThreeThousandPeersAttachOpenAChannelAndExchangeAValue)
{
    const int kPeers = 3000;
    /* Each peer: its listener, its connection to zel and zel's to it. */
    if (raiseOwnFdLimit(3 * kPeers + 512) < 3 * kPeers + 512)
        GTEST_SKIP() << "the open-file limit of this process is below " << 3 * kPeers + 512;
    Zel z;
    ASSERT_GT(z.port, 0) << "zel did not start";
    Crowd crowd(z, kPeers);
    const milliseconds phase = qtest::kDefaultWait * 2;

    /* Each attaches (zel answers with its hailing endpoint). */
    for (int i = 0; i < kPeers; i++)
        ASSERT_TRUE(z.attach(seconds(10))) << "attach of peer " << i;

    /* Bundles: each names its own hailing endpoint, which zel answers. */
    ASSERT_TRUE(crowd.exchange(
        [&](ScriptedPeer &p) {
            std::string url = "x-plait://127.0.0.1:" + std::to_string(p.port) + "/";
            return message(z.hailingLiba, 0, bundleCreation(url, p.bundleId(), startpoint(p.pid, p.port)));
        },
        [](ScriptedPeer &p) { return p.zelBundle >= 0; }, phase))
        << "bundles " << crowd.faults();
    /* Channels: TCP, with a channel endpoint of the peer's own. */
    ASSERT_TRUE(crowd.exchange(
        [&](ScriptedPeer &p) {
            Bytes d = be32((uint32_t)p.zelBundle);
            append(d, be32((uint32_t)p.bundleId()));
            append(d, startpoint(p.pid, p.port, true, 1, 0, "127.0.0.1", kChannel));
            append(d, be32(1));
            return message(z.hailingLiba, 3, d);
        },
        [](ScriptedPeer &p) { return p.zelChannel >= 0; }, phase))
        << "channels " << crowd.faults();
    /* Links: each its own key on zel. */
    ASSERT_TRUE(crowd.exchange(
        [&](ScriptedPeer &p) {
            Bytes d = be32((uint32_t)p.bundleId());
            append(d, be32((uint32_t)p.bundleId()));
            append(d, be32((uint32_t)p.zelBundle));
            append(d, be32((uint32_t)p.zelChannel));
            append(d, p.keyDigest());
            append(d, be32(0));
            std::string name = "crowd" + std::to_string(p.index);
            append(d, be32(name.size() + 1));
            d.insert(d.end(), name.begin(), name.end());
            d.push_back(0);
            append(d, be32(0));
            append(d, be32(0));
            append(d, be32(1));
            append(d, doubleField(1.0));
            append(d, Bytes(16, 0));
            append(d, be32(4));
            append(d, p.token(kLinkToken));
            return message(z.hailingLiba, 5, d);
        },
        [](ScriptedPeer &p) { return p.linked; }, phase))
        << "links " << crowd.faults();
    /* Values: each sends its own, acknowledged... */
    ASSERT_TRUE(crowd.exchange(
        [&](ScriptedPeer &p) {
            Bytes d = be32(0);
            append(d, be32((uint32_t)p.zelBundle));
            append(d, p.zelKey);
            append(d, be32(1));
            append(d, be32(4));
            append(d, p.token(kDataToken));
            append(d, be32(p.value().size()));
            append(d, p.value());
            append(d, be32(0));
            return message(be32(p.zelChannelEndpoint), 3, d);
        },
        [](ScriptedPeer &p) { return p.acked; }, phase))
        << "values " << crowd.faults();
    /* ...and asks for it back. */
    ASSERT_TRUE(crowd.exchange(
        [&](ScriptedPeer &p) {
            Bytes d = be32((uint32_t)p.zelBundle);
            append(d, p.zelKey);
            append(d, doubleField(0.0));
            append(d, be32(1));
            append(d, be32(4));
            append(d, p.token(kRequestToken));
            return message(z.hailingLiba, 8, d);
        },
        [](ScriptedPeer &p) { return p.replied && !p.valueBack.empty(); }, phase))
        << "requests " << crowd.faults();
    for (ScriptedPeer &p : crowd.peers()) {
        EXPECT_TRUE(p.valueBack == p.value()) << "peer " << p.index;
        if (p.valueBack != p.value())
            break;
    }
    EXPECT_EQ(crowd.faults(), "");
    EXPECT_TRUE(z.alive()) << qtest::readFile(z.dir.file("zel.out"));
}

}  // namespace
