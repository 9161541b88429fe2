/*
 * pool.cpp: the workers that run threaded handlers.
 *
 * A message whose handler-table entry is threaded becomes a work item;
 * worker threads run the items, made as items arrive and no worker is
 * free, joined at deactivation.  The dispatching thread never waits here:
 * an item is queued whatever the workers do.
 *
 * Order: the items of an endpoint with threaded order wait in the mailbox
 * of their order key (the endpoint and the key its order function gives)
 * and one at a time holds the mailbox's turn (is ready or runs), in arrival
 * order; other items are ready at once.  Ready items run first come, first
 * served, replies (PLAIT_HANDLER_THREADED_REPLY) before the others.  A
 * handler that waits for a peer (plait_handler_waits_for_peer) passes the
 * turn on, so the key's next message, which may be what it waits for, runs
 * on another worker.
 *
 * Workers: usually at most PLAIT_HANDLER_WORKERS.  What a blocked handler
 * waits for (a reply, a value, another callback of the application) is an
 * item too, so blocked workers must never keep ready items from running:
 *  - a handler that says it waits for a peer no longer counts among the
 *    usual number, so a ready item gets another worker at once;
 *  - a handler that blocks without saying so (on a lock, in the
 *    application) is noticed by the supervisor: when items have been ready
 *    for STALL_MS without a worker taking any, it makes a worker for each
 *    of them that no worker is on its way to (woken, or made and not yet
 *    come: on a loaded machine more threads would not run sooner), at most
 *    as many as there are workers (the pool at least doubles each time, so
 *    a hundred blocked handlers have their workers within a few STALL_MS);
 *  - a reply gets a worker at once when none is idle or on its way (made
 *    and not yet come for its first item);
 *  - the supervisor sleeps without a deadline only while nothing is ready.
 * Ordinary items run on at most `most` workers at once
 * (PLAIT_HANDLER_WORKERS_MOST; items that stall there are logged once);
 * workers are made for replies up to `most` and
 * PLAIT_HANDLER_WORKERS_RESERVED more.  A reply's handler may run the
 * application's callback of a request, which may wait in turn (for a
 * reply, a value, another callback): with every ordinary worker blocked
 * and up to `most` reply callbacks blocked besides, the replies and
 * values they wait for still run.
 * A worker above the usual number that has been idle for IDLE_MS ends; the
 * supervisor joins it, and it counts as a worker until then.  A worker's
 * stack is PLAIT_HANDLER_STACK_SIZE.
 *
 * Bounds: every item waiting for a worker is charged its message's
 * storage, to the pool and to the flow of the connection that read it,
 * until a worker takes it.  A reader asks after each dispatch whether its
 * flow is full (over FLOW_LIMIT bytes, or any bytes while the pool is over
 * POOL_LIMIT); a full flow stops reading, so TCP slows the peer, and is
 * resumed once it and the pool have drained to half their limits.  A
 * message from a peer without a flow (a datagram) is refused while the
 * pool is over POOL_LIMIT; in-process messages, which this process's own
 * threads send, are always queued.  Running items are not charged: the
 * workers bound them (at most `most` and the reserve), and a handler that
 * waits (for a peer, for the application) must not keep its connection
 * from bringing what it waits for.
 * The items of a flow for endpoints without threaded order, which no
 * order key bounds (a flood of requests blocked on one lock would take a
 * worker each), hold one of the flow's PLAIT_HANDLER_WORKERS_PER_SOURCE
 * places while ready or running; further ones are parked on the flow, in
 * arrival order, until a place is free.  Replies and ordered items take
 * no place: one item of an order key runs at a time.
 *
 * pool_mutex (a leaf) guards everything below; handlers, resumes, thread
 * starts and joins and buffer and endpoint releases run without it.
 */
#include "pl_internal.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

/* ---- records ------------------------------------------------------------------ */

#define FLOW_LIMIT (4UL << 20)
#define POOL_LIMIT (64UL << 20)
/* Charged per message besides its storage: its records. */
#define ITEM_OVERHEAD 256UL

enum { MAILBOX_TABLE_SIZE = 256 };

/* Ready items that no worker took for this long get workers. */
#define STALL_MS 20
/* A worker above the usual number that is idle this long ends. */
#define IDLE_MS 1000

/* An idle worker first watches for work this long before it sleeps, so
 * that the next message of an exchange starts without a sleeping thread's
 * wake-up; one worker watches at a time, and only when the process may run
 * on more than SPIN_MIN_CPUS processors: on fewer, the watching worker
 * would take the processor that the handler thread (and the peer) need to
 * bring that very message. */
#define SPIN_US 200
#define SPIN_MIN_CPUS 2

/* The turn of one order key of an endpoint and the items that wait for
 * it; exists while it has either. */
typedef struct pl_mailbox_s {
    struct pl_mailbox_s *next; /* chain of its bucket */
    unsigned long reference;
    unsigned long key;
    int turn;                  /* an item of it is ready or runs with the turn */
    pl_work_t *head, *tail;    /* waiting for the turn */
} pl_mailbox_t;

struct pl_flow_s {
    unsigned long long id;     /* this process's own for it, never reused; set once */
    int references;            /* the reader's, and one per charged item */
    unsigned long bytes;       /* charged by items not yet finished */
    int paused;                /* on paused_flows: its reader stopped */
    int resuming;              /* on a worker's list of flows to resume */
    pl_flow_resume_t resume;
    pl_flow_resume_t end;      /* closes the connection */
    void *connection;          /* none once detached */
    pl_peer_host_t host;       /* its peer's host, set at creation */
    struct pl_flow_s *next_paused;
    struct pl_flow_s *next_resume; /* on that list */
    int places;                /* its items that hold a per-source place */
    pl_work_t *parked_head, *parked_tail; /* waiting for a place */
    struct pl_flow_s *next_parking; /* on parking_flows while it has parked items */
};

typedef struct pl_worker_s {
    struct pl_worker_s *next;
    pthread_t thread;
    int known;    /* its thread is known (set by its maker) */
    int exited;   /* left its loop: joinable once known */
    int detached; /* given up by shut-down: frees its own record */
} pl_worker_t;

static pl_mutex_t pool_mutex;
static globus_cond_t work_cond;  /* an item is ready, or the pool stops */
static globus_cond_t done_cond;  /* an item finished, or a worker left */
static int stopping;
static pl_work_t *ready_head, *ready_tail; /* ordinary items */
static int n_ready;                        /* of those */
static pl_work_t *reply_head, *reply_tail; /* replies, taken first */
static int n_replies;                      /* of those */
static pl_mailbox_t *mailboxes[MAILBOX_TABLE_SIZE];
static pl_flow_t *parking_flows; /* the flows with parked items */
static unsigned long long last_flow_id; /* the id of the flow made last */
static int most = PLAIT_HANDLER_WORKERS_MOST; /* ordinary items run at once (tests lower it) */
static pl_worker_t *workers;
static int n_workers;   /* made and not yet left */
static int n_unjoined;  /* left, and not yet joined */
static int n_starting;  /* being made: their threads are not yet known */
static int n_fresh;     /* made, and not yet come for their first item */
static int n_idle;      /* waiting for work */
static int n_woken;     /* signalled, not yet awake */
static int n_running;   /* items whose handlers run */
static int n_running_replies; /* of those, replies */
static int n_waiting;   /* of those, the ones whose handlers wait for a peer */
static unsigned long n_taken; /* items workers have taken so far */
static int ceiling_logged; /* items stalled at the ceiling were reported */
static int supervisor_made; /* its thread runs (or is being made) */
static int supervisor_idle; /* it waits on supervise_cond without a deadline */
static pthread_t supervisor;
static globus_cond_t supervise_cond; /* items wait for a worker, or a worker left */
static int spin_allowed; /* set once by _pl_pool_init */
static int spinning;    /* a worker watches work_ready */
static int spin_claimed; /* a ready item counts on the watching worker */
/* Whether ready_head or reply_head is set, for the watching worker
 * (written under pool_mutex). */
static std::atomic<bool> work_ready(false);
static unsigned long pool_bytes;
static pl_flow_t *paused_flows;
/* Workers' thread attributes (their stack size), set by _pl_pool_init;
 * worker_attr_set 0 leaves the defaults. */
static pthread_attr_t worker_attr;
static int worker_attr_set;
/* For tests only (null otherwise): called by start_worker once the
 * worker's thread is made and before that is counted, without pool_mutex. */
static void (*started_hook)(void);

/* The item this worker runs, or none. */
static thread_local pl_work_t *t_work;
static thread_local pl_worker_t *t_worker;

/* ---- queues (pool_mutex held) -------------------------------------------------- */

static void push(pl_work_t **head, pl_work_t **tail, pl_work_t *w)
{
    w->next = NULL;
    if (*tail)
        (*tail)->next = w;
    else
        *head = w;
    *tail = w;
}

static pl_work_t *pop(pl_work_t **head, pl_work_t **tail)
{
    pl_work_t *w = *head;
    if (w) {
        *head = w->next;
        if (!*head)
            *tail = NULL;
        w->next = NULL;
    }
    return w;
}

static void note_ready(void)
{
    work_ready.store(ready_head != NULL || reply_head != NULL, std::memory_order_release);
}

static void ready_push(pl_work_t *w)
{
    if (w->reply) {
        push(&reply_head, &reply_tail, w);
        n_replies++;
    } else {
        push(&ready_head, &ready_tail, w);
        n_ready++;
    }
    work_ready.store(true, std::memory_order_release);
}

/* Whether a worker may take an item: a reply, or an ordinary item while
 * fewer than the ceiling run. */
static int takeable(void)
{
    return reply_head || (ready_head && n_running - n_running_replies < most);
}

/* Takes the next item to run (takeable() holds): a reply first. */
static pl_work_t *take(void)
{
    pl_work_t *w = pop(&reply_head, &reply_tail);
    if (w) {
        n_replies--;
        n_running_replies++;
    } else {
        w = pop(&ready_head, &ready_tail);
        n_ready--;
    }
    n_running++;
    n_taken++;
    note_ready();
    return w;
}

/* Takes the items that match out of a queue onto *out; answers how many. */
static int take_matching(pl_work_t **head, pl_work_t **tail, unsigned long reference,
                         pl_work_t **out)
{
    pl_work_t *keep_head = NULL, *keep_tail = NULL, *w;
    int n = 0;
    while ((w = pop(head, tail)) != NULL) {
        if (w->reference == reference) {
            w->next = *out;
            *out = w;
            n++;
        } else {
            push(&keep_head, &keep_tail, w);
        }
    }
    *head = keep_head;
    *tail = keep_tail;
    return n;
}

static pl_mailbox_t **mailbox_slot(unsigned long reference, unsigned long key)
{
    pl_mailbox_t **slot = &mailboxes[(key + reference * 0x9e3779b9UL) % MAILBOX_TABLE_SIZE];
    while (*slot && ((*slot)->reference != reference || (*slot)->key != key))
        slot = &(*slot)->next;
    return slot;
}

static void mailbox_free_if_unused(pl_mailbox_t *mailbox)
{
    if (mailbox->turn || mailbox->head)
        return;
    pl_mailbox_t **slot = mailbox_slot(mailbox->reference, mailbox->key);
    *slot = mailbox->next;
    free(mailbox);
}

/* The turn of the item's mailbox goes to its next item, if any. */
static void pass_turn(pl_work_t *w)
{
    pl_mailbox_t *mailbox = w->mailbox;
    w->mailbox = NULL;
    pl_work_t *next = pop(&mailbox->head, &mailbox->tail);
    if (next) {
        ready_push(next);
    } else {
        mailbox->turn = 0;
        mailbox_free_if_unused(mailbox);
    }
}

/* ---- per-source places (pool_mutex held) ---------------------------------- */

static void unlist_parking(pl_flow_t *flow)
{
    pl_flow_t **pp = &parking_flows;
    while (*pp != flow)
        pp = &(*pp)->next_parking;
    *pp = flow->next_parking;
    flow->next_parking = NULL;
}

/* An item that needs a place of its flow takes one and is ready (1), or
 * is parked on the flow (0). */
static int place_take(pl_work_t *w)
{
    pl_flow_t *flow = w->flow;
    if (flow->places < PLAIT_HANDLER_WORKERS_PER_SOURCE) {
        flow->places++;
        w->place = 1;
        return 1;
    }
    if (!flow->parked_head) {
        flow->next_parking = parking_flows;
        parking_flows = flow;
    }
    push(&flow->parked_head, &flow->parked_tail, w);
    return 0;
}

/* The item ran or is dropped: its place goes to the first item parked on
 * its flow, which is ready then. */
static void place_free(pl_work_t *w)
{
    if (!w->place)
        return;
    w->place = 0;
    pl_flow_t *flow = w->flow;
    flow->places--;
    pl_work_t *next = pop(&flow->parked_head, &flow->parked_tail);
    if (!next)
        return;
    if (!flow->parked_head)
        unlist_parking(flow);
    flow->places++;
    next->place = 1;
    ready_push(next);
}

/* ---- waking and making workers (pool_mutex held) --------------------------- */

/* A ready item (a reply, or not) waits: the watching worker takes it, or
 * an idle one is woken, or the answer is 1 when the caller is to make one
 * (counted already); otherwise the supervisor watches that it is taken.
 * A reply needs no more than one worker on its way that has not yet come
 * for its first item (it takes replies first); a worker still being made
 * that came already may be running anything.  Workers are made for
 * ordinary items up to 2 * most (a ready one may be taken), for replies
 * PLAIT_HANDLER_WORKERS_RESERVED more. */
static int wake_worker(int reply)
{
    int runs = reply || n_running - n_running_replies < most; /* a worker may take it */
    if (spinning && !spin_claimed && runs) {
        spin_claimed = 1;
        return 0;
    }
    if (n_idle > n_woken && runs) {
        n_woken++;
        globus_cond_signal(&work_cond);
        return 0;
    }
    if (!stopping && (reply ? n_fresh == 0 && n_workers < 2 * most + PLAIT_HANDLER_WORKERS_RESERVED
                            : runs && n_workers < 2 * most && n_workers - n_waiting < PLAIT_HANDLER_WORKERS)) {
        n_workers++;
        n_starting++;
        n_fresh++;
        return 1;
    }
    if (supervisor_idle)
        globus_cond_signal(&supervise_cond);
    return 0;
}

/* wake_worker for what is ready (several items may have become ready at
 * once, and the supervisor watches those no worker is on its way to): how
 * many workers the caller is to make. */
static int wake_for_ready(void)
{
    int make = 0;
    if (reply_head)
        make += wake_worker(1);
    if (ready_head)
        make += wake_worker(0);
    if ((reply_head || ready_head) && supervisor_idle)
        globus_cond_signal(&supervise_cond);
    return make;
}

/* ---- flows (pool_mutex held) ---------------------------------------------------- */

static void flow_release(pl_flow_t *flow)
{
    if (--flow->references == 0)
        free(flow);
}

/* Moves the paused flows that may read again onto *resume (a reference
 * each).  A flow that a worker is resuming stays paused here: its reader
 * paused it again once resumed, and that worker looks at it again when
 * its resume has returned (resume_flows). */
static void collect_resumable(pl_flow_t **resume)
{
    if (pool_bytes > POOL_LIMIT / 2)
        return;
    pl_flow_t **pp = &paused_flows;
    while (*pp) {
        pl_flow_t *flow = *pp;
        if (flow->bytes <= FLOW_LIMIT / 2 && !flow->resuming) {
            *pp = flow->next_paused;
            flow->next_paused = NULL;
            flow->paused = 0;
            flow->resuming = 1;
            flow->references++;
            flow->next_resume = *resume;
            *resume = flow;
        } else {
            pp = &flow->next_paused;
        }
    }
}

/* The item's bytes no longer count (its flow stays held). */
static void uncharge_bytes(pl_work_t *w, pl_flow_t **resume)
{
    pool_bytes -= w->bytes;
    if (w->flow)
        w->flow->bytes -= w->bytes;
    w->bytes = 0;
    if (paused_flows)
        collect_resumable(resume);
}

/* The item is done with (ran or dropped): its charge goes. */
static void uncharge(pl_work_t *w, pl_flow_t **resume)
{
    uncharge_bytes(w, resume);
    if (w->flow) {
        flow_release(w->flow);
        w->flow = NULL;
    }
}

/* Calls the resumes of the flows on resume one at a time, each taken off
 * the list first, with pool_mutex released, and lets go of each flow (a
 * resumed reader may pause its flow again at once, and list it anew
 * meanwhile).  A flow paused again while its resume ran, and that may
 * already read again, is resumed again: no other worker takes it
 * meanwhile. */
static void resume_flows(pl_flow_t *resume)
{
    while (resume) {
        pl_flow_t *flow = resume;
        resume = flow->next_resume;
        flow->next_resume = NULL;
        pl_mutex_unlock(&pool_mutex);
        flow->resume(flow);
        pl_mutex_lock(&pool_mutex);
        flow->resuming = 0;
        if (flow->paused)
            collect_resumable(&resume);
        flow_release(flow);
    }
}

pl_flow_t *_pl_flow_create(pl_flow_resume_t resume, pl_flow_resume_t end, void *connection,
                           pl_peer_host_t host)
{
    pl_flow_t *flow;
    PL_MALLOC(flow, sizeof *flow, "_pl_flow_create()", "pl_flow_t *", "flow");
    pl_mutex_lock(&pool_mutex);
    flow->id = ++last_flow_id;
    pl_mutex_unlock(&pool_mutex);
    flow->references = 1;
    flow->bytes = 0;
    flow->paused = 0;
    flow->resuming = 0;
    flow->resume = resume;
    flow->end = end;
    flow->connection = connection;
    flow->host = host;
    flow->next_paused = NULL;
    flow->next_resume = NULL;
    flow->places = 0;
    flow->parked_head = flow->parked_tail = NULL;
    flow->next_parking = NULL;
    return flow;
}

void _pl_flow_detach(pl_flow_t *flow)
{
    if (!flow)
        return;
    pl_mutex_lock(&pool_mutex);
    flow->connection = NULL;
    if (flow->paused) {
        pl_flow_t **pp = &paused_flows;
        while (*pp != flow)
            pp = &(*pp)->next_paused;
        *pp = flow->next_paused;
        flow->next_paused = NULL;
        flow->paused = 0;
    }
    flow_release(flow);
    pl_mutex_unlock(&pool_mutex);
}

unsigned long long _pl_flow_id(pl_flow_t *flow)
{
    return flow->id;
}

void *_pl_flow_connection(pl_flow_t *flow)
{
    pl_mutex_lock(&pool_mutex);
    void *connection = flow->connection;
    pl_mutex_unlock(&pool_mutex);
    return connection;
}

pl_peer_host_t _pl_flow_host(const pl_flow_t *flow)
{
    return flow ? flow->host : PL_PEER_OWN;
}

pl_flow_t *_pl_pool_running_flow(void)
{
    return t_work ? t_work->flow : NULL;
}

/* ---- a message's source ---------------------------------------------------------- */

plait_source_t *plait_buffer_source(plait_buffer_t buffer)
{
    pl_flow_t *flow = buffer ? buffer->flow : NULL;
    if (!flow)
        return NULL;
    pl_mutex_lock(&pool_mutex);
    flow->references++;
    pl_mutex_unlock(&pool_mutex);
    return flow;
}

void plait_source_end(plait_source_t *source)
{
    if (source)
        source->end(source);
}

void plait_source_release(plait_source_t *source)
{
    if (!source)
        return;
    pl_mutex_lock(&pool_mutex);
    flow_release(source);
    pl_mutex_unlock(&pool_mutex);
}

int _pl_flow_pause_if_full(pl_flow_t *flow)
{
    if (!flow)
        return 0;
    pl_mutex_lock(&pool_mutex);
    int full = flow->connection && !flow->paused && !stopping &&
               (flow->bytes > FLOW_LIMIT || (pool_bytes > POOL_LIMIT && flow->bytes > 0));
    if (full) {
        flow->paused = 1;
        flow->next_paused = paused_flows;
        paused_flows = flow;
    }
    pl_mutex_unlock(&pool_mutex);
    return full;
}

/* ---- workers --------------------------------------------------------------------- */

/* Runs ready items until the pool stops with nothing ready, or, above the
 * usual number of workers, until it has been idle for IDLE_MS. */
static void *worker_main(void *arg)
{
    pl_worker_t *self = (pl_worker_t *)arg;
    t_worker = self;
    pl_mutex_lock(&pool_mutex);
    n_fresh--;
    int watched = 0;
    for (;;) {
        long long idle_until = 0;
        int retire = 0;
        while (!takeable() && !stopping && !retire) {
            if (!watched && !spinning && spin_allowed) {
                watched = 1;
                spinning = 1;
                spin_claimed = 0;
                pl_mutex_unlock(&pool_mutex);
                long long until = _pl_clock_now_us() + SPIN_US;
                while (!work_ready.load(std::memory_order_acquire) && _pl_clock_now_us() < until) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
                pl_mutex_lock(&pool_mutex);
                spinning = 0;
                spin_claimed = 0;
                continue;
            }
            n_idle++;
            int expired = 0;
            if (n_workers > PLAIT_HANDLER_WORKERS) {
                if (!idle_until)
                    idle_until = _pl_clock_now_ms() + IDLE_MS;
                expired = _pl_cond_wait_until(&work_cond, &pool_mutex, idle_until) != 0;
            } else {
                idle_until = 0;
                pl_cond_wait(&work_cond, &pool_mutex);
            }
            n_idle--;
            /* A woken worker stays counted idle until it wakes; any worker
             * that wakes takes one wake-up off, so that none is counted
             * as coming while the idle ones sleep on (a spare signal only
             * wakes one that finds nothing). */
            if (n_woken > 0)
                n_woken--;
            if (n_woken > n_idle)
                n_woken = n_idle;
            retire = expired && n_workers > PLAIT_HANDLER_WORKERS;
        }
        pl_work_t *w = takeable() ? take() : NULL;
        if (!w)
            break;
        watched = 0;
        /* It no longer waits: its bytes leave the bounds (the workers
         * bound what runs), so a handler that waits for more from its
         * connection, or for the application, does not stop its reading. */
        pl_flow_t *resume = NULL;
        uncharge_bytes(w, &resume);
        resume_flows(resume);
        pl_mutex_unlock(&pool_mutex);
        t_work = w;
        _pl_buffer_run_queued(w);
        t_work = NULL;
        pl_mutex_lock(&pool_mutex);
        n_running--;
        if (w->reply)
            n_running_replies--;
        if (w->waits)
            n_waiting--;
        if (w->mailbox)
            pass_turn(w); /* this worker takes what is ready next */
        place_free(w);
        resume = NULL;
        uncharge(w, &resume);
        free(w);
        globus_cond_broadcast(&done_cond);
        resume_flows(resume);
    }
    t_worker = NULL;
    n_workers--;
    if (self->detached) {
        free(self);
    } else {
        self->exited = 1;
        n_unjoined++;
        globus_cond_broadcast(&done_cond);
        if (supervisor_idle)
            globus_cond_signal(&supervise_cond);
    }
    pl_mutex_unlock(&pool_mutex);
    return NULL;
}

/* Unlists the workers that left (to be joined by the caller). */
static pl_worker_t *take_exited(void)
{
    pl_worker_t *left = NULL;
    pl_worker_t **pp = &workers;
    while (*pp) {
        pl_worker_t *worker = *pp;
        if (worker->exited && worker->known) {
            *pp = worker->next;
            worker->next = left;
            left = worker;
        } else {
            pp = &worker->next;
        }
    }
    return left;
}

/* Joins the workers that left, pool_mutex not held; they count as workers
 * until then. */
static void join_workers(pl_worker_t *left)
{
    int joined = 0;
    while (left) {
        pl_worker_t *next = left->next;
        pthread_join(left->thread, NULL);
        free(left);
        left = next;
        joined++;
    }
    if (!joined)
        return;
    pl_mutex_lock(&pool_mutex);
    n_unjoined -= joined;
    pl_mutex_unlock(&pool_mutex);
}

static void start_worker(void);

/* Joins the workers that left, and makes workers when items have been
 * ready for STALL_MS without one being taken; ends when the pool stops. */
static void *supervisor_main(void *)
{
    pl_mutex_lock(&pool_mutex);
    unsigned long seen_taken = 0; /* more taken since: the workers move */
    long long look_at = 0; /* when to look again at the ready items; 0 none */
    for (;;) {
        pl_worker_t *left = take_exited();
        if (left) {
            pl_mutex_unlock(&pool_mutex);
            join_workers(left);
            pl_mutex_lock(&pool_mutex);
            continue;
        }
        if (stopping)
            break;
        if (!ready_head && !reply_head) {
            look_at = 0;
            supervisor_idle = 1;
            pl_cond_wait(&supervise_cond, &pool_mutex);
            supervisor_idle = 0;
            continue;
        }
        long long now = _pl_clock_now_ms();
        if (!look_at || n_taken > seen_taken) {
            seen_taken = n_taken;
            look_at = now + STALL_MS;
        } else if (now >= look_at) {
            look_at = now + STALL_MS;
            /* A worker for each stalled item, at most as many as there
             * are (blocked handlers are seldom alone): for ordinary items
             * while fewer than the ceiling run, up to 2 * most workers,
             * and for replies up to the reserve above that.  Items that a
             * worker is on its way to (woken, made and not yet come, or
             * watching) are not stalled: a loaded machine has not run
             * that worker yet, and more threads would not run sooner. */
            int coming = n_woken + n_fresh + (spin_claimed ? 1 : 0);
            int want = n_ready + n_replies - coming;
            if (want < 0)
                want = 0;
            if (want > n_workers)
                want = n_workers > 0 ? n_workers : 1;
            int room = 2 * most - n_workers;
            int reply_room = room + PLAIT_HANDLER_WORKERS_RESERVED;
            if (room > most - (n_running - n_running_replies))
                room = most - (n_running - n_running_replies); /* ordinary ones at the ceiling */
            int replies = n_replies < want ? n_replies : want;
            int make = want < room ? want : room;
            if (make < replies)
                make = replies < reply_room ? replies : reply_room;
            int stalled_at_ceiling = n_ready > 0 && room <= 0 && want > 0;
            if (make > 0) {
                n_workers += make;
                n_starting += make;
                n_fresh += make;
                pl_mutex_unlock(&pool_mutex);
                for (int i = 0; i < make; i++)
                    start_worker();
                pl_mutex_lock(&pool_mutex);
                /* The items the new workers take are no sign of the others. */
                seen_taken = n_taken + (unsigned long)make;
            }
            if (stalled_at_ceiling && !ceiling_logged) {
                ceiling_logged = 1;
                int ceiling = most;
                pl_mutex_unlock(&pool_mutex);
                fprintf(stderr,
                        "plait: all %d handler workers are busy and messages wait for one; if "
                        "handlers wait for one another, raise PLAIT_HANDLER_WORKERS_MOST "
                        "(plait/include/plait.h)\n",
                        ceiling);
                fflush(stderr);
                pl_mutex_lock(&pool_mutex);
            }
            continue;
        }
        _pl_cond_wait_until(&supervise_cond, &pool_mutex, look_at);
    }
    pl_mutex_unlock(&pool_mutex);
    return NULL;
}

/* Makes one worker (counted by wake_worker, and in n_starting until its
 * thread is known), pool_mutex not held. */
static void start_worker(void)
{
    pl_worker_t *worker;
    PL_MALLOC(worker, sizeof *worker, "start_worker()", "pl_worker_t *", "worker");
    worker->known = 0;
    worker->exited = 0;
    worker->detached = 0;
    pl_mutex_lock(&pool_mutex);
    /* Listed first: the worker may run and leave before it is known. */
    worker->next = workers;
    workers = worker;
    int supervise = !supervisor_made && !stopping;
    if (supervise)
        supervisor_made = 1;
    void (*hook)(void) = started_hook;
    pl_mutex_unlock(&pool_mutex);
    if (supervise && pthread_create(&supervisor, NULL, supervisor_main, NULL) != 0)
        supervise = -1;
    pthread_t thread;
    int rc = pthread_create(&thread, worker_attr_set ? &worker_attr : NULL, worker_main, worker);
    if (hook && rc == 0)
        hook();
    pl_mutex_lock(&pool_mutex);
    if (supervise < 0)
        supervisor_made = 0; /* tried again with the next worker */
    if (rc == 0) {
        worker->thread = thread;
        worker->known = 1;
        if (worker->exited && supervisor_idle)
            globus_cond_signal(&supervise_cond); /* to be joined */
    } else {
        /* No thread now: the items wait for the next worker made. */
        pl_worker_t **pp = &workers;
        while (*pp != worker)
            pp = &(*pp)->next;
        *pp = worker->next;
        n_workers--;
        n_fresh--;
        free(worker);
    }
    n_starting--;
    globus_cond_broadcast(&done_cond);
    /* An item may wait for the worker that failed to start. */
    if (rc != 0 && (ready_head || reply_head) && supervisor_idle)
        globus_cond_signal(&supervise_cond);
    pl_mutex_unlock(&pool_mutex);
}

void plait_handler_waits_for_peer(void)
{
    pl_work_t *w = t_work;
    if (!w)
        return;
    pl_mutex_lock(&pool_mutex);
    if (!w->waits) {
        w->waits = 1;
        n_waiting++;
    }
    if (w->mailbox)
        pass_turn(w);
    int make = wake_for_ready();
    pl_mutex_unlock(&pool_mutex);
    while (make-- > 0)
        start_worker();
}

/* ---- submit, purge, shut down ------------------------------------------------------ */

void _pl_pool_init(void)
{
    static int initialised;
    if (initialised)
        return;
    initialised = 1;
    cpu_set_t cpus;
    spin_allowed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > SPIN_MIN_CPUS;
    worker_attr_set = pthread_attr_init(&worker_attr) == 0;
    if (worker_attr_set && pthread_attr_setstacksize(&worker_attr, PLAIT_HANDLER_STACK_SIZE) != 0) {
        pthread_attr_destroy(&worker_attr);
        worker_attr_set = 0;
    }
    pl_mutex_init(&pool_mutex, PL_RANK_POOL, "pool_mutex");
    globus_cond_init(&work_cond, NULL);
    globus_cond_init(&done_cond, NULL);
    globus_cond_init(&supervise_cond, NULL);
}

static unsigned long storage_bytes(struct plait_buffer_s *buffer)
{
    unsigned long bytes = ITEM_OVERHEAD;
    for (plait_base_segment_t *s = buffer->base_segments; s; s = s->next)
        bytes += s->size;
    return bytes;
}

int _pl_pool_submit(struct plait_endpoint_s *endpoint, unsigned long reference, unsigned long key,
                    struct plait_buffer_s *buffer, plait_handler_func_t handler, int reply,
                    int behind, pl_flow_t *flow, int from_peer)
{
    int ordered = endpoint->threaded_order;
    if (behind) {
        /* Mostly nothing of the key waits: answered without making an
         * item (one that appears meanwhile came from another thread, which
         * keeps no order with this one anyway). */
        pl_mutex_lock(&pool_mutex);
        int waiting = ordered && !stopping && *mailbox_slot(reference, key) != NULL;
        pl_mutex_unlock(&pool_mutex);
        if (!waiting)
            return PL_POOL_NOT_BEHIND;
    }
    pl_work_t *w;
    PL_MALLOC(w, sizeof *w, "_pl_pool_submit()", "pl_work_t *", "work");
    w->next = NULL;
    w->mailbox = NULL;
    w->context = endpoint->context;
    w->endpoint = endpoint;
    w->reference = reference;
    w->key = key;
    w->waits = 0;
    w->reply = reply;
    w->place = 0;
    w->buffer = buffer;
    w->handler = handler;
    w->lent = behind;
    w->bytes = storage_bytes(buffer);
    w->flow = NULL;

    pl_mutex_lock(&pool_mutex);
    int answer = PL_POOL_QUEUED, make = 0;
    pl_mailbox_t **slot = ordered ? mailbox_slot(reference, key) : NULL;
    if (behind && (stopping || !*slot)) {
        answer = PL_POOL_NOT_BEHIND;
    } else if (stopping || (from_peer && !flow && pool_bytes > POOL_LIMIT)) {
        answer = PL_POOL_REFUSED;
    } else {
        pool_bytes += w->bytes;
        if (flow) {
            w->flow = flow;
            flow->references++;
            flow->bytes += w->bytes;
        }
        if (ordered && !*slot) {
            pl_mailbox_t *mailbox;
            PL_MALLOC(mailbox, sizeof *mailbox, "_pl_pool_submit()", "pl_mailbox_t *", "mailbox");
            mailbox->next = NULL;
            mailbox->reference = reference;
            mailbox->key = key;
            mailbox->turn = 0;
            mailbox->head = mailbox->tail = NULL;
            *slot = mailbox;
        }
        w->mailbox = ordered ? *slot : NULL;
        if (w->mailbox && w->mailbox->turn) {
            push(&w->mailbox->head, &w->mailbox->tail, w);
        } else {
            if (w->mailbox)
                w->mailbox->turn = 1;
            if (w->mailbox || !w->flow || reply || place_take(w)) {
                ready_push(w);
                make = wake_worker(reply);
            }
        }
    }
    pl_mutex_unlock(&pool_mutex);
    if (answer != PL_POOL_QUEUED)
        free(w);
    if (make)
        start_worker();
    return answer;
}

void _pl_pool_purge(unsigned long reference)
{
    pl_work_t *dropped = NULL;
    pl_mutex_lock(&pool_mutex);
    n_ready -= take_matching(&ready_head, &ready_tail, reference, &dropped);
    n_replies -= take_matching(&reply_head, &reply_tail, reference, &dropped);
    note_ready();
    /* An item that is ready, not running, holds its mailbox's turn. */
    for (pl_work_t *w = dropped; w; w = w->next)
        if (w->mailbox)
            w->mailbox->turn = 0;
    /* The endpoint's mailboxes go, but one whose item runs. */
    for (int i = 0; i < MAILBOX_TABLE_SIZE; i++) {
        pl_mailbox_t **pp = &mailboxes[i];
        while (*pp) {
            pl_mailbox_t *mailbox = *pp;
            if (mailbox->reference == reference) {
                take_matching(&mailbox->head, &mailbox->tail, reference, &dropped);
                if (!mailbox->turn) {
                    *pp = mailbox->next;
                    free(mailbox);
                    continue;
                }
            }
            pp = &mailbox->next;
        }
    }
    /* Its parked items go before the places of its ready ones are given
     * on, which readies parked items of other endpoints. */
    for (pl_flow_t **pp = &parking_flows; *pp;) {
        pl_flow_t *flow = *pp;
        take_matching(&flow->parked_head, &flow->parked_tail, reference, &dropped);
        if (!flow->parked_head) {
            *pp = flow->next_parking;
            flow->next_parking = NULL;
        } else {
            pp = &flow->next_parking;
        }
    }
    pl_flow_t *resume = NULL;
    for (pl_work_t *w = dropped; w; w = w->next) {
        w->mailbox = NULL;
        place_free(w);
        uncharge(w, &resume);
    }
    int make = wake_for_ready();
    resume_flows(resume);
    pl_mutex_unlock(&pool_mutex);
    while (make-- > 0)
        start_worker();
    while (dropped) {
        pl_work_t *next = dropped->next;
        _pl_buffer_drop_queued(dropped);
        free(dropped);
        dropped = next;
    }
}

int _pl_pool_shutdown(long long limit_ms)
{
    long long deadline = _pl_clock_now_ms() + limit_ms;
    int own = t_worker ? 1 : 0;
    pl_mutex_lock(&pool_mutex);
    stopping = 1;
    /* Parked items are ready: the workers run them, places or not. */
    while (parking_flows) {
        pl_flow_t *flow = parking_flows;
        parking_flows = flow->next_parking;
        flow->next_parking = NULL;
        pl_work_t *w;
        while ((w = pop(&flow->parked_head, &flow->parked_tail)) != NULL)
            ready_push(w);
    }
    globus_cond_broadcast(&work_cond);
    globus_cond_signal(&supervise_cond);
    /* The workers run what is ready, then leave. */
    while (n_workers > own || n_starting > 0)
        if (_pl_cond_wait_until(&done_cond, &pool_mutex, deadline) != 0)
            break;
    /* A worker being made is known soon (no wait for anything). */
    while (n_starting > 0)
        pl_cond_wait(&done_cond, &pool_mutex);
    int result = n_running > own ? -1 : 0;
    /* What still waits is dropped (no worker is left to run it). */
    pl_work_t *dropped = NULL, *w;
    pl_work_t **queues[2][2] = {{&ready_head, &ready_tail}, {&reply_head, &reply_tail}};
    for (int q = 0; q < 2; q++) {
        while ((w = pop(queues[q][0], queues[q][1])) != NULL) {
            if (w->mailbox)
                w->mailbox->turn = 0; /* it held the turn */
            w->next = dropped;
            dropped = w;
        }
    }
    n_ready = n_replies = 0;
    note_ready();
    for (int i = 0; i < MAILBOX_TABLE_SIZE; i++) {
        pl_mailbox_t *m = mailboxes[i];
        while (m) {
            pl_mailbox_t *next = m->next;
            while ((w = pop(&m->head, &m->tail)) != NULL) {
                w->next = dropped;
                dropped = w;
            }
            mailbox_free_if_unused(m); /* one whose item runs goes with it */
            m = next;
        }
    }
    pl_flow_t *ignored = NULL;
    for (w = dropped; w; w = w->next) {
        w->mailbox = NULL;
        w->place = 0;
        uncharge(w, &ignored);
    }
    /* Paused readers stay paused: the modules close their connections. */
    while (ignored) {
        pl_flow_t *next = ignored->next_resume;
        ignored->next_resume = NULL;
        ignored->resuming = 0;
        flow_release(ignored);
        ignored = next;
    }
    /* Workers that left are joined; one still in a handler (the caller's
     * own among them) is detached and frees its record when it leaves
     * (which it cannot before pool_mutex is released). */
    int join_supervisor = supervisor_made;
    supervisor_made = 0;
    pl_worker_t *joinable = NULL;
    while (workers) {
        pl_worker_t *worker = workers;
        workers = worker->next;
        if (worker->exited) {
            worker->next = joinable;
            joinable = worker;
        } else {
            worker->detached = 1;
            pthread_detach(worker->thread);
        }
    }
    pl_mutex_unlock(&pool_mutex);

    /* The supervisor joins what it took and leaves. */
    if (join_supervisor)
        pthread_join(supervisor, NULL);
    join_workers(joinable);
    while (dropped) {
        pl_work_t *next = dropped->next;
        _pl_buffer_drop_queued(dropped);
        free(dropped);
        dropped = next;
    }
    return result;
}

int _pl_pool_workers(void)
{
    pl_mutex_lock(&pool_mutex);
    int n = n_workers + n_unjoined;
    pl_mutex_unlock(&pool_mutex);
    return n;
}

void _pl_pool_set_ceiling(int ceiling)
{
    pl_mutex_lock(&pool_mutex);
    most = ceiling > 0 ? ceiling : PLAIT_HANDLER_WORKERS_MOST;
    ceiling_logged = 0;
    pl_mutex_unlock(&pool_mutex);
}

void _pl_pool_set_started_hook(void (*hook)(void))
{
    pl_mutex_lock(&pool_mutex);
    started_hook = hook;
    pl_mutex_unlock(&pool_mutex);
}
