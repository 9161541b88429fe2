/*
 * remote_request.cpp: libFuzzer target for the decoders of the remote
 * request and its reply (hailing 8 and 9).  The first input byte picks the
 * decoder; the rest is the received message in this host's data format.  A
 * decoder must refuse or accept without reading past the message, and an
 * accepted token is never longer than its field.
 */
#include "qorl_wire.h"

#include "../../plait/src/pl_internal.h"
#include "plait_threads.h"

#include <globus_common.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool activated()
{
    static bool done = [] {
        plait_threads_init();
        return globus_module_activate(&plait_module) == 0;
    }();
    return done;
}

void drop(plait_buffer_t *buffer)
{
    struct plait_startpoint_s none;
    plait_startpoint_set_null(&none);
    plait_send_rsr(buffer, &none, 0, 1, 1);
}

/* A buffer holding data as a receiver finds it. */
void received(plait_buffer_t *buffer, const uint8_t *data, size_t size)
{
    plait_buffer_init(buffer, (int)size + 1, 0);
    if (size > 0)
        plait_put_byte(buffer, const_cast<uint8_t *>(data), (int)size);
    plait_base_segment_t *seg = (*buffer)->current_base_segment;
    seg->read_limit = seg->current;
    seg->current = seg->storage + (*buffer)->reserved_header_size;
}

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
