/*
 * qorl_globals.cpp: the broker library's process-wide state (see
 * qorl_globals.h for who creates each and what guards it).
 */
#include "qorl_globals.h"

qorlActiveKeyManager_c *g_qorlActiveKeyManager = nullptr;
QUORAL_zel_c *g_qorlPersonalZEL = nullptr;
const char *const QUORAL_DEFAULT_DB_NAME = "QUORAL_DEFAULT_DB";
