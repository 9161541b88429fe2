// A buffer as a receiver finds it, for tests that hand bytes straight to a
// decoder or a handler.
#ifndef QUORAL_TEST_RECEIVED_H
#define QUORAL_TEST_RECEIVED_H

#include "../../plait/src/pl_internal.h"

#include <vector>

namespace qtest {

/* A received buffer holding exactly bytes (in this host's format). */
inline plait_buffer_t receivedBuffer(const std::vector<unsigned char> &bytes)
{
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, (int)bytes.size() + 1, 0);
    if (!bytes.empty())
        plait_put_byte(&buffer, const_cast<unsigned char *>(bytes.data()), (int)bytes.size());
    plait_base_segment_t *seg = buffer->current_base_segment;
    seg->read_limit = seg->current;
    seg->current = seg->storage + buffer->reserved_header_size;
    return buffer;
}

}  // namespace qtest

#endif
