/*
 * resolve.cpp: host-name look-ups in the background.
 *
 * No module looks a name up on the thread that sends (the handler thread,
 * a pool worker) or under its lock: it asks here and goes on.  A dotted
 * address needs no look-up, and a name looked up lately is answered at
 * once from what was kept (answers and failures alike, for
 * RESOLVE_KEEP_MS); any other name is looked up by the resolver thread
 * with c-ares.  Requests for a name already being looked up share its
 * look-up.  Each look-up runs on a c-ares channel of its own (a copy of
 * the one made from the system's resolver configuration at activation), so
 * that one nobody waits for any more is cancelled at once.  Each request
 * is asked for by a connect or a socket under way and counted against the
 * peer whose message asked for it, its host and then its connection (the
 * broker's own otherwise).  At most RESOLVE_AT_ONCE requests wait at once,
 * RESOLVE_PER_HOST of the peer connections of one host: past a bound, the
 * host that asks the most, then its connection that asks the most, gives
 * up its oldest request, which fails; when that is the asker's own, its
 * new request fails at once.  A request given up or cancelled no longer
 * counts, even before the resolver thread has let its look-up go, so that
 * look-ups given up in a flood never take the room of new ones.  One that
 * has not ended within the peer wait fails.  Answers reach the requester's
 * done function on the resolver thread, with no runtime lock held.
 *
 * c-ares reads the hosts file and the DNS only.  When the name-service
 * configuration lists other sources for hosts (multicast DNS, a directory
 * service), a name c-ares did not find is handed on to the system's
 * resolver, on a thread of its own, within the same deadline; an answer
 * that comes after it is dropped.  getaddrinfo cannot be stopped, so a
 * thread lives until the system answers, however long after its look-up
 * ended, and counts against the host of the request it was started for
 * until then: at most RESOLVE_SYSTEM_PER_HOST per host and
 * RESOLVE_SYSTEM_AT_ONCE in all.  A look-up whose askers' hosts have no
 * thread free waits for one, within its deadline, so that names a host's
 * system resolver never answers pin that host's threads alone; a place
 * given back goes first to the host holding the fewest threads.
 *
 * This process's own host name is looked up once, at activation and with
 * the system's name service (which may know it from sources c-ares does not
 * read), and kept for the process: peers on this host are named by it.
 *
 * resolve_mutex (a leaf lock) guards the fields marked so.  A look-up is
 * freed only by the resolver thread; its c-ares channel and its answer
 * belong to that thread alone.
 */
#include "pl_internal.h"

#include <ares.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>

/* ---- records ---------------------------------------------------------------- */

/* Requests waiting at once, in all (a look-up someone waits for holds a
 * c-ares channel and its socket), and from the peer connections of one
 * host (the broker's own is bounded in all only). */
#define RESOLVE_AT_ONCE 128
#define RESOLVE_PER_HOST 32
/* How long an answer, or a failure, is kept. */
#define RESOLVE_KEEP_MS 10000LL
/* Answers kept at once; past it the one kept longest makes room. */
#define RESOLVE_KEPT_MAX 256
/* The longest name looked up: a name in the DNS has at most 253
 * characters, and a longer one is unknown at once. */
#define RESOLVE_NAME_MAX 255

/* One requester waiting for a look-up. */
typedef struct resolve_request_s {
    struct resolve_request_s *next;
    unsigned long long ticket;     /* the oldest has the lowest */
    pl_resolve_done_t done;
    pl_peer_t asker;               /* whom it counts against */
} resolve_request_t;

typedef struct resolve_lookup_s {
    struct resolve_lookup_s *next;  /* in lookups (resolve_mutex) */
    char name[RESOLVE_NAME_MAX + 1];
    resolve_request_t *requests;    /* in arrival order; none: nobody waits (resolve_mutex) */
    long long deadline_ms;          /* (resolve_mutex) */
    /* The resolver thread's alone: */
    ares_channel channel;           /* none until started */
    int started;
    int answered;
    int result;                     /* 0 found, -1 not */
    struct in_addr addr;
    struct resolve_system_s *system; /* handed on to the system's resolver, or none */
    int system_waits;               /* waits for a thread of the system's resolver */
} resolve_lookup_t;

/* An answer kept; a slot whose name is empty is free. */
typedef struct resolve_kept_s {
    char name[RESOLVE_NAME_MAX + 1];
    int result;
    struct in_addr addr;
    long long until_ms;             /* 0: kept for the process */
} resolve_kept_t;

/* ---- state ------------------------------------------------------------------- */

static pl_mutex_t resolve_mutex;
static int resolve_running;          /* the resolver thread runs (resolve_mutex) */
static int resolve_stopping;         /* (resolve_mutex) */
static resolve_lookup_t *lookups;    /* (resolve_mutex) */
static int n_lookups;                /* listed in lookups (resolve_mutex) */
static int n_requests;               /* requests waiting in them (resolve_mutex) */
/* Requests given up for room, to be answered -1 by the resolver thread
 * (resolve_mutex). */
static resolve_request_t *given_up;
static resolve_kept_t kept[RESOLVE_KEPT_MAX];  /* (resolve_mutex) */
static unsigned long long last_ticket;         /* (resolve_mutex) */
static int wake_pending;             /* a byte is in the wake-up pipe (resolve_mutex) */
/* The wake-up pipe (a socket pair, so that a system resolver's thread that
 * outlives it can send without SIGPIPE): made by _pl_resolve_init, closed
 * by shut-down (resolve_mutex) once the thread has ended. */
static int wake_pipe[2] = {-1, -1};
static pthread_t resolve_thread;
/* Made by _pl_resolve_init before the thread starts, copied by the thread,
 * destroyed by shut-down after it ended; ares_ready changes under
 * resolve_mutex once the thread runs. */
static int ares_ready;
static ares_channel template_channel;

/* ---- kept answers (resolve_mutex held) --------------------------------------------- */

static resolve_kept_t *kept_find(const char *name, long long now)
{
    for (int i = 0; i < RESOLVE_KEPT_MAX; i++) {
        resolve_kept_t *k = &kept[i];
        if (k->name[0] != '\0' && strcmp(k->name, name) == 0)
            return k->until_ms == 0 || k->until_ms > now ? k : NULL;
    }
    return NULL;
}

/* Where name's answer goes: its own slot, a free one, or the answer kept
 * longest (never one kept for the process); none when all are such. */
static resolve_kept_t *kept_slot(const char *name)
{
    resolve_kept_t *free_slot = NULL, *oldest = NULL;
    for (int i = 0; i < RESOLVE_KEPT_MAX; i++) {
        resolve_kept_t *k = &kept[i];
        if (k->name[0] == '\0') {
            if (free_slot == NULL)
                free_slot = k;
        } else if (strcmp(k->name, name) == 0) {
            return k;
        } else if (k->until_ms != 0 && (oldest == NULL || k->until_ms < oldest->until_ms)) {
            oldest = k;
        }
    }
    return free_slot ? free_slot : oldest;
}

static void kept_store(const char *name, int result, struct in_addr addr, long long until_ms)
{
    resolve_kept_t *slot = kept_slot(name);
    /* A name kept for the process stays as it is. */
    if (slot == NULL || (slot->name[0] != '\0' && slot->until_ms == 0))
        return;
    snprintf(slot->name, sizeof slot->name, "%s", name);
    slot->result = result;
    slot->addr = addr;
    slot->until_ms = until_ms;
}

/* ---- shares of the requests (resolve_mutex held) ------------------------------------ */

static void resolve_wake(void);

/* Requests waiting of asker's host, or of its connection (by_connection). */
static int requests_of(const pl_peer_t *asker, int by_connection)
{
    int n = 0;
    for (resolve_lookup_t *lookup = lookups; lookup; lookup = lookup->next) {
        for (resolve_request_t *r = lookup->requests; r; r = r->next) {
            if (r->asker.host == asker->host &&
                (!by_connection || r->asker.connection == asker->connection))
                n++;
        }
    }
    return n;
}

/* Makes way for a new request of asker, within its host's share (within)
 * or in all: the host that asks the most, then its connection that asks
 * the most (asker counted with its new request, and first of those that
 * ask as much), gives up its oldest request, answered -1 by the resolver
 * thread.  0 when that is asker's own new one: it may not start. */
static int requests_make_way(const pl_peer_t *asker, int within)
{
    pl_peer_host_t host = asker->host;
    int most = requests_of(asker, 0) + 1;
    for (resolve_lookup_t *lookup = lookups; lookup && !within; lookup = lookup->next) {
        for (resolve_request_t *r = lookup->requests; r; r = r->next) {
            int n = requests_of(&r->asker, 0);
            if (n > most) {
                most = n;
                host = r->asker.host;
            }
        }
    }
    unsigned long long connection = asker->connection;
    most = host == asker->host ? requests_of(asker, 1) + 1 : 0;
    resolve_request_t **victim = NULL;
    for (resolve_lookup_t *lookup = lookups; lookup; lookup = lookup->next) {
        for (resolve_request_t *r = lookup->requests; r; r = r->next) {
            int n = r->asker.host == host ? requests_of(&r->asker, 1) : 0;
            if (n > most) {
                most = n;
                connection = r->asker.connection;
            }
        }
    }
    if (host == asker->host && connection == asker->connection)
        return 0;
    for (resolve_lookup_t *lookup = lookups; lookup; lookup = lookup->next) {
        for (resolve_request_t **at = &lookup->requests; *at; at = &(*at)->next) {
            if ((*at)->asker.host == host && (*at)->asker.connection == connection &&
                (victim == NULL || (*at)->ticket < (*victim)->ticket))
                victim = at;
        }
    }
    if (victim == NULL)
        return 0;
    resolve_request_t *request = *victim;
    *victim = request->next;
    n_requests--;
    request->next = given_up;
    given_up = request;
    /* The resolver thread answers it, and cancels a look-up nobody waits
     * for any more. */
    resolve_wake();
    return 1;
}

/* ---- the wake-up pipe --------------------------------------------------------------- */

/* Wakes the resolver thread (resolve_mutex held): at most one byte waits. */
static void resolve_wake(void)
{
    if (wake_pending || wake_pipe[1] < 0)
        return;
    char byte = 0;
    while (write(wake_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    wake_pending = 1;
}

static void resolve_drain_wake(void)
{
    char bytes[16];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
    pl_mutex_lock(&resolve_mutex);
    wake_pending = 0;
    pl_mutex_unlock(&resolve_mutex);
}

/* ---- the system's resolver ------------------------------------------------------------ */

/* Threads of the system's resolver alive at once, in all and counted
 * against one host: each holds a name until the system answers, even
 * after its answer was dropped; a look-up whose askers' hosts have none
 * free waits for one. */
#define RESOLVE_SYSTEM_AT_ONCE 32
#define RESOLVE_SYSTEM_PER_HOST 2
/* The name-service configuration whose hosts line names the sources the
 * system's resolver asks, and the most of it read. */
#define RESOLVE_NSSWITCH "/etc/nsswitch.conf"
#define RESOLVE_NSSWITCH_MAX 65536

/* A name the system's resolver looks up, pointed to by the look-up that
 * handed it on until that ends.  Its thread touches nothing of the
 * runtime's but the record and a descriptor of its own for the wake-up
 * socket, so a thread that outlives shut-down (getaddrinfo cannot be
 * stopped) meets no lock or descriptor that a new activation made anew. */
enum { SYSTEM_RUNNING, SYSTEM_DONE, SYSTEM_ABANDONED };
typedef struct resolve_system_s {
    char name[RESOLVE_NAME_MAX + 1];  /* set before its thread starts */
    int slot;                 /* its place in system_slots, likewise */
    int wake_fd;              /* the thread's own copy of the wake-up socket */
    int result;               /* 0 found, -1 not: written before state is SYSTEM_DONE */
    struct in_addr addr;      /* likewise */
    /* SYSTEM_DONE: the thread answered; SYSTEM_ABANDONED: its look-up
     * ended.  Whoever moves it second frees the record. */
    std::atomic<int> state;
} resolve_system_t;

/* The hosts line lists sources c-ares does not read: set at activation (a
 * test may set it from a file of its own). */
static std::atomic<int> system_wanted(0);
/* Tests only: every look-up goes to the system's resolver at once. */
static std::atomic<int> system_skip_ares(0);
/* The threads of the system's resolver alive, one place each: 0 free, else
 * 1 + the host it counts against.  Taken by the resolver thread alone,
 * given back by the thread when the system answers, however late: for the
 * process, past shut-down and a new activation, so that a thread that
 * never returns keeps its host's place. */
static std::atomic<unsigned long long> system_slots[RESOLVE_SYSTEM_AT_ONCE];

int _pl_resolve_hosts_need_system(const char *conf)
{
    const char *p = conf;
    while (p && *p) {
        const char *eol = strchr(p, '\n');
        const char *end = eol ? eol : p + strlen(p);
        const char *comment = (const char *)memchr(p, '#', (size_t)(end - p));
        if (comment)
            end = comment;
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
        if (end - p >= 6 && strncasecmp(p, "hosts:", 6) == 0) {
            int other = 0;
            for (p += 6; p < end;) {
                if (*p == ' ' || *p == '\t') {
                    p++;
                } else if (*p == '[') {
                    /* An action ([NOTFOUND=return]), not a source. */
                    const char *close = (const char *)memchr(p, ']', (size_t)(end - p));
                    p = close ? close + 1 : end;
                } else {
                    const char *word = p;
                    while (p < end && *p != ' ' && *p != '\t' && *p != '[')
                        p++;
                    size_t n = (size_t)(p - word);
                    int read_by_ares = (n == 5 && strncmp(word, "files", 5) == 0) ||
                                       (n == 3 && strncmp(word, "dns", 3) == 0);
                    if (!read_by_ares)
                        other = 1;
                }
            }
            return other;
        }
        p = eol ? eol + 1 : NULL;
    }
    /* No hosts line: the system asks the DNS and the hosts file. */
    return 0;
}

int _pl_resolve_system_wanted(const char *path)
{
    FILE *f = fopen(path, "re");
    if (f == NULL)
        return 0;
    char *text = (char *)malloc(RESOLVE_NSSWITCH_MAX + 1);
    size_t n = text ? fread(text, 1, RESOLVE_NSSWITCH_MAX, f) : 0;
    fclose(f);
    if (text == NULL)
        return 0;
    text[n] = '\0';
    int wanted = _pl_resolve_hosts_need_system(text);
    free(text);
    return wanted;
}

void _pl_resolve_test_system(const char *nsswitch, int skip_ares)
{
    system_wanted.store(_pl_resolve_system_wanted(nsswitch));
    system_skip_ares.store(skip_ares);
    /* What was found or not before counts no more. */
    pl_mutex_lock(&resolve_mutex);
    for (int i = 0; i < RESOLVE_KEPT_MAX; i++) {
        if (kept[i].until_ms != 0)
            kept[i].name[0] = '\0';
    }
    pl_mutex_unlock(&resolve_mutex);
}

int _pl_resolve_system_address(const char *name, struct in_addr *addr)
{
    struct addrinfo hints, *answer = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int result = -1;
    memset(addr, 0, sizeof *addr);
    if (getaddrinfo(name, NULL, &hints, &answer) == 0) {
        for (struct addrinfo *a = answer; a; a = a->ai_next) {
            if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(struct sockaddr_in)) {
                *addr = ((const struct sockaddr_in *)a->ai_addr)->sin_addr;
                result = 0;
                break;
            }
        }
    }
    if (answer)
        freeaddrinfo(answer);
    return result;
}

static void *system_main(void *arg)
{
    resolve_system_t *job = (resolve_system_t *)arg;
    struct in_addr addr;
    job->result = _pl_resolve_system_address(job->name, &addr);
    job->addr = addr;
    /* Once done, the record is the look-up's to free: nothing of it is
     * touched after the exchange unless it was abandoned first. */
    int wake_fd = job->wake_fd, slot = job->slot;
    int was = job->state.exchange(SYSTEM_DONE, std::memory_order_acq_rel);
    system_slots[slot].store(0);
    /* Wakes the resolver thread, for the answer or for a look-up that
     * waits for the place given back (no SIGPIPE should it be gone). */
    char byte = 0;
    while (send(wake_fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    close(wake_fd);
    if (was == SYSTEM_ABANDONED)
        delete job;
    return NULL;
}

/* Threads counted against host, and a free place (-1 none). */
static int system_held(pl_peer_host_t host, int *free_slot)
{
    unsigned long long mark = (unsigned long long)host + 1;
    int n = 0;
    *free_slot = -1;
    for (int i = 0; i < RESOLVE_SYSTEM_AT_ONCE; i++) {
        unsigned long long held = system_slots[i].load();
        if (held == 0 && *free_slot < 0)
            *free_slot = i;
        else if (held == mark)
            n++;
    }
    return n;
}

/* Takes a free place for a thread counted against host (resolver thread,
 * resolve_mutex held): its index, or -1 when host has its share or none is
 * free. */
static int system_claim(pl_peer_host_t host)
{
    int free_slot;
    int n = system_held(host, &free_slot);
    if (n >= RESOLVE_SYSTEM_PER_HOST || free_slot < 0)
        return -1;
    system_slots[free_slot].store((unsigned long long)host + 1);
    return free_slot;
}

/* Hands a look-up on to the system's resolver (resolver thread, no lock
 * held), on a thread counted against the host of its oldest request whose
 * host has a place free.  1; 0 when none has (it may wait for one); -1
 * when no thread can be made. */
static int system_start(resolve_lookup_t *lookup)
{
    int slot = -1;
    pl_mutex_lock(&resolve_mutex);
    for (resolve_request_t *r = lookup->requests; r && slot < 0; r = r->next)
        slot = system_claim(r->asker.host);
    pl_mutex_unlock(&resolve_mutex);
    if (slot < 0)
        return 0;
    resolve_system_t *job = new (std::nothrow) resolve_system_t();
    int made = 0;
    if (job) {
        snprintf(job->name, sizeof job->name, "%s", lookup->name);
        job->slot = slot;
        job->state.store(SYSTEM_RUNNING);
        job->wake_fd = fcntl(wake_pipe[1], F_DUPFD_CLOEXEC, 0);
        if (job->wake_fd >= 0) {
            pthread_attr_t attr;
            pthread_t thread;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            made = pthread_create(&thread, &attr, system_main, job) == 0;
            pthread_attr_destroy(&attr);
            if (!made)
                close(job->wake_fd);
        }
    }
    if (!made) {
        delete job;
        system_slots[slot].store(0);
        return -1;
    }
    lookup->system = job;
    return 1;
}

/* A name c-ares did not find goes on to the system's resolver while time
 * is left (in_time): it waits for a thread (system_hand_out); the system's
 * answer, once there, is the look-up's (resolver thread, no lock held). */
static void system_step(resolve_lookup_t *lookup, int in_time)
{
    if (lookup->system) {
        if (lookup->system->state.load(std::memory_order_acquire) == SYSTEM_DONE) {
            lookup->answered = 1;
            lookup->result = lookup->system->result;
            lookup->addr = lookup->system->addr;
        }
    } else if (lookup->answered && lookup->result != 0 && in_time && system_wanted.load()) {
        lookup->system_waits = 1;
        lookup->answered = 0;
    }
}

/* Hands the free places of the system's resolver to the look-ups of
 * running that wait for one and have time left (resolver thread, no lock
 * held), one at a time: first to the look-up whose thread would count
 * against the host holding the fewest threads (the host of its oldest
 * request that has a place free), of those as few the one asked for
 * first; so that when threads come back, a host holding none gets one
 * before hosts holding theirs, however many names they ask for after it. */
static void system_hand_out(resolve_lookup_t **running, const long long *deadlines, int n,
                            long long now)
{
    for (;;) {
        resolve_lookup_t *next = NULL;
        int fewest = 0;
        unsigned long long first = 0;
        pl_mutex_lock(&resolve_mutex);
        for (int i = 0; i < n; i++) {
            resolve_lookup_t *lookup = running[i];
            if (!lookup->system_waits || now >= deadlines[i])
                continue;
            for (resolve_request_t *r = lookup->requests; r; r = r->next) {
                int free_slot;
                int held = system_held(r->asker.host, &free_slot);
                if (free_slot < 0 || held >= RESOLVE_SYSTEM_PER_HOST)
                    continue;
                if (next == NULL || held < fewest || (held == fewest && r->ticket < first)) {
                    next = lookup;
                    fewest = held;
                    first = r->ticket;
                }
                break;
            }
        }
        pl_mutex_unlock(&resolve_mutex);
        if (next == NULL)
            return;
        int started = system_start(next);
        next->system_waits = 0;
        if (started < 0) {
            next->answered = 1;
            next->result = -1;
        } else if (started == 0) {
            next->system_waits = 1;
            return;
        }
    }
}

/* The look-up ends: a system look-up still under way is left to its thread
 * to free (no lock held). */
static void system_abandon(resolve_lookup_t *lookup)
{
    resolve_system_t *job = lookup->system;
    if (job == NULL)
        return;
    lookup->system = NULL;
    if (job->state.exchange(SYSTEM_ABANDONED, std::memory_order_acq_rel) == SYSTEM_DONE)
        delete job;
}

/* ---- a look-up on the resolver thread ------------------------------------------------ */

/* c-ares's answer (inside an ares call on the resolver thread). */
static void lookup_answered(void *arg, int status, int, struct ares_addrinfo *answer)
{
    resolve_lookup_t *lookup = (resolve_lookup_t *)arg;
    lookup->answered = 1;
    lookup->result = -1;
    if (status == ARES_SUCCESS && answer) {
        for (struct ares_addrinfo_node *n = answer->nodes; n; n = n->ai_next) {
            if (n->ai_family == AF_INET && n->ai_addr &&
                n->ai_addrlen >= (ares_socklen_t)sizeof(struct sockaddr_in)) {
                lookup->addr = ((const struct sockaddr_in *)n->ai_addr)->sin_addr;
                lookup->result = 0;
                break;
            }
        }
    }
    if (answer)
        ares_freeaddrinfo(answer);
}

static void lookup_start(resolve_lookup_t *lookup)
{
    lookup->started = 1;
    if (!ares_ready || system_skip_ares.load() ||
        ares_dup(&lookup->channel, template_channel) != ARES_SUCCESS) {
        lookup->channel = NULL;
        lookup->answered = 1;
        lookup->result = -1;
        return;
    }
    struct ares_addrinfo_hints hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    /* May answer at once (a name of the hosts file). */
    ares_getaddrinfo(lookup->channel, lookup->name, NULL, &hints, lookup_answered, lookup);
}

/* Frees a look-up that left the list; its channel's queries end (their
 * answers are not used). */
static void lookup_free(resolve_lookup_t *lookup)
{
    system_abandon(lookup);
    if (lookup->channel)
        ares_destroy(lookup->channel);
    free(lookup);
}

/* Unlinks a look-up (resolve_mutex held). */
static void lookup_unlink(resolve_lookup_t *lookup)
{
    for (resolve_lookup_t **at = &lookups; *at; at = &(*at)->next) {
        if (*at == lookup) {
            *at = lookup->next;
            n_lookups--;
            return;
        }
    }
}

/* Hands an ended look-up's answer to its requesters (no lock held on
 * entry or exit) and keeps it. */
static void lookup_finish(resolve_lookup_t *lookup)
{
    int result = lookup->answered ? lookup->result : -1;
    pl_mutex_lock(&resolve_mutex);
    lookup_unlink(lookup);
    for (resolve_request_t *r = lookup->requests; r; r = r->next)
        n_requests--;
    resolve_request_t *requests = lookup->requests;
    lookup->requests = NULL;
    kept_store(lookup->name, result, lookup->addr, _pl_clock_now_ms() + RESOLVE_KEEP_MS);
    pl_mutex_unlock(&resolve_mutex);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr = lookup->addr;
    while (requests) {
        resolve_request_t *request = requests;
        requests = request->next;
        request->done(request->ticket, result, &addr);
        free(request);
    }
    lookup_free(lookup);
}

/* ---- the resolver thread ---------------------------------------------------------------- */

/* Sockets watched in one pass: every channel's, and the wake-up pipe. */
#define RESOLVE_POLL_MAX (RESOLVE_AT_ONCE * ARES_GETSOCK_MAXNUM + 1)

/* Answers the requests given up for room (-1), takes the look-ups that
 * nobody waits for out of the list (and frees them), and copies the others
 * into running with their deadlines.  Answers how many; 0 and nothing
 * copied or answered once shut-down has begun. */
static int resolve_take_stock(resolve_lookup_t **running, long long *deadlines, int *stopping)
{
    resolve_lookup_t *dropped = NULL;
    int n = 0;
    pl_mutex_lock(&resolve_mutex);
    *stopping = resolve_stopping;
    resolve_request_t *refused = given_up;
    given_up = NULL;
    for (resolve_lookup_t **at = &lookups; *at;) {
        resolve_lookup_t *lookup = *at;
        if (lookup->requests == NULL || resolve_stopping) {
            *at = lookup->next;
            n_lookups--;
            for (resolve_request_t *r = lookup->requests; r; r = r->next)
                n_requests--;
            lookup->next = dropped;
            dropped = lookup;
            continue;
        }
        running[n] = lookup;
        deadlines[n] = lookup->deadline_ms;
        n++;
        at = &lookup->next;
    }
    pl_mutex_unlock(&resolve_mutex);
    struct sockaddr_in none;
    memset(&none, 0, sizeof none);
    none.sin_family = AF_INET;
    while (refused) {
        resolve_request_t *request = refused;
        refused = request->next;
        if (!*stopping)
            request->done(request->ticket, -1, &none);
        free(request);
    }
    while (dropped) {
        resolve_lookup_t *lookup = dropped;
        dropped = lookup->next;
        /* Requests still waiting at shut-down get no answer. */
        while (lookup->requests) {
            resolve_request_t *request = lookup->requests;
            lookup->requests = request->next;
            free(request);
        }
        lookup_free(lookup);
    }
    return n;
}

/* The resolver thread's alone: the look-ups of one pass with their
 * deadlines, and the sockets it watches with the look-up of each. */
static resolve_lookup_t *running[RESOLVE_AT_ONCE];
static long long deadlines[RESOLVE_AT_ONCE];
static struct pollfd fds[RESOLVE_POLL_MAX];
static resolve_lookup_t *owner[RESOLVE_POLL_MAX];

static void *resolve_main(void *)
{
    for (;;) {
        int stopping = 0;
        int n = resolve_take_stock(running, deadlines, &stopping);
        if (stopping)
            break;
        for (int i = 0; i < n; i++) {
            if (!running[i]->started)
                lookup_start(running[i]);
        }

        /* Wait for the sockets of the look-ups, their time-outs and
         * deadlines, and the wake-up pipe. */
        long long now = _pl_clock_now_ms(), wait_ms = -1;
        int nfds = 0;
        fds[nfds].fd = wake_pipe[0];
        fds[nfds].events = POLLIN;
        owner[nfds++] = NULL;
        for (int i = 0; i < n; i++) {
            resolve_lookup_t *lookup = running[i];
            long long left = deadlines[i] > now ? deadlines[i] - now : 0;
            if (lookup->answered) {
                left = 0;
            } else if (lookup->channel && !lookup->system) {
                ares_socket_t socks[ARES_GETSOCK_MAXNUM];
                int bits = ares_getsock(lookup->channel, socks, ARES_GETSOCK_MAXNUM);
                for (int s = 0; s < ARES_GETSOCK_MAXNUM; s++) {
                    short events = (short)((ARES_GETSOCK_READABLE(bits, s) ? POLLIN : 0) |
                                           (ARES_GETSOCK_WRITABLE(bits, s) ? POLLOUT : 0));
                    if (events == 0)
                        continue;
                    fds[nfds].fd = socks[s];
                    fds[nfds].events = events;
                    owner[nfds++] = lookup;
                }
                struct timeval tv, *next = ares_timeout(lookup->channel, NULL, &tv);
                if (next) {
                    long long ms = (long long)next->tv_sec * 1000 + next->tv_usec / 1000 + 1;
                    if (ms < left)
                        left = ms;
                }
            }
            if (wait_ms < 0 || left < wait_ms)
                wait_ms = left;
        }
        int ready = poll(fds, (nfds_t)nfds, wait_ms > 0x7fffffffLL ? 0x7fffffff : (int)wait_ms);
        if (ready > 0 && fds[0].revents)
            resolve_drain_wake();

        /* What the sockets brought, then the time-outs of each channel. */
        for (int f = 1; ready > 0 && f < nfds; f++) {
            if (fds[f].revents == 0 || owner[f]->answered)
                continue;
            short in = fds[f].revents & (POLLIN | POLLERR | POLLHUP);
            ares_socket_t readable = in ? fds[f].fd : ARES_SOCKET_BAD;
            ares_socket_t writable = fds[f].revents & POLLOUT ? fds[f].fd : ARES_SOCKET_BAD;
            ares_process_fd(owner[f]->channel, readable, writable);
        }
        now = _pl_clock_now_ms();
        for (int i = 0; i < n; i++) {
            resolve_lookup_t *lookup = running[i];
            if (!lookup->answered && lookup->channel && !lookup->system && !lookup->system_waits)
                ares_process_fd(lookup->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            system_step(lookup, now < deadlines[i]);
        }
        system_hand_out(running, deadlines, n, now);
        for (int i = 0; i < n; i++) {
            if (running[i]->answered || now >= deadlines[i])
                lookup_finish(running[i]);
        }
    }
    return NULL;
}

/* ---- start-up and shut-down ----------------------------------------------------------- */

/* Keeps this process's own host name as the system's name service knows
 * it (activation only: the thread that activates may wait for it). */
static void keep_own_name(const char *name)
{
    struct in_addr addr;
    if (name == NULL || *name == '\0' || strlen(name) > RESOLVE_NAME_MAX ||
        _pl_resolve_system_address(name, &addr) != 0)
        return;
    pl_mutex_lock(&resolve_mutex);
    kept_store(name, 0, addr, 0);
    pl_mutex_unlock(&resolve_mutex);
}

int _pl_resolve_init(void)
{
    pl_mutex_init(&resolve_mutex, PL_RANK_RESOLVE, "resolve_mutex");
    lookups = NULL;
    n_lookups = 0;
    n_requests = 0;
    given_up = NULL;
    memset(kept, 0, sizeof kept);
    last_ticket = 0;
    resolve_stopping = 0;
    resolve_running = 0;
    wake_pending = 0;
    keep_own_name(_pl_my_hostname);
    system_wanted.store(_pl_resolve_system_wanted(RESOLVE_NSSWITCH));
    system_skip_ares.store(0);
    ares_ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS &&
                 ares_init(&template_channel) == ARES_SUCCESS;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wake_pipe) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
        return -1;
    }
    if (pthread_create(&resolve_thread, NULL, resolve_main, NULL) != 0)
        return -1;
    resolve_running = 1;
    return 0;
}

void _pl_resolve_shutdown(void)
{
    pl_mutex_lock(&resolve_mutex);
    int running = resolve_running;
    resolve_stopping = 1;
    resolve_wake();
    pl_mutex_unlock(&resolve_mutex);
    /* The thread ends at its next pass, woken at once. */
    if (running)
        pthread_join(resolve_thread, NULL);
    pl_mutex_lock(&resolve_mutex);
    resolve_running = 0;
    int had_ares = ares_ready;
    ares_ready = 0;
    for (int i = 0; i < 2; i++) {
        if (wake_pipe[i] >= 0)
            close(wake_pipe[i]);
        wake_pipe[i] = -1;
    }
    pl_mutex_unlock(&resolve_mutex);
    if (had_ares) {
        ares_destroy(template_channel);
        ares_library_cleanup();
    }
}

/* ---- requests ----------------------------------------------------------------------------- */

int _pl_resolve_start(const char *name, const pl_peer_t *asker, struct sockaddr_in *addr,
                      pl_resolve_done_t done, unsigned long long *ticket)
{
    static const pl_peer_t own = {PL_PEER_OWN, 0};
    if (asker == NULL)
        asker = &own;
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    *ticket = 0;
    if (name == NULL || *name == '\0' || strnlen(name, RESOLVE_NAME_MAX + 1) > RESOLVE_NAME_MAX)
        return -1;
    if (inet_aton(name, &addr->sin_addr) != 0)
        return 0;
    int rc = -1;
    pl_mutex_lock(&resolve_mutex);
    resolve_kept_t *k = kept_find(name, _pl_clock_now_ms());
    resolve_lookup_t *lookup = NULL;
    if (k) {
        rc = k->result;
        if (rc == 0)
            addr->sin_addr = k->addr;
    } else if (resolve_running && !resolve_stopping && ares_ready) {
        /* A new request needs room in its host's share and in all. */
        int room = 1;
        while (room && asker->host != PL_PEER_OWN && requests_of(asker, 0) >= RESOLVE_PER_HOST)
            room = requests_make_way(asker, 1);
        while (room && n_requests >= RESOLVE_AT_ONCE)
            room = requests_make_way(asker, 0);
        for (lookup = lookups; room && lookup && strcmp(lookup->name, name) != 0;
             lookup = lookup->next) {
        }
        if (!room) {
            lookup = NULL;
        } else if (lookup == NULL) {
            PL_MALLOC(lookup, sizeof(resolve_lookup_t), "_pl_resolve_start()", "resolve_lookup_t *",
                      "lookup");
            memset(lookup, 0, sizeof *lookup);
            snprintf(lookup->name, sizeof lookup->name, "%s", name);
            lookup->next = lookups;
            lookups = lookup;
            n_lookups++;
        }
    }
    if (lookup) {
        /* A look-up that nobody waited for any more begins a new wait. */
        if (lookup->requests == NULL)
            lookup->deadline_ms = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
        n_requests++;
        resolve_request_t *request;
        PL_MALLOC(request, sizeof(resolve_request_t), "_pl_resolve_start()", "resolve_request_t *",
                  "request");
        request->next = NULL;
        request->ticket = ++last_ticket;
        request->done = done;
        request->asker = *asker;
        resolve_request_t **at = &lookup->requests;
        while (*at)
            at = &(*at)->next;
        *at = request;
        *ticket = request->ticket;
        resolve_wake();
        rc = PL_RESOLVE_PENDING;
    }
    pl_mutex_unlock(&resolve_mutex);
    return rc;
}

void _pl_resolve_cancel(unsigned long long ticket)
{
    if (ticket == 0)
        return;
    pl_mutex_lock(&resolve_mutex);
    for (resolve_lookup_t *lookup = lookups; lookup; lookup = lookup->next) {
        for (resolve_request_t **at = &lookup->requests; *at; at = &(*at)->next) {
            if ((*at)->ticket != ticket)
                continue;
            resolve_request_t *request = *at;
            *at = request->next;
            free(request);
            n_requests--;
            /* Nobody waits for it: the resolver thread cancels it. */
            if (lookup->requests == NULL)
                resolve_wake();
            pl_mutex_unlock(&resolve_mutex);
            return;
        }
    }
    /* One given up for room gets no answer either. */
    for (resolve_request_t **at = &given_up; *at; at = &(*at)->next) {
        if ((*at)->ticket == ticket) {
            resolve_request_t *request = *at;
            *at = request->next;
            free(request);
            break;
        }
    }
    pl_mutex_unlock(&resolve_mutex);
}

int _pl_resolve_under_way(void)
{
    pl_mutex_lock(&resolve_mutex);
    int n = n_lookups;
    pl_mutex_unlock(&resolve_mutex);
    return n;
}
