/*
 * buffer.cpp: message buffers, their pools, typed puts and gets, the send
 * that writes the message header in place, and the dispatcher.
 *
 * Who frees a buffer (state changes under freelists_mutex):
 *   fresh      the sender's new buffer, or a received one lent to a handler
 *   saved      a handler kept its lent buffer (plait_buffer_save)
 *   owned      its holder frees it with plait_buffer_destroy
 *   destroy requested  destroyed while lent; the dispatcher frees it
 * A buffer that is not lent is freed by plait_buffer_destroy whatever its
 * state, so a sender's buffer that is never sent does not leak.
 *
 * The message header (this host writes format 1):
 *   format byte, length (u_long), L, liba (L bytes), transform header,
 *   flags (pad count P in bits 0-2), P pad bytes, handler id (int), data;
 *   P makes the header a multiple of 8.
 */
#include "pl_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

/* ---- records --------------------------------------------------------------- */

enum { BASE_SEGMENT_SIZE = 4096, DIRECT_SEGMENT_SIZE = 128, RESERVE_STEP = 64 };

/* The most records each free list keeps for reuse; the rest go back to
 * the heap.  A steady stream of messages reuses what the lists keep; a
 * burst (a long queue let go of) must not leave thousands of small records
 * live between the freed storage of its messages, which would keep those
 * pages from being handed back. */
enum { FREELIST_KEEP = 256 };

/* Records freed for reuse, linked through their next (freelists_mutex). */
template <class T> struct FreeList {
    // head is the most recently given record (the list is used last in, first out); count is how
    // many the list holds, never above FREELIST_KEEP.
    T *head;
    int count;

    // Answers NULL on an empty list, so callers fall back to the heap; the caller holds
    // freelists_mutex.
    T *take(void)
    {
        T *record = head;
        if (record) {
            head = record->next;
            count--;
        }
        return record;
    }
    /* Keeps a record for reuse, or frees it when the list is full. */
    void give(T *record)
    {
        // With FREELIST_KEEP records already kept, the 257th given record goes straight back to
        // the heap.
        if (count >= FREELIST_KEEP) {
            free(record);
            return;
        }
        record->next = head;
        head = record;
        count++;
    }
    // Empties the list through take, so count ends at 0; used at shutdown.
    void clear(void)
    {
        while (T *record = take())
            free(record);
    }
};

/* All guarded by freelists_mutex; made by _pl_buffer_init, live for the
 * process. */
static pl_mutex_t freelists_mutex;
// Starts at 192 in _pl_buffer_init and only grows, in steps of RESERVE_STEP, through
// raise_reserve; each later plait_buffer_init and plait_buffer_reset leaves that many bytes in
// front of the user data so a send can write its header in place.
static unsigned long default_reserved_header_size;
static unsigned long default_base_segment_size;
static int default_direct_segment_size;
static FreeList<struct plait_buffer_s> buffer_freelist;
static FreeList<plait_base_segment_t> base_freelist;
static FreeList<plait_direct_segment_t> direct_freelist;
// Raised by buffer_alloc and lowered by buffer_release, both under freelists_mutex;
// _pl_buffer_in_use reports it.
static int buffers_in_use;

/* ---- pools (caller holds freelists_mutex) ---------------------------------- */

static size_t inline_header_size(void)
{
    // The storage of an inline segment starts this many bytes after the record, rounded up to a
    // multiple of 8; a record of 60 bytes, for example, puts storage 64 bytes in.
    return (sizeof(plait_base_segment_t) + 7) & ~(size_t)7;
}

// Only a request no larger than the default size may reuse a kept segment, since every kept one
// has exactly the default size; a larger request gets its own block (4096 + 192 = 4288 bytes asks
// the heap for 4288), and a smaller one is raised to the default. The new segment is appended at
// the end of b's list and becomes current; the caller holds freelists_mutex.
static plait_base_segment_t *base_segment_alloc(struct plait_buffer_s *b, unsigned long size)
{
    plait_base_segment_t *seg = size <= default_base_segment_size ? base_freelist.take() : NULL;
    if (!seg) {
        if (size < default_base_segment_size)
            size = default_base_segment_size;
        PL_MALLOC(seg, inline_header_size() + size,
                                                "base_segment_malloc()", "plait_byte_t *", "b");
        seg->size = size;
        seg->storage = (plait_byte_t *)seg + inline_header_size();
        seg->storage_is_inline = 1;
    }
    seg->next = NULL;
    seg->size_used = 0;
    seg->current = seg->storage;
    seg->extra_header = NULL;
    seg->read_limit = seg->storage + seg->size;
    // Appended at the tail: earlier segments keep their data and order, which gather relies on
    // when it copies them in sequence.
    plait_base_segment_t **tail = &b->base_segments;
    while (*tail)
        tail = &(*tail)->next;
    *tail = seg;
    b->current_base_segment = seg;
    return seg;
}

// Only inline segments of the default size are kept for reuse; other inline ones are one heap
// block, while segments with separate storage (as made by _pl_buffer_create_from_raw or a
// transform) free their storage first.
static void base_segments_free(plait_base_segment_t *seg)
{
    while (seg) {
        plait_base_segment_t *next = seg->next;
        if (seg->storage_is_inline && seg->size == default_base_segment_size) {
            base_freelist.give(seg);
        } else if (seg->storage_is_inline) {
            free(seg);
        } else {
            free(seg->storage);
            free(seg);
        }
        seg = next;
    }
}

// Same rule as base_segment_alloc: a request up to the default size reuses a kept segment, and
// anything smaller is raised to the default; the entry_sizes array lives right after the record in
// one block.
static void direct_segment_alloc(struct plait_buffer_s *b, int entries)
{
    plait_direct_segment_t *seg = entries <= default_direct_segment_size ? direct_freelist.take() : NULL;
    if (!seg) {
        if (entries < default_direct_segment_size)
            entries = default_direct_segment_size;
        PL_MALLOC(seg, sizeof(*seg) + entries * sizeof(unsigned long),
                                                  "direct_segment_malloc()", "plait_byte_t *", "b");
        seg->size = entries;
        seg->entry_sizes = (unsigned long *)(seg + 1);
    }
    seg->next = NULL;
    seg->n_used = 0;
    plait_direct_segment_t **tail = &b->direct_segments;
    while (*tail)
        tail = &(*tail)->next;
    *tail = seg;
    b->current_direct_segment = seg;
}

// A segment of the default size is kept; any other is freed, so kept records never hold a larger
// array than take assumes.
static void direct_segments_free(plait_direct_segment_t *seg)
{
    while (seg) {
        plait_direct_segment_t *next = seg->next;
        if (seg->size == default_direct_segment_size) {
            direct_freelist.give(seg);
        } else {
            free(seg);
        }
        seg = next;
    }
}

// The memset clears every field a reused record still carried, so each buffer starts with no
// segments, no borrowed run and not lent; the caller holds freelists_mutex.
static struct plait_buffer_s *buffer_alloc(void)
{
    struct plait_buffer_s *b = buffer_freelist.take();
    if (!b)
        PL_MALLOC(b, sizeof(*b), "buffer_alloc()", "plait_buffer_t",
                                               "buffer");
    memset(b, 0, sizeof(*b));
    buffers_in_use++;
    b->state = PLAIT_BUFFER_FRESH;
    b->format = PLAIT_DC_FORMAT_MINE;
    return b;
}

/* Gives back a borrowed run (the holder's release takes no runtime lock). */
static void borrowed_release(struct plait_buffer_s *b)
{
    // The fields are cleared before release runs, so the buffer no longer refers to the run once
    // its holder has it back; with no run, release is NULL and nothing is called.
    void (*release)(void *) = b->borrowed_release;
    void *arg = b->borrowed_arg;
    b->borrowed = NULL;
    b->borrowed_size = 0;
    b->borrowed_at = NULL;
    b->borrowed_after = 0;
    b->borrowed_release = NULL;
    b->borrowed_arg = NULL;
    if (release)
        release(arg);
}

// Returns a borrowed run, every segment and the record itself to their pools; the caller holds
// freelists_mutex and no one may use b afterwards.
static void buffer_release(struct plait_buffer_s *b)
{
    borrowed_release(b);
    base_segments_free(b->base_segments);
    direct_segments_free(b->direct_segments);
    b->base_segments = b->current_base_segment = NULL;
    b->direct_segments = b->current_direct_segment = NULL;
    buffers_in_use--;
    buffer_freelist.give(b);
}

/* Releases a buffer whatever its state (nothing else holds it). */
static void drop(struct plait_buffer_s *b)
{
    pl_mutex_lock(&freelists_mutex);
    buffer_release(b);
    pl_mutex_unlock(&freelists_mutex);
}

// A snapshot only: other threads may allocate or release right after the lock is let go.
int _pl_buffer_in_use(void)
{
    pl_mutex_lock(&freelists_mutex);
    int n = buffers_in_use;
    pl_mutex_unlock(&freelists_mutex);
    return n;
}

// plait_buffer_reset uses this to reuse only buffers with exactly one base segment.
static int segment_count(struct plait_buffer_s *b)
{
    int n = 0;
    for (plait_base_segment_t *s = b->base_segments; s; s = s->next)
        n++;
    return n;
}

/* ---- life of a buffer ------------------------------------------------------- */

void _pl_buffer_init(void)
{
    // A second call returns at once, so the pools and their counts survive a re-activation in the
    // same process.
    static int initialised;
    if (initialised)
        return; /* pools are made once per process */
    initialised = 1;
    pl_mutex_init(&freelists_mutex, PL_RANK_FREELISTS, "freelists_mutex");
    default_reserved_header_size = 192;
    default_base_segment_size = BASE_SEGMENT_SIZE;
    default_direct_segment_size = DIRECT_SEGMENT_SIZE;
    buffers_in_use = 0;
    buffer_freelist = {};
    base_freelist = {};
    direct_freelist = {};
    _pl_pool_init(); /* the workers of threaded handlers */
}

// Frees only the kept records; buffers still in use are not touched. The lists are cleared without
// taking freelists_mutex, which is then destroyed, so no other thread may use buffers during or
// after this call.
void _pl_buffer_shutdown(void)
{
    buffer_freelist.clear();
    base_freelist.clear();
    direct_freelist.clear();
    pl_mutex_destroy(&freelists_mutex);
}

int _pl_buffer_new_process_params(void)
{
    return 0;
}

// A negative size counts as 0. For size 1000 the segment asks for 1192 bytes, which fits the
// default 4096 and may come from the free list; writes then start at offset 192, the reserve where
// plait_send_rsr writes the header. The call answers 0.
int plait_buffer_init(plait_buffer_t *buffer, int size, int direct_count)
{
    if (size < 0)
        size = 0;
    pl_mutex_lock(&freelists_mutex);
    struct plait_buffer_s *b = buffer_alloc();
    unsigned long reserve = default_reserved_header_size;
    plait_base_segment_t *seg = base_segment_alloc(b, (unsigned long)size + reserve);
    if (direct_count > 0)
        direct_segment_alloc(b, direct_count);
    pl_mutex_unlock(&freelists_mutex);
    // Set after the unlock: the new buffer is not yet visible to any other thread.
    b->reserved_header_size = reserve;
    seg->current = seg->storage + reserve;
    *buffer = b;
    return 0;
}

int plait_buffer_reset(plait_buffer_t *buffer, int size, int direct_count)
{
    struct plait_buffer_s *b = *buffer;
    if (size < 0)
        size = 0;
    pl_mutex_lock(&freelists_mutex);
    unsigned long reserve = default_reserved_header_size;
    // Reusable only when there is one base segment with room for size plus the current reserve,
    // and, if direct entries are wanted, one direct segment with at least that many entries.
    int reusable = b && segment_count(b) == 1 &&
                   b->base_segments->size >= (unsigned long)size + reserve &&
                   (direct_count <= 0 || (b->direct_segments && !b->direct_segments->next &&
                                          b->direct_segments->size >= direct_count));
    if (reusable) {
        borrowed_release(b);
        // A buffer reset without direct entries gives its direct segments back.
        if (direct_count <= 0 && b->direct_segments) {
            direct_segments_free(b->direct_segments);
            b->direct_segments = b->current_direct_segment = NULL;
        }
        b->proto = NULL;
        b->next = NULL;
        b->reserved_header_size = reserve;
        b->format = PLAIT_DC_FORMAT_MINE;
        b->state = PLAIT_BUFFER_FRESH;
        b->lent = 0;
        b->from_peer = 0;
        b->flow = NULL;
        b->direct_info = 0;
        // Rewinds the one segment: writes start again after the reserve, and read_limit returns to
        // the end of storage.
        b->current_base_segment = b->base_segments;
        b->base_segments->current = b->base_segments->storage + reserve;
        b->base_segments->size_used = 0;
        b->base_segments->read_limit = b->base_segments->storage + b->base_segments->size;
    } else if (b) {
        // Otherwise the old buffer goes back to the pools whole and plait_buffer_init below makes
        // a new one.
        buffer_release(b);
    }
    pl_mutex_unlock(&freelists_mutex);
    if (reusable)
        return 0;
    return plait_buffer_init(buffer, size, direct_count);
}

// Grows only when the current segment lacks room, counted from current to the end of storage, or
// the current direct segment lacks free entries. The new segment is the need rounded up to a
// multiple of the increment: need 5000 with increment 4096 gives n = 2, a segment of 8192. It
// becomes current, and earlier data stays in the previous segment. The call answers -2, changing
// nothing, when growth is needed but its increment is not positive.
int plait_check_buffer_size(plait_buffer_t *buffer, int size_needed, int size_increment,
                            int direct_needed, int direct_increment)
{
    struct plait_buffer_s *b = *buffer;
    plait_base_segment_t *seg = b->current_base_segment;
    int grow_base = size_needed > 0 &&
                    (!seg || (long)(seg->storage + seg->size - seg->current) < size_needed);
    plait_direct_segment_t *dseg = b->current_direct_segment;
    int grow_direct = direct_needed > 0 && (!dseg || dseg->size - dseg->n_used < direct_needed);
    if ((grow_base && size_increment <= 0) || (grow_direct && direct_increment <= 0))
        return -2;
    if (!grow_base && !grow_direct)
        return 0;
    pl_mutex_lock(&freelists_mutex);
    if (grow_base) {
        unsigned long n = ((unsigned long)size_needed + size_increment - 1) / size_increment;
        base_segment_alloc(b, n * (unsigned long)size_increment);
    }
    if (grow_direct) {
        int n = (direct_needed + direct_increment - 1) / direct_increment;
        direct_segment_alloc(b, n * direct_increment);
    }
    pl_mutex_unlock(&freelists_mutex);
    return 0;
}

// A fresh or saved buffer still lent to a handler is only marked; release_rule frees it when the
// handler returns. A buffer already marked for destruction is left alone. The call answers 0 in
// every case, NULL included.
int plait_buffer_destroy(plait_buffer_t *buffer)
{
    if (!buffer || !*buffer)
        return 0;
    struct plait_buffer_s *b = *buffer;
    pl_mutex_lock(&freelists_mutex);
    switch (b->state) {
    case PLAIT_BUFFER_FRESH:
    case PLAIT_BUFFER_SAVED:
        if (b->lent)
            b->state = PLAIT_BUFFER_DESTROY_REQUESTED;
        else
            buffer_release(b);
        break;
    case PLAIT_BUFFER_OWNED:
        buffer_release(b);
        break;
    default:
        break;
    }
    pl_mutex_unlock(&freelists_mutex);
    return 0;
}

// Only a fresh buffer becomes saved; a buffer in any other state keeps its state.
int plait_buffer_save(plait_buffer_t *buffer)
{
    struct plait_buffer_s *b = *buffer;
    pl_mutex_lock(&freelists_mutex);
    if (b->state == PLAIT_BUFFER_FRESH)
        b->state = PLAIT_BUFFER_SAVED;
    pl_mutex_unlock(&freelists_mutex);
    return 0;
}

// Identical to plait_buffer_save: the buffer is kept as it stands, with no linearising step.
int plait_buffer_save_linearly(plait_buffer_t *buffer)
{
    return plait_buffer_save(buffer);
}

/* ---- typed puts and gets ---------------------------------------------------- */

int plait_buffer_unread(plait_buffer_t *buffer, long *bytes, int *format)
{
    *bytes = 0;
    *format = PLAIT_DC_FORMAT_MINE;
    // Answers -1, with 0 bytes and this host's format, for a missing buffer or segment or an
    // unknown format; otherwise the count runs from current to read_limit, or to the end of
    // storage when there is no limit.
    if (!buffer || !*buffer)
        return -1;
    plait_base_segment_t *seg = (*buffer)->current_base_segment;
    int f = (*buffer)->format;
    if (!seg || !seg->current || f < 0 || f >= PLAIT_DC_N_FORMATS)
        return -1;
    plait_byte_t *end = seg->read_limit ? seg->read_limit : seg->storage + seg->size;
    if (end < seg->current)
        return -1;
    *bytes = (long)(end - seg->current);
    *format = f;
    return 0;
}

// The size is count times this host's size for the column, e.g. 10 ints of 4 bytes take 40.
// Nothing spills into a next segment: a put past the current segment's size is fatal, so callers
// grow the buffer first with plait_check_buffer_size.
static void put(plait_buffer_t *buffer, int column, const void *data, int count)
{
    plait_base_segment_t *seg = (*buffer)->current_base_segment;
    long bytes = (long)count * _pl_dc_native_size(column);
    if (count < 0 || !seg ||
        (unsigned long)(seg->current - seg->storage) + (unsigned long)bytes > seg->size)
        _pl_fatal("Buffer overrun during plait_put\n");
    if (count > 0)
        _pl_dc_put(column, &seg->current, data, count);
}

// Reads in the buffer's own format and stops at read_limit; with no segment or a count of 0 or
// less it reads nothing. The answer of _pl_dc_get is not passed on, so callers cannot see a short
// read.
static void get(plait_buffer_t *buffer, int column, void *data, int count)
{
    plait_base_segment_t *seg = (*buffer)->current_base_segment;
    if (!seg || count <= 0)
        return;
    _pl_dc_get(column, &seg->current, seg->read_limit, data, count, (*buffer)->format);
}

// Expands to a put and a get for each type the two type lists name, each a thin call of put or get
// with its column.
#define PLAIT_TYPED_DEFINE(name, ctype, column)                                               \
    void plait_put_##name(plait_buffer_t *buffer, ctype *data, int count)                     \
    {                                                                                         \
        put(buffer, column, data, count);                                                     \
    }                                                                                         \
    void plait_get_##name(plait_buffer_t *buffer, ctype *data, int count)                     \
    {                                                                                         \
        get(buffer, column, data, count);                                                     \
    }

// Value types first, then the byte type, each through the macro above.
PL_DC_VALUE_TYPES(PLAIT_TYPED_DEFINE)
PL_DC_BYTE_TYPE(PLAIT_TYPED_DEFINE)
#undef PLAIT_TYPED_DEFINE

void plait_put_user(plait_buffer_t *buffer, plait_byte_t *data, int count)
{
    // Raw bytes go in as they are, since the byte column has no format conversion.
    put(buffer, PLAIT_DC_COLUMN_BYTE, data, count);
}

// Only the first borrowed run of a buffer is kept by reference: its place is the current write
// position, which does not move. A second run, a buffer with no segment, or a count of 0 or less
// is copied in (or writes nothing) and released at once.
void plait_put_borrowed(plait_buffer_t *buffer, const plait_byte_t *data, int count,
                        void (*release)(void *arg), void *arg)
{
    struct plait_buffer_s *b = *buffer;
    if (count > 0 && !b->borrowed && b->current_base_segment) {
        b->borrowed = data;
        b->borrowed_size = (unsigned long)count;
        b->borrowed_at = b->current_base_segment->current;
        b->borrowed_release = release;
        b->borrowed_arg = arg;
        return;
    }
    put(buffer, PLAIT_DC_COLUMN_BYTE, data, count);
    if (release)
        release(arg);
}

void plait_get_user(plait_buffer_t *buffer, plait_byte_t *data, int count)
{
    get(buffer, PLAIT_DC_COLUMN_BYTE, data, count);
}

// Copies from the header that decode_header recorded for transform id 5; with no such header
// nothing is written to data.
void plait_get_rtphdr(plait_buffer_t *buffer, plait_byte_t *data, int count)
{
    plait_base_segment_t *seg = (*buffer)->current_base_segment;
    if (seg && seg->extra_header && count > 0)
        memcpy(data, seg->extra_header, (size_t)count);
}

/* ---- send ------------------------------------------------------------------- */

/* Raises the default reserve until it holds needed bytes; answers the
 * value raised (caller holds freelists_mutex). */
static unsigned long raise_reserve(unsigned long needed)
{
    // With the default at 192 and needed 300, the loop raises it to 256 and then 320; buffers made
    // later by plait_buffer_init reserve the raised amount too.
    while (default_reserved_header_size < needed)
        default_reserved_header_size += RESERVE_STEP;
    return default_reserved_header_size;
}

/* Gathers the user data of the segment list old into one new segment of
 * target with reserve bytes in front and trailer bytes behind; the run
 * source borrows (when one) is copied in where it stands. */
static plait_base_segment_t *gather(struct plait_buffer_s *target, plait_base_segment_t *old,
                                    unsigned long old_reserve, unsigned long needed,
                                    unsigned long trailer, const struct plait_buffer_s *source)
{
    // The total counts the user bytes of every segment (the first one from past its reserve) plus
    // the borrowed run.
    unsigned long total = source->borrowed ? source->borrowed_size : 0;
    for (plait_base_segment_t *s = old; s; s = s->next) {
        plait_byte_t *from = s == old ? s->storage + old_reserve : s->storage;
        total += (unsigned long)(s->current - from);
    }
    pl_mutex_lock(&freelists_mutex);
    unsigned long reserve = raise_reserve(needed);
    // One segment holds it all: reserve in front, data, then trailer bytes for a transform.
    plait_base_segment_t *seg = base_segment_alloc(target, total + reserve + trailer);
    pl_mutex_unlock(&freelists_mutex);
    target->reserved_header_size = reserve;
    plait_byte_t *to = seg->storage + reserve;
    // With no borrowed run there is nothing to place, so the run counts as placed already.
    int spliced = source->borrowed == NULL;
    for (plait_base_segment_t *s = old; s; s = s->next) {
        plait_byte_t *from = s == old ? s->storage + old_reserve : s->storage;
        // The run goes into the first segment whose written bytes hold its position; the <= lets a
        // run placed at a segment's end go in right there, before the next segment's bytes.
        if (!spliced && source->borrowed_at >= from && source->borrowed_at <= s->current) {
            size_t before = (size_t)(source->borrowed_at - from);
            memcpy(to, from, before);
            memcpy(to + before, source->borrowed, source->borrowed_size);
            to += before + source->borrowed_size;
            from += before;
            spliced = 1;
        }
        size_t n = (size_t)(s->current - from);
        memcpy(to, from, n);
        to += n;
    }
    if (!spliced) {
        /* Put after the last segment was full: it stands at the end. */
        memcpy(to, source->borrowed, source->borrowed_size);
    }
    seg->current = seg->storage + reserve;
    seg->size_used = total;
    return seg;
}

// Builds the message header backwards from the start of the data: first flags, padding and handler
// id, then any transform header, then format byte, length and liba. For a liba of 8 bytes and no
// transform, h = 8 + 6 + 0 + 5 = 19, pad = (8 - 3) % 8 = 5, and h becomes 24; needed adds the
// protocol's own reserve.
int plait_send_rsr(plait_buffer_t *buffer, struct plait_startpoint_s *startpoint, int handler_id,
                   int destroy_buffer, int called_from_non_threaded_handler)
{
    struct plait_buffer_s *b = buffer ? *buffer : NULL;
    if (!b)
        return -1;
    plait_proto_t *proto = NULL;
    if (startpoint && startpoint->mi_proto)
        proto = _pl_mi_proto_get_proto(startpoint->mi_proto);
    // With no protocol the message is not sent; the buffer is dropped only when the caller gave it
    // up (destroy_buffer).
    if (!proto) {
        if (destroy_buffer)
            drop(b);
        return -1;
    }

    int transform_id = startpoint->transform_id;
    int flag = 0, header_x = 0, trailer_y = 0;
    if (transform_id != 0)
        plait_transform_info(transform_id, &flag, &header_x, &trailer_y);
    unsigned long liba_len = startpoint->liba_size;
    // 6 covers the format byte, the four length bytes written before p[5], and the liba length
    // byte; 5 covers the flags byte and the handler id.
    unsigned long h = liba_len + 6 + (unsigned long)header_x + 5;
    unsigned long pad = (8 - h % 8) % 8;
    h += pad;
    unsigned long needed = proto->reserved_header_size + h;

    struct plait_buffer_s *target;
    plait_base_segment_t *old = b->base_segments;
    /* A borrowed run goes out by reference only where TCP writes the one
     * segment as it stands; everywhere else it is copied in. */
    int lend = b->borrowed && destroy_buffer && transform_id == 0 &&
               proto->type == PLAIT_PROTO_TYPE_TCP && old && !old->next &&
               b->borrowed_at >= old->storage + b->reserved_header_size &&
               b->borrowed_at <= old->current;
    // The bytes written after the run's place; _pl_buffer_fit uses this to find the run's place
    // again after it moves the data.
    if (lend)
        b->borrowed_after = (unsigned long)(old->current - b->borrowed_at);
    // Giving up the buffer sends the caller's record itself, its segments unhooked first so gather
    // appends to an empty list; otherwise a new record gets a gathered copy and the caller's
    // buffer stays as it was.
    if (destroy_buffer) {
        target = b;
        b->base_segments = b->current_base_segment = NULL;
    } else {
        pl_mutex_lock(&freelists_mutex);
        target = buffer_alloc();
        pl_mutex_unlock(&freelists_mutex);
    }

    plait_base_segment_t *seg;
    // In place only when the one segment's reserve holds the whole header and any borrowed run
    // goes out by reference; otherwise the data is gathered into a new segment.
    if (old && !old->next && destroy_buffer && b->reserved_header_size >= needed &&
        (lend || !b->borrowed)) {
        seg = old; /* in place */
        seg->next = NULL;
        target->base_segments = target->current_base_segment = seg;
        plait_byte_t *data = seg->storage + b->reserved_header_size;
        // From here size_used counts the data bytes, and the header is added to it as each part is
        // written in front.
        seg->size_used = (unsigned long)(seg->current - data);
        seg->current = data;
    } else {
        // A copy under a raised reserve; when the caller gave the buffer up, the run and the old
        // segments go back now, since their bytes are in the new segment.
        seg = gather(target, old, b->reserved_header_size, needed, (unsigned long)trailer_y, b);
        if (destroy_buffer) {
            /* Copied in: given back now. */
            pl_mutex_lock(&freelists_mutex);
            borrowed_release(b);
            base_segments_free(old);
            pl_mutex_unlock(&freelists_mutex);
        }
    }
    // Direct entries are not part of the sent message, so a buffer given up drops them before
    // sending.
    if (destroy_buffer && target->direct_segments) {
        pl_mutex_lock(&freelists_mutex);
        direct_segments_free(target->direct_segments);
        target->direct_segments = target->current_direct_segment = NULL;
        pl_mutex_unlock(&freelists_mutex);
    }

    /* flags, padding, handler id */
    plait_byte_t *p = seg->current - 5 - pad;
    // The flags byte carries the pad count 0..7 in its low three bits, and the pad bytes are
    // zeroed.
    p[0] = (plait_byte_t)pad;
    memset(p + 1, 0, pad);
    plait_byte_t *idp = p + 1 + pad;
    _pl_dc_put(PLAIT_DC_COLUMN_INT, &idp, &handler_id, 1);
    // Each header part moves current back by its size and adds that size to size_used, so current
    // always marks the message start.
    seg->size_used += 5 + pad;
    seg->current = p;

    // The transform may hand back new storage; its header bytes are saved and copied back because
    // the old segments, where they were, are freed.
    if (transform_id != 0) {
        plait_byte_t *new_storage = NULL, *new_position = NULL;
        unsigned long new_size = 0, new_size_used = 0;
        plait_buffer_transform(transform_id, startpoint->transform_state, seg->storage, seg->size,
                               seg->current, &seg->size_used, 0, seg->current - header_x,
                               &new_storage, &new_size, &new_position, &new_size_used);
        if (new_storage) {
            plait_byte_t *header;
            PL_MALLOC(header,
                (size_t)header_x, "plait_send_rsr()", "plait_byte_t *", "header");
            memcpy(header, seg->current - header_x, (size_t)header_x);
            pl_mutex_lock(&freelists_mutex);
            base_segments_free(target->base_segments);
            pl_mutex_unlock(&freelists_mutex);
            PL_MALLOC(seg, sizeof(*seg), "plait_send_rsr()",
                                                    "plait_base_segment_t *", "new_base_segment");
            memset(seg, 0, sizeof(*seg));
            seg->storage = new_storage;
            seg->size = new_size;
            seg->size_used = new_size_used;
            seg->current = new_position;
            seg->read_limit = new_storage + new_size;
            target->base_segments = target->current_base_segment = seg;
            memcpy(seg->current - header_x, header, (size_t)header_x);
            free(header);
        }
        // The transform header in front of the data becomes part of the message.
        seg->current -= header_x;
        seg->size_used += (unsigned long)header_x;
    }

    /* format, length, liba */
    p = seg->current - (liba_len + 6);
    seg->size_used += liba_len + 6;
    // The length covers the header, the data in the segment, and the borrowed run, which the
    // protocol writes on its own.
    unsigned long length = seg->size_used + target->borrowed_size;
    // A message longer than its length field allows is dropped, even when the caller kept its
    // buffer, since target is then a separate copy.
    if (length > (unsigned long)PLAIT_MAX_MESSAGE) {
        /* Longer than its length field may say: not sent. */
        drop(target);
        return -1;
    }
    // The header start: format byte, length, liba length byte, then the liba bytes, from inline or
    // pointed-to storage.
    p[0] = PLAIT_DC_FORMAT_MINE;
    plait_byte_t *lp = p + 1;
    _pl_dc_put(PLAIT_DC_COLUMN_U_LONG, &lp, &length, 1);
    p[5] = (plait_byte_t)liba_len;
    memcpy(p + 6, startpoint->liba_is_inline ? startpoint->liba.array : startpoint->liba.pointer,
           liba_len);
    seg->current = p;

    target->proto = proto;
    target->next = NULL;
    target->endpoint = NULL;
    target->waiting = 0;
    target->lent = 0;
    target->from_peer = 0;
    target->flow = NULL;
    // Marked owned and not lent, with no endpoint or flow, before the protocol's send_rsr takes
    // it.
    target->state = PLAIT_BUFFER_OWNED;
    // The answer of the protocol's send is the call's answer, also after the poll below.
    int rc = proto->funcs->send_rsr(target);

    /* With preemptive threads the Globus poll runs no callback on this
     * thread (they have threads of their own): its turn would only yield
     * the processor, so it is taken only without them. */
    if (!called_from_non_threaded_handler && !globus_thread_preemptive_threads())
        globus_poll_nonblocking();
    return rc;
}

// Shrinks a lone segment whose free space exceeds a quarter of its used bytes: for size 4096 with
// 1001 used, 3095 > 250, so the data moves into a new segment of 1008 bytes (1001 rounded up to
// 8). The data now starts the storage, so the reserve becomes 0.
void _pl_buffer_fit(struct plait_buffer_s *b)
{
    plait_base_segment_t *old = b->base_segments;
    if (!old || old->next || old->size - old->size_used <= old->size_used / 4)
        return;
    unsigned long size = (old->size_used + 7) & ~7UL;
    plait_base_segment_t *seg;
    PL_MALLOC(seg, inline_header_size() + size, "_pl_buffer_fit()", "plait_base_segment_t *",
              "seg");
    seg->next = NULL;
    seg->size = size;
    seg->size_used = old->size_used;
    seg->storage = (plait_byte_t *)seg + inline_header_size();
    seg->storage_is_inline = 1;
    seg->extra_header = NULL;
    seg->current = seg->storage;
    seg->read_limit = seg->storage + size;
    memcpy(seg->storage, old->current, old->size_used);
    // The run stands borrowed_after bytes before the end of the copied data, so its place is found
    // again in the new storage.
    if (b->borrowed)
        b->borrowed_at = seg->current + (seg->size_used - b->borrowed_after);
    b->base_segments = b->current_base_segment = seg;
    b->reserved_header_size = 0;
    pl_mutex_lock(&freelists_mutex);
    base_segments_free(old);
    pl_mutex_unlock(&freelists_mutex);
}

// An owned buffer with one default segment; _pl_buffer_pack appends after current plus size_used.
struct plait_buffer_s *_pl_buffer_pack_new(void)
{
    pl_mutex_lock(&freelists_mutex);
    struct plait_buffer_s *b = buffer_alloc();
    base_segment_alloc(b, default_base_segment_size);
    pl_mutex_unlock(&freelists_mutex);
    b->state = PLAIT_BUFFER_OWNED;
    return b;
}

// Copies as many bytes as still fit and answers the count: with 100 bytes of room, packing 300
// copies 100, so a caller sees from the answer how much is left over.
size_t _pl_buffer_pack(struct plait_buffer_s *pack, const plait_byte_t *bytes, size_t n)
{
    plait_base_segment_t *seg = pack->base_segments;
    size_t room = (size_t)(seg->storage + seg->size - (seg->current + seg->size_used));
    if (n > room)
        n = room;
    memcpy(seg->current + seg->size_used, bytes, n);
    seg->size_used += n;
    return n;
}

/* ---- receive and dispatch --------------------------------------------------- */

int _pl_buffer_create_from_raw(plait_byte_t *storage, unsigned long storage_size,
                               unsigned long offset, unsigned long size_used,
                               struct plait_endpoint_s *endpoint, plait_buffer_t *buffer)
{
    // Wraps the given storage without copying it; it is marked not inline, so base_segments_free
    // later frees it on its own. An offset past the storage is clamped to its end.
    plait_base_segment_t *seg;
    PL_MALLOC(seg,
        sizeof(*seg), "_pl_buffer_create_from_raw()", "plait_base_segment_t *",
        "(*buffer)->base_segments");
    seg->next = NULL;
    seg->size = storage_size;
    seg->size_used = size_used;
    seg->storage = storage;
    seg->current = storage + (offset <= storage_size ? offset : storage_size);
    seg->storage_is_inline = 0;
    seg->extra_header = NULL;
    seg->read_limit = storage + storage_size;
    pl_mutex_lock(&freelists_mutex);
    struct plait_buffer_s *b = buffer_alloc();
    pl_mutex_unlock(&freelists_mutex);
    b->base_segments = b->current_base_segment = seg;
    b->reserved_header_size = offset;
    b->endpoint = endpoint;
    // from_peer is handed on by _pl_buffer_dispatch to the pool for threaded handlers.
    b->from_peer = 1;
    *buffer = b;
    return 0;
}

/* Frees a lent buffer after its handler unless the handler saved it. */
static void release_rule(struct plait_buffer_s *b)
{
    // After a lent call: a saved buffer becomes owned by whoever saved it, a fresh or
    // destroy-requested one goes back to the pools, and an owned one is only marked not lent.
    pl_mutex_lock(&freelists_mutex);
    if (b->state == PLAIT_BUFFER_SAVED) {
        b->state = PLAIT_BUFFER_OWNED;
        b->lent = 0;
    } else if (b->state == PLAIT_BUFFER_FRESH || b->state == PLAIT_BUFFER_DESTROY_REQUESTED) {
        buffer_release(b);
    } else {
        b->lent = 0;
    }
    pl_mutex_unlock(&freelists_mutex);
}

// The worker's side of a queued message: it runs the handler in the endpoint's context, as
// IN_CONTEXT does inline, and releases the endpoint reference the dispatcher took.
void _pl_buffer_run_queued(pl_work_t *work)
{
    plait_buffer_t handle = work->buffer;
    plait_context_t *saved_context = _pl_context_current();
    _pl_context_set_current(work->context);
    _pl_endpoint_handler_begin(work->endpoint);
    /* A lent buffer outlives the call, so its source can be shown. */
    if (work->lent)
        work->buffer->flow = work->flow;
    work->handler(work->endpoint, &handle, work->lent);
    if (work->lent)
        work->buffer->flow = NULL;
    /* the handler may have destroyed the endpoint and freed its record */
    _pl_endpoint_handler_end();
    _pl_context_set_current(saved_context);
    if (work->lent)
        release_rule(work->buffer);
    // Pairs with the reference _pl_endpoint_lookup gave in decode_header; it goes after the
    // handler, which may have destroyed the endpoint.
    _pl_endpoint_release(work->reference);
}

// For queued work that will not run: the buffer goes back and the endpoint reference is still let
// go.
void _pl_buffer_drop_queued(pl_work_t *work)
{
    drop(work->buffer);
    _pl_endpoint_release(work->reference);
}

/* Reads the header of the message at the first segment's position.  On
 * success *endpoint holds a reference and *handler_id is set; the segment
 * then reads the user data.  -1: malformed or no endpoint. */
static int decode_header(struct plait_buffer_s *b, struct plait_endpoint_s **endpoint,
                         int *handler_id)
{
    // Every read is bounded by avail_end or end, so a short or lying header answers -1 and never
    // reads past the storage.
    plait_base_segment_t *seg = b->base_segments;
    plait_byte_t *start = seg->current;
    plait_byte_t *avail_end = seg->storage + seg->size;
    if (start >= avail_end)
        return -1;
    plait_byte_t *p = start;
    int format = *p++;
    if (format >= PLAIT_DC_N_FORMATS)
        return -1;
    b->format = format;
    unsigned long length;
    if (_pl_dc_get_length(&p, avail_end, format, &length) != 0)
        return -1;
    // A size_used of 0 means the message size is taken from its own length field.
    if (seg->size_used == 0)
        seg->size_used = length;
    // The message must fit in the storage from its start.
    if (seg->size_used > (unsigned long)(avail_end - start))
        return -1;
    plait_byte_t *end = start + seg->size_used;
    if (p >= end)
        return -1;
    // The liba length is one byte, so a liba holds 0..255 bytes.
    unsigned long liba_len = *p++;
    if ((unsigned long)(end - p) < liba_len)
        return -1;
    plait_byte_t *liba = p;
    p += liba_len;

    struct plait_endpoint_s *ep;
    // A buffer bound to an endpoint looks it up by that endpoint's id; otherwise the first
    // unsigned int of the liba, read in this host's format, names the endpoint, which is why a
    // liba shorter than 4 bytes is refused.
    if (b->endpoint) {
        ep = _pl_endpoint_lookup((unsigned long)(unsigned int)b->endpoint->id);
    } else {
        if (liba_len < 4)
            return -1;
        plait_byte_t *lp = liba;
        unsigned int ref;
        _pl_dc_get(PLAIT_DC_COLUMN_U_INT, &lp, NULL, &ref, 1, PLAIT_DC_FORMAT_MINE);
        ep = _pl_endpoint_lookup(ref);
    }
    // From here each failure lets go of the reference that the lookup took.
    if (!ep)
        return -1;

    // The transform's header lies in front of the rest, which is untransformed in place or into
    // new storage.
    if (ep->transform_id != 0) {
        int flag = 0, header_x = 0, trailer_y = 0;
        plait_transform_info(ep->transform_id, &flag, &header_x, &trailer_y);
        if (header_x < 0 || (long)(end - p) < header_x) {
            _pl_endpoint_release((unsigned long)(unsigned int)ep->id);
            return -1;
        }
        plait_byte_t *header = p;
        p += header_x;
        unsigned long rest = (unsigned long)(end - p);
        plait_byte_t *new_storage = NULL;
        unsigned long new_size = 0;
        plait_buffer_untransform(ep->transform_id, ep->transform_state, p, &rest, header, format,
                                 &new_storage, &new_size);
        // For transform id 5, extra_header points 16 bytes into the transform header, where
        // plait_get_rtphdr copies from.
        seg->extra_header = ep->transform_id == 5 ? header + 16 : NULL;
        // Inline storage lives inside the segment record and is not freed here; separate storage
        // is freed before the new storage takes its place.
        if (new_storage && new_storage != seg->storage) {
            if (!seg->storage_is_inline)
                free(seg->storage);
            seg->storage_is_inline = 0;
            seg->storage = p = new_storage;
            seg->size = new_size;
            // The message end is clamped so it never passes the new storage.
            rest = rest <= new_size ? rest : new_size;
            end = p + rest;
        } else {
            end = p + (rest <= (unsigned long)(end - p) ? rest : (unsigned long)(end - p));
        }
    }

    if (p >= end) {
        _pl_endpoint_release((unsigned long)(unsigned int)ep->id);
        return -1;
    }
    // Bits 0-2 give the pad count; bits 0x10 and 0x08 each add one unsigned long after the id,
    // read and then discarded.
    int flags = *p++;
    unsigned long pad = flags & 7;
    if ((unsigned long)(end - p) < pad) {
        _pl_endpoint_release((unsigned long)(unsigned int)ep->id);
        return -1;
    }
    p += pad;
    int id;
    unsigned long word;
    if (_pl_dc_get(PLAIT_DC_COLUMN_INT, &p, end, &id, 1, format) != 0 ||
        ((flags & 0x10) && _pl_dc_get(PLAIT_DC_COLUMN_U_LONG, &p, end, &word, 1, format) != 0) ||
        ((flags & 0x08) && _pl_dc_get(PLAIT_DC_COLUMN_U_LONG, &p, end, &word, 1, format) != 0)) {
        _pl_endpoint_release((unsigned long)(unsigned int)ep->id);
        return -1;
    }
    // The segment now reads only user data: current and read_limit frame it, and the reserve
    // becomes the offset of that data in storage.
    b->direct_info = 0;
    seg->size_used = (unsigned long)(end - p);
    b->reserved_header_size = (unsigned long)(p - seg->storage);
    seg->current = p;
    seg->read_limit = end;
    b->current_base_segment = seg;
    *endpoint = ep;
    *handler_id = id;
    return 0;
}

/* Runs an inline handler call in the endpoint's context.  After the call
 * the endpoint record is not touched: the handler may have destroyed the
 * endpoint and freed it. */
#define IN_CONTEXT(ep, call)                                                                  \
    do {                                                                                      \
        plait_context_t *saved_context = _pl_context_current();                               \
        _pl_context_set_current((ep)->context);                                               \
        _pl_endpoint_handler_begin(ep);                                                       \
        call;                                                                                 \
        _pl_endpoint_handler_end();                                                           \
        _pl_context_set_current(saved_context);                                               \
    } while (0)

/* The order key of a message for an endpoint with threaded order: its
 * function reads the message, which is then read from the start again. */
static unsigned long order_key(struct plait_endpoint_s *ep, struct plait_buffer_s *b, int id)
{
    // Zero when the endpoint does not keep threaded order or has no key function; the segment and
    // position are restored afterwards, so the handler reads from the start of the user data.
    if (!ep->threaded_order || !ep->order_key)
        return 0;
    plait_base_segment_t *seg = b->current_base_segment;
    plait_byte_t *at = seg->current;
    plait_buffer_t handle = b;
    unsigned long key = ep->order_key(ep, &handle, id);
    b->current_base_segment = seg;
    seg->current = at;
    return key;
}

int _pl_buffer_dispatch(plait_buffer_t *buffer)
{
    struct plait_buffer_s *b = *buffer;
    /* The reader's flow holds for this dispatch only. */
    pl_flow_t *flow = b->flow;
    // The flow and from_peer are taken now because the buffer may be freed or handed to a worker
    // before they are used.
    int from_peer = b->from_peer;
    b->flow = NULL;
    pl_mutex_lock(&freelists_mutex);
    // Marked fresh and lent, so a handler's plait_buffer_destroy only asks for the free and
    // release_rule does it after the call.
    b->state = PLAIT_BUFFER_FRESH;
    b->lent = 1;
    pl_mutex_unlock(&freelists_mutex);
    if (!b->base_segments) {
        drop(b);
        return 0;
    }

    struct plait_endpoint_s *ep;
    int id;
    if (decode_header(b, &ep, &id) != 0) {
        drop(b);
        return 0;
    }

    plait_buffer_t handle = b;
    unsigned long reference = (unsigned long)(unsigned int)ep->id;
    // Handler id -1 carries a startpoint copy and goes to the runtime's own handler.
    if (id == -1) {
        IN_CONTEXT(ep, _pl_startpoint_copy_handler(ep, &handle, 1));
        release_rule(b);
    } else if (id < 0 || id >= ep->handler_table_size || !ep->handler_table ||
               !ep->handler_table[id].func) {
        // An id outside the table or with no function goes to the endpoint's unknown handler when
        // it has one; the buffer is freed either way unless that handler saved it.
        if (ep->unknown_handler)
            IN_CONTEXT(ep, ep->unknown_handler(ep, &handle, id));
        release_rule(b);
    } else if (ep->handler_table[id].type == PLAIT_HANDLER_THREADED ||
               ep->handler_table[id].type == PLAIT_HANDLER_THREADED_REPLY) {
        /* A worker runs it; the handler owns the buffer. */
        pl_mutex_lock(&freelists_mutex);
        // The worker's handler owns the buffer outright, so no release_rule follows its call.
        b->state = PLAIT_BUFFER_OWNED;
        b->lent = 0;
        pl_mutex_unlock(&freelists_mutex);
        unsigned long key = order_key(ep, b, id);
        int reply = ep->handler_table[id].type == PLAIT_HANDLER_THREADED_REPLY;
        // When the pool does not queue it, the buffer and the reference are let go here; once
        // queued, _pl_buffer_run_queued or _pl_buffer_drop_queued does both.
        if (_pl_pool_submit(ep, reference, key, b, ep->handler_table[id].func, reply, 0, flow,
                            from_peer) != PL_POOL_QUEUED) {
            drop(b);
            _pl_endpoint_release(reference);
        }
        return 0;
    } else {
        /* Behind the endpoint's queued threaded messages, when it keeps
         * their order and some wait, a worker runs it after them. */
        int queued = ep->threaded_order
                         ? _pl_pool_submit(ep, reference, order_key(ep, b, id), b,
                                           ep->handler_table[id].func, 0, 1, flow, from_peer)
                         : PL_POOL_NOT_BEHIND;
        // Queued behind earlier threaded messages: a worker runs it and lets go of the reference.
        if (queued == PL_POOL_QUEUED)
            return 0;
        // Refused by the pool: the message is dropped unrun, and the reference is let go below.
        if (queued == PL_POOL_REFUSED) {
            drop(b);
        } else {
            // Run inline, with the flow shown to the handler only during its call.
            b->flow = flow;
            IN_CONTEXT(ep, ep->handler_table[id].func(ep, &handle, 1));
            b->flow = NULL;
            release_rule(b);
        }
    }
    // Every path that did not hand the message to the pool lets go of its endpoint reference here.
    _pl_endpoint_release(reference);
    return 0;
}

