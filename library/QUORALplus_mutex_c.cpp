/*
 * QUORALplus_mutex_c.cpp: the mutex wrapper with its debug messages.
 */
#include "QUORALplus_mutex_c.h"

#include "qorl_debug.h"

#include <cstdlib>
#include <cstring>

// Debug messages are off and there is no label until they are set.
QUORALplus_mutex_c::QUORALplus_mutex_c() : debugMode(MUTEX_DEBUG_OFF), debugLabel(nullptr)
{
    globus_mutex_init(&mutex, nullptr);
}

QUORALplus_mutex_c::~QUORALplus_mutex_c()
{
    // The label is an owned copy; free of null does nothing.
    free(debugLabel);
    globus_mutex_destroy(&mutex);
}

void QUORALplus_mutex_c::lock()
{
    // With debug on, a BEFORE message that has no matching AFTER shows a thread blocked waiting
    // for the lock.
    if (debugMode == MUTEX_DEBUG_ON)
        qorlMesg(debugLabel, "BEFORE LOCK");
    globus_mutex_lock(&mutex);
    if (debugMode == MUTEX_DEBUG_ON)
        qorlMesg(debugLabel, "AFTER LOCK");
}

void QUORALplus_mutex_c::unlock()
{
    if (debugMode == MUTEX_DEBUG_ON)
        qorlMesg(debugLabel, "BEFORE UNLOCK");
    globus_mutex_unlock(&mutex);
    if (debugMode == MUTEX_DEBUG_ON)
        qorlMesg(debugLabel, "AFTER UNLOCK");
}

void QUORALplus_mutex_c::setMutexDebug(mutexDebug_t mode)
{
    debugMode = mode;
}

void QUORALplus_mutex_c::setMutexDebugMesg(const char *label)
{
    free(debugLabel);
    // The old label is freed first. A null label, or a failed strdup, leaves no label.
    debugLabel = label ? strdup(label) : nullptr;
}

plait_mutex_t *QUORALplus_mutex_c::getPlaitMutex()
{
    // QUORALplus_condition_c::wait passes this pointer to globus_cond_wait.
    return &mutex;
}
