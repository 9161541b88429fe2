// The TCP module's reader: the input is the byte stream of one incoming
// connection to this process's listener, followed by the end of the stream.
// Whatever the bytes, the reader cuts out and dispatches only messages that
// lie wholly inside what arrived, never allocates a peer's claimed length
// up front, and closes the connection at the end (faults are tolerated and
// only recorded).
#include "../../plait/src/pl_internal.h"

#include <globus_common.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool g_started = false;
unsigned short g_port = 0;
struct plait_endpoint_s g_endpoint;

int tolerate(void *, int)
{
    return 0;
}

// Handler 0: an int count and that many bytes, read within the message.
void payload(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int n = 0;
    plait_get_int(buffer, &n, 1);
    plait_byte_t bytes[256];
    if (n > 0 && n <= (int)sizeof bytes)
        plait_get_byte(buffer, bytes, n);
}

// This process's TCP port, from the TCP entry of its own descriptor.
unsigned short ownTcpPort()
{
    const plait_byte_t *d = _pl_my_mi_proto->array;
    int size = _pl_my_mi_proto->size;
    int at = 4;
    while (at < size && d[at])
        at++;
    at++;
    while (at + 4 <= size) {
        int type = (d[at] << 8) | d[at + 1], len = (d[at + 2] << 8) | d[at + 3];
        if (type == 1 && len >= 5)
            return (unsigned short)((d[at + 6] << 8) | d[at + 7]);
        at += 4 + len;
    }
    return 0;
}

void start()
{
    plait_threads_init();
    if (globus_module_activate(&plait_module) != 0)
        abort();
    plait_enable_fault_tolerance(tolerate, nullptr);
    static plait_handler_entry_t table[] = {{PLAIT_HANDLER_NON_THREADED, payload}};
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    plait_endpointattr_set_handler_table(&attr, table, 1);
    if (plait_endpoint_init(&g_endpoint, &attr) != 0)
        abort();
    plait_endpointattr_destroy(&attr);
    g_port = ownTcpPort();
    if (g_port == 0)
        abort();
    g_started = true;
}

// Waits (at most 10 s) until the runtime has closed its end.
void awaitClose(int fd)
{
    for (int waited = 0; waited < 10000; waited += 100) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char buf[256];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
        }
    }
    abort();  // the reader never ended the connection
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_started)
        start();
    if (size > 1 << 20)
        return 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(g_port);
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
        abort();
    for (size_t at = 0; at < size;) {
        ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the reader closed on unexpected data
        at += (size_t)n;
    }
    shutdown(fd, SHUT_WR);
    awaitClose(fd);
    close(fd);
    return 0;
}
