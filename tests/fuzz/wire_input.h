/*
 * wire_input.h: what the broker message fuzz targets share: the runtime
 * activated once, a buffer holding the input as a receiver finds it, and
 * its return to the runtime's pools.
 */
#ifndef QUORAL_FUZZ_WIRE_INPUT_H
#define QUORAL_FUZZ_WIRE_INPUT_H

#include "../../plait/src/pl_internal.h"
#include "plait_threads.h"

#include <globus_common.h>

#include <cstddef>
#include <cstdint>

namespace fuzzwire {

inline bool activated()
{
    static bool done = [] {
        plait_threads_init();
        return globus_module_activate(&plait_module) == 0;
    }();
    return done;
}

inline void drop(plait_buffer_t *buffer)
{
    struct plait_startpoint_s none;
    plait_startpoint_set_null(&none);
    plait_send_rsr(buffer, &none, 0, 1, 1);
}

/* A buffer holding data as a receiver finds it. */
inline void received(plait_buffer_t *buffer, const uint8_t *data, size_t size)
{
    plait_buffer_init(buffer, (int)size + 1, 0);
    if (size > 0)
        plait_put_byte(buffer, const_cast<uint8_t *>(data), (int)size);
    plait_base_segment_t *seg = (*buffer)->current_base_segment;
    seg->read_limit = seg->current;
    seg->current = seg->storage + (*buffer)->reserved_header_size;
}

}  // namespace fuzzwire

#endif
