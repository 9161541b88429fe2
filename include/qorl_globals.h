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
#include <mutex>

class qorlBundle_c;
class qorlChannelBuffer_c;
class qorlCommunicationManager_c;
class qorlPendingReplyTable_c;
struct qorlHooks_t;

/* The communication manager.  Created by start-up
 * (qorlCommunicationManagerInit) before any other thread uses the library,
 * then only read; no lock (its dictionaries have their own mutexes). */
extern qorlCommunicationManager_c *g_qorlCommunicationManager;

/* This broker's attach URL "x-plait://%s:%u/" (canonical host name, listening
 * port).  Written once by start-up (publishLocalURL) as soon as the attach
 * listener has its port, then only read; no lock.  The attach approval
 * waits until it is published, so every peer that attaches is served with
 * it whole; code that may run before (the runtime's handler thread) reads
 * it through qorlLocalURL(). */
extern char g_localAttachmentURL[256];
/* 1 once g_localAttachmentURL is whole (stored with release order). */
extern std::atomic<int> g_localAttachmentURLPublished;
/* Wakes the attach approvals that wait for the URL: made by start-up before
 * the attach listener opens, its mutex a leaf lock (QORL_RANK_LOCAL_URL);
 * lives for the process. */
extern qorlMonitor *g_localAttachmentURLMonitor;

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

/* For tests only (null otherwise): called by a link, a remote request and a
 * remote commit or unlink once it has found its bundle (and channel
 * buffer), before it makes the token or lists the call that its purge
 * ends; holding no lock. */
extern void (*g_qorlBeforePeerWaitListed)(qorlBundle_c *bundle, qorlChannelBuffer_c *buffer);

/* The calls of lower layers into higher ones (qorl_hooks.h).  Set once by
 * start-up (qorlCommunicationManagerInit) before any bundle or endpoint
 * exists, then only read; no lock. */
extern qorlHooks_t g_qorlHooks;

/* The leaf mutexes that guard the channel buffers' published remote key
 * digests (qorlPublishedHash), one chosen by the digest's address: shared,
 * so that a buffer carries no mutex of its own.  Held only to copy 16
 * bytes; they live for the process. */
extern std::mutex g_qorlPublishedHashLocks[64];
