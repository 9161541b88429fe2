/*
 * bench_plait.h: starting the runtime and making an endpoint, for the
 * benchmarks that send through it.
 */
#ifndef BENCH_PLAIT_H
#define BENCH_PLAIT_H

#include "plait.h"

#include <cstddef>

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

}  // namespace bench

#endif
