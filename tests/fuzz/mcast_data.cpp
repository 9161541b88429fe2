/*
 * mcast_data.cpp: libFuzzer target for the multicast data message (channel
 * 2 and 4), the one message a group endpoint lands.  The input is the
 * received message in this host's data format.  The decoder must refuse or
 * accept without reading past the message or allocating what it does not
 * hold; a message it accepts must encode again to the bytes it read.
 */
#include "qorl_wire.h"

#include "../../plait/src/pl_internal.h"
#include "plait_threads.h"

#include <globus_common.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size > (1 << 20) || !activated())
        return 0;
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, (int)size + 1, 0);
    if (size > 0)
        plait_put_byte(&buffer, const_cast<uint8_t *>(bytes), (int)size);
    plait_base_segment_t *seg = buffer->current_base_segment;
    seg->read_limit = seg->current;
    seg->current = seg->storage + buffer->reserved_header_size;

    qorlWireIn in(&buffer);
    qorlMsgMcastData m;
    if (m.getHead(in)) {
        std::string value((size_t)m.valueSize, '\0');
        char *meta = nullptr;
        if (m.getBody(in, &value[0], meta)) {
            size_t used = (size_t)(seg->current - seg->storage) - buffer->reserved_header_size;
            m.value = value.data();
            m.meta = meta;
            plait_buffer_t again;
            plait_buffer_init(&again, m.size(), 0);
            m.put(&again);
            plait_base_segment_t *out = again->current_base_segment;
            size_t written = (size_t)(out->current - out->storage) - again->reserved_header_size;
            if (written != used || memcmp(out->storage + again->reserved_header_size, bytes, used) != 0)
                abort();
            plait_buffer_destroy(&again);
        }
        delete[] meta;
    }
    plait_buffer_destroy(&buffer);
    return 0;
}
