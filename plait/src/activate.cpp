/*
 * activate.cpp: the runtime as a Globus module.  Activation brings up the
 * runtime's parts in a fixed order from default_module_list, the only list
 * of built-in modules; deactivation closes the connections, stops the
 * resolver, the resource database and the event layer.  It is the top of the runtime: nothing
 * calls up into it.
 *
 * plait_l_initialized and plait_l_deactivated are written only by the
 * thread that runs the Globus module calls.
 */
#include "pl_internal.h"

globus_module_descriptor_t plait_module = {
    (char *)"plait", plait_i_activate, plait_i_deactivate, NULL, NULL, NULL, NULL,
};

static int plait_l_initialized;
static int plait_l_deactivated;

static const plait_module_list_t default_module_list[] = {
    {"protocols", "tcp", _pl_pr_tcp_info},
    {"protocols", "udp", _pl_pr_udp_info},
    {"rdb", "file", _pl_rdb_file_info},
    {"transform", "perf", _pl_transform_perf_info},
    {NULL, NULL, NULL},
};

int plait_i_activate(void)
{
    if (plait_l_initialized)
        return 1;
    plait_l_initialized = 1;
    /* A step that fails (no thread module, no wake-up pipe or handler
     * thread, a host name that cannot be held) ends activation with a
     * nonzero answer; later steps would depend on it. */
    plait_threads_init();
    _pl_trim_activate(plait_buffer_destroy);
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
    if (_pl_resolve_init() != 0)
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
    /* In-process messages still queued may have threaded handlers; the
     * in-process dispatcher itself ends with the modules.  Handlers on the
     * workers may still use the modules. */
    _pl_pr_local_drain(PL_PEER_WAIT_MS);
    _pl_pool_shutdown(PL_PEER_WAIT_MS);
    _pl_proto_shutdown();
    _pl_resolve_shutdown();
    _pl_rdb_shutdown();
    plait_fd_shutdown();
    globus_module_deactivate(GLOBUS_THREAD_MODULE);
    globus_module_deactivate(GLOBUS_COMMON_MODULE);
    return 0;
}
