/*
 * transform_perf.cpp: the performance-measurement transform (id 6).
 *
 * Binding a startpoint to an endpoint with this transform makes a
 * statistics record in the endpoint's list; the startpoint's state names it
 * by a number that only the endpoint's process resolves.  Every message
 * sent through the startpoint carries a 32-byte header (record number,
 * sequence number, send time); its arrival updates the record's sequence,
 * gap, inter-arrival, jitter and bandwidth figures.
 *
 * A record list's mutex (leaf) guards the list and its numbering; records
 * live until the endpoint's state is destroyed.  A record's figures are
 * written on the thread that dispatches to the endpoint and read without a
 * lock.
 */
#include "pl_internal.h"

#include <cstring>

/* ---- records ----------------------------------------------------------------- */

enum { PERF_HEADER_SIZE = 32, PERF_TRAILER_SIZE = 7, PERF_STATE_SIZE = 16 };

// An endpoint's state: one statistics record for each startpoint bound to it, plus the counter
// that numbers them.
typedef struct perf_endpoint_state_s {
    pl_mutex_t mutex;
    pl_transform_perf_stats_t *head; /* newest first */
    // Records are numbered from 1, so a reference of 0 in a startpoint state finds no record.
    uint32_t last_reference;
} perf_endpoint_state_t;

// memcpy reads four bytes at any alignment and keeps them in native byte order.
static uint32_t get_native32(const plait_byte_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* One 8-byte slot: the value's 4 native bytes, then 4 zeros. */
static void put_slot(plait_byte_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
    memset(p + 4, 0, 4);
}

/* (15 old + sample) / 16, in 64 bits so large samples do not wrap. */
static uint32_t smooth(uint32_t old, uint64_t sample)
{
    // Example: old 16000 and sample 32000 give (240000 + 32000) >> 4 = 17000. Results too large
    // for 32 bits are held at UINT32_MAX.
    uint64_t v = (15 * (uint64_t)old + sample) >> 4;
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

// Subtracts the smaller from the larger, so the unsigned result never wraps.
static uint32_t difference(uint32_t a, uint32_t b)
{
    return a > b ? a - b : b - a;
}

/* ---- module -------------------------------------------------------------------- */

static int transform_perf_transform_id(void)
{
    return PL_TRANSFORM_PERF_ID;
}

// The header is four 8-byte slots (32 bytes); these values are copied into the transform table row
// at registration.
static void transform_perf_init(int *flag, int *header_size, int *trailer_size)
{
    *flag = 1;
    *header_size = PERF_HEADER_SIZE;
    *trailer_size = PERF_TRAILER_SIZE;
}

/* ---- endpoint and startpoint states ------------------------------------------------ */

static void *transform_perf_init_endpoint_state(void *)
{
    perf_endpoint_state_t *state;
    PL_MALLOC(state, sizeof *state, "transform_perf_init_endpoint_state()",
              "perf_endpoint_state_t *", "state");
    pl_mutex_init(&state->mutex, PL_RANK_TRANSFORM, "transform_perf_mutex");
    state->head = NULL;
    state->last_reference = 0;
    return state;
}

static void transform_perf_destroy_endpoint_state(void *endpoint_state)
{
    perf_endpoint_state_t *state = (perf_endpoint_state_t *)endpoint_state;
    if (!state)
        return;
    while (state->head) {
        pl_transform_perf_stats_t *next = state->head->next;
        free(state->head);
        state->head = next;
    }
    pl_mutex_destroy(&state->mutex);
    free(state);
}

static void *transform_perf_init_startpoint_state(void *endpoint_state, int *copy_locally,
                                                  int *destroy_locally)
{
    // Clearing copy_locally and destroy_locally overrides the dispatcher's default of 1.
    perf_endpoint_state_t *ep = (perf_endpoint_state_t *)endpoint_state;
    *copy_locally = *destroy_locally = 0;
    pl_transform_perf_state_t *state;
    PL_MALLOC(state, sizeof *state, "transform_perf_init_startpoint_state()",
              "pl_transform_perf_state_t *", "state");
    memset(state, 0, sizeof *state);
    // With no endpoint state, the startpoint keeps reference 0, which names no record, so its
    // messages are never counted.
    if (!ep)
        return state;
    pl_transform_perf_stats_t *record;
    PL_MALLOC(record, sizeof *record, "transform_perf_init_startpoint_state()",
              "pl_transform_perf_stats_t *", "record");
    memset(record, 0, sizeof *record);
    // Numbering and pushing the record happen under one lock, so binds on different threads get
    // distinct numbers; the new record goes to the front of the list.
    pl_mutex_lock(&ep->mutex);
    record->reference = ++ep->last_reference;
    record->next = ep->head;
    ep->head = record;
    pl_mutex_unlock(&ep->mutex);
    state->reference = record->reference;
    return state;
}

static void transform_perf_destroy_startpoint_state(void *state)
{
    // Only the startpoint's copy of the number is freed; its record stays in the endpoint's list
    // until the endpoint state is destroyed.
    free(state);
}

static int transform_perf_sizeof_startpoint_state(void *)
{
    // A fixed 16 bytes, matching the layout that put writes and get reads.
    return PERF_STATE_SIZE;
}

/* The transfer form: reference, word, sequence (native, raw), 4 zeros. */
static void transform_perf_put_startpoint_state(plait_byte_t **cursor, void *startpoint_state)
{
    // A null state is written as all-zero words, so the receiver gets reference 0 and counts
    // nothing.
    pl_transform_perf_state_t zero = {0, 0, 0};
    const pl_transform_perf_state_t *state =
        startpoint_state ? (const pl_transform_perf_state_t *)startpoint_state : &zero;
    plait_byte_t *p = *cursor;
    memcpy(p, &state->reference, 4);
    memcpy(p + 4, &state->word, 4);
    memcpy(p + 8, &state->sequence, 4);
    memset(p + 12, 0, 4);
    *cursor += PERF_STATE_SIZE;
}

static int transform_perf_get_startpoint_state(plait_byte_t **cursor, int, void **startpoint_state)
{
    pl_transform_perf_state_t *state;
    PL_MALLOC(state, sizeof *state, "transform_perf_get_startpoint_state()",
              "pl_transform_perf_state_t *", "state");
    // format is ignored. The three words are read back in native order from offsets 0, 4 and 8,
    // where put wrote them, and the cursor moves 16 bytes as put's did.
    state->reference = get_native32(*cursor);
    state->word = get_native32(*cursor + 4);
    state->sequence = get_native32(*cursor + 8);
    *cursor += PERF_STATE_SIZE;
    *startpoint_state = state;
    return 0;
}

/* ---- messages ---------------------------------------------------------------------- */

static int transform_perf_transform(void *startpoint_state, plait_byte_t *storage, unsigned long,
                                    plait_byte_t *flags_position, unsigned long *size_used,
                                    int copy, plait_byte_t *header, plait_byte_t **new_storage,
                                    unsigned long *new_size, plait_byte_t **new_position,
                                    unsigned long *new_size_used)
{
    pl_transform_perf_state_t *state = (pl_transform_perf_state_t *)startpoint_state;
    uint32_t reference = 0, sequence = 0;
    if (state) {
        reference = state->reference;
        // The sequence is incremented before use, so a startpoint's first message carries 1; with
        // no state, both numbers stay 0.
        sequence = ++state->sequence;
    }
    uint32_t seconds, microseconds;
    _pl_clock_time_of_day(&seconds, &microseconds);
    // Untransform reads the reference from offset 0 and the sequence from offset 8; seconds sit at
    // 16 and microseconds at 24, each in the low 4 bytes of its slot.
    put_slot(header, reference);
    put_slot(header + 8, sequence);
    put_slot(header + 16, seconds);
    put_slot(header + 24, microseconds);
    // A copy places the used bytes at the same offset from the buffer start as in the caller's
    // storage. For example, offset 40 with 100 used bytes gives a 140-byte buffer holding the data
    // at 40 to 139.
    if (copy) {
        unsigned long offset = (unsigned long)(flags_position - storage);
        plait_byte_t *fresh;
        PL_MALLOC(fresh, offset + *size_used, "transform_perf_transform()", "plait_byte_t *",
                  "new_storage");
        memcpy(fresh + offset, flags_position, *size_used);
        *new_storage = fresh;
        *new_size = offset + *size_used;
        *new_position = fresh + offset;
        *new_size_used = *size_used;
    }
    return 0;
}

// Runs once per arrival; gap is the time in microseconds since the previous arrival. For example,
// a last arrival at 10 s 900000 us and this one at 11 s 100000 us give 1000000 - 800000 = 200000.
void _pl_transform_perf_update(pl_transform_perf_stats_t *r, uint32_t sequence,
                               unsigned long size_used, uint32_t seconds, uint32_t microseconds)
{
    int64_t gap = ((int64_t)seconds - r->last_seconds) * 1000000 +
                  ((int64_t)microseconds - r->last_microseconds);
    // The gap is clamped to 0 when the clock went back and to UINT32_MAX when it is very large, as
    // on the first arrival, whose last time is still 0.
    uint32_t interarrival = gap < 0 ? 0 : gap > UINT32_MAX ? UINT32_MAX : (uint32_t)gap;
    // Rate figures start only once highest has reached 3, from the fourth in-order arrival on, so
    // the first arrival's interval, measured from zero, never feeds them.
    if (r->highest >= 3) {
        r->latency_variation = r->latency;
        r->latency_variation_smoothed = smooth(r->latency_variation_smoothed, r->latency_variation);
        // A zero interval would divide by zero, so bandwidth keeps its last value then. Otherwise
        // 5000 bytes arriving 200000 us apart give 5000 * 1000000 / 200000 = 25000 bytes per
        // second.
        if (interarrival != 0) {
            uint64_t bandwidth = (uint64_t)size_used * 1000000 / interarrival;
            r->bandwidth = bandwidth > UINT32_MAX ? UINT32_MAX : (uint32_t)bandwidth;
            r->bandwidth_smoothed = smooth(r->bandwidth_smoothed, bandwidth);
        }
        // r->interarrival still holds the previous interval here, since it is overwritten only
        // below.
        r->jitter = difference(r->interarrival, interarrival);
        r->jitter_smoothed = smooth(r->jitter_smoothed, r->jitter);
    }
    r->latency = 0;
    r->last_seconds = seconds;
    r->last_microseconds = microseconds;
    r->interarrival = interarrival;
    // An in-order number just moves highest on. A jump sets gaps to the count skipped, so highest
    // 5 and sequence 9 give gaps 3, and an older or repeated number lowers a positive count by
    // one.
    if (sequence == r->highest + 1) {
        r->highest = sequence;
    } else if (sequence > r->highest) {
        r->gaps = sequence - r->highest - 1;
        r->highest = sequence;
    } else if (r->gaps > 0) {
        r->gaps--; /* a late message fills a gap; a repeated one cannot wrap the count */
    }
}

static int transform_perf_untransform(void *endpoint_state, plait_byte_t *,
                                      unsigned long *size_used, plait_byte_t *header, int,
                                      plait_byte_t **, unsigned long *)
{
    perf_endpoint_state_t *ep = (perf_endpoint_state_t *)endpoint_state;
    uint32_t seconds, microseconds;
    // The clock is read on entry, so the time stands for the message's arrival.
    _pl_clock_time_of_day(&seconds, &microseconds);
    if (!ep)
        return 0;
    uint32_t reference = get_native32(header), sequence = get_native32(header + 8);
    pl_mutex_lock(&ep->mutex);
    pl_transform_perf_stats_t *record = ep->head;
    while (record && record->reference != reference)
        record = record->next;
    // Only the search holds the mutex. The record is updated after unlocking, which depends on
    // records being freed only when the endpoint state is destroyed.
    pl_mutex_unlock(&ep->mutex);
    if (record)
        _pl_transform_perf_update(record, sequence, *size_used, seconds, microseconds);
    // Always 0, whether or not a record matched.
    return 0;
}

static void transform_perf_transformstate_get_info(void *state, void *info, int flag)
{
    if (!state || !info)
        return;
    // With flag 0, state is a startpoint state and is copied whole. With flag 1 it is an endpoint
    // state and only its newest record is copied, under the mutex; with no records, info is left
    // as it was.
    if (flag == 0) {
        memcpy(info, state, sizeof(pl_transform_perf_state_t));
        return;
    }
    perf_endpoint_state_t *ep = (perf_endpoint_state_t *)state;
    pl_mutex_lock(&ep->mutex);
    if (ep->head)
        memcpy(info, ep->head, sizeof(pl_transform_perf_stats_t));
    pl_mutex_unlock(&ep->mutex);
}

/* ---- function table ------------------------------------------------------------------ */

static plait_transform_funcs_t transform_perf_funcs = {
    transform_perf_transform_id,
    transform_perf_init,
    NULL, /* shutdown */
    NULL, /* attr_init */
    NULL, /* attr_destroy */
    NULL, /* attr_get_info */
    transform_perf_init_endpoint_state,
    transform_perf_destroy_endpoint_state,
    NULL, /* update_endpoint_with_startpoint_destroy */
    transform_perf_init_startpoint_state,
    NULL, /* copy_startpoint_state */
    transform_perf_destroy_startpoint_state,
    transform_perf_sizeof_startpoint_state,
    transform_perf_put_startpoint_state,
    transform_perf_get_startpoint_state,
    transform_perf_transform,
    transform_perf_untransform,
    transform_perf_transformstate_get_info,
};

// Used as the module's info function: plait_transform_add_module casts the result back to a
// function table, which is read by position, so the table's entries must follow the field order of
// plait_transform_funcs_t.
void *_pl_transform_perf_info(void)
{
    return &transform_perf_funcs;
}
