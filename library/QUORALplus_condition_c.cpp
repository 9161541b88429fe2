/*
 * QUORALplus_condition_c.cpp: the condition-variable wrapper.
 */
#include "QUORALplus_condition_c.h"

QUORALplus_condition_c::QUORALplus_condition_c()
{
    globus_cond_init(&condition, nullptr);
}

QUORALplus_condition_c::~QUORALplus_condition_c()
{
    globus_cond_destroy(&condition);
}

int QUORALplus_condition_c::wait(QUORALplus_mutex_c *mutex)
{
    // The caller must hold the mutex; its underlying lock comes from getPlaitMutex.
    return globus_cond_wait(&condition, mutex->getPlaitMutex());
}

int QUORALplus_condition_c::signal()
{
    // Wakes at most one waiter; broadcastSignal wakes all of them.
    return globus_cond_signal(&condition);
}

int QUORALplus_condition_c::broadcastSignal()
{
    return globus_cond_broadcast(&condition);
}

globus_cond_t *QUORALplus_condition_c::getPlaitCondition()
{
    return &condition;
}
