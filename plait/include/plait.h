/*
 * plait.h: the Plait communication runtime's public interface.
 *
 * Buffers carry typed values in the sender's data format (plait_dc.h);
 * plait_send_rsr sends a buffer to a startpoint, the receiving process
 * dispatches it to a handler of the endpoint the startpoint names.
 * Results are ints, 0 for success.
 */
#ifndef PLAIT_H
#define PLAIT_H

#include "plait_dc.h"
#include "plait_threads.h"

/* ==== activation, fault tolerance, options, resource database, attach ==== */

#include <globus_common.h>

/* The runtime as a Globus module: globus_module_activate(&plait_module). */
extern globus_module_descriptor_t plait_module;
int plait_i_activate(void);
int plait_i_deactivate(void);

/* The application's fault callback: (user argument, negative fault code);
 * answering 0 lets the runtime go on with the fault recorded. */
typedef int (*plait_fault_callback_t)(void *user_arg, int fault_code);
void plait_enable_fault_tolerance(plait_fault_callback_t callback, void *user_arg);

/* The runtime's option lookup: none for every name. */
char *plait_option_find(const char *name);
/* The current context's id, or -1 when the thread has none. */
int plait_ids(int *id);

/* Resource database: the value of an attribute of a node (host name), a
 * copy freed with plait_rdb_free, or none. */
typedef struct plait_list_s {
    void *value;
    struct plait_list_s *next;
} plait_list_t;
char *plait_rdb_lookup(const char *node_name, const char *attribute_name);
void plait_rdb_free(char *value);
plait_list_t *plait_rdb_get_names(const char *file_name);
void plait_rdb_free_names(plait_list_t *list);

#include <stddef.h>

/* ---- buffers ----------------------------------------------------------- */

typedef struct plait_buffer_s *plait_buffer_t;

/* Buffer states: who frees a buffer. */
#define PLAIT_BUFFER_FRESH 0
#define PLAIT_BUFFER_SAVED 1
#define PLAIT_BUFFER_OWNED 2
#define PLAIT_BUFFER_DESTROY_REQUESTED 3

/* The longest message that a send carries and a receiver takes, the
 * runtime's header included (its length travels as a 4-byte field). */
#define PLAIT_MAX_MESSAGE 0x7fffffffL

int plait_buffer_init(plait_buffer_t *buffer, int size, int direct_count);
int plait_buffer_reset(plait_buffer_t *buffer, int size, int direct_count);
int plait_check_buffer_size(plait_buffer_t *buffer, int size_needed, int size_increment,
                            int direct_needed, int direct_increment);
int plait_buffer_destroy(plait_buffer_t *buffer);
int plait_buffer_save(plait_buffer_t *buffer);
int plait_buffer_save_linearly(plait_buffer_t *buffer);
/* What is left to read of a received buffer: the bytes between the read
 * position and the end of the received message, and the sender's data
 * format.  Lets a handler check every size a peer sends against the bytes
 * that are really there.  Answers 0, or -1 for a buffer with no message. */
int plait_buffer_unread(plait_buffer_t *buffer, long *bytes, int *format);

/* The connection a received message came over, asked by its handler while
 * it runs inline: a held reference (let go with plait_source_release), or
 * none for a message of this process, a datagram or a threaded handler.
 * plait_source_end closes that connection, so the peer that sends over it
 * finds it closed as when this process goes away; once it is closed,
 * nothing.  Neither waits, and neither may be called holding a runtime
 * lock. */
typedef struct pl_flow_s plait_source_t;
plait_source_t *plait_buffer_source(plait_buffer_t buffer);
void plait_source_end(plait_source_t *source);
void plait_source_release(plait_source_t *source);

/* Typed put, get and size, one member per type.  Puts end the process when
 * the current segment has no room ("Buffer overrun during plait_put");
 * gets never read past the received message (missing values read as 0). */
#define PLAIT_TYPED_DECLARE(name, ctype)                                                      \
    void plait_put_##name(plait_buffer_t *buffer, ctype *data, int count);                    \
    void plait_get_##name(plait_buffer_t *buffer, ctype *data, int count);                    \
    int plait_sizeof_##name(int count);                                                       \
    void plait_user_put_##name(plait_byte_t **cursor, ctype *data, int count);                \
    void plait_user_get_##name(plait_byte_t **cursor, ctype *data, int count, int format);

PLAIT_TYPED_DECLARE(float, float)
PLAIT_TYPED_DECLARE(double, double)
PLAIT_TYPED_DECLARE(short, short)
PLAIT_TYPED_DECLARE(u_short, unsigned short)
PLAIT_TYPED_DECLARE(int, int)
PLAIT_TYPED_DECLARE(u_int, unsigned int)
PLAIT_TYPED_DECLARE(long, long)
PLAIT_TYPED_DECLARE(u_long, unsigned long)
PLAIT_TYPED_DECLARE(char, char)
PLAIT_TYPED_DECLARE(u_char, unsigned char)
PLAIT_TYPED_DECLARE(byte, plait_byte_t)
#undef PLAIT_TYPED_DECLARE

void plait_put_user(plait_buffer_t *buffer, plait_byte_t *data, int count);
/* Puts count bytes by reference: the message carries them where they
 * stand among its puts, without copying them when its protocol writes
 * them as they are (TCP; elsewhere the send copies them in).  They must
 * stay unchanged until release(arg) is called, once, when the message no
 * longer needs them (written, refused or destroyed); release must take no
 * lock of the runtime.  One run per buffer: a second one is copied in,
 * and its room must have been sized like any put. */
void plait_put_borrowed(plait_buffer_t *buffer, const plait_byte_t *data, int count,
                        void (*release)(void *arg), void *arg);
void plait_get_user(plait_buffer_t *buffer, plait_byte_t *data, int count);
void plait_get_rtphdr(plait_buffer_t *buffer, plait_byte_t *data, int count);

/* ---- handlers ---------------------------------------------------------- */

struct plait_endpoint_s;
struct plait_startpoint_s;
typedef struct plait_mi_proto_s plait_mi_proto_t;
typedef struct plait_context_s plait_context_t;

/* Handler-table entry types.  PLAIT_HANDLER_THREADED_REPLY is a threaded
 * entry whose handler answers what other handlers wait for (a reply); it
 * may call the application back, which may wait in turn: replies run on
 * workers above the ceiling of ordinary messages, so that they run even
 * when every worker of those is taken. */
#define PLAIT_HANDLER_THREADED 0
#define PLAIT_HANDLER_NON_THREADED 1
#define PLAIT_HANDLER_THREADED_REPLY 2

/* Threaded handlers run on worker threads of one pool, made as messages
 * arrive and ended at deactivation: usually at most PLAIT_HANDLER_WORKERS.
 * A handler that waits for a peer (plait_handler_waits_for_peer) gets
 * another worker at once to run what it waits for; when messages have
 * waited STALL_MS (pool.cpp) while every worker is busy (blocked on a lock
 * or in the application), the pool makes a worker for each of them at
 * once (none for a message that a woken or new worker is on its way to).
 * Ordinary messages run on at most
 * PLAIT_HANDLER_WORKERS_MOST workers (reaching it is logged once); replies
 * have PLAIT_HANDLER_WORKERS_MOST and PLAIT_HANDLER_WORKERS_RESERVED more,
 * so that as many reply callbacks as that may block and the replies and
 * messages they wait for still run.  Workers above the usual number end
 * when idle. */
#define PLAIT_HANDLER_WORKERS 16
#define PLAIT_HANDLER_WORKERS_MOST 4096
#define PLAIT_HANDLER_WORKERS_RESERVED 16
/* Messages read from one peer connection for endpoints without threaded
 * order (which no order key bounds) that are ready or run at once; the
 * connection's further ones wait, in arrival order, until one of those
 * has run.  Replies are not counted. */
#define PLAIT_HANDLER_WORKERS_PER_SOURCE 64
/* The stack of a worker, which application callbacks run on: 512 KiB, as
 * much as threads other than the first get on some systems and a hundred
 * times what the library's own handlers use, so that thousands of workers
 * take little memory (only the pages a handler touches are resident, and
 * no stack is large enough for huge pages). */
#define PLAIT_HANDLER_STACK_SIZE (512 * 1024)

/* called_inline: 1 for a non-threaded entry (run on the delivering thread,
 * or on a worker after the endpoint's queued threaded messages when it
 * keeps their order), 0 for a threaded one (run on a worker of the pool). */
typedef void (*plait_handler_func_t)(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer,
                                     int called_inline);
/* For handler ids the table does not serve. */
typedef void (*plait_unknown_handler_func_t)(struct plait_endpoint_s *endpoint,
                                             plait_buffer_t *buffer, int handler_id);

/* An endpoint's order key of a message (plait_endpointattr_set_order_key). */
typedef unsigned long (*plait_order_key_func_t)(struct plait_endpoint_s *endpoint,
                                                plait_buffer_t *buffer, int handler_id);

typedef struct plait_handler_entry_s {
    int type;
    plait_handler_func_t func;
} plait_handler_entry_t;

int plait_send_rsr(plait_buffer_t *buffer, struct plait_startpoint_s *startpoint, int handler_id,
                   int destroy_buffer, int called_from_non_threaded_handler);

/* ---- protocols, endpoints, startpoints --------------------------------- */

#define PLAIT_PROTO_TYPE_LOCAL 0
#define PLAIT_PROTO_TYPE_TCP 1
#define PLAIT_PROTO_TYPE_UDP 9
#define PLAIT_PROTO_TYPE_DEFAULT 15

/* The protocol information of a UDP endpoint on a multicast group: the
 * group's port, the time-to-live of what is sent to it and the group's
 * dotted address (read while the endpoint is made). */
typedef struct plait_udp_proto_info_s {
    unsigned short port;
    short ttl;
    char *address;
} plait_udp_proto_info_t;

typedef struct plait_endpointattr_s {
    plait_handler_entry_t *handler_table;
    int handler_table_size;
    plait_unknown_handler_func_t unknown_handler;
    int unknown_handler_type;
    int transform_id;
    void *transform_attr;
    int proto_type;
    void *proto_info; /* owned copy, proto_info_size bytes */
    int proto_info_size;
    plait_context_t *context;
    int threaded_order; /* 1: threaded messages run one at a time, in order */
    plait_order_key_func_t order_key; /* with threaded_order: the order kept */
} plait_endpointattr_t;

/* An endpoint; the caller provides the record and keeps it until
 * plait_endpoint_destroy has returned. */
struct plait_endpoint_s {
    plait_handler_entry_t *handler_table;
    int handler_table_size;
    plait_unknown_handler_func_t unknown_handler;
    int unknown_handler_type;
    int transform_id;
    void *transform_state;
    int proto_type;
    plait_mi_proto_t *mi_proto;
    plait_context_t *context;
    void *user_pointer;
    int id;
    void *word1;
    void *word2;
    int threaded_order;
    plait_order_key_func_t order_key;
};

/* A startpoint; null when it has no descriptor. */
struct plait_startpoint_s {
    plait_mi_proto_t *mi_proto;
    unsigned int copy_locally : 1;
    unsigned int destroy_locally : 1;
    unsigned int liba_is_inline : 1;
    unsigned int liba_size : 8;
    unsigned int : 1;
    unsigned int transform_id : 8;
    void *transform_state;
    unsigned long endpoint_id;
    union {
        plait_byte_t array[8];
        plait_byte_t *pointer;
    } liba;
};

int plait_endpointattr_init(plait_endpointattr_t *attr);
int plait_endpointattr_destroy(plait_endpointattr_t *attr);
int plait_endpointattr_set_handler_table(plait_endpointattr_t *attr, plait_handler_entry_t *table,
                                         int size);
int plait_endpointattr_get_handler_table(plait_endpointattr_t *attr, plait_handler_entry_t **table,
                                         int *size);
int plait_endpointattr_set_unknown_handler(plait_endpointattr_t *attr,
                                           plait_unknown_handler_func_t handler, int type);
int plait_endpointattr_get_unknown_handler(plait_endpointattr_t *attr,
                                           plait_unknown_handler_func_t *handler, int *type);
int plait_endpointattr_set_transform(plait_endpointattr_t *attr, int id, void *info);
int plait_endpointattr_get_transform(plait_endpointattr_t *attr, int *id, void **info);
int plait_endpointattr_set_protocol(plait_endpointattr_t *attr, int type, void *info, int size);
int plait_endpointattr_get_protocol(plait_endpointattr_t *attr, int *type, void **info);
/* in_order 1: the endpoint's messages of threaded entries run one at a time
 * in arrival order, and a message of an inline entry that arrives while
 * some wait or run runs after them; 0 (the default): each runs as soon as a
 * worker is free. */
int plait_endpointattr_set_threaded_order(plait_endpointattr_t *attr, int in_order);
/* With threaded order, the order is kept among the messages that order_key
 * gives the same key: those run one at a time in arrival order, while
 * messages of different keys run side by side.  order_key runs on the
 * dispatching thread before the message is queued or run; it reads the
 * message as a handler does (the handler then reads it from the start
 * again), must cope with any bytes, and must neither destroy the message,
 * wait nor take a lock.  Without one (the default) every message of the
 * endpoint has the same key. */
int plait_endpointattr_set_order_key(plait_endpointattr_t *attr, plait_order_key_func_t order_key);

int plait_endpoint_init(struct plait_endpoint_s *endpoint, plait_endpointattr_t *attr);
/* Waits (at most 60 s) for handlers of the endpoint that other threads are
 * running; -1 when they did not end in time or a module failed.  Either
 * way no new message reaches the endpoint and the runtime no longer
 * refers to the record; a handler still running keeps its own pointer. */
int plait_endpoint_destroy(struct plait_endpoint_s *endpoint);
void plait_endpoint_set_user_pointer(struct plait_endpoint_s *endpoint, void *pointer);
void *plait_endpoint_get_user_pointer(struct plait_endpoint_s *endpoint);
int plait_endpoint_string(struct plait_endpoint_s *endpoint, char *text, int size);
int plait_endpointstate_get_transform(struct plait_endpoint_s *endpoint, void *info);

int plait_startpoint_bind(struct plait_startpoint_s *startpoint, struct plait_endpoint_s *endpoint);
int plait_startpoint_copy(struct plait_startpoint_s *dest, struct plait_startpoint_s *source);
int plait_startpoint_destroy(struct plait_startpoint_s *startpoint);
int plait_startpoint_destroy_and_notify(struct plait_startpoint_s *startpoint);
void plait_startpoint_set_null(struct plait_startpoint_s *startpoint);
int plait_startpoint_is_null(struct plait_startpoint_s *startpoint);
/* The fault recorded on the startpoint's connection, 0 when none.  A UDP
 * destination answers -4 here, and to sends, once the runtime has shut
 * down (its socket is closed), as a TCP connection does for a failure
 * during shut-down. */
int plait_startpoint_test(struct plait_startpoint_s *startpoint);
int plait_startpoint_flush(struct plait_startpoint_s *startpoint);
int plait_startpoint_equal(struct plait_startpoint_s *a, struct plait_startpoint_s *b);
int plait_startpoint_equal_context(struct plait_startpoint_s *a, struct plait_startpoint_s *b);
int plait_startpoint_to_current_context(struct plait_startpoint_s *startpoint);
int plait_startpoint_get_endpoint(struct plait_startpoint_s *startpoint,
                                  struct plait_endpoint_s **endpoint);
int plait_startpoint_string(struct plait_startpoint_s *startpoint, char *text, int size);
int plait_startpointstate_get_transform(struct plait_startpoint_s *startpoint, void *info);

/* A startpoint read from a message or an attach reply shares one record and
 * one connection with those read before from the same descriptor bytes,
 * unless that connection has failed: then it gets a record and a connection
 * of its own, while those read before keep answering the fault. */
int plait_sizeof_startpoint(struct plait_startpoint_s *startpoints, int count);
int plait_put_startpoint_transfer(plait_buffer_t *buffer, struct plait_startpoint_s *startpoints,
                                  int count);
int plait_get_startpoint(plait_buffer_t *buffer, struct plait_startpoint_s *startpoints, int count);
int plait_user_put_startpoint_transfer(plait_byte_t **cursor, struct plait_startpoint_s *startpoints,
                                       int count);
int plait_user_get_startpoint(plait_byte_t **cursor, struct plait_startpoint_s *startpoints,
                              int count, int format);

void plait_stdio_lock(void);
void plait_stdio_unlock(void);

/* ---- transform dispatch (transform 0 is no transform) ------------------ */

int plait_transform_info(int id, int *flag, int *header_size, int *trailer_size);
void *plait_transformattr_init(int id, void *info);
void plait_transformattr_destroy(int id, void *attr);
void plait_transformattr_get_info(int id, void *attr, void *info);
void *plait_transformstate_init_on_endpoint(int id, void *attr);
void plait_transformstate_destroy_on_endpoint(int id, void *state);
void plait_transformstate_update_endpoint_with_startpoint_destroy(int id, void *endpoint_state,
                                                                  void *startpoint_state);
void *plait_transformstate_init_on_startpoint(int id, void *endpoint_state, int *copy_locally,
                                              int *destroy_locally);
void *plait_transformstate_copy(int id, void *state);
void plait_transformstate_destroy_on_startpoint(int id, void *state);
int plait_transformstate_sizeof(int id, void *state);
void plait_transformstate_put(int id, plait_byte_t **cursor, void *state);
int plait_transformstate_get(int id, plait_byte_t **cursor, int format, void **state);
int plait_buffer_transform(int id, void *state, plait_byte_t *storage, unsigned long storage_size,
                           plait_byte_t *flags_position, unsigned long *size_used, int copy,
                           plait_byte_t *header, plait_byte_t **new_storage,
                           unsigned long *new_size, plait_byte_t **new_position,
                           unsigned long *new_size_used);
int plait_buffer_untransform(int id, void *state, plait_byte_t *position, unsigned long *size_used,
                             plait_byte_t *header, int format, plait_byte_t **storage,
                             unsigned long *storage_size);
void plait_startpoint_info(int id, void *state, void *info);
void plait_endpoint_info(int id, void *state, void *info);

/* Attach service: a process that knows only a host and a port gets its
 * first startpoint into another process.  The approval callback gets the
 * requester's URL and binds the startpoint to hand out; 0 accepts. */
struct plait_startpoint_s;
typedef int (*plait_attach_callback_t)(void *user_arg, char *url,
                                       struct plait_startpoint_s *startpoint);
int plait_allow_attach(unsigned short *port, char **host, plait_attach_callback_t callback,
                       void *user_arg);
void plait_disallow_attach(unsigned short port);
/* Holds TCP port (not 0) on every address, so that no socket that binds
 * port 0 (the runtime's own listeners included) is given it, until
 * plait_fd_release_port lets it go right before the caller listens on it
 * (plait_allow_attach).  Callable before activation.  A handle, or -1 when
 * the port cannot be held (another socket holds it); releasing -1 does
 * nothing. */
int plait_fd_hold_port(unsigned short port);
void plait_fd_release_port(int held);
/* 0 with the startpoint filled; the accepting side's nonzero code; -9 bad
 * URL or request too long; -6 no connection; -7 malformed or failed reply
 * (also after 60 s without one).  Never on the runtime's handler thread. */
int plait_attach(char *url, struct plait_startpoint_s *startpoint);
/* "x-plait://host:port[/specifiers]": 0, or 1 (outputs none). */
int plait_split_url(const char *url, char **host, unsigned short *port, char ***specifiers);
void plait_split_url_free(char *host, char **specifiers);

/* The bound of every wait for a peer, in milliseconds: 60 s.  The tests
 * shorten it through QUORAL_TEST_PEER_WAIT_MS (100 to 60000, read once per
 * process); any other value keeps the 60 s. */
long long plait_peer_wait_ms(void);

/* The calling thread is about to wait for a peer.  When it runs a threaded
 * handler of an endpoint with threaded order, the later messages of its
 * order key (the one the wait is for among them) run on other workers
 * meanwhile, and no longer after this handler; the handler no longer
 * counts among the usual number of workers, so a message that waits gets
 * another worker at once.  Elsewhere it does nothing. */
void plait_handler_waits_for_peer(void);

/* Asks the runtime's trimmer thread to hand the heaps' free pages back to
 * the system, once memory has stopped being freed for a moment: for a
 * caller that has freed much of its own memory.  Takes only a leaf lock
 * and never waits, so it may be called under any lock and on any thread. */
void plait_hand_back_memory(void);

#endif
