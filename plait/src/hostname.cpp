/*
 * hostname.cpp: the process's host name.  A leaf: it calls nothing of the
 * runtime.  _pl_my_hostname is filled once by activation and only read
 * afterwards: no lock.
 */
#include "pl_internal.h"

#include <string.h>

char _pl_my_hostname[PL_HOSTNAME_MAX];

int _pl_hostname_get(char *buf, size_t size)
{
    /* Asked with one byte more than may be kept: a name that fills it was
     * cut by the host-name call and is refused. */
    char name[PL_HOSTNAME_MAX + 1];
    memset(name, 0, sizeof name);
    buf[0] = '\0';
    if (globus_libc_gethostname(name, (int)sizeof name) != 0)
        return -1;
    size_t len = strnlen(name, sizeof name);
    if (len == 0 || len >= size || len >= sizeof name - 1)
        return -1;
    memcpy(buf, name, len + 1);
    return 0;
}
