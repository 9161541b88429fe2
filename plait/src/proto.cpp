/*
 * proto.cpp: the list of protocol modules, multi-protocol descriptors and
 * the process-wide table in which identical descriptors share one record
 * and one protocol object.
 *
 * Descriptor bytes (big-endian whatever the sender's format):
 *   process id (4), host name and NUL, then entries of
 *   {type (2), data size d (2), d bytes of module data}.
 */
#include "pl_internal.h"
#include "plait_bytes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* ---- records ----------------------------------------------------------------- */

typedef struct proto_module_list_s {
    plait_proto_funcs_t *funcs;
    char *name;
    int type;
    int mi_proto_size;           /* 0: contributes no entry */
    plait_byte_t *mi_proto_array; /* owned, kept for the process */
    int add_to_my_mi_proto;
    struct proto_module_list_s *next;
} proto_module_list_t;

enum { MI_PROTO_TABLE_SIZE = 1021 };

/* Built by _pl_proto_init on the activating thread, read-only afterwards. */
static proto_module_list_t *proto_module_list_head;
static proto_module_list_t *proto_module_list_tail;
static char *no_pr_list;

/* Guarded by mi_proto_table_mutex, as are the proto, holders, startpoints,
 * retired and next members of every descriptor record.  Records in the
 * table live for the process; a descriptor that no loaded module can use is
 * not entered (its startpoints hold it and the last one frees it), so
 * hostile peers cannot grow the table with unusable descriptors.
 * A table record whose protocol object has failed (a TCP connection with a
 * recorded fault) is retired when its descriptor arrives again: taken out
 * of the table onto retired_records, where its startpoints keep answering
 * the fault, while the new startpoint gets a new record and a new
 * connection.  A peer's descriptor read after its connection failed thus
 * reaches the peer as it is now, and what was held before still tells of
 * the failure.  The last startpoint of a retired record frees it. */
static plait_mi_proto_t *mi_proto_table[MI_PROTO_TABLE_SIZE];
static plait_mi_proto_t *retired_records;
static pl_mutex_t mi_proto_table_mutex;
/* The records made for single endpoints (not in the table) alive: each is
 * counted by holders (its endpoint and every startpoint made from it) and
 * freed by the last (mi_proto_table_mutex). */
static int endpoint_records;

plait_mi_proto_t *_pl_my_mi_proto;
plait_proto_t *_pl_local_proto;

/* ---- descriptor bytes ---------------------------------------------------------- */

plait_mi_proto_t *_pl_mi_proto_create(int size, plait_byte_t *array, plait_proto_t *proto)
{
    if (size < 0)
        size = 0;
    plait_mi_proto_t *mi;
    PL_MALLOC(mi,
        sizeof(plait_mi_proto_t) + (size_t)size, "_pl_mi_proto_create()", "plait_mi_proto_t *",
        "new_mi_proto");
    mi->proto = proto;
    mi->next = NULL;
    mi->size = size;
    mi->array = (plait_byte_t *)(mi + 1);
    mi->holders = 0;
    mi->endpoint_record = 0;
    mi->startpoints = 0;
    mi->retired = 0;
    if (array)
        memcpy(mi->array, array, (size_t)size);
    return mi;
}

/* Offset of the first entry, or -1 when the host name has no NUL inside. */
static int entries_offset(const plait_byte_t *array, int size)
{
    if (size < 5)
        return -1;
    const void *nul = memchr(array + 4, 0, (size_t)(size - 4));
    if (!nul)
        return -1;
    return (int)((const plait_byte_t *)nul - array) + 1;
}

/* The whole entry at *off: answers 1 with its type, bytes and length and
 * moves *off past it, or 0 at the end or at an entry cut short. */
static int next_entry(plait_byte_t *array, int size, int *off, int *type, plait_byte_t **entry,
                      int *entry_size)
{
    if (size - *off < 4)
        return 0;
    int d = (int)plait_get_be(array + *off + 2, 2);
    if (size - *off - 4 < d)
        return 0;
    *type = (int)plait_get_be(array + *off, 2);
    *entry = array + *off + 4;
    *entry_size = d;
    *off += 4 + d;
    return 1;
}

int _pl_mi_proto_well_formed(const plait_byte_t *array, int size)
{
    int off = entries_offset(array, size);
    if (off < 0)
        return 0;
    int type, d;
    plait_byte_t *entry;
    while (next_entry((plait_byte_t *)array, size, &off, &type, &entry, &d)) {
    }
    return off == size;
}

/* Writes process id, host name and one entry per module into mi. */
static void write_mi_proto(plait_mi_proto_t *mi, proto_module_list_t *only, int type,
                           plait_byte_t *entry, int entry_size)
{
    plait_byte_t *p = mi->array;
    plait_put_be(p, (unsigned long)(unsigned int)globus_libc_getpid(), 4);
    p += 4;
    size_t n = strlen(_pl_my_hostname) + 1;
    memcpy(p, _pl_my_hostname, n);
    p += n;
    if (only) {
        if (entry) {
            plait_put_be(p, (unsigned long)type, 2);
            plait_put_be(p + 2, (unsigned long)entry_size, 2);
            memcpy(p + 4, entry, (size_t)entry_size);
        }
        return;
    }
    for (proto_module_list_t *m = proto_module_list_head; m; m = m->next) {
        if (m->mi_proto_size <= 0)
            continue;
        plait_put_be(p, (unsigned long)m->type, 2);
        plait_put_be(p + 2, (unsigned long)m->mi_proto_size, 2);
        memcpy(p + 4, m->mi_proto_array, (size_t)m->mi_proto_size);
        p += 4 + m->mi_proto_size;
    }
}

/* ---- module list and own descriptor --------------------------------------------- */

static void append_module(plait_proto_funcs_t *funcs, const char *name)
{
    proto_module_list_t *m;
    PL_MALLOC(m,
        sizeof(*m), "_pl_proto_init()", "proto_module_list_t *", "__p");
    m->funcs = funcs;
    m->name = _pl_copy_string(name);
    m->type = funcs->proto_type();
    m->mi_proto_size = 0;
    m->mi_proto_array = NULL;
    m->add_to_my_mi_proto = 0;
    m->next = NULL;
    if (proto_module_list_tail)
        proto_module_list_tail->next = m;
    else
        proto_module_list_head = m;
    proto_module_list_tail = m;
}

/* 1 when name is one of the colon-separated names in list. */
static int in_list(const char *list, const char *name)
{
    size_t n = strlen(name);
    while (list && *list) {
        const char *colon = strchr(list, ':');
        size_t len = colon ? (size_t)(colon - list) : strlen(list);
        if (len == n && strncmp(list, name, n) == 0)
            return 1;
        list = colon ? colon + 1 : NULL;
    }
    return 0;
}

int _pl_proto_init(const struct plait_module_list_s *module_list)
{
    if (_pl_my_mi_proto)
        return 0; /* the module list and own descriptor are made once */
    no_pr_list = NULL; /* the runtime is given no options */
    proto_module_list_head = proto_module_list_tail = NULL;
    append_module((plait_proto_funcs_t *)_pl_pr_local_info(), "local");
    for (const plait_module_list_t *row = module_list; row && row->family_name; row++) {
        if (strcmp(row->family_name, "protocols") != 0 || in_list(no_pr_list, row->module_name))
            continue;
        append_module((plait_proto_funcs_t *)row->info_func(), row->module_name);
    }
    for (proto_module_list_t *m = proto_module_list_head; m; m = m->next)
        m->funcs->init(&m->add_to_my_mi_proto);

    plait_proto_t *local = NULL;
    proto_module_list_head->funcs->construct_from_mi_proto(&local, NULL, NULL, 0);
    _pl_local_proto = local;

    memset(mi_proto_table, 0, sizeof(mi_proto_table));
    pl_mutex_init(&mi_proto_table_mutex, PL_RANK_PROTO_TABLE, "mi_proto_table_mutex");

    int size = 4 + (int)strlen(_pl_my_hostname) + 1;
    for (proto_module_list_t *m = proto_module_list_head; m; m = m->next) {
        if (!m->add_to_my_mi_proto || !m->funcs->get_my_mi_proto)
            continue;
        plait_byte_t *array = NULL;
        int n = 0;
        if (m->funcs->get_my_mi_proto(&array, &n, NULL, NULL) == 0 && n > 0 && n <= 0xffff) {
            m->mi_proto_array = array;
            m->mi_proto_size = n;
            size += 4 + n;
        } else {
            free(array);
            m->mi_proto_size = 0;
        }
    }
    _pl_my_mi_proto = _pl_mi_proto_create(size, NULL, _pl_local_proto);
    write_mi_proto(_pl_my_mi_proto, NULL, 0, NULL, 0);
    _pl_my_mi_proto = _pl_mi_proto_table_insert(_pl_my_mi_proto);
    return 0;
}

void _pl_proto_shutdown(void)
{
    for (proto_module_list_t *m = proto_module_list_head; m; m = m->next)
        if (m->funcs->shutdown)
            m->funcs->shutdown();
}

int _pl_proto_check_type(int type)
{
    for (proto_module_list_t *m = proto_module_list_head; m; m = m->next)
        if (m->type == type)
            return 1;
    return 0;
}

/* ---- the descriptor table ------------------------------------------------------- */

static unsigned int mi_proto_array_hash(const plait_byte_t *array, int size)
{
    unsigned int h = 0;
    for (int i = 0; i < size; i++)
        h = 2 * h + array[i];
    return h % MI_PROTO_TABLE_SIZE;
}

int _pl_mi_proto_same_process(const plait_mi_proto_t *a, const plait_mi_proto_t *b)
{
    if (a->size < 4 || b->size < 4 || memcmp(a->array, b->array, 4) != 0)
        return 0;
    if (a->size < 5 || b->size < 5)
        return a->size == b->size;
    size_t la = strnlen((const char *)a->array + 4, (size_t)(a->size - 4));
    size_t lb = strnlen((const char *)b->array + 4, (size_t)(b->size - 4));
    return la == lb && memcmp(a->array + 4, b->array + 4, la) == 0;
}

/* Offers the entries to the loaded modules (caller holds the table mutex). */
static void instantiate(plait_mi_proto_t *mi)
{
    int off = entries_offset(mi->array, mi->size);
    if (off < 0)
        return;
    int type, d;
    plait_byte_t *entry;
    while (next_entry(mi->array, mi->size, &off, &type, &entry, &d)) {
        for (proto_module_list_t *m = proto_module_list_head; m; m = m->next) {
            if (m->type != type)
                continue;
            plait_proto_t *proto = NULL;
            if (m->funcs->construct_from_mi_proto(&proto, mi, entry, d)) {
                mi->proto = proto ? proto : _pl_local_proto;
                return;
            }
        }
    }
}

void _pl_mi_proto_instantiate(plait_mi_proto_t *mi_proto)
{
    pl_mutex_lock(&mi_proto_table_mutex);
    if (!mi_proto->proto)
        instantiate(mi_proto);
    pl_mutex_unlock(&mi_proto_table_mutex);
}

/* Whether a protocol object has failed: its connection recorded a fault,
 * which every send over it answers from then on. */
static int proto_failed(plait_proto_t *proto)
{
    return proto && proto->funcs->test_proto && proto->funcs->test_proto(proto) != 0;
}

/* Takes a table record out of its bucket: onto the retired list while
 * startpoints name it, else it is freed (table mutex held). */
static void retire(plait_mi_proto_t **slot)
{
    plait_mi_proto_t *record = *slot;
    *slot = record->next;
    if (record->startpoints == 0) {
        free(record);
        return;
    }
    record->retired = 1;
    record->next = retired_records;
    retired_records = record;
}

plait_mi_proto_t *_pl_mi_proto_table_insert(plait_mi_proto_t *mi_proto)
{
    unsigned int bucket = mi_proto_array_hash(mi_proto->array, mi_proto->size);
    plait_mi_proto_t *result = mi_proto;
    pl_mutex_lock(&mi_proto_table_mutex);
    plait_mi_proto_t **slot = &mi_proto_table[bucket];
    while (*slot && !((*slot)->size == mi_proto->size &&
                      memcmp((*slot)->array, mi_proto->array, (size_t)(*slot)->size) == 0))
        slot = &(*slot)->next;
    plait_mi_proto_t *match = *slot;
    if (match && proto_failed(match->proto)) {
        /* Its connection failed: the descriptor read now gets a new one. */
        retire(slot);
        match = NULL;
    }
    if (match) {
        if (match->proto) {
            if (match->proto->funcs->increment_reference_count)
                match->proto->funcs->increment_reference_count(match->proto);
        } else {
            instantiate(match);
        }
        match->startpoints++;
        result = match;
    } else {
        if (!mi_proto->proto)
            instantiate(mi_proto);
        if (mi_proto->proto) {
            mi_proto->next = mi_proto_table[bucket];
            mi_proto_table[bucket] = mi_proto;
            mi_proto->startpoints = 1; /* the caller's startpoint */
        } else {
            mi_proto->holders = 1; /* the caller's startpoint */
        }
    }
    pl_mutex_unlock(&mi_proto_table_mutex);
    if (result != mi_proto)
        free(mi_proto);
    return result;
}

/* A record of the table (or retired from it): its startpoints are counted
 * in startpoints, not holders. */
static int table_record(const plait_mi_proto_t *mi_proto)
{
    return mi_proto->holders == 0 && !mi_proto->endpoint_record;
}

void _pl_mi_proto_reference(plait_mi_proto_t *mi_proto)
{
    if (!mi_proto)
        return;
    pl_mutex_lock(&mi_proto_table_mutex);
    plait_proto_t *proto = mi_proto->proto;
    if (mi_proto->holders > 0)
        mi_proto->holders++;
    else if (table_record(mi_proto))
        mi_proto->startpoints++;
    /* An endpoint's record counts its holders and its protocol object. */
    if ((mi_proto->holders == 0 || mi_proto->endpoint_record) && proto &&
        proto->funcs->increment_reference_count)
        proto->funcs->increment_reference_count(proto);
    pl_mutex_unlock(&mi_proto_table_mutex);
}

/* Records that differ only in the process id share one object (TCP keeps
 * one connection per host and port): once it is released, none of them
 * may point at it (table mutex held). */
static void forget_proto(plait_mi_proto_t *mi_proto, plait_proto_t *proto)
{
    mi_proto->proto = NULL;
    for (int bucket = 0; bucket < MI_PROTO_TABLE_SIZE; bucket++)
        for (plait_mi_proto_t *r = mi_proto_table[bucket]; r; r = r->next)
            if (r->proto == proto)
                r->proto = NULL;
    for (plait_mi_proto_t *r = retired_records; r; r = r->next)
        if (r->proto == proto)
            r->proto = NULL;
}

/* Takes a retired record off the retired list (table mutex held). */
static void unlist_retired(plait_mi_proto_t *mi_proto)
{
    plait_mi_proto_t **slot = &retired_records;
    while (*slot && *slot != mi_proto)
        slot = &(*slot)->next;
    if (*slot)
        *slot = mi_proto->next;
    mi_proto->next = NULL;
}

void _pl_mi_proto_destroy(plait_mi_proto_t *mi_proto)
{
    if (!mi_proto)
        return;
    int last_holder = 0;
    pl_mutex_lock(&mi_proto_table_mutex);
    plait_proto_t *proto = mi_proto->proto;
    if ((mi_proto->holders == 0 || mi_proto->endpoint_record) && proto &&
        proto->funcs->decrement_reference_count && proto->funcs->decrement_reference_count(proto))
        forget_proto(mi_proto, proto);
    if (mi_proto->holders > 0) {
        last_holder = --mi_proto->holders == 0;
        if (last_holder && mi_proto->endpoint_record)
            endpoint_records--;
    } else if (table_record(mi_proto) && mi_proto->startpoints > 0) {
        last_holder = --mi_proto->startpoints == 0 && mi_proto->retired;
        if (last_holder)
            unlist_retired(mi_proto);
    }
    pl_mutex_unlock(&mi_proto_table_mutex);
    if (last_holder)
        free(mi_proto);
}

int _pl_mi_proto_endpoint_record_count(void)
{
    pl_mutex_lock(&mi_proto_table_mutex);
    int n = endpoint_records;
    pl_mutex_unlock(&mi_proto_table_mutex);
    return n;
}

int _pl_mi_proto_table_count(void)
{
    int n = 0;
    pl_mutex_lock(&mi_proto_table_mutex);
    for (int bucket = 0; bucket < MI_PROTO_TABLE_SIZE; bucket++)
        for (plait_mi_proto_t *r = mi_proto_table[bucket]; r; r = r->next)
            n++;
    pl_mutex_unlock(&mi_proto_table_mutex);
    return n;
}

int _pl_mi_proto_retired_count(void)
{
    int n = 0;
    pl_mutex_lock(&mi_proto_table_mutex);
    for (plait_mi_proto_t *r = retired_records; r; r = r->next)
        n++;
    pl_mutex_unlock(&mi_proto_table_mutex);
    return n;
}

plait_proto_t *_pl_mi_proto_get_proto(plait_mi_proto_t *mi_proto)
{
    pl_mutex_lock(&mi_proto_table_mutex);
    plait_proto_t *proto = mi_proto->proto;
    pl_mutex_unlock(&mi_proto_table_mutex);
    return proto;
}

/* ---- descriptors of single endpoints --------------------------------------------- */

plait_mi_proto_t *_pl_mi_proto_create_for_proto_type(int type, void *proto_info,
                                                     struct plait_endpoint_s *endpoint)
{
    int size = 4 + (int)strlen(_pl_my_hostname) + 1;
    proto_module_list_t *m = proto_module_list_head;
    while (m && !(m->type == type && m->funcs->get_my_mi_proto))
        m = m->next;
    plait_byte_t *entry = NULL;
    int entry_size = 0;
    if (m) {
        if (m->funcs->get_my_mi_proto(&entry, &entry_size, proto_info, endpoint) != 0 ||
            entry_size < 0 || entry_size > 0xffff) {
            free(entry);
            return NULL;
        }
        size += 4 + entry_size;
    }
    plait_mi_proto_t *mi = _pl_mi_proto_create(size, NULL, NULL);
    write_mi_proto(mi, m ? m : proto_module_list_head, type, m ? entry : NULL, entry_size);
    free(entry);
    pl_mutex_lock(&mi_proto_table_mutex);
    if (!mi->proto)
        instantiate(mi);
    mi->holders = 1; /* the endpoint's; plait_endpoint_destroy gives it back */
    mi->endpoint_record = 1;
    endpoint_records++;
    pl_mutex_unlock(&mi_proto_table_mutex);
    return mi;
}

int _pl_mi_proto_destroy_for_proto_type(struct plait_endpoint_s *endpoint,
                                        plait_mi_proto_t *mi_proto)
{
    int result = 0;
    int off = entries_offset(mi_proto->array, mi_proto->size);
    if (off < 0)
        return 0;
    int type, d;
    plait_byte_t *entry;
    while (next_entry(mi_proto->array, mi_proto->size, &off, &type, &entry, &d)) {
        for (proto_module_list_t *m = proto_module_list_head; m; m = m->next) {
            if (m->type == type && m->funcs->destroy_my_mi_proto) {
                if (m->funcs->destroy_my_mi_proto(endpoint, entry, d))
                    result = -1;
                break;
            }
        }
    }
    return result;
}

/* ---- connection health -------------------------------------------------------------- */

int plait_startpoint_test(struct plait_startpoint_s *startpoint)
{
    if (!startpoint || !startpoint->mi_proto)
        return 0;
    plait_proto_t *proto = _pl_mi_proto_get_proto(startpoint->mi_proto);
    if (!proto || !proto->funcs->test_proto)
        return 0;
    return proto->funcs->test_proto(proto);
}

int plait_startpoint_flush(struct plait_startpoint_s *startpoint)
{
    if (!startpoint || !startpoint->mi_proto)
        return 0;
    plait_proto_t *proto = _pl_mi_proto_get_proto(startpoint->mi_proto);
    if (!proto)
        return 0;
    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    do {
        globus_poll_nonblocking();
        if (_pl_clock_now_ms() >= deadline)
            return -1;
    } while (proto->funcs->send_rsr_outstanding(proto));
    return 0;
}

int _pl_proto_new_process_params(char *buffer, int size)
{
    if (!no_pr_list)
        return 0;
    int n = snprintf(buffer, (size_t)(size > 0 ? size : 0), "-no_pr %s ", no_pr_list);
    if (n < 0 || n >= size)
        _pl_fatal("_pl_proto_new_process_params(): Internal error: Not enough room in buffer for "
                  "arguments\n");
    return n;
}

/* ---- a startpoint handed to a child process ------------------------------------------ */

int _pl_proto_get_creator_sp_params(char *buffer, int size, struct plait_startpoint_s *startpoint)
{
    int form = plait_sizeof_startpoint(startpoint, 1);
    int n = 1 + form;
    plait_byte_t *sp_bytes;
    PL_MALLOC(sp_bytes, (size_t)n, "_pl_proto_get_creator_sp_params()", "plait_byte_t *",
              "sp_bytes");
    sp_bytes[0] = PLAIT_DC_FORMAT_MINE;
    plait_byte_t *cursor = sp_bytes + 1;
    plait_user_put_startpoint_transfer(&cursor, startpoint, 1);
    int needed = 1 + (int)strlen("nf_pl_sp") + 1 + 2 * n + 1;
    if (!buffer || needed >= size)
        _pl_fatal("_pl_proto_get_creator_sp_params(): Internal error: Buffer not big enough for "
                  "arguments\n");
    int written = snprintf(buffer, (size_t)size, "-%s ", "nf_pl_sp");
    _pl_hex_encode_byte_array(sp_bytes, n, buffer + written);
    written += 2 * n;
    buffer[written++] = ' ';
    buffer[written] = '\0';
    free(sp_bytes);
    return written;
}

int _pl_proto_construct_creator_sp(struct plait_startpoint_s *startpoint)
{
    char *text = plait_option_find("nf_pl_sp");
    if (!text)
        _pl_fatal("_pl_proto_construct_creator_sp(): Internal error: Expected a -nf_pl_sp "
                  "argument.\n");
    int n = (int)(strlen(text) / 2);
    plait_byte_t *sp_bytes;
    PL_MALLOC(sp_bytes, (size_t)n + 1, "_pl_proto_construct_creator_sp()", "plait_byte_t *",
              "sp_bytes");
    _pl_hex_decode_byte_array(text, n, sp_bytes);
    int result = -1;
    if (n > 0 && sp_bytes[0] < PLAIT_DC_N_FORMATS) {
        plait_byte_t *cursor = sp_bytes + 1;
        result = _pl_startpoint_get_bounded(&cursor, sp_bytes + n, startpoint, 1, sp_bytes[0]);
    } else {
        plait_startpoint_set_null(startpoint);
    }
    free(sp_bytes);
    return result;
}
