/*
 * remote_request.cpp: libFuzzer target for the decoders of the remote
 * request and its reply (hailing 8 and 9).  The first input byte picks the
 * decoder; the rest is the received message in this host's data format.  A
 * decoder must refuse or accept without reading past the message, and an
 * accepted token is never longer than its field.
 */
#include "qorl_wire.h"

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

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
    if (size < 1 || size > (1 << 20))
        return 0;
    fuzz::activate();
    plait_buffer_t buffer = fuzz::receivedBuffer(bytes + 1, size - 1, PLAIT_DC_FORMAT_MINE);
    if (bytes[0] % 2 == 0)
        whole<qorlMsgRemoteRequest>(&buffer);
    else
        whole<qorlMsgRemoteRequestReply>(&buffer);
    plait_buffer_destroy(&buffer);
    return 0;
}
