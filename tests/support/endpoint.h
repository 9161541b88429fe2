// An endpoint made for a test: the handler table given, the user pointer set.
#ifndef QUORAL_TEST_ENDPOINT_H
#define QUORAL_TEST_ENDPOINT_H

#include "plait.h"

// Makes *endpoint with the first n entries of table as its handlers and user
// as its user pointer; true when it was made (destroy it then).
inline bool initTestEndpoint(struct plait_endpoint_s *endpoint, plait_handler_entry_t *table, int n,
                             void *user)
{
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    plait_endpointattr_set_handler_table(&attr, table, n);
    bool made = plait_endpoint_init(endpoint, &attr) == 0;
    plait_endpointattr_destroy(&attr);
    if (made)
        plait_endpoint_set_user_pointer(endpoint, user);
    return made;
}

#endif
