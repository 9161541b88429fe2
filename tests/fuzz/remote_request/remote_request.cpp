/*
 * remote_request.cpp: libFuzzer target for the decoders of the remote
 * request and its reply (hailing 8 and 9).  The first input byte picks the
 * decoder; the rest is the received message in this host's data format.  A
 * decoder must refuse or accept without reading past the message, and an
 * accepted token is never longer than its field.
 */
#include "qorl_wire.h"

#include "wire_input.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using fuzzwire::activated;
using fuzzwire::drop;
using fuzzwire::received;

template <class M>
void whole(plait_buffer_t *buffer)
{
    M m;
    if (m.get(buffer) && (m.tokenLength < 0 || m.tokenLength > QORL_WIRE_TOKEN_MAX))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1 || size > (1 << 20) || !activated())
        return 0;
    plait_buffer_t buffer;
    received(&buffer, bytes + 1, size - 1);
    if (bytes[0] % 2 == 0)
        whole<qorlMsgRemoteRequest>(&buffer);
    else
        whole<qorlMsgRemoteRequestReply>(&buffer);
    drop(&buffer);
    return 0;
}
