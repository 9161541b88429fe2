/*
 * bench_tcp_rsr: remote service requests between two processes over TCP
 * on 127.0.0.1, beside the same exchange over a raw socket pair.
 *
 * Two children are forked before this process activates the runtime: a
 * runtime server (attach listener on a free port) and a raw echo server.
 *
 *   round trip  a ping of n payload bytes, answered by a pong carrying the
 *               same bytes to a fixed reply startpoint (raw: a frame of an
 *               8-byte header and the payload, echoed back)
 *   stream      rounds of messages sent back to back, the round closed by
 *               an acknowledgement request the server answers with the
 *               number it received
 *
 * Times are microseconds on the monotonic clock; every wait is bounded.
 * Beside each case: the system calls per message that the runtime makes in
 * both processes (syscall_count.h says which are counted).
 */
#include "syscall_count.h"

#include "bench_common.h"
#include "bench_socket.h"
#include "bench_plait.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

using bench::Clock;

namespace {

constexpr size_t kMaxPayload = 1024 * 1024;

/* Handler ids of the runtime server's endpoint. */
enum {
    SERVER_HELLO = 0,
    SERVER_PING = 1,
    SERVER_SINK = 2,
    SERVER_ACK_REQUEST = 3,
    SERVER_CALLS_REQUEST = 4
};
/* Handler ids of this process's endpoint. */
enum { CLIENT_PONG = 0, CLIENT_ACK = 1 };
/* Raw frame kinds. */
enum { RAW_PING = 1, RAW_PONG = 2, RAW_SINK = 3, RAW_ACK_REQUEST = 4, RAW_ACK = 5 };

struct SizeCase {
    size_t bytes;
    int round_trips;
    int rounds;
    int per_round;
};

const SizeCase kCases[] = {
    {8, 20000, 200, 500},
    {64, 20000, 200, 500},
    {1024, 20000, 100, 500},
    {64 * 1024, 2000, 50, 40},
    {1024 * 1024, 200, 20, 10},
};

/* ---- small I/O helpers ------------------------------------------------------------------ */

void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

uint32_t get32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Blocking socket waits end after the wait limit (SO_RCVTIMEO/SO_SNDTIMEO). */
void boundSocket(int fd)
{
    struct timeval tv;
    tv.tv_sec = (time_t)bench::kWaitLimit.count();
    tv.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool recvAll(int fd, unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

/* Waits (bounded) until fd is readable; false at the deadline. */
bool awaitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, (int)std::min<long long>(left.count(), 1000));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

/* Reads the decimal port a child writes on its report pipe. */
unsigned short readPort(int fd)
{
    std::string text;
    auto deadline = Clock::now() + bench::kWaitLimit;
    char c;
    while (awaitReadable(fd, deadline) && read(fd, &c, 1) == 1 && c != '\n')
        text += c;
    long port = atol(text.c_str());
    if (port <= 0 || port > 65535)
        bench::fail("a server child reported no port");
    return (unsigned short)port;
}

void reportPort(int fd, unsigned short port)
{
    std::string text = std::to_string(port) + "\n";
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size())
        _exit(3);
}

/* Waits (bounded) for a child's exit; kills it after the limit. */
void reap(pid_t pid)
{
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        struct timespec nap = {0, 5 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
}

/* ---- the raw echo server (a child) -------------------------------------------------------- */

/* Serves one connection: echoes pings, counts sunk frames, answers
 * acknowledgement requests; ends at the end of the stream. */
void rawServe(int listener)
{
    if (!awaitReadable(listener, Clock::now() + bench::kWaitLimit))
        return;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        return;
    boundSocket(fd);
    std::vector<unsigned char> buf(4 * kMaxPayload);
    size_t have = 0;
    uint32_t sunk = 0;
    for (;;) {
        ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += (size_t)n;
        size_t at = 0;
        while (have - at >= 8) {
            unsigned char *frame = buf.data() + at;
            uint32_t len = get32(frame), kind = get32(frame + 4);
            if (len > kMaxPayload)
                return;
            if (have - at < 8 + len)
                break;
            if (kind == RAW_PING) {
                put32(frame + 4, RAW_PONG);
                if (!sendAll(fd, frame, 8 + len))
                    return;
            } else if (kind == RAW_SINK) {
                sunk++;
            } else if (kind == RAW_ACK_REQUEST) {
                unsigned char ack[12];
                put32(ack, 4);
                put32(ack + 4, RAW_ACK);
                put32(ack + 8, sunk);
                sunk = 0;
                if (!sendAll(fd, ack, sizeof ack))
                    return;
            }
            at += 8 + len;
        }
        memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
    }
    close(fd);
}

/* ---- the runtime server (a child) ------------------------------------------------------- */

struct plait_endpoint_s server_endpoint;
struct plait_startpoint_s server_reply;
std::atomic<bool> server_has_reply(false);
std::atomic<int> server_sunk(0);
std::vector<plait_byte_t> server_scratch(kMaxPayload);

int ignoreFault(void *, int)
{
    return 0;
}

int serverApprove(void *, char *, struct plait_startpoint_s *startpoint)
{
    return plait_startpoint_bind(startpoint, &server_endpoint);
}

void sendInt(struct plait_startpoint_s *to, int handler, int value, int inline_call)
{
    plait_buffer_t out;
    plait_buffer_init(&out, plait_sizeof_int(1), 0);
    plait_put_int(&out, &value, 1);
    plait_send_rsr(&out, to, handler, 1, inline_call);
}

void serverHello(struct plait_endpoint_s *, plait_buffer_t *buffer, int called_inline)
{
    if (server_has_reply.load())
        return;
    memset(&server_reply, 0, sizeof server_reply);
    if (plait_get_startpoint(buffer, &server_reply, 1) != 0)
        return;
    server_has_reply.store(true);
    sendInt(&server_reply, CLIENT_ACK, 0, called_inline);
}

void serverPing(struct plait_endpoint_s *, plait_buffer_t *buffer, int called_inline)
{
    int n = bench::getPayload(buffer, server_scratch);
    if (n < 0 || !server_has_reply.load())
        return;
    bench::sendPayload(&server_reply, CLIENT_PONG, server_scratch.data(), n, called_inline);
}

void serverSink(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    if (bench::getPayload(buffer, server_scratch) >= 0)
        server_sunk++;
}

void serverAckRequest(struct plait_endpoint_s *, plait_buffer_t *, int called_inline)
{
    if (server_has_reply.load())
        sendInt(&server_reply, CLIENT_ACK, server_sunk.exchange(0), called_inline);
}

/* Answers with the system calls counted in this process so far. */
void serverCallsRequest(struct plait_endpoint_s *, plait_buffer_t *, int called_inline)
{
    if (server_has_reply.load())
        sendInt(&server_reply, CLIENT_ACK, (int)bench::syscallsSoFar(), called_inline);
}

/* Runs the runtime server until the control pipe ends (bounded). */
int runtimeServe(int report_fd, int control_fd)
{
    static plait_handler_entry_t table[] = {
        {PLAIT_HANDLER_NON_THREADED, serverHello},
        {PLAIT_HANDLER_NON_THREADED, serverPing},
        {PLAIT_HANDLER_NON_THREADED, serverSink},
        {PLAIT_HANDLER_NON_THREADED, serverAckRequest},
        {PLAIT_HANDLER_NON_THREADED, serverCallsRequest},
    };
    if (!bench::activatePlait())
        return 2;
    plait_enable_fault_tolerance(ignoreFault, nullptr);
    if (!bench::initEndpoint(&server_endpoint, table))
        return 2;
    unsigned short port = 0;
    char *host = nullptr;
    if (plait_allow_attach(&port, &host, serverApprove, nullptr) != 0)
        return 2;
    reportPort(report_fd, port);
    /* Serve until the parent closes the control pipe, for at most a few
     * wait limits in all. */
    auto deadline = Clock::now() + 5 * bench::kWaitLimit;
    char c;
    while (awaitReadable(control_fd, deadline) && read(control_fd, &c, 1) > 0) {
    }
    if (server_has_reply.load())
        plait_startpoint_destroy(&server_reply);
    globus_module_deactivate(&plait_module);
    return 0;
}

/* ---- the client (this process) ------------------------------------------------------------ */

struct plait_endpoint_s client_endpoint;
bench::Counter pongs, acks;
std::atomic<int> last_ack(0);
std::vector<plait_byte_t> client_scratch(kMaxPayload);

void clientPong(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    if (bench::getPayload(buffer, client_scratch) >= 0)
        pongs.add();
}

void clientAck(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int v = 0;
    plait_get_int(buffer, &v, 1);
    last_ack.store(v);
    acks.add();
}

void sendPayload(struct plait_startpoint_s *to, int handler, std::vector<plait_byte_t> &payload,
                 int n)
{
    if (bench::sendPayload(to, handler, payload.data(), n, 0) != 0)
        bench::fail("a send failed");
}

/* How long a round trip's application thread watches for the pong before
 * it sleeps, in the _spin cases. */
constexpr std::chrono::microseconds kSpin(200);

/* spin: as Counter::awaitAtLeast (zero: the waiting thread sleeps at once
 * and the handler that counts the pong wakes it). */
bench::Stats runtimeRoundTrips(struct plait_startpoint_s *server, std::vector<plait_byte_t> &payload,
                               size_t bytes, int count, std::chrono::microseconds spin)
{
    std::vector<double> samples;
    samples.reserve((size_t)count);
    int warm = count / 20;
    for (int i = 0; i < warm + count; i++) {
        long target = pongs.value() + 1;
        auto start = Clock::now();
        sendPayload(server, SERVER_PING, payload, (int)bytes);
        pongs.awaitAtLeast(target, "pong", spin);
        if (i >= warm)
            samples.push_back(bench::microsSince(start));
    }
    return bench::summarize(samples);
}

bench::Rate runtimeStream(struct plait_startpoint_s *server, std::vector<plait_byte_t> &payload,
                          const SizeCase &c)
{
    std::vector<double> rounds;
    for (int r = -1; r < c.rounds; r++) {
        long target = acks.value() + 1;
        auto start = Clock::now();
        for (int j = 0; j < c.per_round; j++)
            sendPayload(server, SERVER_SINK, payload, (int)c.bytes);
        plait_buffer_t b;
        plait_buffer_init(&b, 0, 0);
        if (plait_send_rsr(&b, server, SERVER_ACK_REQUEST, 1, 0) != 0)
            bench::fail("a send failed");
        acks.awaitAtLeast(target, "acknowledgement");
        if (last_ack.load() != c.per_round)
            bench::fail("the server counted " + std::to_string(last_ack.load()) + " of " +
                        std::to_string(c.per_round) + " messages");
        if (r >= 0)
            rounds.push_back(bench::microsSince(start));
    }
    return bench::rateOf(rounds, (size_t)c.per_round, c.bytes);
}

/* The system calls the server has counted so far. */
long serverCalls(struct plait_startpoint_s *server)
{
    long target = acks.value() + 1;
    plait_buffer_t b;
    plait_buffer_init(&b, 0, 0);
    if (plait_send_rsr(&b, server, SERVER_CALLS_REQUEST, 1, 0) != 0)
        bench::fail("a send failed");
    acks.awaitAtLeast(target, "count of system calls");
    return (long)(unsigned int)last_ack.load();
}

/* Counts the system calls of both processes around a runtime case. */
class CallCount {
public:
    explicit CallCount(struct plait_startpoint_s *server)
        : server_(server), client_(bench::syscallsSoFar()), server_calls_(serverCalls(server))
    {
    }
    /* Per message, over the messages of the case. */
    double perMessage(long messages)
    {
        unsigned long client = bench::syscallsSoFar() - client_;
        long server = serverCalls(server_) - server_calls_;
        return messages > 0 ? (double)((long)client + server) / (double)messages : 0.0;
    }

private:
    struct plait_startpoint_s *server_;
    unsigned long client_;
    long server_calls_;
};

int rawConnect(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = bench::loopbackAddress(port);
    if (fd < 0)
        bench::fail("no socket");
    boundSocket(fd);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
        bench::fail("the raw server took no connection");
    return fd;
}

/* Frames the payload (a copy, as a runtime put makes) and sends it. */
void rawSend(int fd, std::vector<unsigned char> &frame, const std::vector<plait_byte_t> &payload,
             size_t bytes, uint32_t kind)
{
    if (frame.size() < 8 || bytes > frame.size() - 8 || bytes > payload.size())
        bench::fail("a payload larger than its frame");
    put32(frame.data(), (uint32_t)bytes);
    put32(frame.data() + 4, kind);
    memcpy(frame.data() + 8, payload.data(), bytes);
    if (!sendAll(fd, frame.data(), 8 + bytes))
        bench::fail("a raw send failed");
}

/* Reads one frame into scratch; its kind. */
uint32_t rawReceive(int fd, std::vector<unsigned char> &scratch)
{
    unsigned char head[8];
    if (!recvAll(fd, head, 8))
        bench::fail("no raw reply within the wait limit");
    uint32_t len = get32(head);
    if (len > scratch.size() || !recvAll(fd, scratch.data(), len))
        bench::fail("a bad raw reply");
    return get32(head + 4);
}

bench::Stats rawRoundTrips(int fd, std::vector<plait_byte_t> &payload, size_t bytes, int count)
{
    std::vector<unsigned char> frame(8 + kMaxPayload), scratch(kMaxPayload);
    std::vector<double> samples;
    samples.reserve((size_t)count);
    int warm = count / 20;
    for (int i = 0; i < warm + count; i++) {
        auto start = Clock::now();
        rawSend(fd, frame, payload, bytes, RAW_PING);
        if (rawReceive(fd, scratch) != RAW_PONG)
            bench::fail("a raw reply of another kind");
        if (i >= warm)
            samples.push_back(bench::microsSince(start));
    }
    return bench::summarize(samples);
}

bench::Rate rawStream(int fd, std::vector<plait_byte_t> &payload, const SizeCase &c)
{
    std::vector<unsigned char> frame(8 + kMaxPayload), scratch(kMaxPayload);
    std::vector<double> rounds;
    for (int r = -1; r < c.rounds; r++) {
        auto start = Clock::now();
        for (int j = 0; j < c.per_round; j++)
            rawSend(fd, frame, payload, c.bytes, RAW_SINK);
        unsigned char request[8];
        put32(request, 0);
        put32(request + 4, RAW_ACK_REQUEST);
        if (!sendAll(fd, request, sizeof request))
            bench::fail("a raw send failed");
        if (rawReceive(fd, scratch) != RAW_ACK || get32(scratch.data()) != (uint32_t)c.per_round)
            bench::fail("a bad raw acknowledgement");
        if (r >= 0)
            rounds.push_back(bench::microsSince(start));
    }
    return bench::rateOf(rounds, (size_t)c.per_round, c.bytes);
}

pid_t forkServer(int *report_fd, int *control_fd, bool runtime)
{
    int report[2], control[2];
    if (pipe(report) != 0 || pipe(control) != 0)
        bench::fail("no pipe");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        bench::fail("no fork");
    if (pid == 0) {
        close(report[0]);
        close(control[1]);
        int rc = 0;
        if (runtime) {
            rc = runtimeServe(report[1], control[0]);
        } else {
            unsigned short port = 0;
            int listener = bench::loopbackListener(&port);
            if (listener < 0)
                _exit(2);
            reportPort(report[1], port);
            rawServe(listener);
        }
        _exit(rc);
    }
    close(report[1]);
    close(control[0]);
    *report_fd = report[0];
    *control_fd = control[1];
    return pid;
}

}  // namespace

int main(int argc, char **argv)
{
    /* An optional argument runs only the cases whose name contains it. */
    std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const std::string &name) { return name.find(only) != std::string::npos; };
    signal(SIGPIPE, SIG_IGN);
    /* Both servers are forked before this process starts any thread. */
    int raw_report, raw_control, rt_report, rt_control;
    pid_t raw_pid = forkServer(&raw_report, &raw_control, false);
    pid_t rt_pid = forkServer(&rt_report, &rt_control, true);
    unsigned short raw_port = readPort(raw_report);
    unsigned short rt_port = readPort(rt_report);

    if (!bench::activatePlait())
        bench::fail("activation");
    plait_enable_fault_tolerance(ignoreFault, nullptr);
    static plait_handler_entry_t table[] = {
        {PLAIT_HANDLER_NON_THREADED, clientPong},
        {PLAIT_HANDLER_NON_THREADED, clientAck},
    };
    if (!bench::initEndpoint(&client_endpoint, table))
        bench::fail("no endpoint");

    std::string url = "x-plait://127.0.0.1:" + std::to_string(rt_port) + "/";
    struct plait_startpoint_s server;
    memset(&server, 0, sizeof server);
    if (plait_attach(&url[0], &server) != 0)
        bench::fail("attach to " + url);
    /* Hand the server a reply startpoint and await its acknowledgement,
     * which also opens both connections. */
    struct plait_startpoint_s mine;
    plait_startpoint_bind(&mine, &client_endpoint);
    plait_buffer_t hello;
    plait_buffer_init(&hello, plait_sizeof_startpoint(&mine, 1), 0);
    plait_put_startpoint_transfer(&hello, &mine, 1);
    if (plait_send_rsr(&hello, &server, SERVER_HELLO, 1, 0) != 0)
        bench::fail("hello");
    acks.awaitAtLeast(1, "hello acknowledgement");
    plait_startpoint_destroy(&mine);

    int raw_fd = rawConnect(raw_port);
    std::vector<plait_byte_t> payload(kMaxPayload);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (plait_byte_t)(i * 31 + 7);

    printf("TCP on 127.0.0.1, two processes; times in microseconds\n");
    printf("plait: plait_send_rsr to a startpoint, handler in the other process answers;\n");
    printf("       the sending thread sleeps until the pong's handler wakes it (rtt_*),\n");
    printf("       or first watches for the pong for up to %lld us (rtt_*_spin)\n",
           (long long)kSpin.count());
    printf("raw:   length-prefixed frame on a TCP socket pair (TCP_NODELAY), echoed back\n\n");
    bench::latencyHeader("plait", "raw", true);
    for (const SizeCase &c : kCases) {
        std::string name = "rtt_" + bench::sizeName(c.bytes);
        if (!wanted(name))
            continue;
        /* Two messages per round trip, the warm-up included. */
        long messages = 2L * (c.round_trips + c.round_trips / 20);
        auto measure = [&](std::chrono::microseconds spin, double *per_message) {
            CallCount calls(&server);
            bench::Stats s = runtimeRoundTrips(&server, payload, c.bytes, c.round_trips, spin);
            *per_message = calls.perMessage(messages);
            return s;
        };
        double sleeping_calls, spinning_calls;
        bench::Stats sleeping = measure(std::chrono::microseconds(0), &sleeping_calls);
        bench::Stats spinning = measure(kSpin, &spinning_calls);
        bench::Stats base = rawRoundTrips(raw_fd, payload, c.bytes, c.round_trips);
        bench::latencyLine(name, sleeping, base, sleeping_calls);
        bench::latencyLine(name + "_spin", spinning, base, spinning_calls);
    }
    printf("\n");
    bench::rateHeader("plait", "raw", true);
    for (const SizeCase &c : kCases) {
        if (!wanted("stream_" + bench::sizeName(c.bytes)))
            continue;
        CallCount calls(&server);
        bench::Rate sys = runtimeStream(&server, payload, c);
        /* Each round, the warm-up one included: its messages, the request
         * and the acknowledgement. */
        double per_message = calls.perMessage((long)(c.rounds + 1) * (c.per_round + 2));
        bench::Rate base = rawStream(raw_fd, payload, c);
        bench::rateLine("stream_" + bench::sizeName(c.bytes), sys, base, per_message);
    }

    close(raw_fd);
    close(raw_control);
    plait_startpoint_destroy(&server);
    close(rt_control);
    reap(raw_pid);
    reap(rt_pid);
    plait_endpoint_destroy(&client_endpoint);
    globus_module_deactivate(&plait_module);
    return 0;
}
