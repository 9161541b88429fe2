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

#include <stdint.h>

/* ---- data conversion and buffers ------------------------------------- */

/* Bounded conversion: reads count values of the column's type
 * (PLAIT_DC_COLUMN_*) in the given format between *cursor and end (end none:
 * no bound).  Values whose bytes are not all there are stored as 0 and the
 * cursor stops at end; answers 0, or -1 when the bytes ran short or count
 * is negative (nothing read then).  A cursor at none reads nothing. */
int _pl_dc_get(int column, plait_byte_t **cursor, const plait_byte_t *end, void *data, int count,
               int format);
/* A peer's length or size as u_long of its format (4 or 8 bytes): -1 when
 * the bytes run short, the format is not 0 to 6, or an 8-byte field has
 * high bytes that are not zero (the value would not fit 32 bits). */
int _pl_dc_get_length(plait_byte_t **cursor, const plait_byte_t *end, int format,
                      unsigned long *value);
/* Writes count values in this host's format at *cursor and advances it. */
void _pl_dc_put(int column, plait_byte_t **cursor, const void *data, int count);
/* Bytes of one value of the column's type in this host's format. */
int _pl_dc_native_size(int column);

/* The convertible value types, X(name, C type, column), for defining one
 * public function family per type; bytes are added where a family has them. */
#define PL_DC_VALUE_TYPES(X)                                                                  \
    X(float, float, PLAIT_DC_COLUMN_FLOAT)                                                    \
    X(double, double, PLAIT_DC_COLUMN_DOUBLE)                                                 \
    X(short, short, PLAIT_DC_COLUMN_SHORT)                                                    \
    X(u_short, unsigned short, PLAIT_DC_COLUMN_U_SHORT)                                       \
    X(int, int, PLAIT_DC_COLUMN_INT)                                                          \
    X(u_int, unsigned int, PLAIT_DC_COLUMN_U_INT)                                             \
    X(long, long, PLAIT_DC_COLUMN_LONG)                                                       \
    X(u_long, unsigned long, PLAIT_DC_COLUMN_U_LONG)                                          \
    X(char, char, PLAIT_DC_COLUMN_CHAR)                                                       \
    X(u_char, unsigned char, PLAIT_DC_COLUMN_U_CHAR)
#define PL_DC_BYTE_TYPE(X) X(byte, plait_byte_t, PLAIT_DC_COLUMN_BYTE)

typedef struct plait_base_segment_s {
    struct plait_base_segment_s *next;
    unsigned long size;      /* bytes of storage */
    unsigned long size_used; /* see the buffer states in buffer.cpp */
    plait_byte_t *storage;
    plait_byte_t *current;   /* write position, or read position */
    int storage_is_inline;   /* 1: one allocation with this header */
    plait_byte_t *extra_header;
    plait_byte_t *read_limit; /* gets stop here: end of the received message */
} plait_base_segment_t;

typedef struct plait_direct_segment_s {
    struct plait_direct_segment_s *next;
    int size;   /* entries */
    int n_used;
    unsigned long *entry_sizes;
} plait_direct_segment_t;

typedef struct plait_proto_s plait_proto_t;

/* One buffer; used by one thread at a time.  state and lent change only
 * under freelists_mutex (buffer.cpp). */
struct plait_buffer_s {
    plait_proto_t *proto;
    struct plait_buffer_s *next;
    unsigned long reserved_header_size;
    plait_dc_format_t format;
    int state;
    plait_base_segment_t *base_segments;
    plait_base_segment_t *current_base_segment;
    plait_direct_segment_t *direct_segments;
    plait_direct_segment_t *current_direct_segment;
    unsigned long direct_info;
    int waiting;
    struct plait_endpoint_s *endpoint;
    int lent; /* 1 while the dispatcher lends it to a handler */
    int from_peer; /* read from another process's connection or socket */
    /* The reader's flow it is charged to, or none; also set while an inline
     * handler runs it, for plait_buffer_source. */
    struct pl_flow_s *flow;
    /* A run of bytes an outgoing message borrows (plait_put_borrowed): at
     * borrowed_at among the puts, until the send; from then on before the
     * last borrowed_after bytes of its one segment.  borrowed_release runs
     * once, when the buffer is released. */
    const plait_byte_t *borrowed;
    unsigned long borrowed_size;
    plait_byte_t *borrowed_at;
    unsigned long borrowed_after;
    void (*borrowed_release)(void *arg);
    void *borrowed_arg;
};

void _pl_buffer_init(void);
void _pl_buffer_shutdown(void);
/* Wraps a received message (storage becomes the buffer's). */
int _pl_buffer_create_from_raw(plait_byte_t *storage, unsigned long storage_size,
                               unsigned long offset, unsigned long size_used,
                               struct plait_endpoint_s *endpoint, plait_buffer_t *buffer);
/* Moves an outgoing message that will wait (one segment, its send header
 * written) into storage of its own size when its segment holds more than
 * a quarter beyond its bytes, so that a queued message holds memory close
 * to its size; the segment it leaves goes back for reuse. */
void _pl_buffer_fit(struct plait_buffer_s *buffer);
/* A pack: an owned buffer of one pooled segment, empty, into which the
 * bytes of several short messages that wait are copied one after the
 * other, so that records of their own do not outweigh them. */
struct plait_buffer_s *_pl_buffer_pack_new(void);
/* Copies what fits of n bytes behind a pack's bytes; answers how many. */
size_t _pl_buffer_pack(struct plait_buffer_s *pack, const plait_byte_t *bytes, size_t n);
/* Decodes and dispatches one message; malformed messages are dropped. */
int _pl_buffer_dispatch(plait_buffer_t *buffer);
/* Runs a queued message's handler on a worker, in the endpoint's context,
 * then lets go of the endpoint (and of a lent buffer, as an inline
 * handler's dispatch does). */
struct pl_work_s;
void _pl_buffer_run_queued(struct pl_work_s *work);
/* Releases a queued message that will not run, and its endpoint. */
void _pl_buffer_drop_queued(struct pl_work_s *work);
int _pl_buffer_new_process_params(void);
/* Buffer records taken from the pools and not yet released. */
int _pl_buffer_in_use(void);

/* ---- the worker pool (pool.cpp) ---------------------------------------- */

/* One message handed to the workers.  Made by the dispatcher, then the
 * pool's until a worker has run or dropped it; pool_mutex guards next and
 * mailbox, the rest is written before it is queued. */
typedef struct pl_work_s {
    struct pl_work_s *next;
    struct pl_mailbox_s *mailbox; /* holding its order key's turn, or none */
    plait_context_t *context;
    struct plait_endpoint_s *endpoint;
    unsigned long reference; /* the endpoint's, held until it ran */
    unsigned long key;       /* its order key among the endpoint's messages */
    int waits;               /* its handler said it waits for a peer */
    int reply;               /* a reply's (PLAIT_HANDLER_THREADED_REPLY) */
    int place;               /* holds one of its flow's per-source places */
    struct plait_buffer_s *buffer;
    plait_handler_func_t handler;
    int lent;                /* an inline entry's: the buffer is lent */
    unsigned long bytes;     /* charged to the pool and to flow until taken */
    struct pl_flow_s *flow;  /* a reference, or none */
} pl_work_t;

/* Answers of _pl_pool_submit. */
enum { PL_POOL_REFUSED = -1, PL_POOL_NOT_BEHIND = 0, PL_POOL_QUEUED = 1 };

/* Made with the buffer pools (_pl_buffer_init), once per process. */
void _pl_pool_init(void);
/* Queues the message for a worker (endpoint reference held, buffer owned
 * by the pool from then on), charged to flow when there is one; with the
 * endpoint's threaded order, after the endpoint's messages of the same
 * order key; reply set for an entry of PLAIT_HANDLER_THREADED_REPLY.  With behind set, only when messages of the endpoint and key
 * are queued or running (an inline entry's message kept in order);
 * PL_POOL_NOT_BEHIND otherwise.  PL_POOL_REFUSED after shut-down, or for a
 * message from a peer without a flow while the pool is full: the caller
 * drops it.  Never waits. */
int _pl_pool_submit(struct plait_endpoint_s *endpoint, unsigned long reference, unsigned long key,
                    struct plait_buffer_s *buffer, plait_handler_func_t handler, int reply,
                    int behind, struct pl_flow_s *flow, int from_peer);
/* Drops the queued messages of an endpoint that is being destroyed. */
void _pl_pool_purge(unsigned long reference);
/* Deactivation: lets the workers finish what is queued and waits (at most
 * limit_ms) for the handlers in flight, the caller's own aside; then drops
 * what still waits and ends the workers (joined; one still in a handler is
 * left to end by itself).  0, or -1 when handlers still ran. */
int _pl_pool_shutdown(long long limit_ms);
/* Worker threads made and not yet joined (for tests). */
int _pl_pool_workers(void);
/* For tests: ordinary messages run on at most most workers in place of
 * PLAIT_HANDLER_WORKERS_MOST (0: that again), and reaching it is logged
 * again. */
void _pl_pool_set_ceiling(int most);
/* For tests: hook (none: null) is called on the thread that makes a
 * worker, once the worker's thread runs and before the pool counts it as
 * made, holding no lock; it may wait (a start that takes long). */
void _pl_pool_set_started_hook(void (*hook)(void));

/* A reader's flow: the bytes of its messages that the pool holds.  The
 * reader makes it with its connection and detaches it when the connection
 * goes (under the module lock that resume takes). */
typedef struct pl_flow_s pl_flow_t;
typedef void (*pl_flow_resume_t)(pl_flow_t *flow);
/* Who asks for what a peer's messages may make the runtime hold (connects
 * and name look-ups under way, threads of the system's resolver): a peer
 * is its host, then its connection.  The host is the peer connection's
 * remote IPv4 address (network order); what the local application asks
 * for is the broker's own, one host of its own (PL_PEER_OWN), and a peer
 * whose address could not be read counts as PL_PEER_UNKNOWN. */
typedef uint32_t pl_peer_host_t;
#define PL_PEER_OWN ((pl_peer_host_t)0)
#define PL_PEER_UNKNOWN ((pl_peer_host_t)0xffffffffu)
typedef struct pl_peer_s {
    pl_peer_host_t host;
    unsigned long long connection; /* the peer connection's flow id (_pl_flow_id),
                                    * or 0 (the broker's own) */
} pl_peer_t;
/* end closes the flow's connection (plait_source_end; without locks);
 * host is its peer's. */
pl_flow_t *_pl_flow_create(pl_flow_resume_t resume, pl_flow_resume_t end, void *connection,
                           pl_peer_host_t host);
/* The host of a flow's peer (PL_PEER_OWN for none); any thread, no lock:
 * it never changes. */
pl_peer_host_t _pl_flow_host(const pl_flow_t *flow);
void _pl_flow_detach(pl_flow_t *flow);
/* The connection, or none once detached. */
void *_pl_flow_connection(pl_flow_t *flow);
/* The flow's id: above 0, never that of another flow of the process (an
 * address may be a later flow's once this one is freed). */
unsigned long long _pl_flow_id(pl_flow_t *flow);
/* Asked by the reader after it dispatched: 1 when the flow, or the pool,
 * holds more than its limit; the flow is then paused and the reader stops
 * reading until resume is called (on a worker, without locks). */
int _pl_flow_pause_if_full(pl_flow_t *flow);
/* The flow of the message whose handler runs on this pool worker, or none:
 * what a peer's message starts is counted against its connection. */
pl_flow_t *_pl_pool_running_flow(void);

/* ---- protocol modules, descriptors, endpoints and startpoints -------- */

/* A protocol module's function table.  Callers test a slot before calling;
 * slots 0, 1, 6, 9 and 10 are always filled. */
typedef struct plait_proto_funcs_s {
    int (*proto_type)(void);
    int (*init)(int *add_to_my_mi_proto);
    void (*shutdown)(void);
    void (*increment_reference_count)(plait_proto_t *proto);
    int (*decrement_reference_count)(plait_proto_t *proto); /* nonzero: released */
    int (*get_my_mi_proto)(plait_byte_t **array, int *size, void *proto_info,
                           struct plait_endpoint_s *endpoint);
    /* nonzero: reachable through this entry; *proto none then means this process */
    int (*construct_from_mi_proto)(plait_proto_t **proto, plait_mi_proto_t *mi_proto,
                                   plait_byte_t *array, int size);
    int (*destroy_my_mi_proto)(struct plait_endpoint_s *endpoint, plait_byte_t *array, int size);
    int (*test_proto)(plait_proto_t *proto);
    int (*send_rsr)(struct plait_buffer_s *buffer);
    int (*send_rsr_outstanding)(plait_proto_t *proto);
    int (*direct_info_size)(void);
    int (*direct_get)(plait_byte_t *dest, size_t n, int unused, plait_byte_t *source);
} plait_proto_funcs_t;

/* The first members of every module's protocol object. */
struct plait_proto_s {
    int type;
    plait_proto_funcs_t *funcs;
    unsigned long direct_range1_low;
    unsigned long direct_range1_high;
    unsigned long direct_range2_low;
    unsigned long direct_range2_high;
    int flag;
    unsigned long reserved_header_size;
};

/* A multi-protocol descriptor; record and bytes are one allocation.  proto,
 * holders, startpoints, retired and next change only under the descriptor
 * table's mutex (proto.cpp).  holders counts the startpoints of a record
 * kept out of the table because no loaded module can use it, or of a record
 * made for an endpoint (with the endpoint's own); the last one frees it.  It
 * is 0 for records in the table, whose startpoints are counted in
 * startpoints instead: a table record lives for the process unless it is
 * retired (its connection failed and the same descriptor arrived again),
 * and then its last startpoint frees it. */
struct plait_mi_proto_s {
    plait_proto_t *proto;
    struct plait_mi_proto_s *next; /* its table bucket's chain, or the retired list */
    int size;
    plait_byte_t *array;
    int holders;
    int endpoint_record; /* 1: made for one endpoint of this process */
    int startpoints;     /* a table record's startpoints */
    int retired;         /* 1: out of the table, on the retired list */
};

struct plait_module_list_s;

/* The process's own descriptor and the in-process protocol object: made by
 * _pl_proto_init, never changed afterwards, live for the process. */
extern plait_mi_proto_t *_pl_my_mi_proto;
extern plait_proto_t *_pl_local_proto;

/* Builds the module list (in-process first, then the "protocols" rows of
 * the module table) and the process's own descriptor; once, at activation,
 * after the host name is known. */
int _pl_proto_init(const struct plait_module_list_s *module_list);
void _pl_proto_shutdown(void);
int _pl_proto_check_type(int type);
plait_mi_proto_t *_pl_mi_proto_create(int size, plait_byte_t *array, plait_proto_t *proto);
plait_mi_proto_t *_pl_mi_proto_table_insert(plait_mi_proto_t *mi_proto);
void _pl_mi_proto_instantiate(plait_mi_proto_t *mi_proto);
/* 1 when the bytes are a well-formed descriptor: host name ends inside it,
 * every entry lies inside it. */
int _pl_mi_proto_well_formed(const plait_byte_t *array, int size);
/* 1 when both descriptors name one process: the same process id (the
 * first 4 bytes) and host name. */
int _pl_mi_proto_same_process(const plait_mi_proto_t *a, const plait_mi_proto_t *b);
/* Adds one reference to the descriptor's protocol object (when it counts),
 * or one holder to a record kept out of the table (an endpoint's record:
 * both). */
void _pl_mi_proto_reference(plait_mi_proto_t *mi_proto);
/* Gives one back: a released protocol object is cleared from every record
 * that shares it; a record out of the table is freed with its last holder. */
void _pl_mi_proto_destroy(plait_mi_proto_t *mi_proto);
/* Records in the descriptor table (for tests). */
int _pl_mi_proto_table_count(void);
/* Records retired from the table that startpoints still name. */
int _pl_mi_proto_retired_count(void);
/* The records made for single endpoints that are alive. */
int _pl_mi_proto_endpoint_record_count(void);
/* The descriptor's protocol object, read under the table's mutex. */
plait_proto_t *_pl_mi_proto_get_proto(plait_mi_proto_t *mi_proto);
plait_mi_proto_t *_pl_mi_proto_create_for_proto_type(int type, void *proto_info,
                                                     struct plait_endpoint_s *endpoint);
int _pl_mi_proto_destroy_for_proto_type(struct plait_endpoint_s *endpoint,
                                        plait_mi_proto_t *mi_proto);
int _pl_proto_new_process_params(char *buffer, int size);
/* A startpoint passed to a child process as "-nf_pl_sp <hex> " and rebuilt
 * from that option. */
int _pl_proto_get_creator_sp_params(char *buffer, int size, struct plait_startpoint_s *startpoint);
int _pl_proto_construct_creator_sp(struct plait_startpoint_s *startpoint);

/* The in-process module (pr_local.cpp): its function table, and the wait
 * at deactivation, before the worker pool stops, until the messages it
 * queued were delivered (at most limit_ms). */
void *_pl_pr_local_info(void);
void _pl_pr_local_drain(long long limit_ms);

/* Endpoint ids and the startpoint-copy reply records (called once, after
 * _pl_proto_init). */
void _pl_commlink_init(void);
void _pl_startpoint_init(void);
int _pl_commlink_new_process_params(void);
/* The live endpoint with this reference, with a reference held for the
 * caller, or none.  _pl_endpoint_release gives it back by the same
 * reference (the endpoint record may be gone by then: a handler may
 * destroy its own endpoint and free the record). */
struct plait_endpoint_s *_pl_endpoint_lookup(unsigned long reference);
void _pl_endpoint_release(unsigned long reference);
/* Brackets a handler call on this thread (destroy from inside an endpoint's
 * own handler does not wait for itself); end does not touch the endpoint,
 * which the handler may have freed. */
void _pl_endpoint_handler_begin(struct plait_endpoint_s *endpoint);
void _pl_endpoint_handler_end(void);

/* Transfer forms read between *cursor and end (end none: no bound). */
int _pl_startpoint_get_bounded(plait_byte_t **cursor, const plait_byte_t *end,
                               struct plait_startpoint_s *startpoints, int count, int format);
int _pl_startpoint_copy_handler(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer,
                                int called_from_non_threaded_handler);
/* One startpoint over a descriptor with the blocking transfers: format
 * byte, int size, transfer form (the startpoint is released).  1 when a
 * transfer fails or the size is not believable, else 0. */
int _pl_write_startpoint(int fd, struct plait_startpoint_s *startpoint);
int _pl_read_startpoint(int fd, struct plait_startpoint_s *startpoint);

/* ---- event layer ------------------------------------------------------ */

#include <stddef.h>
#include <sys/uio.h>

/* Callback forms; every callback runs on the thread that runs
 * plait_fd_handle_events, without plaitl_fd_mutex. */
typedef void (*plait_fd_callback_t)(void *arg, int fd);
typedef void (*plait_fd_read_callback_t)(void *arg, int fd, void *buf, size_t nbytes_read,
                                         void **next_buf, size_t *next_size, size_t *next_wait);
typedef void (*plait_fd_read_error_callback_t)(void *arg, int fd, void *buf, size_t nbytes_read,
                                               int error);
typedef void (*plait_fd_write_callback_t)(void *arg, int fd, void *buf, size_t nbytes);
typedef void (*plait_fd_write_error_callback_t)(void *arg, int fd, void *buf, size_t nbytes,
                                                int error);
typedef void (*plait_fd_writev_callback_t)(void *arg, int fd, struct iovec *iov, int iovcnt,
                                           size_t nbytes);
typedef void (*plait_fd_writev_error_callback_t)(void *arg, int fd, struct iovec *iov, int iovcnt,
                                                 size_t nbytes, int error);
typedef void (*plait_fd_accept_callback_t)(void *arg, int fd);
typedef void (*plait_fd_unregister_func_t)(void *arg);
typedef void (*plait_fd_defer_func_t)(int fd);

/* Start and stop (activation and deactivation only). */
int plait_fd_init(void);
int plait_fd_shutdown(void);
int plait_fd_tablesize(void);
int plait_fd_set_handler_thread(int value);
/* The event loop's modes.  Waiting is a wait on the layer's wait set
 * without a time-out, the mutex released; polling asks the set without
 * waiting, the mutex held. */
enum plait_fd_mode_t {
    PL_FD_WAIT_THEN_DRAIN = 0, /* wait once, then poll until nothing is ready */
    PL_FD_WAIT_ONCE = 1,       /* one waiting pass */
    PL_FD_WAIT_FOREVER = 2,    /* waiting passes until shut-down */
    PL_FD_DRAIN = 3,           /* poll until nothing is ready */
    PL_FD_POLL_ONCE = 4,       /* one polling pass */
};
/* The event loop, in one of the modes above. */
int plait_fd_handle_events(int mode, int *message_handled);
int plait_l_fd_poll(int flag);

/* Registrations are one-shot.  A descriptor outside the table is refused
 * with -1 (nothing registered). */
int plait_fd_register_for_select(int fd, plait_fd_callback_t read_cb, plait_fd_callback_t write_cb,
                                 plait_fd_callback_t except_cb, void *arg);
/* Registers callback for the end of the peer's side of a connection (or
 * its failure), seen without reading what the peer left unread: a
 * connection that is not being read is still watched for its close.
 * Served after the descriptor's other registrations.  -1 as above. */
int _pl_fd_register_for_hangup(int fd, plait_fd_callback_t callback, void *arg);
/* Reads until wait_for bytes (clamped to size) have arrived; size 0 is
 * refused with -1. */
int plait_fd_register_for_read(int fd, void *buf, size_t size, size_t wait_for,
                               plait_fd_read_callback_t read_cb,
                               plait_fd_read_error_callback_t error_cb, void *arg);
int plait_fd_register_for_write(int fd, void *buf, size_t size, plait_fd_write_callback_t write_cb,
                                plait_fd_write_error_callback_t error_cb, void *arg);
int plait_fd_register_for_writev(int fd, struct iovec *iov, int iovcnt,
                                 plait_fd_writev_callback_t write_cb,
                                 plait_fd_writev_error_callback_t error_cb, void *arg);
int plait_fd_unregister(int fd, plait_fd_unregister_func_t func);
int plait_fd_close(int fd);
int plait_fd_setup_nonblocking(int fd);
int plait_fd_setup_blocking(int fd);
int plait_fd_setup_socket(int fd);
/* Listening TCP socket on *port (0: the system chooses; written back).
 * 0, or the system error number. */
int plait_fd_create_listener(unsigned short *port, int backlog, plait_fd_accept_callback_t accept_cb,
                             void *arg);
int plait_fd_close_listener(unsigned short port);
/* Connects to host:port, bounded by PL_PEER_WAIT_MS.  0; -1 unknown host;
 * minus errno when no socket; -2 connect failed; -3 non-blocking set-up
 * failed; -4 socket options failed.  It looks the name up and waits for
 * the connect on the calling thread: only for an application's own call
 * (plait_attach to a URL it gave), never on the handler thread, a pool
 * worker or under a lock; the modules connect with _pl_resolve_start and
 * _pl_fd_connect_start. */
int plait_fd_connect(const char *host, unsigned short port, int *fd);
struct sockaddr_in;
/* Starts a connect to addr on a new socket set up as plait_fd_setup_socket
 * does, never waiting: 0 connected, 1 in progress (the socket turns
 * writable when it ends; _pl_fd_connect_result tells how), or as
 * plait_fd_connect fails, the socket closed. */
int _pl_fd_connect_start(const struct sockaddr_in *addr, int *fd);
/* How a connect started by _pl_fd_connect_start ended: 0, or the error
 * number. */
int _pl_fd_connect_result(int fd);

/* The end of a watched connect: its ticket, and 0 or the error number. */
typedef void (*pl_fd_connect_done_t)(unsigned long long ticket, int error);
/* Watches a connect in progress (started by _pl_fd_connect_start) on the
 * connect thread: done is called there, with no lock held, once the socket
 * turns writable or fails, whatever the handler thread does meanwhile.
 * Answers the watch's ticket (never 0), or 0 when there is no connect
 * thread (shut-down).  A watch ends when done is called, when it is
 * unwatched, or when its descriptor is closed; done may still come for one
 * ended an instant before, so the module finds its connect by ticket. */
unsigned long long _pl_fd_connect_watch(int fd, pl_fd_connect_done_t done);
void _pl_fd_connect_unwatch(unsigned long long ticket);
/* For tests: while on, a connect is never found ended at its start (as
 * over a network, where it ends later than on loopback): it is in
 * progress, and whoever watches it sees its end. */
void _pl_fd_test_connects_end_late(int on);
/* 1 on the runtime's handler thread (where no event-layer callback of
 * another registration can be in flight), else 0. */
int _pl_fd_on_handler_thread(void);
int plait_fd_open(const char *path, int flags, int mode, int *fd);
int plait_fd_write_one_nonblocking(int fd, int value);
int plait_fd_defer(plait_fd_defer_func_t add_func, plait_fd_defer_func_t remove_func);
int plait_fd_defer_callback(int fd);

/* Blocking transfer through the handler thread, bounded by
 * PL_PEER_WAIT_MS.  0, the error number, -1 at end of file, ETIMEDOUT.
 * Never called on the handler thread. */
int _pl_write_blocking(int fd, void *buf, size_t size);
int _pl_read_blocking(int fd, void *buf, size_t size);
/* Waits on cond (m held) until *done, for a transfer on fd that the
 * handler thread ends.  Past PL_PEER_WAIT_MS the socket is shut down, so
 * the transfer ends with an error, and the wait goes on as long again.
 * Answers 1 when the first limit passed. */
int _pl_wait_transfer(globus_cond_t *cond, pl_mutex_t *m, const int *done, int fd);

/* ---- name look-ups in the background (resolve.cpp) ---------------------- */

/* A look-up under way: its answer comes later. */
#define PL_RESOLVE_PENDING 1
/* A look-up's answer, on the resolver thread with no runtime lock held:
 * result 0 with the address (port 0), or -1 unknown (not found, failed,
 * or not ended within the peer wait). */
typedef void (*pl_resolve_done_t)(unsigned long long ticket, int result,
                                  const struct sockaddr_in *addr);
/* Activation (after the host name is known; looks this process's own name
 * up on the calling thread) and deactivation (after the modules). */
int _pl_resolve_init(void);
void _pl_resolve_shutdown(void);
/* The address of name, never waiting: 0 with *addr (a dotted address, or
 * an answer kept), -1 unknown now (kept failure, a name too long, asker
 * past its share of the look-ups under way, no resolver), or
 * PL_RESOLVE_PENDING with *ticket: done(ticket, ...) is called once (-1
 * too when another asker's request takes its room).  asker (none: the
 * broker's own) is the peer the request counts against.  Any thread, any
 * lock held. */
int _pl_resolve_start(const char *name, const pl_peer_t *asker, struct sockaddr_in *addr,
                      pl_resolve_done_t done, unsigned long long *ticket);
/* The requester no longer waits; a look-up nobody waits for is cancelled.
 * done may still come for the ticket once (it was on its way): requesters
 * find what they asked for by its ticket, never by a pointer they gave. */
void _pl_resolve_cancel(unsigned long long ticket);
/* Look-ups under way (for tests). */
int _pl_resolve_under_way(void);
/* 1 when the hosts line of a name-service configuration (the file's text)
 * lists sources other than the hosts file and the DNS, which c-ares reads:
 * names c-ares does not find then go to the system's resolver.  The same
 * for the file at path (0 when it cannot be read). */
int _pl_resolve_hosts_need_system(const char *conf);
int _pl_resolve_system_wanted(const char *path);
/* The first IPv4 address the system's resolver gives name, asked on the
 * calling thread, which may wait for it (never the handler thread, a pool
 * worker or under a lock).  0, or -1 when it gives none. */
struct in_addr;
int _pl_resolve_system_address(const char *name, struct in_addr *addr);
/* Tests only: decides by the configuration at nsswitch, sends every look-up
 * straight to the system's resolver when skip_ares, and forgets the answers
 * kept (not this host's own name). */
void _pl_resolve_test_system(const char *nsswitch, int skip_ares);

/* Writes what a non-blocking descriptor takes now of the vector, never
 * raising SIGPIPE, repeating while interrupted: the bytes written, or the
 * negated error number (-EAGAIN when it takes nothing). */
ssize_t _pl_fd_write_some(int fd, struct iovec *iov, int iovcnt);

/* The layer's alarms, one per function: func runs once, on the thread
 * that runs the loop and without the layer's lock, once the monotonic
 * clock reaches at_ms (_pl_clock_now_ms); a later call for the same func
 * replaces its alarm.  The TCP module's watches over writes and over
 * incoming connections that make no progress use them. */
typedef void (*plait_fd_alarm_func_t)(void);
void _pl_fd_set_alarm(long long at_ms, plait_fd_alarm_func_t func);

/* Shuts a socket down both ways from any thread, so that its pending
 * transfer ends on the handler thread with an error or end of file; the
 * descriptor stays open for its owner to close. */
void _pl_fd_cut(int fd);

/* Blocking waits that have returned so far; *active set while the
 * handler thread is in one (for tests). */
unsigned long _pl_fd_select_count(int *active = NULL);

/* GLOBUS_ARGS "-plait_skip_poll" value; written by plait_fd_init, read by
 * nobody else (kept for tests). */
extern int plait_l_fd_skip_poll;

/* String helpers (string.cpp); allocation failure is fatal. */
char *_pl_copy_string(const char *text);
void _pl_get_next_value(char *text, char separator, char **rest, char **value);
void _pl_hex_encode_byte_array(const unsigned char *bytes, int count, char *text);
void _pl_hex_decode_byte_array(const char *text, int count, unsigned char *bytes);
char *_pl_find_attribute(const char *name, const char *list, const char *separator);

/* Clocks and pauses (clock.cpp), the one place that reads a clock. */
#define PL_PEER_WAIT_MS plait_peer_wait_ms()
long long _pl_clock_now_ms(void);
/* Microseconds on the monotonic clock (short spins). */
long long _pl_clock_now_us(void);
/* The time of day (for figures that travel, never for waits). */
void _pl_clock_time_of_day(uint32_t *seconds, uint32_t *microseconds);
/* Pauses ticks scheduler ticks of 10 ms; 0 only yields. */
void _pl_clock_pause_ticks(int ticks);
/* Waits on cond with m held until signalled, a short slice passes or the
 * monotonic deadline passes; ETIMEDOUT once the deadline has passed, else 0. */
int _pl_cond_wait_until(globus_cond_t *cond, pl_mutex_t *m, long long deadline_ms);


/* ---- resource database ------------------------------------------------ */

#include <stdio.h>

/* A database module's function table (rdb_file.cpp: rdb_file_funcs). */
typedef struct plait_rdb_funcs_s {
    int (*init)(void);
    int (*new_process_params)(char *buffer, int length);
    /* A pointer to the value (owned by the cache), or none. */
    char *(*lookup)(const char *node_name, const char *attribute_name);
    void (*shutdown)(void);
} plait_rdb_funcs_t;

/* The file module's information function: answers &rdb_file_funcs. */
void *_pl_rdb_file_info(void);

/* Activation and deactivation only (no lookup runs meanwhile). */
struct plait_module_list_s;
void _pl_rdb_init(const struct plait_module_list_s *module_list);
void _pl_rdb_shutdown(void);
int _pl_rdb_new_process_params(char *buffer, int length);

/* The value of a host's interface attribute (tcp_interface,
 * udp_interface) to reach it by, or none; an empty value counts as
 * absent.  Freed with plait_rdb_free. */
char *_pl_rdb_lookup_interface(const char *host, const char *attribute_name);

/* Cache operations; the database mutex is held by the caller (lookup). */
int _pl_rdb_hash_table_lookup(const char *node_name, const char *attribute_name, char **value);
void _pl_rdb_hash_table_add(const char *node_name, plait_list_t *attributes);
/* Attributes of a record (last first); reads continuation lines into
 * line_buffer.  Fatal for an over-long continuation line. */
plait_list_t *_pl_rdb_parse_attributes(char *line_buffer, int buffer_size, char *attribute_text,
                                       FILE *stream);
void _pl_rdb_flush_rest_of_line(char *line_buffer, int buffer_size, char *attribute_text,
                                FILE *stream);
/* Reads one line (at most buffer_size - 2 characters and its newline);
 * fatal for a longer one.  skip_blank_lines skips comment and empty
 * lines.  0 at the end of the stream. */
int _pl_rdb_read_line(char *line_buffer, int buffer_size, FILE *stream, int skip_blank_lines);
void _pl_rdb_add_to_node_list(plait_list_t **list, const char *text);
void _pl_rdb_free_list(plait_list_t *list);
#define PL_RDB_LINE_SIZE 4096


/* ---- memory freed in bulk (trim.cpp) ---------------------------------- */

/* Bytes a module holds of one kind, and the most it held since freed
 * memory was last handed back; guarded by the owner's lock.  bulk: the
 * fall that asks for a hand-back (0: PL_TRIM_BULK, trim.cpp). */
typedef struct pl_trim_count_s {
    size_t live;
    size_t peak;
    size_t bulk;
} pl_trim_count_t;
/* At activation: settles the allocator's own thresholds and gives the
 * trimmer the function that destroys the buffers handed over
 * (plait_buffer_destroy), so that it calls nothing above it (trim.cpp). */
void _pl_trim_activate(int (*destroy)(plait_buffer_t *buffer));
void _pl_trim_count_add(pl_trim_count_t *count, size_t bytes);
/* Asks the trimmer thread to hand the heaps' free pages back once the
 * count has fallen by a large amount since it last did (owner's lock
 * held, a module lock and no leaf lock: the request takes trim_mutex;
 * never waits). */
void _pl_trim_count_sub(pl_trim_count_t *count, size_t bytes);
/* Hands a chain of buffers (linked through next) that nothing will use to
 * the trimmer thread, which destroys them with no lock held, once memory
 * has stopped being let go of for a moment, and hands their memory back
 * piece by piece.  Takes only a leaf lock; never waits.  Where no thread
 * can be started the caller's call destroys them. */
void _pl_trim_release(struct plait_buffer_s *chain);
/* Memory a buffer holds: its record, its segments and the run it borrows. */
size_t _pl_trim_buffer_bytes(const struct plait_buffer_s *buffer);
/* Waits (at most limit_ms, no lock held) until the buffers handed over so
 * far are destroyed, so that their borrowed runs are given back. */
void _pl_trim_drain(long long limit_ms);

/* ---- fatal errors (fatal.cpp) ------------------------------------------ */

#include <stdlib.h>

/* Ends the process: the message on standard error behind the thread and
 * process prefix ("t<thread>:p<pid>: Fatal error: "), then the Globus
 * fatal-error call's abort.  (The Globus call itself prints into a buffered
 * stream that the abort discards, so the text is written here.) */
[[noreturn]] void _pl_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Ends the process with the runtime's allocation message. */
[[noreturn]] void _pl_malloc_failed(const char *func, size_t size, const char *type,
                                    const char *var, const char *file, int line);
/* lhs = malloc(size), fatal on failure; func, type and var are the texts
 * of the message ("f()", "t *", "v"). */
#define PL_MALLOC(lhs, size, func, type, var)                                         \
    do {                                                                              \
        size_t pl_malloc_size_ = (size_t)(size);                                      \
        (lhs) = (decltype(lhs))malloc(pl_malloc_size_ ? pl_malloc_size_ : 1);         \
        if (!(lhs))                                                                   \
            _pl_malloc_failed(func, pl_malloc_size_, type, var, __FILE__, __LINE__);  \
    } while (0)
/* lhs = calloc(count, size), fatal on failure (zeroed pages are mapped as
 * they are first used). */
#define PL_CALLOC(lhs, count, size, func, type, var)                                  \
    do {                                                                              \
        size_t pl_calloc_count_ = (size_t)(count) ? (size_t)(count) : 1;              \
        (lhs) = (decltype(lhs))calloc(pl_calloc_count_, (size_t)(size));              \
        if (!(lhs))                                                                   \
            _pl_malloc_failed(func, pl_calloc_count_ * (size_t)(size), type, var,     \
                              __FILE__, __LINE__);                                    \
    } while (0)

/* ---- activation, contexts, fault tolerance, options ------------------- */

/* The runtime's table of built-in modules: {family, module name,
 * information function answering the module's function table}, ended by a
 * row whose family is none.  Each subsystem initialiser takes the rows of
 * its own family in table order. */
typedef void *(*plait_module_info_func_t)(void);
typedef struct plait_module_list_s {
    const char *family_name;
    const char *module_name;
    plait_module_info_func_t info_func;
} plait_module_list_t;

/* The process's host name (hostname.cpp), whole (never cut); filled at
 * activation, read only afterwards. */
#define PL_HOSTNAME_MAX 1025
extern char _pl_my_hostname[PL_HOSTNAME_MAX];
/* Fills buf with the host name from the Globus host-name call; -1 (buf
 * empty) when the name does not fit in size - 1 characters. */
int _pl_hostname_get(char *buf, size_t size);

/* Contexts (context.cpp).  A context's mutex is made with it and taken by
 * no operation; context_mutex (leaf) guards the list and its counters. */
struct plait_context_s;
typedef struct plait_segment_s {
    int word0;
    int word1;
    struct plait_context_s *context;
    struct plait_segment_s *next;
    struct plait_segment_s *prev;
} plait_segment_t;
typedef struct plait_context_s {
    globus_mutex_t mutex;
    int id;
    struct plait_context_s *next;
    int word;
    plait_segment_t *segment_list; /* dummy head, circular */
} plait_context_t;
/* Made at activation, lives for the process. */
extern plait_context_t *_pl_initial_context;
/* Thread-specific: a thread's current context (none until set). */
extern globus_thread_key_t _pl_context_key;
void _pl_context_init(void);
plait_context_t *_pl_context_alloc(void);
/* The calling thread's current context, or none; and setting it (handler
 * code sets the endpoint's context around a call and restores the old). */
plait_context_t *_pl_context_current(void);
void _pl_context_set_current(plait_context_t *context);
int _pl_context_new_process_params(void);

/* Fault tolerance (fault.cpp).  Written by the start-up thread before any
 * peer can connect, only read afterwards: no lock. */
extern int _pl_fault_tolerant;
void _pl_fault_tolerance_init(void);
/* -1 when fault tolerance is off; else the callback's answer, or 0 without
 * one.  Callers end the process on a nonzero answer. */
int _pl_fault_detected(int fault_code);
int _pl_fault_tolerance_new_process_params(void);


/* ---- transform modules ------------------------------------------------ */

/* A transform module's function table: 18 slots, each may be empty (its
 * dispatcher then answers the default of transform 0) except the first two. */
typedef struct plait_transform_funcs_s {
    int (*transform_id)(void);
    void (*init)(int *flag, int *header_size, int *trailer_size);
    void (*shutdown)(void);
    void *(*attr_init)(void *info);
    void (*attr_destroy)(void *attr);
    void (*attr_get_info)(void *attr, void *info);
    void *(*init_endpoint_state)(void *attr);
    void (*destroy_endpoint_state)(void *state);
    void (*update_endpoint_with_startpoint_destroy)(void *endpoint_state, void *startpoint_state);
    void *(*init_startpoint_state)(void *endpoint_state, int *copy_locally, int *destroy_locally);
    void *(*copy_startpoint_state)(void *state);
    void (*destroy_startpoint_state)(void *state);
    int (*sizeof_startpoint_state)(void *state);
    void (*put_startpoint_state)(plait_byte_t **cursor, void *state);
    int (*get_startpoint_state)(plait_byte_t **cursor, int format, void **state);
    int (*transform)(void *state, plait_byte_t *storage, unsigned long storage_size,
                     plait_byte_t *flags_position, unsigned long *size_used, int copy,
                     plait_byte_t *header, plait_byte_t **new_storage, unsigned long *new_size,
                     plait_byte_t **new_position, unsigned long *new_size_used);
    int (*untransform)(void *state, plait_byte_t *position, unsigned long *size_used,
                       plait_byte_t *header, int format, plait_byte_t **storage,
                       unsigned long *storage_size);
    void (*state_get_info)(void *state, void *info, int flag);
} plait_transform_funcs_t;

/* Fills the transform table from the "transform" rows of the module table
 * (activation only; read without a lock afterwards).  Answers 0. */
int plait_transform_init(const struct plait_module_list_s *module_list);
void plait_transform_add_module(const char *name, plait_module_info_func_t info_func);
void plait_transform_shutdown(void);

/* The performance transform (id 6) and what its get-info operation fills. */
void *_pl_transform_perf_info(void);
#define PL_TRANSFORM_PERF_ID 6
typedef struct pl_transform_perf_stats_s {
    struct pl_transform_perf_stats_s *next;
    uint32_t reference;      /* names the record inside the endpoint's process */
    uint32_t highest;        /* highest sequence number seen */
    uint32_t gaps;
    uint32_t last_seconds, last_microseconds;  /* last arrival */
    uint32_t latency;        /* always 0 */
    uint32_t interarrival;   /* microseconds */
    uint32_t latency_variation, latency_variation_smoothed;
    uint32_t jitter, jitter_smoothed;
    uint32_t bandwidth, bandwidth_smoothed;  /* bytes per second */
} pl_transform_perf_stats_t;
typedef struct pl_transform_perf_state_s {
    uint32_t reference;
    uint32_t word;
    uint32_t sequence;       /* of the last message sent */
} pl_transform_perf_state_t;
/* Updates a record's figures for one message of size_used bytes numbered
 * sequence that arrived at the given time. */
void _pl_transform_perf_update(pl_transform_perf_stats_t *record, uint32_t sequence,
                               unsigned long size_used, uint32_t seconds, uint32_t microseconds);

/* ---- TCP, UDP and the attach service ---------------------------------- */

/* The TCP module's function table (pr_tcp.cpp). */
void *_pl_pr_tcp_info(void);
/* Connects under way, name look-ups included (for tests). */
int _pl_pr_tcp_connects_under_way(void);
/* For tests: hook (none: null) is called first in each of the TCP module's
 * fault reports, on the reporting thread with no lock held (the window in
 * which a report has let go of the module's lock); it may wait. */
void _pl_pr_tcp_set_report_hook(void (*hook)(int code));
/* Sets the fields every TCP-type proto shares: type, function table,
 * direct ranges (direct above 2000 bytes), flag and header size. */
void _pl_pr_tcp_proto_init(plait_proto_t *proto, plait_proto_funcs_t *funcs);

/* The UDP module's function table (pr_udp.cpp). */
void *_pl_pr_udp_info(void);

/* UDP fragments: a 4-byte header (message number, then the fragment index
 * in 24 bits, big-endian) and up to 1020 bytes of the message.  Sender and
 * receiver refuse messages above PL_UDP_MAX_MESSAGE bytes. */
#define PL_UDP_HEADER_SIZE 4
#define PL_UDP_PIECE_MAX 1020
#define PL_UDP_DATAGRAM_MAX (PL_UDP_HEADER_SIZE + PL_UDP_PIECE_MAX)
#define PL_UDP_MAX_MESSAGE (64UL << 20)

/* Sends one datagram; 0, or the error number that ended the message. */
typedef int (*pl_udp_emit_t)(void *arg, const plait_byte_t *datagram, size_t size);
/* Cuts the size bytes at message (with PL_UDP_HEADER_SIZE writable bytes
 * in front) into datagrams, writing each header in place over bytes
 * already sent, and hands them to emit in order.  0; emit's answer when it
 * failed; -1 for an empty or over-long message (nothing sent). */
int _pl_pr_udp_fragment(plait_byte_t *message, unsigned long size, unsigned int number,
                        pl_udp_emit_t emit, void *arg);

/* Reads a UDP descriptor entry (descriptor number, port, time-to-live,
 * host text): the host is the entry's text, or the descriptor's host name
 * when the text is empty.  0, or -1 when the fixed fields or a text ending
 * inside its bytes are missing. */
int _pl_pr_udp_read_entry(const plait_byte_t *array, int size, const plait_mi_proto_t *mi_proto,
                          const char **host, unsigned short *port, int *ttl);

/* The message one sender is assembling; idle (all zero, no storage) when
 * none is. */
typedef struct pl_udp_assembly_s {
    int collecting;          /* 0 idle */
    int message_id;          /* header byte 0 of the message */
    unsigned long expected;  /* index of the next fragment */
    unsigned long length;    /* of the message, from its first fragment */
    unsigned long received;  /* message bytes held */
    plait_byte_t *storage;   /* grows as fragments arrive, never past length */
    unsigned long storage_size;
} pl_udp_assembly_t;
/* Takes one datagram of one sender; the message may hold at most room
 * bytes of storage.  1 when it completes a message: *message (malloc'd,
 * the caller's) holds its *size bytes in a storage of *storage_size, and
 * the assembly is idle.  0 otherwise: kept, or dropped with its storage
 * (too short or long, out of order, another message, a hostile first
 * fragment, over room, no memory). */
int _pl_pr_udp_assemble(pl_udp_assembly_t *assembly, const plait_byte_t *datagram, size_t n,
                        unsigned long room, plait_byte_t **message, unsigned long *size,
                        unsigned long *storage_size);
/* Drops a partial message and its storage. */
void _pl_pr_udp_assembly_clear(pl_udp_assembly_t *assembly);
/* The storage bytes that every receiving socket holds for partial
 * messages (udp_mutex taken). */
unsigned long _pl_pr_udp_partial_bytes(void);

/* The attach service (attach.cpp): made by activation. */
void _pl_attach_init(void);
int _pl_attach_new_process_params(void);

#endif
