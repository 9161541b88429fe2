/*
 * QUORALplus_thread_c.cpp: the thread wrapper.
 */
#include "QUORALplus_thread_c.h"

int QUORALplus_thread_c::create(void *(*func)(void *), void *arg)
{
    // The new thread's handle is stored in the member that getPlaitThread returns. The result is
    // the globus return code.
    return globus_thread_create(&thread, nullptr, func, arg);
}

globus_thread_t *QUORALplus_thread_c::getPlaitThread()
{
    return &thread;
}
