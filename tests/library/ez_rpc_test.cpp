// Remote calls described by format strings, over the runtime's in-process
// delivery: the bytes a format packs, what unpacking gives back and refuses,
// and calls whose replies come back through the handle's reply endpoint.
#include "plait_ez.h"
#include "qorl_comm.h"
#include "qorl_process.h"
#include "received.h"

#include "../../plait/src/pl_internal.h"

#include <globus_common.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* What the capturing endpoint received last, guarded by g_lock. */
std::mutex g_lock;
// Holds only the last message's bytes; each delivery replaces them.
std::vector<unsigned char> g_bytes;
// Counts every message, empty ones included.
int g_messages = 0;

// Reads whatever is left unread in the buffer; an empty message leaves bytes empty but is still
// counted.
void captureHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    long left = 0;
    int format = 0;
    std::vector<unsigned char> bytes;
    if (plait_buffer_unread(buffer, &left, &format) == 0 && left > 0) {
        bytes.resize((size_t)left);
        plait_get_byte(buffer, bytes.data(), (int)left);
    }
    // The lock is taken only after reading, so the buffer calls never run while it is held.
    std::lock_guard<std::mutex> hold(g_lock);
    g_bytes = bytes;
    g_messages++;
}

/* Serves "%i" -> "%i": answers the int plus one, unless g_silent, in which
 * case it keeps the reply startpoint for the test to answer later. */
std::atomic<int> g_silent{0};
// Once g_keptSet is 1, the test is left holding this startpoint and must destroy it.
struct plait_startpoint_s g_kept;
std::atomic<int> g_keptSet{0};

void incrementHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    struct plait_startpoint_s reply;
    int value = 0;
    // The reply startpoint comes first in the message, then the int; a message that does not
    // unpack is dropped without a reply.
    if (plait_ez_rpc_unpack(buffer, &reply, "%i", &value) != PLAIT_EZ_OK)
        return;
    if (g_silent) {
        g_kept = reply;
        g_keptSet = 1;
        return;
    }
    int answer = value + 1;
    plait_ez_rpc_1sided(&reply, 0, 1, "%i", &answer);
    // The unpacked reply startpoint is destroyed once answered; in silent mode g_kept takes it
    // over instead.
    plait_startpoint_destroy(&reply);
}

// The second argument of the send calls picks an entry: 0 reaches captureHandler and 1 reaches
// incrementHandler.
plait_handler_entry_t g_table[2] = {
    {PLAIT_HANDLER_NON_THREADED, captureHandler},
    {PLAIT_HANDLER_NON_THREADED, incrementHandler},
};

// Big-endian 32-bit words: be32({7, 3}) gives 00 00 00 07 00 00 00 03, and -5 gives FF FF FF FB.
std::vector<unsigned char> be32(std::initializer_list<int> values)
{
    std::vector<unsigned char> out;
    for (int v : values) {
        unsigned u = (unsigned)v;
        out.insert(out.end(), {(unsigned char)(u >> 24), (unsigned char)(u >> 16),
                               (unsigned char)(u >> 8), (unsigned char)u});
    }
    return out;
}

class EzRpcTest : public ::testing::Test {
protected:
    // The module is activated once for the whole suite and deactivated after its last test.
    static void SetUpTestSuite() { ASSERT_EQ(globus_module_activate(&plait_module), 0); }
    static void TearDownTestSuite() { globus_module_deactivate(&plait_module); }

    // sp_ is bound to this test's own endpoint, so every send is delivered in-process to g_table.
    void SetUp() override
    {
        plait_endpointattr_init(&attr_);
        plait_endpointattr_set_handler_table(&attr_, g_table, 2);
        ASSERT_EQ(plait_endpoint_init(&endpoint_, &attr_), 0);
        plait_startpoint_bind(&sp_, &endpoint_);
        // The globals are reset for each test, so counts or kept startpoints from one test do not
        // carry into the next.
        g_silent = 0;
        g_keptSet = 0;
        std::lock_guard<std::mutex> hold(g_lock);
        g_messages = 0;
        g_bytes.clear();
    }
    void TearDown() override
    {
        plait_startpoint_destroy(&sp_);
        plait_endpoint_destroy(&endpoint_);
        plait_endpointattr_destroy(&attr_);
    }

    int messages()
    {
        // Flushing first makes pending deliveries land before the count is read.
        plait_startpoint_flush(&sp_);
        std::lock_guard<std::mutex> hold(g_lock);
        return g_messages;
    }
    std::vector<unsigned char> bytes()
    {
        // Flushes for the same reason as messages().
        plait_startpoint_flush(&sp_);
        std::lock_guard<std::mutex> hold(g_lock);
        return g_bytes;
    }

    /* A received buffer holding exactly bytes (in this host's format). */
    static plait_buffer_t received(const std::vector<unsigned char> &bytes) { return qtest::receivedBuffer(bytes); }

    plait_endpointattr_t attr_;
    struct plait_endpoint_s endpoint_;
    struct plait_startpoint_s sp_;
};

} // namespace

TEST_F(EzRpcTest, OneSidedPacksItemsInFormatOrder)
{
    int one = 7;
    int three[3] = {1, 2, 3};
    plait_byte_t raw[3] = {0xAA, 0xBB, 0xCC};
    short s = -2;
    double d = 1.5;

    // "%i%vb" packs 7, then the count 3, then the three bytes as they are.
    ASSERT_EQ(plait_ez_rpc_1sided(&sp_, 0, 0, "%i%vb", &one, 3, raw), PLAIT_EZ_OK);
    std::vector<unsigned char> expect = be32({7, 3});
    expect.insert(expect.end(), {0xAA, 0xBB, 0xCC});
    EXPECT_EQ(bytes(), expect);

    // Spaces are skipped, and a number before the type packs that many ints with no count ahead of
    // them.
    ASSERT_EQ(plait_ez_rpc_1sided(&sp_, 0, 0, " % 3 i ", three), PLAIT_EZ_OK);
    EXPECT_EQ(bytes(), be32({1, 2, 3}));

    ASSERT_EQ(plait_ez_rpc_1sided(&sp_, 0, 0, "%hd%lf", &s, &d), PLAIT_EZ_OK);
    // -2 as a short is FF FE; 1.5 as a double is 3F F8 followed by six zero bytes.
    EXPECT_EQ(bytes(), (std::vector<unsigned char>{0xFF, 0xFE, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));

    int before = messages();
    // An empty or all-space format still sends a message, just with no bytes in it.
    ASSERT_EQ(plait_ez_rpc_1sided(&sp_, 0, 0, ""), PLAIT_EZ_OK);
    ASSERT_EQ(plait_ez_rpc_1sided(&sp_, 0, 0, "   "), PLAIT_EZ_OK);
    EXPECT_EQ(messages(), before + 2);
    EXPECT_TRUE(bytes().empty());
}

TEST_F(EzRpcTest, FormatErrorsSendNothing)
{
    int v = 1;
    struct Row {
        const char *name;
        int result;
        // Captureless lambdas convert to this pointer, which lets each row make its own call.
        int (*send)(struct plait_startpoint_s *, int *);
    };
    const Row rows[] = {
        {"unknown type", PLAIT_EZ_FORMAT_ERROR,
         [](struct plait_startpoint_s *sp, int *p) { return plait_ez_rpc_1sided(sp, 0, 0, "%i%q", p); }},
        {"h with a bad second character", PLAIT_EZ_FORMAT_ERROR,
         [](struct plait_startpoint_s *sp, int *p) { return plait_ez_rpc_1sided(sp, 0, 0, "%hf", p); }},
        {"begins with a letter", PLAIT_EZ_FORMAT_ERROR,
         [](struct plait_startpoint_s *sp, int *p) { return plait_ez_rpc_1sided(sp, 0, 0, "i%i", p); }},
        {"negative v count", PLAIT_EZ_BAD_COUNT,
         [](struct plait_startpoint_s *sp, int *p) { return plait_ez_rpc_1sided(sp, 0, 0, "%vi", -1, p); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int before = messages();
        // An error found after a valid item, as in "%i%q", still sends nothing: the message count
        // stays the same.
        EXPECT_EQ(row.send(&sp_, &v), row.result);
        EXPECT_EQ(messages(), before);
    }
}

TEST_F(EzRpcTest, UnpacksCountsIntoCapacityAndAllocatesForV)
{
    // The message is 42, then the count 3, then "abc".
    std::vector<unsigned char> msg = be32({42, 3});
    msg.insert(msg.end(), {'a', 'b', 'c'});

    {
        plait_buffer_t b = received(msg);
        int i = 0, n = 16;
        char chars[16] = {0};
        // With %vc, n holds the destination's capacity (16) on entry and the received count (3) on
        // return.
        EXPECT_EQ(plait_ez_rpc_unpack_1sided(&b, "%i%vc", &i, &n, chars), PLAIT_EZ_OK);
        EXPECT_EQ(i, 42);
        EXPECT_EQ(n, 3);
        EXPECT_EQ(std::string(chars, 3), "abc");
        plait_buffer_destroy(&b);
    }
    {
        plait_buffer_t b = received(msg);
        int i = 0, n = 0;
        char *chars = nullptr;
        // %Vc allocates the destination with a terminating NUL, and the caller releases it with
        // free.
        EXPECT_EQ(plait_ez_rpc_unpack_1sided(&b, "%i%Vc", &i, &n, &chars), PLAIT_EZ_OK);
        ASSERT_NE(chars, nullptr);
        EXPECT_EQ(n, 3);
        EXPECT_STREQ(chars, "abc");
        free(chars);
        plait_buffer_destroy(&b);
    }

    struct Row {
        const char *name;
        std::vector<unsigned char> bytes;
        int capacity;
    };
    // big carries a count of 20 against a capacity of 16; lying and huge carry counts with far
    // fewer bytes behind them.
    std::vector<unsigned char> big = be32({1, 20});
    big.resize(big.size() + 20, 'x');
    std::vector<unsigned char> lying = be32({1, 1000000});
    lying.resize(lying.size() + 10, 'x');
    std::vector<unsigned char> huge = be32({1, 0x7fffffff});
    const Row refused[] = {
        {"count above the destination's capacity", big, 16},
        {"count beyond the received bytes", lying, 2000000},
        {"count near the int limit", huge, 0x7fffffff},
        {"negative count", be32({1, -5}), 16},
        {"no count at all", be32({1}), 16},
        {"null count pointer means no capacity", msg, -1},
    };
    for (const Row &row : refused) {
        SCOPED_TRACE(row.name);
        plait_buffer_t b = received(row.bytes);
        int i = 0, n = row.capacity;
        char chars[16];
        memset(chars, '#', sizeof(chars));
        // A row with capacity -1 passes a null count pointer.
        int rc = plait_ez_rpc_unpack_1sided(&b, "%i%vc", &i, row.capacity < 0 ? nullptr : &n, chars);
        EXPECT_EQ(rc, PLAIT_EZ_BAD_COUNT);
        // The destination still starts with '#': a refused count writes nothing into it.
        EXPECT_EQ(chars[0], '#');
        plait_buffer_destroy(&b);

        b = received(row.bytes);
        char *alloc = nullptr;
        // %Vc has no capacity to exceed, so some rows may be accepted here; if one is, the
        // allocation is freed, and otherwise no allocation may be left behind.
        rc = plait_ez_rpc_unpack_1sided(&b, "%i%Vc", &i, &n, &alloc);
        if (rc == PLAIT_EZ_OK)
            free(alloc);
        else
            EXPECT_EQ(alloc, nullptr);
        plait_buffer_destroy(&b);
    }
}

TEST_F(EzRpcTest, ARefusedStartpointListKeepsNoneOfItsStartpoints)
{
    /* The first startpoint of each list is a copy of sp_ (usable); the
     * second is refused. */
    struct plait_startpoint_s copy;
    // sp_ is copied and the copy is written out as the first, usable entry of each list, in a
    // buffer sized beforehand with plait_sizeof_startpoint.
    plait_startpoint_copy(&copy, &sp_);
    std::vector<unsigned char> usable((size_t)plait_sizeof_startpoint(&copy, 1));
    plait_byte_t *cursor = usable.data();
    plait_user_put_startpoint_transfer(&cursor, &copy, 1);
    /* A descriptor of a protocol no module loads, and a long liba. */
    std::vector<unsigned char> desc = be32({4242});
    desc.insert(desc.end(), {'h', 0, 0, 77, 0, 5, 1, 2, 3, 4, 5});
    std::vector<unsigned char> unusable = be32({0, 7});
    unusable.insert(unusable.end(), {1, 1, 0});
    std::vector<unsigned char> liba = be32({12, 1, 2, 3});
    unusable.insert(unusable.end(), liba.begin(), liba.end());
    std::vector<unsigned char> size = be32({(int)desc.size()});
    unusable.insert(unusable.end(), size.begin(), size.end());
    unusable.insert(unusable.end(), desc.begin(), desc.end());
    // Cutting three bytes off the end makes the second entry stop before its descriptor does.
    struct Row {
        const char *name;
        std::vector<unsigned char> second;
    } rows[] = {
        {"second names no loaded module", unusable},
        {"second cut short", std::vector<unsigned char>(unusable.begin(), unusable.end() - 3)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The list count 2 comes first, then the two entries.
        std::vector<unsigned char> msg = be32({2});
        msg.insert(msg.end(), usable.begin(), usable.end());
        msg.insert(msg.end(), row.second.begin(), row.second.end());
        for (const char *format : {"%vp", "%Vp"}) {
            SCOPED_TRACE(format);
            plait_buffer_t b = received(msg);
            struct plait_startpoint_s sps[2];
            struct plait_startpoint_s *alloc = nullptr;
            int n = 2;
            // %vp fills the caller's two-slot array, with n as its capacity; %Vp allocates the
            // array itself.
            int rc = format[1] == 'v' ? plait_ez_rpc_unpack_1sided(&b, format, &n, sps)
                                      : plait_ez_rpc_unpack_1sided(&b, format, &n, &alloc);
            // The whole list is refused, and the usable first entry is not kept either: both slots
            // are left null and nothing is allocated.
            EXPECT_EQ(rc, PLAIT_EZ_BAD_COUNT);
            if (format[1] == 'v') {
                EXPECT_TRUE(plait_startpoint_is_null(&sps[0]));
                EXPECT_TRUE(plait_startpoint_is_null(&sps[1]));
            }
            EXPECT_EQ(alloc, nullptr);
            plait_buffer_destroy(&b);
        }
    }
}

TEST_F(EzRpcTest, CallReturnsTheRepliersAnswer)
{
    int answer = 0, fortyOne = 41;
    // Handler 1 receives 41 and answers 42, which plait_ez_rpc unpacks with the reply format
    // before it returns.
    EXPECT_EQ(plait_ez_rpc(&sp_, 1, 0, "%i", &fortyOne, "%i", &answer), PLAIT_EZ_OK);
    EXPECT_EQ(answer, 42);

    plait_ez_rpchandle_t handle;
    int value = 9, got = 0;
    // plait_ez_asynch returns at once with a handle; the reply is written into got when it
    // arrives.
    ASSERT_EQ(plait_ez_asynch(&sp_, 1, &handle, 0, "%i", &value, "%i", &got), PLAIT_EZ_OK);
    EXPECT_EQ(plait_startpoint_test(&sp_), 0);
    // The wait ends with 0 once the reply has arrived, after which the probe reports done and got
    // holds 10.
    EXPECT_EQ(plait_ez_rpc_wait(&handle), 0);
    int done = 0;
    plait_ez_rpc_probe(handle, &done);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(got, 10);
    plait_ez_destroy_rpchandle(&handle);
}

TEST_F(EzRpcTest, CallFormatErrorsSendNothingAndLeaveADestroyableHandle)
{
    plait_ez_rpchandle_t handle;
    int value = 1, got = 0;
    int before = messages();
    // A bad send format fails before anything goes out.
    EXPECT_EQ(plait_ez_asynch(&sp_, 0, &handle, 0, "%i%z", &value, "%i", &got),
              PLAIT_EZ_FORMAT_ERROR);
    // Even a failed start leaves a handle that must be destroyed.
    plait_ez_destroy_rpchandle(&handle);
    // A bad reply format is refused too, also before anything is sent.
    EXPECT_EQ(plait_ez_asynch(&sp_, 0, &handle, 0, "%i", &value, "%y", &got), PLAIT_EZ_FORMAT_ERROR);
    plait_ez_destroy_rpchandle(&handle);
    EXPECT_EQ(messages(), before);
}

TEST_F(EzRpcTest, AWaitThatGivesUpIsNeverWrittenByALateReply)
{
    // The handler keeps the reply startpoint instead of answering, so the wait can only run out.
    g_silent = 1;
    plait_ez_rpchandle_t handle;
    int value = 5, got = -1;
    ASSERT_EQ(plait_ez_asynch(&sp_, 1, &handle, 0, "%i", &value, "%i", &got), PLAIT_EZ_OK);
    // Flushing makes the handler run and keep the startpoint before the checks below.
    plait_startpoint_flush(&sp_);
    ASSERT_EQ(g_keptSet.load(), 1);
    EXPECT_EQ(plait_ez_rpc_wait_for(&handle, 50), -1);

    int late = 99;
    // A reply sent after the wait gave up, while the handle still exists, must not write got.
    plait_ez_rpc_1sided(&g_kept, 0, 0, "%i", &late);
    plait_startpoint_flush(&g_kept);
    EXPECT_EQ(got, -1);
    plait_ez_destroy_rpchandle(&handle);

    // The reply endpoint is gone with the handle: a reply now finds nothing.
    plait_ez_rpc_1sided(&g_kept, 0, 0, "%i", &late);
    plait_startpoint_flush(&g_kept);
    // The kept startpoint was left with the test and is destroyed here.
    plait_startpoint_destroy(&g_kept);
    EXPECT_EQ(got, -1);
}

TEST_F(EzRpcTest, AWaitInsideAnInlineHandlerFailsAtOnce)
{
    // As in the previous test, no answer will come.
    g_silent = 1;
    plait_ez_rpchandle_t handle;
    int value = 5, got = -1;
    ASSERT_EQ(plait_ez_asynch(&sp_, 1, &handle, 0, "%i", &value, "%i", &got), PLAIT_EZ_OK);
    {
        // Inside this scope a wait cannot block, so it returns -1 at once.
        qorlInlineHandlerScope scope;
        EXPECT_EQ(plait_ez_rpc_wait(&handle), -1);
    }
    plait_ez_destroy_rpchandle(&handle);
    // Flushing lets the handler run, so any startpoint it kept is destroyed here rather than left
    // behind.
    plait_startpoint_flush(&sp_);
    if (g_keptSet)
        plait_startpoint_destroy(&g_kept);
}

TEST_F(EzRpcTest, ACallThatCannotBeSentAnswersOkAndItsWaitEndsAtOnce)
{
    // The start answers one of its defined results, and a wait does not
    // sit out its limit.
    struct plait_startpoint_s nowhere;
    // A null startpoint has nowhere to send to.
    plait_startpoint_set_null(&nowhere);
    plait_ez_rpchandle_t handle;
    int value = 5, got = -1;
    EXPECT_EQ(plait_ez_asynch(&nowhere, 1, &handle, 0, "%i", &value, "%i", &got), PLAIT_EZ_OK);
    EXPECT_EQ(plait_ez_rpc_wait_for(&handle, 60000), -1);
    EXPECT_EQ(got, -1);
    // The handle is destroyed even though no reply ever reached it.
    plait_ez_destroy_rpchandle(&handle);
}
