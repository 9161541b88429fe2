/*
 * Transforms: the table's answers for no transform, free and out-of-range
 * ids, the performance transform's figures (sequence gaps, inter-arrival,
 * jitter and bandwidth smoothing), its state on a startpoint's transfer
 * form, and messages that carry its header in process and over UDP.
 */
#include "io_support.h"

#include <climits>

using iotest::Sink;

namespace {

// Each test of this fixture runs after iotest::activate, so the table, startpoints and endpoints
// below are used on an activated runtime.
class TransformTest : public ::testing::Test {
protected:
    void SetUp() override { iotest::activate(); }
};

TEST_F(TransformTest, TableAnswersPerId)
{
    // Only id 6 reports a transform (flag 1, a 32-byte header, a 7-byte trailer); ids 0, 300, -1
    // and 5 still return 0 but report all zeros.
    struct Row {
        int id;
        int flag, header, trailer;
    } rows[] = {{0, 0, 0, 0}, {300, 0, 0, 0}, {-1, 0, 0, 0}, {5, 0, 0, 0}, {6, 1, 32, 7}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        // The outputs start at -1, so a call that left any of them untouched would fail the checks
        // below.
        int flag = -1, header = -1, trailer = -1;
        EXPECT_EQ(plait_transform_info(row.id, &flag, &header, &trailer), 0);
        EXPECT_EQ(flag, row.flag);
        EXPECT_EQ(header, row.header);
        EXPECT_EQ(trailer, row.trailer);
    }
    /* No transform: the defaults, without a module. */
    int copyLocally = 0, destroyLocally = 0;
    // For transform 0 no state is made, and both local flags are still set to 1.
    EXPECT_EQ(plait_transformstate_init_on_startpoint(0, nullptr, &copyLocally, &destroyLocally),
              nullptr);
    EXPECT_EQ(copyLocally, 1);
    EXPECT_EQ(destroyLocally, 1);
    EXPECT_EQ(plait_transformstate_sizeof(0, nullptr), 0);
    plait_byte_t bytes[4] = {1, 2, 3, 4}, *cursor = bytes;
    // state starts non-null and cursor at bytes, so the checks show that id 0 clears the state and
    // reads no bytes.
    void *state = &cursor;
    EXPECT_EQ(plait_transformstate_get(0, &cursor, 1, &state), 0);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(cursor, bytes);
    EXPECT_EQ(plait_transformattr_init(0, nullptr), nullptr);
}

struct Arrival {
    uint32_t sequence;
    unsigned long size;
    uint32_t seconds, microseconds;
};

// Worked example from the second row: arrivals at 10.000000, .000100, .000300 and .000700 s give
// inter-arrival 400 µs, jitter |400 - 200| = 200 and smoothed jitter 200/16 = 12. Its bandwidth is
// 1000 bytes per 400 µs = 2,500,000 bytes/s, smoothed to 2,500,000/16 = 156,250.
TEST(TransformPerf, FiguresFollowTheArrivals)
{
    struct Row {
        const char *name;
        std::vector<Arrival> arrivals;
        uint32_t highest, gaps, interarrival, jitter, jitterSmoothed, bandwidth, bandwidthSmoothed;
    } rows[] = {
        {"the first three only time and count",
         {{1, 100, 10, 0}, {2, 100, 10, 100}, {3, 100, 10, 300}},
         3, 0, 200, 0, 0, 0, 0},
        {"from the fourth on smoothed by 15/16",
         {{1, 100, 10, 0}, {2, 100, 10, 100}, {3, 100, 10, 300}, {4, 1000, 10, 700}},
         4, 0, 400, 200, 12, 2500000, 156250},
        {"inter-arrival across a second",
         {{1, 10, 10, 999900}, {2, 10, 11, 100}},
         2, 0, 200, 0, 0, 0, 0},
        {"a gap, then a late message lowers it",
         {{1, 10, 1, 0}, {2, 10, 1, 1}, {5, 10, 1, 2}, {4, 10, 1, 3}},
         5, 1, 1, 0, 0, 10000000, 625000},
        {"repeats never wrap the gap count",
         {{1, 10, 1, 0}, {3, 10, 1, 1}, {3, 10, 1, 2}, {3, 10, 1, 3}},
         3, 0, 1, 0, 0, 10000000, 1210937},
        {"same microsecond leaves bandwidth",
         {{1, 10, 1, 0}, {2, 10, 1, 1}, {3, 10, 1, 2}, {4, 10, 1, 3}, {5, 10, 1, 3}},
         5, 0, 0, 1, 0, 10000000, 625000},
        {"messages above 4 KB do not overflow",
         {{1, 8000, 1, 0}, {2, 8000, 1, 1000}, {3, 8000, 1, 2000}, {4, 8000, 1, 3000}},
         4, 0, 1000, 0, 0, 8000000, 500000},
        {"a huge rate stays at the top",
         {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 2}, {4, 1UL << 30, 1, 3}},
         4, 0, 1, 0, 0, UINT32_MAX, UINT32_MAX},
    };
    // Each row replays its arrivals into fresh stats, so the rows never share state.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        pl_transform_perf_stats_t r;
        // The update only accumulates into r, so the figures must start from zero.
        memset(&r, 0, sizeof r);
        for (const Arrival &a : row.arrivals)
            _pl_transform_perf_update(&r, a.sequence, a.size, a.seconds, a.microseconds);
        EXPECT_EQ(r.highest, row.highest);
        EXPECT_EQ(r.gaps, row.gaps);
        EXPECT_EQ(r.interarrival, row.interarrival);
        EXPECT_EQ(r.jitter, row.jitter);
        EXPECT_EQ(r.jitter_smoothed, row.jitterSmoothed);
        EXPECT_EQ(r.bandwidth, row.bandwidth);
        EXPECT_EQ(r.bandwidth_smoothed, row.bandwidthSmoothed);
        // Latency is checked to stay 0 in every row.
        EXPECT_EQ(r.latency, 0u);
    }
}

/* A sink whose endpoint uses the performance transform. */
struct PerfSink : Sink {
    // The base Sink has already made a plain endpoint, so it is destroyed first and the same
    // endpoint member is made again with the performance transform.
    explicit PerfSink(int proto)
    {
        /* Remade with the transform: the plain sink's endpoint goes. */
        plait_endpoint_destroy(&endpoint);
        // The table is static so that it outlives the constructor.
        static plait_handler_entry_t table[] = {{PLAIT_HANDLER_NON_THREADED, bytes}};
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(&attr, table, 1);
        plait_endpointattr_set_transform(&attr, PL_TRANSFORM_PERF_ID, nullptr);
        // The protocol is set only for UDP; the default protocol needs no call.
        if (proto != PLAIT_PROTO_TYPE_DEFAULT)
            plait_endpointattr_set_protocol(&attr, proto, nullptr, 0);
        // made records success; every test asserts it before using the endpoint.
        made = plait_endpoint_init(&endpoint, &attr) == 0;
        plait_endpoint_set_user_pointer(&endpoint, this);
    }
};

// Runs once in process and once over UDP, each with a new PerfSink.
TEST_F(TransformTest, PerformanceHeadersTravelWithMessages)
{
    for (int proto : {PLAIT_PROTO_TYPE_DEFAULT, PLAIT_PROTO_TYPE_UDP}) {
        SCOPED_TRACE(proto);
        PerfSink sink(proto);
        ASSERT_TRUE(sink.made);
        struct plait_startpoint_s sp;
        plait_startpoint_bind(&sp, &sink.endpoint);
        // With the performance transform both local flags are 0, unlike the defaults of 1 that
        // transform 0 reports.
        EXPECT_EQ(sp.copy_locally, 0u);
        EXPECT_EQ(sp.destroy_locally, 0u);
        // Three sends, each an int 5 followed by the five bytes of "hello".
        for (int i = 0; i < 3; i++) {
            plait_buffer_t buf;
            int n = 5;
            plait_buffer_init(&buf, plait_sizeof_int(1) + plait_sizeof_byte(n), 0);
            plait_put_int(&buf, &n, 1);
            plait_put_byte(&buf, (plait_byte_t *)"hello", n);
            ASSERT_EQ(plait_send_rsr(&buf, &sp, 0, 1, 0), 0);
        }
        ASSERT_TRUE(sink.waitPayloads(3));
        EXPECT_EQ(sink.payloadsNow(), (std::vector<std::string>{"hello", "hello", "hello"}));
        pl_transform_perf_state_t state;
        ASSERT_EQ(plait_startpointstate_get_transform(&sp, &state), 0);
        // The startpoint's sequence counts the three sends; the endpoint's stats share its
        // reference and saw sequences up to 3 with no gaps.
        EXPECT_EQ(state.sequence, 3u);
        pl_transform_perf_stats_t stats;
        ASSERT_EQ(plait_endpointstate_get_transform(&sink.endpoint, &stats), 0);
        EXPECT_EQ(stats.reference, state.reference);
        EXPECT_EQ(stats.highest, 3u);
        EXPECT_EQ(stats.gaps, 0u);
        plait_startpoint_destroy(&sp);
    }
}

// The transfer form holds the startpoint's transform state; reading it back must see every byte of
// the form.
TEST_F(TransformTest, AStartpointsStateIsReadOnlyWhenAllItsBytesAreThere)
{
    PerfSink sink(PLAIT_PROTO_TYPE_DEFAULT);
    ASSERT_TRUE(sink.made);
    struct plait_startpoint_s sp;
    plait_startpoint_bind(&sp, &sink.endpoint);
    pl_transform_perf_state_t mine;
    ASSERT_EQ(plait_startpointstate_get_transform(&sp, &mine), 0);
    iotest::Bytes form((size_t)plait_sizeof_startpoint(&sp, 1));
    plait_byte_t *cursor = form.data();
    plait_user_put_startpoint_transfer(&cursor, &sp, 1); /* releases sp */
    // The bound is the end of the form minus cut bytes: only the full form (cut 0) reads, and cuts
    // of 1, 15 and 16 bytes all return -1.
    for (size_t cut : {0, 1, 15, 16}) {
        SCOPED_TRACE(cut);
        struct plait_startpoint_s got;
        cursor = form.data();
        int rc = _pl_startpoint_get_bounded(&cursor, form.data() + form.size() - cut, &got, 1, 1);
        EXPECT_EQ(rc, cut == 0 ? 0 : -1);
        if (cut == 0) {
            pl_transform_perf_state_t state;
            ASSERT_EQ(plait_startpointstate_get_transform(&got, &state), 0);
            // The startpoint read back keeps the reference of the startpoint that was written.
            EXPECT_EQ(state.reference, mine.reference);
        }
        plait_startpoint_destroy(&got);
    }
}

}  // namespace
