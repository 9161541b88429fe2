/*
 * qorl_globals.cpp: the broker library's process-wide state (see
 * qorl_globals.h for who creates each and what guards it).
 */
#include "qorl_globals.h"

#include "qorl_hooks.h"

qorlActiveKeyManager_c *g_qorlActiveKeyManager = nullptr;
QUORAL_zel_c *g_qorlPersonalZEL = nullptr;
const char *const QUORAL_DEFAULT_DB_NAME = "QUORAL_DEFAULT_DB";

/* ---- start-up and the communication layer ---------------------------------- */

qorlCommunicationManager_c *g_qorlCommunicationManager = nullptr;
char g_localAttachmentURL[256] = "";
std::atomic<int> g_localAttachmentURLPublished(0);
qorlMonitor *g_localAttachmentURLMonitor = nullptr;
int _qorlRandomId = 0;
qorl_mutex_t _qorlRandomIdMutex;
int _qorlRandomIdMutexMade = 0;
std::atomic<int> g_garbageExitThread(0);
globus_thread_t g_qorl_garbageCollectionThread;
qorlPendingReplyTable_c *g_qorlPendingReplyTable = nullptr;
qorlHooks_t g_qorlHooks = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
void (*g_qorlBeforePeerWaitListed)(qorlBundle_c *, qorlChannelBuffer_c *) = nullptr;
std::mutex g_qorlPublishedHashLocks[64];
