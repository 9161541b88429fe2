/*
 * pr_local.cpp: the in-process protocol module.  Messages to endpoints of
 * this process go into one queue, which the module's own dispatcher thread
 * delivers one at a time in the order they were sent.  A send only queues:
 * no handler ever runs on the sending thread, which may hold its caller's
 * locks (a broker lock, or a worker's), so a handler that needs one of
 * them never waits for its own thread.  The thread is made by the first
 * in-process send and ended at deactivation; sends after that are
 * dropped.
 */
#include "pl_internal.h"

#include <pthread.h>
#include <stdlib.h>

#include <cstring>

/* ---- records ----------------------------------------------------------------- */

typedef struct local_proto_s {
    plait_proto_t proto;
} local_proto_t;

/* Made by local_init, live for the process. */
static pl_mutex_t local_mutex;
static globus_cond_t work_cond; /* a message is queued, or the module stops */
static globus_cond_t idle_cond; /* the queue ran dry, or the dispatcher left */
/* Guarded by local_mutex. */
static int handle_in_progress; /* the dispatcher runs a message */
static struct plait_buffer_s *handle_q_head;
static struct plait_buffer_s *handle_q_tail;
static int started;    /* the dispatcher thread was made */
static int sleeping;   /* the dispatcher waits on work_cond */
static int stopping;   /* deactivation: no more messages are taken */
static int exited;     /* the dispatcher left its loop: joinable */
static pthread_t dispatcher;

/* Set on the dispatcher thread. */
static thread_local int t_dispatcher;

/* ---- construct ---------------------------------------------------------------- */

static int local_proto_type(void)
{
    return PLAIT_PROTO_TYPE_LOCAL;
}

static int local_init(int *add_to_my_mi_proto)
{
    handle_in_progress = 0;
    handle_q_head = handle_q_tail = NULL;
    started = sleeping = stopping = exited = 0;
    pl_mutex_init(&local_mutex, PL_RANK_MODULE, "local_mutex");
    globus_cond_init(&work_cond, NULL);
    globus_cond_init(&idle_cond, NULL);
    *add_to_my_mi_proto = 1;
    return 0;
}

/* Asked once without an entry, for the process's in-process object.  An
 * in-process entry reaches this process (the caller uses that object then)
 * only in a descriptor of this process: another process's descriptor, a
 * peer's forgery among them, cannot make this process send to itself
 * through it; its other entries are tried instead. */
static int local_construct_from_mi_proto(plait_proto_t **proto, plait_mi_proto_t *mi_proto,
                                         plait_byte_t *, int)
{
    if (mi_proto) {
        *proto = NULL;
        return _pl_my_mi_proto && _pl_mi_proto_same_process(mi_proto, _pl_my_mi_proto);
    }
    local_proto_t *local;
    PL_MALLOC(local,
        sizeof(local_proto_t), "local_construct_from_mi_proto()", "local_proto_t *", "local_proto");
    local->proto.type = PLAIT_PROTO_TYPE_LOCAL;
    local->proto.funcs = (plait_proto_funcs_t *)_pl_pr_local_info();
    local->proto.direct_range1_low = ~0UL;
    local->proto.direct_range1_high = ~0UL;
    local->proto.direct_range2_low = 0;
    local->proto.direct_range2_high = ~0UL;
    local->proto.flag = 0;
    local->proto.reserved_header_size = 0;
    *proto = &local->proto;
    return 1;
}

/* ---- the dispatcher ------------------------------------------------------------ */

/* Releases a chain of messages that will not be delivered. */
static void drop_chain(struct plait_buffer_s *b)
{
    while (b) {
        struct plait_buffer_s *next = b->next;
        b->next = NULL;
        plait_buffer_t handle = b;
        plait_buffer_destroy(&handle);
        b = next;
    }
}

static void *dispatcher_main(void *)
{
    t_dispatcher = 1;
    pl_mutex_lock(&local_mutex);
    for (;;) {
        while (!handle_q_head && !stopping) {
            sleeping = 1;
            pl_cond_wait(&work_cond, &local_mutex);
            sleeping = 0;
        }
        if (!handle_q_head)
            break; /* stopping, and nothing is left */
        struct plait_buffer_s *b = handle_q_head;
        handle_q_head = b->next;
        if (!handle_q_head)
            handle_q_tail = NULL;
        b->next = NULL;
        handle_in_progress = 1;
        pl_mutex_unlock(&local_mutex);
        plait_buffer_t handle = b;
        _pl_buffer_dispatch(&handle);
        pl_mutex_lock(&local_mutex);
        handle_in_progress = 0;
        if (!handle_q_head)
            globus_cond_broadcast(&idle_cond);
    }
    exited = 1;
    globus_cond_broadcast(&idle_cond);
    pl_mutex_unlock(&local_mutex);
    return NULL;
}

/* Waits (local_mutex held) until the queue is empty and no message runs,
 * or the dispatcher left, or the deadline passed.  On the dispatcher itself
 * it does not wait: the message it runs is the caller. */
static void wait_idle(long long deadline)
{
    if (t_dispatcher)
        return;
    while (started && !exited && (handle_q_head || handle_in_progress))
        if (_pl_cond_wait_until(&idle_cond, &local_mutex, deadline) != 0)
            break;
}

/* ---- write ------------------------------------------------------------------------ */

static int local_send_rsr(struct plait_buffer_s *buffer)
{
    buffer->next = NULL;
    pl_mutex_lock(&local_mutex);
    if (!stopping && !started) {
        if (pthread_create(&dispatcher, NULL, dispatcher_main, NULL) == 0)
            started = 1;
    }
    if (stopping || !started) {
        pl_mutex_unlock(&local_mutex);
        drop_chain(buffer);
        return -1;
    }
    if (handle_q_tail)
        handle_q_tail->next = buffer;
    else
        handle_q_head = buffer;
    handle_q_tail = buffer;
    if (sleeping)
        globus_cond_signal(&work_cond);
    pl_mutex_unlock(&local_mutex);
    return 0;
}

static int local_send_rsr_outstanding(plait_proto_t *)
{
    pl_mutex_lock(&local_mutex);
    int outstanding = handle_in_progress || handle_q_head != NULL;
    pl_mutex_unlock(&local_mutex);
    return outstanding;
}

static int local_direct_info_size(void)
{
    return 0;
}

static int local_direct_get(plait_byte_t *dest, size_t n, int, plait_byte_t *source)
{
    memcpy(dest, source, n);
    return 0;
}

/* ---- shut down ---------------------------------------------------------------------- */

/* Deactivation, before the workers stop: the queued messages are
 * delivered (bounded), so that their threaded entries still reach a
 * worker. */
void _pl_pr_local_drain(long long limit_ms)
{
    long long deadline = _pl_clock_now_ms() + limit_ms;
    pl_mutex_lock(&local_mutex);
    wait_idle(deadline);
    pl_mutex_unlock(&local_mutex);
}

/* Lets the dispatcher deliver what is queued (bounded by the peer wait),
 * then ends it: joined when it left, else (still in a handler) detached.
 * What is still queued then is dropped, and so is every later send. */
static void local_shutdown(void)
{
    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    pl_mutex_lock(&local_mutex);
    wait_idle(deadline);
    stopping = 1;
    globus_cond_signal(&work_cond);
    while (started && !exited && !t_dispatcher)
        if (_pl_cond_wait_until(&idle_cond, &local_mutex, deadline) != 0)
            break;
    int join = started && exited;
    int detach = started && !exited;
    started = 0;
    struct plait_buffer_s *left = handle_q_head;
    handle_q_head = handle_q_tail = NULL;
    pl_mutex_unlock(&local_mutex);
    if (join)
        pthread_join(dispatcher, NULL);
    else if (detach)
        pthread_detach(dispatcher);
    drop_chain(left);
}

/* ---- function table ------------------------------------------------------------------ */

static plait_proto_funcs_t local_proto_funcs = {
    local_proto_type,
    local_init,
    local_shutdown,
    NULL, /* increment_reference_count */
    NULL, /* decrement_reference_count */
    NULL, /* get_my_mi_proto */
    local_construct_from_mi_proto,
    NULL, /* destroy_my_mi_proto */
    NULL, /* test_proto */
    local_send_rsr,
    local_send_rsr_outstanding,
    local_direct_info_size,
    local_direct_get,
};

void *_pl_pr_local_info(void)
{
    return &local_proto_funcs;
}
