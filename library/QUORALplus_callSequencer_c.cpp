/*
 * QUORALplus_callSequencer_c.cpp: the call sequencer.
 */
#include "QUORALplus_callSequencer_c.h"

#include "qorl_time.h"

QUORALplus_callSequencer_c::QUORALplus_callSequencer_c()
{
    globus_mutex_init(&mutex, nullptr);
}

QUORALplus_callSequencer_c::~QUORALplus_callSequencer_c()
{
    globus_mutex_destroy(&mutex);
}

// Every enterCall must be paired with exitCall; the return value is the lock result.
int QUORALplus_callSequencer_c::enterCall()
{
    return globus_mutex_lock(&mutex);
}

int QUORALplus_callSequencer_c::exitCall()
{
    return globus_mutex_unlock(&mutex);
}

int QUORALplus_callSequencer_c::permitCall(int ticks)
{
    // The caller must already hold the mutex from enterCall. Releasing it for ticks lets another
    // thread's call run before this one continues.
    globus_mutex_unlock(&mutex);
    qorlTickPause(ticks);
    return globus_mutex_lock(&mutex);
}
