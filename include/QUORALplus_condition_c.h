/*
 * QUORALplus_condition_c.h: a condition variable of the Globus common
 * library that waits with a QUORALplus_mutex_c.
 */
#ifndef QUORALPLUS_CONDITION_C_H
#define QUORALPLUS_CONDITION_C_H

#include "QUORALplus_mutex_c.h"

#include <globus_common.h>

class QUORALplus_condition_c {
public:
    /* Initialises the condition variable with default attributes. */
    QUORALplus_condition_c();
    /* Destroys the condition variable (no thread may be waiting). */
    ~QUORALplus_condition_c();
    QUORALplus_condition_c(const QUORALplus_condition_c &) = delete;
    QUORALplus_condition_c &operator=(const QUORALplus_condition_c &) = delete;

    /* Waits on the condition; the caller holds mutex (taken with lock).  The
     * release and retaking inside the wait print no debug messages.
     * Returns the Globus wait's result. */
    int wait(QUORALplus_mutex_c *mutex);
    /* Wakes one waiter; returns the Globus result. */
    int signal();
    /* Wakes all waiters; returns the Globus result. */
    int broadcastSignal();
    globus_cond_t *getPlaitCondition();

private:
    globus_cond_t condition;
};

#endif
