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
