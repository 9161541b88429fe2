/*
 * plait_threads.h: the one place that chooses the Globus thread model.
 *
 * The Globus common library runs no thread at all unless the "pthread"
 * model is selected before its first module activation.  Runtime
 * activation, broker start-up and every test call plait_threads_init()
 * first; it is safe to call any number of times from any thread.
 */
#ifndef PLAIT_THREADS_H
#define PLAIT_THREADS_H

/* Selects the pthread model once per process.  Returns 0, or the Globus
 * result when the model could not be set. */
int plait_threads_init(void);

#endif
