/*
 * A startpoint written to and read from a descriptor with the blocking
 * transfers of the event layer.
 */
#include "io_support.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// socketpair gives two connected ends, so bytes written on fds[0] are read back from fds[1] with
// no network involved.
typedef std::vector<plait_byte_t> Bytes;

TEST(StartpointOverDescriptor, RoundTripAndUnbelievableSizes)
{
    iotest::activate();
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));

    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    plait_endpoint_s ep;
    ASSERT_EQ(0, plait_endpoint_init(&ep, &attr));
    plait_startpoint_s sp, back;
    plait_startpoint_bind(&sp, &ep);
    // Writing the startpoint also releases it, which is why sp reads as null right after.
    ASSERT_EQ(0, _pl_write_startpoint(fds[0], &sp));
    EXPECT_TRUE(plait_startpoint_is_null(&sp));
    ASSERT_EQ(0, _pl_read_startpoint(fds[1], &back));
    // The read-back startpoint points at an endpoint of this process, so it gets this process's
    // own protocol record and the same endpoint id.
    EXPECT_EQ(_pl_my_mi_proto, back.mi_proto);
    EXPECT_EQ((unsigned long)ep.id, back.endpoint_id);
    plait_startpoint_destroy(&back);

    struct Row {
        const char *name;
        Bytes bytes;
    } rows[] = {
        {"format byte above 6", {7, 0, 0, 0, 4}},
        {"size of 2 GB", {1, 0x7f, 0xff, 0xff, 0xff}},
        {"negative size", {1, 0xff, 0xff, 0xff, 0xfe}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row's bytes are written raw, as a peer would send a broken transfer form.
        ASSERT_EQ((ssize_t)row.bytes.size(), write(fds[0], row.bytes.data(), row.bytes.size()));
        // A refused read answers 1 and still leaves the target null, so it is safe to destroy or
        // reuse.
        EXPECT_EQ(1, _pl_read_startpoint(fds[1], &back));
        EXPECT_TRUE(plait_startpoint_is_null(&back));
        /* drop what the refused read left behind */
        char rest[8];
        // Drains, without blocking, whatever the refused read left unread, so the next row's read
        // starts at its own first byte.
        while (recv(fds[1], rest, sizeof rest, MSG_DONTWAIT) > 0) {
        }
    }
    plait_fd_close(fds[0]);
    plait_fd_close(fds[1]);
    plait_endpoint_destroy(&ep);
}

}
