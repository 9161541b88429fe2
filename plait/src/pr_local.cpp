/*
 * pr_local.cpp: the in-process protocol module.  Messages to endpoints of
 * this process go into one queue; the first sender that finds no dispatch
 * running dispatches the whole queue in order, releasing local_mutex around
 * each dispatch.  A handler that sends in-process only queues its message,
 * which follows once the handler has returned.
 */
#include "pl_internal.h"

#include <cstring>

/* ---- records ----------------------------------------------------------------- */

typedef struct local_proto_s {
    plait_proto_t proto;
} local_proto_t;

/* Made by local_init, live for the process. */
static pl_mutex_t local_mutex;
/* Guarded by local_mutex. */
static int handle_in_progress;
static struct plait_buffer_s *handle_q_head;
static struct plait_buffer_s *handle_q_tail;

/* ---- construct ---------------------------------------------------------------- */

static int local_proto_type(void)
{
    return PLAIT_PROTO_TYPE_LOCAL;
}

static int local_init(int *add_to_my_mi_proto)
{
    handle_in_progress = 0;
    handle_q_head = handle_q_tail = NULL;
    pl_mutex_init(&local_mutex, PL_RANK_MODULE, "local_mutex");
    *add_to_my_mi_proto = 1;
    return 0;
}

static int local_construct_from_mi_proto(plait_proto_t **proto, plait_mi_proto_t *, plait_byte_t *,
                                         int)
{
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

/* ---- write ------------------------------------------------------------------------ */

static int local_send_rsr(struct plait_buffer_s *buffer)
{
    buffer->next = NULL;
    pl_mutex_lock(&local_mutex);
    if (handle_q_tail)
        handle_q_tail->next = buffer;
    else
        handle_q_head = buffer;
    handle_q_tail = buffer;
    if (!handle_in_progress) {
        handle_in_progress = 1;
        while (handle_q_head) {
            struct plait_buffer_s *b = handle_q_head;
            handle_q_head = b->next;
            if (!handle_q_head)
                handle_q_tail = NULL;
            b->next = NULL;
            pl_mutex_unlock(&local_mutex);
            plait_buffer_t handle = b;
            _pl_buffer_dispatch(&handle);
            pl_mutex_lock(&local_mutex);
        }
        handle_in_progress = 0;
    }
    pl_mutex_unlock(&local_mutex);
    return 0;
}

static int local_send_rsr_outstanding(plait_proto_t *)
{
    pl_mutex_lock(&local_mutex);
    int outstanding = handle_in_progress;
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

static void local_shutdown(void)
{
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
