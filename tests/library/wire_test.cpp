// The broker message codecs over real runtime buffers: every message kind is
// encoded with its own encoder and sent to an in-process endpoint; the
// receiver decodes it field for field.  Then the encoded bytes are cut at
// every length and text fields lose their NUL: each mutation must be refused
// cleanly, without leaving a startpoint behind.
#include "plait_ez.h"
#include "qorl_wire.h"

#include "../../plait/src/pl_internal.h"

#include <globus_common.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Handler at index 0 of the test endpoint's table: any buffer delivered to the endpoint is
// destroyed unread, because the tests decode buffers they build themselves rather than ones that
// arrive.
void ignoreHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    plait_buffer_destroy(buffer);
}

// A one-entry handler table that SetUp gives to every test's endpoint attribute, with the count 1
// passed beside it.
plait_handler_entry_t g_table[1] = {{PLAIT_HANDLER_NON_THREADED, ignoreHandler}};

/* Gives a buffer made here back to the pools. */
void dropBuffer(plait_buffer_t *buffer)
{
    // The buffers built in this file are never meant for a peer, so sending them to a null
    // startpoint is how each of them is released, whether its decode was accepted or refused.
    struct plait_startpoint_s none;
    plait_startpoint_set_null(&none);
    plait_send_rsr(buffer, &none, 0, 1, 1);
}

class WireTest : public ::testing::Test {
protected:
    // Activation runs once for the whole suite, before the first SetUp; every endpoint and
    // startpoint call below needs the module active until TearDownTestSuite runs after the last
    // TearDown.
    static void SetUpTestSuite() { ASSERT_EQ(globus_module_activate(&plait_module), 0); }
    static void TearDownTestSuite() { globus_module_deactivate(&plait_module); }

    void SetUp() override
    {
        // The attribute gets the handler table before the endpoint is made from it. TearDown then
        // destroys the endpoint first and the attribute second, the reverse of this order.
        plait_endpointattr_init(&attr_);
        plait_endpointattr_set_handler_table(&attr_, g_table, 1);
        ASSERT_EQ(plait_endpoint_init(&endpoint_, &attr_), 0);
    }
    void TearDown() override
    {
        plait_endpoint_destroy(&endpoint_);
        plait_endpointattr_destroy(&attr_);
    }

    /* A startpoint to the test's endpoint. */
    struct plait_startpoint_s bound()
    {
        // The startpoint is returned by value, so each caller owns its own binding and must
        // destroy it, as the tests do after decoding and as boundIsNull does.
        struct plait_startpoint_s sp;
        plait_startpoint_bind(&sp, &endpoint_);
        return sp;
    }

    /* Whether a startpoint bound here is null (it is while no protocol
     * module is loaded, so only the bytes travel). */
    int boundIsNull()
    {
        // Used as the expected nullness of every decoded startpoint, so the round trips hold
        // whether or not a protocol module makes the binding non-null.
        struct plait_startpoint_s sp = bound();
        int isNull = plait_startpoint_is_null(&sp);
        plait_startpoint_destroy(&sp);
        return isNull;
    }

    /* The user data of a buffer as a receiver would find it: read position
     * at the first byte, reads bounded by the end of what was put. */
    static void asReceived(plait_buffer_t *buffer)
    {
        plait_base_segment_t *seg = (*buffer)->current_base_segment;
        // read_limit must take the write position before current is moved back; in the other order
        // the limit would sit at the start and nothing could be read. current then points at the
        // first user byte, just past the reserved header.
        seg->read_limit = seg->current;
        seg->current = seg->storage + (*buffer)->reserved_header_size;
    }

    /* The message's bytes after encoding with M. */
    template <class M>
    std::vector<unsigned char> encode(M &message)
    {
        plait_buffer_t buffer;
        // The buffer is sized by the message's own size(), so tests that compare the byte count
        // with size() check that put() writes exactly what size() promised.
        plait_buffer_init(&buffer, message.size(), 0);
        message.put(&buffer);
        asReceived(&buffer);
        long left = 0;
        int format = 0;
        std::vector<unsigned char> bytes;
        // If plait_buffer_unread fails, bytes stays empty, and the buffer is still dropped below.
        if (plait_buffer_unread(&buffer, &left, &format) == 0) {
            bytes.resize((size_t)left);
            plait_get_byte(&buffer, bytes.data(), (int)left);
        }
        dropBuffer(&buffer);
        return bytes;
    }

    /* Decodes raw bytes with M; true when the message was accepted. */
    template <class M>
    bool decode(const std::vector<unsigned char> &bytes, M *out)
    {
        plait_buffer_t buffer;
        // This is one byte more than the input, so the cut at n == 0 still gets a buffer of size 1
        // with nothing put in it; reads are bounded by read_limit, not by this size.
        plait_buffer_init(&buffer, (int)bytes.size() + 1, 0);
        if (!bytes.empty())
            plait_put_byte(&buffer, const_cast<unsigned char *>(bytes.data()), (int)bytes.size());
        asReceived(&buffer);
        // The outcome is taken before the buffer is dropped. out keeps whatever get() stored,
        // including a startpoint, for the caller to release.
        bool accepted = out->get(&buffer);
        dropBuffer(&buffer);
        return accepted;
    }

    /* Every cut of the message is refused; the whole message is accepted. */
    template <class M, class Release>
    void expectCutsRefused(const std::vector<unsigned char> &bytes, Release release)
    {
        // n runs from 0 to size - 1, so every strict prefix, the empty one included, is tried: a
        // 20-byte message gives 20 decodes that must be refused and one that must be accepted.
        for (size_t n = 0; n < bytes.size(); n++) {
            SCOPED_TRACE("cut at " + std::to_string(n));
            // A fresh record for each cut, so no refusal can lean on fields left by an earlier
            // decode.
            M m;
            std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + (long)n);
            EXPECT_FALSE(decode(cut, &m));
        }
        M whole;
        EXPECT_TRUE(decode(bytes, &whole));
        // Only the accepted decode is released. A refused decode must hold nothing that needs
        // freeing, which the leak test below checks for startpoints.
        release(whole);
    }

    // These live for a single test: SetUp fills attr_ with g_table before endpoint_ is created
    // from it.
    plait_endpointattr_t attr_;
    struct plait_endpoint_s endpoint_;
};

void setText(char *field, const char *text)
{
    // Zeroing the whole field first leaves the bytes after the text's NUL at zero, so encoded
    // messages are the same on every run. snprintf cuts any text longer than QORL_WIRE_TEXT - 1
    // characters.
    memset(field, 0, QORL_WIRE_TEXT);
    snprintf(field, QORL_WIRE_TEXT, "%s", text);
}

TEST_F(WireTest, BundleCreationRoundTripsAndRefusesMutations)
{
    qorlMsgBundleCreation m;
    setText(m.url, "x-plait://alpha:4000/");
    m.bundleId = 123456789;
    m.hailing = bound();
    int size = m.size();
    std::vector<unsigned char> bytes = encode(m);
    // The encoded length must equal size() exactly, since size() is what encode allocated.
    ASSERT_EQ((int)bytes.size(), size);

    qorlMsgBundleCreation got;
    ASSERT_TRUE(decode(bytes, &got));
    EXPECT_STREQ(got.url, "x-plait://alpha:4000/");
    EXPECT_EQ(got.bundleId, 123456789);
    EXPECT_EQ(plait_startpoint_is_null(&got.hailing), boundIsNull());
    plait_startpoint_destroy(&got.hailing);

    expectCutsRefused<qorlMsgBundleCreation>(bytes, [](qorlMsgBundleCreation &w) {
        plait_startpoint_destroy(&w.hailing);
    });
    std::vector<unsigned char> noNul = bytes;
    // The URL fills the first QORL_WIRE_TEXT bytes of the message, so overwriting them with 'x'
    // removes its NUL and leaves every later field untouched.
    memset(noNul.data(), 'x', QORL_WIRE_TEXT);
    qorlMsgBundleCreation bad;
    EXPECT_FALSE(decode(noNul, &bad));
    // After the refusal, hailing must be null, so the caller has nothing to destroy.
    EXPECT_TRUE(plait_startpoint_is_null(&bad.hailing));
}

/* A startpoint in transfer form whose liba has libaSize bytes and whose
 * descriptor names only the protocol type protoType, in a buffer as a
 * handler receives it; behind a bundle-creation message's URL and id when
 * withHead is set. */
void hostileStartpoint(plait_buffer_t *buffer, int libaSize, int protoType, bool withHead)
{
    // protoType is written as two bytes, high then low: 77 becomes 0 and 77.
    std::vector<plait_byte_t> descriptor = {0, 0, 0, 7, 'h', 'o', 's', 't', 0,
                                            (plait_byte_t)(protoType >> 8), (plait_byte_t)protoType, 0, 2, 1, 2};
    std::vector<plait_byte_t> liba((size_t)libaSize, 0x5a);
    plait_byte_t flags[3] = {1, 1, 0};
    char url[QORL_WIRE_TEXT] = "x-plait://hostile:1/";
    int id = 9, notNull = 0, d = (int)descriptor.size();
    unsigned long endpointId = 3;
    // The size covers the longest form: the URL, four ints (id, notNull, liba length, descriptor
    // length), one unsigned long, the three flag bytes, the liba and the descriptor. Without
    // withHead the room for the URL and id goes unused.
    plait_buffer_init(buffer,
                      plait_sizeof_char(QORL_WIRE_TEXT) + plait_sizeof_int(4) + plait_sizeof_u_long(1) +
                          3 + libaSize + d,
                      0);
    // With withHead, the URL and id come first, as in an encoded bundle-creation message, so the
    // startpoint sits where that decoder reads hailing.
    if (withHead) {
        plait_put_char(buffer, url, QORL_WIRE_TEXT);
        plait_put_int(buffer, &id, 1);
    }
    // The startpoint follows field by field: notNull, the endpoint id, the three flag bytes, then
    // the liba and the descriptor, each with its length in front.
    plait_put_int(buffer, &notNull, 1);
    plait_put_u_long(buffer, &endpointId, 1);
    plait_put_byte(buffer, flags, 3);
    plait_put_int(buffer, &libaSize, 1);
    plait_put_byte(buffer, liba.data(), libaSize);
    plait_put_int(buffer, &d, 1);
    plait_put_byte(buffer, descriptor.data(), d);
    // These are the same steps as asReceived, written out here because asReceived is a protected
    // member of WireTest and this is a free function.
    plait_base_segment_t *seg = (*buffer)->current_base_segment;
    seg->read_limit = seg->current;
    seg->current = seg->storage + (*buffer)->reserved_header_size;
}

TEST_F(WireTest, AStartpointNoModuleReachesIsRefusedAndGivenBack)
{
    /* Long libas are kept out of line: each refused message would leave
     * one behind if the decoder only forgot the startpoint. */
    struct Row {
        const char *name;
        bool withHead;
        // Each decoder yields true only when the message is refused and the startpoint it would
        // have filled is null.
        std::function<bool(plait_buffer_t *)> decode; /* true when refused, nothing kept */
    } rows[] = {
        {"bundle creation", true,
         [](plait_buffer_t *b) {
             qorlMsgBundleCreation m;
             // Both conditions are needed: a refusal that left hailing bound would still keep the
             // startpoint, and its liba, alive.
             return !m.get(b) && plait_startpoint_is_null(&m.hailing);
         }},
        {"remote call with a reply startpoint", false,
         [](plait_buffer_t *b) {
             struct plait_startpoint_s reply;
             // The same rule applies through the remote-call unpacker: any result other than
             // PLAIT_EZ_OK, with reply left null.
             return plait_ez_rpc_unpack(b, &reply, "") != PLAIT_EZ_OK && plait_startpoint_is_null(&reply);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto refuseMany = [&](int n) {
            for (int i = 0; i < n; i++) {
                plait_buffer_t buffer;
                // Each round builds a fresh buffer with a 255-byte liba and protocol type 77,
                // decodes it and drops it, so only what the decoder keeps can build up.
                hostileStartpoint(&buffer, 255, 77, row.withHead);
                EXPECT_TRUE(row.decode(&buffer));
                dropBuffer(&buffer);
            }
        };
        // Ten rounds run first, so the one-time allocations named here are made before the first
        // reading.
        refuseMany(10); /* the runtime's pools and the descriptor's record */
        // uordblks is glibc's count of heap bytes in use; reading it before and after 2000
        // refusals shows what they leave allocated.
        size_t before = mallinfo2().uordblks;
        refuseMany(2000);
        size_t after = mallinfo2().uordblks;
        // If each refusal kept its 255-byte liba, 2000 of them would add at least 510,000 bytes,
        // far above the 65,536-byte limit. The conditional avoids an unsigned wrap when the heap
        // shrank.
        EXPECT_LT(after > before ? after - before : 0, 64u * 1024) << "refused startpoints were kept";
    }
}

TEST_F(WireTest, StartpointsFromPeersAreCopiedLocally)
{
    /* A peer's startpoint that asks to be copied by asking its endpoint
     * would make every copy wait on that peer. */
    if (boundIsNull())
        GTEST_SKIP() << "no protocol module is loaded";
    // Both settings of the sender's flag are sent, and the decoded startpoint must have it set to
    // 1 either way.
    for (unsigned int copyLocally : {0u, 1u}) {
        SCOPED_TRACE("copy-locally flag " + std::to_string(copyLocally));
        qorlMsgBundleCreation m;
        setText(m.url, "x-plait://peer:1/");
        m.bundleId = 1;
        m.hailing = bound();
        m.hailing.copy_locally = copyLocally;
        std::vector<unsigned char> bytes = encode(m);
        qorlMsgBundleCreation got;
        ASSERT_TRUE(decode(bytes, &got));
        EXPECT_EQ(got.hailing.copy_locally, 1u);
        plait_startpoint_destroy(&got.hailing);
    }
}

TEST_F(WireTest, IntOnlyMessagesRoundTripAndRefuseCuts)
{
    struct Row {
        const char *name;
        std::function<std::vector<unsigned char>()> encodeIt;
        std::function<bool(const std::vector<unsigned char> &, std::string *)> decodeIt;
        std::string expect;
    };
    // Each row pairs an encoder with a decoder that renders the decoded fields into a string,
    // which is compared with expect.
    std::vector<Row> rows = {
        {"bundle-creation reply",
         [&] {
             qorlMsgBundleCreationReply m;
             m.initiatorBundleId = 7;
             // acceptorBundleId is negative, so the sign of a decoded int is checked too.
             m.acceptorBundleId = -9;
             setText(m.url, "x-plait://beta:1/");
             return encode(m);
         },
         [&](const std::vector<unsigned char> &b, std::string *s) {
             qorlMsgBundleCreationReply m;
             // The fields are rendered even when decode fails, so the same lambda serves both the
             // round trip and the cut loop, which checks only the returned flag.
             bool ok = decode(b, &m);
             *s = std::to_string(m.initiatorBundleId) + " " + std::to_string(m.acceptorBundleId);
             return ok;
         },
         "7 -9"},
        {"delete remote channel",
         [&] {
             qorlMsgDeleteRemoteStandardChannel m;
             m.bundleId = 11;
             m.channelId = 12;
             return encode(m);
         },
         [&](const std::vector<unsigned char> &b, std::string *s) {
             qorlMsgDeleteRemoteStandardChannel m;
             bool ok = decode(b, &m);
             *s = std::to_string(m.bundleId) + " " + std::to_string(m.channelId);
             return ok;
         },
         "11 12"},
        {"delete remote bundle",
         [&] {
             qorlMsgDeleteRemoteStandardBundle m;
             m.bundleId = -77;
             return encode(m);
         },
         [&](const std::vector<unsigned char> &b, std::string *s) {
             qorlMsgDeleteRemoteStandardBundle m;
             bool ok = decode(b, &m);
             *s = std::to_string(m.bundleId);
             return ok;
         },
         "-77"},
        {"health pulse",
         [&] {
             qorlMsgHealthPulse m;
             m.pulse = 0;
             return encode(m);
         },
         [&](const std::vector<unsigned char> &b, std::string *s) {
             qorlMsgHealthPulse m;
             // pulse starts at 5, so reading back the expected "0" proves the decoder wrote the
             // field.
             m.pulse = 5;
             bool ok = decode(b, &m);
             *s = std::to_string((int)m.pulse);
             return ok;
         },
         "0"},
        {"test text",
         [&] {
             qorlMsgText m;
             setText(m.text, "hello");
             return encode(m);
         },
         [&](const std::vector<unsigned char> &b, std::string *s) {
             qorlMsgText m;
             bool ok = decode(b, &m);
             *s = ok ? m.text : "";
             return ok;
         },
         "hello"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<unsigned char> bytes = row.encodeIt();
        std::string got;
        ASSERT_TRUE(row.decodeIt(bytes, &got));
        EXPECT_EQ(got, row.expect);
        /* The bundle-creation reply's trailing URL is not read, so only cuts
         * into its two ids are refused. */
        size_t mustHave = std::string(row.name) == "bundle-creation reply" ? 8 : bytes.size();
        // For the reply, 8 is the two 4-byte ids; for every other row, every strict prefix must be
        // refused.
        for (size_t n = 0; n < mustHave; n++) {
            std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + (long)n);
            EXPECT_FALSE(row.decodeIt(cut, &got)) << "cut at " << n;
        }
    }
}

TEST_F(WireTest, ChannelCreationMessagesRoundTripAndRefuseCuts)
{
    qorlMsgCreateNewChannel create;
    create.acceptorBundleId = 1;
    create.initiatorChannelId = 2;
    create.channel = bound();
    create.networkType = 2;
    std::vector<unsigned char> bytes = encode(create);
    qorlMsgCreateNewChannel got;
    ASSERT_TRUE(decode(bytes, &got));
    EXPECT_EQ(got.acceptorBundleId, 1);
    EXPECT_EQ(got.initiatorChannelId, 2);
    EXPECT_EQ(got.networkType, 2);
    // For the reply below, the channel startpoint is destroyed but its nullness is not compared.
    EXPECT_EQ(plait_startpoint_is_null(&got.channel), boundIsNull());
    plait_startpoint_destroy(&got.channel);
    expectCutsRefused<qorlMsgCreateNewChannel>(bytes, [](qorlMsgCreateNewChannel &w) {
        plait_startpoint_destroy(&w.channel);
    });

    qorlMsgCreateReplyNewChannel reply;
    reply.initiatorBundleId = 3;
    reply.initiatorChannelId = 4;
    reply.acceptorChannelId = 5;
    reply.channel = bound();
    bytes = encode(reply);
    qorlMsgCreateReplyNewChannel got2;
    ASSERT_TRUE(decode(bytes, &got2));
    EXPECT_EQ(got2.initiatorBundleId, 3);
    EXPECT_EQ(got2.initiatorChannelId, 4);
    EXPECT_EQ(got2.acceptorChannelId, 5);
    plait_startpoint_destroy(&got2.channel);
    expectCutsRefused<qorlMsgCreateReplyNewChannel>(bytes, [](qorlMsgCreateReplyNewChannel &w) {
        plait_startpoint_destroy(&w.channel);
    });
}


/* An int of a format-1 message (big-endian, 4 bytes) at offset. */
void setInt(std::vector<unsigned char> &bytes, size_t offset, int value)
{
    // Written most significant byte first: 513 is 0x00000201 and becomes 00 00 02 01, and -1
    // becomes ff ff ff ff.
    unsigned v = (unsigned)value;
    for (int i = 0; i < 4; i++)
        bytes[offset + (size_t)i] = (unsigned char)(v >> (24 - 8 * i));
}

md5Key_c digestOf(const char *text)
{
    // The NUL is not hashed, so digestOf("mine") covers four bytes; digests are compared only with
    // ==.
    return md5Key_c::of(text, (unsigned)strlen(text));
}

TEST_F(WireTest, MakeLinkMessagesRoundTripAndRefuseCutsAndOversizeCounts)
{
    qorlMsgMakeLink m;
    m.initiatorBundleId = 1;
    m.initiatorChannelId = 2;
    m.acceptorBundleId = 3;
    m.acceptorChannelId = 4;
    m.initiatorKeyHash = digestOf("mine");
    // The lengths count the NUL: "a/b/c" is five characters plus one, and "name" with its NUL is
    // 5.
    m.pathLength = 6;
    memcpy(m.path, "a/b/c", 6);
    m.nameLength = 5;
    memcpy(m.name, "name", 5);
    m.passive = 1;
    m.linkSynch = 4;
    m.deliverySynch = 2;
    // 1234.5, 99.25 and 4321.75 are exact in binary floating point, so the EXPECT_EQ checks on
    // decoded time stamps can compare exactly.
    m.timeStamp = 1234.5;
    m.checkSum = digestOf("value");
    m.tokenLength = 4;
    memcpy(m.token, "\x01\x02\x03\x04", 4);
    // size() is kept to place the token length field at size - 8 in the rows below.
    int size = m.size();
    std::vector<unsigned char> bytes = encode(m);
    ASSERT_EQ((int)bytes.size(), size);
    qorlMsgMakeLink got;
    ASSERT_TRUE(decode(bytes, &got));
    EXPECT_EQ(got.acceptorChannelId, 4);
    EXPECT_TRUE(got.initiatorKeyHash == m.initiatorKeyHash);
    EXPECT_EQ(got.pathLength, 6);
    EXPECT_STREQ(got.path, "a/b/c");
    EXPECT_STREQ(got.name, "name");
    EXPECT_EQ(got.deliverySynch, 2);
    EXPECT_EQ(got.timeStamp, 1234.5);
    EXPECT_TRUE(got.checkSum == m.checkSum);
    EXPECT_EQ(memcmp(got.token, m.token, 4), 0);
    expectCutsRefused<qorlMsgMakeLink>(bytes, [](qorlMsgMakeLink &) {});
    /* path length at byte 32, name length after the path */
    struct Row {
        // Each row overwrites one 4-byte length in a copy of the good bytes. 42 is 32 plus the
        // 4-byte path length plus the 6 path bytes. size - 8 is the token length just before the 4
        // token bytes that end the message. 400 is under the 512 cap but longer than what follows.
        const char *name;
        size_t offset;
        int value;
    } rows[] = {
        {"negative path length", 32, -1},
        {"path length over 512", 32, 513},
        {"path length beyond the message", 32, 400},
        {"negative name length", 42, -5},
        {"token length 17", (size_t)size - 8, 17},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<unsigned char> bad = bytes;
        setInt(bad, row.offset, row.value);
        qorlMsgMakeLink refused;
        EXPECT_FALSE(decode(bad, &refused));
    }

    qorlMsgReplyMakeLink reply;
    reply.initiatorBundleId = 1;
    reply.initiatorChannelId = 2;
    reply.acceptorBundleId = 3;
    reply.acceptorChannelId = 4;
    reply.initiatorKeyHash = digestOf("mine");
    reply.acceptorKeyHash = digestOf("yours");
    reply.timeStamp = 99.25;
    reply.tokenLength = 4;
    memcpy(reply.token, "abcd", 4);
    reply.status = MAKE_LINK_OK;
    bytes = encode(reply);
    qorlMsgReplyMakeLink gotReply;
    ASSERT_TRUE(decode(bytes, &gotReply));
    EXPECT_TRUE(gotReply.acceptorKeyHash == reply.acceptorKeyHash);
    EXPECT_EQ(gotReply.timeStamp, 99.25);
    EXPECT_EQ(gotReply.status, MAKE_LINK_OK);
    expectCutsRefused<qorlMsgReplyMakeLink>(bytes, [](qorlMsgReplyMakeLink &) {});

    qorlMsgReplyMakeLinkFailure failure;
    failure.tokenLength = 4;
    memcpy(failure.token, "wxyz", 4);
    failure.status = MAKE_LINK_ALREADY_LINKED;
    bytes = encode(failure);
    qorlMsgReplyMakeLinkFailure gotFailure;
    ASSERT_TRUE(decode(bytes, &gotFailure));
    EXPECT_EQ(gotFailure.status, MAKE_LINK_ALREADY_LINKED);
    expectCutsRefused<qorlMsgReplyMakeLinkFailure>(bytes, [](qorlMsgReplyMakeLinkFailure &) {});

    qorlMsgAcknowledge ack;
    ack.tokenLength = 16;
    memcpy(ack.token, "0123456789abcdef", 16);
    bytes = encode(ack);
    qorlMsgAcknowledge gotAck;
    ASSERT_TRUE(decode(bytes, &gotAck));
    EXPECT_EQ(gotAck.tokenLength, 16);
    expectCutsRefused<qorlMsgAcknowledge>(bytes, [](qorlMsgAcknowledge &) {});
    // This claims a 17-byte token. With the 16 token bytes plus the added 'x', 17 bytes do follow,
    // so only the limit on token length can refuse it.
    setInt(bytes, 0, 17);
    bytes.push_back('x');
    EXPECT_FALSE(decode(bytes, &gotAck));
}

TEST_F(WireTest, ADecodedMakeLinkCarriesOnlyTheBytesItReceived)
{
    /* A record that held an earlier message's texts and token decodes a
     * message whose texts are absent or shorter: nothing earlier stays. */
    struct Row {
        const char *name;
        const char *path; /* null: length 0 */
        const char *name_;
        int tokenLength;
    } rows[] = {
        {"no name, no path", nullptr, nullptr, 4},
        {"a path, no name", "tmp", nullptr, 4},
        {"shorter texts", "p", "n", 2},
        {"no token", "p", "n", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Value-initialised, so unused path, name and token bytes are zero in the encoded message.
        qorlMsgMakeLink m{};
        // An absent text has length 0; otherwise the length is strlen plus the NUL, so "tmp" gives
        // 4.
        m.pathLength = row.path ? (int)strlen(row.path) + 1 : 0;
        if (row.path)
            memcpy(m.path, row.path, (size_t)m.pathLength);
        m.nameLength = row.name_ ? (int)strlen(row.name_) + 1 : 0;
        if (row.name_)
            memcpy(m.name, row.name_, (size_t)m.nameLength);
        m.tokenLength = row.tokenLength;
        memset(m.token, 7, (size_t)row.tokenLength);
        std::vector<unsigned char> bytes = encode(m);

        qorlMsgMakeLink got;
        // The receiving record is first filled with 'P', 'N' and 'T', standing for an earlier
        // message's texts and token.
        memset(got.path, 'P', sizeof got.path);
        memset(got.name, 'N', sizeof got.name);
        memset(got.token, 'T', sizeof got.token);
        ASSERT_TRUE(decode(bytes, &got));
        EXPECT_EQ(got.pathLength, m.pathLength);
        EXPECT_EQ(got.nameLength, m.nameLength);
        EXPECT_STREQ(got.path, row.path ? row.path : "");
        EXPECT_STREQ(got.name, row.name_ ? row.name_ : "");
        // Every byte from the received length to the end of the field must be 0. For "tmp" that is
        // every byte from index 4 on.
        for (size_t i = (size_t)m.pathLength; i < sizeof got.path; i++)
            ASSERT_EQ(got.path[i], 0) << i;
        for (size_t i = (size_t)m.nameLength; i < sizeof got.name; i++)
            ASSERT_EQ(got.name[i], 0) << i;
        for (int i = row.tokenLength; i < QORL_WIRE_TOKEN_MAX; i++)
            ASSERT_EQ(got.token[i], 0) << i;
    }
    /* A full 512-byte name without its NUL still ends in one. */
    qorlMsgMakeLink full{};
    // nameLength covers the whole text with no NUL among the sent bytes. strlen equal to
    // QORL_WIRE_KEY_TEXT then means the decoder put a NUL just past the text, in a field at least
    // one byte longer.
    full.nameLength = QORL_WIRE_KEY_TEXT;
    memset(full.name, 'x', QORL_WIRE_KEY_TEXT);
    full.tokenLength = 4;
    std::vector<unsigned char> bytes = encode(full);
    qorlMsgMakeLink got;
    memset(got.name, 'N', sizeof got.name);
    ASSERT_TRUE(decode(bytes, &got));
    EXPECT_EQ(strlen(got.name), (size_t)QORL_WIRE_KEY_TEXT);
}

TEST_F(WireTest, RemoteRequestMessagesRoundTripAndRefuseCutsAndTokenLengths)
{
    qorlMsgRemoteRequest request;
    request.bundleId = 7;
    request.keyHash = digestOf("theirs");
    request.timeStamp = 4321.75;
    request.requestType = 1;
    request.tokenLength = 4;
    // The token starts with two zero bytes, so memcmp over all 4 bytes catches a decoder that
    // stops at a NUL.
    memcpy(request.token, "\x00\x00\x01\x02", 4);
    std::vector<unsigned char> bytes = encode(request);
    ASSERT_EQ((int)bytes.size(), request.size());
    qorlMsgRemoteRequest gotRequest;
    ASSERT_TRUE(decode(bytes, &gotRequest));
    EXPECT_EQ(gotRequest.bundleId, 7);
    EXPECT_TRUE(gotRequest.keyHash == request.keyHash);
    EXPECT_EQ(gotRequest.timeStamp, 4321.75);
    EXPECT_EQ(gotRequest.requestType, 1);
    EXPECT_EQ(gotRequest.tokenLength, 4);
    EXPECT_EQ(memcmp(gotRequest.token, request.token, 4), 0);
    expectCutsRefused<qorlMsgRemoteRequest>(bytes, [](qorlMsgRemoteRequest &) {});
    // requestBytes keeps the request because bytes is reused for the reply, and the rows below
    // mutate either one.
    std::vector<unsigned char> requestBytes = bytes;

    qorlMsgRemoteRequestReply reply;
    reply.bundleId = 9;
    reply.keyHash = digestOf("mine");
    reply.status = REQUEST_REPLY_NO_DOWNLOAD_NEEDED;
    reply.tokenLength = 4;
    memcpy(reply.token, "wxyz", 4);
    bytes = encode(reply);
    ASSERT_EQ((int)bytes.size(), reply.size());
    qorlMsgRemoteRequestReply gotReply;
    ASSERT_TRUE(decode(bytes, &gotReply));
    EXPECT_EQ(gotReply.bundleId, 9);
    EXPECT_TRUE(gotReply.keyHash == reply.keyHash);
    EXPECT_EQ(gotReply.status, REQUEST_REPLY_NO_DOWNLOAD_NEEDED);
    EXPECT_EQ(memcmp(gotReply.token, "wxyz", 4), 0);
    expectCutsRefused<qorlMsgRemoteRequestReply>(bytes, [](qorlMsgRemoteRequestReply &) {});

    /* The token length field: at byte 32 of the request, 24 of the reply. */
    struct Row {
        // Each token is 4 bytes and ends its message, so a claimed 16 or 8 reaches past the end;
        // 17 and negative values are out of range.
        const char *name;
        bool isRequest;
        int tokenLength;
        bool accepted;
    } rows[] = {
        {"request, token length 17", true, 17, false},
        {"request, negative token length", true, -1, false},
        {"request, token length beyond the message", true, 16, false},
        {"request, empty token", true, 0, true},
        {"reply, token length 17", false, 17, false},
        {"reply, negative token length", false, -4, false},
        {"reply, token length beyond the message", false, 8, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // bytes holds the reply by now, so requestBytes supplies the request rows.
        std::vector<unsigned char> bad = row.isRequest ? requestBytes : bytes;
        size_t at = row.isRequest ? 32 : 24;
        setInt(bad, at, row.tokenLength);
        // For the empty-token row, everything after the length field is cut off, so a length of 0
        // meets a message that really ends there, and it is accepted.
        if (row.tokenLength == 0)
            bad.resize(at + 4);
        bool accepted = row.isRequest ? decode(bad, &gotRequest) : decode(bad, &gotReply);
        EXPECT_EQ(accepted, row.accepted);
    }
}

/* A data message decoded as a receiver does: head, then value and meta. */
template <class M>
struct DataReader {
    // head holds the fixed fields; value and meta own copies of the two variable parts.
    M head;
    std::string value, meta;
    bool get(plait_buffer_t *buffer)
    {
        // One reader serves both calls, so getBody continues where getHead stopped.
        qorlWireIn in(buffer);
        if (!head.getHead(in))
            return false;
        // valueSize bytes are allocated here for any head that getHead accepts, before getBody
        // fills them.
        value.assign((size_t)head.valueSize, '\0');
        char *metaCopy = nullptr;
        // Whatever array getBody leaves in metaCopy is freed below with delete[].
        if (!head.getBody(in, &value[0], metaCopy))
            return false;
        // meta is built from metaSize bytes rather than up to a NUL, so "m\0m" keeps all 3 bytes.
        // A null metaCopy is taken as an empty string.
        meta.assign(metaCopy ? metaCopy : "", (size_t)head.metaSize);
        delete[] metaCopy;
        return true;
    }
};

TEST_F(WireTest, DataMessagesCarryValueAndMetaAndRefuseLyingSizes)
{
    qorlMsgStandardData m;
    m.channelType = 0;
    m.bundleId = 42;
    m.keyHash = digestOf("key");
    m.acknowledge = 1;
    m.tokenLength = 4;
    memcpy(m.token, "tokn", 4);
    m.valueSize = 5;
    m.value = "hello";
    m.metaSize = 3;
    // The NUL in the middle is sent, because metaSize 3 covers all three bytes.
    m.meta = "m\0m";
    int size = m.size();
    std::vector<unsigned char> bytes = encode(m);
    ASSERT_EQ((int)bytes.size(), size);
    DataReader<qorlMsgStandardData> got;
    ASSERT_TRUE(decode(bytes, &got));
    EXPECT_EQ(got.head.bundleId, 42);
    EXPECT_TRUE(got.head.keyHash == m.keyHash);
    EXPECT_EQ(got.head.acknowledge, 1);
    EXPECT_EQ(got.value, "hello");
    EXPECT_EQ(got.meta, std::string("m\0m", 3));
    expectCutsRefused<DataReader<qorlMsgStandardData>>(bytes, [](DataReader<qorlMsgStandardData> &) {});
    /* token length at 28, value size at 36, meta size at 45 */
    struct Row {
        const char *name;
        size_t offset;
        int value;
    } rows[] = {
        {"token length 17", 28, 17},
        {"negative token length", 28, -1},
        {"value size beyond the message", 36, 6},
        {"huge value size", 36, 0x7fffffff},
        {"negative value size", 36, -1},
        {"meta size beyond the message", 45, 4},
        {"negative meta size", 45, -3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<unsigned char> bad = bytes;
        setInt(bad, row.offset, row.value);
        DataReader<qorlMsgStandardData> refused;
        EXPECT_FALSE(decode(bad, &refused));
    }

    // A copy of m with both sizes 0 must decode to two empty strings.
    qorlMsgStandardData empty = m;
    empty.valueSize = 0;
    empty.metaSize = 0;
    bytes = encode(empty);
    DataReader<qorlMsgStandardData> gotEmpty;
    ASSERT_TRUE(decode(bytes, &gotEmpty));
    EXPECT_EQ(gotEmpty.value, "");
    EXPECT_EQ(gotEmpty.meta, "");

    qorlMsgMcastData mc;
    mc.channelId = 0xe0000001ul;
    mc.keyHash = digestOf("key");
    mc.valueSize = 2;
    mc.value = "ab";
    mc.metaSize = 0;
    // A null meta with metaSize 0 must still encode, and decode with an empty meta.
    mc.meta = nullptr;
    bytes = encode(mc);
    DataReader<qorlMsgMcastData> gotMc;
    ASSERT_TRUE(decode(bytes, &gotMc));
    EXPECT_EQ(gotMc.head.channelId, 0xe0000001ul);
    EXPECT_EQ(gotMc.value, "ab");
    expectCutsRefused<DataReader<qorlMsgMcastData>>(bytes, [](DataReader<qorlMsgMcastData> &) {});
}

TEST(WireText, PeerTextIsCutAndLosesControlCharacters)
{
    // In the second row only the newline and the escape byte go, while the printable "[2J" after
    // the escape stays. The third row builds its input with + because "\x7fb" would be read as one
    // hex escape; it shows DEL is dropped like the other control characters.
    struct Row {
        const char *name;
        std::string in;
        std::string out;
    } rows[] = {
        {"plain", "x-plait://alpha:4000/", "x-plait://alpha:4000/"},
        {"newline and escape removed", "evil\n\x1b[2Jline", "evil[2Jline"},
        {"delete removed", std::string("a\x7f") + "b", "ab"},
        {"empty", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char out[QORL_WIRE_TEXT];
        // sizeof out passes the full QORL_WIRE_TEXT bytes of out as the limit.
        qorlWireCleanText(row.in.c_str(), out, sizeof out);
        EXPECT_EQ(out, row.out);
    }
    char small[4];
    // A 4-byte destination keeps 3 characters and the NUL, so "abcdef" becomes "abc".
    qorlWireCleanText("abcdef", small, sizeof small);
    EXPECT_STREQ(small, "abc");
}

}  // namespace
