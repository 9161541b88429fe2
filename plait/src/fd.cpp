/*
 * fd.cpp: the descriptor event layer.
 *
 * One table of one-shot registrations per descriptor (read, write, except,
 * and hang-up: the peer has ended its side or the connection failed,
 * whatever is left unread), one wait set (epoll) that watches the
 * descriptors with registrations, and the runtime's handler thread, which
 * waits on it and serves one ready registration per wait: the first ready
 * descriptor after the one served last, round the table (read before
 * write before except before hang-up), so that a descriptor that is always
 * ready, such as a busy peer's, cannot hold back a newly ready one, such as
 * an attach exchange of a new peer, for longer than one turn of the others.
 * A served registration is removed before its callback runs; the callback
 * registers again when it wants more.
 *
 * The wait set follows the registrations: changes the handler thread makes
 * are applied just before it waits again, so that a registration served
 * and made again by its callback, the common case, costs the set nothing;
 * a change made by another thread while the handler thread waits is
 * applied at once, and the wait sees it.  A descriptor leaves the set
 * before it is closed, so no wait ever watches a closed descriptor.  A
 * one-byte wake-up pipe interrupts a wait when its time-out changes (the
 * alarm, a listener's back-off) and at shut-down.  On top: complete reads,
 * complete writes and vectored writes, listeners that accept, a bounded
 * TCP connect, and a blocking read and write through the handler thread.
 *
 * A module's connect in progress is watched by the connect thread, not the
 * handler thread: its end is handed to the module as soon as the socket
 * says so, however long the handler thread is held (a handler that runs
 * long), so that a new connection's first bytes never wait for it.  The
 * module is told by ticket, with no lock held; a watch ends when its
 * descriptor is closed.
 *
 * The table holds as many descriptors as the process may open: start-up
 * raises the open-file limit to its hard limit (PL_FD_TABLE_MAX at most),
 * the whole process's; a child the process forks gets back the limit the
 * process had before.
 * A listener leaves PL_FD_RESERVE descriptors free for the process's own
 * use (files, connects; a quarter of a table of fewer than 4 *
 * PL_FD_RESERVE): a connection accepted above that is closed at once, so
 * peers that hold connections open cannot take the last ones.
 *
 * Every field below is guarded by plaitl_fd_mutex.  Callbacks run without
 * it, on the thread that runs plait_fd_handle_events.
 */
#include "pl_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

/* ---- records -------------------------------------------------------- */

/* What a registration's argument is: the caller's, or a record of the
 * layer that is freed when the registration is dropped. */
enum reg_kind_t { REG_PLAIN, REG_READ, REG_WRITE, REG_LISTENER };

/* The kinds of registration, in the order a ready descriptor's are
 * served. */
enum { WHICH_READ = 0, WHICH_WRITE = 1, WHICH_EXCEPT = 2, WHICH_HANGUP = 3, N_WHICH = 4 };

typedef struct registration_s {
    plait_fd_callback_t callback;  /* none: not registered */
    void *arg;
    int kind;
} registration_t;

typedef struct select_info_s {
    int fd;
    registration_t read;
    registration_t write;
    registration_t except;
    registration_t hangup;
    unsigned watched;    /* the events the wait set watches it for; 0: not in the set */
    int changed;         /* on the change list: the set may not follow its registrations */
    int unwatchable;     /* the set cannot watch it (a file, a descriptor closed behind the
                          * layer's back): it counts as ready while registered */
    struct select_info_s *next_changed;
    struct select_info_s *next_unwatchable;
    int counted;         /* counted in fd_open: used since it was last closed */
} select_info_t;

typedef struct read_info_s {
    char *buf;
    size_t size;
    size_t wait_for;
    size_t nread;
    void *arg;
    plait_fd_read_callback_t read_cb;
    plait_fd_read_error_callback_t error_cb;
} read_info_t;

/* A complete write or a vectored write: both work through a copy of the
 * vector (one entry for a complete write), and call back the caller's
 * pair of callbacks of their kind. */
typedef struct write_info_s {
    struct iovec *iov;       /* the caller's vector; a complete write's is whole */
    int iovcnt;
    struct iovec *iov_copy;  /* working copy: owned, or the single entry */
    int left;                /* entries of the copy not yet written, from first */
    int first;
    size_t nwritten;
    struct iovec whole;
    struct iovec single;
    void *arg;
    plait_fd_write_callback_t write_cb;  /* a complete write's pair, or none */
    plait_fd_write_error_callback_t write_error_cb;
    plait_fd_writev_callback_t writev_cb;
    plait_fd_writev_error_callback_t writev_error_cb;
} write_info_t;

typedef struct listener_info_s {
    unsigned short port;
    int fd;
    struct listener_info_s *next;
    struct listener_info_s *prev;
    void *arg;
    plait_fd_accept_callback_t accept_cb;
    long long resume_at_ms;  /* backing off after a failed accept: when to listen again; 0 not */
    int serving;             /* its accept runs now: a close leaves the freeing to it */
    int closed;
} listener_info_t;

/* The most descriptors the table holds: the open-file limit is raised to
 * its hard limit, to this at most; a descriptor numbered above is refused
 * as one outside the table. */
#define PL_FD_TABLE_MAX (1 << 20)
/* Descriptors a listener leaves free for the process's own use (key
 * files, connects): a connection accepted among the last PL_FD_RESERVE of
 * the table is closed at once (a quarter of a table too small for it). */
#define PL_FD_RESERVE 64
/* Entries of the table are made in blocks of this many neighbours, kept
 * until shut-down: an entry lives as long as its descriptor number may be
 * used again, and entries made one by one would lie between the storages
 * of the connections that came and went, holding their pages. */
#define PL_FD_INFO_BLOCK 64
/* Each time the descriptors in use have fallen by this many since memory
 * was last handed back (connections closed in bulk: by their peers, for
 * silence, at a drop), the trimmer is asked to hand back what their
 * records and storages held (trim.cpp). */
#define PL_FD_TRIM_CLOSED 256
/* Ready descriptors one wait takes from the set; the set hands out the
 * others, in turn, in the waits that follow. */
#define PL_FD_WAIT_EVENTS 256
/* Alarms set at once, one per function (the TCP module's two watches). */
#define PL_FD_ALARMS 4

/* ---- layer state (plaitl_fd_mutex) ------------------------------------ */

static pl_mutex_t plaitl_fd_mutex;
static globus_cond_t plaitl_fd_cond;    /* a wait returned; handler thread idle or gone */
static int plaitl_fd_cond_cnt;
static int fd_tablesize;
static int fd_reserve;                  /* see PL_FD_RESERVE */
static int fd_high;                     /* 1 + the highest descriptor with an entry */
static select_info_t **fd_table;
static select_info_t **fd_info_blocks;  /* the blocks of entries (PL_FD_INFO_BLOCK) */
static pl_trim_count_t fd_open = {0, 0, PL_FD_TRIM_CLOSED}; /* descriptors in use */
static int plaitl_fd_wait_set = -1;     /* the epoll descriptor */
static select_info_t *changed_head;     /* entries the set may not follow yet */
static select_info_t *unwatchable_head;
static int plaitl_fd_num_set;
static int plaitl_fd_table_modified;
static int plaitl_fd_select_active;
static unsigned long plaitl_fd_select_cnt;
static int plaitl_fd_select_wakeup_pending;
static int plaitl_fd_shutdown_called;
static listener_info_t *listener_head, *listener_tail;
static int n_listeners_backing_off;
static int plaitl_fd_mypipe[2] = {-1, -1};
static int plaitl_fd_using_handler_thread;
static globus_thread_key_t i_am_handler_thread_key;
static int plaitl_fd_num_handling_events;
static int handler_thread_idle;     /* the handler thread waits for a registration */
static int handler_thread_running;  /* the handler thread has not left its loop */
static int defer_events;
static plait_fd_defer_func_t defer_add_func, defer_remove_func;
/* The alarms, one per function (PL_FD_ALARMS at most); at_ms 0: free. */
typedef struct alarm_s {
    long long at_ms;
    plait_fd_alarm_func_t func;
} alarm_t;
static alarm_t alarms[PL_FD_ALARMS];
int plait_l_fd_skip_poll;
/* Connects in progress the connect thread watches, and its wake-up pipe
 * (at most one byte in it). */
typedef struct connect_watch_s {
    unsigned long long ticket;
    int fd;
    pl_fd_connect_done_t done;
    struct connect_watch_s *next;
} connect_watch_t;
static connect_watch_t *connect_watches;
static int n_connect_watches;
static unsigned long long last_connect_ticket;
static int connect_pipe[2] = {-1, -1};
static int connect_wakeup_pending;
static int connect_thread_running;  /* the connect thread has not left its loop */
static pthread_t connect_thread;
/* For tests: a connect is never found ended at its start. */
static std::atomic<int> connects_end_late(0);

static const long long accept_backoff_ms = 100;
static const int connect_timeout_retries = 3;

/* ---- small OS helpers ------------------------------------------------- */

/* Writes without ever raising SIGPIPE (sockets); other descriptors get a
 * plain write.  Returns as write does. */
static ssize_t fd_write(int fd, const void *buf, size_t size)
{
    ssize_t n = send(fd, buf, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = write(fd, buf, size);
    return n;
}

static ssize_t fd_writev(int fd, struct iovec *iov, int iovcnt)
{
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)iovcnt;
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = writev(fd, iov, iovcnt);
    return n;
}

static int set_nonblocking(int fd, int on)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -errno;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0)
        return -errno;
    return 0;
}

static int set_socket_options(int fd)
{
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        return -errno;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0)
        return -errno;
    return 0;
}

/* 0, or the negated error number. */
static int close_retrying(int fd)
{
    int rc;
    while ((rc = close(fd)) < 0 && errno == EINTR) {
    }
    return rc < 0 ? -errno : 0;
}

/* The soft open-file limit the process had before start-up raised it, and
 * the one start-up raised it to (0: not raised).  A child the process forks
 * starts with the former, as it would without the runtime, unless the
 * process has set a soft limit of its own since.  Written by plait_fd_init,
 * read by the fork handler in the child. */
static std::atomic<rlim_t> fd_limit_before(0), fd_limit_raised(0);
static pthread_once_t fd_limit_once = PTHREAD_ONCE_INIT;

/* In a forked child (fork runs it; posix_spawn and vfork do not): gives the
 * child the soft limit the process had before start-up raised it. */
static void restore_open_file_limit_in_child(void)
{
    rlim_t raised = fd_limit_raised.load();
    struct rlimit lim;
    if (raised == 0 || getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != raised)
        return;
    lim.rlim_cur = fd_limit_before.load();
    setrlimit(RLIMIT_NOFILE, &lim);
}

static void install_fork_handler(void)
{
    pthread_atfork(NULL, NULL, restore_open_file_limit_in_child);
}

/* Raises the soft open-file limit to the hard one (PL_FD_TABLE_MAX at
 * most) and answers the descriptors the table must hold: the limit in
 * force, PL_FD_TABLE_MAX at most.  Notes the limit it raised for the
 * process's forked children. */
static int raise_open_file_limit(void)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        long open_max = sysconf(_SC_OPEN_MAX);
        return open_max > 0 && open_max < PL_FD_TABLE_MAX ? (int)open_max : PL_FD_TABLE_MAX;
    }
    rlim_t want = lim.rlim_max;
    if (want == RLIM_INFINITY || want > (rlim_t)PL_FD_TABLE_MAX)
        want = PL_FD_TABLE_MAX;
    if (lim.rlim_cur < want) {
        struct rlimit raised = lim;
        raised.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            fd_limit_before.store(lim.rlim_cur);
            fd_limit_raised.store(want);
            pthread_once(&fd_limit_once, install_fork_handler);
            lim.rlim_cur = want;
        }
    } else if (lim.rlim_cur != fd_limit_raised.load()) {
        /* The process's own limit (or one a later start-up kept as it
         * was): its children keep it. */
        fd_limit_raised.store(0);
    }
    return lim.rlim_cur > (rlim_t)PL_FD_TABLE_MAX ? PL_FD_TABLE_MAX : (int)lim.rlim_cur;
}

/* ---- descriptor table (lock held) --------------------------------------- */

static int fd_in_table(int fd)
{
    return fd_table != NULL && fd >= 0 && fd < fd_tablesize;
}

/* Blocks of entries the table needs. */
static int fd_blocks(void)
{
    return (fd_tablesize + PL_FD_INFO_BLOCK - 1) / PL_FD_INFO_BLOCK;
}

/* Frees the table with its blocks of entries. */
static void free_fd_table(void)
{
    for (int i = 0; fd_info_blocks && i < fd_blocks(); i++)
        free(fd_info_blocks[i]);
    free(fd_info_blocks);
    fd_info_blocks = NULL;
    free(fd_table);
    fd_table = NULL;
}

static select_info_t *fd_table_add(int fd)
{
    if (!fd_in_table(fd))
        return NULL;
    if (fd_table[fd] == NULL) {
        select_info_t **block = &fd_info_blocks[fd / PL_FD_INFO_BLOCK];
        if (*block == NULL) {
            select_info_t *made;
            PL_CALLOC(made, PL_FD_INFO_BLOCK, sizeof(select_info_t), "fd_table_add()",
                      "select_info_t *", "made");
            *block = made;
        }
        select_info_t *select_info = &(*block)[fd % PL_FD_INFO_BLOCK];
        memset(select_info, 0, sizeof *select_info);
        select_info->fd = fd;
        fd_table[fd] = select_info;
        if (fd >= fd_high)
            fd_high = fd + 1;
        if (defer_events && defer_add_func)
            defer_add_func(fd);
    }
    if (!fd_table[fd]->counted) {
        fd_table[fd]->counted = 1;
        _pl_trim_count_add(&fd_open, 1);
    }
    return fd_table[fd];
}

/* Wakes a blocking wait: at most one byte is ever in the pipe. */
static void plaitl_fd_select_wakeup(void)
{
    if (!plaitl_fd_select_active || plaitl_fd_select_wakeup_pending || plaitl_fd_mypipe[1] < 0)
        return;
    char byte = 0;
    while (write(plaitl_fd_mypipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    plaitl_fd_select_wakeup_pending = 1;
}

static registration_t *registration_of(select_info_t *info, int which)
{
    return which == WHICH_READ     ? &info->read
           : which == WHICH_WRITE  ? &info->write
           : which == WHICH_EXCEPT ? &info->except
                                   : &info->hangup;
}

/* ---- the wait set (lock held) -------------------------------------------- */

/* The events the set must watch for an entry's registrations. */
static unsigned wanted_events(const select_info_t *info)
{
    unsigned events = 0;
    if (info->read.callback)
        events |= EPOLLIN;
    if (info->write.callback)
        events |= EPOLLOUT;
    if (info->except.callback)
        events |= EPOLLPRI;
    if (info->hangup.callback)
        events |= EPOLLRDHUP;
    return events;
}

/* The reported events that make a registration of a kind ready: its own,
 * and a failed or hung-up descriptor for every kind (the set reports
 * those unasked, so a registration that ignored them would be reported
 * for ever). */
static unsigned ready_events(int which)
{
    static const unsigned own[N_WHICH] = {EPOLLIN, EPOLLOUT, EPOLLPRI, EPOLLRDHUP};
    return own[which] | EPOLLHUP | EPOLLERR;
}

static void unwatchable_add(select_info_t *info)
{
    info->unwatchable = 1;
    info->next_unwatchable = unwatchable_head;
    unwatchable_head = info;
}

static void unwatchable_remove(select_info_t *info)
{
    select_info_t **slot = &unwatchable_head;
    while (*slot && *slot != info)
        slot = &(*slot)->next_unwatchable;
    if (*slot)
        *slot = info->next_unwatchable;
    info->next_unwatchable = NULL;
    info->unwatchable = 0;
}

/* Makes the set watch an entry for what its registrations wait for.  A
 * descriptor the set refuses (a file, a closed one) is served as ready
 * whenever registered, so its callbacks meet what it answers. */
static void wait_set_follow(select_info_t *info)
{
    unsigned want = wanted_events(info);
    if (info->unwatchable || want == info->watched)
        return;
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = want;
    event.data.fd = info->fd;
    int op = want == 0 ? EPOLL_CTL_DEL : info->watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int rc = epoll_ctl(plaitl_fd_wait_set, op, info->fd, &event);
    /* Closed and its number given again behind the layer's back: the set
     * lost the old descriptor, or holds it still. */
    if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        rc = epoll_ctl(plaitl_fd_wait_set, EPOLL_CTL_ADD, info->fd, &event);
    else if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
        rc = epoll_ctl(plaitl_fd_wait_set, EPOLL_CTL_MOD, info->fd, &event);
    if (rc == 0 || op == EPOLL_CTL_DEL) {
        info->watched = want;
        return;
    }
    info->watched = 0;
    unwatchable_add(info);
}

/* Takes a descriptor out of the set (before it is closed). */
static void wait_set_forget(select_info_t *info)
{
    if (info->watched != 0) {
        struct epoll_event event;
        memset(&event, 0, sizeof event);
        epoll_ctl(plaitl_fd_wait_set, EPOLL_CTL_DEL, info->fd, &event);
        info->watched = 0;
    }
    if (info->unwatchable)
        unwatchable_remove(info);
}

/* An entry's registrations changed.  While the handler thread waits the
 * set follows at once, so that the wait sees the change; otherwise the
 * entry waits on the change list until the loop builds the set again
 * before its next wait. */
static void registrations_changed(select_info_t *info)
{
    if (plaitl_fd_select_active) {
        wait_set_follow(info);
        if (info->unwatchable && wanted_events(info) != 0)
            plaitl_fd_select_wakeup();
    } else if (!info->changed) {
        info->changed = 1;
        info->next_changed = changed_head;
        changed_head = info;
    }
}

/* Makes the set follow every entry on the change list. */
static void wait_set_build(void)
{
    while (changed_head) {
        select_info_t *info = changed_head;
        changed_head = info->next_changed;
        info->next_changed = NULL;
        info->changed = 0;
        wait_set_follow(info);
    }
}

/* Enters a descriptor just made (accepted, connected, opened, set up): an
 * entry left from an earlier descriptor of its number, closed behind the
 * layer's back, no longer stands for it in the set. */
static select_info_t *fd_table_fresh(int fd)
{
    select_info_t *info = fd_table_add(fd);
    if (info && (info->watched != 0 || info->unwatchable)) {
        wait_set_forget(info);
        registrations_changed(info);
    }
    return info;
}

/* ---- registrations (lock held) -------------------------------------------- */

static int register_one(int fd, int which, plait_fd_callback_t callback, void *arg, int kind)
{
    select_info_t *info = fd_table_add(fd);
    if (info == NULL || plaitl_fd_shutdown_called)
        return -1;
    registration_t *reg = registration_of(info, which);
    if (reg->callback == NULL)
        plaitl_fd_num_set++;
    reg->callback = callback;
    reg->arg = arg;
    reg->kind = kind;
    registrations_changed(info);
    if (handler_thread_idle)
        globus_cond_broadcast(&plaitl_fd_cond);
    return 0;
}

/* Removes one registration and answers it; the caller owns its record. */
static registration_t unregister_one(select_info_t *info, int which)
{
    registration_t *reg = registration_of(info, which);
    registration_t taken = *reg;
    if (reg->callback != NULL) {
        plaitl_fd_num_set--;
        plaitl_fd_table_modified = 1;
    }
    reg->callback = NULL;
    reg->arg = NULL;
    reg->kind = REG_PLAIN;
    if (taken.callback != NULL)
        registrations_changed(info);
    return taken;
}

static void write_info_free(write_info_t *info)
{
    if (info->iov_copy != &info->single)
        free(info->iov_copy);
    free(info);
}

/* A dropped registration's callbacks never run: release its record. */
static void release_record(registration_t reg)
{
    if (reg.callback == NULL)
        return;
    if (reg.kind == REG_READ)
        free(reg.arg);
    else if (reg.kind == REG_WRITE)
        write_info_free((write_info_t *)reg.arg);
}

static void drop_registrations(int fd, plait_fd_unregister_func_t func)
{
    if (!fd_in_table(fd) || fd_table[fd] == NULL)
        return;
    select_info_t *info = fd_table[fd];
    for (int which = 0; which < N_WHICH; which++) {
        registration_t *reg = registration_of(info, which);
        if (func && reg->callback && reg->arg)
            func(reg->arg);
    }
    for (int which = 0; which < N_WHICH; which++)
        release_record(unregister_one(info, which));
}

/* Removes an entry (shut-down only: the lists are emptied after; its
 * block is freed with the table). */
static void fd_table_remove(int fd)
{
    if (!fd_in_table(fd) || fd_table[fd] == NULL)
        return;
    drop_registrations(fd, NULL);
    fd_table[fd] = NULL;
    plaitl_fd_table_modified = 1;
    if (defer_events && defer_remove_func)
        defer_remove_func(fd);
}

/* Waits until a blocking wait has returned (shut-down: the set is closed
 * only once no wait uses it). */
static void wait_for_select_return(void)
{
    if (!plaitl_fd_select_active || !plaitl_fd_table_modified)
        return;
    unsigned long cnt = plaitl_fd_select_cnt;
    plaitl_fd_select_wakeup();
    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    plaitl_fd_cond_cnt++;
    while (plaitl_fd_select_cnt == cnt && plaitl_fd_select_active &&
           _pl_cond_wait_until(&plaitl_fd_cond, &plaitl_fd_mutex, deadline) == 0) {
    }
    plaitl_fd_cond_cnt--;
}

static void connect_watch_drop_fd(int fd);

/* Drops the registrations and takes the descriptor out of the set, then
 * closes it: a wait under way that had already seen it ready finds the
 * table modified and does not serve what it saw. */
static int plaitl_fd_close(int fd)
{
    drop_registrations(fd, NULL);
    connect_watch_drop_fd(fd);
    if (fd_in_table(fd) && fd_table[fd] != NULL) {
        wait_set_forget(fd_table[fd]);
        if (fd_table[fd]->counted) {
            fd_table[fd]->counted = 0;
            _pl_trim_count_sub(&fd_open, 1);
        }
    }
    return close_retrying(fd);
}

/* ---- listener back-off (lock held) -------------------------------------- */

static void listener_back_off(listener_info_t *listener)
{
    listener->resume_at_ms = _pl_clock_now_ms() + accept_backoff_ms;
    n_listeners_backing_off++;
}

static void plaitl_fd_listener_accept(void *arg, int fd);

/* Registers again the listeners whose back-off has ended. */
static void resume_listeners(void)
{
    if (n_listeners_backing_off == 0)
        return;
    long long now = _pl_clock_now_ms();
    for (listener_info_t *l = listener_head; l; l = l->next) {
        if (l->resume_at_ms != 0 && l->resume_at_ms <= now) {
            l->resume_at_ms = 0;
            n_listeners_backing_off--;
            register_one(l->fd, WHICH_READ, plaitl_fd_listener_accept, l, REG_LISTENER);
        }
    }
}

/* Milliseconds until the next listener resumes, or -1 for none. */
static long long next_resume_ms(void)
{
    long long next = -1, now = _pl_clock_now_ms();
    for (listener_info_t *l = listener_head; l; l = l->next) {
        if (l->resume_at_ms != 0) {
            long long left = l->resume_at_ms > now ? l->resume_at_ms - now : 0;
            if (next < 0 || left < next)
                next = left;
        }
    }
    return next;
}

/* ---- wait helpers (lock held) ---------------------------------------------- */

static int nothing_to_wait_for(void)
{
    if (plaitl_fd_num_set != 0 || n_listeners_backing_off != 0)
        return 0;
    for (int i = 0; i < PL_FD_ALARMS; i++) {
        if (alarms[i].at_ms != 0)
            return 0;
    }
    return 1;
}

/* The alarm due first, or none. */
static alarm_t *first_alarm(void)
{
    alarm_t *first = NULL;
    for (int i = 0; i < PL_FD_ALARMS; i++) {
        if (alarms[i].at_ms != 0 && (first == NULL || alarms[i].at_ms < first->at_ms))
            first = &alarms[i];
    }
    return first;
}

/* Milliseconds until the first alarm, or -1 for none. */
static long long next_alarm_ms(void)
{
    alarm_t *first = first_alarm();
    if (first == NULL)
        return -1;
    long long now = _pl_clock_now_ms();
    return first->at_ms > now ? first->at_ms - now : 0;
}

/* Runs a due alarm, lock released around its function.  1 when one ran. */
static int run_due_alarm(void)
{
    alarm_t *first = first_alarm();
    if (first == NULL || _pl_clock_now_ms() < first->at_ms)
        return 0;
    plait_fd_alarm_func_t func = first->func;
    first->at_ms = 0;
    first->func = NULL;
    pl_mutex_unlock(&plaitl_fd_mutex);
    func();
    pl_mutex_lock(&plaitl_fd_mutex);
    return 1;
}

/* Whether a descriptor the set cannot watch is registered (it is ready). */
static int unwatchable_registered(void)
{
    for (select_info_t *u = unwatchable_head; u; u = u->next_unwatchable) {
        if (wanted_events(u) != 0)
            return 1;
    }
    return 0;
}

/* A wait's time-out: none (-1) unless a listener backs off, the alarm is
 * set or an unwatchable descriptor is ready. */
static int wait_timeout_ms(void)
{
    if (unwatchable_registered())
        return 0;
    long long resume = next_resume_ms(), alarm = next_alarm_ms();
    if (alarm >= 0 && (resume < 0 || alarm < resume))
        resume = alarm;
    if (resume < 0)
        return -1;
    return resume > INT_MAX ? INT_MAX : (int)resume;
}

/* Waits on the set, mutex released. */
static int wait_blocking(struct epoll_event *events, int *wait_errno)
{
    int timeout = wait_timeout_ms();
    int set = plaitl_fd_wait_set;
    /* Only changes made while this wait waits make its answer stale; the
     * handler thread's own earlier unregistrations do not. */
    plaitl_fd_table_modified = 0;
    plaitl_fd_select_active = 1;
    pl_mutex_unlock(&plaitl_fd_mutex);
    int n = epoll_wait(set, events, PL_FD_WAIT_EVENTS, timeout);
    *wait_errno = errno;
    pl_mutex_lock(&plaitl_fd_mutex);
    plaitl_fd_select_active = 0;
    plaitl_fd_select_cnt++;
    if (plaitl_fd_cond_cnt > 0)
        globus_cond_broadcast(&plaitl_fd_cond);
    return n;
}

/* Asks the set without waiting, mutex held. */
static int wait_polling(struct epoll_event *events, int *wait_errno)
{
    int n = epoll_wait(plaitl_fd_wait_set, events, PL_FD_WAIT_EVENTS, 0);
    *wait_errno = errno;
    return n;
}

/* Calls one registration's callback: removed first, lock released around
 * the call. */
static void serve(select_info_t *info, int which)
{
    int fd = info->fd;
    registration_t reg = unregister_one(info, which);
    listener_info_t *listener = reg.kind == REG_LISTENER ? (listener_info_t *)reg.arg : NULL;
    if (listener)
        listener->serving = 1;
    pl_mutex_unlock(&plaitl_fd_mutex);
    reg.callback(reg.arg, fd);
    pl_mutex_lock(&plaitl_fd_mutex);
    if (listener) {
        listener->serving = 0;
        if (listener->closed)
            free(listener);
    }
}

/* Where the next turn round the table starts: after the descriptor served
 * last. */
static int next_scan_fd;

/* The registration of an entry that events make ready (read before write
 * before except before hang-up), or -1. */
static int ready_which(select_info_t *info, unsigned events)
{
    for (int which = 0; which < N_WHICH; which++) {
        if ((events & ready_events(which)) && registration_of(info, which)->callback)
            return which;
    }
    return -1;
}

/* How far a descriptor lies after the one served last, round the table. */
static int turn_distance(int fd)
{
    int d = fd - next_scan_fd;
    return d < 0 ? d + fd_tablesize : d;
}

/* The registration to serve next: the ready one whose descriptor comes
 * first from next_scan_fd on, round the table. */
typedef struct turn_s {
    select_info_t *info;
    int which;
    int distance;
} turn_t;

static void turn_consider(turn_t *turn, select_info_t *info, unsigned events)
{
    int which = info ? ready_which(info, events) : -1;
    if (which < 0)
        return;
    int distance = turn_distance(info->fd);
    if (turn->info == NULL || distance < turn->distance) {
        turn->info = info;
        turn->which = which;
        turn->distance = distance;
    }
}

/* Serves, among the descriptors the wait reported and the unwatchable
 * ones, the ready registration whose turn comes first.  Answers 1 when
 * one was served. */
static int serve_one_ready(const struct epoll_event *events, int n)
{
    turn_t turn = {NULL, -1, 0};
    for (int i = 0; i < n; i++) {
        int fd = events[i].data.fd;
        turn_consider(&turn, fd_in_table(fd) ? fd_table[fd] : NULL, events[i].events);
    }
    for (select_info_t *u = unwatchable_head; u; u = u->next_unwatchable)
        turn_consider(&turn, u, ~0u);
    if (turn.info == NULL)
        return 0;
    next_scan_fd = turn.info->fd + 1;
    serve(turn.info, turn.which);
    return 1;
}

/* Modes whose passes (the first, for PL_FD_WAIT_THEN_DRAIN) wait without
 * a time-out. */
static int is_waiting(int mode)
{
    return mode == PL_FD_WAIT_THEN_DRAIN || mode == PL_FD_WAIT_ONCE || mode == PL_FD_WAIT_FOREVER;
}

/* A call that may not run the loop now: another thread is the handler
 * thread, or (without one) another waiting call is in progress. */
static int may_not_handle(int mode)
{
    if (plaitl_fd_using_handler_thread)
        return globus_thread_getspecific(i_am_handler_thread_key) == NULL;
    return is_waiting(mode) && plaitl_fd_num_handling_events > 0;
}

/* ---- the event loop ------------------------------------------------------ */

int plait_fd_handle_events(int mode, int *message_handled)
{
    if (message_handled)
        *message_handled = 0;
    pl_mutex_lock(&plaitl_fd_mutex);
    if (fd_table == NULL || may_not_handle(mode)) {
        pl_mutex_unlock(&plaitl_fd_mutex);
        return 0;
    }
    plaitl_fd_num_handling_events++;
    struct epoll_event events[PL_FD_WAIT_EVENTS];
    while (!plaitl_fd_shutdown_called) {
        resume_listeners();
        if (run_due_alarm()) {
            if (mode == PL_FD_WAIT_ONCE || mode == PL_FD_POLL_ONCE)
                break;
            continue;
        }
        if (nothing_to_wait_for() && mode != PL_FD_WAIT_FOREVER)
            break;
        int waiting = is_waiting(mode);
        if (mode == PL_FD_WAIT_THEN_DRAIN)
            mode = PL_FD_DRAIN;
        wait_set_build();
        int wait_errno = 0, n;
        if (waiting) {
            n = wait_blocking(events, &wait_errno);
            if (plaitl_fd_shutdown_called)
                break;
            if (plaitl_fd_table_modified) {
                plaitl_fd_table_modified = 0;
                continue;
            }
        } else {
            n = wait_polling(events, &wait_errno);
        }
        if (n < 0) {
            if (wait_errno == EINTR)
                continue;
            break;
        }
        int served = serve_one_ready(events, n);
        if (served && message_handled)
            *message_handled = 1;
        if (mode == PL_FD_WAIT_ONCE || mode == PL_FD_POLL_ONCE)
            break;
        if (mode == PL_FD_DRAIN && !served)
            break;
    }
    plaitl_fd_num_handling_events--;
    pl_mutex_unlock(&plaitl_fd_mutex);
    return 0;
}

int plait_l_fd_poll(int flag)
{
    int handled = 0;
    plait_fd_handle_events(flag ? PL_FD_WAIT_THEN_DRAIN : PL_FD_DRAIN, &handled);
    return handled;
}

/* The runtime's handler thread: serves the layer until it is shut down,
 * one ready registration per wait, and sleeps on plaitl_fd_cond while
 * nothing is registered. */
static void *plait_l_handler_thread(void *)
{
    plait_fd_set_handler_thread(1);
    pl_mutex_lock(&plaitl_fd_mutex);
    for (;;) {
        while (!plaitl_fd_shutdown_called && nothing_to_wait_for()) {
            handler_thread_idle = 1;
            pl_cond_wait(&plaitl_fd_cond, &plaitl_fd_mutex);
            handler_thread_idle = 0;
        }
        if (plaitl_fd_shutdown_called)
            break;
        pl_mutex_unlock(&plaitl_fd_mutex);
        /* One wait per served registration: a wait that finds something
         * ready returns at once, so a polling pass after each callback
         * would only add a wait that mostly finds nothing. */
        plait_fd_handle_events(PL_FD_WAIT_ONCE, NULL);
        pl_mutex_lock(&plaitl_fd_mutex);
    }
    handler_thread_running = 0;
    globus_cond_broadcast(&plaitl_fd_cond);
    pl_mutex_unlock(&plaitl_fd_mutex);
    return NULL;
}

int plait_fd_set_handler_thread(int value)
{
    int rc = globus_thread_setspecific(i_am_handler_thread_key, value ? (void *)1 : NULL);
    pl_mutex_lock(&plaitl_fd_mutex);
    if (value)
        plaitl_fd_using_handler_thread = 1;
    pl_mutex_unlock(&plaitl_fd_mutex);
    return rc;
}

/* ---- wake-up pipe --------------------------------------------------------- */

/* Reads the wake-up byte under the mutex (the pipe is non-blocking): shut-down
 * closes the pipe under it, and the number could meanwhile name another
 * descriptor. */
static void plaitl_fd_mypipe_callback(void *, int fd)
{
    char byte;
    pl_mutex_lock(&plaitl_fd_mutex);
    if (!plaitl_fd_shutdown_called && fd == plaitl_fd_mypipe[0]) {
        while (read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    plaitl_fd_select_wakeup_pending = 0;
    if (!plaitl_fd_shutdown_called)
        register_one(fd, WHICH_READ, plaitl_fd_mypipe_callback, NULL, REG_PLAIN);
    pl_mutex_unlock(&plaitl_fd_mutex);
}

/* ---- registrations ---------------------------------------------------------- */

int plait_fd_register_for_select(int fd, plait_fd_callback_t read_cb, plait_fd_callback_t write_cb,
                                 plait_fd_callback_t except_cb, void *arg)
{
    int rc = 0;
    pl_mutex_lock(&plaitl_fd_mutex);
    if (read_cb && register_one(fd, WHICH_READ, read_cb, arg, REG_PLAIN) != 0)
        rc = -1;
    if (write_cb && register_one(fd, WHICH_WRITE, write_cb, arg, REG_PLAIN) != 0)
        rc = -1;
    if (except_cb && register_one(fd, WHICH_EXCEPT, except_cb, arg, REG_PLAIN) != 0)
        rc = -1;
    pl_mutex_unlock(&plaitl_fd_mutex);
    return rc;
}

int _pl_fd_register_for_hangup(int fd, plait_fd_callback_t callback, void *arg)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    int rc = callback ? register_one(fd, WHICH_HANGUP, callback, arg, REG_PLAIN) : -1;
    pl_mutex_unlock(&plaitl_fd_mutex);
    return rc;
}

/* Complete read: reads until the wait-for count has arrived, then calls
 * back; a callback that supplies a next buffer is read on at once, unless
 * the last read took less than it asked for: the socket was empty then,
 * so the next bytes are awaited in the wait rather than met by a read that
 * would only answer EAGAIN. */
static void read_callback(void *arg, int fd)
{
    read_info_t *info = (read_info_t *)arg;
    int drained = 0;
    for (;;) {
        pl_mutex_lock(&plaitl_fd_mutex);
        ssize_t n = -1;
        int err = EAGAIN;
        if (!drained) {
            size_t asked = info->size - info->nread;
            n = read(fd, info->buf + info->nread, asked);
            err = errno;
            drained = n > 0 && (size_t)n < asked;
        }
        if (n > 0)
            info->nread += (size_t)n;
        if (n > 0 && info->nread >= info->wait_for) {
            pl_mutex_unlock(&plaitl_fd_mutex);
            void *next_buf = NULL;
            size_t next_size = 0, next_wait = 0;
            info->read_cb(info->arg, fd, info->buf, info->nread, &next_buf, &next_size,
                          &next_wait);
            if (next_buf == NULL || next_size == 0 || next_wait == 0)
                break;
            info->buf = (char *)next_buf;
            info->size = next_size;
            info->wait_for = next_wait < next_size ? next_wait : next_size;
            info->nread = 0;
            continue;
        }
        if (n < 0 && err == EINTR) {
            pl_mutex_unlock(&plaitl_fd_mutex);
            continue;
        }
        /* Some bytes, or none yet: wait for the rest. */
        if (n > 0 || (n < 0 && (err == EAGAIN || err == EWOULDBLOCK))) {
            if (register_one(fd, WHICH_READ, read_callback, info, REG_READ) == 0) {
                pl_mutex_unlock(&plaitl_fd_mutex);
                return;
            }
            n = -1;
            err = EBADF;
        }
        pl_mutex_unlock(&plaitl_fd_mutex);
        info->error_cb(info->arg, fd, info->buf, info->nread, n == 0 ? 0 : err);
        break;
    }
    free(info);
}

int plait_fd_register_for_read(int fd, void *buf, size_t size, size_t wait_for,
                               plait_fd_read_callback_t read_cb,
                               plait_fd_read_error_callback_t error_cb, void *arg)
{
    if (buf == NULL || size == 0 || read_cb == NULL || error_cb == NULL)
        return -1;
    read_info_t *read_info;
    PL_MALLOC(read_info, sizeof(read_info_t), "plait_fd_register_for_read()", "read_info_t *",
              "read_info");
    read_info->buf = (char *)buf;
    read_info->size = size;
    read_info->wait_for = wait_for < size ? wait_for : size;
    read_info->nread = 0;
    read_info->arg = arg;
    read_info->read_cb = read_cb;
    read_info->error_cb = error_cb;
    pl_mutex_lock(&plaitl_fd_mutex);
    int rc = register_one(fd, WHICH_READ, read_callback, read_info, REG_READ);
    pl_mutex_unlock(&plaitl_fd_mutex);
    if (rc != 0)
        free(read_info);
    return rc;
}

/* Moves the working copy past n written bytes. */
static void write_advance(write_info_t *info, size_t n)
{
    while (n > 0 && info->left > 0) {
        struct iovec *v = &info->iov_copy[info->first];
        if (n < v->iov_len) {
            v->iov_base = (char *)v->iov_base + n;
            v->iov_len -= n;
            return;
        }
        n -= v->iov_len;
        info->first++;
        info->left--;
    }
    while (info->left > 0 && info->iov_copy[info->first].iov_len == 0) {
        info->first++;
        info->left--;
    }
}

/* Complete and vectored writes: writes until all is written, then calls
 * back; waits for the descriptor to take more when it is full. */
static void write_callback(void *arg, int fd)
{
    write_info_t *info = (write_info_t *)arg;
    int err = 0;
    for (;;) {
        pl_mutex_lock(&plaitl_fd_mutex);
        if (info->left == 0) {
            pl_mutex_unlock(&plaitl_fd_mutex);
            break;
        }
        ssize_t n = fd_writev(fd, &info->iov_copy[info->first], info->left);
        err = errno;
        if (n > 0) {
            info->nwritten += (size_t)n;
            write_advance(info, (size_t)n);
            pl_mutex_unlock(&plaitl_fd_mutex);
            continue;
        }
        if (n < 0 && err == EINTR) {
            pl_mutex_unlock(&plaitl_fd_mutex);
            continue;
        }
        if (n == 0 || err == EAGAIN || err == EWOULDBLOCK) {
            if (register_one(fd, WHICH_WRITE, write_callback, info, REG_WRITE) == 0) {
                pl_mutex_unlock(&plaitl_fd_mutex);
                return;
            }
            err = EBADF;
        }
        pl_mutex_unlock(&plaitl_fd_mutex);
        break;
    }
    int done = info->left == 0;
    if (info->write_cb && done)
        info->write_cb(info->arg, fd, info->whole.iov_base, info->whole.iov_len);
    else if (info->write_cb)
        info->write_error_cb(info->arg, fd, info->whole.iov_base, info->nwritten, err);
    else if (done)
        info->writev_cb(info->arg, fd, info->iov, info->iovcnt, info->nwritten);
    else
        info->writev_error_cb(info->arg, fd, info->iov, info->iovcnt, info->nwritten, err);
    write_info_free(info);
}

/* Registers a prepared write (its copy set up), or frees it. */
static int register_write(int fd, write_info_t *info)
{
    info->first = 0;
    info->nwritten = 0;
    write_advance(info, 0);
    pl_mutex_lock(&plaitl_fd_mutex);
    int rc = register_one(fd, WHICH_WRITE, write_callback, info, REG_WRITE);
    pl_mutex_unlock(&plaitl_fd_mutex);
    if (rc != 0)
        write_info_free(info);
    return rc;
}

static write_info_t *write_info_make(void *arg, const char *type, const char *var)
{
    write_info_t *info;
    PL_MALLOC(info, sizeof(write_info_t), "plait_fd_register_for_write()", type, var);
    memset(info, 0, sizeof *info);
    info->arg = arg;
    return info;
}

int plait_fd_register_for_write(int fd, void *buf, size_t size, plait_fd_write_callback_t write_cb,
                                plait_fd_write_error_callback_t error_cb, void *arg)
{
    if (buf == NULL || write_cb == NULL || error_cb == NULL)
        return -1;
    write_info_t *info = write_info_make(arg, "write_info_t *", "write_info");
    info->whole.iov_base = buf;
    info->whole.iov_len = size;
    info->single = info->whole;
    info->iov = &info->whole;
    info->iovcnt = 1;
    info->iov_copy = &info->single;
    info->left = 1;
    info->write_cb = write_cb;
    info->write_error_cb = error_cb;
    return register_write(fd, info);
}

int plait_fd_register_for_writev(int fd, struct iovec *iov, int iovcnt,
                                 plait_fd_writev_callback_t write_cb,
                                 plait_fd_writev_error_callback_t error_cb, void *arg)
{
    if (iov == NULL || iovcnt < 0 || write_cb == NULL || error_cb == NULL)
        return -1;
    write_info_t *info = write_info_make(arg, "writev_info_t *", "writev_info");
    PL_MALLOC(info->iov_copy, sizeof(struct iovec) * (size_t)iovcnt,
              "plait_fd_register_for_write()", "struct iovec *", "writev_info->iov");
    memcpy(info->iov_copy, iov, sizeof(struct iovec) * (size_t)iovcnt);
    info->iov = iov;
    info->iovcnt = iovcnt;
    info->left = iovcnt;
    info->writev_cb = write_cb;
    info->writev_error_cb = error_cb;
    return register_write(fd, info);
}

int plait_fd_unregister(int fd, plait_fd_unregister_func_t func)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    drop_registrations(fd, func);
    pl_mutex_unlock(&plaitl_fd_mutex);
    return 0;
}

int plait_fd_close(int fd)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    int rc = plaitl_fd_close(fd);
    pl_mutex_unlock(&plaitl_fd_mutex);
    return rc;
}

/* ---- descriptor set-up ------------------------------------------------------- */

int plait_fd_setup_nonblocking(int fd)
{
    int rc = set_nonblocking(fd, 1);
    if (rc == 0) {
        pl_mutex_lock(&plaitl_fd_mutex);
        fd_table_fresh(fd);
        pl_mutex_unlock(&plaitl_fd_mutex);
    }
    return rc;
}

int plait_fd_setup_blocking(int fd)
{
    return set_nonblocking(fd, 0);
}

int plait_fd_setup_socket(int fd)
{
    int rc = set_socket_options(fd);
    return rc != 0 ? rc : plait_fd_setup_nonblocking(fd);
}

int plait_fd_open(const char *path, int flags, int mode, int *fd)
{
    int f;
    while ((f = open(path, flags | O_NONBLOCK, mode)) < 0 && errno == EINTR) {
    }
    if (f < 0)
        return -errno;
    pl_mutex_lock(&plaitl_fd_mutex);
    fd_table_fresh(f);
    pl_mutex_unlock(&plaitl_fd_mutex);
    *fd = f;
    return 0;
}

ssize_t _pl_fd_write_some(int fd, struct iovec *iov, int iovcnt)
{
    ssize_t n;
    while ((n = fd_writev(fd, iov, iovcnt)) < 0 && errno == EINTR) {
    }
    return n < 0 ? -(ssize_t)errno : n;
}

int plait_fd_write_one_nonblocking(int fd, int value)
{
    unsigned char byte = (unsigned char)(value & 0xff);
    ssize_t n;
    while ((n = fd_write(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 ? 1 : 0;
}

void _pl_fd_set_alarm(long long at_ms, plait_fd_alarm_func_t func)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    if (fd_table != NULL && !plaitl_fd_shutdown_called && func != NULL) {
        alarm_t *slot = NULL;
        for (int i = 0; i < PL_FD_ALARMS; i++) {
            if (alarms[i].func == func || (slot == NULL && alarms[i].at_ms == 0))
                slot = &alarms[i];
            if (alarms[i].func == func)
                break;
        }
        if (slot == NULL)
            _pl_fatal("_pl_fd_set_alarm(): more than %d alarms\n", PL_FD_ALARMS);
        slot->at_ms = at_ms > 0 ? at_ms : 1;
        slot->func = func;
        plaitl_fd_select_wakeup();
        if (handler_thread_idle)
            globus_cond_broadcast(&plaitl_fd_cond);
    }
    pl_mutex_unlock(&plaitl_fd_mutex);
}

int plait_fd_defer(plait_fd_defer_func_t add_func, plait_fd_defer_func_t remove_func)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    defer_events = 1;
    defer_add_func = add_func;
    defer_remove_func = remove_func;
    pl_mutex_unlock(&plaitl_fd_mutex);
    return 0;
}

int plait_fd_defer_callback(int fd)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    if (!fd_in_table(fd) || fd_table[fd] == NULL) {
        pl_mutex_unlock(&plaitl_fd_mutex);
        return -1;
    }
    select_info_t info = *fd_table[fd];
    pl_mutex_unlock(&plaitl_fd_mutex);
    if (info.read.callback)
        info.read.callback(info.read.arg, fd);
    if (info.write.callback)
        info.write.callback(info.write.arg, fd);
    if (info.except.callback)
        info.except.callback(info.except.arg, fd);
    return 0;
}

unsigned long _pl_fd_select_count(int *active)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    unsigned long n = plaitl_fd_select_cnt;
    if (active)
        *active = plaitl_fd_select_active;
    pl_mutex_unlock(&plaitl_fd_mutex);
    return n;
}

int plait_fd_tablesize(void)
{
    return fd_tablesize;
}

/* ---- listeners ------------------------------------------------------------------ */

static void plaitl_fd_listener_accept(void *arg, int fd)
{
    listener_info_t *listener = (listener_info_t *)arg;
    pl_mutex_lock(&plaitl_fd_mutex);
    if (listener->closed || plaitl_fd_shutdown_called) {
        pl_mutex_unlock(&plaitl_fd_mutex);
        return;
    }
    int new_fd;
    while ((new_fd = accept(fd, NULL, NULL)) < 0 && errno == EINTR) {
    }
    int err = errno;
    /* Among the last descriptors the process may open: refused, closed at
     * once, so that the peers and files it has keep being served. */
    if (new_fd >= 0 && (new_fd >= fd_tablesize - fd_reserve || set_socket_options(new_fd) != 0 ||
                        set_nonblocking(new_fd, 1) != 0)) {
        close_retrying(new_fd);
        new_fd = -1;
        err = 0;
    }
    if (new_fd < 0 && (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM))
        listener_back_off(listener);
    else
        register_one(fd, WHICH_READ, plaitl_fd_listener_accept, listener, REG_LISTENER);
    if (new_fd >= 0)
        fd_table_fresh(new_fd);
    pl_mutex_unlock(&plaitl_fd_mutex);
    if (new_fd >= 0)
        listener->accept_cb(listener->arg, new_fd);
}

int plait_fd_create_listener(unsigned short *port, int backlog, plait_fd_accept_callback_t accept_cb,
                             void *arg)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    int rc = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        rc = errno;
        pl_mutex_unlock(&plaitl_fd_mutex);
        return rc;
    }
    if (*port != 0) {
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
            char text[256];
            globus_warning((char *)"setup_listener(): setsockopt SO_REUSEADDR failed: %s\n",
                           strerror_r(errno, text, sizeof text));
        }
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(*port);
    socklen_t len = sizeof addr;
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0 ||
        listen(fd, backlog < 0 ? 1000 : backlog) < 0 ||
        getsockname(fd, (struct sockaddr *)&addr, &len) < 0)
        rc = errno;
    else if (fd >= fd_tablesize || fd_table == NULL)
        rc = EMFILE;
    if (rc != 0) {
        close_retrying(fd);
        pl_mutex_unlock(&plaitl_fd_mutex);
        return rc;
    }
    *port = ntohs(addr.sin_port);
    listener_info_t *listener;
    PL_MALLOC(listener, sizeof(listener_info_t), "plait_fd_create_listener()", "listener_info_t *",
              "listener");
    memset(listener, 0, sizeof *listener);
    listener->port = *port;
    listener->fd = fd;
    listener->arg = arg;
    listener->accept_cb = accept_cb;
    listener->prev = listener_tail;
    if (listener_tail)
        listener_tail->next = listener;
    else
        listener_head = listener;
    listener_tail = listener;
    set_nonblocking(fd, 1);
    fd_table_fresh(fd);
    register_one(fd, WHICH_READ, plaitl_fd_listener_accept, listener, REG_LISTENER);
    pl_mutex_unlock(&plaitl_fd_mutex);
    return 0;
}

/* Unlinks, closes and frees one listener (lock held); one whose accept
 * runs right now is freed by the loop when that returns. */
static void close_listener(listener_info_t *listener)
{
    if (listener->prev)
        listener->prev->next = listener->next;
    else
        listener_head = listener->next;
    if (listener->next)
        listener->next->prev = listener->prev;
    else
        listener_tail = listener->prev;
    if (listener->resume_at_ms != 0)
        n_listeners_backing_off--;
    plaitl_fd_close(listener->fd);
    listener->closed = 1;
    if (!listener->serving)
        free(listener);
}

int plait_fd_close_listener(unsigned short port)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    listener_info_t *listener = listener_head;
    while (listener && listener->port != port)
        listener = listener->next;
    if (listener)
        close_listener(listener);
    pl_mutex_unlock(&plaitl_fd_mutex);
    return listener ? 0 : -1;
}

/* A port is held by a socket bound to it on every address that never
 * listens: the system gives no socket that binds port 0 a port so bound.
 * SO_REUSEADDR as the listener sets it, so that connections of an earlier
 * process still waiting out their close do not keep the port from being
 * held.  Needs no activation and no lock: the socket is the caller's alone. */
int plait_fd_hold_port(unsigned short port)
{
    if (port == 0)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0) {
        close_retrying(fd);
        return -1;
    }
    return fd;
}

void plait_fd_release_port(int held)
{
    if (held >= 0)
        close_retrying(held);
}

/* ---- connecting ------------------------------------------------------------------ */

/* The address of host (a name, looked up on the calling thread, or a
 * dotted address) and port.  0, or -1 when unknown. */
static int fd_resolve(const char *host, unsigned short port, struct sockaddr_in *addr)
{
    memset(addr, 0, sizeof *addr);
    if (host == NULL || *host == '\0' || _pl_resolve_system_address(host, &addr->sin_addr) != 0)
        return -1;
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    return 0;
}

int _pl_fd_on_handler_thread(void)
{
    return globus_thread_getspecific(i_am_handler_thread_key) != NULL;
}

int _pl_fd_connect_result(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return errno;
    return err;
}

/* Makes a non-blocking socket set up as plait_fd_setup_socket does and
 * starts its connect, never waiting: 0 connected, 1 in progress, else as
 * plait_fd_connect fails (*error: the connect's error number for -2).  A
 * connect that the system settles at once (loopback) is answered as such.
 * The socket is not entered in the table. */
static int connect_begin(const struct sockaddr_in *addr, int *fd, int *error)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int err = errno;
    if (s >= 0 && s >= fd_tablesize) {
        close_retrying(s);
        s = -1;
        err = EMFILE;
    }
    pl_mutex_unlock(&plaitl_fd_mutex);
    if (s < 0)
        return -err;
    if (set_nonblocking(s, 1) != 0) {
        close_retrying(s);
        return -3;
    }
    if (set_socket_options(s) != 0) {
        close_retrying(s);
        return -4;
    }
    int rc = 0;
    err = 0;
    if (connect(s, (const struct sockaddr *)addr, sizeof *addr) != 0) {
        err = errno;
        if ((err == EINPROGRESS || err == EINTR) && connects_end_late.load()) {
            err = 0;
            rc = 1;
        } else if (err == EINPROGRESS || err == EINTR) {
            struct pollfd p = {s, POLLOUT, 0};
            err = poll(&p, 1, 0) > 0 ? _pl_fd_connect_result(s) : 0;
            rc = err == 0 && p.revents == 0 ? 1 : 0;
        }
    } else if (connects_end_late.load()) {
        rc = 1;
    }
    if (err != 0) {
        close_retrying(s);
        *error = err;
        return -2;
    }
    *fd = s;
    return rc;
}

/* Waits until the deadline for a connect in progress to end.  0, or the
 * error number. */
static int connect_wait(int fd, long long deadline)
{
    for (;;) {
        long long left = deadline - _pl_clock_now_ms();
        if (left <= 0)
            return ETIMEDOUT;
        struct pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, (int)(left > 1000 ? 1000 : left));
        if (n < 0 && errno != EINTR)
            return errno;
        if (n > 0)
            return _pl_fd_connect_result(fd);
    }
}

/* Enters a connected or connecting socket in the table. */
static void connect_enter(int fd)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    fd_table_fresh(fd);
    pl_mutex_unlock(&plaitl_fd_mutex);
}

int _pl_fd_connect_start(const struct sockaddr_in *addr, int *fd)
{
    int s = -1, error = 0;
    int rc = connect_begin(addr, &s, &error);
    if (rc >= 0) {
        connect_enter(s);
        *fd = s;
    }
    return rc;
}

/* ---- the connect thread (plaitl_fd_mutex) ----------------------------------------- */

static void connect_wakeup(void)
{
    if (connect_wakeup_pending || connect_pipe[1] < 0)
        return;
    char byte = 0;
    while (write(connect_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    connect_wakeup_pending = 1;
}

/* Ends the watch of a descriptor that is being closed. */
static void connect_watch_drop_fd(int fd)
{
    for (connect_watch_t **at = &connect_watches; *at;) {
        connect_watch_t *w = *at;
        if (w->fd != fd) {
            at = &w->next;
            continue;
        }
        *at = w->next;
        n_connect_watches--;
        free(w);
        connect_wakeup();
    }
}

/* One connect that ended, handed to its module with no lock held. */
typedef struct connect_end_s {
    unsigned long long ticket;
    pl_fd_connect_done_t done;
    int error;
} connect_end_t;

/* The connect thread: waits for the watched sockets to turn writable (or
 * fail) and for its wake-up pipe; each connect that ended leaves the list
 * (its result read while its descriptor is still open) and is handed to
 * its module.  A watch ended meanwhile is not handed over, whatever the
 * wait saw of its descriptor. */
static void *connect_thread_main(void *)
{
    struct pollfd *fds = NULL;
    unsigned long long *tickets = NULL;
    connect_end_t *ends = NULL;
    int room = 0;
    pl_mutex_lock(&plaitl_fd_mutex);
    while (!plaitl_fd_shutdown_called) {
        if (room < n_connect_watches + 1) {
            room = 2 * (n_connect_watches + 1);
            free(fds);
            free(tickets);
            free(ends);
            PL_MALLOC(fds, (size_t)room * sizeof *fds, "connect_thread_main()", "struct pollfd *",
                      "fds");
            PL_MALLOC(tickets, (size_t)room * sizeof *tickets, "connect_thread_main()",
                      "unsigned long long *", "tickets");
            PL_MALLOC(ends, (size_t)room * sizeof *ends, "connect_thread_main()",
                      "connect_end_t *", "ends");
        }
        int n = 0;
        fds[n].fd = connect_pipe[0];
        fds[n].events = POLLIN;
        tickets[n++] = 0;
        for (connect_watch_t *w = connect_watches; w; w = w->next) {
            fds[n].fd = w->fd;
            fds[n].events = POLLOUT;
            tickets[n++] = w->ticket;
        }
        pl_mutex_unlock(&plaitl_fd_mutex);
        int ready = poll(fds, (nfds_t)n, -1);
        pl_mutex_lock(&plaitl_fd_mutex);
        if (ready > 0 && fds[0].revents) {
            char byte;
            while (read(connect_pipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            connect_wakeup_pending = 0;
        }
        int n_ends = 0;
        for (int i = 1; ready > 0 && i < n; i++) {
            if (fds[i].revents == 0)
                continue;
            for (connect_watch_t **at = &connect_watches; *at; at = &(*at)->next) {
                connect_watch_t *w = *at;
                if (w->ticket != tickets[i])
                    continue;
                ends[n_ends].ticket = w->ticket;
                ends[n_ends].done = w->done;
                ends[n_ends++].error = _pl_fd_connect_result(w->fd);
                *at = w->next;
                n_connect_watches--;
                free(w);
                break;
            }
        }
        if (n_ends > 0) {
            pl_mutex_unlock(&plaitl_fd_mutex);
            for (int i = 0; i < n_ends; i++)
                ends[i].done(ends[i].ticket, ends[i].error);
            pl_mutex_lock(&plaitl_fd_mutex);
        }
    }
    connect_thread_running = 0;
    globus_cond_broadcast(&plaitl_fd_cond);
    pl_mutex_unlock(&plaitl_fd_mutex);
    free(fds);
    free(tickets);
    free(ends);
    return NULL;
}

unsigned long long _pl_fd_connect_watch(int fd, pl_fd_connect_done_t done)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    unsigned long long ticket = 0;
    if (connect_thread_running && !plaitl_fd_shutdown_called) {
        connect_watch_t *w;
        PL_MALLOC(w, sizeof *w, "_pl_fd_connect_watch()", "connect_watch_t *", "w");
        w->ticket = ticket = ++last_connect_ticket;
        w->fd = fd;
        w->done = done;
        w->next = connect_watches;
        connect_watches = w;
        n_connect_watches++;
        connect_wakeup();
    }
    pl_mutex_unlock(&plaitl_fd_mutex);
    return ticket;
}

void _pl_fd_connect_unwatch(unsigned long long ticket)
{
    if (ticket == 0)
        return;
    pl_mutex_lock(&plaitl_fd_mutex);
    for (connect_watch_t **at = &connect_watches; *at; at = &(*at)->next) {
        connect_watch_t *w = *at;
        if (w->ticket == ticket) {
            *at = w->next;
            n_connect_watches--;
            free(w);
            connect_wakeup();
            break;
        }
    }
    pl_mutex_unlock(&plaitl_fd_mutex);
}

void _pl_fd_test_connects_end_late(int on)
{
    connects_end_late.store(on);
}

int plait_fd_connect(const char *host, unsigned short port, int *fd)
{
    struct sockaddr_in addr;
    if (fd_resolve(host, port, &addr) != 0)
        return -1;
    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    for (int timeouts = 0;;) {
        int s = -1, err = 0;
        int rc = connect_begin(&addr, &s, &err);
        if (rc == 1) {
            err = connect_wait(s, deadline);
            rc = err == 0 ? 0 : -2;
            if (err != 0)
                close_retrying(s);
        }
        if (rc == 0) {
            connect_enter(s);
            *fd = s;
            return 0;
        }
        if (rc == -2 && err == ETIMEDOUT && ++timeouts < connect_timeout_retries &&
            _pl_clock_now_ms() < deadline) {
            _pl_clock_pause_ticks(0);
            continue;
        }
        return rc;
    }
}

/* ---- start-up and shut-down ------------------------------------------------------ */

/* GLOBUS_ARGS: pairs of words; keeps the value of "-plait_skip_poll". */
static void scan_globus_args(const char *text)
{
    const char *p = text;
    for (;;) {
        char words[2][256];
        int complete = 1;
        for (int i = 0; i < 2 && complete; i++) {
            while (*p == ' ' || *p == '\t' || *p == '\n')
                p++;
            size_t len = 0;
            while (p[len] && p[len] != ' ' && p[len] != '\t' && p[len] != '\n')
                len++;
            if (len == 0 || len > 255) {
                complete = 0;
                break;
            }
            memcpy(words[i], p, len);
            words[i][len] = '\0';
            p += len;
        }
        if (!complete)
            return;
        if (strcmp(words[0], "-plait_skip_poll") == 0) {
            plait_l_fd_skip_poll = atoi(words[1]);
            if (plait_l_fd_skip_poll < 0)
                plait_l_fd_skip_poll = 1;
        }
    }
}

int plait_fd_init(void)
{
    /* A write to a peer that went away must reach the error callback,
     * never end the process. */
    struct sigaction old;
    if (sigaction(SIGPIPE, NULL, &old) == 0 && old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);

    pl_mutex_init(&plaitl_fd_mutex, PL_RANK_FD, "plaitl_fd_mutex");
    globus_cond_init(&plaitl_fd_cond, NULL);
    globus_thread_key_create(&i_am_handler_thread_key, NULL);
    plaitl_fd_shutdown_called = 0;
    listener_head = listener_tail = NULL;
    plaitl_fd_using_handler_thread = 0;
    plaitl_fd_num_handling_events = 0;
    memset(alarms, 0, sizeof alarms);

    const char *args = getenv("GLOBUS_ARGS");
    if (args) {
        globus_libc_lock();
        scan_globus_args(args);
        globus_libc_unlock();
    }

    pl_mutex_lock(&plaitl_fd_mutex);
    fd_tablesize = raise_open_file_limit();
    fd_reserve = fd_tablesize >= 4 * PL_FD_RESERVE ? PL_FD_RESERVE : fd_tablesize / 4;
    /* Zeroed pages are mapped as they are first used: a large table costs
     * address space, not memory. */
    PL_CALLOC(fd_table, (size_t)fd_tablesize, sizeof(select_info_t *), "plait_fd_init()",
              "select_info_t **", "fd_table");
    PL_CALLOC(fd_info_blocks, (size_t)fd_blocks(), sizeof(select_info_t *), "plait_fd_init()",
              "select_info_t **", "fd_info_blocks");
    fd_high = 0;
    changed_head = unwatchable_head = NULL;
    plaitl_fd_table_modified = 0;
    plaitl_fd_num_set = 0;
    plaitl_fd_wait_set = epoll_create1(EPOLL_CLOEXEC);
    if (plaitl_fd_wait_set < 0 || plaitl_fd_wait_set >= fd_tablesize ||
        pipe(plaitl_fd_mypipe) != 0 || plaitl_fd_mypipe[0] >= fd_tablesize) {
        if (plaitl_fd_mypipe[0] >= 0) {
            close_retrying(plaitl_fd_mypipe[0]);
            close_retrying(plaitl_fd_mypipe[1]);
        }
        if (plaitl_fd_wait_set >= 0)
            close_retrying(plaitl_fd_wait_set);
        plaitl_fd_mypipe[0] = plaitl_fd_mypipe[1] = plaitl_fd_wait_set = -1;
        free_fd_table();
        pl_mutex_unlock(&plaitl_fd_mutex);
        return -1;
    }
    set_nonblocking(plaitl_fd_mypipe[0], 1);
    set_nonblocking(plaitl_fd_mypipe[1], 1);
    register_one(plaitl_fd_mypipe[0], WHICH_READ, plaitl_fd_mypipe_callback, NULL, REG_PLAIN);
    defer_events = 0;
    handler_thread_running = 1;
    pl_mutex_unlock(&plaitl_fd_mutex);

    globus_thread_t thread;
    if (globus_thread_create(&thread, NULL, plait_l_handler_thread, NULL) != 0) {
        pl_mutex_lock(&plaitl_fd_mutex);
        handler_thread_running = 0;
        pl_mutex_unlock(&plaitl_fd_mutex);
        return -1;
    }

    pl_mutex_lock(&plaitl_fd_mutex);
    connect_watches = NULL;
    n_connect_watches = 0;
    connect_wakeup_pending = 0;
    int made = pipe2(connect_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
    connect_thread_running = made;
    if (made && pthread_create(&connect_thread, NULL, connect_thread_main, NULL) != 0) {
        connect_thread_running = 0;
        close_retrying(connect_pipe[0]);
        close_retrying(connect_pipe[1]);
        connect_pipe[0] = connect_pipe[1] = -1;
    }
    int running = connect_thread_running;
    pl_mutex_unlock(&plaitl_fd_mutex);
    return running ? 0 : -1;
}

int plait_fd_shutdown(void)
{
    pl_mutex_lock(&plaitl_fd_mutex);
    if (fd_table == NULL || plaitl_fd_shutdown_called) {
        pl_mutex_unlock(&plaitl_fd_mutex);
        return 0;
    }
    plaitl_fd_shutdown_called = 1;
    plaitl_fd_table_modified = 1;
    memset(alarms, 0, sizeof alarms);
    wait_for_select_return();
    /* The connect thread leaves its loop before its pipe is closed; one
     * still in a module's call past the bound is left to end by itself. */
    connect_wakeup();
    long long connect_deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    plaitl_fd_cond_cnt++;
    while (connect_thread_running &&
           _pl_cond_wait_until(&plaitl_fd_cond, &plaitl_fd_mutex, connect_deadline) == 0) {
    }
    plaitl_fd_cond_cnt--;
    if (connect_pipe[0] >= 0 && !connect_thread_running) {
        pthread_join(connect_thread, NULL);
        close_retrying(connect_pipe[0]);
        close_retrying(connect_pipe[1]);
        connect_pipe[0] = connect_pipe[1] = -1;
    } else if (connect_pipe[0] >= 0) {
        pthread_detach(connect_thread);
    }
    while (connect_watches) {
        connect_watch_t *w = connect_watches;
        connect_watches = w->next;
        free(w);
    }
    n_connect_watches = 0;
    for (int i = 0; i < 2; i++) {
        if (plaitl_fd_mypipe[i] >= 0) {
            fd_table_remove(plaitl_fd_mypipe[i]);
            close_retrying(plaitl_fd_mypipe[i]);
            plaitl_fd_mypipe[i] = -1;
        }
    }
    while (listener_head)
        close_listener(listener_head);
    for (int fd = 0; fd < fd_high; fd++)
        fd_table_remove(fd);
    changed_head = unwatchable_head = NULL;
    close_retrying(plaitl_fd_wait_set);
    plaitl_fd_wait_set = -1;
    free_fd_table();
    globus_cond_broadcast(&plaitl_fd_cond);
    /* The handler thread leaves its loop; wait for it unless this is it. */
    if (globus_thread_getspecific(i_am_handler_thread_key) == NULL) {
        long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
        plaitl_fd_cond_cnt++;
        while (handler_thread_running &&
               _pl_cond_wait_until(&plaitl_fd_cond, &plaitl_fd_mutex, deadline) == 0) {
        }
        plaitl_fd_cond_cnt--;
    }
    pl_mutex_unlock(&plaitl_fd_mutex);
    return 0;
}

/* ---- blocking transfer ------------------------------------------------------------ */

typedef struct blocking_waiter_s {
    pl_mutex_t mutex;
    globus_cond_t cond;
    int done;
    int result;
    int refs;  /* the caller and the pending transfer */
} blocking_waiter_t;

static void waiter_release(blocking_waiter_t *w)
{
    pl_mutex_lock(&w->mutex);
    int last = --w->refs == 0;
    pl_mutex_unlock(&w->mutex);
    if (last) {
        globus_cond_destroy(&w->cond);
        pl_mutex_destroy(&w->mutex);
        free(w);
    }
}

static void waiter_finish(blocking_waiter_t *w, int result)
{
    pl_mutex_lock(&w->mutex);
    w->done = 1;
    w->result = result;
    globus_cond_signal(&w->cond);
    pl_mutex_unlock(&w->mutex);
    waiter_release(w);
}

static void blocking_read_done(void *arg, int, void *, size_t, void **, size_t *, size_t *)
{
    waiter_finish((blocking_waiter_t *)arg, 0);
}

static void blocking_read_error(void *arg, int, void *, size_t, int error)
{
    waiter_finish((blocking_waiter_t *)arg, error == 0 ? -1 : error);
}

static void blocking_write_done(void *arg, int, void *, size_t)
{
    waiter_finish((blocking_waiter_t *)arg, 0);
}

static void blocking_write_error(void *arg, int, void *, size_t, int error)
{
    waiter_finish((blocking_waiter_t *)arg, error);
}

int _pl_wait_transfer(globus_cond_t *cond, pl_mutex_t *m, const int *done, int fd)
{
    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    int timed_out = 0;
    while (!*done) {
        if (_pl_cond_wait_until(cond, m, deadline) != 0 && !*done) {
            if (timed_out)
                break;
            timed_out = 1;
            shutdown(fd, SHUT_RDWR);
            deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
        }
    }
    return timed_out;
}

/* Waits for the transfer; past the limit ETIMEDOUT is answered. */
static int blocking_wait(blocking_waiter_t *w, int fd)
{
    pl_mutex_lock(&w->mutex);
    int timed_out = _pl_wait_transfer(&w->cond, &w->mutex, &w->done, fd);
    int result = timed_out ? ETIMEDOUT : w->result;
    pl_mutex_unlock(&w->mutex);
    waiter_release(w);
    return result;
}

static blocking_waiter_t *waiter_make(void)
{
    blocking_waiter_t *w;
    PL_MALLOC(w, sizeof(blocking_waiter_t), "_pl_read_blocking()", "blocking_waiter_t *", "w");
    pl_mutex_init(&w->mutex, PL_RANK_BLOCKING_WAITER, "blocking waiter");
    globus_cond_init(&w->cond, NULL);
    w->done = 0;
    w->result = 0;
    w->refs = 2;
    return w;
}

int _pl_write_blocking(int fd, void *buf, size_t size)
{
    blocking_waiter_t *w = waiter_make();
    if (plait_fd_register_for_write(fd, buf, size, blocking_write_done, blocking_write_error, w) !=
        0) {
        waiter_release(w);
        waiter_release(w);
        return EBADF;
    }
    return blocking_wait(w, fd);
}

int _pl_read_blocking(int fd, void *buf, size_t size)
{
    blocking_waiter_t *w = waiter_make();
    if (plait_fd_register_for_read(fd, buf, size, size, blocking_read_done, blocking_read_error,
                                   w) != 0) {
        waiter_release(w);
        waiter_release(w);
        return EBADF;
    }
    return blocking_wait(w, fd);
}

void _pl_fd_cut(int fd)
{
    shutdown(fd, SHUT_RDWR);
}
