/*
 * The UDP module: the fragmenter and the assembler as pure units over
 * synthetic datagrams, endpoints fed by raw sockets (interleaved senders,
 * short and oversized datagrams, hostile senders' partial messages),
 * messages round the loopback device, the sockets' lifetimes, the size
 * limit, two runtime processes exchanging messages, and multicast across
 * two network namespaces joined by a veth pair.
 */
#include "io_support.h"
#include "quoral_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <string>

using iotest::append;
using iotest::be32;
using iotest::Bytes;
using iotest::Sink;

namespace {

/* A message of size bytes in format 1 for handler 0 of the endpoint named
 * by liba, carrying payload as an int count and the bytes (the header is
 * 16 bytes, the payload takes the rest). */
Bytes handlerMessage(const Bytes &liba, const std::string &payload)
{
    Bytes m = {1};
    append(m, be32(16 + 4 + payload.size()));
    m.push_back(4);
    append(m, liba);
    m.insert(m.end(), {1, 0});
    append(m, be32(0));
    append(m, be32(payload.size()));
    append(m, payload);
    return m;
}

/* A payload of n recognisable bytes (a run of 26 letters repeated: made by
 * copies, since the largest is 64 MiB). */
std::string pattern(size_t n, int seed)
{
    std::string p(n, '\0');
    for (size_t i = 0; i < n && i < 26; i++)
        p[i] = (char)('a' + (i * 7 + (size_t)seed) % 26);
    for (size_t have = 26; have < n; have *= 2)
        memcpy(&p[have], p.data(), std::min(have, n - have));
    return p;
}

/* The datagrams the fragmenter makes of message under number. */
std::vector<Bytes> fragments(const Bytes &message, unsigned number)
{
    std::vector<Bytes> out;
    Bytes room(PL_UDP_HEADER_SIZE);
    append(room, message);
    auto emit = [](void *arg, const plait_byte_t *d, size_t n) {
        ((std::vector<Bytes> *)arg)->push_back(Bytes(d, d + n));
        return 0;
    };
    EXPECT_EQ(_pl_pr_udp_fragment(room.data() + PL_UDP_HEADER_SIZE, message.size(), number, emit,
                                  &out),
              0);
    return out;
}

/* Feeds datagrams to one assembly that may hold room bytes; the messages
 * it completes. */
std::vector<Bytes> assemble(pl_udp_assembly_t *a, const std::vector<Bytes> &datagrams,
                            unsigned long room = PL_UDP_MAX_MESSAGE)
{
    std::vector<Bytes> done;
    for (const Bytes &d : datagrams) {
        plait_byte_t *m = nullptr;
        unsigned long size = 0, storage = 0;
        if (_pl_pr_udp_assemble(a, d.data(), d.size(), room, &m, &size, &storage)) {
            EXPECT_GE(storage, size);
            done.push_back(Bytes(m, m + size));
            free(m);
        }
    }
    return done;
}

TEST(UdpFragments, CutsMessagesIntoNumberedDatagrams)
{
    struct Row {
        const char *name;
        size_t size;
        unsigned number;
        std::vector<size_t> lengths;
    } rows[] = {
        {"one full datagram", 1020, 0, {1024}},
        {"one byte over", 1021, 7, {1024, 5}},
        {"three datagrams", 2500, 0x1ff, {1024, 1024, 464}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes message(row.size);
        for (size_t i = 0; i < row.size; i++)
            message[i] = (plait_byte_t)(i * 13);
        std::vector<Bytes> d = fragments(message, row.number);
        ASSERT_EQ(d.size(), row.lengths.size());
        Bytes joined;
        for (size_t i = 0; i < d.size(); i++) {
            EXPECT_EQ(d[i].size(), row.lengths[i]);
            EXPECT_EQ(d[i][0], row.number & 0xff);
            EXPECT_EQ(Bytes(d[i].begin() + 1, d[i].begin() + 4),
                      (Bytes{0, 0, (plait_byte_t)i}));
            joined.insert(joined.end(), d[i].begin() + 4, d[i].end());
        }
        EXPECT_EQ(joined, message);
    }
}

TEST(UdpFragments, LimitsAndErrors)
{
    int calls = 0;
    auto count = [](void *arg, const plait_byte_t *, size_t) {
        ++*(int *)arg;
        return 0;
    };
    Bytes room(PL_UDP_HEADER_SIZE + 8);
    EXPECT_EQ(_pl_pr_udp_fragment(room.data() + 4, 0, 0, count, &calls), -1);
    EXPECT_EQ(_pl_pr_udp_fragment(room.data() + 4, PL_UDP_MAX_MESSAGE + 1, 0, count, &calls), -1);
    EXPECT_EQ(calls, 0);

    /* An error ends the message at the fragment that failed. */
    auto failSecond = [](void *arg, const plait_byte_t *, size_t) {
        return ++*(int *)arg == 2 ? ENOBUFS : 0;
    };
    Bytes big(PL_UDP_HEADER_SIZE + 3000);
    EXPECT_EQ(_pl_pr_udp_fragment(big.data() + 4, 3000, 0, failSecond, &calls), ENOBUFS);
    EXPECT_EQ(calls, 2);
}

/* Feeds each datagram to an assembly as it is made, noting one header. */
struct Relay {
    pl_udp_assembly_t assembly;
    size_t datagrams = 0;
    Bytes header65536;
    std::vector<Bytes> done;
    static int emit(void *arg, const plait_byte_t *d, size_t n)
    {
        Relay *r = (Relay *)arg;
        if (r->datagrams++ == 65536)
            r->header65536 = Bytes(d, d + 4);
        std::vector<Bytes> got = assemble(&r->assembly, {Bytes(d, d + n)});
        r->done.insert(r->done.end(), got.begin(), got.end());
        return 0;
    }
};

TEST(UdpFragments, TheLargestMessageUsesTheThirdIndexByteAndAssemblesWhole)
{
    /* 65,794 fragments: past 65,536 a 16-bit index would wrap to 0. */
    Bytes room(PL_UDP_HEADER_SIZE);
    append(room, handlerMessage(Bytes{0, 0, 0, 1}, pattern(PL_UDP_MAX_MESSAGE - 20, 3)));
    ASSERT_EQ(room.size() - PL_UDP_HEADER_SIZE, PL_UDP_MAX_MESSAGE);
    Bytes original(room.begin() + PL_UDP_HEADER_SIZE, room.end());
    Relay relay;
    memset(&relay.assembly, 0, sizeof relay.assembly);
    /* The headers overwrite the room as they go; original keeps the bytes. */
    ASSERT_EQ(_pl_pr_udp_fragment(room.data() + PL_UDP_HEADER_SIZE, PL_UDP_MAX_MESSAGE, 5,
                                  Relay::emit, &relay),
              0);
    EXPECT_EQ(relay.datagrams, (PL_UDP_MAX_MESSAGE + 1019) / 1020);
    EXPECT_EQ(relay.header65536, (Bytes{5, 1, 0, 0}));
    ASSERT_EQ(relay.done.size(), 1u);
    EXPECT_TRUE(relay.done[0] == original);
    _pl_pr_udp_assembly_clear(&relay.assembly);
}

TEST(UdpAssembly, ReassemblesOnlyWholeOrderedMessages)
{
    Bytes liba = {0, 0, 0, 1};
    Bytes a = handlerMessage(liba, pattern(2500, 1));   /* 3 fragments */
    Bytes b = handlerMessage(liba, pattern(9000, 2));   /* 9 fragments: storage grows */
    Bytes c = handlerMessage(liba, pattern(100, 3));    /* 1 fragment */
    std::vector<Bytes> fa = fragments(a, 1), fb = fragments(b, 2), fc = fragments(c, 1);
    Bytes empty, shortOne = {1, 0, 0, 1}, oversized(PL_UDP_DATAGRAM_MAX + 1, 0);
    Bytes cutLast = Bytes(fa[2].begin(), fa[2].end() - 1);
    struct Row {
        const char *name;
        std::vector<Bytes> datagrams;
        std::vector<Bytes> expected;
        unsigned long room = PL_UDP_MAX_MESSAGE;
    } rows[] = {
        {"in order", {fa[0], fa[1], fa[2]}, {a}},
        {"single fragment", {fc[0]}, {c}},
        {"long message", fb, {b}},
        {"lost middle", {fa[0], fa[2]}, {}},
        {"duplicated", {fa[0], fa[1], fa[1], fa[2]}, {}},
        {"out of order", {fa[0], fa[2], fa[1]}, {}},
        {"another message's fragment", {fa[0], fb[1], fa[1], fa[2]}, {}},
        {"a new first fragment restarts", {fb[0], fb[1], fa[0], fa[1], fa[2]}, {a}},
        {"lost last, next message whole", {fa[0], fa[1], fc[0]}, {c}},
        {"short and oversized datagrams leave it be",
         {fa[0], empty, shortOne, oversized, fa[1], fa[2]},
         {a}},
        {"a cut last fragment", {fa[0], fa[1], cutLast, fa[2]}, {}},
        {"two in a row", {fa[0], fa[1], fa[2], fc[0]}, {a, c}},
        {"room for the whole message", fb, {b}, (unsigned long)b.size()},
        {"room short of the message", fb, {}, (unsigned long)b.size() - 1},
        {"room short of the first piece", {fa[0], fa[1], fa[2]}, {}, 1000},
        {"a dropped long message, then a short one", {fb[0], fb[8], fc[0]}, {c}, 8192},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        pl_udp_assembly_t s;
        memset(&s, 0, sizeof s);
        std::vector<Bytes> done = assemble(&s, row.datagrams, row.room);
        EXPECT_TRUE(done == row.expected) << done.size() << " messages";
        EXPECT_LE(s.storage_size, row.room);
        /* Storage is held only while a message is being assembled. */
        if (!s.collecting) {
            EXPECT_EQ(s.storage, nullptr);
            EXPECT_EQ(s.storage_size, 0u);
        }
        _pl_pr_udp_assembly_clear(&s);
    }
}

TEST(UdpAssembly, RefusesHostileFirstFragments)
{
    Bytes good = handlerMessage(Bytes{0, 0, 0, 1}, pattern(40, 4));
    auto first = [](const Bytes &piece) {
        Bytes d(4 + piece.size(), 0); /* header 0, 0, 0, 0, then the piece */
        std::copy(piece.begin(), piece.end(), d.begin() + 4);
        return d;
    };
    Bytes eightHigh = {2, 0, 0, 0, 1, 0, 0, 0, 40}; /* format 2: 8-byte length over 32 bits */
    eightHigh.resize(40, 0);
    struct Row {
        const char *name;
        Bytes datagram;
    } rows[] = {
        {"format above 6", first(Bytes{7, 0, 0, 0, 40})},
        {"length below the smallest message", first(Bytes{1, 0, 0, 0, 5, 0, 0, 0})},
        {"length above the limit", first(Bytes{1, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0})},
        {"about 4 GB", first(Bytes{1, 0xff, 0xff, 0xff, 0xf0, 0, 0, 0})},
        {"too short for the length", first(Bytes{1, 0, 0})},
        {"8-byte length beyond 32 bits", first(eightHigh)},
        {"first piece longer than the message",
         first(Bytes{1, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        pl_udp_assembly_t s;
        memset(&s, 0, sizeof s);
        EXPECT_TRUE(assemble(&s, {row.datagram}).empty());
        /* The sender's next message still comes through. */
        std::vector<Bytes> done = assemble(&s, fragments(good, 1));
        ASSERT_EQ(done.size(), 1u);
        EXPECT_TRUE(done[0] == good);
        _pl_pr_udp_assembly_clear(&s);
    }
}

/* ---- endpoints ------------------------------------------------------------------ */

/* A datagram socket on 127.0.0.1 playing a peer. */
struct RawUdp {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ~RawUdp() { close(fd); }
    bool send(unsigned short port, const Bytes &d)
    {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return sendto(fd, d.data(), d.size(), 0, (struct sockaddr *)&a, sizeof a) ==
               (ssize_t)d.size();
    }
    /* Binds to a free port of loopback: the port, or 0. */
    unsigned short bindLoopback()
    {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr *)&a, &len) != 0)
            return 0;
        return ntohs(a.sin_port);
    }
};

/* The UDP entry of a descriptor: port, time-to-live and host text. */
struct UdpEntry {
    int fd = -1;
    unsigned short port = 0;
    int ttl = 0;
    std::string host;
    int length = 0;
};

UdpEntry udpEntry(plait_mi_proto_t *mi)
{
    UdpEntry e;
    const plait_byte_t *d = mi->array;
    int at = 4;
    while (at < mi->size && d[at])
        at++;
    at++;
    while (at + 4 <= mi->size) {
        int type = (d[at] << 8) | d[at + 1], len = (d[at + 2] << 8) | d[at + 3];
        const plait_byte_t *p = d + at + 4;
        if (type == PLAIT_PROTO_TYPE_UDP && len >= 13) {
            e.fd = (int)((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
            e.port = (unsigned short)((p[6] << 8) | p[7]);
            e.ttl = (int)(int32_t)(((uint32_t)p[8] << 24) | (p[9] << 16) | (p[10] << 8) | p[11]);
            e.host = std::string((const char *)p + 12);
            e.length = len;
        }
        at += 4 + len;
    }
    return e;
}

int openDescriptors()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir && readdir(dir))
        n++;
    if (dir)
        closedir(dir);
    return n;
}

int sendPayload(struct plait_startpoint_s *sp, const std::string &payload)
{
    plait_buffer_t buf;
    int n = (int)payload.size();
    plait_buffer_init(&buf, plait_sizeof_int(1) + plait_sizeof_byte(n), 0);
    plait_put_int(&buf, &n, 1);
    plait_put_byte(&buf, (plait_byte_t *)payload.data(), n);
    return plait_send_rsr(&buf, sp, 0, 1, 0);
}

class UdpTest : public ::testing::Test {
protected:
    void SetUp() override { iotest::activate(); }
};

TEST_F(UdpTest, DescriptorEntriesNameTheSockets)
{
    /* Only endpoints that ask for UDP have an entry: the process's own
     * descriptor has none. */
    EXPECT_EQ(udpEntry(_pl_my_mi_proto).length, 0);
    Sink unicast(false, PLAIT_PROTO_TYPE_UDP);
    ASSERT_TRUE(unicast.made);
    UdpEntry u = udpEntry(unicast.endpoint.mi_proto);
    EXPECT_GT(u.port, 0);
    EXPECT_EQ(u.ttl, 0);
    EXPECT_EQ(u.host, ""); /* the descriptor's own host name serves */
    EXPECT_EQ(u.length, 13);

    char group[] = "239.255.77.1";
    plait_udp_proto_info_t info = {41999, 300, group};
    Sink member(false, PLAIT_PROTO_TYPE_UDP, &info);
    ASSERT_TRUE(member.made);
    UdpEntry m = udpEntry(member.endpoint.mi_proto);
    EXPECT_EQ(m.port, 41999);
    EXPECT_EQ(m.ttl, 300);
    EXPECT_EQ(m.host, group);
    EXPECT_EQ(m.length, 13 + (int)strlen(group));

    /* The receiving sockets (the entry's number names them in this
     * process): buffer sizes asked for, non-blocking, and for the group
     * port sharing, no loop-back and only the group's own datagrams. */
    auto option = [](int fd, int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        getsockopt(fd, level, name, &v, &len);
        return len == 1 ? (int)*(unsigned char *)&v : v;
    };
    for (const UdpEntry *e : {&u, &m}) {
        bool multicast = e == &m;
        SCOPED_TRACE(multicast ? "multicast" : "unicast");
        EXPECT_GE(option(e->fd, SOL_SOCKET, SO_SNDBUF), 9000);
        EXPECT_GE(option(e->fd, SOL_SOCKET, SO_RCVBUF), 18032);
        EXPECT_TRUE(fcntl(e->fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(option(e->fd, SOL_SOCKET, SO_REUSEPORT), multicast ? 1 : 0);
        if (multicast) {
            EXPECT_EQ(option(e->fd, IPPROTO_IP, IP_MULTICAST_LOOP), 0);
            EXPECT_EQ(option(e->fd, IPPROTO_IP, IP_MULTICAST_ALL), 0);
        }
    }

    /* Not a group: no endpoint. */
    char notGroup[] = "192.0.2.9";
    plait_udp_proto_info_t bad = {41999, 1, notGroup};
    Sink refused(false, PLAIT_PROTO_TYPE_UDP, &bad);
    EXPECT_FALSE(refused.made);
}

TEST_F(UdpTest, MessagesGoRoundTheLoopbackDevice)
{
    Sink sink(false, PLAIT_PROTO_TYPE_UDP);
    ASSERT_TRUE(sink.made);
    struct plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &sink.endpoint);
    /* Sizes around one datagram and the 8192-byte storage, up to 12 KB
     * (the receive buffer holds a burst that long). */
    std::vector<size_t> sizes = {0, 1, 996, 997, 8168, 8169, 12000};
    for (size_t i = 0; i < sizes.size(); i++) {
        SCOPED_TRACE(sizes[i]);
        ASSERT_EQ(sendPayload(&sp, pattern(sizes[i], (int)i)), 0);
        ASSERT_TRUE(sink.waitPayloads(i + 1));
        EXPECT_TRUE(sink.payloadsNow()[i] == pattern(sizes[i], (int)i));
    }
    EXPECT_EQ(plait_startpoint_test(&sp), 0);
    plait_startpoint_destroy(&sp);
}

TEST_F(UdpTest, SendersAreAssembledApartAndShortDatagramsDropped)
{
    Sink sink(false, PLAIT_PROTO_TYPE_UDP);
    ASSERT_TRUE(sink.made);
    unsigned short port = udpEntry(sink.endpoint.mi_proto).port;
    Bytes liba = sink.liba();
    std::string pa = pattern(2500, 1), pb = pattern(2200, 2);
    /* Both senders number their first message 0. */
    std::vector<Bytes> fa = fragments(handlerMessage(liba, pa), 0);
    std::vector<Bytes> fb = fragments(handlerMessage(liba, pb), 0);
    RawUdp a, b;
    for (size_t i = 0; i < 3; i++) {
        ASSERT_TRUE(a.send(port, fa[i]));
        ASSERT_TRUE(b.send(port, fb[i]));
    }
    ASSERT_TRUE(sink.waitPayloads(2));
    std::vector<std::string> got = sink.payloadsNow();
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              (std::multiset<std::string>{pa, pb}));

    /* An empty, a short and an oversized datagram close nothing. */
    ASSERT_TRUE(a.send(port, Bytes{}));
    ASSERT_TRUE(a.send(port, Bytes{0, 0, 0}));
    ASSERT_TRUE(a.send(port, Bytes(PL_UDP_DATAGRAM_MAX + 1, 0)));
    std::string pc = pattern(10, 3);
    ASSERT_TRUE(a.send(port, fragments(handlerMessage(liba, pc), 1)[0]));
    ASSERT_TRUE(sink.waitPayloads(3));
    EXPECT_EQ(sink.payloadsNow()[2], pc);
}

TEST_F(UdpTest, SocketsCloseWhenTheirLastUserGoes)
{
    int before = openDescriptors();
    auto *sink = new Sink(false, PLAIT_PROTO_TYPE_UDP);
    ASSERT_TRUE(sink->made);
    /* The receiving socket, and the sending socket of its descriptor. */
    EXPECT_EQ(openDescriptors(), before + 2);
    struct plait_startpoint_s sp, copy;
    plait_startpoint_bind(&sp, &sink->endpoint);
    plait_startpoint_copy(&copy, &sp);
    delete sink;
    EXPECT_EQ(openDescriptors(), before + 1);
    plait_startpoint_destroy(&sp);
    EXPECT_EQ(openDescriptors(), before + 1);
    plait_startpoint_destroy(&copy);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(UdpTest, EndpointsDestroyedWhileTheirDatagramsArrive)
{
    /* The handler thread may be about to read a socket that another thread
     * closes: its record must outlive that read (the sanitizer build shows
     * a late free). */
    RawUdp peer;
    for (int round = 0; round < 100; round++) {
        auto *sink = new Sink(false, PLAIT_PROTO_TYPE_UDP);
        ASSERT_TRUE(sink->made);
        unsigned short port = udpEntry(sink->endpoint.mi_proto).port;
        Bytes datagram = fragments(handlerMessage(sink->liba(), "x"), 0)[0];
        for (int i = 0; i < 5; i++)
            peer.send(port, datagram);
        delete sink;
    }
}

TEST_F(UdpTest, AnOverLongMessageIsRefusedAndTheDestinationStaysUsable)
{
    Sink sink(false, PLAIT_PROTO_TYPE_UDP);
    ASSERT_TRUE(sink.made);
    struct plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &sink.endpoint);
    EXPECT_EQ(sendPayload(&sp, std::string(PL_UDP_MAX_MESSAGE, 'x')), -1);
    EXPECT_EQ(plait_startpoint_test(&sp), 0);
    ASSERT_EQ(sendPayload(&sp, "after"), 0);
    ASSERT_TRUE(sink.waitPayloads(1));
    EXPECT_EQ(sink.payloadsNow()[0], "after");
    plait_startpoint_destroy(&sp);
}

TEST_F(UdpTest, TwoProcessesExchangeMessages)
{
    qtest::TempDir dir;
    qtest::Program peer(PLAIT_UDP_PEER_PATH, {"echo"}, dir.path());
    ASSERT_TRUE(peer.started());
    std::string line = peer.waitForLine("sp ");
    ASSERT_FALSE(line.empty());
    std::string hex = line.substr(3);
    Bytes form(hex.size() / 2);
    _pl_hex_decode_byte_array(hex.c_str(), (int)form.size(), form.data());
    ASSERT_FALSE(form.empty());
    struct plait_startpoint_s remote;
    plait_byte_t *cursor = form.data() + 1;
    ASSERT_EQ(_pl_startpoint_get_bounded(&cursor, form.data() + form.size(), &remote, 1, form[0]),
              0);

    Sink sink(false, PLAIT_PROTO_TYPE_UDP);
    ASSERT_TRUE(sink.made);
    std::vector<size_t> sizes = {4, 1500, 11000};
    for (size_t i = 0; i < sizes.size(); i++) {
        SCOPED_TRACE(sizes[i]);
        std::string payload = pattern(sizes[i], (int)i + 5);
        struct plait_startpoint_s mine;
        plait_startpoint_bind(&mine, &sink.endpoint);
        plait_buffer_t buf;
        int n = (int)payload.size();
        plait_buffer_init(&buf,
                          plait_sizeof_int(1) + plait_sizeof_byte(n) +
                              plait_sizeof_startpoint(&mine, 1),
                          0);
        plait_put_int(&buf, &n, 1);
        plait_put_byte(&buf, (plait_byte_t *)payload.data(), n);
        plait_put_startpoint_transfer(&buf, &mine, 1);
        ASSERT_EQ(plait_send_rsr(&buf, &remote, 0, 1, 0), 0);
        EXPECT_EQ(peer.waitForLine("got "), "got " + std::to_string(n));
        ASSERT_TRUE(sink.waitPayloads(i + 1));
        EXPECT_TRUE(sink.payloadsNow()[i] == payload);
    }
    EXPECT_EQ(plait_startpoint_test(&remote), 0);
    peer.closeInput();
    EXPECT_EQ(peer.waitForLine("count "), "count 3");
    EXPECT_EQ(peer.wait(), 0);
    plait_startpoint_destroy(&remote);
}

/* Piece index of a message that claims the largest length a sender may
 * send, numbered 9. */
Bytes claimingPiece(unsigned long index)
{
    Bytes d = {9, (plait_byte_t)(index >> 16), (plait_byte_t)(index >> 8), (plait_byte_t)index};
    Bytes piece(PL_UDP_PIECE_MAX, 'h');
    if (index == 0) {
        Bytes head = {1};
        append(head, be32(PL_UDP_MAX_MESSAGE));
        std::copy(head.begin(), head.end(), piece.begin());
    }
    append(d, piece);
    return d;
}

/* Child of HostileSendersHoldLittleAndNotForLong: 16 senders each claim
 * the largest message against a bound of 256 KiB.  0 when the partial
 * messages stayed within the bound, were freed when dropped and when left
 * idle, and a message still came through after them. */
int hostileSenders()
{
    const unsigned long limit = 256 * 1024;
    setenv("PLAIT_UDP_PARTIAL_LIMIT", std::to_string(limit).c_str(), 1);
    if (globus_module_activate(&plait_module) != GLOBUS_SUCCESS)
        return 1;
    Sink sink(false, PLAIT_PROTO_TYPE_UDP);
    if (!sink.made)
        return 2;
    UdpEntry entry = udpEntry(sink.endpoint.mi_proto);
    /* Read (and so taken apart, under the module's lock) once the socket
     * holds nothing; paced so, no datagram is lost to its buffer. */
    auto send = [&](RawUdp &from, const Bytes &d) {
        int queued = 1;
        return from.send(entry.port, d) &&
               iotest::eventually([&] {
                   return ioctl(entry.fd, FIONREAD, &queued) == 0 && queued == 0;
               });
    };
    std::vector<RawUdp> senders(16);
    unsigned long peak = 0;
    for (unsigned long piece = 0; piece < 40; piece++) {
        for (RawUdp &s : senders)
            if (!send(s, claimingPiece(piece)))
                return 3;
        peak = std::max(peak, _pl_pr_udp_partial_bytes());
    }
    if (peak == 0 || peak > limit)
        return 10 + (int)(peak / 1024 / 1024); /* 10: none held; above: MiB held */
    /* A fragment out of order drops each message and its storage. */
    for (RawUdp &s : senders)
        if (!send(s, claimingPiece(1000)))
            return 4;
    if (_pl_pr_udp_partial_bytes() != 0)
        return 5;
    /* Messages left unfinished go after a few seconds without traffic. */
    for (RawUdp &s : senders)
        for (unsigned long piece = 0; piece < 3; piece++)
            if (!send(s, claimingPiece(piece)))
                return 6;
    if (_pl_pr_udp_partial_bytes() == 0)
        return 7;
    if (!iotest::eventually([] { return _pl_pr_udp_partial_bytes() == 0; }))
        return 8;
    struct plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &sink.endpoint);
    std::string after = pattern(12000, 9);
    if (sendPayload(&sp, after) != 0 || !sink.waitPayloads(1) || sink.payloadsNow()[0] != after)
        return 9;
    plait_startpoint_destroy(&sp);
    return 0;
}

TEST(UdpEndpoints, HostileSendersHoldLittleAndNotForLong)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(hostileSenders()), ::testing::ExitedWithCode(0), "");
}

/* A startpoint read from a transfer form whose descriptor (process 1 on
 * host) has one UDP entry for port and entryHost. */
int udpStartpoint(struct plait_startpoint_s *sp, const std::string &host, unsigned short port,
                  const std::string &entryHost)
{
    Bytes desc = be32(1);
    append(desc, host);
    desc.push_back(0);
    Bytes entry = be32(0);
    append(entry, be32(port));
    append(entry, be32(0));
    append(entry, entryHost);
    entry.push_back(0);
    desc.insert(desc.end(), {0, PLAIT_PROTO_TYPE_UDP, 0, (plait_byte_t)entry.size()});
    append(desc, entry);
    Bytes form = be32(0);
    append(form, be32(7));
    form.insert(form.end(), {1, 1, 0});
    append(form, be32(4));
    append(form, be32(7));
    append(form, be32(desc.size()));
    append(form, desc);
    plait_byte_t *cursor = form.data();
    return _pl_startpoint_get_bounded(&cursor, form.data() + form.size(), sp, 1, 1);
}

/* Sends through startpoints whose host only the database's interface
 * names (in the entry and in the descriptor); the exit status of the
 * child that does it: 0 when a raw socket got both messages whole. */
int sendByTheDatabasesInterface(const std::string &db)
{
    setenv("PLAIT_DBFILE", db.c_str(), 1);
    if (globus_module_activate(&plait_module) != GLOBUS_SUCCESS)
        return 1;
    RawUdp peer;
    unsigned short port = peer.bindLoopback();
    if (port == 0)
        return 2;
    struct plait_startpoint_s viaEntry, viaHost;
    if (udpStartpoint(&viaEntry, "unused.invalid", port, "far.invalid") != 0 ||
        udpStartpoint(&viaHost, "far.invalid", port, "") != 0)
        return 3;
    for (struct plait_startpoint_s *sp : {&viaEntry, &viaHost}) {
        if (sendPayload(sp, "abc") != 0)
            return 4;
        plait_byte_t d[2048];
        ssize_t n = recv(peer.fd, d, sizeof d, 0);
        /* header, then format 1, length 23, liba, flags, pad, handler, count, bytes */
        if (n != 4 + 23 || d[4] != 1 || d[8] != 23 || memcmp(d + 4 + 20, "abc", 3) != 0)
            return 5;
        plait_startpoint_destroy(sp);
    }
    return 0;
}

TEST(UdpDatabase, InterfaceFromTheResourceDatabase)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qtest::TempDir dir;
    std::string db = dir.file("db");
    qtest::writeFile(db, "far.invalid udp_interface=127.0.0.1\n");
    EXPECT_EXIT(_exit(sendByTheDatabasesInterface(db)), ::testing::ExitedWithCode(0), "");
}

/* Sends through startpoints whose UDP entry names a host by a name, on a
 * host whose only name server never answers; the exit status of the child
 * that does it: 0 when every check held. */
int sendToNamedDestinations()
{
    setenv("QUORAL_TEST_PEER_WAIT_MS", "2000", 1);
    if (globus_module_activate(&plait_module) != GLOBUS_SUCCESS)
        return 1;
    plait_enable_fault_tolerance(nullptr, nullptr);
    RawUdp peer;
    unsigned short port = peer.bindLoopback();
    if (port == 0)
        return 2;
    struct Row {
        const char *host;
        bool arrives;
    } rows[] = {{"localhost", true}, {"unanswered.example", false}};
    for (const Row &row : rows) {
        /* Usable at once, whether its name is known yet or not. */
        struct plait_startpoint_s sp;
        if (udpStartpoint(&sp, "unused.invalid", port, row.host) != 0)
            return 3;
        if (sendPayload(&sp, "abc") != 0 || sendPayload(&sp, "defg") != 0)
            return 4;
        if (row.arrives) {
            /* Both, in the order sent. */
            for (const char *text : {"abc", "defg"}) {
                struct pollfd p = {peer.fd, POLLIN, 0};
                plait_byte_t d[2048];
                ssize_t n = poll(&p, 1, 10000) == 1 ? recv(peer.fd, d, sizeof d, 0) : -1;
                size_t length = strlen(text);
                if (n != 4 + 20 + (ssize_t)length || memcmp(d + 4 + 20, text, length) != 0)
                    return 5;
            }
        } else {
            if (plait_startpoint_test(&sp) != 0)
                return 6;
            if (!iotest::eventually([&] { return plait_startpoint_test(&sp) == -6; }))
                return 7;
            if (sendPayload(&sp, "x") != -6)
                return 8;
        }
        plait_startpoint_destroy(&sp);
    }
    return 0;
}

/* A UDP destination named by a host name is looked up in the background:
 * its descriptor is usable at once, messages sent meanwhile go once the
 * address is known, and a name that no name server answers ends as fault
 * -6 on the destination within the peer wait. */
TEST(UdpSilentResolver, DestinationsNamedByNamesAreLookedUpInTheBackground)
{
    if (!qtest::silentResolver()) {
        qtest::rerunOnSilentHost(true);
        return;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(sendToNamedDestinations()), ::testing::ExitedWithCode(0), "");
}

TEST_F(UdpTest, ASendFaultStaysOnItsDestinationOnly)
{
    /* Broadcast without permission: sendto refuses (EACCES), fault -7. */
    struct plait_startpoint_s refused;
    ASSERT_EQ(udpStartpoint(&refused, "unused.invalid", 9, "255.255.255.255"), 0);
    Sink sink(false, PLAIT_PROTO_TYPE_UDP);
    ASSERT_TRUE(sink.made);
    struct plait_startpoint_s good;
    plait_startpoint_bind(&good, &sink.endpoint);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(sendPayload(&refused, "x"), -7);
        EXPECT_EQ(plait_startpoint_test(&refused), -7);
        ASSERT_EQ(sendPayload(&good, "fine"), 0);
        ASSERT_TRUE(sink.waitPayloads((size_t)round + 1));
        EXPECT_EQ(plait_startpoint_test(&good), 0);
    }
    plait_startpoint_destroy(&refused);
    plait_startpoint_destroy(&good);
}

/* Child of DestroyTakesOnlyTheEndpointsOwnSocket: exits with the first
 * check that failed. */
int destroyOthersSocket()
{
    iotest::activate();
    plait_enable_fault_tolerance(nullptr, nullptr);
    Sink a(false, PLAIT_PROTO_TYPE_UDP), b(false, PLAIT_PROTO_TYPE_UDP);
    if (!a.made || !b.made)
        return 1;
    plait_proto_funcs_t *udp = (plait_proto_funcs_t *)_pl_pr_udp_info();
    UdpEntry e = udpEntry(a.endpoint.mi_proto);
    Bytes entryOfA = be32((unsigned long)e.fd);
    Bytes outside = be32(0x7fffffff);
    /* b's destruction handed a's entry, or a number outside the table. */
    if (udp->destroy_my_mi_proto(&b.endpoint, entryOfA.data(), 13) != -1 ||
        udp->destroy_my_mi_proto(&b.endpoint, outside.data(), 13) != -1)
        return 2;
    struct plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &a.endpoint);
    if (sendPayload(&sp, "still") != 0 || !a.waitPayloads(1) || a.payloadsNow()[0] != "still")
        return 3;
    plait_startpoint_destroy(&sp);
    return 0;
}

TEST(UdpEndpoints, DestroyTakesOnlyTheEndpointsOwnSocket)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(destroyOthersSocket()), ::testing::ExitedWithCode(0), "");
}

/* Child of ShutDownClosesEverySocket. */
int shutDownWithUsers()
{
    iotest::activate();
    int before = openDescriptors();
    auto *sink = new Sink(false, PLAIT_PROTO_TYPE_UDP);
    struct plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &sink->endpoint);
    if (!sink->made || openDescriptors() != before + 2)
        return 1;
    plait_i_deactivate();
    if (openDescriptors() > before - 1) /* the TCP listener and more went too */
        return 2;
    if (sendPayload(&sp, "late") != -4 || plait_startpoint_test(&sp) != -4)
        return 3;
    plait_startpoint_destroy(&sp);
    /* Its endpoint goes after the runtime, fault tolerance off: no end. */
    delete sink;
    return 0;
}

TEST(UdpEndpoints, ShutDownClosesEverySocket)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(shutDownWithUsers()), ::testing::ExitedWithCode(0), "");
}

/* ---- multicast ------------------------------------------------------------------------- */

/* The last word of the first line holding key, from the script's output. */
std::string valueOf(const std::vector<std::string> &lines, const std::string &key)
{
    for (const std::string &l : lines)
        if (l.rfind(key + " ", 0) == 0)
            return l.substr(key.size() + 1);
    return "";
}

/* The output of udp_multicast.sh (two hosts: this one and another, joined
 * by a veth pair), or a reason to skip in *skip. */
std::vector<std::string> twoHostsOutput(std::string *skip)
{
    if (system("unshare -rn true >/dev/null 2>&1") != 0) {
        *skip = "network namespaces cannot be made here (unshare -rn failed)";
        return {};
    }
    qtest::TempDir dir;
    qtest::Program script("/bin/bash",
                          {std::string(QUORAL_SOURCE_DIR) + "/tests/plait/udp_multicast.sh",
                           PLAIT_UDP_PEER_PATH, dir.path()},
                          dir.path(), {}, true);
    EXPECT_TRUE(script.started());
    EXPECT_EQ(script.waitForLine("finished"), "finished");
    EXPECT_EQ(script.wait(), 0);
    *skip = valueOf(script.lines(), "skip");
    return script.lines();
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

TEST(UdpMulticast, MembersOnTheOtherHostReceiveNoneOnTheSendersHostDo)
{
    std::string skip;
    std::vector<std::string> lines = twoHostsOutput(&skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    /* Two senders, time-to-live 0 (kept at 1) and 256 (kept at 255, not
     * wrapped to 0), three messages each, then the looped 99. */
    EXPECT_EQ(valueOf(lines, "remote"), "count 7") << joined(lines);
    EXPECT_EQ(valueOf(lines, "raw"), "from 192.0.2.1") << joined(lines);
    /* The looped 99 on each of the sender's two endpoints; none of its own. */
    EXPECT_EQ(valueOf(lines, "sender"), "count 2") << joined(lines);
    EXPECT_EQ(valueOf(lines, "other"), "count 0") << joined(lines); /* another group, same port */
}

TEST(UdpMulticast, AMemberOnTheSendersHostFollowsTheLoopSetting)
{
    /* A member in another process on the sending host gets what a socket
     * with loop-back on sends, and nothing of the runtime's senders, which
     * set it off. */
    std::string skip;
    std::vector<std::string> lines = twoHostsOutput(&skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    EXPECT_EQ(valueOf(lines, "looped"), "got 99") << joined(lines);
    EXPECT_EQ(valueOf(lines, "local"), "count 1") << joined(lines);
}

}  // namespace
