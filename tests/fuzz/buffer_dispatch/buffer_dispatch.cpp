/*
 * A received message, as the TCP reader hands it over: wrapped by
 * _pl_buffer_create_from_raw and decoded and dispatched by
 * _pl_buffer_dispatch to an endpoint whose handlers read typed values.
 *
 * The endpoint's handlers read typed values in the sender's format
 * (fuzz_support.h: readingEndpoint).  A liba of four zero bytes is taken
 * as this endpoint's id (no endpoint has id 0), so seeds stay valid
 * whatever ids the runtime gives.
 *
 * Checks: values read in this host's format are written back to the same
 * bytes; every buffer goes back to the pools once its handler has run.
 */
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::activate();
    plait_endpoint_s *ep = fuzz::readingEndpoint();
    fuzz::Bytes m(data, data + size);
    fuzz::nameEndpoint(&m, ep->id);
    fuzz::check(fuzz::dispatchReceived(m), "every received buffer goes back to the pools");
    return 0;
}
