/*
 * QUORALplus_callSequencer_c.h: lets one thread at a time run between
 * enterCall and exitCall; the thread inside can hand the turn to waiting
 * threads for a pause with permitCall.
 *
 * The mutex is not recursive: enterCall twice in one thread waits for
 * itself.
 */
#ifndef QUORALPLUS_CALLSEQUENCER_C_H
#define QUORALPLUS_CALLSEQUENCER_C_H

#include <globus_common.h>

class QUORALplus_callSequencer_c {
public:
    /* Initialises the mutex with default attributes. */
    QUORALplus_callSequencer_c();
    /* Destroys the mutex (no thread may be inside). */
    ~QUORALplus_callSequencer_c();
    QUORALplus_callSequencer_c(const QUORALplus_callSequencer_c &) = delete;
    QUORALplus_callSequencer_c &operator=(const QUORALplus_callSequencer_c &) = delete;

    /* Waits for the turn; returns the Globus lock result. */
    int enterCall();
    /* Gives up the turn; returns the Globus unlock result. */
    int exitCall();
    /* Called inside: gives up the turn, pauses ticks scheduler ticks of
     * 10 ms (0: only yields), waits for the turn again; returns the result
     * of taking it. */
    int permitCall(int ticks);

private:
    globus_mutex_t mutex;
};

#endif
