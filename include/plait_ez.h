/*
 * plait_ez.h: remote calls described by format strings.
 *
 * A format is a sequence of items "%[count]type" (blanks allowed before the
 * percent sign, after it and after the count):
 *   count  digits (a fixed count), "v" (the count travels in the message)
 *          or "V" (as "v"; the receiver's storage is allocated here and
 *          freed by the caller); none means 1
 *   type   d i (int), u (unsigned int), hd hi (short), hu (unsigned short),
 *          ld li (long), lu (unsigned long), lf (double), f (float),
 *          c (char), b (byte), p (startpoint in transfer form)
 * An item is encoded as its count (an int, "v"/"V" only) and then its
 * elements, written by the runtime's typed put for the type.
 *
 * Arguments, per item in format order:
 *   packing     fixed count: a pointer to the first element;
 *               "v"/"V": the count (an int, by value), then the pointer
 *   unpacking   fixed count: a pointer to storage for count elements;
 *               "v": a pointer to an int that holds the capacity of the
 *               storage in elements on entry and receives the count (a null
 *               pointer means no capacity: only a count of 0 is taken),
 *               then a pointer to the storage;
 *               "V": a pointer to an int for the count (may be null), then
 *               a pointer to a pointer that receives new storage of count
 *               elements ("c": count + 1, the last one a NUL) that the
 *               caller frees with free()
 *
 * Results: PLAIT_EZ_OK; PLAIT_EZ_FORMAT_ERROR for a stray character (the
 * parse stops there) or an invalid type (the parse goes on; nothing is sent);
 * PLAIT_EZ_BAD_COUNT for a negative count, or, when unpacking, a count that
 * the received bytes or the destination's capacity cannot hold (the parse
 * stops; nothing is written for that item).
 *
 * Calls with a reply: the caller's handle owns a reply endpoint of its own;
 * the call message begins with a startpoint to it, the receiver unpacks with
 * plait_ez_rpc_unpack and answers with plait_ez_rpc_1sided to that startpoint,
 * handler id 0.  The reply is unpacked into the reply pointers recorded at
 * the start of the call, on the runtime's handler thread.
 */
#ifndef PLAIT_EZ_H
#define PLAIT_EZ_H

#include "plait.h"

#include <globus_common.h>

enum {
    PLAIT_EZ_OK = 0,
    PLAIT_EZ_FORMAT_ERROR = 1,
    PLAIT_EZ_BAD_COUNT = 4,
};

/* A wait for a reply gives up after this long and fails. */
#define PLAIT_EZ_REPLY_WAIT_MS ((long)plait_peer_wait_ms())

/* One recorded reply pointer. */
typedef struct s_node_s {
    void *pointer;
    struct s_node_s *next;
} s_node_t;

/* A call handle: the caller provides the storage (it may live on the
 * caller's stack) and destroys it with plait_ez_destroy_rpchandle.
 * done and abandoned are read and written under mutex; the reply handler
 * writes the reply pointers under mutex, and only while the call is neither
 * done nor abandoned, so a reply that arrives after the wait gave up never
 * reaches them. */
typedef struct plait_ez_rpchandle_s {
    struct plait_endpoint_s endpoint; /* the reply endpoint; user pointer: the handle */
    globus_mutex_t mutex;
    globus_cond_t cond;
    int done;
    char *reply_format;  /* the caller's; lives until the reply or the handle's end */
    s_node_t *reply_ptrs; /* recorded reply pointers, one empty node last */
    int endpoint_made;
    int abandoned;
} plait_ez_rpchandle_t;

/* Handler table of every reply endpoint (one entry, handler id 0). */
extern plait_handler_entry_t plait_ez_handlers[1];
void plait_ez_rpc_reply_handler(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer,
                                int called_inline);

/* Packs the items into a new buffer and sends it to handler_id of startpoint
 * (the buffer is destroyed after sending; flag is the send's
 * called-from-a-non-threaded-handler argument).  Nothing is sent unless the
 * packing answers PLAIT_EZ_OK.  Answers the packing result. */
int plait_ez_rpc_1sided(struct plait_startpoint_s *startpoint, int handler_id, int flag,
                        const char *format, ...);
/* Unpacks a one-sided message. */
int plait_ez_rpc_unpack_1sided(plait_buffer_t *buffer, const char *format, ...);

/* Starts a call: (startpoint, handler id, handle, flag, call format, call
 * items..., reply format, reply pointers...).  PLAIT_EZ_OK when sent; the
 * handle is initialised on every path and must be destroyed. */
int plait_ez_asynch(struct plait_startpoint_s *startpoint, int handler_id,
                    plait_ez_rpchandle_t *handle, int flag, const char *format, ...);
/* As plait_ez_asynch on a handle of its own, then waits for the reply and
 * destroys the handle.  PLAIT_EZ_OK after the reply; the start's result when
 * nothing was sent; -1 when the call could not be delivered or no reply
 * came within PLAIT_EZ_REPLY_WAIT_MS. */
int plait_ez_rpc(struct plait_startpoint_s *startpoint, int handler_id, int flag,
                 const char *format, ...);
/* Reads the caller's reply startpoint into reply, then unpacks the items. */
int plait_ez_rpc_unpack(plait_buffer_t *buffer, struct plait_startpoint_s *reply,
                        const char *format, ...);

/* Waits until the reply has been unpacked: 0.  -1 when it has not come
 * within PLAIT_EZ_REPLY_WAIT_MS, and at once when called on a thread that is
 * running an inline handler of the runtime (the reply could never arrive);
 * after -1 the reply pointers are never written. */
int plait_ez_rpc_wait(plait_ez_rpchandle_t *handle);
/* As plait_ez_rpc_wait with a limit of limit_ms milliseconds. */
int plait_ez_rpc_wait_for(plait_ez_rpchandle_t *handle, long limit_ms);
/* Gives the call up: a wait in progress or to come answers -1 at once and
 * a late reply is ignored (the handle must still be destroyed). */
void plait_ez_rpc_abandon(plait_ez_rpchandle_t *handle);
/* Stores the done flag of the handle passed in. */
int plait_ez_rpc_probe(plait_ez_rpchandle_t handle, int *done);
/* Releases the reply endpoint (when one was made), the mutex, the condition
 * and the recorded pointers. */
int plait_ez_destroy_rpchandle(plait_ez_rpchandle_t *handle);

#endif
