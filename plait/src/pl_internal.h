/*
 * pl_internal.h: the operations the runtime's own files share (`_pl_`
 * prefix) and the few shared runtime globals.  Everything else in a runtime
 * file is static.  Each shared global carries a comment: who creates it,
 * which lock guards it, how long it lives.
 */
#ifndef PL_INTERNAL_H
#define PL_INTERNAL_H

#include "plait.h"
#include "pl_lock.h"

/* ---- data conversion and buffers ------------------------------------- */


/* ---- protocol modules, descriptors, endpoints and startpoints -------- */


/* ---- event layer ------------------------------------------------------ */


/* ---- resource database ------------------------------------------------ */


/* ---- activation, contexts, fault tolerance, options ------------------- */


/* ---- TCP, UDP and the attach service ---------------------------------- */


#endif
