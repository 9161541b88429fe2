/*
 * The attach service's attaching side: plait_attach to a loopback listener
 * of this target, whose thread reads the request, answers with the input
 * and closes the connection.
 *
 * Checks: the attach ends; it answers 0 only with a startpoint, which is
 * given up again; nothing is kept otherwise.
 */
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

int listenLoopback(unsigned short *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    fuzz::check(s >= 0 && bind(s, (struct sockaddr *)&a, sizeof a) == 0 && listen(s, 4) == 0 &&
                    getsockname(s, (struct sockaddr *)&a, &len) == 0,
                "listener");
    *port = ntohs(a.sin_port);
    return s;
}

/* Reads the attach request (format byte, int m, m bytes; format 1). */
void readRequest(int fd)
{
    plait_byte_t head[5];
    size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = recv(fd, head + got, sizeof head - got, 0);
        if (n <= 0)
            return;
        got += (size_t)n;
    }
    size_t m = ((size_t)head[1] << 24) | ((size_t)head[2] << 16) | ((size_t)head[3] << 8) | head[4];
    std::vector<char> rest(m);
    got = 0;
    while (got < m) {
        ssize_t n = recv(fd, rest.data() + got, m - got, 0);
        if (n <= 0)
            return;
        got += (size_t)n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::activate();
    static unsigned short port = 0;
    static int listener = listenLoopback(&port);
    std::thread answer([&] {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        readRequest(fd);
        fuzz::sendAll(fd, data, size);
        close(fd);
    });
    std::string url = "x-plait://127.0.0.1:" + std::to_string(port) + "/fuzz";
    struct plait_startpoint_s sp;
    memset(&sp, 0, sizeof sp);
    plait_startpoint_set_null(&sp);
    int rc = plait_attach(&url[0], &sp);
    answer.join();
    if (rc == 0) {
        fuzz::check(!plait_startpoint_is_null(&sp), "an attach that succeeds gives a startpoint");
        plait_startpoint_destroy(&sp);
    } else {
        fuzz::check(plait_startpoint_is_null(&sp), "a failed attach gives nothing");
    }
    return 0;
}
