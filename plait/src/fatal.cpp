/*
 * fatal.cpp: the runtime's end of the process, for a fault it cannot
 * survive and for an allocation that failed.  A leaf: it calls nothing of
 * the runtime, so every file may call it.
 */
#include "pl_internal.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void _pl_fatal(const char *format, ...)
{
    char text[2 * PL_RDB_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fprintf(stderr, "t%lu:p%d: Fatal error: %s", (unsigned long)pthread_self() & 0xffffffffUL,
            (int)getpid(), text);
    fflush(stderr);
    globus_silent_fatal();
    abort();
}

void _pl_malloc_failed(const char *func, size_t size, const char *type, const char *var,
                       const char *file, int line)
{
    _pl_fatal("%s: malloc of size %d failed for %s %s in file %s line %d\n", func, (int)size, type,
              var, file, line);
}
