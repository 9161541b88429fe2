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
/* The event loop; modes 0 wait then drain, 1 wait once, 2 wait for ever,
 * 3 drain without waiting, 4 poll once. */
int plait_fd_handle_events(int mode, int *message_handled);
int plait_l_fd_poll(int flag);

/* Registrations are one-shot.  A descriptor outside the table is refused
 * with -1 (nothing registered). */
int plait_fd_register_for_select(int fd, plait_fd_callback_t read_cb, plait_fd_callback_t write_cb,
                                 plait_fd_callback_t except_cb, void *arg);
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
 * failed; -4 socket options failed. */
int plait_fd_connect(const char *host, unsigned short port, int *fd);
int plait_fd_open(const char *path, int flags, int mode, int *fd);
int plait_fd_write_one_nonblocking(int fd, int value);
int plait_fd_defer(plait_fd_defer_func_t add_func, plait_fd_defer_func_t remove_func);
int plait_fd_defer_callback(int fd);

/* Blocking transfer through the handler thread, bounded by
 * PL_PEER_WAIT_MS.  0, the error number, -1 at end of file, ETIMEDOUT.
 * Never called on the handler thread. */
int _pl_write_blocking(int fd, void *buf, size_t size);
int _pl_read_blocking(int fd, void *buf, size_t size);

/* Blocking selects that have returned so far; *active set while the
 * handler thread waits in one (for tests). */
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
#define PL_PEER_WAIT_MS 60000LL
long long _pl_clock_now_ms(void);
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


/* ---- activation, contexts, fault tolerance, options ------------------- */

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

/* The process's host name, whole (never cut); filled at activation, read
 * only afterwards. */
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


/* ---- TCP, UDP and the attach service ---------------------------------- */


#endif
