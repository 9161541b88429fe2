/*
 * QUORALplus_mutex_c.h: a mutex of the Globus common library that can print
 * a message before and after every lock and unlock.
 *
 * The debug mode and label are plain fields that lock and unlock read
 * without the mutex: set them before other threads use the wrapper.
 */
#ifndef QUORALPLUS_MUTEX_C_H
#define QUORALPLUS_MUTEX_C_H

#include <globus_common.h>

/* The Globus common library's mutex type. */
typedef globus_mutex_t plait_mutex_t;

class QUORALplus_mutex_c {
public:
    enum mutexDebug_t {
        MUTEX_DEBUG_ON = 0,  // lock and unlock print messages
        MUTEX_DEBUG_OFF = 1  // silent; so is every value other than 0
    };

    /* Initialises the mutex with default attributes; debug off, no label. */
    QUORALplus_mutex_c();
    /* Frees the label and destroys the mutex (which must not be held). */
    ~QUORALplus_mutex_c();
    QUORALplus_mutex_c(const QUORALplus_mutex_c &) = delete;
    QUORALplus_mutex_c &operator=(const QUORALplus_mutex_c &) = delete;

    /* Takes the mutex; in debug mode prints "BEFORE LOCK" and "AFTER LOCK"
     * through qorlMesg with the label. */
    void lock();
    /* Releases the mutex; in debug mode prints "BEFORE UNLOCK" and
     * "AFTER UNLOCK". */
    void unlock();
    void setMutexDebug(mutexDebug_t mode);
    /* Keeps a copy of label in place of the previous one; null: no label. */
    void setMutexDebugMesg(const char *label);
    plait_mutex_t *getPlaitMutex();

private:
    plait_mutex_t mutex;
    mutexDebug_t debugMode;
    char *debugLabel;  // owned copy, or null
};

#endif
