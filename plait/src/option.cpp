/*
 * option.cpp: the runtime's command-line option lookup.  The runtime is
 * never given options, so every name answers none.
 */
#include "pl_internal.h"

char *plait_option_find(const char *)
{
    return NULL;
}
