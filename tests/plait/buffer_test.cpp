/*
 * Buffers: room and overrun, the header a send writes, dispatch and who
 * frees a buffer, malformed messages.
 */
#include "capture_proto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

typedef std::vector<plait_byte_t> Bytes;

class BufferTest : public ::testing::Test {
protected:
    void SetUp() override { pltest::runtime(); }
};

// A fresh buffer holds exactly one 4096-byte segment. Its write position starts after a header
// reserve of at least 192 bytes, and its format is 1 and state FRESH. Three ints then move the
// position by 12 bytes, 4 per int.
TEST_F(BufferTest, InitReservesHeaderSpaceInOneSegment)
{
    plait_buffer_t b;
    ASSERT_EQ(0, plait_buffer_init(&b, 100, 0));
    plait_base_segment_t *seg = b->base_segments;
    ASSERT_NE(nullptr, seg);
    EXPECT_EQ(nullptr, seg->next);
    EXPECT_EQ(4096u, seg->size);
    EXPECT_GE(b->reserved_header_size, 192u);
    EXPECT_EQ(b->reserved_header_size, (unsigned long)(seg->current - seg->storage));
    EXPECT_EQ(1, b->format);
    EXPECT_EQ(PLAIT_BUFFER_FRESH, b->state);
    int v[3] = {1, 2, 3};
    plait_put_int(&b, v, 3);
    EXPECT_EQ(b->reserved_header_size + 12, (unsigned long)(seg->current - seg->storage));
    plait_buffer_destroy(&b);
}

TEST_F(BufferTest, CheckBufferSizeAppendsSegments)
{
    plait_buffer_t b;
    plait_buffer_init(&b, 0, 0);
    plait_base_segment_t *first = b->current_base_segment;
    first->current = first->storage + first->size; /* full */
    // The first segment is forced full. With a third argument of 0, the check answers -2 and adds
    // no segment.
    EXPECT_EQ(-2, plait_check_buffer_size(&b, 5000, 0, 0, 0));
    EXPECT_EQ(first, b->current_base_segment);
    // With 1000 as the third argument, one new segment of exactly 5000 bytes is appended and
    // becomes current. A later request for 100 bytes fits in it and adds nothing more.
    EXPECT_EQ(0, plait_check_buffer_size(&b, 5000, 1000, 0, 0));
    ASSERT_NE(first, b->current_base_segment);
    EXPECT_EQ(5000u, b->current_base_segment->size);
    EXPECT_EQ(0, plait_check_buffer_size(&b, 100, 1000, 0, 0)); /* room enough */
    EXPECT_EQ(nullptr, b->current_base_segment->next);
    plait_buffer_destroy(&b);
}

TEST_F(BufferTest, PutThatExactlyFillsSucceedsOneMoreIsFatal)
{
    plait_buffer_t b;
    plait_buffer_init(&b, 0, 0);
    plait_base_segment_t *seg = b->current_base_segment;
    // The room left is the segment size minus the bytes already used, header reserve included.
    // Putting exactly that many bytes fills the segment to its last byte.
    unsigned long room = seg->size - (unsigned long)(seg->current - seg->storage);
    Bytes data(room + 1, 7);
    plait_put_byte(&b, data.data(), (int)room);
    EXPECT_EQ(seg->storage + seg->size, seg->current);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One more byte, a negative count, or a startpoint transfer into the full buffer each dies
    // with the same overrun message.
    EXPECT_DEATH(plait_put_byte(&b, data.data(), 1), "Buffer overrun during plait_put");
    int neg = 0;
    plait_buffer_t c;
    plait_buffer_init(&c, 10, 0);
    EXPECT_DEATH(plait_put_int(&c, &neg, -1), "Buffer overrun during plait_put");
    plait_startpoint_s null_sp;
    memset(&null_sp, 0, sizeof null_sp);
    EXPECT_DEATH(plait_put_startpoint_transfer(&b, &null_sp, 1), "Buffer overrun during plait_put");
    plait_buffer_destroy(&b);
    plait_buffer_destroy(&c);
}

TEST_F(BufferTest, AllocationFailureMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    /* the child is a fresh run of this binary: under a sanitizer let the
     * impossible allocation answer none instead of aborting there */
    for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char *set = getenv(name);
        std::string options = std::string(set ? set : "") + ":allocator_may_return_null=1";
        setenv(name, options.c_str(), 1);
    }
    void *p = nullptr;
    // A request of half the address space must fail. The message has to name the caller, the type
    // and variable, and this file and line.
    EXPECT_DEATH(PL_MALLOC(p, (size_t)-1 / 2, "buffer_alloc()", "plait_buffer_t", "buffer"),
                 "buffer_alloc\\(\\): malloc of size -?[0-9]+ failed for plait_buffer_t buffer in file .*buffer_test.cpp line [0-9]+");
}

/* Message bytes a send to a capture startpoint produces. */
struct SendRow {
    const char *name;
    int handler_id;
    int data_len;
    Bytes head; /* expected first bytes */
    int length;
};

TEST_F(BufferTest, SendWritesTheHeaderInPlace)
{
    // The header in bytes: format 1, a big-endian total length, liba length 4, the liba (the
    // endpoint id 9 as four bytes), a pad count of 1, one pad byte, then the handler id at offsets
    // 12 to 15. That totals 16, a multiple of 8, so data starts at 16. For 1000 data bytes the
    // length is 0x03f8 = 1016.
    const SendRow rows[] = {
        {"8 bytes, id 5", 5, 8, {1, 0, 0, 0, 24, 4, 0, 0, 0, 9, 1}, 24},
        {"8 bytes, id 3", 3, 8, {1, 0, 0, 0, 24, 4, 0, 0, 0, 9, 1}, 24},
        {"no data, id -1", -1, 0, {1, 0, 0, 0, 16, 4}, 16},
        {"1000 bytes", 0, 1000, {1, 0, 0, 0x03, 0xf8, 4}, 1016},
    };
    plait_startpoint_s sp;
    // A startpoint whose protocol is the capture module; every message sent through it is stored
    // whole in cap->sent.
    capture_proto_t *cap = pltest::captureStartpoint(&sp, 9, 5101);
    ASSERT_NE(nullptr, cap);
    for (const SendRow &row : rows) {
        SCOPED_TRACE(row.name);
        cap->sent->clear();
        plait_buffer_t b;
        plait_buffer_init(&b, row.data_len, 0);
        plait_byte_t *storage = b->base_segments->storage;
        Bytes data(row.data_len);
        for (int i = 0; i < row.data_len; i++)
            data[i] = (plait_byte_t)(i + 1);
        plait_put_byte(&b, data.data(), row.data_len);
        int before = _pl_buffer_in_use();
        plait_byte_t *data_at = b->base_segments->storage + b->reserved_header_size;
        ASSERT_EQ(0, plait_send_rsr(&b, &sp, row.handler_id, 1, 1));
        // A send with destroy_buffer set releases the buffer, so the in-use count drops by one.
        EXPECT_EQ(before - 1, _pl_buffer_in_use());
        ASSERT_EQ(1u, cap->sent->size());
        const Bytes &m = (*cap->sent)[0];
        ASSERT_EQ((size_t)row.length, m.size());
        EXPECT_EQ(row.head, Bytes(m.begin(), m.begin() + row.head.size()));
        // The handler id is big-endian, so id -1 appears as ff ff ff ff.
        EXPECT_EQ(pltest::be32((unsigned long)row.handler_id), Bytes(m.begin() + 12, m.begin() + 16));
        EXPECT_EQ(data, Bytes(m.begin() + 16, m.end()));
        (void)storage;
        (void)data_at;
    }
    plait_startpoint_destroy(&sp);
}

TEST_F(BufferTest, LongLibaRaisesTheReserveForLaterBuffers)
{
    /* a 200-byte liba needs 6 + 200 + 5 + pad = 216 bytes of header */
    Bytes liba(200, 0xab);
    plait_startpoint_s sp;
    // With a 200-byte liba, format, length and liba take 1 + 4 + 1 + 200 = 206 bytes. Adding the
    // pad count and 4-byte id gives 211, so 5 pad bytes bring the header to 216, a multiple of 8.
    ASSERT_EQ(0, pltest::readStartpoint(pltest::transferForm(1, liba, pltest::descriptor(777, "beta", 5102)), &sp));
    EXPECT_EQ(0u, sp.liba_is_inline);
    capture_proto_t *cap = (capture_proto_t *)sp.mi_proto->proto;
    plait_buffer_t b;
    plait_buffer_init(&b, 8, 0);
    int v[2] = {1, 2};
    plait_put_int(&b, v, 2);
    ASSERT_EQ(0, plait_send_rsr(&b, &sp, 2, 1, 1));
    const Bytes &m = cap->sent->back();
    ASSERT_EQ(216u + 8u, m.size());
    EXPECT_EQ(200, m[5]);
    EXPECT_EQ(liba, Bytes(m.begin() + 6, m.begin() + 206));
    EXPECT_EQ(0, (206 + 1 + m[206] + 4) % 8); /* padding to a multiple of 8 */

    plait_buffer_t later;
    plait_buffer_init(&later, 8, 0);
    // After that send, buffers created later reserve 256 header bytes, enough for the 216-byte
    // header.
    EXPECT_EQ(256u, later->reserved_header_size);
    plait_buffer_destroy(&later);
    plait_startpoint_destroy(&sp);
}

TEST_F(BufferTest, TwoSegmentsLeaveAsOneMessage)
{
    plait_startpoint_s sp;
    capture_proto_t *cap = pltest::captureStartpoint(&sp, 9, 5103);
    plait_buffer_t b;
    plait_buffer_init(&b, 0, 0);
    plait_base_segment_t *first = b->current_base_segment;
    unsigned long room = first->size - (unsigned long)(first->current - first->storage);
    Bytes a(room, 'a');
    plait_put_byte(&b, a.data(), (int)room);
    // The first segment is exactly full, so the 10 'c' bytes go into a second, appended segment.
    ASSERT_EQ(0, plait_check_buffer_size(&b, 10, 1000, 0, 0));
    Bytes c(10, 'c');
    plait_put_byte(&b, c.data(), 10);
    // The first pass sends without destroy_buffer so the same buffer can be sent again. Both sends
    // must give one contiguous message: the 16-byte header, the first segment's data, then the
    // second's.
    for (int destroy : {0, 1}) {
        SCOPED_TRACE(destroy);
        cap->sent->clear();
        ASSERT_EQ(0, plait_send_rsr(&b, &sp, 1, destroy, 1));
        const Bytes &m = cap->sent->back();
        ASSERT_EQ(16 + room + 10, m.size());
        EXPECT_EQ(a, Bytes(m.begin() + 16, m.begin() + 16 + room));
        EXPECT_EQ(c, Bytes(m.end() - 10, m.end()));
    }
    plait_startpoint_destroy(&sp);
}

TEST_F(BufferTest, SendToUnusableStartpointReleasesTheBuffer)
{
    plait_startpoint_s null_sp;
    null_sp.mi_proto = nullptr;
    int before = _pl_buffer_in_use();
    plait_buffer_t b;
    plait_buffer_init(&b, 10, 0);
    // A startpoint with no protocol, and a null startpoint, both answer -1. Each still releases
    // the buffer, which is why b is initialised again before the second call.
    EXPECT_EQ(-1, plait_send_rsr(&b, &null_sp, 0, 1, 1));
    EXPECT_EQ(before, _pl_buffer_in_use());
    plait_buffer_init(&b, 10, 0);
    EXPECT_EQ(-1, plait_send_rsr(&b, nullptr, 0, 1, 1));
    EXPECT_EQ(before, _pl_buffer_in_use());
}

TEST_F(BufferTest, SendersBufferIsFreedByDestroy)
{
    int before = _pl_buffer_in_use();
    plait_buffer_t b;
    plait_buffer_init(&b, 10, 0);
    plait_buffer_destroy(&b);
    EXPECT_EQ(before, _pl_buffer_in_use());

    /* kept by a send without destroy_buffer, then destroyed */
    plait_startpoint_s sp;
    pltest::captureStartpoint(&sp, 9, 5104);
    plait_buffer_init(&b, 10, 0);
    // Without destroy_buffer the sender keeps the buffer (one more in use) until
    // plait_buffer_destroy.
    ASSERT_EQ(0, plait_send_rsr(&b, &sp, 0, 0, 1));
    EXPECT_EQ(before + 1, _pl_buffer_in_use());
    plait_buffer_destroy(&b);
    EXPECT_EQ(before, _pl_buffer_in_use());
    plait_startpoint_destroy(&sp);
}

/* A message that waits in a queue is moved into storage of its own size:
 * its bytes are those it would have sent as it stood, and it holds at most
 * 4 times them (record included) however much room its sender asked for;
 * one that fills its storage stays where it is. */
static void releaseCount(void *arg)
{
    ++*(int *)arg;
}

TEST_F(BufferTest, AWaitingMessageIsSizedToFit)
{
    struct Row {
        const char *name;
        int room;      /* room asked for beyond the data */
        int data_len;
        bool borrowed; /* the data is a lent run */
        bool moves;
    } rows[] = {
        {"64 bytes in a room for 4 KiB more", 4096, 64, false, true},
        {"1 KiB in a room for 4 KiB more", 4096, 1024, false, true},
        {"3000 bytes, no room asked", 0, 3000, false, true},
        {"64 KiB in a room for 4 KiB more", 4096, 65536, false, false},
        {"64 KiB lent, in a room for 4 KiB more", 4096, 65536, true, true},
        {"64 bytes lent", 0, 64, true, true},
    };
    plait_startpoint_s plain_sp, fit_sp;
    capture_proto_t *plain = pltest::captureStartpoint(&plain_sp, 9, 5105);
    capture_proto_t *fit = pltest::captureStartpoint(&fit_sp, 9, 5106);
    ASSERT_NE(nullptr, plain);
    ASSERT_NE(nullptr, fit);
    // Only the fit capture moves a waiting message into storage of its own size, and it records in
    // held the size it kept.
    fit->fit = 1;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes data((size_t)row.data_len);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (plait_byte_t)(i * 7 + 1);
        Bytes sent[2];
        int released = 0;
        capture_proto_t *caps[2] = {plain, fit};
        for (int i = 0; i < 2; i++) {
            caps[i]->sent->clear();
            caps[i]->held->clear();
            plait_buffer_t b;
            // Room is asked for the data, the extra room, and the two 4-byte ints that frame the
            // data.
            plait_buffer_init(&b, row.data_len + row.room + 8, 0);
            int before = row.data_len;
            plait_put_int(&b, &before, 1);
            if (row.borrowed)
                plait_put_borrowed(&b, data.data(), row.data_len, releaseCount, &released);
            else
                plait_put_byte(&b, data.data(), row.data_len);
            plait_put_int(&b, &before, 1);
            ASSERT_EQ(0, plait_send_rsr(&b, i == 0 ? &plain_sp : &fit_sp, 3, 1, 1));
            ASSERT_EQ(1u, caps[i]->sent->size());
            sent[i] = (*caps[i]->sent)[0];
        }
        // Both captures must send the same bytes. A lent run is released once per send, so twice
        // over the two sends.
        EXPECT_EQ(sent[0], sent[1]);
        EXPECT_EQ(row.borrowed ? 2 : 0, released);
        ASSERT_EQ(1u, fit->held->size());
        size_t held = (*fit->held)[0];
        // A message that moves must hold at most 4 times its sent size. The 64 KiB row that fills
        // its storage stays put and keeps at least the room that was asked for.
        if (row.moves)
            EXPECT_LE(held, 4 * sent[1].size());
        else
            EXPECT_GE(held, (size_t)row.data_len + row.room);
    }
    plait_startpoint_destroy(&plain_sp);
    plait_startpoint_destroy(&fit_sp);
}

/* ---- dispatch and ownership -------------------------------------------------------- */

enum Action { NOTHING, DESTROY, SAVE, SAVE_THEN_DESTROY_ELSEWHERE };

// State shared between the test thread and the handlers, which get no argument of their own.
// Threaded handlers write it under mutex and wake waiters on cond.
struct Observed {
    pl_mutex_t mutex;
    globus_cond_t cond;
    int handler_calls = 0;
    int unknown_calls = 0;
    int last_id = 0;
    int last_inline = -1;
    int value = 0;
    bool done = false;
    plait_buffer_t saved = nullptr;
    Action action = NOTHING;
    plait_context_t *context = nullptr;
};

Observed *observed;

// Applies the row's ownership action. Saving takes the buffer over from the dispatcher and keeps
// its handle in saved, to be destroyed later by the test.
void act(plait_buffer_t *buffer)
{
    switch (observed->action) {
    case NOTHING:
        break;
    case DESTROY:
        plait_buffer_destroy(buffer);
        break;
    case SAVE:
    case SAVE_THEN_DESTROY_ELSEWHERE:
        plait_buffer_save(buffer);
        observed->saved = *buffer;
        break;
    }
}

void handler(plait_endpoint_s *, plait_buffer_t *buffer, int called_inline)
{
    // The int is read before act, because the DESTROY action frees the buffer.
    int v = 0;
    plait_get_int(buffer, &v, 1);
    act(buffer);
    pl_mutex_lock(&observed->mutex);
    observed->handler_calls++;
    observed->value = v;
    observed->last_inline = called_inline;
    observed->context = _pl_context_current();
    observed->done = true;
    globus_cond_broadcast(&observed->cond);
    pl_mutex_unlock(&observed->mutex);
}

void unknown(plait_endpoint_s *, plait_buffer_t *buffer, int id)
{
    act(buffer);
    observed->unknown_calls++;
    observed->last_id = id;
}

class DispatchTest : public BufferTest {
protected:
    void SetUp() override
    {
        BufferTest::SetUp();
        observed = new Observed();
        pl_mutex_init(&observed->mutex, PLAIT_LOCKRANK_LEAF + 50, "observed");
        globus_cond_init(&observed->cond, NULL);
    }
    void TearDown() override
    {
        pl_mutex_destroy(&observed->mutex);
        globus_cond_destroy(&observed->cond);
        delete observed;
    }
    // Waits under the mutex until the handler marks done or until PL_PEER_WAIT_MS from now. The
    // loop also stops as soon as _pl_cond_wait_until answers nonzero.
    bool waitDone()
    {
        long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
        pl_mutex_lock(&observed->mutex);
        while (!observed->done && _pl_cond_wait_until(&observed->cond, &observed->mutex, deadline) == 0) {
        }
        bool done = observed->done;
        pl_mutex_unlock(&observed->mutex);
        return done;
    }
    /* An endpoint whose one handler is handler, of the kind, in the context
     * (none: the caller's). */
    static int initEndpoint(plait_endpoint_s *ep, int kind = PLAIT_HANDLER_NON_THREADED,
                            plait_context_t *context = nullptr)
    {
        // Two static one-entry tables that differ only in handler kind; kind chooses between them.
        static plait_handler_entry_t inline_table[1] = {{PLAIT_HANDLER_NON_THREADED, handler}};
        static plait_handler_entry_t threaded_table[1] = {{PLAIT_HANDLER_THREADED, handler}};
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(
            &attr, kind == PLAIT_HANDLER_THREADED ? threaded_table : inline_table, 1);
        if (context)
            attr.context = context;
        return plait_endpoint_init(ep, &attr);
    }
    /* Sends one int to handler id of sp. */
    static int sendInt(plait_startpoint_s *sp, int v, int id = 0)
    {
        plait_buffer_t b;
        plait_buffer_init(&b, 4, 0);
        plait_put_int(&b, &v, 1);
        // Both trailing arguments are 1: destroy_buffer is set, so the buffer is released by the
        // send.
        return plait_send_rsr(&b, sp, id, 1, 1);
    }
};

struct MatrixRow {
    const char *name;
    int id;
    bool with_unknown;
    Action action;
    int handler_calls;
    int unknown_calls;
    int in_use_after; /* buffers still held after the dispatch */
};

TEST_F(DispatchTest, HandlerChoiceAndOwnership)
{
    // A 16-entry table with no function at entry 7. Ids 0 to 15 other than 7 go to handler. Id 7,
    // ids outside the table (16, 20, -2) go to the unknown handler when one is set, and are
    // otherwise dropped without a call. Id -1 arriving from another process calls neither.
    plait_handler_entry_t table[16];
    for (int i = 0; i < 16; i++)
        table[i] = {PLAIT_HANDLER_NON_THREADED, handler};
    table[7].func = nullptr;
    const MatrixRow rows[] = {
        {"id 0 inline", 0, true, NOTHING, 1, 0, 0},
        {"id 15 inline destroy", 15, true, DESTROY, 1, 0, 0},
        {"inline save", 3, true, SAVE, 1, 0, 1},
        {"id 16 unknown", 16, true, NOTHING, 0, 1, 0},
        {"id -2 unknown", -2, true, DESTROY, 0, 1, 0},
        {"entry without function", 7, true, NOTHING, 0, 1, 0},
        {"unknown handler saves", 20, true, SAVE, 0, 1, 1},
        {"id 16 without unknown handler", 16, false, NOTHING, 0, 0, 0},
        {"id -1 from another process", -1, true, NOTHING, 0, 0, 0},
    };
    for (const MatrixRow &row : rows) {
        SCOPED_TRACE(row.name);
        *observed = Observed{observed->mutex, observed->cond};
        observed->action = row.action;
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(&attr, table, 16);
        if (row.with_unknown)
            plait_endpointattr_set_unknown_handler(&attr, unknown, PLAIT_HANDLER_NON_THREADED);
        plait_endpoint_s ep;
        ASSERT_EQ(0, plait_endpoint_init(&ep, &attr));

        /* through the capture module: a message from another process */
        plait_startpoint_s sp;
        capture_proto_t *cap = pltest::captureStartpoint(&sp, ep.id, 5200);
        // With loop set, the capture feeds the sent bytes back in as a received message. The
        // dispatch happens within sendInt, so the counts are checked without waiting.
        cap->loop = 1;
        int before = _pl_buffer_in_use();
        ASSERT_EQ(0, sendInt(&sp, 4242, row.id));
        EXPECT_EQ(row.handler_calls, observed->handler_calls);
        EXPECT_EQ(row.unknown_calls, observed->unknown_calls);
        if (row.handler_calls) {
            EXPECT_EQ(4242, observed->value);
            EXPECT_EQ(1, observed->last_inline);
        }
        if (row.unknown_calls) {
            EXPECT_EQ(row.id, observed->last_id);
        }
        // A save leaves one buffer in use. In every other row the dispatch releases the buffer,
        // whoever handled it.
        EXPECT_EQ(before + row.in_use_after, _pl_buffer_in_use());
        if (observed->saved) {
            // A saved buffer is in state OWNED, and destroying it brings the in-use count back.
            EXPECT_EQ(PLAIT_BUFFER_OWNED, observed->saved->state);
            plait_buffer_destroy(&observed->saved);
            EXPECT_EQ(before, _pl_buffer_in_use());
        }
        plait_startpoint_destroy(&sp);
        EXPECT_EQ(0, plait_endpoint_destroy(&ep));
    }
}

TEST_F(DispatchTest, SavedBufferDestroyedFromAnotherThread)
{
    plait_endpoint_s ep;
    ASSERT_EQ(0, initEndpoint(&ep));
    plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &ep);
    observed->action = SAVE_THEN_DESTROY_ELSEWHERE;
    int before = _pl_buffer_in_use();
    ASSERT_EQ(0, sendInt(&sp, 9));
    ASSERT_TRUE(waitDone());
    ASSERT_EQ(1, observed->handler_calls);
    EXPECT_EQ(before + 1, _pl_buffer_in_use());
    // A buffer saved on the handler's side can be destroyed from a thread that never saw the
    // dispatch.
    std::thread other([] { plait_buffer_destroy(&observed->saved); });
    other.join();
    EXPECT_EQ(before, _pl_buffer_in_use());
    plait_startpoint_destroy(&sp);
    plait_endpoint_destroy(&ep);
}

TEST_F(DispatchTest, ThreadedHandlerOwnsItsBuffer)
{
    struct Row {
        const char *name;
        Action action;
        int kept;
    } rows[] = {{"destroys", DESTROY, 0}, {"keeps", SAVE, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        *observed = Observed{observed->mutex, observed->cond};
        observed->action = row.action; /* a save keeps the owned buffer as it is */
        plait_endpoint_s ep;
        ASSERT_EQ(0, initEndpoint(&ep, PLAIT_HANDLER_THREADED));
        plait_startpoint_s sp;
        plait_startpoint_bind(&sp, &ep);
        int before = _pl_buffer_in_use();
        ASSERT_EQ(0, sendInt(&sp, 77));
        ASSERT_TRUE(waitDone());
        // A threaded handler is told it was not called inline.
        EXPECT_EQ(0, observed->last_inline);
        EXPECT_EQ(77, observed->value);
        /* destroy waits for the handler's thread to let go of the endpoint */
        EXPECT_EQ(0, plait_endpoint_destroy(&ep));
        EXPECT_EQ(before + row.kept, _pl_buffer_in_use());
        if (observed->saved) {
            EXPECT_EQ(PLAIT_BUFFER_OWNED, observed->saved->state);
            plait_buffer_destroy(&observed->saved);
            EXPECT_EQ(before, _pl_buffer_in_use());
        }
        plait_startpoint_destroy(&sp);
    }
}

TEST_F(DispatchTest, InlineHandlerRunsInTheEndpointsContext)
{
    static int any;
    // The fake context is only compared, never dereferenced. The inline handler must see it as
    // current, and the sender's context must be back afterwards.
    plait_context_t *fake = (plait_context_t *)&any; /* any distinct pointer */
    plait_endpoint_s ep;
    ASSERT_EQ(0, initEndpoint(&ep, PLAIT_HANDLER_NON_THREADED, fake));
    plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &ep);
    plait_context_t *mine = _pl_context_current();
    ASSERT_EQ(0, sendInt(&sp, 1));
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(fake, observed->context);
    EXPECT_EQ(mine, _pl_context_current());
    plait_startpoint_destroy(&sp);
    plait_endpoint_destroy(&ep);
}

/* ---- received messages ---------------------------------------------------------------- */

/* Dispatches raw bytes as a message from another process. */
void dispatchRaw(const Bytes &bytes, unsigned long size_used = 0)
{
    // At least one byte is allocated so an empty message still has storage. The raw storage and
    // size_used are wrapped as a received buffer and dispatched at once.
    plait_byte_t *storage = (plait_byte_t *)malloc(bytes.size() ? bytes.size() : 1);
    if (!bytes.empty())
        memcpy(storage, bytes.data(), bytes.size());
    plait_buffer_t in;
    _pl_buffer_create_from_raw(storage, bytes.size(), 0, size_used, NULL, &in);
    _pl_buffer_dispatch(&in);
}

Bytes message(int format, unsigned long length, const Bytes &liba, int flags, const Bytes &rest,
              int length_size = 4)
{
    // Layout built here: format byte, the length in length_size big-endian bytes, liba length,
    // liba, the flags byte (the pad count in these messages), then the rest.
    Bytes m = {(plait_byte_t)format};
    for (int i = length_size - 1; i >= 0; i--)
        m.push_back((plait_byte_t)(length >> (8 * i)));
    m.push_back((plait_byte_t)liba.size());
    m.insert(m.end(), liba.begin(), liba.end());
    m.push_back((plait_byte_t)flags);
    m.insert(m.end(), rest.begin(), rest.end());
    return m;
}

TEST_F(DispatchTest, ReceivedMessagesWellFormedAndMalformed)
{
    plait_endpoint_s ep;
    ASSERT_EQ(0, initEndpoint(&ep));
    Bytes liba = pltest::be32((unsigned long)ep.id);

    /* format 3: 8-byte length, 4-byte int handler id */
    Bytes f3 = message(3, 28, liba, 5, {9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 5}, 8);
    ASSERT_EQ(28u, f3.size());
    /* format 0: little-endian length and values */
    Bytes f0 = {0, 20, 0, 0, 0, 4};
    f0.insert(f0.end(), liba.begin(), liba.end());
    f0.insert(f0.end(), {1, 9, 0, 0, 0, 0, 7, 0, 0, 0});
    ASSERT_EQ(20u, f0.size());
    struct Row {
        const char *name;
        Bytes bytes;
        int calls;
        int value;
    } rows[] = {
        {"format 3 message", f3, 1, 5},
        {"format 0 message", f0, 1, 7},
        {"format byte above 6", [&] { Bytes m = f3; m[0] = 7; return m; }(), 0, 0},
        {"empty message", {}, 0, 0},
        {"only the format byte", {1}, 0, 0},
        {"length longer than the bytes", message(1, 100, liba, 1, {0, 0, 0, 0, 0}), 0, 0},
        {"length shorter than the header", message(1, 8, liba, 1, {0, 0, 0, 0, 0}), 0, 0},
        {"liba past the end", Bytes{1, 0, 0, 0, 8, 200, 1, 2}, 0, 0},
        {"padding past the end", message(1, 12, liba, 7, {0}), 0, 0},
        {"handler id cut short", message(1, 14, liba, 0, {0, 0, 0}), 0, 0},
        {"8-byte length with high bytes", [&] { Bytes m = f3; m[1] = 1; return m; }(), 0, 0},
        {"liba shorter than 4 bytes", message(1, 12, {1, 2}, 1, {0, 0, 0, 0, 0}), 0, 0},
        {"liba naming no endpoint", message(1, 16, pltest::be32(999999), 1, {0, 0, 0, 0, 0}), 0, 0},
    };
    // Only the two well-formed messages reach the handler. Every malformed one is dropped without
    // a call, and no row may leave a buffer in use.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        *observed = Observed{observed->mutex, observed->cond};
        int before = _pl_buffer_in_use();
        dispatchRaw(row.bytes);
        EXPECT_EQ(row.calls, observed->handler_calls);
        if (row.calls) {
            EXPECT_EQ(row.value, observed->value);
        }
        EXPECT_EQ(before, _pl_buffer_in_use());
    }
    plait_endpoint_destroy(&ep);
}

TEST_F(DispatchTest, GetsStopAtTheEndOfTheMessage)
{
    plait_endpoint_s ep;
    ASSERT_EQ(0, initEndpoint(&ep));
    /* the handler reads an int, but the message carries 2 data bytes and
     * its storage holds more bytes behind it */
    Bytes m = message(1, 18, pltest::be32((unsigned long)ep.id), 1, {0, 0, 0, 0, 0, 0x12, 0x34});
    m.insert(m.end(), {0x56, 0x78, 0x9a});
    dispatchRaw(m, 18);
    EXPECT_EQ(1, observed->handler_calls);
    // The handler runs, but its int stays at the initial 0. The get does not read past the 18
    // bytes of the message into the bytes that follow in storage.
    EXPECT_EQ(0, observed->value);
    plait_endpoint_destroy(&ep);
}

}
