/*
 * QUORALplus_thread_c.h: starts a thread of the Globus common library.
 *
 * Threads are created detached and end by returning from their function;
 * nothing joins them.  create on the same wrapper again overwrites the
 * recorded handle.  The Globus common module must be active (the broker's
 * start-up activates it): before that the library has no thread state.
 */
#ifndef QUORALPLUS_THREAD_C_H
#define QUORALPLUS_THREAD_C_H

#include <globus_common.h>

class QUORALplus_thread_c {
public:
    /* Starts a thread (default attributes) that runs func(arg) and records
     * its handle; returns the Globus result, 0 when started. */
    int create(void *(*func)(void *), void *arg);
    globus_thread_t *getPlaitThread();

private:
    globus_thread_t thread;
};

#endif
