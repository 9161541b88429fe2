/*
 * trim.cpp: handing memory freed in bulk back to the system, on a thread
 * of its own.
 *
 * glibc keeps what the process frees in its heaps for the next allocation:
 * a queue of large messages written or dropped, or the storages of
 * connections that went, would stay resident for the life of the process.
 * Handing the free pages back (malloc_trim) holds each heap's lock while
 * it walks that heap, and every thread that allocates in it or frees into
 * it waits meanwhile; the walk takes as long as the pieces of memory freed
 * since the last one are many, for seconds when hundreds of MiB lie free
 * in small pieces.  And each piece given back costs every processor that
 * runs a thread of the process a flush of its address translations, which
 * on a virtual machine slows all of them.  So it runs here, on the
 * trimmer thread, under no lock of the runtime, in pieces, and not while
 * memory is being let go of in a stream:
 *   - buffers let go of in bulk (a dropped connection's queue): the
 *     module hands them over instead of destroying them; once no more
 *     work has come for PL_TRIM_QUIET_MS (or they hold PL_TRIM_HOLD),
 *     the trimmer destroys them and hands memory back after each
 *     PL_TRIM_PIECE bytes.
 *   - counts: a module counts the bytes it holds of one kind (under its
 *     own lock); each time the count has fallen by PL_TRIM_BULK since
 *     memory was last handed back, the trimmer is asked to hand it back,
 *     which it does once no request has come for PL_TRIM_QUIET_MS (a
 *     long queue written out to a peer that reads again is given back
 *     after it, not while it is written).  A count
 *     that moves by less never asks, so a steady stream of messages pays
 *     nothing beyond two additions.  A count of other things than
 *     bytes (the descriptors in use, whose connections' records and
 *     storages go when they close) names its own bulk, so that a mass
 *     close of a few thousand of them is handed back too.
 *
 * Every layer may ask the trimmer, so it calls nothing above it: the
 * buffers handed over are destroyed by the function activation gave it.
 *
 * trim_mutex (a leaf lock) guards the fields below; the trimmer holds it
 * only to take its work.  The thread is started by the first request and
 * lives for the process.
 */
#include "pl_internal.h"

#include <pthread.h>

#include <atomic>

#ifdef __GLIBC__
#include <malloc.h>
#endif

/* Bytes a count must have fallen by since memory was last handed back
 * before it asks for a hand-back, unless it names its own bulk. */
#define PL_TRIM_BULK ((size_t)16 << 20)
/* How long no work must have come before the trimmer starts on what came:
 * while memory is let go of in a stream nothing is handed back, since
 * handing back slows every thread of the process. */
#define PL_TRIM_QUIET_MS 1000
/* The most the buffers handed over may hold while the trimmer waits for
 * quiet: past it, it starts on them at once. */
#define PL_TRIM_HOLD ((size_t)256 << 20)
/* Bytes of buffers the trimmer destroys between two hand-backs: small, so
 * that no hand-back holds a heap, or the process's address space (which
 * a thread that maps memory or faults in a page waits for), for long. */
#define PL_TRIM_PIECE ((size_t)2 << 20)

/* The block _pl_trim_activate frees to set glibc's own thresholds (see
 * there). */
#define PL_TRIM_SETTLE_BLOCK ((size_t)4 << 20)

static pthread_once_t trim_once = PTHREAD_ONCE_INIT;
static pl_mutex_t trim_mutex;
static globus_cond_t trim_work_cond;     /* signalled when work arrives */
static globus_cond_t trim_idle_cond;     /* broadcast when the trimmer runs out of work */
static struct plait_buffer_s *release_head, *release_tail; /* buffers to destroy (trim_mutex) */
static int trim_wanted;                  /* a count asked for a hand-back (trim_mutex) */
static int trimmer_busy;                 /* the trimmer works on what it took (trim_mutex) */
static int trimmer_started;              /* (trim_mutex) */
static long long last_work_ms;           /* when work last arrived (trim_mutex) */
static size_t pending_bytes;             /* memory the buffers to destroy hold (trim_mutex) */
static int draining;                     /* _pl_trim_drain waits (trim_mutex) */
/* Destroys a buffer handed over (plait_buffer_destroy): set by activation
 * before any buffer is handed over, the same by every activation. */
static std::atomic<int (*)(plait_buffer_t *)> destroy_buffer(nullptr);

static void trim_init(void)
{
    pl_mutex_init(&trim_mutex, PL_RANK_TRIM, "trim_mutex");
    globus_cond_init(&trim_work_cond, NULL);
    globus_cond_init(&trim_idle_cond, NULL);
}

/* Hands the heaps' free pages back to the system (no lock held). */
static void hand_back(void)
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

/* Destroys a chain of buffers (linked through next), handing memory back
 * after each piece; no lock held. */
static void release_chain(struct plait_buffer_s *chain)
{
    int (*destroy)(plait_buffer_t *) = destroy_buffer.load();
    size_t freed = 0;
    while (chain) {
        plait_buffer_t buffer = chain;
        chain = chain->next;
        buffer->next = NULL;
        freed += _pl_trim_buffer_bytes(buffer);
        destroy(&buffer);
        if (freed >= PL_TRIM_PIECE) {
            hand_back();
            freed = 0;
        }
    }
    if (freed > 0)
        hand_back();
}

static void *trimmer_main(void *)
{
    pl_mutex_lock(&trim_mutex);
    for (;;) {
        while (release_head == NULL && !trim_wanted)
            pl_cond_wait(&trim_work_cond, &trim_mutex);
        while (!draining && pending_bytes < PL_TRIM_HOLD &&
               _pl_clock_now_ms() - last_work_ms < PL_TRIM_QUIET_MS)
            _pl_cond_wait_until(&trim_work_cond, &trim_mutex, last_work_ms + PL_TRIM_QUIET_MS);
        struct plait_buffer_s *chain = release_head;
        release_head = release_tail = NULL;
        pending_bytes = 0;
        int wanted = trim_wanted;
        trim_wanted = 0;
        trimmer_busy = 1;
        pl_mutex_unlock(&trim_mutex);
        if (chain)
            release_chain(chain); /* hands back what it frees */
        else if (wanted)
            hand_back();
        pl_mutex_lock(&trim_mutex);
        trimmer_busy = 0;
        if (release_head == NULL && !trim_wanted)
            globus_cond_broadcast(&trim_idle_cond);
    }
    return NULL;
}

/* Wakes the trimmer, starting it the first time (trim_mutex held); 0, or
 * -1 when no thread can be started. */
static int trimmer_wake(void)
{
    if (!trimmer_started) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, trimmer_main, NULL) != 0)
            return -1;
        pthread_detach(thread);
        trimmer_started = 1;
    }
    last_work_ms = _pl_clock_now_ms();
    globus_cond_signal(&trim_work_cond);
    return 0;
}

/* Asks the trimmer to hand memory back. */
static void trim_request(void)
{
    pthread_once(&trim_once, trim_init);
    pl_mutex_lock(&trim_mutex);
    trim_wanted = 1;
    if (trimmer_wake() != 0)
        trim_wanted = 0; /* no trimmer: a later request asks again */
    pl_mutex_unlock(&trim_mutex);
}

void _pl_trim_activate(int (*destroy)(plait_buffer_t *buffer))
{
    destroy_buffer.store(destroy);
#ifdef __GLIBC__
    /* glibc also hands memory back by itself, on the thread that frees: a
     * free that leaves a heap's top above the trim threshold (128 KiB at
     * first) gives the excess back at once.  Two messages of 64 KiB freed
     * after each other on the handler thread leave the top right at that
     * threshold, so that every message handed a page back and faulted it
     * in again, each hand-back a flush of every processor's address
     * translations.  glibc raises its thresholds itself once a block it
     * mapped on its own is freed (allocations below the block's size come
     * from the heaps from then on, and the trim threshold becomes twice
     * that); a block of PL_TRIM_SETTLE_BLOCK freed here at activation
     * takes it there before the first message, so that what glibc would
     * hand back per free is left to this thread, which hands back what is
     * freed in bulk.  A program that set the thresholds itself keeps them
     * (glibc then adjusts nothing), and nothing of the block is touched. */
    void *volatile block = malloc(PL_TRIM_SETTLE_BLOCK); /* kept, not elided */
    free(block);
#endif
}

void plait_hand_back_memory(void)
{
    trim_request();
}

size_t _pl_trim_buffer_bytes(const struct plait_buffer_s *buffer)
{
    size_t bytes = sizeof *buffer + buffer->borrowed_size;
    for (const plait_base_segment_t *seg = buffer->base_segments; seg; seg = seg->next)
        bytes += sizeof *seg + seg->size;
    return bytes;
}

void _pl_trim_release(struct plait_buffer_s *chain)
{
    if (chain == NULL)
        return;
    struct plait_buffer_s *tail = chain;
    size_t bytes = _pl_trim_buffer_bytes(tail);
    while (tail->next) {
        tail = tail->next;
        bytes += _pl_trim_buffer_bytes(tail);
    }
    pthread_once(&trim_once, trim_init);
    pl_mutex_lock(&trim_mutex);
    if (release_tail)
        release_tail->next = chain;
    else
        release_head = chain;
    release_tail = tail;
    pending_bytes += bytes;
    int started = trimmer_wake() == 0;
    if (!started) {
        release_head = release_tail = NULL;
        pending_bytes = 0;
    }
    pl_mutex_unlock(&trim_mutex);
    /* Without a trimmer the caller destroys them, as it would have. */
    if (!started)
        release_chain(chain);
}

void _pl_trim_drain(long long limit_ms)
{
    long long deadline = _pl_clock_now_ms() + limit_ms;
    pthread_once(&trim_once, trim_init);
    pl_mutex_lock(&trim_mutex);
    draining++;
    globus_cond_signal(&trim_work_cond);
    while (release_head != NULL || trimmer_busy)
        if (_pl_cond_wait_until(&trim_idle_cond, &trim_mutex, deadline) != 0)
            break;
    draining--;
    pl_mutex_unlock(&trim_mutex);
}

void _pl_trim_count_add(pl_trim_count_t *count, size_t bytes)
{
    count->live += bytes;
    if (count->live > count->peak)
        count->peak = count->live;
}

void _pl_trim_count_sub(pl_trim_count_t *count, size_t bytes)
{
    count->live -= bytes < count->live ? bytes : count->live;
    if (count->peak - count->live < (count->bulk ? count->bulk : PL_TRIM_BULK))
        return;
    count->peak = count->live;
    trim_request();
}
