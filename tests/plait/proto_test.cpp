/*
 * Protocol modules: the process's own descriptor, shared descriptors and
 * their reference counts, and in-process delivery order.
 */
#include "capture_proto.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

typedef std::vector<plait_byte_t> Bytes;

// Every test of this file, the InProcessTest ones included, calls pltest::runtime() before it
// reads or changes any protocol global.
class ProtoTest : public ::testing::Test {
protected:
    void SetUp() override { pltest::runtime(); }
};

// The process's own descriptor is 19 bytes: the process id as four big-endian bytes, then the 15
// fixed bytes of rest (4 + 15 = 19). It resolves to the in-process protocol object. Of the three
// protocol types checked, local and TCP are reported as loaded and UDP is not.
TEST_F(ProtoTest, OwnDescriptorBytes)
{
    Bytes expect = pltest::be32((unsigned long)getpid());
    Bytes rest = {0x61, 0x6c, 0x70, 0x68, 0x61, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x0f, 0xa0, 0x00};
    expect.insert(expect.end(), rest.begin(), rest.end());
    ASSERT_NE(nullptr, _pl_my_mi_proto);
    ASSERT_EQ(19, _pl_my_mi_proto->size);
    EXPECT_EQ(expect, Bytes(_pl_my_mi_proto->array, _pl_my_mi_proto->array + 19));
    EXPECT_EQ(_pl_local_proto, _pl_my_mi_proto->proto);
    EXPECT_EQ(1, _pl_proto_check_type(PLAIT_PROTO_TYPE_LOCAL));
    EXPECT_EQ(1, _pl_proto_check_type(PLAIT_PROTO_TYPE_TCP));
    EXPECT_EQ(0, _pl_proto_check_type(PLAIT_PROTO_TYPE_UDP));
}

// Reading one descriptor twice (same pid and port 6001) returns one record and one capture object.
// Each holder adds a reference: 1 after the first read, 2 after the second, 3 after the copy.
TEST_F(ProtoTest, IdenticalDescriptorsShareRecordAndObject)
{
    plait_startpoint_s a, b, c;
    capture_proto_t *cap = pltest::captureStartpoint(&a, 1, 6001);
    ASSERT_NE(nullptr, cap);
    EXPECT_EQ(1, cap->references);
    ASSERT_EQ(cap, pltest::captureStartpoint(&b, 2, 6001));
    EXPECT_EQ(a.mi_proto, b.mi_proto);
    EXPECT_EQ(2, cap->references);
    ASSERT_EQ(0, plait_startpoint_copy(&c, &a));
    EXPECT_EQ(3, cap->references);

    /* another process id on the same host and port: another record */
    plait_startpoint_s other;
    // This descriptor has the same host and port but process id 778, so it gets a record of its
    // own: the process id is part of what makes records identical.
    ASSERT_EQ(0, pltest::readStartpoint(pltest::transferForm(1, pltest::be32(1), pltest::descriptor(778, "beta", 6001)), &other));
    EXPECT_NE(a.mi_proto, other.mi_proto);
    plait_startpoint_destroy(&other);

    // The record pointer is kept so it can be inspected after its startpoints are gone. Destroying
    // a and c drops the count from 3 to 1, and the object stays attached.
    plait_mi_proto_t *shared = a.mi_proto;
    plait_startpoint_destroy(&a);
    plait_startpoint_destroy(&c);
    EXPECT_EQ(1, cap->references);
    EXPECT_EQ(&cap->proto, shared->proto);
    plait_startpoint_destroy(&b); /* the last: the object is released */
    // Once the last reference is dropped, the record's proto pointer is cleared, and testing the
    // destroyed startpoint gives 0.
    EXPECT_EQ(nullptr, shared->proto);
    EXPECT_EQ(0, plait_startpoint_test(&b));

    /* the record stays and gets a new object when read again */
    capture_proto_t *again = pltest::captureStartpoint(&a, 1, 6001);
    ASSERT_NE(nullptr, again);
    // The same record comes back, but with a fresh object whose count starts again at 1.
    EXPECT_EQ(shared, a.mi_proto);
    EXPECT_EQ(1, again->references);
    // plait_startpoint_test reports the capture object's fault, here -2.
    again->fault = -2;
    EXPECT_EQ(-2, plait_startpoint_test(&a));
    plait_startpoint_destroy(&a);
}

// Each row reads one descriptor wrapped in a transfer form. The row says whether the read must
// succeed and, if it does, whether it must resolve to the in-process protocol. me is this
// process's id, so me + 1 names another process on this host.
TEST_F(ProtoTest, DescriptorsResolveByTheirEntries)
{
    const unsigned me = (unsigned)getpid();
    /* An in-process entry (type 0, no bytes) after the descriptor's. */
    auto withLocal = [](Bytes d) {
        d.insert(d.end(), {0, 0, 0, 0});
        return d;
    };
    /* An in-process entry first, then a capture entry. */
    auto localFirst = [](unsigned pid, int port) {
        Bytes d = pltest::descriptor(pid, "alpha", -1);
        d.insert(d.end(), {0, 0, 0, 0});
        // The capture entry is copied from a descriptor built with the port, skipping its first 10
        // bytes, so only that entry is appended after the in-process one.
        Bytes entry = pltest::descriptor(pid, "alpha", port);
        d.insert(d.end(), entry.begin() + 10, entry.end());
        return d;
    };
    struct Row {
        const char *name;
        Bytes desc;
        int read_result;
        bool local;
    } rows[] = {
        {"own host and port is this process", pltest::descriptor(9, "alpha", 4000), 0, true},
        {"other host", pltest::descriptor(9, "gamma", 4000), 0, false},
        {"in-process entry of this process", withLocal(pltest::descriptor(me, "alpha", -1)), 0, true},
        {"in-process entry of another process id", withLocal(pltest::descriptor(me + 1, "alpha", -1)), -1, false},
        {"in-process entry of another host", withLocal(pltest::descriptor(me, "gamma", -1)), -1, false},
        {"another process's in-process entry, then a usable one", localFirst(me + 1, 6100), 0, false},
        {"this process's in-process entry, then another", localFirst(me, 6100), 0, true},
        {"no entries", pltest::descriptor(9, "alpha", -1), -1, false},
        {"entry refused by the module", pltest::descriptor(9, "alpha", 0), -1, false},
        {"only a protocol that is not loaded", [] {
             Bytes d = pltest::descriptor(9, "alpha", -1);
             d.insert(d.end(), {0, 9, 0, 2, 0x12, 0x34});
             return d;
         }(), -1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        plait_startpoint_s sp;
        // The transfer form carries 999999 as a big-endian word ahead of the descriptor. A failed
        // read still fills the startpoint, which is why the next line requires it to be non-null.
        EXPECT_EQ(row.read_result, pltest::readStartpoint(pltest::transferForm(1, pltest::be32(999999), row.desc), &sp));
        ASSERT_FALSE(plait_startpoint_is_null(&sp));
        plait_proto_t *proto = _pl_mi_proto_get_proto(sp.mi_proto);
        // When the read fails, the startpoint resolves to no protocol, tests as 0, and a send
        // through it is refused with -1.
        if (row.read_result != 0) {
            EXPECT_EQ(nullptr, proto);
            EXPECT_EQ(0, plait_startpoint_test(&sp));
            plait_buffer_t b;
            plait_buffer_init(&b, 4, 0);
            EXPECT_EQ(-1, plait_send_rsr(&b, &sp, 0, 1, 1));
        } else {
            EXPECT_EQ(row.local, proto == _pl_local_proto);
        }
        plait_startpoint_destroy(&sp);
    }
}

/* Hostile peers send endless distinct descriptors that nothing here can
 * use: they live only as long as their startpoints, while usable ones are
 * kept and shared. */
TEST_F(ProtoTest, UnusableDescriptorsLiveOnlyWithTheirStartpoints)
{
    // One entry of a protocol that is not loaded is appended after a descriptor that has no
    // entries of its own.
    auto notLoaded = [](unsigned pid) {
        Bytes d = pltest::descriptor(pid, "alpha", -1);
        d.insert(d.end(), {0, 9, 0, 2, 0x12, 0x34});
        return d;
    };
    struct Row {
        const char *name;
        std::function<Bytes(unsigned)> desc;
        int read_result;
        int kept;  /* records the table gains per distinct descriptor */
    } rows[] = {
        {"no entries", [](unsigned pid) { return pltest::descriptor(pid, "alpha", -1); }, -1, 0},
        {"entry refused by the module", [](unsigned pid) { return pltest::descriptor(pid, "alpha", 0); }, -1, 0},
        {"only a protocol that is not loaded", notLoaded, -1, 0},
        {"usable", [](unsigned pid) { return pltest::descriptor(pid, "gamma", 7000); }, 0, 1},
    };
    // Process ids 5000 to 5049 give 50 distinct descriptors per row. A usable row therefore grows
    // the table by 50 records and an unusable row grows it by 0.
    const unsigned n = 50;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int before = _pl_mi_proto_table_count();
        std::vector<plait_startpoint_s> sps(2 * n);
        for (unsigned i = 0; i < n; i++) {
            Bytes form = pltest::transferForm(1, pltest::be32(1), row.desc(5000 + i));
            /* two reads of one descriptor, and a copy of the first */
            ASSERT_EQ(row.read_result, pltest::readStartpoint(form, &sps[2 * i]));
            ASSERT_EQ(row.read_result, pltest::readStartpoint(form, &sps[2 * i + 1]));
            ASSERT_FALSE(plait_startpoint_is_null(&sps[2 * i + 1]));
            // Both reads of a usable descriptor share one record. Reads of an unusable descriptor
            // each get a record of their own.
            EXPECT_EQ(row.kept == 1, sps[2 * i].mi_proto == sps[2 * i + 1].mi_proto);
        }
        // The copy is taken while all 100 startpoints are still alive. Even then the count shows
        // that unusable records never enter the table.
        plait_startpoint_s copy;
        ASSERT_EQ(0, plait_startpoint_copy(&copy, &sps[0]));
        EXPECT_EQ(before + row.kept * (int)n, _pl_mi_proto_table_count());
        for (plait_startpoint_s &sp : sps)
            plait_startpoint_destroy(&sp);
        /* the copy still carries the whole descriptor */
        Bytes expect = row.desc(5000);
        EXPECT_EQ(expect, Bytes(copy.mi_proto->array, copy.mi_proto->array + copy.mi_proto->size));
        EXPECT_EQ(row.read_result == 0 ? 0 : -1, [&] {
            plait_buffer_t b;
            plait_buffer_init(&b, 4, 0);
            return plait_send_rsr(&b, &copy, 0, 1, 1);
        }());
        plait_startpoint_destroy(&copy);
        // Usable records stay in the table after their last startpoint is gone, so the count is
        // the same as before the copy was destroyed.
        EXPECT_EQ(before + row.kept * (int)n, _pl_mi_proto_table_count());
    }
}

/* ---- in-process delivery ---------------------------------------------------------- */

struct Delivery {
    // thread and seq are the two ints the message carries. begin is true when the handler starts
    // and false when it ends.
    int thread;
    int seq;
    bool begin;
};

// These globals are shared by the handler and the test thread, and log_mutex guards them. self_sp
// lets the handler send to its own endpoint.
pl_mutex_t log_mutex;
std::vector<Delivery> deliveries;
int inside = 0;
bool overlapped = false;
plait_startpoint_s *self_sp;

/* The threads the handler ran on. */
std::vector<std::thread::id> handlerThreads;

// inside counts handlers currently running. A begin that finds inside already above 0 marks an
// overlap. For example, two begins with no end between them raise inside to 2 and set overlapped.
void logDelivery(int thread, int seq, bool begin)
{
    pl_mutex_lock(&log_mutex);
    if (begin)
        handlerThreads.push_back(std::this_thread::get_id());
    deliveries.push_back({thread, seq, begin});
    if (begin && inside++ > 0)
        overlapped = true;
    if (!begin)
        inside--;
    pl_mutex_unlock(&log_mutex);
}

// Packs thread and seq as two ints into an 8-byte buffer. The ASSERT only ends this function on
// failure, not the calling test.
void send(plait_startpoint_s *sp, int thread, int seq, int from_handler)
{
    plait_buffer_t b;
    plait_buffer_init(&b, 8, 0);
    plait_put_int(&b, &thread, 1);
    plait_put_int(&b, &seq, 1);
    ASSERT_EQ(0, plait_send_rsr(&b, sp, 0, 1, from_handler));
}

// The message (9, 0) sends (9, 1) from inside its handler, passing called_inline on. One send
// therefore produces four log entries: a begin and an end for each message.
void orderHandler(plait_endpoint_s *, plait_buffer_t *buffer, int called_inline)
{
    int v[2];
    plait_get_int(buffer, v, 2);
    logDelivery(v[0], v[1], true);
    if (v[0] == 9 && v[1] == 0)
        send(self_sp, 9, 1, called_inline); /* follows once this returns */
    logDelivery(v[0], v[1], false);
}

class InProcessTest : public ProtoTest {
protected:
    // The log globals live at file scope and outlive each test, so they are cleared here. The
    // endpoint is given a single non-threaded handler, and sp is bound to it.
    void SetUp() override
    {
        ProtoTest::SetUp();
        pl_mutex_init(&log_mutex, PLAIT_LOCKRANK_LEAF + 50, "log");
        deliveries.clear();
        handlerThreads.clear();
        inside = 0;
        overlapped = false;
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(&attr, table, 1);
        ASSERT_EQ(0, plait_endpoint_init(&ep, &attr));
        plait_startpoint_bind(&sp, &ep);
        self_sp = &sp;
    }
    void TearDown() override
    {
        // The startpoint is destroyed before its endpoint, and log_mutex only after the endpoint,
        // because the handler locks that mutex.
        plait_startpoint_destroy(&sp);
        /* no handler of the endpoint runs any more once it is destroyed */
        plait_endpoint_destroy(&ep);
        pl_mutex_destroy(&log_mutex);
    }
    plait_handler_entry_t table[1] = {{PLAIT_HANDLER_NON_THREADED, orderHandler}};
    plait_endpoint_s ep;
    plait_startpoint_s sp;

    /* Deliveries logged so far. */
    size_t logged()
    {
        pl_mutex_lock(&log_mutex);
        size_t n = deliveries.size();
        pl_mutex_unlock(&log_mutex);
        return n;
    }
    // Polls through qtest::eventually until at least n entries are logged, and returns whether
    // that point was reached.
    bool loggedWithin(size_t n) { return qtest::eventually([&] { return logged() >= n; }); }
};

TEST_F(InProcessTest, MessageSentFromAHandlerFollowsIt)
{
    send(&sp, 9, 0, 0);
    ASSERT_TRUE(loggedWithin(4));
    ASSERT_EQ(4u, logged());
    // The second message begins only after the first handler has ended: begin 0, end 0, begin 1.
    EXPECT_TRUE(deliveries[0].begin && deliveries[0].seq == 0);
    EXPECT_TRUE(!deliveries[1].begin && deliveries[1].seq == 0);
    EXPECT_TRUE(deliveries[2].begin && deliveries[2].seq == 1);
    EXPECT_FALSE(overlapped);
}

TEST_F(InProcessTest, TwoSendingThreadsKeepTheirOrder)
{
    // Each thread sends 500 messages through its own copy of sp. The total is 2 threads × 500
    // messages × 2 entries = 2000.
    const int n = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([this, t] {
            plait_startpoint_s mine;
            plait_startpoint_copy(&mine, &sp);
            for (int i = 0; i < n; i++)
                send(&mine, t, i, 0);
            plait_startpoint_destroy(&mine);
        });
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(loggedWithin((size_t)(4 * n)));
    ASSERT_EQ((size_t)(4 * n), logged());
    EXPECT_FALSE(overlapped); /* one dispatcher at a time */
    // The two threads may interleave, but the begins of each thread must arrive with seq 0, 1, 2,
    // … in order. next[t] holds the seq expected next from thread t.
    int next[2] = {0, 0};
    for (const Delivery &d : deliveries) {
        if (!d.begin)
            continue;
        ASSERT_EQ(next[d.thread], d.seq) << "thread " << d.thread;
        next[d.thread]++;
    }
}

/* A sender may hold locks that the handler needs (the broker's, or those
 * of a worker): the handler never runs on the sending thread. */
TEST_F(InProcessTest, HandlersNeverRunOnTheSendingThread)
{
    send(&sp, 9, 0, 0); /* its handler sends the next one */
    ASSERT_TRUE(loggedWithin(4));
    // Two handler runs happened, for (9, 0) and (9, 1), and neither ran on the test thread that
    // sent the first message.
    ASSERT_EQ(2u, handlerThreads.size());
    for (const std::thread::id &t : handlerThreads)
        EXPECT_NE(std::this_thread::get_id(), t);
    EXPECT_FALSE(overlapped);
}

}
