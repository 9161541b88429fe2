/*
 * Endpoints and startpoints: ids, the transfer form and hostile forms,
 * references on protocol objects, the copy service, and destruction while
 * handlers run.
 */
#include "capture_proto.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

typedef std::vector<plait_byte_t> Bytes;

// Every test gets a running runtime from SetUp; makeEndpoint's ASSERT only leaves the helper on
// failure, and the calling test goes on.
class StartpointTest : public ::testing::Test {
protected:
    void SetUp() override { pltest::runtime(); }
    void makeEndpoint(plait_endpoint_s *ep, plait_handler_entry_t *table, int n)
    {
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(&attr, table, n);
        ASSERT_EQ(0, plait_endpoint_init(ep, &attr));
    }
};

// The descriptor the tests expect for this process; it depends on the pid, so it is rebuilt rather
// than stored.
Bytes ownDescriptor()
{
    return pltest::descriptor((unsigned)getpid(), "alpha", 4000);
}

// Two threads make 50 endpoints each at once: the sorted ids must form one run with no gap and no
// duplicate, and each thread must see its own ids rise.
TEST_F(StartpointTest, EndpointIdsIncreaseAcrossThreads)
{
    const int per_thread = 50;
    std::vector<int> ids[2];
    std::vector<plait_endpoint_s> eps[2];
    std::thread threads[2];
    for (int t = 0; t < 2; t++) {
        // Sized before the thread starts, so the endpoints' addresses stay fixed while the library
        // holds them, and each thread writes only its own vectors.
        eps[t].resize(per_thread);
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < per_thread; i++) {
                plait_endpointattr_t attr;
                plait_endpointattr_init(&attr);
                plait_endpoint_init(&eps[t][i], &attr);
                ids[t].push_back(eps[t][i].id);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    std::vector<int> all(ids[0]);
    all.insert(all.end(), ids[1].begin(), ids[1].end());
    std::sort(all.begin(), all.end());
    // E.g. sorted ids 5, 6, 7 … 104 pass; a repeated id or a skipped one fails here.
    for (size_t i = 1; i < all.size(); i++)
        EXPECT_EQ(all[i - 1] + 1, all[i]);
    for (int t = 0; t < 2; t++)
        for (size_t i = 1; i < ids[t].size(); i++)
            EXPECT_LT(ids[t][i - 1], ids[t][i]);
    for (int t = 0; t < 2; t++)
        for (auto &ep : eps[t])
            plait_endpoint_destroy(&ep);
}

// A UDP protocol is refused with 1 and leaves the default in place; a null table with a count of 1
// and null endpoints answer -1.
TEST_F(StartpointTest, AttributeDefaultsAndProtocol)
{
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    EXPECT_EQ(PLAIT_PROTO_TYPE_DEFAULT, attr.proto_type);
    EXPECT_EQ(1, plait_endpointattr_set_protocol(&attr, PLAIT_PROTO_TYPE_UDP, NULL, 0));
    EXPECT_EQ(PLAIT_PROTO_TYPE_DEFAULT, attr.proto_type);
    EXPECT_EQ(-1, plait_endpointattr_set_handler_table(&attr, NULL, 1));
    plait_endpoint_s ep;
    ASSERT_EQ(0, plait_endpoint_init(&ep, &attr));
    EXPECT_EQ(_pl_my_mi_proto, ep.mi_proto);
    EXPECT_EQ(-1, plait_endpoint_init(NULL, &attr));
    EXPECT_EQ(-1, plait_endpoint_destroy(NULL));
    EXPECT_EQ(0, plait_endpoint_destroy(&ep));
}

TEST_F(StartpointTest, TransferFormBytesAndReadingBack)
{
    plait_endpoint_s ep;
    makeEndpoint(&ep, NULL, 0);
    plait_startpoint_s sp;
    ASSERT_EQ(0, plait_startpoint_bind(&sp, &ep));
    // A bound startpoint takes 42 bytes in format 1; its null form (below) takes 4.
    EXPECT_EQ(42, plait_sizeof_startpoint(&sp, 1));

    plait_buffer_t b;
    plait_buffer_init(&b, 42, 0);
    // Remembers where writing starts, so the bytes just written can be compared with the expected
    // form.
    plait_byte_t *start = b->current_base_segment->current;
    ASSERT_EQ(0, plait_put_startpoint_transfer(&b, &sp, 1));
    EXPECT_TRUE(plait_startpoint_is_null(&sp)); /* putting it released it */
    // Expected form: the endpoint id, a 4-byte liba holding the id in big-endian order, and this
    // process's descriptor.
    Bytes expect = pltest::transferForm((unsigned long)ep.id, pltest::be32((unsigned long)ep.id), ownDescriptor());
    ASSERT_EQ(42u, expect.size());
    EXPECT_EQ(expect, Bytes(start, b->current_base_segment->current));

    /* a null startpoint writes only the int 1 */
    plait_startpoint_s null_sp;
    plait_startpoint_set_null(&null_sp);
    EXPECT_EQ(4, plait_sizeof_startpoint(&null_sp, 1));
    start = b->current_base_segment->current;
    plait_check_buffer_size(&b, 4, 64, 0, 0);
    // Taken again after the size check, in case the check moved the write position.
    start = b->current_base_segment->current;
    plait_put_startpoint_transfer(&b, &null_sp, 1);
    EXPECT_EQ(pltest::be32(1), Bytes(start, b->current_base_segment->current));
    plait_buffer_destroy(&b);

    /* the same startpoint written by a format-0 and a format-6 peer */
    auto le = [](unsigned long v, int n) {
        Bytes out;
        for (int i = 0; i < n; i++)
            out.push_back((plait_byte_t)(v >> (8 * i)));
        return out;
    };
    auto be = [](unsigned long v, int n) {
        Bytes out;
        for (int i = n - 1; i >= 0; i--)
            out.push_back((plait_byte_t)(v >> (8 * i)));
        return out;
    };
    Bytes liba = pltest::be32((unsigned long)ep.id);
    Bytes desc = ownDescriptor();
    struct Row {
        const char *name;
        int format;
        Bytes form;
    } rows[3];
    // Format 1 uses 4-byte big-endian ints, format 0 4-byte little-endian, format 6 8-byte
    // big-endian; each form is null flag, id, three flag bytes, liba length, liba, descriptor
    // size, descriptor.
    rows[0] = {"format 1", 1, expect};
    Bytes f0 = le(0, 4), f6 = be(0, 8);
    Bytes x = le((unsigned long)ep.id, 4);
    f0.insert(f0.end(), x.begin(), x.end());
    x = be((unsigned long)ep.id, 8);
    f6.insert(f6.end(), x.begin(), x.end());
    // The three flag bytes follow the id; the first is the copy-locally flag.
    for (Bytes *f : {&f0, &f6})
        f->insert(f->end(), {1, 1, 0});
    x = le(4, 4);
    f0.insert(f0.end(), x.begin(), x.end());
    x = be(4, 8);
    f6.insert(f6.end(), x.begin(), x.end());
    for (Bytes *f : {&f0, &f6})
        f->insert(f->end(), liba.begin(), liba.end());
    x = le(desc.size(), 4);
    f0.insert(f0.end(), x.begin(), x.end());
    x = be(desc.size(), 8);
    f6.insert(f6.end(), x.begin(), x.end());
    for (Bytes *f : {&f0, &f6})
        f->insert(f->end(), desc.begin(), desc.end());
    rows[1] = {"format 0", 0, f0};
    rows[2] = {"format 6", 6, f6};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        plait_startpoint_s back;
        Bytes copy(row.form);
        plait_byte_t *cursor = copy.data();
        // Each form must be consumed exactly to its end and decode to the same startpoint,
        // whatever the peer's format.
        ASSERT_EQ(0, plait_user_get_startpoint(&cursor, &back, 1, row.format));
        EXPECT_EQ(copy.data() + copy.size(), cursor);
        EXPECT_EQ(_pl_my_mi_proto, back.mi_proto);
        EXPECT_EQ((unsigned long)ep.id, back.endpoint_id);
        EXPECT_EQ(4u, back.liba_size);
        EXPECT_EQ(liba, Bytes(back.liba.array, back.liba.array + 4));
        plait_endpoint_s *found = nullptr;
        // The endpoint lives in this process, so its id resolves back to &ep.
        plait_startpoint_get_endpoint(&back, &found);
        EXPECT_EQ(&ep, found);
        plait_startpoint_destroy(&back);
    }
    plait_endpoint_destroy(&ep);
}

TEST_F(StartpointTest, LibaLengthDecidesInlineOrNot)
{
    // A liba of up to 8 bytes is stored inline, a longer one through a pointer; the copy must keep
    // the bytes either way.
    for (int len : {8, 12}) {
        SCOPED_TRACE(len);
        plait_startpoint_s sp;
        ASSERT_EQ(0, pltest::readStartpoint(pltest::transferForm(1, Bytes(len, 0x11), ownDescriptor()), &sp));
        EXPECT_EQ(len <= 8, (bool)sp.liba_is_inline);
        plait_startpoint_s copy;
        ASSERT_EQ(0, plait_startpoint_copy(&copy, &sp));
        // Reads the copy's liba from whichever place its inline flag names.
        EXPECT_EQ(Bytes(len, 0x11), Bytes(copy.liba_is_inline ? copy.liba.array : copy.liba.pointer,
                                          (copy.liba_is_inline ? copy.liba.array : copy.liba.pointer) + len));
        plait_startpoint_destroy(&sp);
        plait_startpoint_destroy(&copy);
    }
}

// Every malformed form must be refused, leave the startpoint null, and never move the cursor past
// the end of its bytes.
TEST_F(StartpointTest, HostileTransferFormsAreRefused)
{
    Bytes good = pltest::transferForm(3, pltest::be32(3), ownDescriptor());
    // A copy of the good form with field written over it at offset at; in format 1 the liba length
    // sits at 11 and the descriptor size at 19.
    auto with = [&](size_t at, Bytes field) {
        Bytes f(good);
        std::copy(field.begin(), field.end(), f.begin() + at);
        return f;
    };
    /* offsets in the good form: liba length at 11, descriptor size at 19 */
    struct Row {
        const char *name;
        Bytes form;
        int result;
        bool null;
        size_t consumed;
    } rows[] = {
        {"null flag 5 consumes only the flag", [&] { Bytes f = pltest::be32(5); f.push_back(0xee); return f; }(), 0, true, 4},
        {"liba length 256", with(11, pltest::be32(256)), -1, true, 0},
        {"liba length -1", with(11, pltest::be32(0xffffffff)), -1, true, 0},
        {"liba past the end", with(11, pltest::be32(200)), -1, true, 0},
        {"descriptor size 4", with(19, pltest::be32(4)), -1, true, 0},
        {"descriptor size negative", with(19, pltest::be32(0xfffffff0)), -1, true, 0},
        {"descriptor past the end", with(19, pltest::be32(20)), -1, true, 0},
        {"host name without its NUL", [&] {
             // Starts with a pid of 1, then a host name with no terminating NUL before the
             // descriptor ends.
             Bytes d = {0, 0, 0, 1, 'a', 'b', 'c'};
             return pltest::transferForm(3, pltest::be32(3), d);
         }(), -1, true, 0},
        {"entry running past the descriptor", [&] {
             Bytes d = ownDescriptor();
             d[d.size() - 6] = 0x40; /* entry data size 0x4005 */
             return pltest::transferForm(3, pltest::be32(3), d);
         }(), -1, true, 0},
        {"half an entry header", [&] {
             Bytes d = ownDescriptor();
             // Two trailing bytes: half of a 4-byte entry header.
             d.insert(d.end(), {0, 1});
             return pltest::transferForm(3, pltest::be32(3), d);
         }(), -1, true, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        plait_startpoint_s sp;
        Bytes copy(row.form);
        plait_byte_t *cursor = copy.data();
        // Reads one startpoint in format 1, never past the given end.
        EXPECT_EQ(row.result, _pl_startpoint_get_bounded(&cursor, copy.data() + copy.size(), &sp, 1, 1));
        EXPECT_EQ(row.null, (bool)plait_startpoint_is_null(&sp));
        // A consumed of 0 means the row does not check the cursor, only that it stays in bounds.
        if (row.consumed) {
            EXPECT_EQ(row.consumed, (size_t)(cursor - copy.data()));
        }
        EXPECT_LE(cursor, copy.data() + copy.size());
        plait_startpoint_destroy(&sp);
    }

    /* cut at every byte: refused, never read past the end */
    for (size_t cut = 0; cut < good.size(); cut++) {
        SCOPED_TRACE(cut);
        Bytes part(good.begin(), good.begin() + cut);
        plait_byte_t *cursor = part.data();
        plait_startpoint_s sp;
        EXPECT_EQ(-1, _pl_startpoint_get_bounded(&cursor, part.data() + part.size(), &sp, 1, 1));
        EXPECT_TRUE(plait_startpoint_is_null(&sp));
    }

    /* the startpoints after a refused one are left null */
    Bytes three(good);
    Bytes bad = with(19, pltest::be32(4));
    three.insert(three.end(), bad.begin(), bad.end());
    three.insert(three.end(), good.begin(), good.end());
    plait_startpoint_s sps[3];
    // Filled with garbage, so the null checks below prove the read set each entry rather than
    // finding zeroed memory.
    memset(sps, 0x5a, sizeof sps);
    plait_byte_t *cursor = three.data();
    // The first form reads, the second is refused, and the third is never read but still left
    // null.
    EXPECT_EQ(-1, _pl_startpoint_get_bounded(&cursor, three.data() + three.size(), sps, 3, 1));
    EXPECT_FALSE(plait_startpoint_is_null(&sps[0]));
    EXPECT_TRUE(plait_startpoint_is_null(&sps[1]));
    EXPECT_TRUE(plait_startpoint_is_null(&sps[2]));
    // Only the first entry holds anything to release.
    plait_startpoint_destroy(&sps[0]);
}

/* ---- references on an endpoint's own protocol object ------------------------------ */

TEST_F(StartpointTest, BoundStartpointsHoldTheirOwnReference)
{
    /* an endpoint of the capture type made for port 6100 gets a counted
     * object of its own, as a UDP endpoint does */
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    int port = 6100;
    // Port info makes the endpoint's protocol object a counted one rather than the in-process one.
    ASSERT_EQ(0, plait_endpointattr_set_protocol(&attr, PLAIT_PROTO_TYPE_TCP, &port, sizeof port));
    // Taken before, so the one record the endpoint adds can be counted.
    const int records = _pl_mi_proto_endpoint_record_count();
    plait_endpoint_s ep;
    ASSERT_EQ(0, plait_endpoint_init(&ep, &attr));
    ASSERT_NE(_pl_my_mi_proto, ep.mi_proto);
    capture_proto_t *cap = (capture_proto_t *)ep.mi_proto->proto;
    ASSERT_NE(nullptr, cap);
    ASSERT_NE(&cap->proto, _pl_local_proto);
    // Only the endpoint holds the object so far.
    EXPECT_EQ(1, cap->references);

    plait_startpoint_s a, b;
    plait_startpoint_bind(&a, &ep);
    plait_startpoint_bind(&b, &ep);
    // Each bind adds one reference: 1 + 2 = 3.
    EXPECT_EQ(3, cap->references);
    plait_startpoint_destroy(&a);
    EXPECT_EQ(2, cap->references);
    /* the endpoint's descriptor still sends */
    plait_buffer_t buf;
    plait_buffer_init(&buf, 0, 0);
    // The record stays usable after one startpoint is gone.
    EXPECT_EQ(0, plait_send_rsr(&buf, &b, 0, 1, 1));
    EXPECT_EQ(1u, cap->sent->size());
    EXPECT_EQ(0, plait_endpoint_destroy(&ep));
    // Destroying the endpoint drops its own reference, leaving only b's.
    EXPECT_EQ(1, cap->references);
    // The record lives on while b holds it.
    EXPECT_EQ(records + 1, _pl_mi_proto_endpoint_record_count());
    /* the last startpoint releases the object and frees the record */
    plait_startpoint_destroy(&b);
    EXPECT_EQ(records, _pl_mi_proto_endpoint_record_count());
    plait_endpointattr_destroy(&attr);
}

/* An endpoint of a protocol type of its own has a descriptor record of its
 * own: its endpoint and every startpoint made from it hold it, and the
 * last of them frees it, whether the record's object is the in-process one
 * (no info: the own port) or a counted one. */
TEST_F(StartpointTest, AnEndpointsRecordGoesWithItsLastHolder)
{
    struct Row {
        const char *name;
        bool counted;   /* the record gets a counted object of its own */
        int startpoints; /* bound, then as many copies of the first less one */
    } rows[] = {
        {"endpoint alone, in-process object", false, 0},
        {"endpoint alone, counted object", true, 0},
        {"a bound startpoint outlives it, in-process object", false, 1},
        {"a startpoint and its copy outlive it, counted object", true, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int records = _pl_mi_proto_endpoint_record_count();
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        int port = 6101;
        // No info gives the in-process object, port info a counted one.
        ASSERT_EQ(0, plait_endpointattr_set_protocol(&attr, PLAIT_PROTO_TYPE_TCP, row.counted ? &port : NULL,
                                                     row.counted ? (int)sizeof port : 0));
        plait_endpoint_s ep;
        ASSERT_EQ(0, plait_endpoint_init(&ep, &attr));
        EXPECT_EQ(row.counted, ep.mi_proto->proto != _pl_local_proto);
        std::vector<plait_startpoint_s> sps((size_t)row.startpoints);
        for (int i = 0; i < row.startpoints; i++)
            ASSERT_EQ(0, i == 0 ? plait_startpoint_bind(&sps[0], &ep) : plait_startpoint_copy(&sps[i], &sps[0]));
        EXPECT_EQ(records + 1, _pl_mi_proto_endpoint_record_count());
        EXPECT_EQ(0, plait_endpoint_destroy(&ep));
        // The record must survive every holder but the last, so the count is checked before each
        // destroy.
        for (plait_startpoint_s &sp : sps) {
            EXPECT_EQ(records + 1, _pl_mi_proto_endpoint_record_count());
            plait_startpoint_destroy(&sp);
        }
        EXPECT_EQ(records, _pl_mi_proto_endpoint_record_count());
        plait_endpointattr_destroy(&attr);
    }
}

/* ---- the copy service ------------------------------------------------------------------ */

plait_startpoint_s replied;
std::atomic<int> replies{0};

// Inline handler: it reads the one startpoint the reply carries and leaves the buffer to the
// runtime.
void replyHandler(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    plait_get_startpoint(buffer, &replied, 1);
    replies++;
}

/* In-process messages are delivered by the runtime's own thread. */
bool repliedOnce()
{
    // Waits for a reply, then demands exactly one.
    return qtest::eventually([] { return replies.load() >= 1; }) && replies.load() == 1;
}

TEST_F(StartpointTest, CopyServiceAnswersWithAStartpointToTheEndpoint)
{
    plait_endpoint_s target, reply;
    makeEndpoint(&target, NULL, 0);
    plait_handler_entry_t table[1] = {{PLAIT_HANDLER_NON_THREADED, replyHandler}};
    makeEndpoint(&reply, table, 1);
    plait_startpoint_s to_target, to_reply;
    plait_startpoint_bind(&to_target, &target);
    plait_startpoint_bind(&to_reply, &reply);
    plait_buffer_t b;
    // Sized to hold just the startpoint the request carries.
    plait_buffer_init(&b, plait_sizeof_startpoint(&to_reply, 1), 0);
    plait_put_startpoint_transfer(&b, &to_reply, 1);
    replies = 0;
    // Handler -1 addresses the copy service, which sends a startpoint to the target back to the
    // startpoint the request carries.
    ASSERT_EQ(0, plait_send_rsr(&b, &to_target, -1, 1, 0));
    ASSERT_TRUE(repliedOnce());
    EXPECT_EQ(_pl_my_mi_proto, replied.mi_proto);
    EXPECT_EQ((unsigned long)target.id, replied.endpoint_id);
    plait_startpoint_destroy(&replied);

    /* by request: a startpoint whose copy-locally flag is clear is copied
     * through the endpoint's process */
    Bytes form = pltest::transferForm((unsigned long)target.id, pltest::be32((unsigned long)target.id), ownDescriptor());
    form[8] = 0; /* copy-locally */
    plait_startpoint_s remote, copy;
    // The copy is made through the endpoint's process and comes back flagged for local copying, on
    // the local record.
    ASSERT_EQ(0, pltest::readStartpoint(form, &remote));
    EXPECT_EQ(0u, remote.copy_locally);
    ASSERT_EQ(0, plait_startpoint_copy(&copy, &remote));
    EXPECT_EQ(_pl_my_mi_proto, copy.mi_proto);
    EXPECT_EQ((unsigned long)target.id, copy.endpoint_id);
    EXPECT_EQ(1u, copy.copy_locally);
    plait_startpoint_destroy(&copy);
    plait_startpoint_destroy(&remote);

    /* a request that arrives from another process is served alike */
    plait_startpoint_s via_peer;
    // This startpoint reaches the target through a capture object, so the request takes the route
    // of one from another process.
    capture_proto_t *cap = pltest::captureStartpoint(&via_peer, target.id, 6200);
    cap->loop = 1;
    // The earlier put released to_reply, so it is bound again.
    plait_startpoint_bind(&to_reply, &reply);
    plait_buffer_init(&b, plait_sizeof_startpoint(&to_reply, 1), 0);
    plait_put_startpoint_transfer(&b, &to_reply, 1);
    replies = 0;
    ASSERT_EQ(0, plait_send_rsr(&b, &via_peer, -1, 1, 1));
    ASSERT_TRUE(repliedOnce());
    EXPECT_EQ(_pl_my_mi_proto, replied.mi_proto);
    EXPECT_EQ((unsigned long)target.id, replied.endpoint_id);
    plait_startpoint_destroy(&replied);
    plait_startpoint_destroy(&via_peer);
    plait_startpoint_destroy(&to_target);
    plait_endpoint_destroy(&target);
    plait_endpoint_destroy(&reply);
}

/* ---- destruction and handlers in flight ------------------------------------------------ */

std::atomic<int> calls{0};
// Flags shared by blockingHandler, the destroying thread and the test, to order their steps.
std::atomic<bool> entered{false}, release{false}, destroy_returned{false}, seen_returned{false};

void countingHandler(plait_endpoint_s *, plait_buffer_t *, int)
{
    calls++;
}

// Destroys its own endpoint from inside its handler; destroy must then not wait for this very
// call.
void destroySelfHandler(plait_endpoint_s *ep, plait_buffer_t *, int)
{
    calls++;
    EXPECT_EQ(0, plait_endpoint_destroy(ep)); /* must not wait for itself */
}

// Threaded: signals entry, spins until released or the deadline, records whether destroy had
// already returned, then reads the user pointer, which the destroyer frees only after destroy
// returns; threaded handlers destroy their own buffer.
void blockingHandler(plait_endpoint_s *ep, plait_buffer_t *buffer, int)
{
    entered = true;
    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    while (!release && _pl_clock_now_ms() < deadline)
        sched_yield();
    seen_returned = destroy_returned.load();
    calls += *(int *)plait_endpoint_get_user_pointer(ep);
    plait_buffer_destroy(buffer);
}

TEST_F(StartpointTest, MessagesToDestroyedEndpointsRunNoHandler)
{
    plait_handler_entry_t table[1] = {{PLAIT_HANDLER_NON_THREADED, countingHandler}};
    plait_endpoint_s ep;
    makeEndpoint(&ep, table, 1);
    plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &ep);
    calls = 0;
    plait_buffer_t b;
    plait_buffer_init(&b, 0, 0);
    ASSERT_EQ(0, plait_send_rsr(&b, &sp, 0, 1, 0));
    EXPECT_TRUE(qtest::eventually([] { return calls.load() == 1; }));
    plait_endpoint_destroy(&ep);
    // Baseline of buffers in use, taken after the endpoint is gone.
    int before = _pl_buffer_in_use();
    plait_buffer_init(&b, 0, 0);
    // Sending to a destroyed endpoint still answers 0; its refusal shows only as the buffer coming
    // back.
    ASSERT_EQ(0, plait_send_rsr(&b, &sp, 0, 1, 0));
    /* once its buffer is back the message was refused */
    EXPECT_TRUE(qtest::eventually([&] { return _pl_buffer_in_use() == before; }));
    EXPECT_EQ(1, calls);
    plait_startpoint_destroy(&sp);

    /* a handler may destroy its own endpoint */
    plait_handler_entry_t self[1] = {{PLAIT_HANDLER_NON_THREADED, destroySelfHandler}};
    // ep's storage is reused for a new endpoint after the destroy.
    makeEndpoint(&ep, self, 1);
    plait_startpoint_bind(&sp, &ep);
    plait_buffer_init(&b, 0, 0);
    ASSERT_EQ(0, plait_send_rsr(&b, &sp, 0, 1, 0));
    EXPECT_TRUE(qtest::eventually([] { return calls.load() == 2; }));
    // The handler destroyed the endpoint, so only the startpoint is left to release.
    plait_startpoint_destroy(&sp);
}

TEST_F(StartpointTest, DestroyWaitsForAHandlerInFlight)
{
    plait_handler_entry_t table[1] = {{PLAIT_HANDLER_THREADED, blockingHandler}};
    // Heap-allocated so the destroying thread can delete it once destroy returns.
    plait_endpoint_s *ep = new plait_endpoint_s;
    makeEndpoint(ep, table, 1);
    int *one = new int(1);
    plait_endpoint_set_user_pointer(ep, one);
    plait_startpoint_s sp;
    plait_startpoint_bind(&sp, ep);
    // Kept for the look-ups made while ep may already be unlisted.
    int id = ep->id;
    calls = 0;
    plait_buffer_t b;
    plait_buffer_init(&b, 0, 0);
    ASSERT_EQ(0, plait_send_rsr(&b, &sp, 0, 1, 0));
    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    while (!entered && _pl_clock_now_ms() < deadline)
        sched_yield();
    ASSERT_TRUE(entered);

    std::thread destroyer([&] {
        EXPECT_EQ(0, plait_endpoint_destroy(ep));
        destroy_returned = true;
        delete ep; /* the handler must be done with it */
        delete one;
    });
    /* once the endpoint is unlisted, destroy is waiting for the handler */
    plait_endpoint_s *found = ep;
    // Each successful look-up takes a reference that is released at once, so polling does not
    // itself keep the endpoint listed; the loop ends once destroy has unlisted it.
    while (found && _pl_clock_now_ms() < deadline) {
        found = _pl_endpoint_lookup((unsigned long)id);
        if (found)
            _pl_endpoint_release((unsigned long)id);
        sched_yield();
    }
    EXPECT_EQ(nullptr, found);
    // Destroy is still blocked, since the handler has not been let go.
    EXPECT_FALSE(destroy_returned);
    release = true;
    destroyer.join();
    // The handler saw destroy unfinished throughout, so it was done with ep and one before they
    // were freed.
    EXPECT_FALSE(seen_returned);
    EXPECT_EQ(1, calls);
    plait_startpoint_destroy(&sp);
}

}

namespace {

/* ---- records freed by their owners --------------------------------------------------- */

std::mutex freed_mutex;
std::condition_variable freed_cond;
// Count of finished destroyAndFreeHandler calls, guarded by freed_mutex and signalled through
// freed_cond.
int freed = 0;

/* Destroys its own endpoint and frees the record, as an owner that
 * deletes the object embedding the endpoint does. */
void destroyAndFreeHandler(plait_endpoint_s *ep, plait_buffer_t *buffer, int called_inline)
{
    // Destroys and deletes its own endpoint; the buffer is destroyed here only when the handler
    // was not called inline, as in the other handlers.
    EXPECT_EQ(0, plait_endpoint_destroy(ep));
    delete ep;
    if (!called_inline)
        plait_buffer_destroy(buffer);
    std::lock_guard<std::mutex> g(freed_mutex);
    freed++;
    freed_cond.notify_all();
}

TEST_F(StartpointTest, HandlerMayDestroyAndFreeItsOwnEndpoint)
{
    struct Row {
        const char *name;
        int type;
    } rows[] = {
        {"inline", PLAIT_HANDLER_NON_THREADED},
        {"threaded", PLAIT_HANDLER_THREADED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        plait_handler_entry_t table[1] = {{row.type, destroyAndFreeHandler}};
        plait_endpoint_s *ep = new plait_endpoint_s;
        makeEndpoint(ep, table, 1);
        // Kept because the handler deletes ep.
        unsigned long id = (unsigned long)ep->id;
        plait_startpoint_s sp;
        plait_startpoint_bind(&sp, ep);
        // Read under the lock, so the wait below sees only this row's handler.
        int before;
        {
            std::lock_guard<std::mutex> g(freed_mutex);
            before = freed;
        }
        plait_buffer_t b;
        plait_buffer_init(&b, 0, 0);
        ASSERT_EQ(0, plait_send_rsr(&b, &sp, 0, 1, 0));
        {
            std::unique_lock<std::mutex> l(freed_mutex);
            // Waits up to 60 seconds for this row's handler to finish.
            ASSERT_TRUE(freed_cond.wait_for(l, std::chrono::seconds(60), [&] { return freed > before; }));
        }
        /* the endpoint is gone: later messages run nothing */
        EXPECT_EQ(nullptr, _pl_endpoint_lookup(id));
        plait_buffer_init(&b, 0, 0);
        // A later send still answers 0 but runs nothing, since the endpoint is unlisted.
        ASSERT_EQ(0, plait_send_rsr(&b, &sp, 0, 1, 0));
        plait_startpoint_destroy(&sp);
    }
}

/* Holds its endpoint's reference until released; never touches the
 * endpoint record afterwards. */
std::atomic<bool> holding{false}, let_go{false}, held_done{false};

// Waits up to three peer waits, longer than destroy waits for it, so destroy gives up first.
void holdingHandler(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    holding = true;
    long long deadline = _pl_clock_now_ms() + 3 * PL_PEER_WAIT_MS;
    while (!let_go && _pl_clock_now_ms() < deadline)
        sched_yield();
    plait_buffer_destroy(buffer);
    held_done = true;
}

TEST_F(StartpointTest, DestroyThatGivesUpStillLetsGoOfTheRecord)
{
    plait_handler_entry_t table[1] = {{PLAIT_HANDLER_THREADED, holdingHandler}};
    plait_endpoint_s *ep = new plait_endpoint_s;
    makeEndpoint(ep, table, 1);
    unsigned long id = (unsigned long)ep->id;
    plait_startpoint_s sp;
    plait_startpoint_bind(&sp, ep);
    plait_buffer_t b;
    plait_buffer_init(&b, 0, 0);
    ASSERT_EQ(0, plait_send_rsr(&b, &sp, 0, 1, 0));
    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    while (!holding && _pl_clock_now_ms() < deadline)
        sched_yield();
    ASSERT_TRUE(holding);

    /* the handler outlives destroy's wait: destroy answers -1, and the
     * caller frees the record all the same */
    EXPECT_EQ(-1, plait_endpoint_destroy(ep));
    delete ep;
    EXPECT_EQ(nullptr, _pl_endpoint_lookup(id));
    let_go = true;
    deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    while (!held_done && _pl_clock_now_ms() < deadline)
        sched_yield();
    ASSERT_TRUE(held_done);
    /* a later message to the freed endpoint is refused, not delivered */
    int in_use = _pl_buffer_in_use();
    plait_buffer_init(&b, 0, 0);
    ASSERT_EQ(0, plait_send_rsr(&b, &sp, 0, 1, 0));
    // The buffer coming back to the earlier count shows the message was refused.
    EXPECT_TRUE(qtest::eventually([&] { return _pl_buffer_in_use() == in_use; }));
    plait_startpoint_destroy(&sp);
}

TEST_F(StartpointTest, CreatorStartpointArgument)
{
    plait_endpoint_s ep;
    makeEndpoint(&ep, NULL, 0);
    plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &ep);
    char text[200];
    // The creator argument is "-nf_pl_sp 01", the transfer form in two-digit hex, then a space; n
    // is its length, and sp is released by the call.
    int n = _pl_proto_get_creator_sp_params(text, sizeof text, &sp);
    EXPECT_TRUE(plait_startpoint_is_null(&sp));
    std::string expect = "-nf_pl_sp 01";
    Bytes form = pltest::transferForm((unsigned long)ep.id, pltest::be32((unsigned long)ep.id), ownDescriptor());
    for (plait_byte_t b : form) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", b);
        expect += hex;
    }
    expect += " ";
    EXPECT_EQ(expect, std::string(text));
    EXPECT_EQ((int)expect.size(), n);
    // Death tests then run in a re-executed child, which suits a process with the runtime's
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    plait_startpoint_bind(&sp, &ep);
    // Twenty characters cannot hold the argument, so the call aborts the process.
    EXPECT_DEATH(_pl_proto_get_creator_sp_params(text, 20, &sp), "Buffer not big enough for arguments");
    /* the runtime is given no options */
    EXPECT_DEATH(_pl_proto_construct_creator_sp(&sp), "Expected a -nf_pl_sp argument");
    plait_startpoint_destroy(&sp);
    plait_endpoint_destroy(&ep);
}

}
