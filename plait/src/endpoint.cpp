/*
 * endpoint.cpp: endpoint attribute records, endpoints, their ids and the
 * table of live endpoints through which received messages find them.
 *
 * An endpoint's reference (the liba of a startpoint bound to it) is its id
 * as 4 big-endian bytes; ids are never reused.  The table counts the
 * references that dispatchers hold while a handler of the endpoint runs;
 * plait_endpoint_destroy unlists the endpoint and waits for them.  Table
 * entries are the runtime's: a dispatcher releases its reference by the
 * id, never through the endpoint record, and destroy always takes the
 * record out of its entry, so a caller may free the record as soon as
 * destroy returns (an entry still held is freed by its last release).
 */
#include "pl_internal.h"

#include <cstdlib>
#include <cstring>

/* ---- records ------------------------------------------------------------------ */

typedef struct endpoint_entry_s {
    struct endpoint_entry_s *next;
    struct plait_endpoint_s *endpoint; /* the caller's record; none once destroyed */
    unsigned long id;
    int references; /* held by dispatchers and threaded handlers */
    int unlisted;   /* destroy has begun: lookups pass it by */
} endpoint_entry_t;

enum { ENDPOINT_TABLE_SIZE = 256, HANDLER_FRAMES = 16 };

/* All guarded by endpoints_mutex; made by _pl_commlink_init, live for the
 * process.  next_endpoint_id starts at 1. */
static pl_mutex_t endpoints_mutex;
static globus_cond_t endpoints_cond;
static endpoint_entry_t *endpoint_table[ENDPOINT_TABLE_SIZE];
static unsigned long next_endpoint_id;

/* The ids of the endpoints whose handlers this thread is running,
 * innermost last. */
static thread_local unsigned long handler_frames[HANDLER_FRAMES];
static thread_local int n_handler_frames;

/* ---- attribute records ----------------------------------------------------------- */

int plait_endpointattr_init(plait_endpointattr_t *attr)
{
    if (!attr)
        return -1;
    attr->handler_table = NULL;
    attr->handler_table_size = 0;
    attr->unknown_handler = NULL;
    attr->unknown_handler_type = PLAIT_HANDLER_NON_THREADED;
    attr->transform_id = 0;
    attr->transform_attr = NULL;
    attr->proto_type = PLAIT_PROTO_TYPE_DEFAULT;
    attr->proto_info = NULL;
    attr->proto_info_size = 0;
    attr->context = _pl_context_current();
    attr->threaded_order = 0;
    attr->order_key = NULL;
    return 0;
}

int plait_endpointattr_destroy(plait_endpointattr_t *attr)
{
    if (!attr)
        return 0;
    free(attr->proto_info);
    attr->proto_info = NULL;
    attr->proto_info_size = 0;
    if (attr->transform_id && attr->transform_attr) {
        plait_transformattr_destroy(attr->transform_id, attr->transform_attr);
        attr->transform_attr = NULL;
    }
    return 0;
}

int plait_endpointattr_set_handler_table(plait_endpointattr_t *attr, plait_handler_entry_t *table,
                                         int size)
{
    if (!attr || !table || size < 0)
        return -1;
    attr->handler_table = table;
    attr->handler_table_size = size;
    return 0;
}

int plait_endpointattr_get_handler_table(plait_endpointattr_t *attr, plait_handler_entry_t **table,
                                         int *size)
{
    if (!attr)
        return -1;
    *table = attr->handler_table;
    *size = attr->handler_table_size;
    return 0;
}

int plait_endpointattr_set_unknown_handler(plait_endpointattr_t *attr,
                                           plait_unknown_handler_func_t handler, int type)
{
    if (!attr)
        return -1;
    attr->unknown_handler = handler;
    attr->unknown_handler_type = type;
    return 0;
}

int plait_endpointattr_get_unknown_handler(plait_endpointattr_t *attr,
                                           plait_unknown_handler_func_t *handler, int *type)
{
    if (!attr)
        return -1;
    *handler = attr->unknown_handler;
    *type = attr->unknown_handler_type;
    return 0;
}

int plait_endpointattr_set_transform(plait_endpointattr_t *attr, int id, void *info)
{
    if (!attr)
        return -1;
    attr->transform_id = id;
    attr->transform_attr = plait_transformattr_init(id, info);
    return 0;
}

int plait_endpointattr_get_transform(plait_endpointattr_t *attr, int *id, void **info)
{
    if (!attr)
        return -1;
    *id = attr->transform_id;
    plait_transformattr_get_info(attr->transform_id, attr->transform_attr, info);
    return 0;
}

int plait_endpointattr_set_protocol(plait_endpointattr_t *attr, int type, void *info, int size)
{
    if (!attr)
        return -1;
    if (!_pl_proto_check_type(type))
        return 1;
    attr->proto_type = type;
    free(attr->proto_info);
    attr->proto_info = NULL;
    attr->proto_info_size = 0;
    if (info && size > 0) {
        PL_MALLOC(attr->proto_info, (size_t)size, "plait_endpointattr_set_protocol()", "void *",
                                     "epattr->proto_info");
        memcpy(attr->proto_info, info, (size_t)size);
        attr->proto_info_size = size;
    }
    return 0;
}

int plait_endpointattr_get_protocol(plait_endpointattr_t *attr, int *type, void **info)
{
    if (!attr)
        return -1;
    *type = attr->proto_type;
    *info = attr->proto_info;
    return 0;
}

int plait_endpointattr_set_threaded_order(plait_endpointattr_t *attr, int in_order)
{
    if (!attr)
        return -1;
    attr->threaded_order = in_order ? 1 : 0;
    return 0;
}

int plait_endpointattr_set_order_key(plait_endpointattr_t *attr, plait_order_key_func_t order_key)
{
    if (!attr)
        return -1;
    attr->order_key = order_key;
    return 0;
}

/* ---- the table of live endpoints ---------------------------------------------------- */

void _pl_commlink_init(void)
{
    static int initialised;
    if (initialised)
        return; /* ids are never reused: the counter starts once */
    initialised = 1;
    pl_mutex_init(&endpoints_mutex, PL_RANK_ENDPOINTS, "endpoints_mutex");
    globus_cond_init(&endpoints_cond, NULL);
    memset(endpoint_table, 0, sizeof(endpoint_table));
    next_endpoint_id = 1;
    _pl_startpoint_init();
}

int _pl_commlink_new_process_params(void)
{
    return 0;
}

/* Caller holds endpoints_mutex. */
static endpoint_entry_t *find_entry(unsigned long id)
{
    endpoint_entry_t *e = endpoint_table[id % ENDPOINT_TABLE_SIZE];
    while (e && e->id != id)
        e = e->next;
    return e;
}

struct plait_endpoint_s *_pl_endpoint_lookup(unsigned long reference)
{
    struct plait_endpoint_s *endpoint = NULL;
    pl_mutex_lock(&endpoints_mutex);
    endpoint_entry_t *e = find_entry(reference);
    if (e && !e->unlisted) {
        e->references++;
        endpoint = e->endpoint;
    }
    pl_mutex_unlock(&endpoints_mutex);
    return endpoint;
}

/* Takes the entry out of its chain and frees it (endpoints_mutex held). */
static void entry_free(endpoint_entry_t *e)
{
    endpoint_entry_t **pp = &endpoint_table[e->id % ENDPOINT_TABLE_SIZE];
    while (*pp != e)
        pp = &(*pp)->next;
    *pp = e->next;
    free(e);
}

void _pl_endpoint_release(unsigned long reference)
{
    pl_mutex_lock(&endpoints_mutex);
    endpoint_entry_t *e = find_entry(reference);
    if (e && e->references > 0) {
        e->references--;
        if (e->unlisted && !e->endpoint && e->references == 0)
            entry_free(e); /* destroyed while this reference was held */
        else if (e->unlisted)
            globus_cond_broadcast(&endpoints_cond); /* destroy may be waiting */
    }
    pl_mutex_unlock(&endpoints_mutex);
}

void _pl_endpoint_handler_begin(struct plait_endpoint_s *endpoint)
{
    if (n_handler_frames < HANDLER_FRAMES)
        handler_frames[n_handler_frames] = (unsigned long)(unsigned int)endpoint->id;
    n_handler_frames++;
}

void _pl_endpoint_handler_end(void)
{
    n_handler_frames--;
}

/* References this thread holds on the endpoint through running handlers. */
static int own_references(unsigned long id)
{
    int n = 0;
    int depth = n_handler_frames < HANDLER_FRAMES ? n_handler_frames : HANDLER_FRAMES;
    for (int i = 0; i < depth; i++)
        if (handler_frames[i] == id)
            n++;
    return n;
}

/* ---- endpoints --------------------------------------------------------------------------- */

int plait_endpoint_init(struct plait_endpoint_s *endpoint, plait_endpointattr_t *attr)
{
    if (!endpoint || !attr)
        return -1;
    endpoint->handler_table = attr->handler_table;
    endpoint->handler_table_size = attr->handler_table_size;
    endpoint->unknown_handler = attr->unknown_handler;
    endpoint->unknown_handler_type = attr->unknown_handler_type;
    endpoint->transform_id = attr->transform_id;
    endpoint->transform_state = NULL;
    if (endpoint->transform_id != 0)
        endpoint->transform_state =
            plait_transformstate_init_on_endpoint(endpoint->transform_id, attr->transform_attr);
    /* The id comes first: a module that opens a socket for the endpoint
     * names its messages' receiver by it. */
    pl_mutex_lock(&endpoints_mutex);
    unsigned long id = next_endpoint_id++;
    pl_mutex_unlock(&endpoints_mutex);
    endpoint->id = (int)id;
    endpoint->proto_type = attr->proto_type;
    if (attr->proto_type == PLAIT_PROTO_TYPE_DEFAULT) {
        endpoint->mi_proto = _pl_my_mi_proto;
    } else {
        endpoint->mi_proto =
            _pl_mi_proto_create_for_proto_type(attr->proto_type, attr->proto_info, endpoint);
        if (!endpoint->mi_proto) {
            if (endpoint->transform_id != 0)
                plait_transformstate_destroy_on_endpoint(endpoint->transform_id,
                                                         endpoint->transform_state);
            endpoint->transform_state = NULL;
            return -1;
        }
    }
    endpoint->context = attr->context;
    endpoint->threaded_order = attr->threaded_order;
    endpoint->order_key = attr->order_key;
    endpoint->user_pointer = NULL;
    endpoint->word1 = NULL;
    endpoint->word2 = NULL;

    endpoint_entry_t *e;
    PL_MALLOC(e, sizeof(*e), "plait_endpoint_init()",
                                                        "endpoint_entry_t *", "entry");
    e->endpoint = endpoint;
    e->references = 0;
    e->unlisted = 0;
    pl_mutex_lock(&endpoints_mutex);
    e->id = id;
    e->next = endpoint_table[e->id % ENDPOINT_TABLE_SIZE];
    endpoint_table[e->id % ENDPOINT_TABLE_SIZE] = e;
    pl_mutex_unlock(&endpoints_mutex);
    return 0;
}

int plait_endpoint_destroy(struct plait_endpoint_s *endpoint)
{
    if (!endpoint)
        return -1;
    int result = 0;
    unsigned long id = (unsigned long)(unsigned int)endpoint->id;
    int own = own_references(id);
    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    pl_mutex_lock(&endpoints_mutex);
    endpoint_entry_t *e = find_entry(id);
    int listed = e && e->endpoint == endpoint;
    if (listed)
        e->unlisted = 1;
    pl_mutex_unlock(&endpoints_mutex);
    /* Its messages that wait for a worker are dropped: they hold
     * references that would otherwise keep destroy waiting. */
    if (listed)
        _pl_pool_purge(id);
    pl_mutex_lock(&endpoints_mutex);
    e = listed ? find_entry(id) : NULL;
    if (e) {
        while (e->references > own)
            if (_pl_cond_wait_until(&endpoints_cond, &endpoints_mutex, deadline) != 0 &&
                e->references > own) {
                result = -1; /* handlers of another thread still run */
                break;
            }
        /* Whatever the wait gave, the table lets go of the caller's record;
         * references still held (this thread's handlers, or ones that
         * outlived the wait) free the entry at their last release. */
        e->endpoint = NULL;
        if (e->references == 0)
            entry_free(e);
    }
    pl_mutex_unlock(&endpoints_mutex);

    if (endpoint->transform_id != 0)
        plait_transformstate_destroy_on_endpoint(endpoint->transform_id,
                                                 endpoint->transform_state);
    endpoint->transform_state = NULL;
    if (endpoint->proto_type != PLAIT_PROTO_TYPE_DEFAULT && endpoint->mi_proto) {
        if (_pl_mi_proto_destroy_for_proto_type(endpoint, endpoint->mi_proto) != 0)
            result = -1;
        /* The endpoint's own reference: startpoints made from it keep the
         * record, the last frees it. */
        _pl_mi_proto_destroy(endpoint->mi_proto);
        endpoint->mi_proto = NULL;
    }
    return result;
}

void plait_endpoint_set_user_pointer(struct plait_endpoint_s *endpoint, void *pointer)
{
    endpoint->user_pointer = pointer;
}

void *plait_endpoint_get_user_pointer(struct plait_endpoint_s *endpoint)
{
    return endpoint->user_pointer;
}

int plait_endpoint_string(struct plait_endpoint_s *endpoint, char *text, int size)
{
    if (!endpoint)
        return -1;
    if (!text)
        return -2;
    if (size < 0)
        return -3;
    return 0;
}

int plait_endpointstate_get_transform(struct plait_endpoint_s *endpoint, void *info)
{
    if (!endpoint || endpoint->transform_id == 0)
        return -1;
    plait_endpoint_info(endpoint->transform_id, endpoint->transform_state, info);
    return 0;
}
