/*
 * startpoint.cpp: startpoints, their transfer form and the startpoint-copy
 * service (handler id -1).
 *
 * Transfer form of one startpoint, each field in the writer's format:
 *   null flag (int: 1 null, 0 not); when not null: endpoint id (u_long),
 *   copy-locally, destroy-locally and transform id (a byte each), liba
 *   length L (int, 0 to 255), L liba bytes, descriptor size D (int, at
 *   least 5), D descriptor bytes, and the transform's state when the
 *   transform id is not 0.
 */
#include "pl_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* ---- records -------------------------------------------------------------------- */

/* One copy by request: the caller waits until the reply handler has read
 * the startpoint into dest. */
typedef struct copy_wait_s {
    pl_mutex_t mutex;
    globus_cond_t cond;
    int done;
    struct plait_startpoint_s *dest;
} copy_wait_t;

static void startpoint_copy_reply_handler(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer,
                                          int called_inline);
static void startpoint_destroy_and_notify_reply_handler(struct plait_endpoint_s *,
                                                        plait_buffer_t *, int)
{
}

/* Made by _pl_commlink_init, read-only afterwards, live for the process. */
static plait_handler_entry_t startpoint_copy_handlers[1] = {
    {PLAIT_HANDLER_THREADED, startpoint_copy_reply_handler}};
static plait_handler_entry_t startpoint_destroy_and_notify_handlers[1] = {
    {PLAIT_HANDLER_NON_THREADED, startpoint_destroy_and_notify_reply_handler}};
static plait_endpointattr_t StartpointCopyEpAttr;
static plait_endpointattr_t StartpointDestroyandNotifyEpAttr;

// Fills the two endpoint attribute records that endpoints for copy replies and destroy notices
// start from. It must run before any copy by request, because copy_by_request takes
// StartpointCopyEpAttr by value and uses it at once.
void _pl_startpoint_init(void)
{
    plait_endpointattr_init(&StartpointCopyEpAttr);
    plait_endpointattr_set_handler_table(&StartpointCopyEpAttr, startpoint_copy_handlers, 1);
    plait_endpointattr_init(&StartpointDestroyandNotifyEpAttr);
    plait_endpointattr_set_handler_table(&StartpointDestroyandNotifyEpAttr,
                                         startpoint_destroy_and_notify_handlers, 1);
}

/* ---- bind, copy, destroy -------------------------------------------------------------- */

static plait_byte_t *liba_bytes(struct plait_startpoint_s *sp)
{
    // The liba lives either in the startpoint's inline array or in a heap block, as liba_is_inline
    // says; every reader of the bytes goes through here.
    return sp->liba_is_inline ? sp->liba.array : sp->liba.pointer;
}

// Makes startpoint refer to a local endpoint: it takes a reference on the endpoint's proto record
// and stores the endpoint id in the liba in this process's own format. Returns -1 on a null
// argument and 0 otherwise.
int plait_startpoint_bind(struct plait_startpoint_s *startpoint, struct plait_endpoint_s *endpoint)
{
    if (!startpoint || !endpoint)
        return -1;
    startpoint->mi_proto = endpoint->mi_proto;
    _pl_mi_proto_reference(endpoint->mi_proto); /* destroying the startpoint gives it back */
    // Casting to unsigned int first zero-extends the id into the unsigned long, so a negative int
    // id never becomes a sign-extended long.
    startpoint->endpoint_id = (unsigned long)(unsigned int)endpoint->id;
    // Only the low byte is kept, because the transfer form carries the transform id as a single
    // byte.
    startpoint->transform_id = (unsigned int)endpoint->transform_id & 0xff;
    if (endpoint->transform_id != 0) {
        // Both flags start at 1, so they stay set unless the transform module clears them.
        int copy_locally = 1, destroy_locally = 1;
        startpoint->transform_state = plait_transformstate_init_on_startpoint(
            endpoint->transform_id, endpoint->transform_state, &copy_locally, &destroy_locally);
        startpoint->copy_locally = copy_locally ? 1 : 0;
        startpoint->destroy_locally = destroy_locally ? 1 : 0;
    } else {
        startpoint->transform_state = NULL;
        startpoint->copy_locally = 1;
        startpoint->destroy_locally = 1;
    }
    startpoint->liba_is_inline = 1;
    startpoint->liba_size = 4;
    plait_byte_t *p = startpoint->liba.array;
    unsigned int ref = (unsigned int)endpoint->id;
    // Writes the endpoint id as an unsigned int in this process's format;
    // plait_startpoint_get_endpoint reads it back with PLAIT_DC_FORMAT_MINE, so the two must keep
    // the same column type.
    _pl_dc_put(PLAIT_DC_COLUMN_U_INT, &p, &ref, 1);
    return 0;
}

// Asks the process that owns the source endpoint for a fresh startpoint. It binds a temporary
// reply endpoint, sends a startpoint to it over handler -1, and waits up to PL_PEER_WAIT_MS for
// the reply handler to fill dest. Returns 0 if the reply came and -1 on timeout or failed setup.
static int copy_by_request(struct plait_startpoint_s *dest, struct plait_startpoint_s *source)
{
    copy_wait_t wait;
    pl_mutex_init(&wait.mutex, PL_RANK_COPY_WAIT, "copy_wait");
    globus_cond_init(&wait.cond, NULL);
    wait.done = 0;
    wait.dest = dest;
    // dest is nulled first, so it reads as null if no reply arrives in time.
    plait_startpoint_set_null(dest);

    struct plait_endpoint_s reply_ep;
    // The attribute is copied per call so that setting the context leaves the shared
    // StartpointCopyEpAttr unchanged.
    plait_endpointattr_t attr = StartpointCopyEpAttr;
    attr.context = _pl_context_current();
    if (plait_endpoint_init(&reply_ep, &attr) != 0) {
        pl_mutex_destroy(&wait.mutex);
        globus_cond_destroy(&wait.cond);
        return -1;
    }
    plait_endpoint_set_user_pointer(&reply_ep, &wait);
    struct plait_startpoint_s reply_sp;
    plait_startpoint_bind(&reply_sp, &reply_ep);
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, plait_sizeof_startpoint(&reply_sp, 1), 0);
    // Writing the startpoint into the buffer also destroys reply_sp, so nothing else needs to
    // release it.
    plait_put_startpoint_transfer(&buffer, &reply_sp, 1);
    // Handler -1 reaches _pl_startpoint_copy_handler in the source's process. That handler replies
    // with handler 0, and the reply endpoint's table holds one entry:
    // startpoint_copy_reply_handler.
    plait_send_rsr(&buffer, source, -1, 1, 0);

    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    pl_mutex_lock(&wait.mutex);
    // The loop re-checks done after every wakeup. It leaves on a timeout only if done is still 0,
    // so a reply that lands just at the deadline still counts.
    while (!wait.done)
        if (_pl_cond_wait_until(&wait.cond, &wait.mutex, deadline) != 0 && !wait.done)
            break;
    pl_mutex_unlock(&wait.mutex);
    /* after this no reply handler can reach the wait record */
    plait_endpoint_destroy(&reply_ep);
    // done is read after the endpoint is destroyed, when no handler can change it any more.
    int done = wait.done;
    pl_mutex_destroy(&wait.mutex);
    globus_cond_destroy(&wait.cond);
    return done ? 0 : -1;
}

// Copies a startpoint. A null source gives a null dest and returns 0. A source with copy_locally
// cleared is copied by asking its process. Any other source is copied field by field, taking a new
// proto reference and its own liba storage.
int plait_startpoint_copy(struct plait_startpoint_s *dest, struct plait_startpoint_s *source)
{
    if (!dest || !source)
        return -1;
    if (!source->mi_proto) {
        plait_startpoint_set_null(dest);
        return 0;
    }
    if (!source->copy_locally)
        return copy_by_request(dest, source);
    dest->endpoint_id = source->endpoint_id;
    dest->copy_locally = source->copy_locally;
    dest->destroy_locally = source->destroy_locally;
    dest->transform_id = source->transform_id;
    // The transform module makes the state copy, so dest never shares source's state.
    dest->transform_state = source->transform_id != 0
                                ? plait_transformstate_copy(source->transform_id,
                                                            source->transform_state)
                                : NULL;
    dest->liba_size = source->liba_size;
    dest->liba_is_inline = source->liba_is_inline;
    if (source->liba_is_inline) {
        // The whole inline array is copied regardless of liba_size, which keeps dest's inline
        // bytes identical to source's.
        memcpy(dest->liba.array, source->liba.array, sizeof(dest->liba.array));
    } else {
        // A heap liba gets its own block in dest, so destroying either startpoint frees only its
        // own bytes.
        PL_MALLOC(dest->liba.pointer,
            source->liba_size, "plait_startpoint_copy()", "plait_byte_t *", "dest_sp->liba.pointer");
        memcpy(dest->liba.pointer, source->liba.pointer, source->liba_size);
    }
    dest->mi_proto = source->mi_proto;
    _pl_mi_proto_reference(dest->mi_proto);
    return 0;
}

// Releases what a non-null startpoint holds: transform state, proto reference and heap liba. The
// fields are then reset, so a second destroy finds mi_proto null and returns 0 without freeing
// again.
int plait_startpoint_destroy(struct plait_startpoint_s *startpoint)
{
    if (!startpoint)
        return -1;
    if (!startpoint->mi_proto)
        return 0;
    if (startpoint->transform_id != 0)
        plait_transformstate_destroy_on_startpoint(startpoint->transform_id,
                                                   startpoint->transform_state);
    startpoint->transform_state = NULL;
    _pl_mi_proto_destroy(startpoint->mi_proto);
    if (!startpoint->liba_is_inline)
        free(startpoint->liba.pointer);
    startpoint->liba_is_inline = 1;
    startpoint->liba_size = 0;
    startpoint->mi_proto = NULL;
    return 0;
}

int plait_startpoint_destroy_and_notify(struct plait_startpoint_s *startpoint)
{
    if (!startpoint)
        return -1;
    plait_startpoint_destroy(startpoint);
    return 0;
}

void plait_startpoint_set_null(struct plait_startpoint_s *startpoint)
{
    // Only mi_proto is cleared; nothing the startpoint held is released, so calling this on a live
    // startpoint leaks its reference and liba.
    if (startpoint)
        startpoint->mi_proto = NULL;
}

int plait_startpoint_is_null(struct plait_startpoint_s *startpoint)
{
    return !startpoint || !startpoint->mi_proto;
}

/* ---- comparisons --------------------------------------------------------------------------- */

int plait_startpoint_equal_context(struct plait_startpoint_s *a, struct plait_startpoint_s *b)
{
    // Two null startpoints count as the same context. A null and a non-null one do not.
    int a_null = plait_startpoint_is_null(a), b_null = plait_startpoint_is_null(b);
    if (a_null || b_null)
        return a_null && b_null;
    return _pl_mi_proto_same_process(a->mi_proto, b->mi_proto);
}

int plait_startpoint_equal(struct plait_startpoint_s *a, struct plait_startpoint_s *b)
{
    // The test is for == 1, so only an exact 1 from the context check counts as a match.
    return a && b && plait_startpoint_equal_context(a, b) == 1 && a->endpoint_id == b->endpoint_id;
}

int plait_startpoint_to_current_context(struct plait_startpoint_s *startpoint)
{
    if (plait_startpoint_is_null(startpoint))
        return 1;
    // A null startpoint counts as belonging to the current context.
    return _pl_mi_proto_same_process(startpoint->mi_proto, _pl_my_mi_proto);
}

int plait_startpoint_get_endpoint(struct plait_startpoint_s *startpoint,
                                  struct plait_endpoint_s **endpoint)
{
    *endpoint = NULL;
    // The startpoint's endpoint is looked up only when the liba is at least 4 bytes, enough for
    // the id written by plait_startpoint_bind. Otherwise *endpoint stays NULL and the result is
    // still 0.
    if (startpoint && startpoint->mi_proto && startpoint->liba_size >= 4) {
        plait_byte_t *p = liba_bytes(startpoint);
        unsigned int ref;
        _pl_dc_get(PLAIT_DC_COLUMN_U_INT, &p, NULL, &ref, 1, PLAIT_DC_FORMAT_MINE);
        *endpoint = _pl_endpoint_lookup(ref);
        if (*endpoint)
            _pl_endpoint_release(ref);
    }
    return 0;
}

int plait_startpoint_string(struct plait_startpoint_s *startpoint, char *text, int size)
{
    if (!startpoint)
        return -1;
    if (!text)
        return -2;
    // Below 30 bytes nothing is formatted. The buffer is made empty when it has any room, and -3
    // is returned.
    if (size < 30) {
        if (size > 0)
            text[0] = '\0';
        return -3;
    }
    // snprintf never writes more than size bytes, including the terminating NUL.
    snprintf(text, (size_t)size, "[STARTPOINT:%08lx:%08lx]", (unsigned long)startpoint, 0UL);
    return 0;
}

// Returns -1 for a null startpoint or one without a transform. Otherwise the transform module
// fills info from the startpoint's state.
int plait_startpointstate_get_transform(struct plait_startpoint_s *startpoint, void *info)
{
    if (!startpoint || startpoint->transform_id == 0)
        return -1;
    plait_startpoint_info(startpoint->transform_id, startpoint->transform_state, info);
    return 0;
}

void plait_stdio_lock(void)
{
}

void plait_stdio_unlock(void)
{
}

/* ---- transfer form ---------------------------------------------------------------------------- */

int plait_sizeof_startpoint(struct plait_startpoint_s *startpoints, int count)
{
    int total = 0;
    // Each startpoint costs one int for its null flag. A non-null one also costs the id, 3 flag
    // bytes, two length ints, the liba and the descriptor. Where an int takes 4 bytes and a u_long
    // 8, a liba of 4 and a descriptor of 20 give 4+8+3+4+4+4+20 = 47 bytes.
    for (int i = 0; startpoints && i < count; i++) {
        struct plait_startpoint_s *sp = &startpoints[i];
        total += plait_sizeof_int(1);
        if (!sp->mi_proto)
            continue;
        total += plait_sizeof_u_long(1) + 3 + plait_sizeof_int(1) + (int)sp->liba_size +
                 plait_sizeof_int(1) + sp->mi_proto->size;
        if (sp->transform_id != 0)
            total += plait_transformstate_sizeof(sp->transform_id, sp->transform_state);
    }
    return total;
}

// Writes count startpoints in transfer form at *cursor and advances it. Each startpoint is
// destroyed once written, so the caller's array ends up null and what it held now travels in the
// bytes. The caller must have made room, as plait_sizeof_startpoint reports.
int plait_user_put_startpoint_transfer(plait_byte_t **cursor, struct plait_startpoint_s *startpoints,
                                       int count)
{
    if (!startpoints)
        return -1;
    for (int i = 0; i < count; i++) {
        struct plait_startpoint_s *sp = &startpoints[i];
        int null_flag = sp->mi_proto ? 0 : 1;
        plait_user_put_int(cursor, &null_flag, 1);
        if (null_flag)
            continue;
        unsigned long id = sp->endpoint_id;
        plait_user_put_u_long(cursor, &id, 1);
        plait_byte_t flags[3] = {(plait_byte_t)sp->copy_locally, (plait_byte_t)sp->destroy_locally,
                                 (plait_byte_t)sp->transform_id};
        plait_user_put_byte(cursor, flags, 3);
        int liba_len = (int)sp->liba_size;
        plait_user_put_int(cursor, &liba_len, 1);
        plait_user_put_byte(cursor, liba_bytes(sp), liba_len);
        int d = sp->mi_proto->size;
        plait_user_put_int(cursor, &d, 1);
        plait_user_put_byte(cursor, sp->mi_proto->array, d);
        if (sp->transform_id != 0)
            plait_transformstate_put(sp->transform_id, cursor, sp->transform_state);
        // Destroying here hands the proto reference and liba over to the transfer form.
        plait_startpoint_destroy(sp);
    }
    return 0;
}

// Nulls entries from index from up to count, so that after a failed read no entry past the failure
// looks usable.
static void null_from(struct plait_startpoint_s *startpoints, int from, int count)
{
    for (int i = from; i < count; i++)
        plait_startpoint_set_null(&startpoints[i]);
}

// Reads count startpoints from *cursor. When end is non-null, no read goes past end. On any
// failure it returns -1, and the failed entry and all later ones are null, except when the
// descriptor names no loaded module. Each entry is nulled before it is read.
int _pl_startpoint_get_bounded(plait_byte_t **cursor, const plait_byte_t *end,
                               struct plait_startpoint_s *startpoints, int count, int format)
{
    if (!startpoints || !cursor)
        return -1;
    for (int i = 0; i < count; i++) {
        struct plait_startpoint_s *sp = &startpoints[i];
        plait_startpoint_set_null(sp);
        int null_flag;
        if (_pl_dc_get(PLAIT_DC_COLUMN_INT, cursor, end, &null_flag, 1, format) != 0) {
            null_from(startpoints, i, count);
            return -1;
        }
        if (null_flag)
            continue;
        unsigned long id;
        plait_byte_t flags[3];
        int liba_len;
        // The checks stop at the first failure. liba_len must lie in 0..255, and *cursor > end is
        // tested before the subtraction so a cursor already past end cannot pass as having room.
        if (_pl_dc_get(PLAIT_DC_COLUMN_U_LONG, cursor, end, &id, 1, format) != 0 ||
            _pl_dc_get(PLAIT_DC_COLUMN_BYTE, cursor, end, flags, 3, format) != 0 ||
            _pl_dc_get(PLAIT_DC_COLUMN_INT, cursor, end, &liba_len, 1, format) != 0 ||
            liba_len < 0 || liba_len > 255 ||
            (end && (*cursor > end || end - *cursor < liba_len))) {
            null_from(startpoints, i, count);
            return -1;
        }
        plait_byte_t *liba = *cursor;
        *cursor += liba_len;
        int d;
        if (_pl_dc_get(PLAIT_DC_COLUMN_INT, cursor, end, &d, 1, format) != 0 || d < 5 ||
            (end && (*cursor > end || end - *cursor < d)) ||
            !_pl_mi_proto_well_formed(*cursor, d)) {
            null_from(startpoints, i, count);
            return -1;
        }
        plait_mi_proto_t *mi = _pl_mi_proto_create(d, *cursor, NULL);
        *cursor += d;

        sp->endpoint_id = id;
        sp->copy_locally = flags[0] ? 1 : 0;
        sp->destroy_locally = flags[1] ? 1 : 0;
        sp->transform_id = flags[2];
        sp->transform_state = NULL;
        sp->liba_size = (unsigned int)liba_len;
        // A liba of up to 8 bytes goes in the inline array; a longer one, such as 12 bytes, gets a
        // heap block of exactly liba_len bytes.
        if (liba_len <= 8) {
            sp->liba_is_inline = 1;
            memcpy(sp->liba.array, liba, (size_t)liba_len);
        } else {
            sp->liba_is_inline = 0;
            PL_MALLOC(sp->liba.pointer,
                (size_t)liba_len, "plait_user_get_global_pointer()", "plait_byte_t *",
                "sp->liba.pointer");
            memcpy(sp->liba.pointer, liba, (size_t)liba_len);
        }
        // Inserting returns the record the table keeps, which may differ from mi, and that record
        // is what the startpoint holds.
        sp->mi_proto = _pl_mi_proto_table_insert(mi);
        // This entry stays non-null on this failure and only the later ones are nulled, so the
        // caller still owns and must destroy it.
        if (!_pl_mi_proto_get_proto(sp->mi_proto)) {
            null_from(startpoints, i + 1, count);
            return -1; /* not null, but no loaded module reaches it */
        }
        if (sp->transform_id != 0) {
            /* The state's bytes must all be there before its module reads them. */
            int state_size = plait_transformstate_sizeof(sp->transform_id, NULL);
            if (end && (*cursor > end || end - *cursor < state_size)) {
                null_from(startpoints, i + 1, count);
                return -1;
            }
            plait_transformstate_get(sp->transform_id, cursor, format, &sp->transform_state);
        }
    }
    return 0;
}

int plait_user_get_startpoint(plait_byte_t **cursor, struct plait_startpoint_s *startpoints,
                              int count, int format)
{
    // No end bound is given, so the caller must know the bytes at *cursor are complete.
    return _pl_startpoint_get_bounded(cursor, NULL, startpoints, count, format);
}

int plait_put_startpoint_transfer(plait_buffer_t *buffer, struct plait_startpoint_s *startpoints,
                                  int count)
{
    if (!startpoints)
        return -1;
    plait_base_segment_t *seg = (*buffer)->current_base_segment;
    unsigned long need = (unsigned long)plait_sizeof_startpoint(startpoints, count);
    // A form that would not fit in the rest of the current segment is fatal, before any byte is
    // written.
    if (!seg || (unsigned long)(seg->current - seg->storage) + need > seg->size)
        _pl_fatal("Buffer overrun during plait_put\n");
    return plait_user_put_startpoint_transfer(&seg->current, startpoints, count);
}

int plait_get_startpoint(plait_buffer_t *buffer, struct plait_startpoint_s *startpoints, int count)
{
    plait_base_segment_t *seg = (*buffer)->current_base_segment;
    // Without a current segment nothing can be read, so every entry is nulled and -1 returned.
    if (!seg) {
        null_from(startpoints, 0, count);
        return -1;
    }
    return _pl_startpoint_get_bounded(&seg->current, seg->read_limit, startpoints, count,
                                      (*buffer)->format);
}

/* ---- over a descriptor ------------------------------------------------------------------------ */

/* The largest transfer form of one startpoint without a transform. */
enum { MAX_FORM = 8 + 8 + 3 + 8 + 255 + 8 + 65536 * 2 };

// Writes one startpoint to fd as a format byte, an int length and the transfer form, then destroys
// the startpoint. Returns 0 on success and 1 if the write failed.
int _pl_write_startpoint(int fd, struct plait_startpoint_s *startpoint)
{
    int form = plait_sizeof_startpoint(startpoint, 1);
    int n = 1 + plait_sizeof_int(1) + form;
    plait_byte_t *buf;
    PL_MALLOC(buf, (size_t)n, "_pl_write_startpoint()", "plait_byte_t *", "buf");
    plait_byte_t *cursor = buf;
    *cursor++ = PLAIT_DC_FORMAT_MINE;
    plait_user_put_int(&cursor, &form, 1);
    plait_user_put_startpoint_transfer(&cursor, startpoint, 1);
    int failed = _pl_write_blocking(fd, buf, (size_t)n) != 0;
    free(buf);
    return failed;
}

int _pl_read_startpoint(int fd, struct plait_startpoint_s *startpoint)
{
    plait_startpoint_set_null(startpoint);
    plait_byte_t head[9];
    // The format byte is range-checked before it is used to index the size table.
    if (_pl_read_blocking(fd, head, 1) != 0 || head[0] >= PLAIT_DC_N_FORMATS)
        return 1;
    int format = head[0];
    // The length int is sized by the writer's format. head holds the format byte plus up to 8
    // bytes for it.
    int int_size = plait_dc_sizeof_remote_table[format][PLAIT_DC_COLUMN_INT];
    if (_pl_read_blocking(fd, head + 1, (size_t)int_size) != 0)
        return 1;
    plait_byte_t *cursor = head + 1;
    int n;
    // The length must lie between 4 and MAX_FORM before any memory is allocated for it.
    if (_pl_dc_get(PLAIT_DC_COLUMN_INT, &cursor, head + 1 + int_size, &n, 1, format) != 0 ||
        n < 4 || n > MAX_FORM)
        return 1;
    plait_byte_t *buf;
    PL_MALLOC(buf, (size_t)n, "_pl_read_startpoint()", "plait_byte_t *", "buf");
    int failed = _pl_read_blocking(fd, buf, (size_t)n) != 0;
    if (!failed) {
        cursor = buf;
        // The body is read with buf + n as its end, so a bad length inside the form cannot read
        // past what arrived.
        _pl_startpoint_get_bounded(&cursor, buf + n, startpoint, 1, format);
    }
    free(buf);
    return failed;
}

/* ---- the startpoint-copy service --------------------------------------------------------------- */

int _pl_startpoint_copy_handler(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer,
                                int called_from_non_threaded_handler)
{
    // Serves a copy request. It reads the requester's reply startpoint, binds a new startpoint to
    // the endpoint that was reached, and sends it back with handler 0. Then it frees the request
    // buffer and returns the result of destroying the reply startpoint.
    struct plait_startpoint_s reply_sp;
    plait_get_startpoint(buffer, &reply_sp, 1);
    struct plait_startpoint_s sp;
    plait_startpoint_bind(&sp, endpoint);
    plait_buffer_t reply;
    plait_buffer_init(&reply, plait_sizeof_startpoint(&sp, 1), 0);
    // Writing destroys sp; its reference now travels in the reply.
    plait_put_startpoint_transfer(&reply, &sp, 1);
    plait_send_rsr(&reply, &reply_sp, 0, 1, called_from_non_threaded_handler);
    plait_buffer_destroy(buffer);
    return plait_startpoint_destroy(&reply_sp);
}

static void startpoint_copy_reply_handler(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer,
                                          int)
{
    // The user pointer is the copy_wait_t that copy_by_request set on its reply endpoint.
    copy_wait_t *wait = (copy_wait_t *)plait_endpoint_get_user_pointer(endpoint);
    /* read outside the record's mutex: reading may enter the descriptor
     * table, whose lock comes first */
    struct plait_startpoint_s copy;
    plait_get_startpoint(buffer, &copy, 1);
    plait_buffer_destroy(buffer);
    pl_mutex_lock(&wait->mutex);
    *wait->dest = copy;
    wait->done = 1;
    // Signalled under the mutex, so the waiter sees done set when it wakes.
    globus_cond_signal(&wait->cond);
    pl_mutex_unlock(&wait->mutex);
}
