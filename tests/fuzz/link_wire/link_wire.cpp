/*
 * link_wire.cpp: libFuzzer target for the decoders of the link and data
 * messages (hailing 5, 6, 7 and 15, channel 1 to 4).  The first input byte
 * picks the decoder; the rest is the received message in this host's data
 * format.  A decoder must refuse or accept without reading past the message
 * and, for the data messages, without allocating what the message does not
 * hold.
 */
#include "qorl_wire.h"

#include "pl_internal.h"
#include "plait_threads.h"

#include <globus_common.h>

#include <cstddef>
#include <cstdint>
#include <string>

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
    m.get(buffer);
}

template <class M>
void data(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    M m;
    if (!m.getHead(in))
        return;
    std::string value((size_t)m.valueSize, '\0');
    char *meta = nullptr;
    m.getBody(in, &value[0], meta);
    delete[] meta;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1 || size > (1 << 20) || !activated())
        return 0;
    plait_buffer_t buffer;
    received(&buffer, bytes + 1, size - 1);
    switch (bytes[0] % 6) {
    case 0: whole<qorlMsgMakeLink>(&buffer); break;
    case 1: whole<qorlMsgReplyMakeLink>(&buffer); break;
    case 2: whole<qorlMsgReplyMakeLinkFailure>(&buffer); break;
    case 3: whole<qorlMsgAcknowledge>(&buffer); break;
    case 4: data<qorlMsgStandardData>(&buffer); break;
    case 5: data<qorlMsgMcastData>(&buffer); break;
    }
    drop(&buffer);
    return 0;
}
