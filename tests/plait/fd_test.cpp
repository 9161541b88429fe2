/*
 * The descriptor event layer on socketpairs and loopback sockets, driven by
 * the runtime's own handler thread.
 */
#include "io_support.h"
#include "quoral_test.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using iotest::Signal;

namespace {

// A connected Unix stream socketpair. If socketpair fails, both ends stay -1 and the destructor
// closes nothing. Tests that close b themselves set it to -1 so it is not closed a second time
// here.
struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
            // Only a, the end the tests hand to the runtime, is made nonblocking. b stays
            // blocking, so writeAll and drain on b wait for the peer.
            plait_fd_setup_nonblocking(a);
        }
    }
    ~Pair()
    {
        // a is the end registered with the runtime, so it is closed through plait_fd_close. b
        // never is, so a plain close is enough.
        if (a >= 0)
            plait_fd_close(a);
        if (b >= 0)
            close(b);
    }
};

void writeAll(int fd, const std::string &s)
{
    // A single write must take the whole string; a short write fails the test. ASSERT_EQ here
    // returns only from writeAll, not from the calling test.
    ASSERT_EQ(write(fd, s.data(), s.size()), (ssize_t)s.size());
}

class FdTest : public ::testing::Test {
protected:
    // iotest::activate runs before every FdTest body, so each test's registrations are served by
    // the handler thread.
    void SetUp() override { iotest::activate(); }
};

/* Holds the handler thread inside a callback until released, so that a
 * test can make several descriptors ready before the loop looks again. */
struct Gate {
    // Guards entered and released, which the handler thread and the test thread both touch.
    Signal sig;
    bool entered = false, released = false;
    Pair pair;
    // Runs on the handler thread as the read callback of pair.a. It reports that it has entered,
    // then blocks that thread until open() sets released.
    static void callback(void *arg, int)
    {
        Gate *g = static_cast<Gate *>(arg);
        g->sig.update([g] { g->entered = true; });
        g->sig.waitFor([g] { return g->released; });
    }
    // Registers pair.a for reading and makes it readable with one byte. It returns true once the
    // handler thread is parked in callback, or false if the wait times out.
    bool close()
    {
        plait_fd_register_for_select(pair.a, callback, nullptr, nullptr, this);
        writeAll(pair.b, "g");
        return sig.waitFor([this] { return entered; });
    }
    // Releases the handler thread from callback. Anything made ready while it was held is then
    // found ready together.
    void open() { sig.update([this] { released = true; }); }
};

// Collects, in serving order, one entry per callback: "r" or "w" followed by the descriptor
// number.
struct Recorder {
    Signal sig;
    std::vector<std::string> seen;
    static void onRead(void *arg, int fd) { record(arg, "r" + std::to_string(fd)); }
    static void onWrite(void *arg, int fd) { record(arg, "w" + std::to_string(fd)); }
    static void record(void *arg, const std::string &what)
    {
        Recorder *r = static_cast<Recorder *>(arg);
        // seen is written under sig's lock because the callbacks run on the handler thread.
        r->sig.update([&] { r->seen.push_back(what); });
    }
    // True once at least n entries have been recorded. False if sig.waitFor gives up first.
    bool waitCount(size_t n)
    {
        return sig.waitFor([&] { return seen.size() >= n; });
    }
};

TEST_F(FdTest, ServesReadyDescriptorsInTurnAndReadBeforeWrite)
{
    // The swap below keeps each pair's two ends together, so afterwards low.a < high.a.
    Pair low, high;
    if (low.a > high.a)
        std::swap(low.a, high.a), std::swap(low.b, high.b);
    Gate gate;
    Recorder rec;
    // The handler thread is held, so both registrations and both readable bytes are in place
    // before the loop next looks.
    ASSERT_TRUE(gate.close());
    // high is written and registered first, so the expected order cannot come from arrival order.
    writeAll(high.b, "x");
    writeAll(low.b, "x");
    /* high: readable and writable; low: readable. */
    ASSERT_EQ(plait_fd_register_for_select(high.a, Recorder::onRead, Recorder::onWrite, nullptr,
                                           &rec),
              0);
    ASSERT_EQ(plait_fd_register_for_select(low.a, Recorder::onRead, nullptr, nullptr, &rec), 0);
    gate.open();
    // Three entries are expected: two reads and one write.
    ASSERT_TRUE(rec.waitCount(3));
    // For example, with low.a = 5 and high.a = 7 the record must be r5, r7, w7: the lower
    // descriptor is read first, and high's write follows both reads.
    std::vector<std::string> expected = {"r" + std::to_string(low.a), "r" + std::to_string(high.a),
                                         "w" + std::to_string(high.a)};
    EXPECT_EQ(rec.seen, expected);
}

/* A descriptor that is ready again each time it is served (a busy peer)
 * holds back no other ready descriptor (a new peer's attach exchange) for
 * more than a turn, whatever their numbers. */
struct Busy {
    Signal sig;
    // Counts onBusy calls. Read and written under sig.
    int served = 0;
    int limit = 0;
    int otherServedAt = -1; /* served count of the busy one when the other ran */
    // Each call bumps served. While served stays below limit, it registers the same descriptor
    // again with its byte still unread, so the descriptor is ready again immediately. Once served
    // reaches limit, it stops.
    static void onBusy(void *arg, int fd)
    {
        Busy *b = static_cast<Busy *>(arg);
        bool again = false;
        b->sig.update([&] { again = ++b->served < b->limit; });
        if (again) /* its byte stays unread: ready again at once */
            plait_fd_register_for_select(fd, onBusy, nullptr, nullptr, b);
    }
    // Records how many busy services had happened when the other descriptor was first served.
    static void onOther(void *arg, int)
    {
        Busy *b = static_cast<Busy *>(arg);
        b->sig.update([&] { b->otherServedAt = b->served; });
    }
};

TEST_F(FdTest, AnAlwaysReadyDescriptorHoldsBackNoOther)
{
    // Both rows are run, so the result cannot depend on which descriptor number the loop favours.
    struct Row {
        const char *name;
        bool busyIsLower;
    } rows[] = {{"busy descriptor numbered lower", true}, {"busy descriptor numbered higher", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Pair one, two;
        // Picks as busy whichever pair has the lower or higher a, as the row asks.
        Pair &busy = (one.a < two.a) == row.busyIsLower ? one : two;
        Pair &other = &busy == &one ? two : one;
        Gate gate;
        Busy b;
        // With limit 1000, an other descriptor served only after the busy one stopped would show
        // otherServedAt = 1000, far above the bound checked below.
        b.limit = 1000;
        // The handler thread is held, so both descriptors are ready before either is served.
        ASSERT_TRUE(gate.close());
        writeAll(busy.b, "x");
        writeAll(other.b, "x");
        ASSERT_EQ(plait_fd_register_for_select(busy.a, Busy::onBusy, nullptr, nullptr, &b), 0);
        ASSERT_EQ(plait_fd_register_for_select(other.a, Busy::onOther, nullptr, nullptr, &b), 0);
        gate.open();
        // Waits until the other descriptor has run and the busy one has used up its limit.
        ASSERT_TRUE(b.sig.waitFor([&] { return b.otherServedAt >= 0 && b.served >= b.limit; }));
        /* Served within a turn of the busy one, not after it stopped. */
        EXPECT_LE(b.otherServedAt, 2);
    }
}

struct ReadProbe {
    Signal sig;
    // Counts of completions and errors, the last error code, and the byte counts each callback
    // reported.
    int calls = 0, errors = 0, error = -1;
    size_t nread = 0, error_nread = 0;
    std::string data;
    // buf is the first buffer registered for reading. next is handed over once when chain is set.
    char buf[4096];
    char next[64];
    // One-shot: the first completion clears it, so only one follow-up buffer is handed back.
    bool chain = false;
    // Appends the n bytes delivered. When chain is set, it returns next as a further buffer, with
    // a wait count of 3 and next's full size.
    static void onRead(void *arg, int, void *buf, size_t n, void **next_buf, size_t *next_size,
                       size_t *next_wait)
    {
        ReadProbe *p = static_cast<ReadProbe *>(arg);
        p->sig.update([&] {
            p->calls++;
            p->nread = n;
            p->data.append(static_cast<char *>(buf), n);
            if (p->chain) {
                p->chain = false;
                *next_buf = p->next;
                *next_size = sizeof p->next;
                *next_wait = 3;
            }
        });
    }
    // Records the error code and how many bytes had arrived before the failure.
    static void onError(void *arg, int, void *, size_t n, int error)
    {
        ReadProbe *p = static_cast<ReadProbe *>(arg);
        p->sig.update([&] {
            p->errors++;
            p->error = error;
            p->error_nread = n;
        });
    }
};

TEST_F(FdTest, CompleteReadTable)
{
    struct Row {
        const char *name;
        size_t size, wait_for;
        std::vector<std::string> chunks;
        bool chain, close_after;
        int calls, errors;
        std::string data;
        int error;
    } rows[] = {
        {"waits for its count across reads", 4096, 9, {"12345", "6789abc"}, false, false, 1, 0,
         "123456789abc", -1},
        {"count above size is clamped", 4, 100, {"abcd"}, false, false, 1, 0, "abcd", -1},
        {"next buffer continues at once", 2, 2, {"ab", "xyz"}, true, false, 2, 0, "abxyz", -1},
        {"end of file reports bytes so far", 4096, 9, {"1234"}, false, true, 0, 1, "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair;
        ReadProbe probe;
        probe.chain = row.chain;
        ASSERT_EQ(plait_fd_register_for_read(pair.a, probe.buf, row.size, row.wait_for,
                                             ReadProbe::onRead, ReadProbe::onError, &probe),
                  0);
        for (const std::string &c : row.chunks)
            writeAll(pair.b, c);
        // Closing b gives a the end of file the last row relies on. b is set to -1 so Pair does
        // not close it again.
        if (row.close_after) {
            close(pair.b);
            pair.b = -1;
        }
        ASSERT_TRUE(probe.sig.waitFor(
            [&] { return probe.calls == row.calls && probe.errors == row.errors; }));
        // The probe's fields are written on the handler thread, so they are read under its lock.
        std::lock_guard<std::mutex> g(probe.sig.mutex());
        EXPECT_EQ(probe.data, row.data);
        if (row.errors) {
            EXPECT_EQ(probe.error, row.error);
            // Only the end-of-file row has errors, and it received 4 bytes before the end.
            EXPECT_EQ(probe.error_nread, 4u);
        }
    }
}

TEST_F(FdTest, RefusesReadsItCannotServe)
{
    char buf[8];
    // plait_fd_tablesize() is one past the highest slot, so registering it is refused. The arg is
    // null, which is fine because neither callback can run.
    EXPECT_EQ(plait_fd_register_for_read(plait_fd_tablesize(), buf, sizeof buf, 1,
                                         ReadProbe::onRead, ReadProbe::onError, nullptr),
              -1);
    Pair pair;
    // A zero-size buffer is refused as well.
    EXPECT_EQ(plait_fd_register_for_read(pair.a, buf, 0, 0, ReadProbe::onRead, ReadProbe::onError,
                                         nullptr),
              -1);
}

struct WriteProbe {
    Signal sig;
    int calls = 0, errors = 0, error = 0;
    // Byte count from whichever callback ran last.
    size_t n = 0;
    static void onWrite(void *arg, int, void *, size_t n)
    {
        WriteProbe *p = static_cast<WriteProbe *>(arg);
        p->sig.update([&] {
            p->calls++;
            p->n = n;
        });
    }
    static void onError(void *arg, int, void *, size_t n, int error)
    {
        WriteProbe *p = static_cast<WriteProbe *>(arg);
        p->sig.update([&] {
            p->errors++;
            p->n = n;
            p->error = error;
        });
    }
    // These adapters feed the vectored variant into the same counters, so one set of checks covers
    // write and writev.
    static void onWritev(void *arg, int fd, struct iovec *, int, size_t n)
    {
        onWrite(arg, fd, nullptr, n);
    }
    static void onWritevError(void *arg, int fd, struct iovec *, int, size_t n, int error)
    {
        onError(arg, fd, nullptr, n, error);
    }
};

// Reads from a blocking descriptor until want bytes have arrived or read returns 0 or -1. On end
// of file or error it can return fewer than want.
std::string drain(int fd, size_t want)
{
    std::string got;
    char buf[65536];
    while (got.size() < want) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

TEST_F(FdTest, CompleteWriteAndWritevFinishWhenPeerReads)
{
    // Byte i holds i*7 modulo 256, so data that is misplaced, dropped or repeated fails the
    // comparison.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7);
    for (int vectored = 0; vectored < 2; vectored++) {
        SCOPED_TRACE(vectored ? "writev" : "write");
        Pair pair;
        int small = 4096;
        // A small send buffer keeps the 1 MiB transfer from fitting at once, so completion depends
        // on the peer reading. The setsockopt result is not checked.
        setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        WriteProbe probe;
        // The zero-length middle entry must be passed over. The lengths add up to 10 + 0 + (size -
        // 10) = size, the count the callback must report.
        struct iovec iov[3] = {{&big[0], 10}, {&big[10], 0}, {&big[10], big.size() - 10}};
        if (vectored)
            ASSERT_EQ(plait_fd_register_for_writev(pair.a, iov, 3, WriteProbe::onWritev,
                                                   WriteProbe::onWritevError, &probe),
                      0);
        else
            ASSERT_EQ(plait_fd_register_for_write(pair.a, &big[0], big.size(),
                                                  WriteProbe::onWrite, WriteProbe::onError,
                                                  &probe),
                      0);
        // This thread drains the peer end while the handler thread writes the rest.
        std::string got = drain(pair.b, big.size());
        // Whichever callback comes first ends the wait. The checks then require that it was the
        // completion, reporting every byte.
        ASSERT_TRUE(probe.sig.waitFor([&] { return probe.calls + probe.errors > 0; }));
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(probe.n, big.size());
        EXPECT_TRUE(got == big);
    }
}

TEST_F(FdTest, RegistrationFromAnotherThreadIsServedWithoutDelay)
{
    /* The handler thread sits in a wait that watches nothing ready; a
     * registration for a readable socket must reach it. */
    for (int i = 0; i < 20; i++) {
        Pair pair;
        Recorder rec;
        writeAll(pair.b, "x");
        // join makes sure the registration has finished before the wait for its callback starts.
        std::thread([&] { plait_fd_register_for_select(pair.a, Recorder::onRead, nullptr, nullptr,
                                                       &rec); })
            .join();
        ASSERT_TRUE(rec.waitCount(1));
    }
}

/* The descriptors this process's wait sets (epoll) watch, read from
 * /proc: the "tfd" lines of every eventpoll descriptor's fdinfo. */
std::set<int> watchedDescriptors()
{
    std::set<int> watched;
    // Without /proc the set comes back empty.
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return watched;
    while (struct dirent *e = readdir(dir)) {
        // readlink does not terminate its output. Zeroing the buffer and reading at most size - 1
        // bytes keeps target a C string.
        char target[64] = {0};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // Skips every descriptor that is not an epoll instance.
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
            std::string(target) != "anon_inode:[eventpoll]")
            continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        std::string word;
        // Each "tfd:" word in fdinfo is followed by the number of a watched descriptor.
        while (info >> word) {
            int fd;
            if (word == "tfd:" && info >> fd)
                watched.insert(fd);
        }
    }
    closedir(dir);
    return watched;
}

/* A descriptor closed from another thread leaves the wait set before it
 * is closed (a copy of it keeps it open, so the system would not drop it
 * from the set by itself), whether the handler thread waits meanwhile or
 * runs a callback; its registration never runs, and the loop goes on
 * serving. */
TEST_F(FdTest, CloseTakesTheDescriptorOutOfTheWaitSetFirst)
{
    struct Row {
        const char *name;
        bool inCallback;
    } rows[] = {{"handler thread waiting", false}, {"handler thread in a callback", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // never must not be served at all. kicked counts services of kick.a.
        Recorder never, kicked;
        Pair kick;
        // This byte is never read, so kick.a is readable each time it is registered.
        writeAll(kick.b, "k");
        /* Kept until the row ends: a gate's callback may still be leaving
         * when the next round starts. */
        std::vector<std::unique_ptr<Gate>> gates;
        for (int i = 0; i < 100; i++) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            plait_fd_setup_nonblocking(sv[0]);
            // sv[0] is registered before anything makes it readable.
            plait_fd_register_for_select(sv[0], Recorder::onRead, nullptr, nullptr, &never);
            /* A readable registration made after sv[0]'s: once it has been
             * served, every later wait of the handler thread watches sv[0]. */
            plait_fd_register_for_select(kick.a, Recorder::onRead, nullptr, nullptr, &kicked);
            // Round i is done once kick.a has been served i + 1 times.
            ASSERT_TRUE(kicked.waitCount((size_t)i + 1));
            // Polls until _pl_fd_select_count writes a nonzero active count.
            ASSERT_TRUE(iotest::eventually([&] {
                int active = 0;
                _pl_fd_select_count(&active);
                return active != 0;
            }));
            // The first round shows that sv[0] really was in the wait set, so the later check for
            // its absence means something.
            if (i == 0) {
                EXPECT_EQ(watchedDescriptors().count(sv[0]), 1u);
            }
            // Each Gate sits on the heap, so its address, which its callback uses, stays fixed
            // while the vector grows.
            gates.emplace_back(new Gate);
            Gate &gate = *gates.back();
            if (row.inCallback) {
                // In this row the handler thread is parked in a gate callback while another thread
                // closes sv[0].
                ASSERT_TRUE(gate.close());
            }
            // The duplicate keeps the open file alive past plait_fd_close. Only the runtime's own
            // removal can take sv[0] out of the wait set.
            int copy = dup(sv[0]);
            EXPECT_EQ(plait_fd_close(sv[0]), 0);
            EXPECT_EQ(watchedDescriptors().count(sv[0]), 0u) << "round " << i;
            /* Made readable after the close: nothing may serve it. */
            writeAll(sv[1], "x");
            gate.open();
            close(copy);
            close(sv[1]);
        }
        /* Served once the last gate's callback has returned: the gates may
         * go. */
        plait_fd_register_for_select(kick.a, Recorder::onRead, nullptr, nullptr, &kicked);
        // 100 kicks inside the loop plus this one make 101.
        ASSERT_TRUE(kicked.waitCount(101));
        EXPECT_TRUE(never.seen.empty());
    }
}

TEST_F(FdTest, UnregisterDropsWithoutCalling)
{
    Pair pair;
    ReadProbe probe;
    char buf[16];
    ASSERT_EQ(plait_fd_register_for_read(pair.a, buf, sizeof buf, 1, ReadProbe::onRead,
                                         ReadProbe::onError, &probe),
              0);
    int visited = 0;
    // A lambda without captures converts to a plain function pointer, so it reaches visited
    // through a static pointer.
    static int *counter;
    counter = &visited;
    EXPECT_EQ(plait_fd_unregister(pair.a, [](void *) { (*counter)++; }), 0);
    // Unregistering pair.a visits its one registration exactly once.
    EXPECT_EQ(visited, 1);
    Recorder rec;
    writeAll(pair.b, "x");
    // Once this registration is served, the loop has gone round with a byte waiting. The dropped
    // read registration would have completed if it were still present.
    plait_fd_register_for_select(pair.a, Recorder::onRead, nullptr, nullptr, &rec);
    ASSERT_TRUE(rec.waitCount(1));
    EXPECT_EQ(probe.calls + probe.errors, 0);
}

TEST_F(FdTest, BrokenPipeReachesTheErrorCallback)
{
    // The body runs in a child process, so the signal and process changes below stay in that
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With SIGPIPE at its default, a write that raised the signal would kill the child instead of
    // exiting 0. Passing requires EPIPE to reach the error callback.
    EXPECT_EXIT(
        {
            iotest::activate();
            signal(SIGPIPE, SIG_DFL);
            Pair pair;
            close(pair.b);
            pair.b = -1;
            WriteProbe probe;
            static char data[1 << 16];
            plait_fd_register_for_write(pair.a, data, sizeof data, WriteProbe::onWrite,
                                        WriteProbe::onError, &probe);
            bool ok = probe.sig.waitFor([&] { return probe.errors == 1; });
            _exit(ok && probe.error == EPIPE ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct AcceptProbe {
    Signal sig;
    // Descriptors handed to onAccept, in the order they arrived. Written under sig.
    std::vector<int> fds;
    static void onAccept(void *arg, int fd)
    {
        AcceptProbe *p = static_cast<AcceptProbe *>(arg);
        p->sig.update([&] { p->fds.push_back(fd); });
    }
};

/* A loopback connection to port. */
struct RawSocketAt {
    qtest::LoopbackSocket s;
    // Connects on construction through LoopbackSocket::connectTo.
    explicit RawSocketAt(unsigned short port) : s(qtest::LoopbackSocket::connectTo(port)) {}
};

TEST_F(FdTest, ListenerAndConnectResults)
{
    AcceptProbe probe;
    unsigned short port = 0;
    // A port of 0 on input lets the listener choose one and write it back.
    ASSERT_EQ(plait_fd_create_listener(&port, -1, AcceptProbe::onAccept, &probe), 0);
    ASSERT_NE(port, 0);
    unsigned short same = port;
    // A second listener on a port already in use returns EADDRINUSE.
    EXPECT_EQ(plait_fd_create_listener(&same, -1, AcceptProbe::onAccept, &probe), EADDRINUSE);

    // Nothing listens on this port, so a connection to it is refused. The row expects -2.
    int refused_port = qtest::freeTcpPort();
    struct Row {
        const char *name;
        const char *host;
        unsigned short port;
        int result;
    } rows[] = {
        {"dotted address", "127.0.0.1", port, 0},
        {"host name", "localhost", port, 0},
        {"unknown host", "no-such-host.invalid", port, -1},
        {"quad out of range", "127.0.0.300", port, -1},
        {"empty host", "", port, -1},
        {"refused", "127.0.0.1", (unsigned short)refused_port, -2},
    };
    size_t accepted = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int fd = -1;
        // Name and address failures return -1, a refused connection -2, success 0 with fd set.
        EXPECT_EQ(plait_fd_connect(row.host, row.port, &fd), row.result);
        // Only successful connections produce an accepted descriptor.
        if (row.result != 0)
            continue;
        accepted++;
        ASSERT_TRUE(probe.sig.waitFor([&] { return probe.fds.size() == accepted; }));
        int accepted_fd = probe.fds.back();
        // Checks TCP_NODELAY and SO_KEEPALIVE on the accepted socket, and TCP_NODELAY on the
        // connecting side. len keeps its size across the reuses.
        int on = 0;
        socklen_t len = sizeof on;
        getsockopt(accepted_fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
        EXPECT_EQ(on, 1);
        getsockopt(accepted_fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        EXPECT_EQ(on, 1);
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
        EXPECT_EQ(on, 1);
        plait_fd_close(fd);
        plait_fd_close(accepted_fd);
    }
    EXPECT_EQ(plait_fd_close_listener(port), 0);
    // The listener is already gone, so the second close is refused.
    EXPECT_EQ(plait_fd_close_listener(port), -1);
}

TEST_F(FdTest, FailedAcceptBacksOffInsteadOfSpinning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            /* A limit of its own, so that filling every descriptor stays
             * cheap whatever the machine allows. */
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = 4096;
            setrlimit(RLIMIT_NOFILE, &lim);
            iotest::activate();
            AcceptProbe probe;
            unsigned short port = 0;
            if (plait_fd_create_listener(&port, -1, AcceptProbe::onAccept, &probe) != 0)
                _exit(2);
            int client = socket(AF_INET, SOCK_STREAM, 0);
            std::vector<int> filler;
            for (;;) {
                // Duplicates stdin until dup fails, which leaves no descriptor free.
                int f = dup(0);
                if (f < 0)
                    break;
                filler.push_back(f);
            }
            struct sockaddr_in a;
            memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(client, (struct sockaddr *)&a, sizeof a) != 0)
                _exit(3);
            /* While no descriptor is free the loop may only retry a few
             * times a second. */
            unsigned long start = _pl_fd_select_count();
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            Signal idle;
            idle.waitFor([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   until - std::chrono::steady_clock::now()));
            unsigned long selects = _pl_fd_select_count() - start;
            for (int f : filler)
                close(f);
            bool resumed = probe.sig.waitFor([&] { return probe.fds.size() == 1; });
            _exit(selects < 50 && resumed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

/* A hang-up registration is served when the peer ends its side, whatever
 * it left unread (which stays to be read), and not for bytes alone. */
TEST_F(FdTest, HangUpIsSeenWithoutReading)
{
    struct Row {
        const char *name;
        bool shutWrite; /* the peer ends its side with shutdown, else close */
    } rows[] = {{"the peer shuts its side", true}, {"the peer closes", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair;
        Recorder hung, kicked;
        // A hang-up registration, with Recorder::onRead as its callback.
        ASSERT_EQ(_pl_fd_register_for_hangup(pair.a, Recorder::onRead, &hung), 0);
        // Eleven bytes are left for pair.a. Only a read of all 11 afterwards shows they survived
        // the hang-up service.
        writeAll(pair.b, "left unread");
        /* The loop goes round (a served registration after the bytes came)
         * without serving the hang-up one. */
        Pair kick;
        writeAll(kick.b, "k");
        // kick.a is registered after the bytes were sent. Once it is served, the loop has seen
        // pair.a carrying data.
        plait_fd_register_for_select(kick.a, Recorder::onRead, nullptr, nullptr, &kicked);
        ASSERT_TRUE(kicked.waitCount(1));
        {
            // hung is read under its lock because the handler thread writes it.
            std::lock_guard<std::mutex> g(hung.sig.mutex());
            EXPECT_TRUE(hung.seen.empty());
        }
        if (row.shutWrite) {
            shutdown(pair.b, SHUT_WR);
        } else {
            close(pair.b);
            pair.b = -1;
        }
        ASSERT_TRUE(hung.waitCount(1));
        char buf[32];
        // The 32-byte buffer takes all 11 bytes, so the hang-up service consumed none of them.
        EXPECT_EQ(read(pair.a, buf, sizeof buf), 11);
    }
}

/* The table holds as many descriptors as the process may open (its limit
 * raised to the hard one): descriptors numbered far beyond what select
 * could watch are served. */
TEST_F(FdTest, ServesDescriptorsBeyondTheOldSetSize)
{
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Skips the test if the hard limit is 2048 or less.
    if (lim.rlim_max <= 2048)
        GTEST_SKIP() << "the hard open-file limit is " << lim.rlim_max;
    ASSERT_GT(plait_fd_tablesize(), 2048);
    // Start-up must have raised the soft limit to at least the table size.
    EXPECT_GE(lim.rlim_cur, (rlim_t)plait_fd_tablesize());
    Pair pair;
    // The last slot of the table, far above 1024.
    int high = plait_fd_tablesize() - 1;
    // dup2 puts a duplicate of pair.a in that slot. pair.a itself stays open and is closed by
    // Pair.
    ASSERT_EQ(dup2(pair.a, high), high);
    plait_fd_setup_nonblocking(high);
    Recorder rec;
    writeAll(pair.b, "x");
    ASSERT_EQ(plait_fd_register_for_select(high, Recorder::onRead, nullptr, nullptr, &rec), 0);
    ASSERT_TRUE(rec.waitCount(1));
    EXPECT_EQ(rec.seen[0], "r" + std::to_string(high));
    // Only the high duplicate is closed here.
    EXPECT_EQ(plait_fd_close(high), 0);
}

/* A listener leaves the last descriptors of the table free: a connection
 * that would take one is closed at once (its peer sees the end), and
 * connections are accepted again once descriptors are free. */
TEST(FdLimits, ListenerLeavesTheLastDescriptorsFree)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = 512;
            setrlimit(RLIMIT_NOFILE, &lim);
            iotest::activate();
            if (plait_fd_tablesize() != 512)
                _exit(2);
            AcceptProbe probe;
            unsigned short port = 0;
            if (plait_fd_create_listener(&port, -1, AcceptProbe::onAccept, &probe) != 0)
                _exit(3);
            /* Fill the table up to 16 below its end: the client's socket and
             * the accepted one both land among the last 64. */
            std::vector<int> filler;
            for (;;) {
                // Fills the table in order until a descriptor of 496 or higher is taken. The next
                // free slots are then 497 and up.
                int f = dup(0);
                if (f < 0)
                    _exit(4);
                filler.push_back(f);
                if (f >= 512 - 16)
                    break;
            }
            RawSocketAt client(port);
            bool refused = client.s.atEnd(std::chrono::seconds(10));
            bool unseen = probe.fds.empty();
            for (int f : filler)
                close(f);
            RawSocketAt again(port);
            bool accepted = probe.sig.waitFor([&] { return probe.fds.size() == 1; });
            bool open = !again.s.atEnd(std::chrono::milliseconds(200));
            _exit(refused && unseen && accepted && open ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

/* The soft open-file limit a forked child starts with: start-up raises the
 * process's, the child gets back the one the program had, or the one the
 * program set itself since.  The child's shell prints it. */
TEST(FdLimits, ForkedChildrenStartWithTheProgramsLimit)
{
    struct Row {
        const char *name;
        rlim_t setSince; /* the soft limit the program sets after start-up; 0 none */
        // The soft limit the child shell must print.
        rlim_t child;
    } rows[] = {
        {"the limit the program had", 0, 256},
        {"a limit the program set since", 1000, 1000},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                struct rlimit lim;
                lim.rlim_cur = 256;
                lim.rlim_max = 4096;
                if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
                    _exit(2);
                iotest::activate();
                if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != 4096)
                    _exit(3);
                if (row.setSince != 0) {
                    // Only the soft limit is changed. The hard limit stays 4096.
                    lim.rlim_cur = row.setSince;
                    setrlimit(RLIMIT_NOFILE, &lim);
                }
                int out[2];
                if (pipe(out) != 0)
                    _exit(4);
                pid_t child = fork();
                if (child == 0) {
                    // The shell's standard output goes into the pipe.
                    dup2(out[1], 1);
                    execl("/bin/sh", "sh", "-c", "ulimit -Sn", (char *)nullptr);
                    // Reached only if execl fails.
                    _exit(127);
                }
                close(out[1]);
                std::string printed;
                char buf[64];
                ssize_t n;
                while ((n = read(out[0], buf, sizeof buf)) > 0)
                    printed.append(buf, (size_t)n);
                int status = 0;
                waitpid(child, &status, 0);
                bool same = printed == std::to_string(row.child) + "\n";
                if (!same)
                    fprintf(stderr, "child's limit: %s\n", printed.c_str());
                /* The program's own limit stays raised. */
                getrlimit(RLIMIT_NOFILE, &lim);
                _exit(same && lim.rlim_cur == (row.setSince ? row.setSince : 4096) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(FdTest, BlockingReadAndWrite)
{
    Pair pair;
    // The peer drains exactly 5 bytes and sends them back with "!" appended: 6 bytes.
    std::thread peer([&] {
        char buf[5];
        std::string got = drain(pair.b, 5);
        writeAll(pair.b, got + "!");
        (void)buf;
    });
    char out[] = "hello";
    // pair.a is nonblocking, yet the call must return 0 after all 5 bytes are sent.
    EXPECT_EQ(_pl_write_blocking(pair.a, out, 5), 0);
    char in[6];
    // 0 means all 6 requested bytes arrived.
    EXPECT_EQ(_pl_read_blocking(pair.a, in, 6), 0);
    EXPECT_EQ(std::string(in, 6), "hello!");
    peer.join();
    close(pair.b);
    pair.b = -1;
    // Once the peer has closed and no bytes are left, the blocking read reports -1.
    EXPECT_EQ(_pl_read_blocking(pair.a, in, 1), -1);
}

TEST(FdStrings, Helpers)
{
    struct Row {
        const char *text;
        char sep;
        const char *value;
        const char *rest;  // nullptr: none
    } rows[] = {
        {"tcp:udp", ':', "tcp", "udp"},
        {"tcp", ':', "tcp", nullptr},
        {"", ':', "", nullptr},
        {":x", ':', "", "x"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        std::string text = row.text;
        char *rest = nullptr, *value = nullptr;
        // Splits at the first separator. value is a freshly allocated copy, released below. rest
        // is the text after the separator, or null if there is none.
        _pl_get_next_value(&text[0], row.sep, &rest, &value);
        EXPECT_STREQ(value, row.value);
        if (row.rest)
            EXPECT_STREQ(rest, row.rest);
        else
            EXPECT_EQ(rest, nullptr);
        free(value);
    }
    unsigned char bytes[] = {0x00, 0x0f, 0x10, 0xab};
    char hex[9];
    // 4 bytes become 8 hex digits plus a terminator in the 9-byte buffer.
    _pl_hex_encode_byte_array(bytes, 4, hex);
    EXPECT_STREQ(hex, "000f10ab");
    unsigned char back[4];
    _pl_hex_decode_byte_array(hex, 4, back);
    EXPECT_EQ(memcmp(back, bytes, 4), 0);

    // With a space separator, the value after "port=" stops at the next space, so it is empty.
    char *v = _pl_find_attribute("port", " host=a port= 40 00 x", " ");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "");
    free(v);
    v = _pl_find_attribute("port", ",host=a,port=4000,x", ",");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "4000");
    free(v);
    // "por" does not match "port=", so the lookup finds nothing and returns null.
    EXPECT_EQ(_pl_find_attribute("por", ",port=4000", ","), nullptr);
}

}  // namespace
