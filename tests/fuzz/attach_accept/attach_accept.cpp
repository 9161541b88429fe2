/*
 * The attach service's accepting side: the input is sent as the attach
 * request to a listener opened with plait_allow_attach, then the write
 * side is shut.  The listener's callback admits every URL with a
 * startpoint to the reading endpoint.
 *
 * Checks: the exchange ends (the listener closes the connection); a reply
 * is a format byte, its size, a code and, for code 0, one startpoint that
 * reads back whole and reaches this process; code 0 only for a request
 * that carried the URL the callback saw.
 */
#include "fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string lastUrl;

int admit(void *, char *url, struct plait_startpoint_s *sp)
{
    lastUrl = url;
    return plait_startpoint_bind(sp, fuzz::readingEndpoint());
}

unsigned short listenerPort()
{
    static unsigned short port = 0;
    if (port == 0) {
        char *host = nullptr;
        fuzz::check(plait_allow_attach(&port, &host, admit, nullptr) == 0, "attach listener");
    }
    return port;
}

void checkReply(const fuzz::Bytes &reply, const fuzz::Bytes &request)
{
    if (reply.empty())
        return;
    fuzz::check(reply[0] == PLAIT_DC_FORMAT_MINE && reply.size() >= 9, "reply header");
    plait_byte_t *cursor = const_cast<plait_byte_t *>(reply.data()) + 1;
    const plait_byte_t *end = reply.data() + reply.size();
    int m = 0, code = 0;
    _pl_dc_get(PLAIT_DC_COLUMN_INT, &cursor, end, &m, 1, PLAIT_DC_FORMAT_MINE);
    fuzz::check((size_t)m == reply.size() - 5, "reply size field");
    _pl_dc_get(PLAIT_DC_COLUMN_INT, &cursor, end, &code, 1, PLAIT_DC_FORMAT_MINE);
    if (code != 0)
        return;
    /* In a format of one-byte chars the URL's bytes stand in the request. */
    fuzz::Bytes url(lastUrl.begin(), lastUrl.end());
    bool plainChars = request[0] < PLAIT_DC_N_FORMATS &&
                      plait_dc_sizeof_remote_table[request[0]][PLAIT_DC_COLUMN_CHAR] == 1;
    fuzz::check(!plainChars || url.empty() || std::search(request.begin(), request.end(), url.begin(),
                                            url.end()) != request.end(),
                "an admitted URL came in the request");
    struct plait_startpoint_s sp;
    memset(&sp, 0, sizeof sp);
    fuzz::check(_pl_startpoint_get_bounded(&cursor, end, &sp, 1, PLAIT_DC_FORMAT_MINE) == 0 &&
                    cursor == end && !plait_startpoint_is_null(&sp),
                "an admitted request gets a whole startpoint");
    fuzz::check(_pl_mi_proto_get_proto(sp.mi_proto) == _pl_local_proto,
                "the startpoint reaches this process");
    plait_startpoint_destroy(&sp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::activate();
    unsigned short port = listenerPort();
    lastUrl.clear();
    int fd = fuzz::connectLoopback(port);
    fuzz::check(fd >= 0, "connect to the attach listener");
    fuzz::sendAll(fd, data, size);
    shutdown(fd, SHUT_WR);
    fuzz::Bytes reply;
    fuzz::check(fuzz::readToEnd(fd, &reply), "the exchange ends");
    close(fd);
    checkReply(reply, fuzz::Bytes(data, data + size));
    return 0;
}
