/*
 * The attach service: URL splitting, both sides of the exchange byte for
 * byte against a raw socket peer, results and hostile input.
 */
#include "io_support.h"
#include "quoral_test.h"

#include <dirent.h>

#include <atomic>
#include <future>
#include <thread>

using iotest::append;
using iotest::be32;
using iotest::Bytes;
using iotest::RawSocket;
using iotest::Signal;
using iotest::Sink;

namespace {

// Table-driven check of plait_split_url. A port above 65535 wraps: 70000 yields 4464, which is
// 70000 - 65536. Leading zeros are accepted even across 15 digits, while a 16-digit port is
// refused. A URL that ends at the port gives no specifiers, while a trailing slash gives one empty
// specifier. Empty segments are kept, a backslash-escaped slash stays inside its specifier with
// the backslash intact, and the scheme must be lower case.
TEST(AttachUrl, SplitTable)
{
    struct Row {
        const char *url;
        int result;
        const char *host;
        unsigned short port;
        std::vector<std::string> specifiers;
        bool has_slash;
    } rows[] = {
        {"x-plait://alpha:4000/", 0, "alpha", 4000, {""}, true},
        {"x-plait://alpha:4000", 0, "alpha", 4000, {}, false},
        {"x-plait://:4000/", 0, "", 4000, {""}, true},
        {"x-plait://alpha:70000/", 0, "alpha", 4464, {""}, true},
        {"x-plait://h:1/a/b\\/c/d/", 0, "h", 1, {"a", "b\\/c", "d"}, true},
        {"x-plait://h:1/a//b", 0, "h", 1, {"a", "", "b"}, true},
        {"x-plait://h:000000000000001/", 0, "h", 1, {""}, true},
        {"x-plait://alpha:/", 1, nullptr, 0, {}, false},
        {"x-plait://alpha:40a0/", 1, nullptr, 0, {}, false},
        {"x-plait://alpha:1234567890123456/", 1, nullptr, 0, {}, false},
        {"x-plait://alpha/", 1, nullptr, 0, {}, false},
        {"X-PLAIT://alpha:4000/", 1, nullptr, 0, {}, false},
        {"x-plait:/alpha:4000/", 1, nullptr, 0, {}, false},
        {"", 1, nullptr, 0, {}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url);
        // Both outputs start as non-null placeholders, so the null checks on failure prove that
        // plait_split_url clears them itself rather than leaving them untouched.
        char *host = (char *)"unset";
        unsigned short port = 0;
        char **specifiers = (char **)"unset";
        ASSERT_EQ(plait_split_url(row.url, &host, &port, &specifiers), row.result);
        if (row.result != 0) {
            EXPECT_EQ(host, nullptr);
            EXPECT_EQ(specifiers, nullptr);
            continue;
        }
        EXPECT_STREQ(host, row.host);
        EXPECT_EQ(port, row.port);
        std::vector<std::string> got;
        // The specifier array is null-terminated; this walk relies on that and collects the
        // strings in order.
        for (char **s = specifiers; *s; s++)
            got.push_back(*s);
        EXPECT_EQ(got, row.specifiers);
        plait_split_url_free(host, specifiers);
    }
    // Null output pointers are accepted: the split still parses and answers 0 without storing
    // anything.
    EXPECT_EQ(plait_split_url("x-plait://h:5/", nullptr, nullptr, nullptr), 0);
    plait_split_url_free(nullptr, nullptr);
}

/* An endpoint whose handler 0 records the ints it receives. */
struct Receiver : Sink {
    Receiver() : Sink(true) {}
};

// Builds a one-int buffer and sends it to the given handler. The fourth argument 1 is
// destroy_buffer, so the send itself releases the buffer and the caller keeps nothing.
int sendInt(struct plait_startpoint_s *sp, int v, int handler = 0)
{
    plait_buffer_t b;
    plait_buffer_init(&b, plait_sizeof_int(1), 0);
    plait_put_int(&b, &v, 1);
    return plait_send_rsr(&b, sp, handler, 1, 0);
}

class AttachTest : public ::testing::Test {
protected:
    void SetUp() override { iotest::activate(); }
};

// The test plays the accepting peer on a raw socket. Each reply is: format byte 1, a big-endian
// size counting the 4-byte code plus the bytes after it, the code, then an optional startpoint
// transfer form. A callback's refusal code comes back as is (3). Every malformed reply gives -7:
// size 0, a size of 0x1388 = 5000, format 9, a truncated form, or no reply at all.
TEST_F(AttachTest, AttachingSideRequestAndReplies)
{
    Receiver receiver;
    Bytes form = receiver.transferForm();
    auto reply = [](int32_t m, int32_t code, const Bytes &rest) {
        Bytes b = {1};
        append(b, be32((unsigned long)(uint32_t)m));
        append(b, be32((unsigned long)(uint32_t)code));
        append(b, rest);
        return b;
    };
    struct Row {
        const char *name;
        Bytes reply;
        bool close_early;
        int result;
    } rows[] = {
        {"accepted", reply(4 + (int)form.size(), 0, form), false, 0},
        {"refused by the callback", reply(4, 3, {}), false, 3},
        {"accepted without a startpoint", reply(4, 0, {}), false, -7},
        {"truncated startpoint", reply(14, 0, Bytes(form.begin(), form.begin() + 10)), false, -7},
        {"size zero", {1, 0, 0, 0, 0}, false, -7},
        {"size above 4096", {1, 0, 0, 0x13, 0x88}, false, -7},
        {"bad format byte", {9, 0, 0, 0, 4, 0, 0, 0, 0}, false, -7},
        {"end of stream", {}, true, -7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unsigned short port = 0;
        RawSocket listener = RawSocket::listenOn(&port);
        std::string url = "x-plait://127.0.0.1:" + std::to_string(port) + "/";
        url += std::string(100 - url.size(), 's');
        struct plait_startpoint_s sp;
        memset(&sp, 0, sizeof sp);
        auto result = std::async(std::launch::async, [&] { return plait_attach(&url[0], &sp); });
        RawSocket peer = listener.accept();
        ASSERT_GE(peer.fd(), 0);
        Bytes expected = {1, 0, 0, 0, 0x68, 0, 0, 0, 0x64};
        append(expected, url);
        EXPECT_EQ(peer.read(109), expected);
        if (!row.close_early)
            peer.send(row.reply);
        peer.reset();
        // The wait is bounded so that an attach that never returns fails this row instead of
        // hanging the whole test.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(result.get(), row.result);
        if (row.result != 0) {
            // Every failed attach must leave the startpoint null.
            EXPECT_TRUE(plait_startpoint_is_null(&sp));
            continue;
        }
        // An accepted startpoint must be usable: an int sent through it has to reach the
        // receiver's handler.
        ASSERT_EQ(sendInt(&sp, 7), 0);
        EXPECT_TRUE(receiver.sig.waitFor([&] { return receiver.ints.size() == 1; }));
        plait_startpoint_destroy(&sp);
    }
}

// Failures found by the attaching side itself. A URL without a port gives -9, a port where nobody
// listens gives -6, and an over-long URL also gives -9. In each case the startpoint is not filled
// in.
TEST_F(AttachTest, AttachingSideLocalFailures)
{
    struct plait_startpoint_s sp;
    memset(&sp, 0, sizeof sp);
    EXPECT_EQ(plait_attach((char *)"x-plait://127.0.0.1/", &sp), -9);
    std::string nobody = "x-plait://127.0.0.1:" + std::to_string(qtest::freeTcpPort()) + "/";
    EXPECT_EQ(plait_attach(&nobody[0], &sp), -6);
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port);
    std::string longUrl = "x-plait://127.0.0.1:" + std::to_string(port) + "/";
    // The URL is made 4088 characters long, so the request would be 1 + 4 + 4 + 4088 = 4097 bytes,
    // one more than 4096.
    longUrl += std::string(4096 - 9 - longUrl.size() + 1, 'x');
    EXPECT_EQ(plait_attach(&longUrl[0], &sp), -9);
    // The connection had been opened before the size was refused; the listener sees it end without
    // receiving a request.
    RawSocket dropped = listener.accept();
    EXPECT_TRUE(dropped.atEnd());
}

TEST_F(AttachTest, SilentPeerGivesUpAfterTheLimit)
{
    unsigned short port = 0;
    RawSocket listener = RawSocket::listenOn(&port);
    std::string url = "x-plait://127.0.0.1:" + std::to_string(port) + "/";
    struct plait_startpoint_s sp;
    memset(&sp, 0, sizeof sp);
    /* Run once with the variable unset (CTest's ...RealLimit), this shows
     * the real bound: 60 s. */
    if (!getenv("QUORAL_TEST_PEER_WAIT_MS")) {
        EXPECT_EQ(plait_peer_wait_ms(), 60000);
    }
    qtest::Clock::time_point start = qtest::Clock::now();
    auto result = std::async(std::launch::async, [&] { return plait_attach(&url[0], &sp); });
    RawSocket peer = listener.accept();
    ASSERT_EQ(result.wait_for(2 * qtest::peerWait() + std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), -7);
    EXPECT_GE(qtest::Clock::now() - start, qtest::peerWait() - std::chrono::seconds(1));
}

/* The accepting side: what the callback saw and answers. */
struct Approver {
    Signal sig;
    std::vector<std::string> urls;
    int answer = 0;
    bool bind = true;
    Receiver *receiver = nullptr;
    // Attach callback. Unless bind is off, it binds the offered startpoint to the receiver's
    // endpoint. It records the URL under the signal's lock and returns answer, which becomes the
    // code in the reply.
    static int callback(void *arg, char *url, struct plait_startpoint_s *sp)
    {
        Approver *a = static_cast<Approver *>(arg);
        if (a->bind)
            plait_startpoint_bind(sp, &a->receiver->endpoint);
        a->sig.update([&] { a->urls.push_back(url); });
        return a->answer;
    }
};

Bytes request(const std::string &url)
{
    Bytes b = {1};
    append(b, be32(4 + url.size()));
    append(b, be32(url.size()));
    append(b, url);
    return b;
}

TEST_F(AttachTest, AcceptingSideAnswersByteForByte)
{
    Receiver receiver;
    Approver approver;
    approver.receiver = &receiver;
    unsigned short port = 0;
    char *host = nullptr;
    // A null port, a null host or a null callback is refused with 2 before any listener is opened.
    EXPECT_EQ(plait_allow_attach(nullptr, &host, Approver::callback, &approver), 2);
    EXPECT_EQ(plait_allow_attach(&port, nullptr, Approver::callback, &approver), 2);
    EXPECT_EQ(plait_allow_attach(&port, &host, nullptr, &approver), 2);
    // Passing port 0 lets the runtime choose a port and write it back. A second listen on that
    // same port answers 1.
    ASSERT_EQ(plait_allow_attach(&port, &host, Approver::callback, &approver), 0);
    ASSERT_NE(port, 0);
    EXPECT_STREQ(host, _pl_my_hostname);
    unsigned short same = port;
    char *host2 = nullptr;
    EXPECT_EQ(plait_allow_attach(&same, &host2, Approver::callback, &approver), 1);

    Bytes form = receiver.transferForm();
    // The accepted reply is code 0 followed by the receiver's transfer form. The "accepted without
    // binding" row expects code bytes ff ff ff f4, which is -12 as a signed 32-bit value.
    Bytes accepted = {1};
    append(accepted, be32(4 + form.size()));
    append(accepted, be32(0));
    append(accepted, form);
    /* In format 5 a char takes two bytes. */
    std::string url5 = "x-plait://h:5/";
    // A format-5 request declares a size of 4 plus twice the URL length, but its length field
    // still counts characters (14 here). Each character is sent as a zero byte followed by the
    // char.
    Bytes wide = {5};
    append(wide, be32(4 + 2 * url5.size()));
    append(wide, be32(url5.size()));
    for (char c : url5)
        wide.insert(wide.end(), {0, (plait_byte_t)c});
    struct Row {
        const char *name;
        Bytes request;
        int answer;
        bool bind;
        Bytes reply;
        std::string url;
    } rows[] = {
        {"accepted", request("x-plait://peer:1/"), 0, true, accepted, "x-plait://peer:1/"},
        {"refused", request("x-plait://peer:2/"), 3, true, {1, 0, 0, 0, 4, 0, 0, 0, 3},
         "x-plait://peer:2/"},
        {"accepted without binding", request("x-plait://peer:3/"), 0, false,
         {1, 0, 0, 0, 4, 0xff, 0xff, 0xff, 0xf4}, "x-plait://peer:3/"},
        {"request in format 5", wide, 0, true, accepted, url5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        approver.answer = row.answer;
        approver.bind = row.bind;
        size_t before = approver.urls.size();
        // Each row uses a fresh connection; after one reply the listener must close it.
        RawSocket client = RawSocket::connectTo(port);
        ASSERT_TRUE(client.send(row.request));
        EXPECT_EQ(client.read(row.reply.size()), row.reply);
        EXPECT_TRUE(client.atEnd());
        // The reply can only be sent after the callback returns, so the recorded URL is already
        // there and is checked under the signal's mutex without waiting.
        std::lock_guard<std::mutex> g(approver.sig.mutex());
        ASSERT_EQ(approver.urls.size(), before + 1);
        EXPECT_EQ(approver.urls.back(), row.url);
    }
    plait_disallow_attach(port);
    // After plait_disallow_attach, a new connection to the port must fail.
    EXPECT_FALSE(RawSocket::connectTo(port).fd() >= 0);
}

/* A request that reaches a listener the moment it opens is served. */
TEST_F(AttachTest, ListenerServesARequestAcceptedAtOnce)
{
    Receiver receiver;
    Approver approver;
    approver.receiver = &receiver;
    approver.answer = 3;
    // The race is narrow, so it is tried 20 times. Each round uses a fresh free port, learned
    // before plait_allow_attach opens it.
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        unsigned short port = (unsigned short)qtest::freeTcpPort();
        std::atomic<bool> stop{false};
        auto reply = std::async(std::launch::async, [&] {
            // The client keeps retrying until a connect succeeds, so its request lands the moment
            // the listener exists.
            while (!stop) {
                RawSocket client = RawSocket::connectTo(port);
                if (client.fd() < 0)
                    continue;
                client.send(request("x-plait://first:1/"));
                return client.read(9);
            }
            return Bytes();
        });
        char *host = nullptr;
        unsigned short chosen = port;
        int rc = plait_allow_attach(&chosen, &host, Approver::callback, &approver);
        // If the port was taken in the meantime, the client loop is stopped so the future finishes
        // and the round is skipped.
        if (rc != 0)
            stop = true; /* the port was taken meanwhile: nothing to test */
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        Bytes got = reply.get();
        if (rc != 0)
            continue;
        EXPECT_EQ(got, (Bytes{1, 0, 0, 0, 4, 0, 0, 0, 3}));
        plait_disallow_attach(port);
    }
}

/* Peers that connect and send nothing are closed once the request time
 * has passed, so they cannot fill the event layer's table for good. */
TEST_F(AttachTest, IdlePeersDoNotLockOutFreshAttaches)
{
    Receiver receiver;
    Approver approver;
    approver.receiver = &receiver;
    unsigned short port = 0;
    char *host = nullptr;
    ASSERT_EQ(plait_allow_attach(&port, &host, Approver::callback, &approver), 0);
    std::vector<RawSocket> idle;
    // 1100 connections that never send a request.
    for (int i = 0; i < 1100; i++) {
        idle.push_back(RawSocket::connectTo(port));
        ASSERT_GE(idle.back().fd(), 0);
    }
    /* a peer that sent part of its request is closed alike */
    ASSERT_TRUE(idle.front().send(Bytes{1, 0, 0}));
    // Every idle peer, including the one with a partial request, must see its connection closed
    // within 60 s.
    for (RawSocket &s : idle)
        ASSERT_TRUE(s.atEnd(std::chrono::seconds(60)));
    /* the idle peers keep their ends open; a fresh attach is served */
    std::string url = "x-plait://127.0.0.1:" + std::to_string(port) + "/";
    struct plait_startpoint_s sp;
    memset(&sp, 0, sizeof sp);
    // With the idle sockets still open on this side, a fresh attach and a message through it must
    // still succeed.
    ASSERT_EQ(plait_attach(&url[0], &sp), 0);
    ASSERT_EQ(sendInt(&sp, 11), 0);
    EXPECT_TRUE(receiver.sig.waitFor([&] { return receiver.ints.size() == 1; }));
    plait_startpoint_destroy(&sp);
    plait_disallow_attach(port);
}

/* Open descriptors of this process connected to port on the other end. */
int socketsConnectedTo(unsigned short port)
{
    int n = 0;
    // Walks this process's descriptors and counts IPv4 sockets whose remote port matches. Entries
    // starting with '.' are skipped, and descriptors that are not connected sockets fail
    // getpeername and are not counted.
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d)) {
            struct sockaddr_in a;
            socklen_t len = sizeof a;
            if (e->d_name[0] != '.' &&
                getpeername(atoi(e->d_name), (struct sockaddr *)&a, &len) == 0 &&
                a.sin_family == AF_INET && ntohs(a.sin_port) == port)
                n++;
        }
        closedir(d);
    }
    return n;
}

/* Holds the handler thread inside the attach callback until let go. */
struct Staller {
    Signal sig;
    bool inside = false, let_go = false;
    // Marks itself inside, then blocks the calling thread for up to 300 s until let_go is set, and
    // then refuses with 3.
    static int callback(void *arg, char *, struct plait_startpoint_s *)
    {
        Staller *s = static_cast<Staller *>(arg);
        s->sig.update([&] { s->inside = true; });
        s->sig.waitFor([&] { return s->let_go; }, std::chrono::seconds(300));
        return 3;
    }
};

/* An attach whose exchange the handler thread cannot serve gives up after
 * its bounded wait; its socket is closed when the exchange ends. */
TEST_F(AttachTest, GivenUpAttachClosesItsSocket)
{
    Staller staller;
    unsigned short port = 0;
    char *host = nullptr;
    ASSERT_EQ(plait_allow_attach(&port, &host, Staller::callback, &staller), 0);
    RawSocket stalling = RawSocket::connectTo(port);
    ASSERT_TRUE(stalling.send(request("x-plait://stall:1/")));
    // From here on the handler thread is held inside the staller's callback.
    ASSERT_TRUE(staller.sig.waitFor([&] { return staller.inside; }));

    unsigned short silent_port = 0;
    RawSocket listener = RawSocket::listenOn(&silent_port);
    std::string url = "x-plait://127.0.0.1:" + std::to_string(silent_port) + "/";
    struct plait_startpoint_s sp;
    memset(&sp, 0, sizeof sp);
    auto result = std::async(std::launch::async, [&] { return plait_attach(&url[0], &sp); });
    RawSocket peer = listener.accept();
    ASSERT_GE(peer.fd(), 0);
    // While the attach waits, exactly one socket of this process is connected to the silent
    // listener.
    EXPECT_EQ(socketsConnectedTo(silent_port), 1);
    ASSERT_EQ(result.wait_for(2 * qtest::peerWait() + std::chrono::seconds(30)), std::future_status::ready);
    // The attach gives up with -7 even though the stalled handler thread never serves it.
    EXPECT_EQ(result.get(), -7);

    staller.sig.update([&] { staller.let_go = true; });
    // Once released, the stalled request still receives the refusal reply (code 3) and is then
    // closed.
    EXPECT_EQ(stalling.read(9), (Bytes{1, 0, 0, 0, 4, 0, 0, 0, 3}));
    EXPECT_TRUE(stalling.atEnd());
    /* the attach's socket is closed once its exchange has ended */
    EXPECT_TRUE(iotest::eventually([&] { return socketsConnectedTo(silent_port) == 0; }));
    plait_disallow_attach(port);
}

/* Fault codes as the fault callback reports them (on the handler thread). */
struct FaultLog {
    Signal sig;
    std::vector<int> codes;
};

// Appends the fault code under the signal's lock. Its return value 0 is what the fault check hands
// back to the runtime.
int recordFault(void *arg, int code)
{
    FaultLog *log = static_cast<FaultLog *>(arg);
    log->sig.update([&] { log->codes.push_back(code); });
    return 0;
}

/* Child of HostileRequestsAreDropped: exits with the number of failures. */
[[noreturn]] void hostileRequests()
{
    iotest::activate();
    static FaultLog faults;
    plait_enable_fault_tolerance(recordFault, &faults);
    static Receiver receiver;
    static Approver approver;
    approver.receiver = &receiver;
    unsigned short port = 0;
    char *host = nullptr;
    if (plait_allow_attach(&port, &host, Approver::callback, &approver) != 0)
        _exit(100);
    Bytes lengthZero = {1, 0, 0, 0, 4, 0, 0, 0, 0};
    // Declared size 6 with a URL length of 6: the length is not below the size.
    Bytes lengthAtSize = {1, 0, 0, 0, 6, 0, 0, 0, 6, 'x', 'y'};
    // Format 5 with 4 characters needs 8 bytes, but only 4 follow the length field.
    Bytes charsPastBody = {5, 0, 0, 0, 8, 0, 0, 0, 4, 0, 'a', 0, 'b'};
    std::vector<std::pair<const char *, Bytes>> rows = {
        {"format byte 9", {9, 0, 0, 0, 4}},
        {"size zero", {1, 0, 0, 0, 0}},
        {"size above 4096", {1, 0, 0, 0x10, 0x01}},
        {"negative size", {1, 0xff, 0xff, 0xff, 0xff}},
        {"URL length zero", lengthZero},
        {"URL length not below the size", lengthAtSize},
        {"characters past the body", charsPastBody},
        {"end of stream in the body", {1, 0, 0, 0, 20, 0, 0, 0}},
    };
    int failures = 0;
    // Each hostile row uses its own connection. A row passes only if the listener drops the
    // connection, the fault callback runs once more, and it reports -5.
    for (size_t i = 0; i < rows.size(); i++) {
        RawSocket client = RawSocket::connectTo(port);
        client.send(rows[i].second);
        // The last row stops after 3 of its 20 body bytes. Shutting the write side makes the
        // listener meet end of stream in the middle of the body.
        if (i + 1 == rows.size())
            shutdown(client.fd(), SHUT_WR);
        bool dropped = client.atEnd();
        bool reported = faults.sig.waitFor([&] { return faults.codes.size() == i + 1; });
        int code;
        {
            std::lock_guard<std::mutex> g(faults.sig.mutex());
            code = faults.codes.empty() ? 0 : faults.codes.back();
        }
        if (!dropped || !reported || code != -5) {
            fprintf(stderr, "%s: dropped %d reported %d\n", rows[i].first, dropped, reported);
            failures++;
        }
    }
    /* The listener keeps serving. */
    RawSocket client = RawSocket::connectTo(port);
    client.send(request("x-plait://after:1/"));
    if (client.read(9).size() != 9)
        failures++;
    // Exactly one URL reaches the approver, so none of the hostile requests got as far as the
    // callback.
    if (!approver.sig.waitFor([] { return approver.urls.size() == 1; }))
        failures++;
    _exit(failures);
}

TEST_F(AttachTest, HostileRequestsAreDropped)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hostileRequests(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AttachTest, FailedAttachIsFatalWithoutFaultTolerance)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without fault tolerance, a single bad format byte must abort the child with the quoted
    // message. The 20 s wait gives the abort time to arrive; reaching _exit(0) means it never
    // came.
    EXPECT_EXIT(
        {
            iotest::activate();
            static Receiver receiver;
            static Approver approver;
            approver.receiver = &receiver;
            unsigned short port = 0;
            char *host = nullptr;
            plait_allow_attach(&port, &host, Approver::callback, &approver);
            RawSocket client = RawSocket::connectTo(port);
            plait_byte_t bad = 9;
            client.send(&bad, 1);
            client.atEnd();
            iotest::eventually([] { return false; }, std::chrono::milliseconds(20000));
            _exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "accept_attach_failure\\(\\): Attachment attempt failed.");
}

}  // namespace
