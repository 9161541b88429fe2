/*
 * bench_plait.h: starting the runtime and making an endpoint, for the
 * benchmarks that send through it, and their payload messages.
 */
#ifndef BENCH_PLAIT_H
#define BENCH_PLAIT_H

#include "plait.h"

#include <cstddef>
#include <vector>

namespace bench {

/* Activates the runtime (its threads first); false when that fails. */
inline bool activatePlait()
{
    return plait_threads_init() == 0 && globus_module_activate(&plait_module) == GLOBUS_SUCCESS;
}

/* Initialises the endpoint with the handler table; false when that fails. */
template <size_t N>
bool initEndpoint(struct plait_endpoint_s *endpoint, plait_handler_entry_t (&table)[N])
{
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    plait_endpointattr_set_handler_table(&attr, table, (int)N);
    int rc = plait_endpoint_init(endpoint, &attr);
    plait_endpointattr_destroy(&attr);
    return rc == 0;
}

/* A payload message: an int count and that many bytes.  Answers as
 * plait_send_rsr does. */
inline int sendPayload(struct plait_startpoint_s *to, int handler, plait_byte_t *bytes, int n,
                       int from_non_threaded_handler)
{
    plait_buffer_t b;
    plait_buffer_init(&b, plait_sizeof_int(1) + plait_sizeof_byte(n), 0);
    plait_put_int(&b, &n, 1);
    plait_put_byte(&b, bytes, n);
    return plait_send_rsr(&b, to, handler, 1, from_non_threaded_handler);
}

/* Reads a payload into scratch; the count, or -1 when it does not fit. */
inline int getPayload(plait_buffer_t *buffer, std::vector<plait_byte_t> &scratch)
{
    int n = 0;
    plait_get_int(buffer, &n, 1);
    if (n < 0 || (size_t)n > scratch.size())
        return -1;
    plait_get_byte(buffer, scratch.data(), n);
    return n;
}

}  // namespace bench

#endif
