/*
 * loopback.h: what tests use to play a peer on 127.0.0.1 and to wait for
 * states nobody signals:
 *
 *   - eventually(): checks a predicate until it holds or a monotonic
 *     deadline passes;
 *   - freeTcpPort(), freeUdpPort(): a port that was free a moment ago and
 *     that no bind to port 0 can be given meanwhile;
 *   - Bytes, be32(), append(): hand-built messages;
 *   - LoopbackSocket: a plain TCP socket on loopback, listening or
 *     connected, whose every wait is bounded.
 */
#ifndef QUORAL_TEST_LOOPBACK_H
#define QUORAL_TEST_LOOPBACK_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qtest {

/* Checks pred every millisecond until it holds or the limit passes; true
 * when it held. */
bool eventually(const std::function<bool()> &pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

/* A TCP port that was free on every address when asked (the programs
 * listen on every address, so a port another socket holds on any address,
 * one waiting out its close included, would not do); -1 when none.  It
 * lies outside the system's ephemeral range, so no socket that binds port 0
 * or connects takes it before the test uses it; successive calls in one
 * process give different ports. */
int freeTcpPort();
/* A UDP port free on this host a moment ago, chosen as freeTcpPort()
 * chooses; 0 when none. */
unsigned short freeUdpPort();

using Bytes = std::vector<unsigned char>;
/* v as four bytes, most significant first. */
Bytes be32(unsigned long v);
void append(Bytes &to, const Bytes &more);
void append(Bytes &to, const std::string &more);

/* A plain TCP socket on 127.0.0.1 playing a peer byte by byte.  Invalid
 * (fd() < 0) when it could not be made. */
class LoopbackSocket {
public:
    explicit LoopbackSocket(int fd = -1) : fd_(fd) {}
    ~LoopbackSocket() { reset(); }
    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;
    LoopbackSocket(LoopbackSocket &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    LoopbackSocket &operator=(LoopbackSocket &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }

    /* A listener on a free port, written through port. */
    static LoopbackSocket listenOn(unsigned short *port, int backlog = 16);
    /* A connection to port. */
    static LoopbackSocket connectTo(unsigned short port);

    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset();

    /* Waits (bounded) for a connection; an invalid socket when none came. */
    LoopbackSocket accept(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    /* Waits (bounded) for events; true when they came. */
    bool wait(short events, std::chrono::milliseconds limit);
    bool waitReadable(std::chrono::milliseconds limit);
    /* Sends every byte; false when the stream broke. */
    bool send(const Bytes &b) { return send(b.data(), b.size()); }
    bool send(const void *data, size_t n);
    /* Ends the writing half. */
    void endWrite();
    /* Reads exactly n bytes (bounded); fewer at end of stream or time-out. */
    Bytes read(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    /* Reads until the peer ends the stream (bounded); what came, and
     * through ended whether the end came. */
    Bytes readToEnd(std::chrono::milliseconds limit, bool *ended = nullptr);
    /* True when the peer has ended the stream, or reset it because bytes
     * it never read were left (bounded wait). */
    bool atEnd(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

private:
    int fd_;
};

}  // namespace qtest

#endif
