// Unpacking of remote-call messages by format: the first input byte picks a
// format, the rest is the received message (in this host's data format).
// A refused message writes nothing past its destinations; an accepted "v"
// item never holds more elements than its destination's capacity.
#include "fuzz_support.h"
#include "plait_ez.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

plait_buffer_t received(const uint8_t *data, size_t size)
{
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, (int)size + 1, 0);
    if (size)
        plait_put_byte(&buffer, const_cast<uint8_t *>(data), (int)size);
    plait_base_segment_t *seg = buffer->current_base_segment;
    seg->read_limit = seg->current;
    seg->current = seg->storage + buffer->reserved_header_size;
    return buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::activate();
    if (size < 1 || size > 65536)
        return 0;
    plait_buffer_t buffer = received(data + 1, size - 1);
    int i = 0, n = 16;
    char chars[17];
    memset(chars, 0, sizeof chars);
    switch (data[0] % 5) {
    case 0:
        if (plait_ez_rpc_unpack_1sided(&buffer, "%i%vc", &i, &n, chars) == PLAIT_EZ_OK && n > 16)
            abort();
        break;
    case 1: {
        char *alloc = nullptr;
        if (plait_ez_rpc_unpack_1sided(&buffer, "%i%Vc", &i, &n, &alloc) == PLAIT_EZ_OK) {
            if (!alloc || alloc[n] != '\0')
                abort();
            free(alloc);
        }
        break;
    }
    case 2: {
        double d[3];
        unsigned short hu;
        long l;
        plait_ez_rpc_unpack_1sided(&buffer, "%3lf %hu %ld", d, &hu, &l);
        break;
    }
    case 3: {
        struct plait_startpoint_s reply;
        if (plait_ez_rpc_unpack(&buffer, &reply, "%i%vc", &i, &n, chars) == PLAIT_EZ_OK && n > 16)
            abort();
        plait_startpoint_destroy(&reply);
        break;
    }
    default: {
        struct plait_startpoint_s sps[2];
        int m = 2;
        if (plait_ez_rpc_unpack_1sided(&buffer, "%vp", &m, sps) == PLAIT_EZ_OK)
            for (int k = 0; k < m; k++)
                plait_startpoint_destroy(&sps[k]);
        break;
    }
    }
    plait_buffer_destroy(&buffer);
    return 0;
}
