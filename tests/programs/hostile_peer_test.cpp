// A real zel on loopback under hostile peers: for each kind of abuse, a
// fresh zel takes it on both of its ports (the attach port and its TCP
// module's port, which the attach reply's startpoint names), and afterwards
// it is alive, answers a fresh attach within a few seconds, and its
// resident memory and open descriptors are back within a small margin of
// where they were before.
#include "quoral_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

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
 * module loads; padding lengthens the entry. */
Bytes startpoint(uint32_t pid, int port, bool copyLocally = true, int protoType = 1, size_t padding = 0,
                 const std::string &entryHost = "127.0.0.1")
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
    append(form, be32(7));
    form.insert(form.end(), {(unsigned char)(copyLocally ? 1 : 0), 1, 0});
    append(form, be32(4));
    append(form, be32(7));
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

    Zel()
    {
        /* Under AddressSanitizer freed memory is held back (quarantine) and
         * would count as resident: let it go at once. */
        const char *asan = getenv("ASAN_OPTIONS");
        std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                                  "quarantine_size_mb=0:allocator_release_to_os_interval_ms=0";
        program.reset(new qtest::Program("/bin/sh", {"-c", "exec \"$0\" > zel.out 2>&1", qtest::programPath("zel")},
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
    ASSERT_GT(rss, 0);
    ASSERT_GT(fds, 0);

    abuse.run(z, sink);

    ASSERT_TRUE(z.alive()) << "zel ended; its output:\n" << qtest::readFile(z.dir.file("zel.out"));
    EXPECT_TRUE(z.attachWithin(abuse.attachLimit)) << "no fresh attach";
    idlePeers.clear();
    EXPECT_TRUE(eventually([&] { return z.fds() <= fds + kFdMargin; }, seconds(20)))
        << "descriptors " << z.fds() << ", before " << fds;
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

}  // namespace
