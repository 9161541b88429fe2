/*
 * The TCP module: framing of the incoming stream fed by a raw socket,
 * close notices, hostile lengths, shared outgoing connections with their
 * wire bytes and faults, the bounds on what a connection holds for its
 * peer, the resource database's interface, shut-down, and two runtime
 * processes talking over TCP.  Cases that need faults survived
 * (or fatal) run in a child process of their own.
 */
#include "endpoint.h"
#include "io_support.h"
#include "own_tcp_port.h"
#include "quoral_test.h"

#include <dirent.h>
#include <malloc.h>
#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

using iotest::append;
using iotest::be32;
using iotest::Bytes;
using iotest::RawSocket;
using iotest::Signal;
using iotest::Sink;
using qtest::kSanitized;

namespace {

/* A runtime message in format 1 (16-byte header: liba of 4, one pad byte). */
Bytes message(const Bytes &liba, int handler, const Bytes &data)
{
    Bytes m = {1};
    append(m, be32(16 + data.size()));
    m.push_back(4);
    append(m, liba);
    m.push_back(1);
    m.push_back(0);
    append(m, be32((unsigned long)handler));
    append(m, data);
    return m;
}

/* A handler-0 message of exactly total bytes carrying a recognisable
 * payload; the payload is returned through *payload. */
Bytes sized(const Bytes &liba, size_t total, std::string *payload)
{
    size_t n = total - 16 - 4;
    std::string p(n, '\0');
    for (size_t i = 0; i < n; i++)
        p[i] = (char)('a' + (i * 7 + total) % 26);
    *payload = p;
    Bytes data = be32(n);
    append(data, p);
    return message(liba, 0, data);
}

/* The transfer form of a startpoint whose descriptor (process pid on host)
 * has one TCP entry for port with an empty host (or entry_host). */
Bytes startpointForm(unsigned pid, const std::string &host, unsigned short port,
                     const std::string &entry_host = "")
{
    Bytes desc = be32(pid);
    append(desc, host);
    desc.push_back(0);
    Bytes entry = {0, 0, (plait_byte_t)(port >> 8), (plait_byte_t)port};
    append(entry, entry_host);
    entry.push_back(0);
    desc.insert(desc.end(), {0, 1, 0, (plait_byte_t)entry.size()});
    append(desc, entry);
    Bytes form = be32(0);
    append(form, be32(7));
    form.insert(form.end(), {1, 1, 0});
    append(form, be32(4));
    form.insert(form.end(), {0x0a, 0x0b, 0x0c, 0x0d});
    append(form, be32(desc.size()));
    append(form, desc);
    return form;
}

/* A startpoint read from startpointForm's bytes. */
int remoteStartpoint(struct plait_startpoint_s *sp, unsigned pid, const std::string &host,
                     unsigned short port, const std::string &entry_host = "")
{
    Bytes form = startpointForm(pid, host, port, entry_host);
    plait_byte_t *cursor = form.data();
    memset(sp, 0, sizeof *sp);
    return plait_user_get_startpoint(&cursor, sp, 1, 1);
}

int sendInts(struct plait_startpoint_s *sp, int handler, int a, int b)
{
    plait_buffer_t buf;
    plait_buffer_init(&buf, plait_sizeof_int(2), 0);
    int v[2] = {a, b};
    plait_put_int(&buf, v, 2);
    return plait_send_rsr(&buf, sp, handler, 1, 0);
}

class TcpTest : public ::testing::Test {
protected:
    void SetUp() override { iotest::activate(); }
};

TEST_F(TcpTest, OwnDescriptorEntryNamesTheListener)
{
    unsigned short port = ownTcpPort();
    ASSERT_NE(port, 0);
    RawSocket s = RawSocket::connectTo(port);
    EXPECT_GE(s.fd(), 0);
    s.send(Bytes{0x80});
    shutdown(s.fd(), SHUT_WR);
    EXPECT_TRUE(s.atEnd());
}

TEST_F(TcpTest, FramingTable)
{
    Sink sink;
    Bytes liba = sink.liba();
    struct Row {
        const char *name;
        std::vector<size_t> sizes;  // total message lengths
        size_t chunk;               // bytes per send, 0: all at once
    } rows[] = {
        {"byte by byte", {40, 57}, 1},
        {"three in one read", {30, 31, 32}, 0},
        {"100 then 10000", {100, 10000}, 0},
        {"4096 and 4097", {4096, 4097, 24}, 0},
        {"long ones in pieces", {9000, 5000, 70000}, 1500},
        {"short ones right after long ones", {10000, 30, 20, 150000, 40, 4097, 24}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes stream;
        std::vector<std::string> expected;
        for (size_t total : row.sizes) {
            std::string p;
            append(stream, sized(liba, total, &p));
            expected.push_back(p);
        }
        {
            std::lock_guard<std::mutex> g(sink.sig.mutex());
            sink.payloads.clear();
        }
        RawSocket s = RawSocket::connectTo(ownTcpPort());
        size_t chunk = row.chunk ? row.chunk : stream.size();
        for (size_t at = 0; at < stream.size(); at += chunk)
            ASSERT_TRUE(s.send(stream.data() + at, std::min(chunk, stream.size() - at)));
        ASSERT_TRUE(sink.waitPayloads(expected.size()));
        /* The close notice: its byte, then the end of the stream. */
        s.send(Bytes{0x80});
        shutdown(s.fd(), SHUT_WR);
        EXPECT_TRUE(s.atEnd());
        EXPECT_EQ(sink.payloadsNow(), expected);
    }
}

int recordFault(void *arg, int code)
{
    auto *faults = static_cast<std::pair<std::mutex, std::vector<int>> *>(arg);
    std::lock_guard<std::mutex> g(faults->first);
    faults->second.push_back(code);
    return 0;
}

std::pair<std::mutex, std::vector<int>> &faults()
{
    static std::pair<std::mutex, std::vector<int>> f;
    return f;
}

std::vector<int> faultsSeen()
{
    std::lock_guard<std::mutex> g(faults().first);
    return faults().second;
}

void tolerateFaults()
{
    plait_enable_fault_tolerance(recordFault, &faults());
}

/* Child of IncomingEndingsAndHostileLengths: exits with the failures. */
[[noreturn]] void incomingEndings()
{
    iotest::activate();
    tolerateFaults();
    Sink sink;
    Bytes liba = sink.liba();
    std::string p;
    Bytes good = sized(liba, 40, &p);
    Bytes format3 = {3, 0, 0, 0, 1, 0, 0, 0, 40};
    Bytes tooShort = {1, 0, 0, 0, 5, 0, 0, 0, 0};
    Bytes tooLong = {1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    Bytes bigClaim = {1, 0x7f, 0xff, 0xff, 0xff};
    bigClaim.resize(200, 0x55);
    struct Row {
        const char *name;
        Bytes bytes;
        std::vector<int> faults;
    } rows[] = {
        {"close notice", {0x80}, {}},
        {"notice after a message", [&] { Bytes b = good; b.push_back(0x80); return b; }(), {}},
        {"another single byte", {0x41}, {-7}},
        {"end of stream inside a message", Bytes(good.begin(), good.begin() + 20), {-7}},
        {"nothing at all", {}, {-7}},
        {"format byte 9", {9, 0, 0, 0, 40, 0, 0, 0, 0, 0}, {-7}},
        {"length below the header", tooShort, {-7}},
        {"length above 2^31-1", tooLong, {-7}},
        {"8-byte length with high bytes", format3, {-7}},
        {"a 2 GB claim, then the end", bigClaim, {-7}},
    };
    int failures = 0;
    for (const Row &row : rows) {
        size_t before = faultsSeen().size();
        RawSocket s = RawSocket::connectTo(ownTcpPort());
        s.send(row.bytes);
        shutdown(s.fd(), SHUT_WR);
        bool ended = s.atEnd();
        bool reported = iotest::eventually(
            [&] { return faultsSeen().size() == before + row.faults.size(); });
        std::vector<int> got = faultsSeen();
        got.erase(got.begin(), got.begin() + (long)before);
        if (!ended || !reported || got != row.faults) {
            fprintf(stderr, "%s: ended %d, %zu faults\n", row.name, ended, got.size());
            failures++;
        }
    }
    /* Still serving. */
    RawSocket s = RawSocket::connectTo(ownTcpPort());
    s.send(good);
    if (!sink.waitPayloads(2))
        failures++;
    s.send(Bytes{0x80});
    _exit(failures);
}

TEST_F(TcpTest, IncomingEndingsAndHostileLengths)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(incomingEndings(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TcpTest, IllegalFirstByteIsFatalWithoutFaultTolerance)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            iotest::activate();
            RawSocket s = RawSocket::connectTo(ownTcpPort());
            s.send(Bytes{0x41});
            shutdown(s.fd(), SHUT_WR);
            s.atEnd();
            iotest::eventually([] { return false; });
            _exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "Got an illegal first byte of message header: 65");
}

/* Waits until the handler thread has served what is ready and waits in
 * select again. */
void handlerThreadSettles(unsigned long since)
{
    iotest::eventually([&] {
        int active = 0;
        return _pl_fd_select_count(&active) > since && active;
    });
}

/* Child of ResetReportsTheBytesParsedOfTheCurrentMessage: sends the first
 * bytes of two 40-byte messages, lets them be read, then resets. */
[[noreturn]] void resetAfter(size_t sent)
{
    iotest::activate();
    Sink sink;
    std::string p;
    Bytes stream = sized(sink.liba(), 40, &p);
    append(stream, sized(sink.liba(), 40, &p));
    unsigned long count = _pl_fd_select_count();
    RawSocket s = RawSocket::connectTo(ownTcpPort());
    handlerThreadSettles(count);
    count = _pl_fd_select_count();
    s.send(stream.data(), sent);
    handlerThreadSettles(count);
    struct linger reset = {1, 0};
    setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    s.reset();
    iotest::eventually([] { return false; });
    _exit(0);
}

/* A peer that resets its connection is reported with the bytes of the
 * current message parsed so far (format byte and length field). */
TEST_F(TcpTest, ResetReportsTheBytesParsedOfTheCurrentMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char *name;
        size_t sent;  /* bytes of a 40-byte message, then a second one's */
        const char *parsed;
    } rows[] = {
        {"inside a message's body", 20, "5"},
        {"before a message's length is whole", 43, "0"},
        {"between messages", 40, "0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(resetAfter(row.sent), ::testing::KilledBySignal(SIGABRT),
                    std::string("unexpectedly closed: n_read=") + row.parsed + "\n");
    }
}

TEST_F(TcpTest, SharedConnectionWireBytesAndNotice)
{
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port);
    struct plait_startpoint_s a, b;
    ASSERT_EQ(remoteStartpoint(&a, 1, "127.0.0.1", port), 0);
    ASSERT_EQ(remoteStartpoint(&b, 2, "127.0.0.1", port), 0);
    EXPECT_NE(a.mi_proto, b.mi_proto);
    EXPECT_EQ(_pl_mi_proto_get_proto(a.mi_proto), _pl_mi_proto_get_proto(b.mi_proto));

    ASSERT_EQ(sendInts(&a, 3, 0x01020304, 0x05060708), 0);
    RawSocket peer = listener.accept();
    ASSERT_GE(peer.fd(), 0);
    Bytes got = peer.read(24);
    ASSERT_EQ(got.size(), 24u);
    got[11] = 0;  // the pad byte's content is unspecified
    Bytes expected = {1, 0, 0, 0, 0x18, 4, 0x0a, 0x0b, 0x0c, 0x0d, 1, 0, 0, 0, 0, 3,
                      1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(got, expected);

    ASSERT_EQ(sendInts(&b, 4, 9, 10), 0);
    EXPECT_EQ(peer.read(24).size(), 24u);
    plait_startpoint_destroy(&a);
    /* b still holds the connection: its next message comes, no notice. */
    ASSERT_EQ(sendInts(&b, 5, 11, 12), 0);
    got = peer.read(24);
    ASSERT_EQ(got.size(), 24u);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[15], 5);
    plait_startpoint_destroy(&b);
    EXPECT_EQ(peer.read(1), Bytes{0x80});
    EXPECT_TRUE(peer.atEnd());
    EXPECT_LT(listener.accept(std::chrono::milliseconds(0)).fd(), 0);
}

/* A run of bytes put by reference goes out where it stands among the
 * puts, byte for byte, whether it is written at once, waits queued behind
 * a message the peer has not read, or is copied in because the sender
 * keeps its buffer; it is given back once, when the message no longer
 * needs it, and not before.  Everything is made before the first send and
 * the peer reads as soon as the messages are sent, so that however slow
 * the machine, the peer takes bytes within the peer wait. */
TEST_F(TcpTest, BorrowedBytesGoOutWhereTheyStandAndAreGivenBackOnce)
{
    struct Row {
        const char *name;
        size_t filler;      /* bytes of a message sent first, unread until the end */
        int destroy_buffer; /* plait_send_rsr's destroy_buffer */
    } rows[] = {
        {"written at once", 0, 1},
        {"queued behind an unread message", 32 << 20, 1},
        {"copied in for a sender that keeps its buffer", 0, 0},
    };
    Bytes lent(256 * 1024 + 3);
    for (size_t i = 0; i < lent.size(); i++)
        lent[i] = (plait_byte_t)(i * 13 + 5);
    int head = 0x01020304, tail = 0x05060708;
    Bytes data = be32(head);
    append(data, lent);
    append(data, be32(tail));
    Bytes borrowing = message({0x0a, 0x0b, 0x0c, 0x0d}, 7, data);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unsigned short port = 0;
        RawSocket listener = RawSocket::listenOn(&port);
        struct plait_startpoint_s sp;
        ASSERT_EQ(remoteStartpoint(&sp, 1, "127.0.0.1", port), 0);
        Bytes expected;
        plait_buffer_t filler = nullptr;
        if (row.filler) {
            std::string payload;
            expected = sized({0x0a, 0x0b, 0x0c, 0x0d}, row.filler, &payload);
            plait_buffer_init(&filler, (int)(row.filler - 16), 0);
            plait_put_byte(&filler, expected.data() + 16, (int)(row.filler - 16));
        }
        append(expected, borrowing);
        std::atomic<int> released{0};
        auto release = [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
        plait_buffer_t buf;
        plait_buffer_init(&buf, plait_sizeof_int(2), 0);
        plait_put_int(&buf, &head, 1);
        plait_put_borrowed(&buf, lent.data(), (int)lent.size(), release, &released);
        plait_put_int(&buf, &tail, 1);

        if (filler) {
            ASSERT_EQ(plait_send_rsr(&filler, &sp, 0, 1, 0), 0);
        }
        ASSERT_EQ(plait_send_rsr(&buf, &sp, 7, row.destroy_buffer, 0), 0);
        if (row.filler) {
            EXPECT_EQ(released.load(), 0);
        }
        if (!row.destroy_buffer) {
            EXPECT_EQ(released.load(), 0);
            plait_buffer_destroy(&buf);
        }
        RawSocket peer = listener.accept();
        ASSERT_GE(peer.fd(), 0);
        /* 32 MiB: under a sanitizer on a loaded machine it takes a while. */
        Bytes got = peer.read(expected.size(), qtest::kDefaultWait);
        ASSERT_EQ(got.size(), expected.size());
        got[expected.size() - data.size() - 5] = 0;  // the pad byte's content is unspecified
        if (row.filler)
            got[11] = 0;
        EXPECT_TRUE(got == expected);
        EXPECT_TRUE(iotest::eventually([&] { return released.load() == 1; }));
        plait_startpoint_destroy(&sp);
        EXPECT_EQ(peer.read(1), Bytes{0x80});
        EXPECT_EQ(released.load(), 1);
    }
}

/* Messages that several threads send on one connection at the same time
 * leave whole and, per thread, in send order: some are written at once on
 * the sending thread, the rest queue while the socket is full (the peer
 * reads only after every send has returned). */
TEST_F(TcpTest, SendsFromSeveralThreadsArriveWholeAndInEachThreadsOrder)
{
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port);
    struct plait_startpoint_s sp;
    ASSERT_EQ(remoteStartpoint(&sp, 1, "127.0.0.1", port), 0);
    ASSERT_EQ(sendInts(&sp, 9, 0, 0), 0);
    RawSocket peer = listener.accept();
    ASSERT_EQ(peer.read(24).size(), 24u);

    const int kThreads = 4, kPerThread = 40;
    /* Short messages, and every fifth one longer than the socket's buffers
     * take at a time. */
    auto payloadSize = [](int t, int i) {
        return i % 5 == 0 ? 150000 + t * 1000 + i : (i * 37 + t * 11) % 3000;
    };
    auto byteAt = [](int t, int i, int k) { return (plait_byte_t)(t * 31 + i * 7 + k); };
    std::atomic<int> failed_sends(0);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                int n = payloadSize(t, i);
                std::vector<plait_byte_t> bytes((size_t)n);
                for (int k = 0; k < n; k++)
                    bytes[(size_t)k] = byteAt(t, i, k);
                plait_buffer_t buf;
                plait_buffer_init(&buf, plait_sizeof_int(3) + plait_sizeof_byte(n), 0);
                int head[3] = {t, i, n};
                plait_put_int(&buf, head, 3);
                plait_put_byte(&buf, bytes.data(), n);
                if (plait_send_rsr(&buf, &sp, t, 1, 0) != 0)
                    failed_sends++;
            }
        });
    }
    for (std::thread &s : senders)
        s.join();
    EXPECT_EQ(failed_sends.load(), 0);

    std::vector<int> next(kThreads, 0);
    for (int m = 0; m < kThreads * kPerThread; m++) {
        SCOPED_TRACE("message " + std::to_string(m));
        Bytes head = peer.read(16);
        ASSERT_EQ(head.size(), 16u);
        ASSERT_EQ(head[0], 1);
        size_t length = ((size_t)head[1] << 24) | ((size_t)head[2] << 16) |
                        ((size_t)head[3] << 8) | head[4];
        ASSERT_GE(length, 28u);
        int t = head[15];
        ASSERT_LT(t, kThreads);
        Bytes body = peer.read(length - 16);
        ASSERT_EQ(body.size(), length - 16);
        plait_byte_t *cursor = body.data();
        int fields[3];
        plait_user_get_int(&cursor, fields, 3, 1);
        EXPECT_EQ(fields[0], t);
        EXPECT_EQ(fields[1], next[(size_t)t]) << "out of order for thread " << t;
        int i = fields[1];
        ASSERT_EQ(fields[2], payloadSize(t, i));
        ASSERT_EQ(length, 28u + (size_t)fields[2]);
        size_t wrong = 0;
        for (int k = 0; k < fields[2]; k++)
            wrong += cursor[k] != byteAt(t, i, k);
        EXPECT_EQ(wrong, 0u);
        next[(size_t)t] = i + 1;
    }
    plait_startpoint_destroy(&sp);
    EXPECT_EQ(peer.read(1), Bytes{0x80});
    EXPECT_TRUE(peer.atEnd());
}

/* Records of two processes on one host and port share one connection;
 * whichever lets go last, neither record keeps the released connection,
 * and both are read and used again on a new one. */
TEST_F(TcpTest, RecordsSharingAConnectionLetItGoTogether)
{
    struct Row {
        const char *name;
        bool first_goes_first;
    } rows[] = {
        {"first record released first", true},
        {"second record released first", false},
    };
    unsigned pid = 100;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unsigned short port = 0;
        RawSocket listener = RawSocket::listenOn(&port);
        unsigned pids[2] = {pid, pid + 1};
        pid += 2;
        struct plait_startpoint_s sp[2];
        ASSERT_EQ(remoteStartpoint(&sp[0], pids[0], "127.0.0.1", port), 0);
        ASSERT_EQ(remoteStartpoint(&sp[1], pids[1], "127.0.0.1", port), 0);
        plait_mi_proto_t *records[2] = {sp[0].mi_proto, sp[1].mi_proto};
        ASSERT_EQ(_pl_mi_proto_get_proto(records[0]), _pl_mi_proto_get_proto(records[1]));
        ASSERT_EQ(sendInts(&sp[0], 1, 1, 1), 0);
        RawSocket peer = listener.accept();
        ASSERT_EQ(peer.read(24).size(), 24u);
        int first = row.first_goes_first ? 0 : 1;
        plait_startpoint_destroy(&sp[first]);
        plait_startpoint_destroy(&sp[1 - first]);
        EXPECT_EQ(peer.read(1), Bytes{0x80});
        EXPECT_EQ(_pl_mi_proto_get_proto(records[0]), nullptr);
        EXPECT_EQ(_pl_mi_proto_get_proto(records[1]), nullptr);

        /* Read again, both records get the new connection. */
        ASSERT_EQ(remoteStartpoint(&sp[0], pids[0], "127.0.0.1", port), 0);
        ASSERT_EQ(remoteStartpoint(&sp[1], pids[1], "127.0.0.1", port), 0);
        EXPECT_EQ(sp[0].mi_proto, records[0]);
        EXPECT_EQ(sp[1].mi_proto, records[1]);
        ASSERT_NE(_pl_mi_proto_get_proto(records[0]), nullptr);
        EXPECT_EQ(_pl_mi_proto_get_proto(records[0]), _pl_mi_proto_get_proto(records[1]));
        ASSERT_EQ(sendInts(&sp[0], 2, 2, 2), 0);
        ASSERT_EQ(sendInts(&sp[1], 3, 3, 3), 0);
        RawSocket again = listener.accept();
        Bytes one = again.read(24), two = again.read(24);
        ASSERT_EQ(one.size(), 24u);
        ASSERT_EQ(two.size(), 24u);
        EXPECT_EQ(one[15], 2);
        EXPECT_EQ(two[15], 3);
        plait_startpoint_destroy(&sp[0]);
        plait_startpoint_destroy(&sp[1]);
        EXPECT_EQ(again.read(1), Bytes{0x80});
    }
}

TEST_F(TcpTest, SlowConnectLeavesReceiptRunningAndQueuesSends)
{
    /* A listener whose accept queue is full drops new connection requests
     * until it accepts, so the first send's connect waits. */
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port, 0);
    RawSocket filler = RawSocket::connectTo(port);
    ASSERT_GE(filler.fd(), 0);
    ASSERT_TRUE(filler.send(Bytes{'F'}));
    struct plait_startpoint_s sp;
    ASSERT_EQ(remoteStartpoint(&sp, 1, "127.0.0.1", port), 0);
    auto first = std::async(std::launch::async, [&] { return sendInts(&sp, 1, 1, 1); });
    /* The first send has queued its message and is connecting. */
    plait_proto_t *proto = _pl_mi_proto_get_proto(sp.mi_proto);
    ASSERT_NE(proto, nullptr);
    ASSERT_TRUE(iotest::eventually([&] { return proto->funcs->send_rsr_outstanding(proto) != 0; }));

    /* Meanwhile messages from other processes are still received, and a
     * second send to the same peer is queued without waiting. */
    Sink sink;
    std::string p;
    RawSocket in = RawSocket::connectTo(ownTcpPort());
    in.send(sized(sink.liba(), 40, &p));
    EXPECT_TRUE(sink.waitPayloads(1));
    auto second = std::async(std::launch::async, [&] { return sendInts(&sp, 2, 2, 2); });
    EXPECT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    RawSocket drained = listener.accept();
    EXPECT_EQ(drained.read(1), Bytes{'F'});
    RawSocket peer = listener.accept(std::chrono::seconds(50));
    ASSERT_GE(peer.fd(), 0);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(50)), std::future_status::ready);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    Bytes one = peer.read(24), two = peer.read(24);
    ASSERT_EQ(one.size(), 24u);
    ASSERT_EQ(two.size(), 24u);
    EXPECT_EQ(one[15], 1);
    EXPECT_EQ(two[15], 2);
    plait_startpoint_destroy(&sp);
    EXPECT_EQ(peer.read(1), Bytes{0x80});
    in.send(Bytes{0x80});
    shutdown(in.fd(), SHUT_WR);
    EXPECT_TRUE(in.atEnd());
}

TEST_F(TcpTest, OwnPortAndHostSendInProcess)
{
    struct plait_startpoint_s sp;
    /* A descriptor naming this process's TCP port and host. */
    ASSERT_EQ(remoteStartpoint(&sp, 99, _pl_my_hostname, ownTcpPort()), 0);
    EXPECT_EQ(_pl_mi_proto_get_proto(sp.mi_proto), _pl_local_proto);
    plait_startpoint_destroy(&sp);
}

TEST_F(TcpTest, MalformedDescriptorEntriesAreNotUsable)
{
    struct Row {
        const char *name;
        Bytes entry;
    } rows[] = {
        {"shorter than 5 bytes", {0, 0, 0x10, 0x00}},
        {"host without its NUL", {0, 0, 0x10, 0x00, 'h', 'o', 's', 't'}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes desc = be32(5);
        append(desc, std::string("127.0.0.1"));
        desc.push_back(0);
        desc.insert(desc.end(), {0, 1, 0, (plait_byte_t)row.entry.size()});
        append(desc, row.entry);
        Bytes form = be32(0);
        append(form, be32(7));
        form.insert(form.end(), {1, 1, 0});
        append(form, be32(4));
        form.insert(form.end(), {1, 2, 3, 4});
        append(form, be32(desc.size()));
        append(form, desc);
        struct plait_startpoint_s sp;
        memset(&sp, 0, sizeof sp);
        plait_byte_t *cursor = form.data();
        EXPECT_EQ(plait_user_get_startpoint(&cursor, &sp, 1, 1), -1);
        EXPECT_EQ(sendInts(&sp, 0, 1, 2), -1);
        plait_startpoint_destroy(&sp);
    }
}

/* Child of OutgoingFaults: exits with the failures. */
[[noreturn]] void outgoingFaults()
{
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = [&](bool ok, const char *what) {
        if (!ok) {
            fprintf(stderr, "%s\n", what);
            failures++;
        }
    };
    struct Row {
        const char *name;
        Bytes peer_sends;  // after reading the first message; then close
        int fault;
        bool reported;
        bool resets;  // the close resets the connection, and a send follows at once
    } rows[] = {
        {"peer's close notice", {0x80}, -4, false, false},
        {"peer closes without notice", {}, -2, true, false},
        {"peer sends other data", {0x41}, -7, true, false},
        {"peer resets the connection", {}, -2, true, true},
    };
    unsigned pid = 10;
    for (const Row &row : rows) {
        unsigned short port = 0;
        RawSocket listener = RawSocket::listenOn(&port);
        struct plait_startpoint_s sp;
        const unsigned spPid = pid++;
        remoteStartpoint(&sp, spPid, "127.0.0.1", port);
        expect(sendInts(&sp, 0, 1, 2) == 0, row.name);
        RawSocket peer = listener.accept();
        expect(peer.read(24).size() == 24, row.name);
        size_t before = faultsSeen().size();
        peer.send(row.peer_sends);
        if (row.resets) {
            struct linger abort_on_close = {1, 0};
            setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        }
        peer.reset();
        if (row.resets) {
            /* Written at once, or refused once the fault is known; either
             * way the fault is reported once. */
            int rc = sendInts(&sp, 0, 7, 8);
            expect(rc == 0 || rc == row.fault, row.name);
        }
        expect(iotest::eventually([&] { return plait_startpoint_test(&sp) == row.fault; }),
               row.name);
        expect(sendInts(&sp, 0, 3, 4) == row.fault, row.name);
        /* The fault hook runs after the connection shows its fault, once
         * the module has let go of its lock: wait for the report. */
        size_t reports = before + (row.reported ? 1 : 0);
        iotest::eventually([&] { return faultsSeen().size() >= reports; });
        expect(faultsSeen().size() == reports, row.name);
        /* The same descriptor read again (the peer reached anew) gets a new
         * connection in a record of its own, while the startpoint held from
         * before keeps answering the fault; the old record goes with it. */
        const int records = _pl_mi_proto_table_count(), retired = _pl_mi_proto_retired_count();
        struct plait_startpoint_s same;
        remoteStartpoint(&same, spPid, "127.0.0.1", port);
        expect(same.mi_proto != sp.mi_proto, row.name);
        expect(plait_startpoint_test(&same) == 0, row.name);
        expect(sendInts(&same, 0, 9, 9) == 0, row.name);
        RawSocket fresh = listener.accept();
        expect(fresh.read(24).size() == 24, row.name);
        expect(plait_startpoint_test(&sp) == row.fault, row.name);
        expect(sendInts(&sp, 0, 3, 4) == row.fault, row.name);
        expect(_pl_mi_proto_table_count() == records, row.name);
        expect(_pl_mi_proto_retired_count() == retired + 1, row.name);
        struct plait_startpoint_s copy;
        plait_startpoint_copy(&copy, &same);
        plait_startpoint_destroy(&same);
        expect(plait_startpoint_test(&copy) == 0, row.name);
        plait_startpoint_destroy(&copy);
        expect(fresh.read(1) == Bytes{0x80}, row.name);
        /* A peer restarted on the same port gets a new connection. */
        RawSocket listener2 = std::move(listener);
        struct plait_startpoint_s again;
        remoteStartpoint(&again, pid++, "127.0.0.1", port);
        expect(sendInts(&again, 0, 5, 6) == 0, row.name);
        RawSocket peer2 = listener2.accept();
        expect(peer2.read(24).size() == 24, row.name);
        plait_startpoint_destroy(&again);
        expect(peer2.read(1) == Bytes{0x80}, row.name);
        plait_startpoint_destroy(&sp);
        expect(_pl_mi_proto_retired_count() == retired, row.name);
    }
    /* A host that refuses: -6 and the buffer released. */
    struct plait_startpoint_s refused;
    remoteStartpoint(&refused, pid++, "127.0.0.1", (unsigned short)qtest::freeTcpPort());
    size_t before = faultsSeen().size();
    expect(sendInts(&refused, 0, 1, 2) == -6, "refused send");
    expect(plait_startpoint_test(&refused) == -6, "refused test");
    expect(faultsSeen().size() == before + 1 && faultsSeen().back() == -6, "refused report");
    plait_startpoint_destroy(&refused);
    _exit(failures);
}

TEST_F(TcpTest, OutgoingFaults)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(outgoingFaults(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TcpTest, RefusedHostIsFatalWithoutFaultTolerance)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsigned short port = (unsigned short)qtest::freeTcpPort();
    EXPECT_EXIT(
        {
            iotest::activate();
            struct plait_startpoint_s sp;
            remoteStartpoint(&sp, 1, "127.0.0.1", port);
            sendInts(&sp, 0, 1, 2);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "outgoing_open\\(\\): Failed to connect to 127.0.0.1:[0-9]+");
}

/* Activates in the child, after the database file is named. */
TEST(TcpDatabase, InterfaceFromTheResourceDatabase)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qtest::TempDir dir;
    std::string db = dir.file("db");
    qtest::writeFile(db, "far.invalid tcp_interface=127.0.0.1\n");
    EXPECT_EXIT(
        {
            setenv("PLAIT_DBFILE", db.c_str(), 1);
            iotest::activate();
            unsigned short port = 0;
            RawSocket listener = RawSocket::listenOn(&port);
            struct plait_startpoint_s sp;
            remoteStartpoint(&sp, 1, "far.invalid", port);
            int rc = sendInts(&sp, 0, 1, 2);
            RawSocket peer = listener.accept();
            bool ok = rc == 0 && peer.read(24).size() == 24;
            plait_startpoint_destroy(&sp);
            ok = ok && peer.read(1) == Bytes{0x80};
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TcpTest, ShutdownDrainsAndIsBoundedByAPeerThatNeverReads)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            iotest::activate();
            tolerateFaults();
            unsigned short port = 0;
            RawSocket listener = RawSocket::listenOn(&port);
            struct plait_startpoint_s sp;
            remoteStartpoint(&sp, 1, "127.0.0.1", port);
            /* Far more than the socket buffers hold; the peer never reads. */
            plait_buffer_t buf;
            int n = 8 << 20;
            plait_buffer_init(&buf, n, 0);
            std::vector<plait_byte_t> big((size_t)n, 7);
            plait_put_byte(&buf, big.data(), n);
            if (plait_send_rsr(&buf, &sp, 0, 1, 0) != 0)
                _exit(2);
            RawSocket peer = listener.accept();
            plait_i_deactivate();
            /* Deactivated: the connection answers no more sends. */
            _exit(sendInts(&sp, 0, 1, 2) != 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

/* A peer that lets what it is sent wait: never read, read in small slices
 * with a pause between them, or read at once. */
enum class Reader { Never, Slowly, Promptly };

/* One case of a connection's bounds: the environment the runtime starts
 * with, the peer, the messages sent one after the other (payload bytes;
 * 0 waits until the peer has read everything sent so far), and whether
 * the connection is dropped. */
struct BoundRow {
    const char *name;
    const char *queue_limit;  /* PLAIT_TCP_QUEUE_LIMIT, or none */
    const char *peer_wait;    /* QUORAL_TEST_PEER_WAIT_MS, or none */
    Reader reader;
    std::vector<size_t> messages;
    bool dropped;
};

/* A child case's start: the runtime activated with the bounds given
 * (each none for its default) and faults tolerated. */
void startBoundedChild(const char *queue_limit, const char *peer_wait)
{
    if (queue_limit)
        setenv("PLAIT_TCP_QUEUE_LIMIT", queue_limit, 1);
    if (peer_wait)
        setenv("QUORAL_TEST_PEER_WAIT_MS", peer_wait, 1);
    iotest::activate();
    tolerateFaults();
}

/* A child case's check: a failed one is printed with the case's name and
 * counted in *failures. */
std::function<void(bool, const char *)> childCheck(const char *name, int *failures)
{
    return [name, failures](bool ok, const char *what) {
        if (!ok) {
            fprintf(stderr, "%s: %s\n", name, what);
            (*failures)++;
        }
    };
}

/* Child of ConnectionBounds: exits with the failures. */
[[noreturn]] void connectionBounds(const BoundRow &row)
{
    startBoundedChild(row.queue_limit, row.peer_wait);
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port);
    struct plait_startpoint_s sp;
    remoteStartpoint(&sp, 1, "127.0.0.1", port);
    int in_use = _pl_buffer_in_use();

    /* The first message connects; the peer's reader starts once accepted. */
    std::atomic<size_t> received{0};
    Signal stop;
    bool stopping = false;
    std::unique_ptr<RawSocket> peer;
    std::thread reader;
    size_t sent_bytes = 0;
    int refused = 0;
    for (size_t payload : row.messages) {
        if (payload == 0) {
            expect(iotest::eventually([&] { return received == sent_bytes; }), "peer reads all");
            continue;
        }
        plait_buffer_t buf;
        plait_buffer_init(&buf, (int)payload, 0);
        std::vector<plait_byte_t> bytes(payload, 0x5a);
        plait_put_byte(&buf, bytes.data(), (int)payload);
        int rc = plait_send_rsr(&buf, &sp, 0, 1, 0);
        if (!peer) {
            peer.reset(new RawSocket(listener.accept()));
            if (row.reader != Reader::Never) {
                reader = std::thread([&] {
                    size_t slice = row.reader == Reader::Slowly ? 64 * 1024 : 1 << 20;
                    for (;;) {
                        Bytes got = peer->read(slice, std::chrono::milliseconds(100));
                        received += got.size();
                        if (row.reader == Reader::Slowly && !got.empty())
                            stop.waitFor([&] { return stopping; }, std::chrono::milliseconds(20));
                        bool done = false;
                        stop.update([&] { done = stopping; });
                        if (done)
                            return;
                    }
                });
            }
        }
        if (rc != 0) {
            expect(rc == -2, "a refused send answers -2");
            refused++;
            break;
        }
        sent_bytes += payload + 16;
    }
    if (row.dropped) {
        expect(refused == 1 || row.messages.size() == 1, "the send past the bound is refused");
        expect(iotest::eventually([&] { return plait_startpoint_test(&sp) == -2; }), "fault -2");
        expect(iotest::eventually([&] { return faultsSeen() == std::vector<int>{-2}; }),
               "reported once");
        expect(sendInts(&sp, 0, 1, 2) == -2, "later sends answer -2");
        expect(iotest::eventually([&] { return _pl_buffer_in_use() == in_use; }),
               "queued messages released");
    } else {
        expect(refused == 0, "every send taken");
        expect(iotest::eventually([&] { return received == sent_bytes; }), "peer reads all");
        expect(plait_startpoint_test(&sp) == 0, "no fault");
        expect(faultsSeen().empty(), "nothing reported");
    }
    stop.update([&] { stopping = true; });
    if (reader.joinable())
        reader.join();
    _exit(failures);
}

/* What a connection holds for its peer is bounded: the bytes of the
 * messages queued behind the one being written, and time without
 * progress.  A peer past either is
 * dropped as one that went away; a slow reader and a single message larger
 * than the bound are not. */
TEST(TcpBounds, ConnectionBounds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t K = 1024, M = 1024 * 1024;
    /* Short messages behind one the socket cannot take, counted by their
     * bytes (24 each on the wire): past the bound only once they are many. */
    std::vector<size_t> short_messages(50000, 8);
    short_messages.insert(short_messages.begin(), 8 * M);
    const BoundRow rows[] = {
        {"a peer that never reads, past the byte bound", "1048576", nullptr, Reader::Never,
         std::vector<size_t>(200, 256 * K), true},
        {"a peer that never reads, past the bound in short messages", "1048576", nullptr,
         Reader::Never, short_messages, true},
        {"a peer that never reads, without progress for the peer wait", nullptr, "300",
         Reader::Never, {32 * M}, true},
        {"a slow reader, longer than the peer wait", "1048576", "500", Reader::Slowly,
         {8 * M, 64 * K, 64 * K, 64 * K}, false},
        {"a message above the bound whenever the queue is empty", "1048576", nullptr,
         Reader::Promptly, {16 * M, 0, 16 * M, 0, 512 * K, 256 * K}, false},
    };
    for (const BoundRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(connectionBounds(row), ::testing::ExitedWithCode(0), "");
    }
}

/* One case of what the queues of all connections hold together: two
 * peers that never read, and messages that each lend a run of 100 MiB,
 * one of their own or all the same one (never touched, so that this
 * process holds them in its address space only). */
struct TotalRow {
    const char *name;
    const char *queue_limit;   /* PLAIT_TCP_QUEUE_LIMIT, or none */
    std::vector<int> sends;    /* the peer (0 or 1) each message goes to */
    bool shared;               /* every message lends the same run */
    int refused;               /* the send that answers -2, or -1 */
    int dropped;               /* the peer whose connection is dropped, or -1 */
};

/* Keeps the runtime's handler thread in a callback of its own until
 * released. */
class HandlerThreadHeld {
public:
    HandlerThreadHeld()
    {
        if (pipe(fds_) != 0 || plait_fd_register_for_select(fds_[0], &HandlerThreadHeld::hold, nullptr,
                                                            nullptr, this) != 0 ||
            write(fds_[1], "h", 1) != 1)
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = changed_.wait_for(lock, std::chrono::seconds(60), [this] { return entered_; });
    }
    ~HandlerThreadHeld()
    {
        release();
        close(fds_[1]);
    }
    bool held() const { return held_; }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static void hold(void *arg, int fd)
    {
        HandlerThreadHeld *self = static_cast<HandlerThreadHeld *>(arg);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->entered_ = true;
        self->changed_.notify_all();
        self->changed_.wait_for(lock, std::chrono::seconds(60), [self] { return self->released_; });
        plait_fd_close(fd);
    }
    int fds_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, released_ = false, held_ = false;
};

/* Child of QueuesOfAllConnectionsAreBoundedTogether: exits with the
 * failures. */
[[noreturn]] void queuesTogether(const TotalRow &row)
{
    /* Only the byte bounds may drop a peer here, however slow the machine. */
    startBoundedChild(row.queue_limit, "60000");
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    int in_use = _pl_buffer_in_use();
    /* Never read by the peers, so left as it comes (filling it would cost
     * a sanitizer's shadow of it all). */
    const size_t kRun = (size_t)100 << 20;
    size_t runs = row.shared ? 1 : row.sends.size();
    std::unique_ptr<plait_byte_t[]> run(new plait_byte_t[runs * kRun]);
    RawSocket listeners[2];
    unsigned short ports[2] = {0, 0};
    struct plait_startpoint_s sp[2];
    std::atomic<int> lent[2], given_back[2];
    for (int i = 0; i < 2; i++) {
        listeners[i] = RawSocket::listenOn(&ports[i]);
        remoteStartpoint(&sp[i], 1, "127.0.0.1", ports[i]);
        lent[i] = 0;
        given_back[i] = 0;
    }
    auto give_back = [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
    /* The handler thread, which meets a dropped connection's cut socket,
     * does nothing until the drop has been looked at. */
    HandlerThreadHeld handler;
    expect(handler.held(), "the handler thread held");
    for (size_t n = 0; n < row.sends.size(); n++) {
        int to = row.sends[n];
        plait_buffer_t buf;
        plait_buffer_init(&buf, plait_sizeof_int(1), 0);
        int v = (int)n;
        plait_put_int(&buf, &v, 1);
        plait_put_borrowed(&buf, run.get() + (row.shared ? 0 : n * kRun), (int)kRun, give_back,
                           &given_back[to]);
        lent[to]++;
        int rc = plait_send_rsr(&buf, &sp[to], 0, 1, 0);
        expect(rc == ((int)n == row.refused ? -2 : 0), ("send " + std::to_string(n)).c_str());
    }
    if (row.dropped < 0) {
        handler.release();
        for (int i = 0; i < 2; i++) {
            expect(plait_startpoint_test(&sp[i]) == 0, "no connection is dropped");
            expect(given_back[i] == 0, "every queue is kept");
        }
        expect(faultsSeen().empty(), "nothing reported");
        _exit(failures);
    }
    int kept = 1 - row.dropped;
    /* The dropped peer's descriptor read anew gets a connection of its
     * own at once, not the dropped one. */
    expect(plait_startpoint_test(&sp[row.dropped]) == -2, "the dropped connection answers -2 at once");
    struct plait_startpoint_s anew;
    remoteStartpoint(&anew, 1, "127.0.0.1", ports[row.dropped]);
    expect(plait_startpoint_test(&anew) == 0, "a descriptor read anew is usable");
    expect(sendInts(&anew, 0, 7, 7) == 0, "and sends");
    handler.release();
    expect(iotest::eventually([&] { return plait_startpoint_test(&sp[row.dropped]) == -2; }),
           "the connection that gives way is dropped");
    expect(iotest::eventually([&] { return faultsSeen() == std::vector<int>{-2}; }),
           "reported once");
    expect(plait_startpoint_test(&sp[kept]) == 0, "the other goes on");
    expect(iotest::eventually([&] { return given_back[row.dropped] == lent[row.dropped]; }),
           "the dropped queue gives its runs back");
    expect(given_back[kept] == 0, "the other keeps its queue");
    expect(plait_startpoint_test(&anew) == 0, "the new connection goes on");
    plait_startpoint_destroy(&anew);
    plait_startpoint_destroy(&sp[row.dropped]);
    expect(iotest::eventually([&] { return _pl_buffer_in_use() <= in_use + lent[kept]; }),
           "the dropped queue's messages are released");
    _exit(failures);
}

/* What the queues of all connections hold together is bounded: past the
 * bound, of peers that took nothing alike, the connection whose queue
 * holds the most is dropped, and a send whose own queue holds the most
 * fails as past its own bound.  A run lent to several queued messages is
 * held once, and counts once. */
TEST(TcpBounds, QueuesOfAllConnectionsAreBoundedTogether)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TotalRow rows[] = {
        {"another connection holds the most", nullptr, {0, 0, 0, 1, 1, 1}, false, -1, 0},
        {"the sending connection holds the most", "471859200", {0, 0, 0, 0, 1, 0}, false, 5, 0},
        {"one run lent to every message", nullptr, {0, 0, 0, 1, 1, 1}, true, -1, -1},
    };
    for (const TotalRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(queuesTogether(row), ::testing::ExitedWithCode(0), "");
    }
}

/* One case of a run lent from one address with two lengths, first to
 * one peer, then to another, each longer than a socket takes (both wait
 * queued), each peer reading its message whole, the first peer first. */
struct LentTwiceRow {
    const char *name;
    size_t first, second; /* MiB */
};

/* Child of ARunLentWithTwoLengthsCountsBoth: exits with the failures. */
[[noreturn]] void lentTwice(const LentTwiceRow &row)
{
    /* Only the byte bounds may drop a peer here, however slow the machine;
     * one queue may hold nearly all that all queues may. */
    startBoundedChild("503316480", "60000");
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    RawSocket listeners[2], accepted[2];
    struct plait_startpoint_s sp[2];
    for (int i = 0; i < 2; i++) {
        unsigned short port = 0;
        listeners[i] = RawSocket::listenOn(&port);
        remoteStartpoint(&sp[i], 1, "127.0.0.1", port);
        expect(sendInts(&sp[i], 0, i, i) == 0, "a first message opens the connection");
        accepted[i] = listeners[i].accept();
        expect(accepted[i].read(24).size() == 24, "and arrives");
    }
    const size_t M = (size_t)1 << 20;
    size_t lengths[2] = {row.first * M, row.second * M};
    /* Read by the peers but never written: the process holds little of it. */
    std::unique_ptr<plait_byte_t[]> run(new plait_byte_t[std::max(lengths[0], lengths[1])]);
    std::atomic<int> given_back[2];
    auto give_back = [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
    auto lend = [&](int peer, const plait_byte_t *bytes, size_t n, std::atomic<int> *back) {
        plait_buffer_t buf;
        plait_buffer_init(&buf, 0, 0);
        plait_put_borrowed(&buf, bytes, (int)n, give_back, back);
        return plait_send_rsr(&buf, &sp[peer], 0, 1, 0);
    };
    for (int i = 0; i < 2; i++) {
        given_back[i] = 0;
        expect(lend(i, run.get(), lengths[i], &given_back[i]) == 0, "lent");
    }
    for (int i = 0; i < 2; i++) {
        size_t got = 0, want = 16 + lengths[i];
        while (got < want) {
            Bytes b = accepted[i].read(std::min(want - got, M));
            if (b.empty())
                break;
            got += b.size();
        }
        expect(got == want, "the peer reads its message");
        expect(iotest::eventually([&] { return given_back[i] == 1; }), "which is let go");
    }
    /* Nothing is queued now: the first peer, reading no more, may be sent
     * 404 MiB, below the bound on all queues, in short messages and long
     * ones. */
    std::unique_ptr<plait_byte_t[]> later(new plait_byte_t[404 * M]);
    std::atomic<int> later_back{0};
    size_t at = 0;
    for (size_t mib : {16, 4, 96, 96, 96, 96}) {
        expect(lend(0, later.get() + at, mib * M, &later_back) == 0,
               (std::to_string(mib) + " MiB sent").c_str());
        at += mib * M;
    }
    expect(plait_startpoint_test(&sp[0]) == 0, "the peer is kept");
    _exit(failures);
}

/* A run lent from one address with different lengths is counted as runs
 * of their own: once their messages are written, what all queues hold
 * falls back to nothing, neither below (so that any queue would pass the
 * bound) nor above. */
TEST(TcpBounds, ARunLentWithTwoLengthsCountsBoth)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const LentTwiceRow rows[] = {
        {"lent longer the second time", 16, 64},
        {"lent shorter the second time", 192, 64},
    };
    for (const LentTwiceRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(lentTwice(row), ::testing::ExitedWithCode(0), "");
    }
}

/* One case of peers of two hosts that never read, each host's peers on
 * connections of their own, sent lent runs (never touched) until all
 * queues hold more than their bound. */
struct HostsRow {
    const char *name;
    std::vector<int> hosts;  /* each peer's host: 0 is 127.0.0.1, 1 is 127.0.0.2 */
    std::vector<std::pair<int, size_t>> sends; /* the peer and MiB of each message */
    bool last_refused;       /* the last send answers -2 */
    int dropped_host;        /* the host of which one connection is dropped */
};

/* A listener on a free port of address (a loopback one). */
RawSocket listenOnAddress(const char *address, unsigned short *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 16) != 0 ||
        getsockname(s, (struct sockaddr *)&a, &len) != 0) {
        if (s >= 0)
            close(s);
        return RawSocket();
    }
    *port = ntohs(a.sin_port);
    return RawSocket(s);
}

/* Child of AHostGivesWayBeforeItsConnections: exits with the failures. */
[[noreturn]] void hostsTogether(const HostsRow &row)
{
    /* Only the byte bounds may drop a peer here, however slow the machine. */
    startBoundedChild(nullptr, "60000");
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    const char *addresses[2] = {"127.0.0.1", "127.0.0.2"};
    size_t peers = row.hosts.size(), total = 0;
    for (const auto &send : row.sends)
        total += send.second << 20;
    std::unique_ptr<plait_byte_t[]> runs(new plait_byte_t[total]);
    std::vector<RawSocket> listeners(peers), accepted(peers);
    std::vector<struct plait_startpoint_s> sp(peers);
    for (size_t i = 0; i < peers; i++) {
        unsigned short port = 0;
        listeners[i] = listenOnAddress(addresses[row.hosts[i]], &port);
        expect(listeners[i].ok(), "a listener");
        remoteStartpoint(&sp[i], 1, addresses[row.hosts[i]], port);
        expect(sendInts(&sp[i], 0, (int)i, (int)i) == 0, "a first message opens the connection");
        accepted[i] = listeners[i].accept();
        expect(accepted[i].read(24).size() == 24, "and arrives");
    }
    std::atomic<int> given_back{0};
    auto give_back = [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
    size_t at = 0;
    for (size_t n = 0; n < row.sends.size(); n++) {
        size_t bytes = row.sends[n].second << 20;
        plait_buffer_t buf;
        plait_buffer_init(&buf, 0, 0);
        plait_put_borrowed(&buf, runs.get() + at, (int)bytes, give_back, &given_back);
        at += bytes;
        int rc = plait_send_rsr(&buf, &sp[row.sends[n].first], 0, 1, 0);
        bool refused = row.last_refused && n + 1 == row.sends.size();
        expect(rc == (refused ? -2 : 0), ("send " + std::to_string(n)).c_str());
    }
    int dropped = 0;
    for (size_t i = 0; i < peers; i++) {
        int fault = plait_startpoint_test(&sp[i]);
        expect(fault == 0 || (fault == -2 && row.hosts[i] == row.dropped_host),
               ("peer " + std::to_string(i) + ": only the host that gives way loses a connection")
                   .c_str());
        dropped += fault == -2;
    }
    expect(dropped == 1, "one connection is dropped");
    _exit(failures);
}

/* Past the bound on all queues, of peers that took nothing alike, the
 * host whose connections hold the most gives way, by its connection
 * holding the most: many connections of one host, each holding less than
 * one of another host, do not keep theirs before it. */
TEST(TcpBounds, AHostGivesWayBeforeItsConnections)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HostsRow rows[] = {
        {"five connections of one host beside one of another",
         {1, 1, 1, 1, 1, 0},
         {{0, 60}, {1, 65}, {2, 70}, {3, 75}, {4, 80}, {5, 120}, {5, 60}},
         false,
         1},
        {"the other host holds more on its one connection",
         {0, 1, 1},
         {{0, 200}, {1, 70}, {2, 70}, {0, 180}},
         true,
         0},
    };
    for (const HostsRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(hostsTogether(row), ::testing::ExitedWithCode(0), "");
    }
}

/* One case of readers beside stopped peers, each sent one lent run of
 * its own (never touched), the stopped peers' runs distinct or one run
 * lent to all of them.  In order: each reader is sent warm bytes it reads
 * slowly, then (when readers_first) the readers' runs, the stopped peers'
 * runs, and once the readers have read their warm bytes, the readers'
 * runs (when not sent yet). */
struct ReadersRow {
    const char *name;
    int readers;
    size_t reader_run;
    int stopped;
    size_t stopped_run;
    bool shared;       /* one run lent to every stopped peer */
    bool readers_first;
    size_t warm;       /* bytes each reader reads slowly first */
    int fewest, most;  /* stopped peers dropped (how many depends on the readers' pace) */
};

/* Child of ReadersKeepTheirQueuesBesideStoppedPeers: exits with the
 * failures. */
[[noreturn]] void readersBesideStopped(const ReadersRow &row)
{
    /* Only the byte bounds may drop a peer here, however slow the machine. */
    startBoundedChild(nullptr, "60000");
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    int peers = row.readers + row.stopped;
    std::vector<RawSocket> listeners(peers), accepted(peers);
    std::vector<struct plait_startpoint_s> sp(peers);
    for (int i = 0; i < peers; i++) {
        unsigned short port = 0;
        listeners[i] = RawSocket::listenOn(&port);
        remoteStartpoint(&sp[i], 1, "127.0.0.1", port);
        expect(sendInts(&sp[i], 0, i, i) == 0, "a first message opens the connection");
        accepted[i] = listeners[i].accept();
        expect(accepted[i].read(24).size() == 24, "and arrives");
    }
    size_t runs = row.readers + (row.shared ? 1 : row.stopped);
    size_t longest = std::max(row.reader_run, row.stopped_run);
    std::unique_ptr<plait_byte_t[]> memory(new plait_byte_t[runs * longest]);
    auto run = [&](int peer) {
        size_t at = peer < row.readers ? (size_t)peer : row.shared ? (size_t)row.readers : (size_t)peer;
        return memory.get() + at * longest;
    };
    std::atomic<int> given_back{0};
    auto give_back = [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
    auto lend = [&](int peer, const plait_byte_t *bytes, size_t n) {
        plait_buffer_t buf;
        plait_buffer_init(&buf, 0, 0);
        plait_put_borrowed(&buf, bytes, (int)n, give_back, &given_back);
        return plait_send_rsr(&buf, &sp[peer], 0, 1, 0);
    };
    /* The readers: slowly through their warm bytes, then steadily. */
    std::vector<std::atomic<size_t>> received(row.readers);
    std::vector<std::thread> threads;
    size_t expected = (row.warm ? row.warm + 16 : 0) + row.reader_run + 16;
    for (int i = 0; i < row.readers; i++) {
        received[i] = 0;
        threads.emplace_back([&, i] {
            Signal never;
            while (received[i] < expected) {
                bool warm = received[i] < row.warm;
                Bytes got = accepted[i].read(warm ? 64 * 1024 : 1 << 20, std::chrono::milliseconds(200));
                received[i] += got.size();
                if (got.empty() && plait_startpoint_test(&sp[i]) != 0)
                    return;
                never.waitFor([] { return false; }, std::chrono::milliseconds(warm ? 20 : 2));
            }
        });
    }
    std::vector<plait_byte_t> warm(row.warm, 0x11);
    for (int i = 0; i < row.readers && row.warm; i++)
        expect(lend(i, warm.data(), warm.size()) == 0, "warm bytes sent");
    auto send_readers = [&] {
        for (int i = 0; i < row.readers; i++)
            expect(lend(i, run(i), row.reader_run) == 0, "a reader's run sent");
    };
    if (row.readers_first)
        send_readers();
    for (int i = row.readers; i < peers; i++)
        lend(i, run(i), row.stopped_run);
    if (!row.readers_first) {
        bool warmed = iotest::eventually([&] {
            for (int i = 0; i < row.readers; i++)
                if (received[i] < row.warm + 16)
                    return false;
            return true;
        });
        expect(warmed, "the readers read their warm bytes");
        send_readers();
    }
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < row.readers; i++) {
        expect(received[i] == expected, ("reader " + std::to_string(i) + " read everything").c_str());
        expect(plait_startpoint_test(&sp[i]) == 0, "a reader is never dropped");
    }
    int dropped = 0;
    for (int i = row.readers; i < peers; i++)
        dropped += plait_startpoint_test(&sp[i]) == -2;
    expect(dropped >= row.fewest && dropped <= row.most,
           ("stopped peers dropped: " + std::to_string(dropped)).c_str());
    _exit(failures);
}

/* Readers beside stopped peers get everything: a run lent to the queues
 * of several stopped peers counts once in what all queues hold, and when
 * they hold too much, the peers that have taken nothing for longest give
 * way before those that read, whatever these hold. */
TEST(TcpBounds, ReadersKeepTheirQueuesBesideStoppedPeers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t M = 1024 * 1024;
    const ReadersRow rows[] = {
        {"one reader beside eleven stopped peers sharing one run", 1, 48 * M, 11, 46 * M, true, true, 0, 0, 0},
        {"two readers beside stopped peers past the bound", 2, 48 * M, 6, 100 * M, false, true, 0, 1, 2},
        {"two readers holding more than stopped peers long idle", 2, 160 * M, 3, 100 * M, false, false,
         4 * M, 2, 2},
    };
    for (const ReadersRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(readersBesideStopped(row), ::testing::ExitedWithCode(0), "");
    }
}

/* Child of AStoppedPeerIsDroppedWithinThePeerWait: exits with the
 * failures. */
[[noreturn]] void stoppedPeer()
{
    startBoundedChild(nullptr, nullptr);
    int failures = 0;
    auto expect = childCheck("stopped peer", &failures);
    int in_use = _pl_buffer_in_use();
    qtest::TempDir dir;
    qtest::Program peer(PLAIT_PEER_PATH, {}, dir.path());
    std::string line = peer.waitForLine("listening ");
    std::string url = "x-plait://127.0.0.1:" + line.substr(line.find(' ') + 1) + "/";
    struct plait_startpoint_s remote;
    memset(&remote, 0, sizeof remote);
    expect(!line.empty() && plait_attach(&url[0], &remote) == 0, "attached");

    /* Each message asks the peer for an answer to the sink; 256 KiB each. */
    Sink sink(true);
    struct plait_startpoint_s mine;
    plait_startpoint_bind(&mine, &sink.endpoint);
    std::vector<plait_byte_t> padding(256 * 1024, 0x6b);
    auto send = [&](int v) {
        struct plait_startpoint_s reply;
        plait_startpoint_copy(&reply, &mine);
        plait_buffer_t buf;
        plait_buffer_init(&buf,
                          plait_sizeof_int(1) + plait_sizeof_startpoint(&reply, 1) +
                              (int)padding.size(),
                          0);
        plait_put_int(&buf, &v, 1);
        plait_put_startpoint_transfer(&buf, &reply, 1);
        plait_put_byte(&buf, padding.data(), (int)padding.size());
        return plait_send_rsr(&buf, &remote, 0, 1, 0);
    };
    /* The peer reads while it runs... */
    for (int v = 0; v < 40; v++)
        expect(send(v) == 0, "sent while the peer runs");
    expect(peer.waitForLine("got 39") == "got 39", "the peer read them");
    expect(sink.sig.waitFor([&] { return sink.ints.size() == 40; }), "and answered");

    /* ... then stops, with 25 MiB queued for it beyond what the sockets
     * take. */
    qtest::stopProcess(peer.pid());
    auto stopped = qtest::Clock::now();
    plait_proto_t *proto = _pl_mi_proto_get_proto(remote.mi_proto);
    int v = 40;
    while (v < 1000 && !proto->funcs->send_rsr_outstanding(proto))
        expect(send(v++) == 0, "sent into the sockets");
    for (int last = v + 100; v < last; v++)
        expect(send(v) == 0, "queued while the peer is stopped");
    std::chrono::milliseconds wait = qtest::peerWait();
    bool dropped = iotest::eventually([&] { return plait_startpoint_test(&remote) == -2; },
                                      wait + wait / 6);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(qtest::Clock::now() - stopped);
    expect(dropped, ("dropped within the peer wait and a sixth, not in " +
                     std::to_string(took.count()) + " ms").c_str());
    expect(took >= wait, ("not before the peer wait: " + std::to_string(took.count()) + " ms").c_str());
    expect(iotest::eventually([&] { return faultsSeen() == std::vector<int>{-2}; }), "reported once");
    expect(send(v) == -2, "later sends answer -2");
    plait_startpoint_destroy(&remote);
    plait_startpoint_destroy(&mine);
    expect(iotest::eventually([&] { return _pl_buffer_in_use() <= in_use; }),
           "the queued messages are released");
    kill(peer.pid(), SIGCONT);
    peer.closeInput();
    peer.wait();
    _exit(failures);
}

/* A peer that read, then stopped with bytes queued for it, is dropped
 * once it has taken none of them for the peer wait (and little later):
 * what this process could still write into its socket's free space is no
 * progress of the peer. */
TEST(TcpBounds, AStoppedPeerIsDroppedWithinThePeerWait)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stoppedPeer(), ::testing::ExitedWithCode(0), "");
}

/* Where the TCP module reports a fault, the lock let go: while armed, the
 * first report waits there until the test thread has done its part. */
struct ReportWindow {
    Signal sig;
    bool armed = false;
    bool inside = false;
    bool done = false;
};

ReportWindow &reportWindow()
{
    static ReportWindow w;
    return w;
}

void waitInReport(int)
{
    ReportWindow &w = reportWindow();
    bool caught = false;
    w.sig.update([&] {
        caught = w.armed;
        w.armed = false;
        w.inside = w.inside || caught;
    });
    if (caught)
        w.sig.waitFor([&] { return w.done; });
}

/* One case of a startpoint let go around its connection's fault report:
 * the fault (a failed look-up on the resolver thread, or a peer that
 * closes on the handler thread), and whether the last startpoint goes
 * while the report has the module's lock let go. */
struct ReleaseRow {
    const char *name;
    bool lookup; /* else the peer closes without notice */
    bool in_report;
};

/* Child of ConnectionReleasedWhileItsFaultIsReported: exits with the
 * failures. */
[[noreturn]] void releasedAroundReport(const ReleaseRow &row)
{
    startBoundedChild(nullptr, nullptr);
    /* Every name's look-up fails at once, on the resolver thread. */
    _pl_resolve_test_system("/nonexistent/nsswitch.conf", 1);
    _pl_pr_tcp_set_report_hook(waitInReport);
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    ReportWindow &w = reportWindow();
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port);
    const std::string host = row.lookup ? "failing-name.invalid" : "127.0.0.1";
    const int fault = row.lookup ? -6 : -2;
    struct plait_startpoint_s sp;
    remoteStartpoint(&sp, 21, host, port);
    plait_mi_proto_t *record = sp.mi_proto;
    expect(_pl_mi_proto_get_proto(record) != nullptr, "a TCP connection");
    expect(sendInts(&sp, 0, 1, 2) == 0, "the first send answers 0");
    RawSocket peer;
    if (!row.lookup) {
        peer = listener.accept();
        expect(peer.read(24).size() == 24, "the message arrives");
    }
    if (row.in_report)
        w.sig.update([&] { w.armed = true; });
    if (!row.lookup)
        peer.reset(); /* closed without the notice */
    if (row.in_report) {
        expect(w.sig.waitFor([&] { return w.inside; }), "the fault is being reported");
        plait_startpoint_destroy(&sp);
        expect(_pl_mi_proto_get_proto(record) == nullptr,
               "the table forgets the connection at its last release, during the report");
        w.sig.update([&] { w.done = true; });
    }
    expect(iotest::eventually([&] { return faultsSeen() == std::vector<int>{fault}; }),
           "the fault is reported once");
    if (!row.in_report) {
        expect(plait_startpoint_test(&sp) == fault, "the fault is recorded");
        plait_startpoint_destroy(&sp);
        expect(_pl_mi_proto_get_proto(record) == nullptr,
               "the table forgets the connection at its last release");
    }
    /* The reporting thread is done with the connection once it has gone
     * on: the resolver thread to another name's failure, the handler
     * thread back into its wait for events. */
    if (row.lookup) {
        struct plait_startpoint_s other;
        remoteStartpoint(&other, 22, "other-failing-name.invalid", port);
        expect(sendInts(&other, 0, 1, 2) == 0, "another name is looked up");
        expect(iotest::eventually([&] { return faultsSeen().size() == 2; }),
               "its failure is reported");
        plait_startpoint_destroy(&other);
    } else {
        expect(iotest::eventually([] {
                   int waiting = 0;
                   _pl_fd_select_count(&waiting);
                   return waiting != 0;
               }),
               "the handler thread waits again");
    }
    /* The same descriptor read again reaches its host anew. */
    struct plait_startpoint_s again;
    remoteStartpoint(&again, 21, host, port);
    expect(again.mi_proto == record, "the table's record is used again");
    expect(_pl_mi_proto_get_proto(record) != nullptr, "with a new connection");
    expect(plait_startpoint_test(&again) == 0, "which has no fault");
    if (row.lookup) {
        /* The name's failure is kept: the new connect fails at once. */
        expect(sendInts(&again, 0, 3, 4) == -6, "the new connect fails anew");
    } else {
        expect(sendInts(&again, 0, 3, 4) == 0, "the new connection sends");
        RawSocket fresh = listener.accept();
        expect(fresh.read(24).size() == 24, "its message arrives");
        plait_startpoint_destroy(&again);
        expect(fresh.read(1) == Bytes{0x80}, "and its close notice");
    }
    if (row.lookup)
        plait_startpoint_destroy(&again);
    _pl_pr_tcp_set_report_hook(nullptr);
    _exit(failures);
}

/* A connection lives while a table, a startpoint or a thread can reach
 * it: a last startpoint let go while its connection's fault is reported
 * (the module's lock let go) is told to the descriptor table at once, so
 * that the table never names a connection the reporting thread frees
 * next; the descriptor read again gets a new connection. */
TEST(TcpLifetimes, ConnectionReleasedWhileItsFaultIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ReleaseRow rows[] = {
        {"a failed look-up, the last startpoint let go during its report", true, true},
        {"a failed look-up, the last startpoint let go after its report", true, false},
        {"a peer that closed, the last startpoint let go during its report", false, true},
    };
    for (const ReleaseRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(releasedAroundReport(row), ::testing::ExitedWithCode(0), "");
    }
}

/* One case of a connect to a host that never answers (a host of its own,
 * tests/support/in_silent_host.sh): the bytes a connection may queue, the
 * fault it ends with, whether its startpoint goes while it connects, and
 * the host its descriptor names (none: the silent host's address). */
struct SilentRow {
    const char *name;
    const char *queue_limit; /* PLAIT_TCP_QUEUE_LIMIT, or none */
    int fault;
    bool let_go;
    const char *host = nullptr;
};

/* Child of SendsToAHostThatNeverAnswersReturnAtOnce: exits with the
 * failures. */
[[noreturn]] void silentConnect(const SilentRow &row)
{
    startBoundedChild(row.queue_limit, "3000");
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    int in_use = _pl_buffer_in_use();
    struct plait_startpoint_s sp;
    remoteStartpoint(&sp, 1, row.host ? row.host : qtest::silentHost(), 4000);
    plait_proto_t *proto = _pl_mi_proto_get_proto(sp.mi_proto);
    expect(proto != nullptr, "a TCP connection");

    /* The sends queue while the connect goes on. */
    expect(sendInts(&sp, 0, 1, 2) == 0, "the first send answers 0 at once");
    expect(plait_startpoint_test(&sp) == 0, "no fault while it connects");
    expect(proto->funcs->send_rsr_outstanding(proto) != 0, "the message waits");
    if (row.queue_limit) {
        int rc = 0;
        for (int i = 0; i < 8 && rc == 0; i++) {
            plait_buffer_t buf;
            plait_buffer_init(&buf, 256 * 1024, 0);
            std::vector<plait_byte_t> bytes(256 * 1024, 0x5a);
            plait_put_byte(&buf, bytes.data(), (int)bytes.size());
            rc = plait_send_rsr(&buf, &sp, 0, 1, 0);
        }
        expect(rc == -2, "bytes queued while it connects count against the bound");
    } else {
        expect(sendInts(&sp, 0, 3, 4) == 0, "a second send is queued");
    }

    /* Meanwhile messages from other processes are received. */
    Sink sink;
    std::string p;
    RawSocket in = RawSocket::connectTo(ownTcpPort());
    in.send(sized(sink.liba(), 40, &p));
    expect(sink.waitPayloads(1), "receipt goes on");

    if (row.let_go)
        plait_startpoint_destroy(&sp);
    expect(iotest::eventually([&] { return faultsSeen() == std::vector<int>{row.fault}; }),
           "the fault is reported once, within the bound");
    if (!row.let_go) {
        expect(plait_startpoint_test(&sp) == row.fault, "the fault is recorded");
        expect(sendInts(&sp, 0, 5, 6) == row.fault, "later sends answer the fault");
    }
    expect(iotest::eventually([&] { return _pl_buffer_in_use() == in_use; }),
           "the queued messages are released");
    _exit(failures);
}

/* A send to a host that never answers does not wait for it: the connect
 * goes on in the background and its failure reaches the connection as a
 * fault within the peer wait. */
TEST(TcpSilentHost, SendsToAHostThatNeverAnswersReturnAtOnce)
{
    if (!qtest::silentHost()) {
        qtest::rerunOnSilentHost();
        return;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SilentRow rows[] = {
        {"given up at the peer wait", nullptr, -6, false},
        {"let go while it connects", nullptr, -6, true},
        {"past the byte bound while it connects", "1048576", -2, false},
    };
    for (const SilentRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(silentConnect(row), ::testing::ExitedWithCode(0), "");
    }
}

/* A send to a host named by a name that no name server answers (a host of
 * its own whose only name server never answers) does not wait for the
 * look-up: the name is looked up in the background, and its failure
 * reaches the connection as a fault within the peer wait, as a failed
 * connect's does. */
TEST(TcpSilentResolver, SendsToANameNoServerAnswersReturnAtOnce)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SilentRow rows[] = {
        {"given up at the peer wait", nullptr, -6, false, "unanswered-1.example"},
        {"let go while its name is looked up", nullptr, -6, true, "unanswered-2.example"},
        {"past the byte bound while its name is looked up", "1048576", -2, false,
         "unanswered-3.example"},
    };
    for (const SilentRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(silentConnect(row), ::testing::ExitedWithCode(0), "");
    }
}

/* An endpoint whose threaded handler relays: it reads a startpoint from
 * its message and sends an int to it, as a broker relays a value to a
 * key's other links. */
struct Relay {
    struct plait_endpoint_s endpoint;
    bool made = false;
    Signal sig;
    int returned = 0; /* handlers that have relayed and returned */
    static void relay(struct plait_endpoint_s *ep, plait_buffer_t *buffer, int)
    {
        struct plait_startpoint_s sp;
        memset(&sp, 0, sizeof sp);
        if (plait_get_startpoint(buffer, &sp, 1) == 0)
            sendInts(&sp, 0, 1, 2);
        plait_startpoint_destroy(&sp);
        plait_buffer_destroy(buffer);
        auto *self = static_cast<Relay *>(plait_endpoint_get_user_pointer(ep));
        self->sig.update([&] { self->returned++; });
    }
    Relay()
    {
        static plait_handler_entry_t table[] = {{PLAIT_HANDLER_THREADED, relay}};
        made = initTestEndpoint(&endpoint, table, 1, this);
    }
    ~Relay()
    {
        if (made)
            plait_endpoint_destroy(&endpoint);
    }
};

/* An endpoint whose one threaded handler counts the messages it ran. */
struct ThreadedCounter {
    struct plait_endpoint_s endpoint;
    bool made = false;
    Signal sig;
    int ran = 0;
    static void count(struct plait_endpoint_s *ep, plait_buffer_t *buffer, int)
    {
        auto *self = static_cast<ThreadedCounter *>(plait_endpoint_get_user_pointer(ep));
        self->sig.update([&] { self->ran++; });
        plait_buffer_destroy(buffer);
    }
    ThreadedCounter()
    {
        static plait_handler_entry_t table[] = {{PLAIT_HANDLER_THREADED, count}};
        made = initTestEndpoint(&endpoint, table, 1, this);
    }
    ~ThreadedCounter()
    {
        if (made)
            plait_endpoint_destroy(&endpoint);
    }
    Bytes liba() { return iotest::endpointLiba(&endpoint); }
};

/* Child of RelaysToNamesNoServerAnswersHoldNoWorker: exits with the
 * failures. */
[[noreturn]] void relaysToUnansweredNames()
{
    startBoundedChild(nullptr, "60000"); /* the real peer wait */
    int failures = 0;
    auto expect = childCheck("relays", &failures);
    Relay relay;
    ThreadedCounter other;
    expect(relay.made && other.made, "endpoints made");
    struct plait_startpoint_s bound;
    plait_startpoint_bind(&bound, &relay.endpoint);
    Bytes relayLiba(bound.liba.array, bound.liba.array + bound.liba_size);
    plait_startpoint_destroy(&bound);

    /* One peer has 300 values relayed, each to a host named by a name of
     * its own that no name server answers. */
    const int kRelays = 300;
    Bytes stream;
    for (int i = 0; i < kRelays; i++)
        append(stream, message(relayLiba, 0,
                               startpointForm(100 + (unsigned)i, "relay", 4000,
                                              "relay-" + std::to_string(i) + ".example")));
    RawSocket hostile = RawSocket::connectTo(ownTcpPort());
    expect(hostile.send(stream), "the relayed values sent");

    /* Another peer's threaded message runs at once, and every relay
     * returned long before its look-up could end (at the real peer
     * wait): none held its worker for the look-up.  (The pool's size
     * shows nothing here: a loaded machine that stalls the workers makes
     * the pool grow whatever the handlers do.) */
    RawSocket honest = RawSocket::connectTo(ownTcpPort());
    honest.send(message(other.liba(), 0, be32(7)));
    const auto limit = std::chrono::seconds(kSanitized ? 15 : 5);
    expect(other.sig.waitFor([&] { return other.ran == 1; }, limit),
           "another peer's threaded message waits");
    expect(relay.sig.waitFor([&] { return relay.returned == kRelays; }, limit),
           "relays held by their look-ups");
    hostile.send(Bytes{0x80});
    honest.send(Bytes{0x80});
    /* Every worker joined before the end. */
    globus_module_deactivate(&plait_module);
    _exit(failures);
}

/* Threaded handlers that relay to hosts named by names no name server
 * answers (a pool worker each, in turn) never wait for the look-ups, so
 * they hold no worker and another peer's threaded message runs at once. */
TEST(TcpSilentResolver, RelaysToNamesNoServerAnswersHoldNoWorker)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(relaysToUnansweredNames(), ::testing::ExitedWithCode(0), "");
}

/* One case of the bounds on connects under way: the hosts the startpoints
 * name (the silent host's address, or a name of each's own that no name
 * server answers), how many, whether each is let go right after its send
 * (abandoned) or held, the bound, and how many sends fail at once. */
struct ConnectBoundRow {
    const char *name;
    bool names;
    int count;
    bool held;
    int bound;    /* connects under way never exceed it */
    int refused;  /* sends past the bound that fail at once */
};

/* Child of ConnectsUnderWayAreBoundedPerHostAndInAll: exits with the
 * failures. */
[[noreturn]] void connectBounds(const ConnectBoundRow &row)
{
    startBoundedChild(nullptr, "3000");
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    std::vector<std::unique_ptr<struct plait_startpoint_s>> held;
    int over = 0, refused = 0;
    for (int i = 0; i < row.count; i++) {
        std::unique_ptr<struct plait_startpoint_s> sp(new struct plait_startpoint_s);
        std::string host = row.names ? "unanswered-" + std::to_string(i) + ".example"
                                     : std::string(qtest::silentHost());
        remoteStartpoint(sp.get(), 100 + (unsigned)i, host, (unsigned short)(5000 + i));
        int rc = sendInts(sp.get(), 0, i, i);
        if (rc != 0)
            refused++;
        if (_pl_pr_tcp_connects_under_way() > row.bound)
            over++;
        if (row.held)
            held.push_back(std::move(sp));
        else
            plait_startpoint_destroy(sp.get());
    }
    expect(over == 0, "more connects under way than the bound");
    expect(refused == row.refused, "sends that fail at once");
    /* Those given up or refused are reported, each once; the rest fail at
     * the peer wait. */
    expect(iotest::eventually([&] { return (int)faultsSeen().size() >= row.count - row.bound; }),
           "the oldest given up, or the new ones refused");
    expect(iotest::eventually([&] { return _pl_resolve_under_way() <= row.bound; }),
           "look-ups of given-up connects cancelled");

    /* Meanwhile a connect to a live peer on another host goes at once. */
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port);
    struct plait_startpoint_s live;
    remoteStartpoint(&live, 99, "127.0.0.1", port);
    expect(sendInts(&live, 0, 1, 2) == 0, "a connect to a live peer");
    RawSocket peer = listener.accept();
    expect(peer.read(24).size() == 24, "the live peer's message");
    for (auto &sp : held)
        plait_startpoint_destroy(sp.get());
    plait_startpoint_destroy(&live);
    _exit(failures);
}

/* Connects under way, name look-ups included, are bounded per host and in
 * all: past a bound a new one gives up the oldest that nothing holds any
 * more; past the bound on one host with all held it fails at once, past
 * the bound in all it gives up the oldest held one, so that connects held
 * to many hosts never keep a connect to another from starting. */
TEST(TcpSilentResolver, ConnectsUnderWayAreBoundedPerHostAndInAll)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ConnectBoundRow rows[] = {
        {"abandoned connects to one host", false, 40, false, 16, 0},
        {"held connects to one host", false, 20, true, 16, 4},
        {"abandoned connects to hosts whose names are looked up", true, 100, false, 64, 0},
        {"held connects to hosts whose names are looked up", true, 70, true, 64, 0},
    };
    for (const ConnectBoundRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(connectBounds(row), ::testing::ExitedWithCode(0), "");
    }
}

/* A connection to this process from source, an address of the loopback
 * network (127.0.0.2: another host); invalid when it cannot be made. */
RawSocket connectFrom(const char *source, unsigned short port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in from, to;
    memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to = from;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (s < 0 || bind(s, (struct sockaddr *)&from, sizeof from) != 0 ||
        connect(s, (struct sockaddr *)&to, sizeof to) != 0) {
        if (s >= 0)
            close(s);
        return RawSocket();
    }
    return RawSocket(s);
}

/* A name server of this host's own (a test on a host of its own only): it
 * listens on 127.0.0.1, port 53, binds a resolver configuration naming it
 * over /etc/resolv.conf in place of the silent one (before the runtime
 * reads it at activation), and
 * answers a name slow-<n>.test with 127.0.0.1 a second after it was asked;
 * any other name it never answers. */
class SlowNameServer {
public:
    SlowNameServer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(53);
        char conf[] = "/tmp/slow-resolv-XXXXXX";
        int cfd = mkstemp(conf);
        const char text[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
        ok_ = fd_ >= 0 && bind(fd_, (struct sockaddr *)&a, sizeof a) == 0 && cfd >= 0 &&
              write(cfd, text, sizeof text - 1) == (ssize_t)(sizeof text - 1) &&
              (umount2("/etc/resolv.conf", MNT_DETACH), true) && /* the silent one's, if bound */
              mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        if (cfd >= 0) {
            close(cfd);
            unlink(conf);
        }
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~SlowNameServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }

private:
    struct Due {
        std::chrono::steady_clock::time_point at;
        Bytes reply;
        struct sockaddr_in to;
    };
    /* The answer to a query for slow-<n>.test (type A), or nothing. */
    static Bytes answer(const Bytes &q)
    {
        size_t at = 12;
        std::string name;
        while (at < q.size() && q[at] != 0 && q[at] < 64 && at + 1 + q[at] <= q.size()) {
            name.append(name.empty() ? "" : ".").append((const char *)&q[at + 1], q[at]);
            at += 1 + q[at];
        }
        if (at + 5 > q.size() || q[at] != 0 || q[at + 1] != 0 || q[at + 2] != 1 ||
            name.compare(0, 5, "slow-") != 0 || name.size() < 10 ||
            name.compare(name.size() - 5, 5, ".test") != 0)
            return Bytes();
        Bytes r(q.begin(), q.begin() + (long)at + 5);
        r[2] = 0x81;
        r[3] = 0x80;
        const plait_byte_t counts[] = {0, 1, 0, 1, 0, 0, 0, 0};
        std::copy(counts, counts + 8, r.begin() + 4);
        append(r, Bytes{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1});
        return r;
    }
    void run()
    {
        std::vector<Due> due;
        while (!stop_) {
            auto now = std::chrono::steady_clock::now();
            for (auto d = due.begin(); d != due.end();) {
                if (d->at > now) {
                    ++d;
                    continue;
                }
                sendto(fd_, d->reply.data(), d->reply.size(), 0, (struct sockaddr *)&d->to, sizeof d->to);
                d = due.erase(d);
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            Bytes q(512);
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, q.data(), q.size(), 0, (struct sockaddr *)&from, &len);
            if (n <= 12)
                continue;
            q.resize((size_t)n);
            Bytes r = answer(q);
            if (!r.empty())
                due.push_back({std::chrono::steady_clock::now() + std::chrono::seconds(1), r, from});
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* The order in which the resolver thread answers look-ups, by ticket. */
struct AnswerOrder {
    Signal sig;
    std::vector<std::pair<unsigned long long, int>> answered;
    static AnswerOrder &all()
    {
        static AnswerOrder a;
        return a;
    }
    static void done(unsigned long long ticket, int result, const struct sockaddr_in *)
    {
        AnswerOrder &a = all();
        a.sig.update([&] { a.answered.push_back({ticket, result}); });
    }
};

/* One case of the threads of the system's resolver handed out: how many
 * hosts ask for names the name server answers a second after it was
 * asked, more than each host's share of threads, before and after another
 * host asks for a name the system answers at once. */
struct SystemPlacesRow {
    const char *name;
    int hosts;
};

/* Child of AThreadGoesFirstToTheHostHoldingFewest: exits with the
 * failures. */
[[noreturn]] void systemPlaces(const SystemPlacesRow &row)
{
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    SlowNameServer names;
    expect(names.ok(), "a name server of this host's own");
    startBoundedChild(nullptr, "60000");
    qtest::TempDir dir;
    std::string conf = dir.path() + "/nsswitch.conf";
    qtest::writeFile(conf, "hosts: files mdns4_minimal [NOTFOUND=return] dns\n");
    _pl_resolve_test_system(conf.c_str(), 1);
    int asked = 0;
    auto ask = [&](const char *host, unsigned long long connection, const std::string &name) {
        pl_peer_t peer = {inet_addr(host), connection};
        struct sockaddr_in addr;
        unsigned long long ticket = 0;
        int rc = _pl_resolve_start(name.c_str(), &peer, &addr, AnswerOrder::done, &ticket);
        expect(rc == PL_RESOLVE_PENDING, "a look-up under way");
        return ticket;
    };
    /* Three names of each host, one more than its threads... */
    for (int h = 0; h < row.hosts; h++) {
        std::string host = "127.0.0." + std::to_string(10 + h);
        for (int i = 0; i < 3; i++)
            ask(host.c_str(), 1 + (unsigned long long)h, "slow-" + std::to_string(100 + asked++) + ".test");
    }
    unsigned long long honest = ask("127.0.0.3", 1000, "live-0.test");
    /* ... and two more each after the other host's. */
    std::set<unsigned long long> later;
    for (int h = 0; h < row.hosts; h++) {
        std::string host = "127.0.0." + std::to_string(10 + h);
        for (int i = 0; i < 2; i++)
            later.insert(ask(host.c_str(), 1 + (unsigned long long)h, "slow-" + std::to_string(100 + asked++) + ".test"));
    }
    AnswerOrder &a = AnswerOrder::all();
    expect(a.sig.waitFor([&] {
        return std::any_of(a.answered.begin(), a.answered.end(), [&](const std::pair<unsigned long long, int> &t) {
            return t.first == honest;
        });
    }, std::chrono::seconds(10)), "the other host's name not answered");
    std::lock_guard<std::mutex> g(a.sig.mutex());
    int before = 0;
    for (const auto &t : a.answered) {
        if (t.first == honest) {
            expect(t.second == 0, "the other host's name not found");
            break;
        }
        before += (int)later.count(t.first);
    }
    if (before != 0)
        fprintf(stderr, "%s: %d names asked later answered first\n", row.name, before);
    expect(before == 0, "names asked later took the threads first");
    _exit(failures);
}

/* A thread of the system's resolver, free or given back, goes first to a
 * name of the host holding the fewest, not to the names that hosts holding
 * theirs ask for after it: with one host asking for more names than its
 * threads, the other host's name finds one free at once; with sixteen,
 * which can hold all 32, the other host's name is answered before any name
 * they asked for after it. */
TEST(ResolveSystem, AThreadGoesFirstToTheHostHoldingFewest)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SystemPlacesRow rows[] = {
        {"one host asks for more than its threads", 1},
        {"sixteen hosts, which can hold every thread", 16},
    };
    for (const SystemPlacesRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(systemPlaces(row), ::testing::ExitedWithCode(0), "");
    }
}

/* One case of the shares of one host: how the peer from 127.0.0.2 floods
 * (over how many connections, how many names a second, each answered by
 * none), and how the honest peers, from 127.0.0.1 and 127.0.0.3, name
 * their live listener (by a name the name server answers in a second, or
 * one the system's resolver alone answers, at once), with the longest an
 * honest try may take. */
struct HostShareRow {
    const char *name;
    bool system;    /* every name goes to the system's resolver */
    int connections;
    int per_second;
    const char *honest_name; /* with the try's number */
    int limit_s;
};

/* Child of ManyConnectionsOfOneHostTakeOneHostsShare: exits with the
 * failures. */
[[noreturn]] void hostShares(const HostShareRow &row)
{
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    SlowNameServer names;
    expect(names.ok(), "a name server of this host's own");
    startBoundedChild(nullptr, "60000"); /* the real peer wait */
    qtest::TempDir dir;
    if (row.system) {
        /* c-ares is skipped, so every name goes to the system's resolver:
         * the hosts file answers live-<n>.test at once, and the name server
         * never answers the flood's names (each holds its thread for the
         * resolver configuration's 2 tries of 5 s, past the flood's end). */
        std::string conf = dir.path() + "/nsswitch.conf";
        qtest::writeFile(conf, "hosts: files mdns4_minimal [NOTFOUND=return] dns\n");
        _pl_resolve_test_system(conf.c_str(), 1);
    }
    Relay relay;
    expect(relay.made, "the relay endpoint made");
    struct plait_startpoint_s bound;
    plait_startpoint_bind(&bound, &relay.endpoint);
    Bytes relayLiba(bound.liba.array, bound.liba.array + bound.liba_size);
    plait_startpoint_destroy(&bound);
    const auto kFlood = std::chrono::seconds(15);

    /* An honest try, from an address of its own: the relay reaches a live
     * listener within the limit (the row's, or three times the slowest
     * try before the flood, when that is more). */
    int tries = 0, served = 0;
    auto limit = std::chrono::milliseconds(row.limit_s * 1000);
    std::chrono::milliseconds slowest(0);
    auto honestTry = [&](const char *source) {
        auto start = std::chrono::steady_clock::now();
        unsigned short port = 0;
        RawSocket listener = RawSocket::listenOn(&port);
        RawSocket peer = connectFrom(source, ownTcpPort());
        std::string host = row.honest_name + std::to_string(tries++) + ".test";
        peer.send(message(relayLiba, 0, startpointForm(500 + (unsigned)tries, "honest", port, host)));
        RawSocket reply = listener.accept(limit);
        bool ok = reply.ok() && reply.read(24, limit).size() == 24;
        served += ok;
        peer.send(Bytes{0x80});
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start));
        return ok;
    };
    expect(honestTry("127.0.0.1") && honestTry("127.0.0.3"), "honest peers not served before the flood");
    limit = std::max(limit, 3 * slowest);

    /* The flood, from 127.0.0.2, spread over its connections. */
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::vector<RawSocket> from;
        for (int i = 0; i < row.connections; i++)
            from.push_back(connectFrom("127.0.0.2", ownTcpPort()));
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; !stop && std::chrono::steady_clock::now() < start + kFlood; i++) {
            std::string host = "flood-" + std::to_string(i) + ".example";
            from[(size_t)i % from.size()].send(
                message(relayLiba, 0, startpointForm(1000 + (unsigned)i, "flood", 4000, host)));
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * (i + 1) / row.per_second));
        }
        for (RawSocket &s : from)
            s.send(Bytes{0x80});
    });

    auto end = std::chrono::steady_clock::now() + kFlood;
    while (std::chrono::steady_clock::now() < end) {
        auto next = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        honestTry("127.0.0.1");
        honestTry("127.0.0.3");
        std::this_thread::sleep_until(next);
    }
    stop = true;
    flood.join();
    expect(honestTry("127.0.0.1") && honestTry("127.0.0.3"), "honest peers not served at once after the flood");
    if (served != tries)
        fprintf(stderr, "%s: %d of %d honest tries served within %lld ms\n", row.name, served, tries,
                (long long)limit.count());
    expect(served == tries, "honest tries not served during the flood");
    _exit(failures);
}

/* Many connections of one host take no more than one host's share of what
 * their messages make this process hold: a peer on 127.0.0.2 has values
 * relayed to hosts named by names nobody answers, over 70 connections (each
 * far below its own share of connects), or names only the system's
 * resolver would know, which it never answers (each holding a thread of
 * it); meanwhile two honest peers, from 127.0.0.1 and 127.0.0.3, have
 * values relayed to a live listener, named by a name the name server
 * answers in a second, or one the system's resolver answers at once, and
 * are served at every try, during the flood and at once after it. */
TEST(TcpSilentResolver, ManyConnectionsOfOneHostTakeOneHostsShare)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HostShareRow rows[] = {
        {"names nobody answers, over 70 connections", false, 70, 175, "slow-", 5},
        {"names the system's resolver never answers", true, 1, 2, "live-", 10},
    };
    for (const HostShareRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(hostShares(row), ::testing::ExitedWithCode(0), "");
    }
}

/* An endpoint whose threaded handler sends to the startpoint its message
 * carries and keeps it, as a broker keeps a link's: the connect it starts
 * is held, and counts against the peer whose message ran the handler. */
struct Holder {
    struct plait_endpoint_s endpoint;
    bool made = false;
    Signal sig;
    std::vector<std::unique_ptr<struct plait_startpoint_s>> held; /* in the order they ran */
    std::vector<int> sent;                                         /* each send's result */
    static void hold(struct plait_endpoint_s *ep, plait_buffer_t *buffer, int)
    {
        auto *self = static_cast<Holder *>(plait_endpoint_get_user_pointer(ep));
        std::unique_ptr<struct plait_startpoint_s> sp(new struct plait_startpoint_s);
        memset(sp.get(), 0, sizeof *sp);
        int rc = plait_get_startpoint(buffer, sp.get(), 1) == 0 ? sendInts(sp.get(), 0, 1, 2) : -100;
        plait_buffer_destroy(buffer);
        self->sig.update([&] {
            self->sent.push_back(rc);
            self->held.push_back(std::move(sp));
        });
    }
    Holder()
    {
        static plait_handler_entry_t table[] = {{PLAIT_HANDLER_THREADED, hold}};
        made = initTestEndpoint(&endpoint, table, 1, this);
    }
    ~Holder()
    {
        for (auto &sp : held)
            plait_startpoint_destroy(sp.get());
        if (made)
            plait_endpoint_destroy(&endpoint);
    }
};

/* One case of the bound on connects to one host when a peer host holds
 * them all: who asks for one more (from which address), and whether it
 * starts (taking the place of the holding host's oldest) or fails at
 * once. */
struct HeldToOneHostRow {
    const char *name;
    const char *source;
    bool starts;
};

/* Child of AHostHoldingEveryConnectToAHostGivesWay: exits with the
 * failures. */
[[noreturn]] void heldToOneHost(const HeldToOneHostRow &row)
{
    startBoundedChild(nullptr, "60000"); /* none ends by itself meanwhile */
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    const int kPerHost = 16;
    Holder holder;
    expect(holder.made, "the endpoint made");
    struct plait_startpoint_s bound;
    plait_startpoint_bind(&bound, &holder.endpoint);
    Bytes liba(bound.liba.array, bound.liba.array + bound.liba_size);
    plait_startpoint_destroy(&bound);
    auto ask = [&](RawSocket &from, int n) {
        from.send(message(liba, 0, startpointForm(100 + (unsigned)n, "held", (unsigned short)(5000 + n),
                                                  qtest::silentHost())));
        return holder.sig.waitFor([&] { return (int)holder.held.size() == n + 1; }, std::chrono::seconds(10));
    };
    /* The peer on 127.0.0.2 has connects to the silent host held, as many
     * as the bound, from two connections. */
    RawSocket first = connectFrom("127.0.0.2", ownTcpPort()), second = connectFrom("127.0.0.2", ownTcpPort());
    bool asked = true;
    for (int i = 0; i < kPerHost; i++)
        asked = asked && ask(i < 10 ? first : second, i);
    expect(asked, "the holding peer's messages ran");
    expect(_pl_pr_tcp_connects_under_way() == kPerHost, "the held connects under way");
    RawSocket other = connectFrom(row.source, ownTcpPort());
    expect(ask(other, kPerHost), "the next one's message ran");
    std::vector<int> tests;
    {
        std::lock_guard<std::mutex> g(holder.sig.mutex());
        expect(holder.sent[kPerHost] == (row.starts ? 0 : -6), "the next one's send");
        for (auto &sp : holder.held)
            tests.push_back(plait_startpoint_test(sp.get()));
    }
    expect(tests[0] == (row.starts ? -6 : 0), "the holding host's oldest");
    expect(std::count(tests.begin() + 1, tests.begin() + kPerHost, 0) == kPerHost - 1,
           "the holding host's others go on");
    expect(tests[kPerHost] == (row.starts ? 0 : -6), "the next one");
    expect(_pl_pr_tcp_connects_under_way() == kPerHost, "connects under way past the bound");
    for (RawSocket *s : {&first, &second, &other})
        s->send(Bytes{0x80});
    _exit(failures);
}

/* The bound on connects to one host, when a peer host's messages hold them
 * all: another host's next one takes the place of the holding host's
 * oldest (it fails), the holding host's own next one fails at once,
 * whichever of its connections asks. */
TEST(TcpSilentHost, AHostHoldingEveryConnectToAHostGivesWay)
{
    if (!qtest::silentHost()) {
        qtest::rerunOnSilentHost();
        return;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HeldToOneHostRow rows[] = {
        {"another host asks", "127.0.0.3", true},
        {"the holding host asks again, from a new connection", "127.0.0.2", false},
    };
    for (const HeldToOneHostRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(heldToOneHost(row), ::testing::ExitedWithCode(0), "");
    }
}

/* Child of ConnectsUnderWayHoldLittleTogether: exits with the failures. */
[[noreturn]] void unopenedTogether()
{
    startBoundedChild(nullptr, nullptr);
    int failures = 0;
    auto expect = childCheck("connects under way", &failures);
    int in_use = _pl_buffer_in_use();
    struct plait_startpoint_s sp[2];
    for (int i = 0; i < 2; i++)
        remoteStartpoint(&sp[i], 1, qtest::silentHost(), (unsigned short)(4000 + i));
    std::vector<plait_byte_t> bytes(256 * 1024, 0x5a);
    auto send = [&](int to) {
        plait_buffer_t buf;
        plait_buffer_init(&buf, (int)bytes.size(), 0);
        plait_put_byte(&buf, bytes.data(), (int)bytes.size());
        return plait_send_rsr(&buf, &sp[to], 0, 1, 0);
    };
    /* 10 MiB wait for the first connect... */
    for (int n = 0; n < 40; n++)
        expect(send(0) == 0, "queued while the first connects");
    /* ... and the second's sends take the unopened connections past their
     * bound: the first, holding the most, is dropped; the second goes on
     * until it holds the most itself. */
    int sent = 0;
    while (sent < 100 && send(1) == 0)
        sent++;
    expect(plait_startpoint_test(&sp[0]) == -2, "the connection holding the most is dropped");
    expect(sent > 24 && sent < 64, ("the second took " + std::to_string(sent) + " messages").c_str());
    expect(plait_startpoint_test(&sp[1]) == -2, "then the second, past the bound itself");
    expect(iotest::eventually([&] { return faultsSeen() == std::vector<int>{-2, -2}; }),
           "both reported once");
    expect(iotest::eventually([&] { return _pl_buffer_in_use() == in_use; }),
           "the queued messages are released");
    _exit(failures);
}

/* What connections whose connect has not ended may queue together is a
 * small share of what open ones may: a peer naming hosts that never answer
 * makes this process hold little. */
TEST(TcpSilentHost, ConnectsUnderWayHoldLittleTogether)
{
    if (!qtest::silentHost()) {
        qtest::rerunOnSilentHost();
        return;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unopenedTogether(), ::testing::ExitedWithCode(0), "");
}

/* A figure of this process's status ("VmRSS", "VmSize"...), in kB. */
long selfStatusKb(const std::string &key)
{
    return qtest::statusKb(getpid(), key + ":");
}

/* One case of memory freed in bulk by a connection's queue: the queue
 * bound the runtime starts with, and whether the peer, silent while the
 * messages are sent, then reads them all (else the bound drops it). */
struct QueueMemoryRow {
    const char *name;
    const char *queue_limit;
    bool peer_reads;
};

/* Child of QueuedMessagesGiveTheirMemoryBack: exits with the failures. */
[[noreturn]] void queuedMemoryGoesBack(const QueueMemoryRow &row)
{
    setenv("PLAIT_TCP_QUEUE_LIMIT", row.queue_limit, 1);
    /* Only the byte bound may drop the silent peer, however slowly the
     * messages are made. */
    setenv("QUORAL_TEST_PEER_WAIT_MS", "60000", 1);
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = [&](bool ok, const std::string &what) {
        if (!ok) {
            fprintf(stderr, "%s: %s\n", row.name, what.c_str());
            failures++;
        }
    };
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port);
    struct plait_startpoint_s sp;
    remoteStartpoint(&sp, 1, "127.0.0.1", port);
    const int kMessage = 8 << 20;
    std::vector<plait_byte_t> bytes((size_t)kMessage, 0x5a);
    auto send = [&] {
        plait_buffer_t buf;
        plait_buffer_init(&buf, kMessage, 0);
        plait_put_byte(&buf, bytes.data(), kMessage);
        return plait_send_rsr(&buf, &sp, 0, 1, 0) == 0;
    };
    /* One message written first, as an application's earlier ones: the
     * allocator then keeps messages of its size in its heap. */
    expect(send(), "first send");
    RawSocket peer = listener.accept();
    size_t first = 16 + (size_t)kMessage;
    expect(peer.read(first).size() == first, "first message read");
    long before = selfStatusKb("VmRSS");

    /* The peer reads nothing meanwhile: the messages wait in the queue,
     * while the application allocates as it goes. */
    size_t sent = 0;
    std::vector<std::unique_ptr<char[]>> kept;
    for (int i = 0; i < 12 && send(); i++) {
        sent += 16 + (size_t)kMessage;
        kept.emplace_back(new char[4096]);
    }
    if (row.peer_reads) {
        size_t got = 0;
        for (Bytes b; got < sent && !(b = peer.read(1 << 20)).empty();)
            got += b.size();
        expect(got == sent, "the peer read every message");
        expect(plait_startpoint_test(&sp) == 0, "no fault");
    } else {
        expect(iotest::eventually([&] { return plait_startpoint_test(&sp) == -2; }),
               "dropped past the bound");
    }
    if (!kSanitized) {
        long after = 0;
        bool back = iotest::eventually([&] {
            after = selfStatusKb("VmRSS");
            return after < before + 24 * 1024;
        });
        expect(back, "resident " + std::to_string(after) + " kB, before " +
                         std::to_string(before) + " kB");
    }
    _exit(failures);
}

/* Large messages queued for a peer give their memory back to the system
 * once they are written or their connection is dropped. */
TEST(TcpBounds, QueuedMessagesGiveTheirMemoryBack)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QueueMemoryRow rows[] = {
        {"a queue drained by a peer that reads again", "268435456", true},
        {"a queue dropped with its connection", "50331648", false},
    };
    for (const QueueMemoryRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(queuedMemoryGoesBack(row), ::testing::ExitedWithCode(0), "");
    }
}

/* Bytes the heap has handed out (all arenas and mapped blocks). */
long heapInUseKb()
{
    struct mallinfo2 m = mallinfo2();
    return (long)((m.uordblks + m.hblkhd) / 1024);
}

/* Child of AQueueHoldsMemoryCloseToItsBound: exits with the failures.
 * The messages' payloads take the sizes given in turn. */
[[noreturn]] void queueMemoryWithinBound(const char *name, const std::vector<size_t> &payloads,
                                         size_t bound)
{
    startBoundedChild(std::to_string(bound).c_str(), "60000");
    int failures = 0;
    auto expect = childCheck(name, &failures);
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port);
    struct plait_startpoint_s sp;
    remoteStartpoint(&sp, 1, "127.0.0.1", port);
    size_t longest = *std::max_element(payloads.begin(), payloads.end());
    std::vector<plait_byte_t> bytes(longest, 0x3c);
    auto send = [&](size_t payload) {
        plait_buffer_t buf;
        plait_buffer_init(&buf, (int)payload, 0);
        plait_put_byte(&buf, bytes.data(), (int)payload);
        return plait_send_rsr(&buf, &sp, 0, 1, 0);
    };
    expect(send(payloads[0]) == 0, "first send");
    RawSocket peer = listener.accept();
    expect(peer.read(payloads[0] + 16).size() == payloads[0] + 16, "first message read");
    /* The peer reads no more: messages queue until the bound drops it. */
    long before = heapInUseKb(), most = 0;
    int rc = 0;
    for (long n = 1; rc == 0 && n < 100000000; n++) {
        rc = send(payloads[n % payloads.size()]);
        if (rc != 0 || n % 1024 == 0)
            most = std::max(most, heapInUseKb() - before);
    }
    expect(rc == -2, "dropped past the bound");
    if (!kSanitized && (size_t)most * 1024 > 2 * bound) {
        fprintf(stderr, "%s: the heap grew by %ld kB for a bound of %zu bytes\n", name, most,
                bound);
        failures++;
    }
    _exit(failures);
}

/* What a queue makes this process hold stays within twice its bound (in
 * bytes on the wire), whatever its messages' size and order: short
 * messages that wait are not kept with records that outweigh them, nor
 * in storages far larger than they when longer ones come between them. */
TEST(TcpBounds, AQueueHoldsMemoryCloseToItsBound)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *name;
        std::vector<size_t> payloads;
    } rows[] = {
        {"16 bytes on the wire each (no data)", {0}},
        {"28 bytes on the wire each", {12}},
        {"120 bytes on the wire each", {104}},
        {"1 KiB each", {1008}},
        {"5000 bytes each", {4984}},
        {"16 bytes and 4097 in turn", {0, 4081}},
        {"28 bytes, 4097 and 64 KiB in turn", {12, 4081, 65520}},
    };
    size_t bound = kSanitized ? (size_t)2 << 20 : (size_t)16 << 20;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(queueMemoryWithinBound(row.name, row.payloads, bound),
                    ::testing::ExitedWithCode(0), "");
    }
}

/* The first bytes of a message claiming the largest length, filling a
 * plain storage. */
Bytes hugeClaim()
{
    Bytes b = {1, 0x7f, 0xff, 0xff, 0xff};
    b.resize(4096, 0x55);
    return b;
}

/* Sends each socket's bytes as the socket takes them, until the runtime
 * has taken no more of them for a while; a connection the runtime ended
 * (a message behind its pace while others wait for room) is counted in
 * *ended and sent no more.  False when a send failed otherwise (which
 * one and why in *why). */
bool sendWhatIsRead(std::vector<RawSocket> &sockets, std::vector<size_t> &left,
                    const std::vector<plait_byte_t> &bytes, size_t *ended, std::string *why)
{
    auto deadline = qtest::Clock::now() + qtest::kDefaultWait;
    for (int quiet = 0; quiet < 5 && qtest::Clock::now() < deadline;) {
        std::vector<pollfd> ready;
        std::vector<size_t> which;
        for (size_t i = 0; i < sockets.size(); i++) {
            if (left[i] > 0) {
                ready.push_back({sockets[i].fd(), POLLOUT, 0});
                which.push_back(i);
            }
        }
        if (ready.empty())
            break;
        bool moved = false;
        if (poll(ready.data(), ready.size(), 200) > 0) {
            for (size_t k = 0; k < ready.size(); k++) {
                size_t i = which[k];
                if (!(ready[k].revents & (POLLOUT | POLLERR | POLLHUP)))
                    continue;
                while (left[i] > 0) {
                    ssize_t n = ::send(sockets[i].fd(), bytes.data(), std::min(left[i], bytes.size()),
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                        left[i] = 0;
                        (*ended)++;
                        break;
                    }
                    if (n <= 0) {
                        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                            *why = "connection " + std::to_string(i) + ": " + strerror(errno);
                            return false;
                        }
                        break;
                    }
                    left[i] -= (size_t)n;
                    moved = true;
                }
            }
        }
        quiet = moved ? 0 : quiet + 1;
    }
    return true;
}

/* Child of PartialMessagesOfManyConnectionsAreBounded. */
[[noreturn]] void manyHugeClaims()
{
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = [&](bool ok, const std::string &what) {
        if (!ok) {
            fprintf(stderr, "%s\n", what.c_str());
            failures++;
        }
    };
    Sink sink;
    std::string p;
    Bytes good = sized(sink.liba(), 9000, &p);
    {
        RawSocket s = RawSocket::connectTo(ownTcpPort());
        s.send(good);
        expect(sink.waitPayloads(1), "a long message before");
        /* Its descriptor is gone before the count of open ones is taken. */
        s.send(Bytes{0x80});
        s.endWrite();
        expect(s.atEnd(qtest::kDefaultWait), "closed on the notice");
    }
    std::vector<plait_byte_t> chunk(1 << 20, 0x55);
    long rss = selfStatusKb("VmRSS");
    long heap = heapInUseKb();

    /* 300 connections each send a short message (their first, so that
     * however long a loaded machine takes to accept them all, only the
     * bounds on partial messages apply), then claim 2 GiB and send 4 KiB
     * of it; 150 of them then send 2 MiB more. */
    const size_t kClaims = 300, kSenders = 150;
    std::string greeting;
    Bytes hello = sized(sink.liba(), 40, &greeting);
    append(hello, hugeClaim());
    int fds = qtest::openFds(getpid());
    std::vector<RawSocket> claims;
    for (size_t i = 0; i < kClaims; i++) {
        claims.push_back(RawSocket::connectTo(ownTcpPort()));
        claims.back().send(hello);
    }
    /* Both ends of each are open once the runtime has accepted them all. */
    bool accepted = iotest::eventually(
        [&] { return qtest::openFds(getpid()) >= fds + 2 * (int)kClaims; }, qtest::kDefaultWait);
    expect(accepted, "accepted: " + std::to_string(qtest::openFds(getpid()) - fds) +
                         " descriptors of " + std::to_string(2 * kClaims));
    std::vector<size_t> left(kClaims, 0);
    std::fill(left.begin(), left.begin() + kSenders, (size_t)2 << 20);
    std::string why;
    size_t ended = 0;
    bool sent = sendWhatIsRead(claims, left, chunk, &ended, &why);
    expect(sent, "a send failed: " + why);
    if (!kSanitized) {
        /* What the heap hands out, not what threads the pool made
         * reserve: the storages are bounded by the room. */
        long grown = selfStatusKb("VmRSS") - rss;
        long held = heapInUseKb() - heap;
        expect(grown < 80 * 1024, "resident grew by " + std::to_string(grown) + " kB");
        expect(held < 80 * 1024, "the heap holds " + std::to_string(held) + " kB more");
    }

    /* Still serving, and all of it let go once the peers are gone. */
    RawSocket s = RawSocket::connectTo(ownTcpPort());
    s.send(good);
    expect(sink.sig.waitFor(
               [&] { return std::count(sink.payloads.begin(), sink.payloads.end(), p) == 2; },
               qtest::kDefaultWait),
           "a long message meanwhile");
    claims.clear();
    if (!kSanitized) {
        long after = 0;
        bool back = iotest::eventually([&] {
            after = selfStatusKb("VmRSS");
            return after < rss + 24 * 1024;
        });
        expect(back, "resident " + std::to_string(after) + " kB, before " + std::to_string(rss) +
                         " kB");
    }
    s.send(Bytes{0x80});
    _exit(failures);
}

/* The storages of partial messages are bounded in all: connections that
 * claim huge messages make the process hold a bounded amount, whatever
 * their number, and it goes back once they end. */
TEST(TcpBounds, PartialMessagesOfManyConnectionsAreBounded)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(manyHugeClaims(), ::testing::ExitedWithCode(0), "");
}

/* A message longer than the bound on partial messages arrives whole when
 * it is alone. */
TEST_F(TcpTest, OneMessageLongerThanThePartialBoundArrivesWhole)
{
    Sink sink;
    /* A pattern whose period (a prime) no storage size divides. */
    std::string expected((64 << 20) + 80, '\0'), period(4099, '\0');
    for (size_t i = 0; i < period.size(); i++)
        period[i] = (char)('a' + i % 26 + i / 26 % 2);
    for (size_t at = 0; at < expected.size(); at += period.size())
        expected.replace(at, std::min(period.size(), expected.size() - at), period, 0,
                         std::min(period.size(), expected.size() - at));
    Bytes data = be32(expected.size());
    append(data, expected);
    Bytes stream = message(sink.liba(), 0, data);
    RawSocket s = RawSocket::connectTo(ownTcpPort());
    ASSERT_TRUE(s.send(stream));
    /* Copied three times over on its way: slow under a sanitizer. */
    ASSERT_TRUE(sink.sig.waitFor([&] { return !sink.payloads.empty(); }, qtest::kDefaultWait * 5));
    std::vector<std::string> got = sink.payloadsNow();
    EXPECT_TRUE(got[0] == expected) << "payload of " << got[0].size() << " bytes";
    s.send(Bytes{0x80});
}

/* Child of AMessageThatCannotBeHeldDropsItsConnection: the address space
 * is limited, then a peer sends a message that would pass the limit. */
[[noreturn]] void messageBeyondMemory()
{
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    Sink sink;
    std::string p;
    Bytes good = sized(sink.liba(), 9000, &p);
    std::vector<plait_byte_t> chunk(1 << 20, 0x55);
    /* A sanitizer's allocator reserves more address space than any limit
     * would leave; there its own bound on one allocation (set by the
     * test) stands in for the limit. */
    rlimit was;
    getrlimit(RLIMIT_AS, &was);
    rlimit limited = was;
    limited.rlim_cur = (rlim_t)(selfStatusKb("VmSize") + 96 * 1024) * 1024;
    if (!kSanitized)
        setrlimit(RLIMIT_AS, &limited);
    RawSocket s = RawSocket::connectTo(ownTcpPort());
    struct timeval bounded = {20, 0};
    setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &bounded, sizeof bounded);
    s.send(hugeClaim());
    /* Sent until the runtime ends the connection (512 MiB at most). */
    bool ended = false;
    for (int i = 0; i < 512 && !ended; i++)
        ended = ::send(s.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0;
    if (!kSanitized)
        setrlimit(RLIMIT_AS, &was);
    if (!ended) {
        fprintf(stderr, "the connection was not dropped\n");
        failures++;
    }
    RawSocket t = RawSocket::connectTo(ownTcpPort());
    t.send(good);
    if (!sink.waitPayloads(1)) {
        fprintf(stderr, "not served afterwards\n");
        failures++;
    }
    t.send(Bytes{0x80});
    _exit(failures);
}

/* A message whose storage cannot be had ends its connection, not the
 * process.  (Under a sanitizer the child, started anew, is told that an
 * allocation past 96 MiB fails instead of ending the process.) */
TEST(TcpBounds, AMessageThatCannotBeHeldDropsItsConnection)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::map<std::string, std::string> kept;
    if (kSanitized) {
        for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char *was = getenv(name);
            kept[name] = was ? was : "";
            std::string options = kept[name];
            setenv(name, (options + (options.empty() ? "" : ":") +
                          "allocator_may_return_null=1:max_allocation_size_mb=96").c_str(), 1);
        }
    }
    EXPECT_EXIT(messageBeyondMemory(), ::testing::ExitedWithCode(0), "");
    for (const auto &option : kept)
        setenv(option.first.c_str(), option.second.c_str(), 1);
}

/* ---- partial messages, the room they hold, and idle connections ------------------------ */

/* The first bytes (bytes in all) of a message that claims length bytes. */
Bytes claim(unsigned long length, size_t bytes)
{
    Bytes b = {1};
    append(b, be32(length));
    b.resize(bytes, 0x55);
    return b;
}

/* A connection to this process's TCP listener whose sends wait at most
 * limit for the runtime to take their bytes. */
RawSocket boundedConnection(std::chrono::seconds limit = std::chrono::seconds(30))
{
    RawSocket s = RawSocket::connectTo(ownTcpPort());
    struct timeval bound = {(time_t)limit.count(), 0};
    setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    return s;
}

/* Sends a stream in pieces, one every gap, on a thread of its own, until
 * it is sent or stopped; a piece the socket does not take at once waits
 * (bounded) for it.  The first piece is lead bytes long when given. */
class Trickle {
public:
    Trickle(RawSocket &socket, Bytes bytes, size_t piece, std::chrono::milliseconds gap,
            size_t lead = 0)
        : socket_(socket), bytes_(std::move(bytes)), piece_(piece), gap_(gap),
          lead_(lead ? lead : piece), thread_([this] { run(); })
    {
    }
    /* Stop it before the process leaves by _exit: nothing joins it then. */
    ~Trickle() { stop(); }
    void stop()
    {
        sig_.update([this] { stopping_ = true; });
        if (thread_.joinable())
            thread_.join();
    }
    bool sent()
    {
        bool done = false;
        sig_.update([&] { done = sent_; });
        return done;
    }
    /* Whether its first piece has been sent. */
    bool ledOff()
    {
        bool done = false;
        sig_.update([&] { done = ledOff_; });
        return done;
    }
    /* Waits (bounded) until n bytes have been sent; whether they were. */
    bool waitSent(size_t n, std::chrono::milliseconds limit)
    {
        return sig_.waitFor([&] { return done_ >= n; }, limit);
    }

private:
    void run()
    {
        for (size_t at = 0, n = lead_; at < bytes_.size(); at += n, n = piece_) {
            if (!socket_.send(bytes_.data() + at, std::min(n, bytes_.size() - at)))
                return;
            sig_.update([&] {
                ledOff_ = true;
                done_ = std::min(at + n, bytes_.size());
            });
            if (at + n >= bytes_.size())
                sig_.update([this] { sent_ = true; });
            else if (sig_.waitFor([this] { return stopping_; }, gap_))
                return;
        }
    }
    RawSocket &socket_;
    Bytes bytes_;
    size_t piece_;
    std::chrono::milliseconds gap_;
    size_t lead_;
    Signal sig_;
    bool stopping_ = false, sent_ = false, ledOff_ = false;
    size_t done_ = 0;
    std::thread thread_;
};

/* How many of the sockets' peers have ended their connection now. */
size_t endedNow(std::vector<RawSocket> &sockets)
{
    size_t ended = 0;
    for (RawSocket &s : sockets)
        ended += s.atEnd(std::chrono::milliseconds(0));
    return ended;
}

/* Peers that hold partial messages: claims (4 KiB of a 2 GiB message
 * each) and a long part of a longer message, silent afterwards. */
struct HolderRow {
    const char *name;
    size_t claims;
    size_t longPart; /* bytes sent of a 64 MiB message; 0 none */
};

/* Child of PartialMessagesHoldRoomByTheBytesTheyReceived. */
[[noreturn]] void holdersAndAnHonestPeer(const HolderRow &row)
{
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    Sink sink;
    auto opened = qtest::Clock::now();
    std::vector<RawSocket> holders;
    for (size_t i = 0; i < row.claims; i++) {
        holders.push_back(RawSocket::connectTo(ownTcpPort()));
        holders.back().send(hugeClaim());
    }
    if (row.longPart) {
        /* Made before it connects, as every long message here: a
         * sanitized build takes seconds for the bytes. */
        Bytes part = claim(64 << 20, row.longPart);
        holders.push_back(boundedConnection());
        /* Taken whole by the socket once the runtime has read it but for
         * what the sockets' buffers hold. */
        expect(holders.back().send(part), "the long part is read");
    }
    /* An honest peer's 1 MiB message arrives while they hold theirs. */
    std::string payload;
    Bytes message = sized(sink.liba(), 1 << 20, &payload);
    RawSocket honest = boundedConnection();
    std::thread send([&] { honest.send(message); });
    expect(sink.waitPayloads(1), "the honest message arrives");
    send.join();
    /* Not by taking the holders' room from them: they are still there
     * (unless the machine was so slow that their first message's time
     * passed meanwhile). */
    if (qtest::Clock::now() - opened < std::chrono::seconds(8))
        expect(endedNow(holders) == 0, "the holders keep their connections");
    std::vector<std::string> got = sink.payloadsNow();
    expect(!got.empty() && got[0] == payload, "the honest message whole");
    honest.send(Bytes{0x80});
    _exit(failures);
}

/* Partial messages hold room by the bytes they received: peers that claim
 * long messages and send little of them, or one that sent half the room
 * and stopped, do not keep an honest peer's message from arriving. */
TEST(TcpBounds, PartialMessagesHoldRoomByTheBytesTheyReceived)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HolderRow rows[] = {
        {"32 peers send 4 KiB of a 2 GiB message each", 32, 0},
        {"a peer sends 32 MiB and a byte of a 64 MiB message", 0, (32 << 20) + 1},
        {"both", 32, (32 << 20) + 1},
    };
    for (const HolderRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(holdersAndAnHonestPeer(row), ::testing::ExitedWithCode(0), "");
    }
}

/* Child of PartialMessagesThatStopLoseTheirConnectionsWhileOthersWait:
 * steady, a peer that sends a long message at a steady pace meanwhile. */
[[noreturn]] void stoppedHolders(bool steady, const char *name)
{
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = childCheck(name, &failures);
    Sink sink;
    /* The steady one begins first; then 1,100 peers send 4 KiB of a 2 GiB
     * message each and stop: what their reads may still bring is more
     * than the room, so some wait. */
    std::string steadyPayload, greeting;
    /* A whole short message first: a long first message has only its
     * time. */
    Bytes stream = sized(sink.liba(), 40, &greeting);
    size_t lead = stream.size();
    if (steady)
        append(stream, sized(sink.liba(), 4 << 20, &steadyPayload));
    RawSocket steadyPeer = boundedConnection();
    std::unique_ptr<Trickle> trickle;
    if (steady)
        trickle.reset(new Trickle(steadyPeer, stream, 64 << 10, std::chrono::milliseconds(100), lead));
    std::vector<RawSocket> stopped;
    for (int i = 0; i < 1100; i++) {
        stopped.push_back(boundedConnection());
        stopped.back().send(hugeClaim());
    }
    /* An honest peer's 1 MiB message waits for room, then arrives. */
    std::string payload;
    Bytes message = sized(sink.liba(), 1 << 20, &payload);
    RawSocket honest = boundedConnection();
    std::thread send([&] { honest.send(message); });
    size_t expected = steady ? 3 : 1;
    expect(sink.sig.waitFor([&] { return sink.payloads.size() >= expected; }, qtest::kDefaultWait),
           "the honest messages arrive");
    /* They had the room of peers that stopped. */
    expect(endedNow(stopped) > 0, "peers that stopped lose their connections");
    send.join();
    std::vector<std::string> got = sink.payloadsNow();
    expect(std::count(got.begin(), got.end(), payload) == 1, "the honest message whole");
    if (steady) {
        expect(trickle->sent(), "the steady peer sent it all");
        expect(std::count(got.begin(), got.end(), steadyPayload) == 1,
               "the steady peer's message whole");
        expect(!steadyPeer.atEnd(std::chrono::milliseconds(0)), "the steady peer keeps its connection");
        steadyPeer.send(Bytes{0x80});
        trickle->stop();
    }
    honest.send(Bytes{0x80});
    _exit(failures);
}

/* While connections wait for room, a partial message that receives
 * nothing for a while loses its connection, so the others get the room;
 * a peer that keeps sending, however slowly, keeps it. */
TEST(TcpBounds, PartialMessagesThatStopLoseTheirConnectionsWhileOthersWait)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 4096)
        GTEST_SKIP() << "the hard open-file limit is below 4096";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char *name;
        bool steady;
    } rows[] = {{"peers that stopped", false}, {"and a peer that sends at a steady pace", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(stoppedHolders(row.steady, row.name), ::testing::ExitedWithCode(0), "");
    }
}

/* Peers that keep partial messages going by a trickle: each sends a whole
 * short message, then 1 MiB of a 64 MiB message, then a byte a second. */
struct TrickleRow {
    const char *name;
    size_t tricklers;
    bool roomFull; /* their partial messages need more than the room */
};

/* Child of PartialMessagesKeepTheirPaceWhileOthersWait. */
[[noreturn]] void tricklersAndHonestPeers(const TrickleRow &row)
{
    setenv("QUORAL_TEST_PEER_WAIT_MS", "30000", 1);
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    Sink sink;
    /* How often a payload has arrived (under the sink's lock). */
    auto count = [&](const std::string &payload) {
        return (size_t)std::count(sink.payloads.begin(), sink.payloads.end(), payload);
    };
    std::string greeting, payload, slowPayload;
    Bytes hello = sized(sink.liba(), 40, &greeting);
    Bytes value = sized(sink.liba(), 1 << 20, &payload);
    /* What an honest 1 MiB value takes to arrive with the room free. */
    auto began = qtest::Clock::now();
    {
        RawSocket first = boundedConnection();
        first.send(value);
        expect(sink.sig.waitFor([&] { return count(payload) == 1; }, qtest::kDefaultWait),
               "a value with the room free");
        first.send(Bytes{0x80});
    }
    auto alone = std::chrono::duration_cast<std::chrono::milliseconds>(qtest::Clock::now() - began);

    /* A slow honest sender: a value of 1 MiB at a pace that ends it in a
     * tenth of the peer wait. */
    Bytes slowStream = hello;
    append(slowStream, sized(sink.liba(), (1 << 20) + 100, &slowPayload));
    RawSocket slowPeer = boundedConnection(std::chrono::seconds(60));
    Trickle slow(slowPeer, slowStream, 32 << 10, std::chrono::milliseconds(100), hello.size());

    std::vector<RawSocket> tricklers;
    tricklers.reserve(row.tricklers);
    std::vector<std::unique_ptr<Trickle>> trickles;
    Bytes stream = hello;
    append(stream, claim(64 << 20, (1 << 20) + 64));
    for (size_t i = 0; i < row.tricklers; i++) {
        tricklers.push_back(boundedConnection());
        trickles.emplace_back(new Trickle(tricklers.back(), stream, 1, std::chrono::seconds(1),
                                          hello.size() + (1 << 20)));
    }
    /* Their megabytes are sent, or wait for room. */
    iotest::eventually(
        [&] {
            return std::all_of(trickles.begin(), trickles.end(),
                               [](const std::unique_ptr<Trickle> &t) { return t->ledOff(); });
        },
        std::chrono::milliseconds(2000));

    /* An honest peer's 1 MiB value arrives within seconds while they
     * trickle. */
    RawSocket honest = boundedConnection();
    std::thread send([&] { honest.send(value); });
    bool arrived = sink.sig.waitFor([&] { return count(payload) == 2; },
                                    std::chrono::seconds(10) + 10 * alone);
    expect(arrived, ("the honest value within 10 s and ten times its " +
                     std::to_string(alone.count()) + " ms alone")
                        .c_str());
    if (!arrived)
        ::shutdown(honest.fd(), SHUT_RDWR);
    send.join();
    expect(sink.sig.waitFor([&] { return count(slowPayload) == 1; }, qtest::kDefaultWait),
           "the slow sender's value arrives");
    expect(!slowPeer.atEnd(std::chrono::milliseconds(0)), "the slow sender keeps its connection");
    size_t ended = endedNow(tricklers);
    if (row.roomFull)
        expect(ended > 0, "tricklers give way");
    else
        expect(ended == 0, "tricklers keep their connections while the room suffices");
    for (RawSocket &t : tricklers)
        ::shutdown(t.fd(), SHUT_RDWR);
    trickles.clear();
    slowPeer.send(Bytes{0x80});
    slow.stop();
    _exit(failures);
}

/* While connections wait for room, a partial message must keep the rate
 * floor: peers that trickle give way, an honest value gets room within
 * seconds, and a slow honest sender keeps its connection; with room to
 * spare, nobody is cut. */
TEST(TcpBounds, PartialMessagesKeepTheirPaceWhileOthersWait)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TrickleRow rows[] = {
        {"32 peers trickle, room to spare", 32, false},
        {"70 peers trickle past the room", 70, true},
    };
    for (const TrickleRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(tricklersAndHonestPeers(row), ::testing::ExitedWithCode(0), "");
    }
}

/* A connection to this process's TCP listener from source, another
 * loopback address (another peer host to the runtime), whose sends wait at
 * most limit for the runtime to take their bytes. */
RawSocket connectionFrom(const char *source, std::chrono::seconds limit = std::chrono::seconds(30))
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in from, to;
    memset(&from, 0, sizeof from);
    memset(&to, 0, sizeof to);
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(ownTcpPort());
    if (fd >= 0 && (bind(fd, (struct sockaddr *)&from, sizeof from) != 0 ||
                    connect(fd, (struct sockaddr *)&to, sizeof to) != 0)) {
        close(fd);
        fd = -1;
    }
    RawSocket s(fd);
    struct timeval bound = {(time_t)limit.count(), 0};
    setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    return s;
}

const char kAttackerHost[] = "127.0.0.2";

/* Child of ManyConnectionsOfOneHostTakeOnlyItsShareOfTheRoom. */
[[noreturn]] void minimumPaceHolders()
{
    /* The real peer wait: the pace a claim once bought is the one it
     * bought there. */
    unsetenv("QUORAL_TEST_PEER_WAIT_MS");
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = childCheck("minimum-pace holders", &failures);
    Sink sink;
    auto count = [&](const std::string &payload) {
        return (size_t)std::count(sink.payloads.begin(), sink.payloads.end(), payload);
    };
    std::string greeting, payload;
    Bytes hello = sized(sink.liba(), 40, &greeting);
    Bytes value = sized(sink.liba(), 1 << 20, &payload);
    Bytes stream = hello;
    append(stream, claim((1 << 20) + 60, (1 << 20) + 59));
    /* What an honest 1 MiB value takes to arrive with nobody else. */
    auto began = qtest::Clock::now();
    {
        RawSocket first = boundedConnection();
        first.send(value);
        expect(sink.sig.waitFor([&] { return count(payload) == 1; }, qtest::kDefaultWait),
               "a value with the room free");
        first.send(Bytes{0x80});
    }
    auto alone = std::chrono::duration_cast<std::chrono::milliseconds>(qtest::Clock::now() - began);

    /* 70 connections of one host claim 1 MiB and 60 bytes each, send the
     * megabyte, then a byte a second: the rest of each would end within
     * the peer wait. */
    std::vector<RawSocket> holders;
    holders.reserve(70);
    std::vector<std::unique_ptr<Trickle>> trickles;
    for (int i = 0; i < 70; i++) {
        holders.push_back(connectionFrom(kAttackerHost));
        trickles.emplace_back(new Trickle(holders.back(), stream, 1, std::chrono::seconds(1),
                                          hello.size() + (1 << 20)));
    }
    iotest::eventually(
        [&] {
            return std::all_of(trickles.begin(), trickles.end(),
                               [](const std::unique_ptr<Trickle> &t) { return t->ledOff(); });
        },
        std::chrono::milliseconds(5000));

    /* Another host's 1 MiB value arrives within seconds. */
    RawSocket honest = boundedConnection();
    std::thread send([&] { honest.send(value); });
    auto limit = std::chrono::seconds(5) + 10 * alone;
    bool arrived = sink.sig.waitFor([&] { return count(payload) == 2; }, limit);
    expect(arrived, ("the other host's value within 5 s and ten times its " +
                     std::to_string(alone.count()) + " ms alone")
                        .c_str());
    if (!arrived)
        ::shutdown(honest.fd(), SHUT_RDWR);
    send.join();
    for (RawSocket &h : holders)
        ::shutdown(h.fd(), SHUT_RDWR);
    trickles.clear();
    honest.send(Bytes{0x80});
    _exit(failures);
}

/* Many connections of one host take no more than that host's share of
 * the room while another host waits: 70 that hold a megabyte each at the
 * least pace a claim once bought keep no other host's value out. */
TEST(TcpBounds, ManyConnectionsOfOneHostTakeOnlyItsShareOfTheRoom)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(minimumPaceHolders(), ::testing::ExitedWithCode(0), "");
}

/* A steady honest sender of a value longer than the room, and what others
 * do meanwhile. */
struct SteadyRow {
    const char *name;
    int fillers;         /* of another host: 3 MiB of 3 MiB + 600 bytes each, then 10 bytes a second */
    int waiters;         /* of that host: 4 KiB of a 2 GiB message each */
    bool otherHonest;    /* another honest peer sends 2 MiB once the value passed the room */
};

/* Child of ASteadySenderAboveTheFloorIsNeverCut. */
[[noreturn]] void steadySender(const SteadyRow &row)
{
    /* Scaled down: a peer wait of a quarter second, so that the value's
     * transfer takes many peer waits, as a long value's does at a slow
     * rate with the real one. */
    setenv("QUORAL_TEST_PEER_WAIT_MS", "250", 1);
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    Sink sink;
    auto count = [&](const std::string &payload) {
        return (size_t)std::count(sink.payloads.begin(), sink.payloads.end(), payload);
    };
    std::string greeting, longPayload, shortPayload;
    Bytes stream = sized(sink.liba(), 40, &greeting);
    size_t lead = stream.size();
    append(stream, sized(sink.liba(), 96 << 20, &longPayload));
    Bytes other = sized(sink.liba(), 2 << 20, &shortPayload);
    Bytes fill = sized(sink.liba(), 40, &greeting);
    append(fill, claim((3 << 20) + 600, (3 << 20) + 599));

    /* 96 MiB at about 10 MiB a second, far above the floor. */
    RawSocket steady = boundedConnection(std::chrono::seconds(60));
    Trickle sending(steady, stream, 512 << 10, std::chrono::milliseconds(50), lead);
    std::vector<RawSocket> others;
    std::vector<std::unique_ptr<Trickle>> trickles;
    others.reserve(row.fillers + row.waiters);
    for (int i = 0; i < row.fillers; i++) {
        others.push_back(connectionFrom(kAttackerHost));
        trickles.emplace_back(new Trickle(others.back(), fill, 10, std::chrono::seconds(1),
                                          40 + (3 << 20)));
    }
    for (int i = 0; i < row.waiters; i++) {
        others.push_back(connectionFrom(kAttackerHost));
        others.back().send(hugeClaim());
    }
    if (row.otherHonest) {
        /* Once the value has passed the room, another peer's 2 MiB arrives
         * while the value is still under way, not behind it. */
        expect(sending.waitSent(lead + (66 << 20), std::chrono::seconds(60)), "the value passes the room");
        RawSocket second = boundedConnection();
        std::thread send([&] { second.send(other); });
        expect(sink.sig.waitFor([&] { return count(shortPayload) == 1; }, qtest::kDefaultWait),
               "the other peer's 2 MiB arrives");
        expect(sink.sig.waitFor([&] { return count(longPayload) == 0; }, std::chrono::milliseconds(0)),
               "before the long value");
        send.join();
        second.send(Bytes{0x80});
    }
    /* Waited for while its connection lasts. */
    auto until = qtest::Clock::now() + 2 * qtest::kDefaultWait;
    bool whole = false;
    while (!whole && qtest::Clock::now() < until) {
        bool cut = steady.atEnd(std::chrono::milliseconds(0));
        whole = sink.sig.waitFor([&] { return count(longPayload) == 1; }, std::chrono::milliseconds(200));
        if (cut)
            break;
    }
    expect(whole, "the steady sender's value arrives whole");
    expect(!steady.atEnd(std::chrono::milliseconds(0)), "the steady sender keeps its connection");
    steady.send(Bytes{0x80});
    for (RawSocket &o : others)
        ::shutdown(o.fd(), SHUT_RDWR);
    trickles.clear();
    sending.stop();
    _exit(failures);
}

/* A sender above the rate floor is never cut for being slow, whatever the
 * length of its value and whatever others send: a value longer than the
 * room, sent steadily over many peer waits, arrives whole and keeps its
 * connection beside another host's fillers and waiters, and beside an
 * honest peer's 2 MiB, which is not held behind it. */
TEST(TcpBounds, ASteadySenderAboveTheFloorIsNeverCut)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SteadyRow rows[] = {
        {"14 fillers and 2 waiters of another host", 14, 2, false},
        {"another honest peer's 2 MiB", 0, 0, true},
    };
    for (const SteadyRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(steadySender(row), ::testing::ExitedWithCode(0), "");
    }
}

/* A sender whose bytes come in bursts with pauses between them, as TCP's
 * over a network stall and catch up. */
struct BurstRow {
    const char *name;
    size_t burst;                /* bytes sent at once */
    std::chrono::milliseconds gap; /* between bursts: longer than a window of the floor */
    bool kept;                   /* above the floor on average: never cut */
};

/* Child of ABurstySenderAboveTheFloorOnAverageIsNeverCut. */
[[noreturn]] void burstySender(const BurstRow &row)
{
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    Sink sink;
    /* Another host holds most of the room with one message whose rest
     * comes steadily (256 KiB/s); the bursty sender holds the rest of the
     * room, with room below its host's share left for its bursts. */
    std::string greeting;
    Bytes hello = sized(sink.liba(), 40, &greeting);
    Bytes holding = hello;
    append(holding, claim(48 << 20, (48 << 20) - 1));
    size_t holdingLead = hello.size() + (42 << 20);
    Bytes stream = hello;
    size_t lead = hello.size() + (24 << 20);
    append(stream, claim(200 << 20, (24 << 20) + 8 * row.burst));
    RawSocket holder = connectionFrom(kAttackerHost, std::chrono::seconds(60));
    Trickle steady(holder, holding, 128 << 10, std::chrono::milliseconds(500), holdingLead);
    expect(steady.waitSent(holdingLead, std::chrono::seconds(60)), "the other host's 42 MiB are read");
    RawSocket bursty = boundedConnection(std::chrono::seconds(60));
    Trickle sending(bursty, stream, row.burst, row.gap, lead);
    expect(sending.waitSent(lead, std::chrono::seconds(60)), "the value's first 24 MiB are read");
    /* Another connection of the other host, past its share, waits for
     * room: the bursty value is judged by the floor meanwhile. */
    RawSocket waiter = connectionFrom(kAttackerHost);
    waiter.send(hugeClaim());
    if (row.kept) {
        expect(sending.waitSent(lead + 4 * row.burst, 6 * row.gap), "four bursts are sent");
        expect(!bursty.atEnd(row.gap), "the bursty sender keeps its connection");
        /* The room stayed taken all along. */
        expect(!waiter.atEnd(std::chrono::milliseconds(0)), "the waiter keeps its connection");
    } else {
        expect(bursty.atEnd(12 * row.gap), "the sender below the floor is cut");
    }
    expect(!holder.atEnd(std::chrono::milliseconds(0)), "the steady holder keeps its connection");
    sending.stop();
    steady.stop();
    _exit(failures);
}

/* While others wait for room, the floor is kept on average: a sender well
 * above it whose bytes come in bursts, with pauses longer than a window
 * between them, is not cut; one below it on average is. */
TEST(TcpBounds, ABurstySenderAboveTheFloorOnAverageIsNeverCut)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BurstRow rows[] = {
        {"256 KiB every 2.5 s (100 KiB/s)", 256 << 10, std::chrono::milliseconds(2500), true},
        {"32 KiB every 2.5 s (13 KiB/s)", 32 << 10, std::chrono::milliseconds(2500), false},
    };
    for (const BurstRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(burstySender(row), ::testing::ExitedWithCode(0), "");
    }
}

/* A crowd of 8 hosts, 2 connections each, and a long message of another
 * host at 1 MiB/s: together they hold the room twice over, and the long
 * message reads past it once all wait. */
struct CrowdRow {
    const char *name;
    bool longEnds; /* an honest 40 MiB value; else it claims 1 GiB and never ends */
};

/* Child of AValueEndingWithinItsHostsShareIsNotKeptOutByACrowd. */
[[noreturn]] void crowdAndAShortValue(const CrowdRow &row)
{
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    Sink sink;
    auto count = [&](const std::string &payload) {
        return (size_t)std::count(sink.payloads.begin(), sink.payloads.end(), payload);
    };
    std::string greeting, payload, longPayload;
    Bytes hello = sized(sink.liba(), 40, &greeting);
    Bytes value = sized(sink.liba(), 2 << 20, &payload);
    /* Each of the crowd sends 16 MiB of a 1 GiB message, then 128 KiB/s,
     * far above the floor, for as long as the test lasts. */
    Bytes hostile = hello;
    size_t lead = hello.size() + (16 << 20);
    append(hostile, claim(1UL << 30, (16 << 20) + (2 << 20)));
    Bytes longStream = hello;
    size_t longLead = hello.size() + (4 << 20);
    if (row.longEnds)
        append(longStream, sized(sink.liba(), 40 << 20, &longPayload));
    else
        append(longStream, claim(1UL << 30, (16 << 20) + (2 << 20)));
    /* What the short value takes to arrive with nobody else. */
    auto began = qtest::Clock::now();
    {
        RawSocket first = boundedConnection();
        first.send(value);
        expect(sink.sig.waitFor([&] { return count(payload) == 1; }, qtest::kDefaultWait),
               "a value with the room free");
        first.send(Bytes{0x80});
    }
    auto alone = std::chrono::duration_cast<std::chrono::milliseconds>(qtest::Clock::now() - began);

    std::vector<RawSocket> crowd;
    crowd.reserve(16);
    std::vector<std::unique_ptr<Trickle>> trickles;
    for (int i = 0; i < 16; i++) {
        std::string host = "127.0.0." + std::to_string(2 + i / 2);
        crowd.push_back(connectionFrom(host.c_str(), std::chrono::seconds(60)));
        trickles.emplace_back(new Trickle(crowd.back(), hostile, 64 << 10,
                                          std::chrono::milliseconds(500), lead));
    }
    RawSocket longPeer = connectionFrom("127.0.1.1", std::chrono::seconds(60));
    Trickle longSending(longPeer, longStream, 512 << 10, std::chrono::milliseconds(500), longLead);
    /* The room fills with the crowd's first leads, and the long message is
     * under way.  Which leads are read whole depends on the order the
     * hosts come in (a host past its share waits once others do): the
     * first four usually are, taking the room first come, first served;
     * with fewer, the crowd holds less, and the short value must arrive
     * all the same. */
    iotest::eventually(
        [&] {
            return std::count_if(trickles.begin(), trickles.end(),
                                 [](const std::unique_ptr<Trickle> &t) { return t->ledOff(); }) >= 4;
        },
        std::chrono::seconds(20));
    expect(longSending.waitSent(longLead + (1 << 20), std::chrono::seconds(20)),
           "the long message is under way");

    /* Another host's short value (below its share: the rest of it fits)
     * arrives within seconds. */
    RawSocket honest = connectionFrom("127.0.1.2");
    std::thread send([&] { honest.send(value); });
    auto limit = std::chrono::seconds(5) + 10 * alone;
    bool arrived = sink.sig.waitFor([&] { return count(payload) == 2; }, limit);
    expect(arrived, ("the short value within 5 s and ten times its " +
                     std::to_string(alone.count()) + " ms alone")
                        .c_str());
    if (!arrived)
        ::shutdown(honest.fd(), SHUT_RDWR);
    send.join();
    expect(!longPeer.atEnd(std::chrono::milliseconds(0)), "the long message keeps its connection");
    for (RawSocket &c : crowd)
        ::shutdown(c.fd(), SHUT_RDWR);
    trickles.clear();
    longSending.stop();
    honest.send(Bytes{0x80});
    _exit(failures);
}

/* A value whose rest fits in its host's share arrives within seconds
 * beside a crowd of hosts that hold twice the room at a steady rate above
 * the floor, not behind the long message that reads past the room, which
 * keeps its connection. */
TEST(TcpBounds, AValueEndingWithinItsHostsShareIsNotKeptOutByACrowd)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CrowdRow rows[] = {
        {"an honest long value", true},
        {"a long message that never ends", false},
    };
    for (const CrowdRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(crowdAndAShortValue(row), ::testing::ExitedWithCode(0), "");
    }
}

/* The runtime's own TCP listener, or -1. */
int ownListenerFd()
{
    for (int fd = 3; fd < 4096; fd++) {
        struct sockaddr_in a;
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockname(fd, (struct sockaddr *)&a, &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == ownTcpPort() &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            return fd;
    }
    return -1;
}

/* Child of AConnectionWaitingForRoomIsWatchedForItsEnd. */
[[noreturn]] void waitersEnd()
{
    /* The real peer wait. */
    setenv("QUORAL_TEST_PEER_WAIT_MS", "60000", 1);
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = childCheck("waiters", &failures);
    Sink sink;
    /* Accepted connections take the receive buffer of the listener: large
     * enough to hold what a peer sends before it closes. */
    int listener = ownListenerFd(), buffer = 1 << 20;
    expect(listener >= 0 && setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) == 0,
           "the listener's receive buffer");
    /* A peer that takes the whole room with one message and keeps
     * sending it far above the rate floor: it is not cut.  (A whole short
     * message first: a long first message has only its time.  Its bytes
     * are made before it connects: a sanitized build takes seconds for
     * them, which a connection's first message does not have.) */
    std::string greeting;
    Bytes fill = sized(sink.liba(), 40, &greeting);
    append(fill, claim(98 << 20, 66 << 20));
    Bytes rest(31 << 20, 0x55);
    RawSocket filler = boundedConnection(std::chrono::seconds(60));
    expect(filler.send(fill), "the filler's first 66 MiB are read");
    Trickle trickle(filler, std::move(rest), 128 << 10, std::chrono::milliseconds(50));

    /* 200 peers send 4 KiB of a 2 GiB message each, wait for room, and
     * close: their connections go. */
    int fds = qtest::openFds(getpid());
    {
        std::vector<RawSocket> closers;
        for (int i = 0; i < 200; i++) {
            closers.push_back(RawSocket::connectTo(ownTcpPort()));
            closers.back().send(hugeClaim());
        }
    }
    expect(iotest::eventually([&] { return qtest::openFds(getpid()) <= fds; }),
           "the connections of the peers that closed go");

    /* A peer that sends all of a 256 KiB message and its close notice,
     * then closes while it waits: what it sent arrives. */
    std::string payload;
    {
        RawSocket whole = boundedConnection();
        Bytes stream = sized(sink.liba(), 256 << 10, &payload);
        stream.push_back(0x80);
        expect(whole.send(stream), "the whole message is sent");
    }
    expect(sink.waitPayloads(2), "the message of the peer that closed arrives");
    std::vector<std::string> got = sink.payloadsNow();
    expect(got.size() == 2 && got[1] == payload, "whole");
    expect(!filler.atEnd(std::chrono::milliseconds(0)), "the peer that keeps sending keeps its connection");
    trickle.stop();
    _exit(failures);
}

/* A connection that waits for room is still watched for its peer's end:
 * one that can no longer complete its message is closed at once, and what
 * a peer sent whole before it closed is read and delivered. */
TEST(TcpBounds, AConnectionWaitingForRoomIsWatchedForItsEnd)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(waitersEnd(), ::testing::ExitedWithCode(0), "");
}

/* Child of AConnectionMustBringItsFirstMessageInTime. */
[[noreturn]] void firstMessages()
{
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = childCheck("first messages", &failures);
    Sink sink;
    std::string shortPayload, longPayload;
    Bytes shortMessage = sized(sink.liba(), 40, &shortPayload);
    struct Row {
        const char *name;
        Bytes first;
        bool kept;
    } rows[] = {
        {"nothing", {}, false},
        {"part of a short message", Bytes(shortMessage.begin(), shortMessage.begin() + 5), false},
        {"4 KiB of a long message", hugeClaim(), false},
        {"a whole message", shortMessage, true},
    };
    std::vector<RawSocket> sockets;
    for (const Row &row : rows) {
        sockets.push_back(RawSocket::connectTo(ownTcpPort()));
        sockets.back().send(row.first);
    }
    /* A first message whose bytes keep coming, a byte a second, for longer
     * than the time a first message has: it does not arrive in time. */
    RawSocket trickler = boundedConnection();
    Trickle trickling(trickler, claim(8 << 10, 8 << 10), 1, std::chrono::milliseconds(1000), 5);
    /* A longer first message whose bytes come in pieces, whole well
     * within its time. */
    RawSocket steady = boundedConnection();
    Trickle trickle(steady, sized(sink.liba(), 6 << 10, &longPayload), 1 << 10,
                    std::chrono::milliseconds(400));
    for (size_t i = 0; i < sockets.size(); i++) {
        if (!rows[i].kept)
            expect(sockets[i].atEnd(std::chrono::seconds(30)), rows[i].name);
    }
    expect(trickler.atEnd(std::chrono::seconds(30)), "a first message that trickles");
    trickling.stop();
    expect(sink.sig.waitFor([&] { return sink.payloads.size() >= 2; }, std::chrono::seconds(30)),
           "the whole first messages arrive");
    for (size_t i = 0; i < sockets.size(); i++) {
        if (rows[i].kept)
            expect(!sockets[i].atEnd(std::chrono::milliseconds(0)), rows[i].name);
    }
    expect(!steady.atEnd(std::chrono::milliseconds(0)), "the steady longer message");
    std::vector<std::string> got = sink.payloadsNow();
    expect(std::count(got.begin(), got.end(), longPayload) == 1, "the longer message whole");
    trickle.stop();
    _exit(failures);
}

/* A connection that brings no whole message within a short time of its
 * opening is closed, however its bytes trickle, so that idle connections
 * cannot hold descriptors; one that brought one stays, and so does one
 * whose longer first message came whole in pieces. */
TEST(TcpBounds, AConnectionMustBringItsFirstMessageInTime)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstMessages(), ::testing::ExitedWithCode(0), "");
}

/* One case of a connect made while the handler thread is held: whether
 * its end is seen later than its start (as over a network), and whether
 * the peer refuses it. */
struct HeldConnectRow {
    const char *name;
    bool ends_late;
    bool refused;
};

/* Child of AFirstMessageLeavesWhileTheHandlerThreadIsHeld: exits with the
 * failures. */
[[noreturn]] void connectWhileHeld(const HeldConnectRow &row)
{
    iotest::activate();
    tolerateFaults();
    int failures = 0;
    auto expect = childCheck(row.name, &failures);
    _pl_fd_test_connects_end_late(row.ends_late ? 1 : 0);
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port);
    if (row.refused)
        listener.reset();
    struct plait_startpoint_s sp;
    remoteStartpoint(&sp, 1, "127.0.0.1", port);
    /* As by a handler that runs long. */
    HandlerThreadHeld handler;
    expect(handler.held(), "the handler thread held");
    int rc = sendInts(&sp, 0, 1, 2);
    if (row.refused) {
        expect(rc == (row.ends_late ? 0 : -6), "the send answers at once");
        expect(iotest::eventually([&] { return faultsSeen() == std::vector<int>{-6}; }),
               "the refusal is recorded and reported while the handler thread is held");
        expect(plait_startpoint_test(&sp) == -6, "the connection answers it");
        handler.release();
        plait_startpoint_destroy(&sp);
        _exit(failures);
    }
    expect(rc == 0, "the send answers 0 at once");
    RawSocket peer = listener.accept();
    /* The receiver closes a connection whose first message has not come
     * within its bound: the message must not wait for the handler thread. */
    expect(peer.read(24).size() == 24, "the first message leaves while the handler thread is held");
    expect(sendInts(&sp, 0, 3, 4) == 0, "a later send");
    expect(peer.read(24).size() == 24, "follows it");
    handler.release();
    plait_startpoint_destroy(&sp);
    expect(peer.read(1) == Bytes{0x80}, "the close notice ends it");
    expect(faultsSeen().empty(), "nothing reported");
    _exit(failures);
}

/* A connection's first message does not wait for its own runtime's
 * handler thread: while a handler holds it, a connect's end is still
 * seen (however late it comes), the queued messages leave, and a refusal
 * is recorded and reported. */
TEST(TcpBounds, AFirstMessageLeavesWhileTheHandlerThreadIsHeld)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HeldConnectRow rows[] = {
        {"a connect that ends at once", false, false},
        {"a connect whose end is seen later", true, false},
        {"a refused connect whose end is seen later", true, true},
    };
    for (const HeldConnectRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(connectWhileHeld(row), ::testing::ExitedWithCode(0), "");
    }
}

/* Attaches to a started plait_peer: its attach URL through *url and a
 * startpoint to its endpoint through *remote. */
void attachToPeer(qtest::Program &peer, std::string *url, struct plait_startpoint_s *remote)
{
    ASSERT_TRUE(peer.started());
    std::string line = peer.waitForLine("listening ");
    ASSERT_FALSE(line.empty());
    *url = "x-plait://127.0.0.1:" + line.substr(line.find(' ') + 1) + "/";
    memset(remote, 0, sizeof *remote);
    ASSERT_EQ(plait_attach(&(*url)[0], remote), 0);
    EXPECT_EQ(peer.waitForLine("attach "), "attach " + *url);
}

TEST_F(TcpTest, TwoProcessesExchangeRequests)
{
    qtest::TempDir dir;
    qtest::Program peer(PLAIT_PEER_PATH, {}, dir.path());
    std::string url;
    struct plait_startpoint_s remote;
    ASSERT_NO_FATAL_FAILURE(attachToPeer(peer, &url, &remote));

    Sink sink(true);
    for (int v : {41, 99}) {
        struct plait_startpoint_s mine;
        plait_startpoint_bind(&mine, &sink.endpoint);
        /* The peer answers v + 1 on handler 0 of the startpoint it gets. */
        plait_buffer_t buf;
        plait_buffer_init(&buf, plait_sizeof_int(1) + plait_sizeof_startpoint(&mine, 1), 0);
        plait_put_int(&buf, &v, 1);
        plait_put_startpoint_transfer(&buf, &mine, 1);
        ASSERT_EQ(plait_send_rsr(&buf, &remote, 0, 1, 0), 0);
        EXPECT_EQ(peer.waitForLine("got "), "got " + std::to_string(v));
    }
    ASSERT_TRUE(sink.sig.waitFor([&] { return sink.ints.size() == 2; }));
    EXPECT_EQ(sink.intsNow(), (std::vector<int>{42, 100}));
    EXPECT_EQ(plait_startpoint_test(&remote), 0);
    peer.closeInput();
    EXPECT_FALSE(peer.waitForLine("done").empty());
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_TRUE(iotest::eventually([&] { return plait_startpoint_test(&remote) == -4; }));
    plait_startpoint_destroy(&remote);
}

/* A copy that must be made by the endpoint's process is answered by the
 * copy service of another process. */
TEST_F(TcpTest, CopyServiceAnswersAnotherProcess)
{
    qtest::TempDir dir;
    qtest::Program peer(PLAIT_PEER_PATH, {}, dir.path());
    std::string url;
    struct plait_startpoint_s remote, by_request, copy;
    ASSERT_NO_FATAL_FAILURE(attachToPeer(peer, &url, &remote));
    ASSERT_EQ(plait_startpoint_copy(&by_request, &remote), 0);
    by_request.copy_locally = 0;
    ASSERT_EQ(plait_startpoint_copy(&copy, &by_request), 0);
    EXPECT_EQ(copy.endpoint_id, remote.endpoint_id);
    EXPECT_EQ(copy.mi_proto, remote.mi_proto);

    /* the copy reaches the peer's endpoint */
    Sink sink(true);
    struct plait_startpoint_s mine;
    plait_startpoint_bind(&mine, &sink.endpoint);
    int v = 7;
    plait_buffer_t buf;
    plait_buffer_init(&buf, plait_sizeof_int(1) + plait_sizeof_startpoint(&mine, 1), 0);
    plait_put_int(&buf, &v, 1);
    plait_put_startpoint_transfer(&buf, &mine, 1);
    ASSERT_EQ(plait_send_rsr(&buf, &copy, 0, 1, 0), 0);
    EXPECT_EQ(peer.waitForLine("got "), "got 7");
    ASSERT_TRUE(sink.sig.waitFor([&] { return sink.ints.size() == 1; }));
    EXPECT_EQ(sink.ints, (std::vector<int>{8}));
    plait_startpoint_destroy(&copy);
    plait_startpoint_destroy(&by_request);
    plait_startpoint_destroy(&remote);
    peer.closeInput();
    EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
