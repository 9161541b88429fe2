/*
 * trim.cpp: handing memory freed in bulk back to the system.
 *
 * glibc keeps what a module frees in its heaps for the next allocation: a
 * queue of large messages written out, or the storages of connections
 * that went, would stay resident for the life of the process.  A module
 * counts the bytes it holds of one kind; each time the count has fallen to
 * half its peak (and by at least PL_TRIM_FROM bytes) since memory was last
 * handed back, the free pages of every heap go back to the system.  A
 * count that moves by less than that never trims, so a steady stream of
 * messages pays nothing beyond two additions.
 *
 * A count is guarded by its owner's lock (the module's), not here.
 */
#include "pl_internal.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

/* The least a count must have fallen by before its memory is handed back. */
#define PL_TRIM_FROM ((size_t)16 << 20)

void _pl_trim_count_add(pl_trim_count_t *count, size_t bytes)
{
    count->live += bytes;
    if (count->live > count->peak)
        count->peak = count->live;
}

void _pl_trim_count_sub(pl_trim_count_t *count, size_t bytes)
{
    count->live -= bytes < count->live ? bytes : count->live;
    if (count->peak - count->live < PL_TRIM_FROM || count->live > count->peak / 2)
        return;
    count->peak = count->live;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
