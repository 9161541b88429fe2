/*
 * activate.cpp: the runtime as a Globus module.  Activation brings up the
 * runtime's parts in a fixed order from default_module_list, the only list
 * of built-in modules; deactivation closes the connections, the resource
 * database and the event layer.  Also the process's host name and the
 * runtime's allocation-failure message.
 *
 * plait_l_initialized and plait_l_deactivated are written only by the
 * thread that runs the Globus module calls.
 */
#include "pl_internal.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

globus_module_descriptor_t plait_module = {
    (char *)"plait", plait_i_activate, plait_i_deactivate, NULL, NULL, NULL, NULL,
};

static int plait_l_initialized;
static int plait_l_deactivated;
char _pl_my_hostname[PL_HOSTNAME_MAX];

static const plait_module_list_t default_module_list[] = {
    {"protocols", "tcp", _pl_pr_tcp_info},
    {"protocols", "udp", _pl_pr_udp_info},
    {"rdb", "file", _pl_rdb_file_info},
    {"transform", "perf", _pl_transform_perf_info},
    {NULL, NULL, NULL},
};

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

int plait_i_activate(void)
{
    if (plait_l_initialized)
        return 1;
    plait_l_initialized = 1;
    /* A step that fails (no thread module, no wake-up pipe or handler
     * thread, a host name that cannot be held) ends activation with a
     * nonzero answer; later steps would depend on it. */
    plait_threads_init();
    if (globus_module_activate(GLOBUS_COMMON_MODULE) != GLOBUS_SUCCESS)
        return 1;
    _pl_context_init();
    _pl_initial_context = _pl_context_alloc();
    if (globus_module_activate(GLOBUS_THREAD_MODULE) != GLOBUS_SUCCESS)
        return 1;
    if (plait_fd_init() != 0)
        return 1;
    _pl_fault_tolerance_init();
    _pl_rdb_init(default_module_list);
    if (_pl_hostname_get(_pl_my_hostname, sizeof _pl_my_hostname) != 0)
        return 1;
    _pl_proto_init(default_module_list);
    plait_transform_init(default_module_list);
    _pl_attach_init();
    _pl_commlink_init();
    _pl_buffer_init();
    return 0;
}

int plait_i_deactivate(void)
{
    if (!plait_l_initialized || plait_l_deactivated)
        return 0;
    plait_l_deactivated = 1;
    /* Handlers on the workers may still use the modules. */
    _pl_pool_shutdown(PL_PEER_WAIT_MS);
    _pl_proto_shutdown();
    _pl_rdb_shutdown();
    plait_fd_shutdown();
    globus_module_deactivate(GLOBUS_THREAD_MODULE);
    globus_module_deactivate(GLOBUS_COMMON_MODULE);
    return 0;
}
