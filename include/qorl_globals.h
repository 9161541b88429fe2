/*
 * qorl_globals.h: the broker library's process-wide state.  Each lives for
 * the whole process and is never freed.
 */
#ifndef QORL_GLOBALS_H
#define QORL_GLOBALS_H

class qorlActiveKeyManager_c;
class QUORAL_zel_c;

/* The active key manager.  Created by start-up (qorlActiveKeyManagerInit)
 * before any other thread uses the library, then only read; no lock. */
extern qorlActiveKeyManager_c *g_qorlActiveKeyManager;

/* The broker handle returned by start-up (owned by the application); set
 * once by start-up, never read by the library; no lock. */
extern QUORAL_zel_c *g_qorlPersonalZEL;

/* The default database directory, relative to the working directory. */
extern const char *const QUORAL_DEFAULT_DB_NAME;

#endif

/* ---- start-up and the communication layer ---------------------------------- */

#include "qorl_lock.h"

#include <globus_common.h>

#include <atomic>

class qorlCommunicationManager_c;
class qorlPendingReplyTable_c;

/* The communication manager.  Created by start-up
 * (qorlCommunicationManagerInit) before any other thread uses the library,
 * then only read; no lock (its dictionaries have their own mutexes). */
extern qorlCommunicationManager_c *g_qorlCommunicationManager;

/* This broker's attach URL "x-plait://%s:%u/" (canonical host name, listening
 * port).  Written once by start-up, then only read; no lock. */
extern char g_localAttachmentURL[256];

/* The id counter, seeded by start-up with the time in whole seconds, guarded
 * by _qorlRandomIdMutex (a leaf lock, QORL_RANK_ID_GENERATOR) once
 * _qorlRandomIdMutexMade is 1. */
extern int _qorlRandomId;
extern qorl_mutex_t _qorlRandomIdMutex;
extern int _qorlRandomIdMutexMade;

/* The garbage collector's stop word (0 run, 1 stop requested, -1 stopped),
 * atomic; and its thread, made by start-up. */
extern std::atomic<int> g_garbageExitThread;
extern globus_thread_t g_qorl_garbageCollectionThread;

/* The table of pending reply tokens.  Created by start-up with the
 * communication manager, never freed; its own mutex guards it. */
extern qorlPendingReplyTable_c *g_qorlPendingReplyTable;
