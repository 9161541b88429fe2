/*
 * fault.cpp: the fault-tolerance hook.  Protocol modules record a fault on
 * its connection, then ask _pl_fault_detected; a nonzero answer ends the
 * process with the module's own message.  Off (every fault fatal) until
 * the application installs its callback.
 *
 * The values are written by the start-up thread before any peer can
 * connect and only read afterwards: no lock.
 */
#include "pl_internal.h"

int _pl_fault_tolerant;
static plait_fault_callback_t callback_func_save;
static void *callback_func_user_arg_save;

void plait_enable_fault_tolerance(plait_fault_callback_t callback, void *user_arg)
{
    callback_func_save = callback;
    callback_func_user_arg_save = user_arg;
    _pl_fault_tolerant = 1;
}

void _pl_fault_tolerance_init(void)
{
    _pl_fault_tolerant = 0;
}

int _pl_fault_detected(int fault_code)
{
    if (!_pl_fault_tolerant)
        return -1;
    if (callback_func_save == NULL)
        return 0;
    return callback_func_save(callback_func_user_arg_save, fault_code);
}

int _pl_fault_tolerance_new_process_params(void)
{
    return 0;
}
