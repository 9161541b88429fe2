/*
 * The TCP module's incoming reader, fed over a real loopback connection to
 * this process's own TCP listener: the input is the whole stream (runtime
 * messages, the close notice, anything), then the write side is shut.
 * Messages whose liba is four zero bytes go to the reading endpoint.
 *
 * Checks: the reader ends the connection once the stream has ended
 * (whatever it held), and every message it cut out is dispatched and its
 * buffer given back.
 */
#include "fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::activate();
    static unsigned short port = ownTcpPort();
    fuzz::check(port != 0, "own TCP port");
    fuzz::Bytes stream(data, data + size);
    fuzz::nameEndpoint(&stream, fuzz::readingEndpoint()->id);
    int inUse = _pl_buffer_in_use();
    int fd = fuzz::connectLoopback(port);
    fuzz::check(fd >= 0, "connect to the TCP listener");
    fuzz::sendAll(fd, stream.data(), stream.size());
    shutdown(fd, SHUT_WR);
    fuzz::check(fuzz::readToEnd(fd, nullptr), "the reader ends the connection at the stream's end");
    close(fd);
    fuzz::check(fuzz::buffersBack(inUse), "every message's buffer goes back to the pools");
    return 0;
}
