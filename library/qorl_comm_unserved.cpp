/*
 * qorl_comm_unserved.cpp: handlers of messages whose exchanges this library
 * does not serve yet.  Each drops its message (debug level 4) so that the
 * handler tables are complete; an exchange's own file replaces its entry
 * here when it is built.
 */
#include "qorl_comm.h"
#include "qorl_debug.h"
#include "qorl_handlers.h"

static void dropMessage(const char *label, plait_buffer_t *buffer)
{
    qorlInlineHandlerScope scope;
    qorlDebug(label, 4, "message not served; dropped");
    plait_buffer_destroy(buffer);
}

#define QORL_UNSERVED(name)                                                   \
    void name(struct plait_endpoint_s *, plait_buffer_t *buffer, int)          \
    {                                                                          \
        dropMessage(#name, buffer);                                            \
    }

QORL_UNSERVED(qorl_PL_remoteRequestHandler)
QORL_UNSERVED(qorl_PL_remoteRequestReplyHandler)
