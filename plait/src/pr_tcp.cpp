/*
 * pr_tcp.cpp: the TCP protocol module (protocol type 1).
 *
 * At start-up it opens one listener on a system-chosen port, which its
 * entry in the process's own descriptor names.  Towards other processes it
 * keeps one outgoing connection per remote host and port, shared by every
 * descriptor that names them, connected from the first send on and closed
 * with the one-byte close notice 0x80 when the last reference goes.  The
 * connect never waits for the outside world on the sending thread: a host
 * name is looked up in the background (resolve.cpp), sends queue while the
 * event layer's connect thread watches the connect end (never the handler
 * thread, which a long handler may hold: the queued messages leave as
 * soon as the connect ends, on that thread), and one whose look-up fails,
 * or that has not ended within the peer wait, fails like a refused one.
 * Connects under way are counted against the peer whose message started
 * them, its host and then its connection (the broker's own otherwise), and
 * bounded per peer connection, per peer host, per host connected to and in
 * all: past its share a peer connection, or the connections of one host,
 * give up their own oldest, so that a flood of names from one peer, over
 * however many connections, never takes another's connects; past the
 * bound on one host connected to, or in all, the host that has the most of
 * them, then its connection that has the most, gives up its oldest (one
 * nothing holds any more first); past the bound on one host with all held,
 * a new connect fails at once.
 * Accepted
 * connections are incoming: the reader cuts runtime messages out of the
 * stream (format byte, length, body) and dispatches them in arrival order
 * on the handler thread.  Faults are recorded on the outgoing connection
 * (plait_startpoint_test reads them) and reported through the fault hook.
 *
 * Writing: a send on a connection with nothing queued writes at once, on
 * the sending thread and without blocking; what the socket does not take
 * stays queued and is written by the handler thread, several messages per
 * write, as the socket takes more, a turn of at most TCP_WRITE_BURST bytes
 * at a time between the turns of other descriptors.  Either way the bytes leave in queue
 * order, and write errors are handled on the handler thread.  A message
 * whose value the sender lent (plait_put_borrowed) is written from the
 * lender's bytes, header and value in one vectored write, and the bytes
 * are given back once the message is written or released.
 *
 * Bounds: what waits unwritten for a peer is bounded, counted as the
 * bytes the queued messages put on the wire.  A message that waits is kept
 * in storage of its own size, and short ones (up to TCP_PACK_MAX) are
 * copied one after the other into packs of pooled storage, each moved
 * into storage of its own size once a longer message follows it, so that
 * the memory a queue holds stays close to its bytes whatever their
 * messages' size and order.  The messages queued behind the one
 * being written may hold tcp_queue_limit bytes (PLAIT_TCP_QUEUE_LIMIT, 256
 * MiB by default; a message larger than that goes when nothing else
 * waits); the queues of all connections together may hold
 * TCP_QUEUE_TOTAL_LIMIT, a run lent to the messages of several queues
 * counted once (the process holds it once), past which the peers that
 * have taken nothing for longest give way first: of those alike, the
 * host whose connections hold the most (a host is the address connected
 * to), by its connection holding the most; those of connections whose
 * connect has not ended may hold TCP_QUEUE_UNOPENED_LIMIT, past which the
 * one holding the most is dropped first.  And the peer must take queued bytes: a
 * connection whose peer has taken none of its bytes (what its socket
 * holds unsent stays put) within the peer wait
 * (plait_peer_wait_ms) is dropped.  A connection past a bound is dropped
 * as a peer that went away: sends answer -2 at once, its queue is
 * released, and its socket is shut down so that the handler thread
 * records and reports the fault as for a reset.
 *
 * Reading: a message longer than a plain storage is read into a storage
 * that grows as its bytes arrive.  The partial messages of all incoming
 * connections share a room of TCP_PARTIAL_LIMIT bytes, counted as they
 * arrive (with what the read under way may still bring) and per peer host
 * (its address): a connection whose message needs more than the room
 * gives stops being read (TCP slows its peer) until others let theirs go.
 * While another host waits, a host may take room only below its share
 * (the room divided among the hosts that hold or wait), and one below it
 * reads up to it even past the room (while all hold less than twice it),
 * so that many connections of one host never keep another host out; and
 * a message whose rest fits in its host's share reads to its end while
 * all hold, with that rest, at most three times the room, so that hosts that took room
 * while shares were larger, and the message that reads past the room,
 * never keep out a message that ends within its host's share.
 * When every partial message waits, the one of the host that holds the
 * least reads on past the room until it ends, so that a message longer
 * than the room still arrives.  While connections wait, a partial message
 * that is read must keep the rate floor TCP_PARTIAL_FLOOR on average,
 * judged each TCP_PARTIAL_STALL_MS it is read by the bytes its peer sent,
 * what it sent beyond the floor counting for the windows after (up to
 * TCP_PARTIAL_CREDIT_MS of it), so that pauses of a bursty sender are
 * forgiven; below it, it is closed, letting its room go (a peer at the
 * floor or above is never cut, whatever its message's length), and a
 * connection that waits is still watched for its peer's end.  A
 * connection must bring its first whole message within
 * TCP_FIRST_MESSAGE_MS of its accept, however its bytes trickle, so idle
 * connections cannot hold descriptors (time this process is behind in
 * reading what its peer sent is not counted against it).  A storage that
 * cannot be had drops its connection; the process goes on.  Memory freed
 * in bulk (queues written or dropped, storages let go) goes back to the
 * system, on the trimmer thread (trim.cpp): a dropped queue is handed to
 * it whole, never destroyed under tcp_mutex.
 *
 * tcp_mutex guards every field below and every connection.  It is taken
 * before the event layer's mutex; the reader releases it around each
 * dispatch and fault reports release it around the hook.
 *
 * Lifetimes: an outgoing connection is made with one reference by
 * outgoing_construct and gains one per descriptor that shares it; the
 * release of the last one is told to the descriptor table (proto.cpp),
 * which then forgets it, whatever else still keeps the record.  A thread
 * that lets go of tcp_mutex while it works on a connection (a fault
 * report) keeps it by a hold, not a reference; a connection whose last
 * reference went is finished (drained, or freed) by the last of its holds,
 * or by its connect's end while it connects.  It is filed in
 * outgoing_table until its last reference goes or a fault is recorded on
 * it; a faulted connection is closed at once, its queued buffers released,
 * and it lives unfiled until its last reference and hold go.  One whose
 * last reference goes while open drains its queue, sends the notice and is
 * freed by the writer on the handler thread.  An incoming connection lives
 * from its accept until the notice, an error or shut-down closes it on the
 * handler thread.
 */
#include "pl_internal.h"
#include "plait_bytes.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

/* ---- records ---------------------------------------------------------------- */

/* The host of a peer connection: its remote IPv4 address (network order),
 * what its share of everything a peer may make this process hold is
 * counted by; PL_PEER_UNKNOWN when it cannot be read. */
static pl_peer_host_t peer_host_of(int fd)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    if (getpeername(fd, (struct sockaddr *)&addr, &len) != 0 || addr.sin_family != AF_INET ||
        addr.sin_addr.s_addr == PL_PEER_OWN)
        return PL_PEER_UNKNOWN;
    return addr.sin_addr.s_addr;
}

/* A peer host (peer_host_of), filed in host_table while a connection from
 * it is open, so that the records are bounded by the connections.  What a
 * peer's partial messages hold is shared by host first. */
typedef struct tcp_host_s {
    pl_peer_host_t address;
    int connections;           /* incoming connections from it */
    size_t held;               /* their holds in partial_bytes */
    int waiting;               /* of them, those waiting for room */
    struct tcp_host_s *next;   /* chain of its host_table bucket */
} tcp_host_t;
#define HOST_TABLE_SIZE 1021

enum { FD_FREE = 0, OUTGOING = 1, INCOMING = 2 };

enum {
    TCP_OUTGOING_NEW = 0,
    TCP_OUTGOING_OPEN = 1,
    TCP_OUTGOING_DRAINING = 2,
    TCP_OUTGOING_NOTICE_SENT = 3,
    TCP_OUTGOING_CLOSING = 4,
    TCP_OUTGOING_CLOSED = 5,
    TCP_OUTGOING_FAULTED = 7,
};

enum { TCP_INCOMING_HEADER = 0, TCP_INCOMING_LENGTH = 1, TCP_INCOMING_BODY = 2 };

#define TCP_STORAGE_SIZE 4096
/* What one read of a longer message may bring beyond what has arrived
 * (counted in the room until it comes): TCP_LONG_STORAGE_STEP while the
 * partial messages hold less than TCP_READ_AHEAD_FREE; past that, as much
 * again as has arrived, TCP_READ_AHEAD_MIN at least and
 * TCP_LONG_STORAGE_STEP at most, so that peers that claim long messages
 * and send little of them hold little.  Its storage grows to hold that
 * (by a quarter at least) as its bytes arrive, never to a peer's claim at
 * once. */
#define TCP_READ_AHEAD_MIN ((size_t)64 << 10)
#define TCP_READ_AHEAD_FREE ((size_t)8 << 20)
#define TCP_LONG_STORAGE_STEP ((size_t)2 << 20)
/* Room after a longer message, so that the read that ends it stops short
 * when the socket holds no more. */
#define TCP_LONG_STORAGE_TAIL 64
/* Bytes the partial messages longer than a plain storage may receive in
 * all (those received and those their reads under way may still bring)
 * before the connections that need more stop being read; a message up to
 * TCP_PARTIAL_SMALL long is always read, so that peers holding the bound
 * never stop the short messages of others. */
#define TCP_PARTIAL_LIMIT ((size_t)64 << 20)
#define TCP_PARTIAL_SMALL ((size_t)64 << 10)
/* While connections wait for room, a partial message that is read must
 * keep a rate floor (bytes a second) on average: each TCP_PARTIAL_STALL_MS
 * it is read (time it waits for room or for the pool does not count) is
 * due half what the floor asks for that time, and what its peer sent
 * (received, or waiting unread in its socket) is credited, so that a peer
 * sending at the floor is never cut, whatever the bursts of its sending.
 * A message begins with one window's due in credit (it may be judged from
 * the middle of a pause), and keeps at most what TCP_PARTIAL_CREDIT_MS is
 * due, so that a pause after a burst is forgiven but bytes sent long ago
 * buy no time now; when the credit is spent, its connection is closed,
 * letting its room go. */
#define TCP_PARTIAL_FLOOR ((size_t)64 << 10)
#define TCP_PARTIAL_STALL_MS 2000LL
#define TCP_PARTIAL_CREDIT_MS 10000LL
/* A connection's first whole message must arrive within this of its
 * accept, however its bytes come (one that waits for room then has it
 * again); else the connection is closed. */
#define TCP_FIRST_MESSAGE_MS 10000LL
#define OUTGOING_TABLE_SIZE 149
#define TCP_MAX_MESSAGE 0x7fffffffUL
/* Bytes queued for one peer behind the message being written, counted as
 * the queued messages' bytes on the wire (headers included). */
#define TCP_DEFAULT_QUEUE_LIMIT ((size_t)256 << 20)
/* Bytes the queues of all connections may hold together (or
 * tcp_queue_limit, when that is more: one connection may always use its
 * own bound). */
#define TCP_QUEUE_TOTAL_LIMIT ((size_t)512 << 20)
/* Bytes the queues of connections whose connect has not ended may hold
 * together: a peer that names hosts which never answer holds little. */
#define TCP_QUEUE_UNOPENED_LIMIT ((size_t)16 << 20)
/* Messages up to this many bytes that wait behind others are copied into
 * the pack at the queue's tail (a pooled storage of 4 KiB) instead of
 * being kept with records of their own. */
#define TCP_PACK_MAX ((size_t)4096)
/* When the queues of all connections hold too much, the time since each
 * peer last took bytes is compared in steps of this: peers within one
 * step of each other are alike (the system's own pace of sending tells
 * them apart no finer), and of those the host holding the most gives
 * way, by its connection holding the most. */
#define TCP_IDLE_GRAIN_MS 1000LL
/* Buckets of the table of lent runs queued. */
#define LENT_RUN_BUCKETS 1024
/* Times the peer wait is cut into by the watch over progress: a peer that
 * stopped taking bytes is dropped between one and 1 + 1/TCP_PROGRESS_STEPS
 * peer waits after it stopped. */
#define TCP_PROGRESS_STEPS 10

/* Why a connection was dropped. */
enum {
    TCP_DROP_OVER_LIMIT = 1,
    TCP_DROP_NO_PROGRESS = 2,
    TCP_DROP_OVER_TOTAL = 3,
    TCP_DROP_OVER_UNOPENED = 4,
};

/* A first-in first-out queue of buffers, linked through their next. */
typedef struct buffer_queue_s {
    struct plait_buffer_s *head, *tail;
} buffer_queue_t;

typedef struct tcp_outgoing_s {
    plait_proto_t proto;   /* first: the protocol object header */
    char *host;            /* as the descriptor gives it, owned */
    unsigned short port;
    int fd;                /* -1 while not connected */
    int state;
    int fault;             /* 0 until a fault */
    int reference_count;   /* descriptors sharing it */
    int holds;             /* threads keeping it while tcp_mutex is let go */
    int write_in_progress; /* a write waits for the socket to take more */
    size_t head_offset;    /* bytes of the head buffer already written */
    int write_error;       /* a write off the handler thread failed: its error */
    int connecting;        /* a connect is under way, name look-up included (outgoing_open) */
    unsigned long long resolving; /* while its name is looked up: the look-up's ticket; else 0 */
    unsigned long long connect_watch; /* while its socket connects: the watch's ticket; else 0 */
    int given_up;          /* a connect given up for room, ended by the watch */
    /* Whose message started its connect: the host and the flow id of that
     * peer connection (_pl_flow_id, never reused as an address may be), or
     * none (the broker's own). */
    pl_peer_t source;
    long long connect_by_ms; /* when a connect under way is given up */
    /* In the list of connects under way, oldest first. */
    struct tcp_outgoing_s *connect_prev, *connect_next;
    int filed;             /* in outgoing_table */
    int opened;            /* its connect ended well (its queue counts as open) */
    int addressed;         /* its connect began: peer_addr is the host's address */
    uint32_t peer_addr;    /* the address connected to (host order), once addressed */
    buffer_queue_t write_q;
    struct plait_buffer_s *pack; /* write_q's tail while it is a pack being filled; else none */
    int lent_queued;       /* messages of write_q that borrow a run */
    size_t held_bytes;     /* bytes the messages of write_q put on the wire (message_size) */
    size_t held_memory;    /* memory they hold (message_held) */
    int holding;           /* on the holding list */
    struct tcp_outgoing_s *holding_prev, *holding_next;
    unsigned long long written; /* bytes written to its socket in all */
    int watched;           /* bytes wait on the peer: its progress is watched */
    unsigned long long taken;   /* bytes the peer had taken at progress_ms */
    long long progress_ms; /* when the watch last saw the peer take bytes */
    int dropped;           /* 0, or why a bound dropped it (TCP_DROP_*) */
    plait_byte_t read_byte;
    struct tcp_outgoing_s *next;  /* chain of its outgoing_table bucket */
} tcp_outgoing_t;

/* The lists an incoming connection may be on. */
enum { LIST_HOLDERS = 0, LIST_WAITING = 1, LIST_FRESH = 2, N_INCOMING_LISTS = 3 };

struct tcp_incoming_s;
typedef struct incoming_link_s {
    struct tcp_incoming_s *prev, *next;
    int on;
} incoming_link_t;

typedef struct incoming_list_s {
    struct tcp_incoming_s *head, *tail;
    int count;
} incoming_list_t;

typedef struct tcp_incoming_s {
    int fd;
    tcp_host_t *host;             /* its peer's host, counted in it */
    int state;
    int format;
    unsigned long length;         /* of the current message, once known */
    plait_byte_t *storage;        /* the current message starts at storage[0] */
    size_t storage_size;
    size_t nbytes;                /* bytes held in storage */
    plait_byte_t *saved;          /* the plain storage, kept aside while a longer
                                   * message has one of its own; none otherwise */
    int dispatching;
    buffer_queue_t dispatch_q;
    pl_flow_t *flow;              /* the pool's charge of its messages; none once closed */
    int paused;                   /* stopped reading while its flow is full */
    int ended;                    /* given up (plait_source_end, a bound): its end is no fault */
    int reading;                  /* a read of it is registered or under way */
    int watching_hangup;          /* a hang-up registration of it is pending or under way */
    int waiting_room;             /* stopped reading until its message may receive more */
    int hung_up;                  /* its peer ended while it waited: it reads what is left */
    size_t resume_wait;           /* what the read it stopped before was to wait for */
    size_t held;                  /* counted in partial_bytes: what its partial message
                                   * received, and what its read under way may bring */
    long long first_by_ms;        /* when its first whole message must have come; 0 came */
    long long pace_ms;            /* while others wait for room: since when its partial
                                   * message is read and judged by the floor; 0 not yet */
    size_t pace_bytes;            /* what the message had received at pace_ms */
    long long pace_credit;        /* bytes sent beyond what the floor asked so far
                                   * (below 0: bytes unread in its socket cover it) */
    incoming_link_t link[N_INCOMING_LISTS];
} tcp_incoming_t;

typedef struct fd_table_s {
    int kind;
    void *connection;
} fd_table_t;

/* ---- module state (tcp_mutex) ---------------------------------------------------- */

static pl_mutex_t tcp_mutex;
static int tcp_done;
static fd_table_t *fd_table;
static int fd_tablesize;
static int fd_high;              /* 1 + the highest descriptor ever filed: scans stop there */
static int n_fds_open;
static unsigned short tcp_local_port;
static char tcp_local_host[PL_HOSTNAME_MAX];
static tcp_outgoing_t *outgoing_table[OUTGOING_TABLE_SIZE];
static plait_byte_t close_flag = 0x80;
static size_t tcp_queue_limit;   /* set by tcp_init */
static long long watch_at_ms;    /* when the write watch is due; 0 none */
/* Outgoing connections with messages queued or their close notice
 * waiting, and the bytes their queues hold (of them, in queues of
 * connections not open yet), counted as the messages' bytes on the wire;
 * in held_total a run lent to several queued messages counts once. */
static tcp_outgoing_t *holding_head;
static size_t held_total;
static size_t held_unopened;
/* The runs that queued messages borrow, each with how many of them do,
 * hashed by the run's address (a run is not freed while a message holds
 * it, so its address and length name it). */
typedef struct lent_run_s {
    const plait_byte_t *run;
    unsigned long size;
    unsigned long messages;
    struct lent_run_s *next;
} lent_run_t;
static lent_run_t *lent_runs[LENT_RUN_BUCKETS];
/* Bytes of queued messages and of partial messages' storages: each time
 * they have fallen by a large amount, the trimmer hands freed memory back
 * to the system. */
static pl_trim_count_t tcp_held;
static size_t partial_bytes;     /* what the partial messages received or may (their held) */
/* Incoming connections: those with held bytes, those waiting for room (in
 * the order they began to wait), and those without a whole message yet
 * (in the order of their first_by_ms). */
static incoming_list_t incoming_lists[N_INCOMING_LISTS];
static long long pressure_since_ms; /* since when connections wait for room; 0 none */
static int room_pass;            /* resume_waiting_room runs; 2: run it again */
/* The peer hosts of incoming connections; of them, those that hold room
 * or wait for it, and those with a connection waiting for it. */
static tcp_host_t *host_table[HOST_TABLE_SIZE];
static int n_hosts_active;
static int n_hosts_waiting;
/* The connection whose message reads on past the room until it ends,
 * chosen when every partial message waited (room_unstall); none. */
static struct tcp_incoming_s *past_room;
/* Connects under way (name look-up included), oldest first; n_connects
 * counts those not given up.  A peer's messages may start connects to
 * hosts it names: at most TCP_CONNECTS_PER_PEER started by the messages of
 * one peer connection, TCP_CONNECTS_PER_PEER_HOST by those of all peer
 * connections from one host, TCP_CONNECTS_PER_HOST to one host and
 * TCP_CONNECTS_MAX in all are under way (connects_make_room). */
#define TCP_CONNECTS_PER_PEER 16
#define TCP_CONNECTS_PER_PEER_HOST 32
#define TCP_CONNECTS_PER_HOST 16
#define TCP_CONNECTS_MAX 64
static tcp_outgoing_t *connects_head, *connects_tail;
static int n_connects;
static long long incoming_watch_at_ms; /* when the incoming watch is due; 0 none */
/* Each thread's own: the flow of the connection whose message it
 * dispatches (incoming_dispatch), or none. */
static thread_local pl_flow_t *dispatching_flow;

extern plait_proto_funcs_t tcp_proto_funcs;

/* ---- fault reports --------------------------------------------------------------- */

/* For tests: called first in each fault report, tcp_mutex released. */
static void (*report_hook)(int code);

/* Asks the fault hook with tcp_mutex released; a nonzero answer ends the
 * process with the caller's message.  A connection the caller works on
 * must be held (outgoing_hold) across it. */
static void report_fault(int code, const char *message)
{
    void (*hook)(int) = report_hook;
    pl_mutex_unlock(&tcp_mutex);
    if (hook)
        hook(code);
    int answer = _pl_fault_detected(code);
    if (answer != 0)
        _pl_fatal("%s", message);
    pl_mutex_lock(&tcp_mutex);
}

static const char *error_text(int error, char *buf, size_t size)
{
    return strerror_r(error, buf, size);
}

/* ---- peer hosts ---------------------------------------------------------------------- */

static unsigned host_bucket(pl_peer_host_t address)
{
    return (unsigned)((address * 2654435761u) % HOST_TABLE_SIZE);
}

/* The host of an accepted connection's peer, counting the connection
 * (tcp_mutex held). */
static tcp_host_t *host_take(pl_peer_host_t address)
{
    unsigned bucket = host_bucket(address);
    tcp_host_t *host = host_table[bucket];
    while (host && host->address != address)
        host = host->next;
    if (host == NULL) {
        PL_MALLOC(host, sizeof(tcp_host_t), "host_take()", "tcp_host_t *", "host");
        memset(host, 0, sizeof *host);
        host->address = address;
        host->next = host_table[bucket];
        host_table[bucket] = host;
    }
    host->connections++;
    return host;
}

/* A connection of a host is freed, its hold and wait ended (tcp_mutex
 * held); the host goes with its last. */
static void host_release(tcp_host_t *host)
{
    if (--host->connections > 0)
        return;
    tcp_host_t **at = &host_table[host_bucket(host->address)];
    while (*at != host)
        at = &(*at)->next;
    *at = host->next;
    free(host);
}

/* Whether a host holds room or waits for it. */
static int host_active(const tcp_host_t *host)
{
    return host->held > 0 || host->waiting > 0;
}

/* ---- outgoing table --------------------------------------------------------------- */

static unsigned int outgoing_table_hash(const char *host, unsigned short port)
{
    uint32_t h = 0;
    for (const unsigned char *p = (const unsigned char *)host; *p; p++)
        h = 2 * h + *p;
    return (unsigned int)((2 * h + port) % OUTGOING_TABLE_SIZE);
}

static tcp_outgoing_t *outgoing_table_lookup(const char *host, unsigned short port)
{
    for (tcp_outgoing_t *o = outgoing_table[outgoing_table_hash(host, port)]; o; o = o->next) {
        if (o->port == port && strcmp(o->host, host) == 0)
            return o;
    }
    return NULL;
}

static void outgoing_table_insert(tcp_outgoing_t *outgoing)
{
    tcp_outgoing_t **slot = &outgoing_table[outgoing_table_hash(outgoing->host, outgoing->port)];
    while (*slot)
        slot = &(*slot)->next;
    *slot = outgoing;
    outgoing->next = NULL;
    outgoing->filed = 1;
}

static void outgoing_table_remove(tcp_outgoing_t *outgoing)
{
    if (!outgoing->filed)
        return;
    tcp_outgoing_t **slot = &outgoing_table[outgoing_table_hash(outgoing->host, outgoing->port)];
    while (*slot && *slot != outgoing)
        slot = &(*slot)->next;
    if (*slot)
        *slot = outgoing->next;
    outgoing->next = NULL;
    outgoing->filed = 0;
}

/* ---- the descriptor table (tcp_mutex) --------------------------------------------- */

/* Files an open connection's descriptor (below fd_tablesize). */
static void fd_table_file(int fd, int kind, void *connection)
{
    fd_table[fd].kind = kind;
    fd_table[fd].connection = connection;
    if (fd >= fd_high)
        fd_high = fd + 1;
    n_fds_open++;
}

/* Closes a filed connection's descriptor and frees its row. */
static void fd_table_close(int fd)
{
    plait_fd_close(fd);
    if (fd < fd_tablesize) {
        fd_table[fd].kind = FD_FREE;
        fd_table[fd].connection = NULL;
    }
    n_fds_open--;
}

/* ---- buffer queues ------------------------------------------------------------------ */

static void queue_push(buffer_queue_t *q, plait_buffer_t buffer)
{
    buffer->next = NULL;
    if (q->tail)
        q->tail->next = buffer;
    else
        q->head = buffer;
    q->tail = buffer;
}

static plait_buffer_t queue_pop(buffer_queue_t *q)
{
    plait_buffer_t buffer = q->head;
    q->head = buffer->next;
    if (q->head == NULL)
        q->tail = NULL;
    buffer->next = NULL;
    return buffer;
}

/* Bytes of a message: its one segment and the run it borrows. */
static size_t message_size(const plait_buffer_s *buffer)
{
    return buffer->base_segments->size_used + buffer->borrowed_size;
}

/* The pieces of a message from byte skip on: its segment up to the run it
 * borrows, the run, the rest of the segment.  Answers how many (at most 3)
 * it filled. */
static int message_pieces(const plait_buffer_s *buffer, size_t skip, struct iovec *iov)
{
    const plait_base_segment_t *seg = buffer->base_segments;
    size_t head = seg->size_used - buffer->borrowed_after;
    const plait_byte_t *start[3] = {seg->current, buffer->borrowed, seg->current + head};
    size_t length[3] = {head, buffer->borrowed_size, buffer->borrowed_after};
    int count = 0;
    for (int i = 0; i < 3; i++) {
        if (skip >= length[i]) {
            skip -= length[i];
            continue;
        }
        iov[count].iov_base = (void *)(start[i] + skip);
        iov[count].iov_len = length[i] - skip;
        skip = 0;
        count++;
    }
    return count;
}

/* Destroys every queued buffer (nothing will use them). */
static void queue_destroy(buffer_queue_t *q)
{
    while (q->head) {
        plait_buffer_t buffer = queue_pop(q);
        plait_buffer_destroy(&buffer);
    }
}

/* Bytes one connection may hold queued: PLAIT_TCP_QUEUE_LIMIT, a decimal
 * count of bytes above 0, else the default. */
static size_t queue_limit_setting(void)
{
    const char *text = getenv("PLAIT_TCP_QUEUE_LIMIT");
    if (text == NULL || *text < '0' || *text > '9')
        return TCP_DEFAULT_QUEUE_LIMIT;
    char *end = NULL;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (*end != '\0' || errno != 0 || value == 0 || value > SIZE_MAX / 2)
        return TCP_DEFAULT_QUEUE_LIMIT;
    return (size_t)value;
}

void _pl_pr_tcp_proto_init(plait_proto_t *proto, plait_proto_funcs_t *funcs)
{
    proto->type = PLAIT_PROTO_TYPE_TCP;
    proto->funcs = funcs;
    proto->direct_range1_low = 2001;
    proto->direct_range1_high = ~0UL;
    proto->direct_range2_low = ~0UL;
    proto->direct_range2_high = ~0UL;
    proto->flag = 1;
    proto->reserved_header_size = 0;
}

/* ---- outgoing: construct ---------------------------------------------------------- */

static tcp_outgoing_t *outgoing_construct(const char *host, unsigned short port)
{
    tcp_outgoing_t *outgoing = outgoing_table_lookup(host, port);
    if (outgoing) {
        outgoing->reference_count++;
        return outgoing;
    }
    PL_MALLOC(outgoing, sizeof(tcp_outgoing_t), "outgoing_construct()", "tcp_outgoing_t *",
              "outgoing");
    memset(outgoing, 0, sizeof *outgoing);
    _pl_pr_tcp_proto_init(&outgoing->proto, &tcp_proto_funcs);
    outgoing->host = _pl_copy_string(host);
    outgoing->port = port;
    outgoing->fd = -1;
    outgoing->state = TCP_OUTGOING_NEW;
    outgoing->reference_count = 1;
    outgoing_table_insert(outgoing);
    return outgoing;
}

static void holding_remove(tcp_outgoing_t *outgoing);

static void outgoing_free(tcp_outgoing_t *outgoing)
{
    holding_remove(outgoing);
    free(outgoing->host);
    free(outgoing);
}

/* ---- what the write queues hold (tcp_mutex) ------------------------------------------ */

/* Memory a queued message holds: its record, its storage and the run it
 * borrows (counted for each message that borrows it). */
static size_t message_held(const plait_buffer_s *buffer)
{
    return _pl_trim_buffer_bytes(buffer);
}

/* Whether bytes of a connection wait on its peer: queued messages, or its
 * close notice. */
static int outgoing_holds(const tcp_outgoing_t *outgoing)
{
    return outgoing->write_q.head != NULL ||
           (outgoing->state == TCP_OUTGOING_NOTICE_SENT && outgoing->write_in_progress);
}

static void holding_remove(tcp_outgoing_t *outgoing)
{
    if (!outgoing->holding)
        return;
    if (outgoing->holding_prev)
        outgoing->holding_prev->holding_next = outgoing->holding_next;
    else
        holding_head = outgoing->holding_next;
    if (outgoing->holding_next)
        outgoing->holding_next->holding_prev = outgoing->holding_prev;
    outgoing->holding_prev = outgoing->holding_next = NULL;
    outgoing->holding = 0;
    outgoing->watched = 0;
}

/* Keeps a connection on the holding list exactly while bytes of it wait
 * on its peer; one taken off is no longer watched. */
static void holding_update(tcp_outgoing_t *outgoing)
{
    if (!outgoing_holds(outgoing)) {
        holding_remove(outgoing);
    } else if (!outgoing->holding) {
        outgoing->holding_prev = NULL;
        outgoing->holding_next = holding_head;
        if (holding_head)
            holding_head->holding_prev = outgoing;
        holding_head = outgoing;
        outgoing->holding = 1;
    }
}

/* The slot of the run a message borrows in the table of lent runs: where
 * it is, or where it would be put.  A run is its address and its length:
 * runs of one address lent with different lengths are counted apart. */
static lent_run_t **lent_run_slot(const plait_buffer_s *buffer)
{
    const plait_byte_t *run = buffer->borrowed;
    lent_run_t **slot = &lent_runs[((uintptr_t)run >> 4) % LENT_RUN_BUCKETS];
    while (*slot && ((*slot)->run != run || (*slot)->size != buffer->borrowed_size))
        slot = &(*slot)->next;
    return slot;
}

/* Bytes a message would add to held_total: its bytes, less the run it
 * borrows when a queued message holds that already. */
static size_t message_adds(const plait_buffer_s *buffer)
{
    size_t bytes = message_size(buffer);
    if (buffer->borrowed && *lent_run_slot(buffer))
        bytes -= buffer->borrowed_size;
    return bytes;
}

/* Counts a queued message's run as held by one message more (answers 1
 * when it was held by none), or one less (1 when it is held by none
 * now). */
static int lent_run_hold(const plait_buffer_s *buffer)
{
    lent_run_t **slot = lent_run_slot(buffer);
    if (*slot) {
        (*slot)->messages++;
        return 0;
    }
    lent_run_t *record;
    PL_MALLOC(record, sizeof *record, "lent_run_hold()", "lent_run_t *", "record");
    record->run = buffer->borrowed;
    record->size = buffer->borrowed_size;
    record->messages = 1;
    record->next = NULL;
    *slot = record;
    return 1;
}

static int lent_run_let_go(const plait_buffer_s *buffer)
{
    lent_run_t **slot = lent_run_slot(buffer);
    lent_run_t *record = *slot;
    if (--record->messages > 0)
        return 0;
    *slot = record->next;
    free(record);
    return 1;
}

/* Counts bytes on the wire and the memory they hold as held by a
 * connection's queue, or no longer; shared: bytes of them in a run that
 * other queued messages hold too, left out of held_total. */
static void queue_charge(tcp_outgoing_t *outgoing, size_t bytes, size_t memory, size_t shared)
{
    outgoing->held_bytes += bytes;
    outgoing->held_memory += memory;
    held_total += bytes - shared;
    if (!outgoing->opened)
        held_unopened += bytes;
    _pl_trim_count_add(&tcp_held, memory);
}

static void queue_discharge(tcp_outgoing_t *outgoing, size_t bytes, size_t memory, size_t shared)
{
    outgoing->held_bytes -= bytes;
    outgoing->held_memory -= memory;
    held_total -= bytes - shared;
    if (!outgoing->opened)
        held_unopened -= bytes;
    _pl_trim_count_sub(&tcp_held, memory);
}

/* Copies a short message behind the bytes of the pack at the queue's
 * tail, into new packs for what does not fit, and destroys it. */
static void outgoing_pack(tcp_outgoing_t *outgoing, plait_buffer_t buffer)
{
    const plait_byte_t *bytes = buffer->base_segments->current;
    size_t size = message_size(buffer), left = size, memory = 0;
    for (;;) {
        if (outgoing->pack) {
            size_t n = _pl_buffer_pack(outgoing->pack, bytes, left);
            bytes += n;
            left -= n;
        }
        if (left == 0)
            break;
        outgoing->pack = _pl_buffer_pack_new();
        queue_push(&outgoing->write_q, outgoing->pack);
        memory += message_held(outgoing->pack);
    }
    queue_charge(outgoing, size, memory, 0);
    plait_buffer_destroy(&buffer);
}

/* Ends the pack at the queue's tail, if any, as a message that is not
 * packed goes behind it: the pack is moved into storage of its own size,
 * so that short messages between longer ones do not each hold a pooled
 * storage. */
static void outgoing_pack_end(tcp_outgoing_t *outgoing)
{
    plait_buffer_t pack = outgoing->pack;
    if (pack == NULL)
        return;
    outgoing->pack = NULL;
    size_t before = message_held(pack);
    _pl_buffer_fit(pack);
    queue_discharge(outgoing, 0, before, 0);
    queue_charge(outgoing, 0, message_held(pack), 0);
}

/* Queues a message.  One that will wait behind others (or for the
 * connect) is first moved into storage of its own size, or packed when
 * short, so that a long queue of short messages holds memory close to
 * its bytes. */
static void outgoing_enqueue(tcp_outgoing_t *outgoing, plait_buffer_t buffer)
{
    if (outgoing->write_q.head != NULL && !buffer->borrowed &&
        message_size(buffer) <= TCP_PACK_MAX) {
        outgoing_pack(outgoing, buffer);
    } else {
        if (outgoing->write_q.head != NULL || outgoing->state == TCP_OUTGOING_NEW)
            _pl_buffer_fit(buffer);
        outgoing_pack_end(outgoing);
        queue_push(&outgoing->write_q, buffer);
        size_t shared = 0;
        if (buffer->borrowed) {
            outgoing->lent_queued++;
            if (!lent_run_hold(buffer))
                shared = buffer->borrowed_size;
        }
        queue_charge(outgoing, message_size(buffer), message_held(buffer), shared);
    }
    holding_update(outgoing);
}

/* Destroys a written message taken off the queue. */
static void outgoing_finished(tcp_outgoing_t *outgoing, plait_buffer_t buffer)
{
    size_t bytes = message_size(buffer), memory = message_held(buffer), shared = 0;
    if (buffer == outgoing->pack)
        outgoing->pack = NULL;
    if (buffer->borrowed) {
        outgoing->lent_queued--;
        if (!lent_run_let_go(buffer))
            shared = buffer->borrowed_size;
    }
    plait_buffer_destroy(&buffer);
    queue_discharge(outgoing, bytes, memory, shared);
}

/* Lets every queued message go (nothing will write them): the trimmer
 * thread destroys them, off tcp_mutex.  Runs other queues hold too stay
 * counted in held_total. */
static void outgoing_discard_queue(tcp_outgoing_t *outgoing)
{
    struct plait_buffer_s *chain = outgoing->write_q.head;
    size_t shared = 0;
    for (plait_buffer_t b = chain; b && outgoing->lent_queued > 0; b = b->next) {
        if (b->borrowed) {
            outgoing->lent_queued--;
            if (!lent_run_let_go(b))
                shared += b->borrowed_size;
        }
    }
    outgoing->write_q.head = outgoing->write_q.tail = NULL;
    outgoing->pack = NULL;
    outgoing->head_offset = 0;
    _pl_trim_release(chain);
    queue_discharge(outgoing, outgoing->held_bytes, outgoing->held_memory, shared);
    holding_update(outgoing);
}

/* Whether a message of bytes bytes takes the connection past its bound:
 * the bytes of the messages queued behind the one being written, this one
 * included, above tcp_queue_limit.  A message that finds the queue empty
 * goes, whatever its size. */
static int outgoing_over_limit(const tcp_outgoing_t *outgoing, size_t bytes)
{
    const plait_buffer_s *head = outgoing->write_q.head;
    if (head == NULL)
        return 0;
    size_t behind = outgoing->held_bytes - message_size(head);
    return behind + bytes > tcp_queue_limit;
}

/* What the queues of all connections may hold together. */
static size_t queue_total_limit(void)
{
    return tcp_queue_limit > TCP_QUEUE_TOTAL_LIMIT ? tcp_queue_limit : TCP_QUEUE_TOTAL_LIMIT;
}

static void outgoing_drop(tcp_outgoing_t *outgoing, int why);
static unsigned long long outgoing_taken(const tcp_outgoing_t *outgoing);

/* How long a connection's peer has taken none of its bytes, in steps of
 * TCP_IDLE_GRAIN_MS (tcp_mutex held): since the watch last saw it take
 * some, or looks now.  One not watched yet has had no time to take any. */
static long long outgoing_idle(tcp_outgoing_t *outgoing, long long now)
{
    if (!outgoing->watched || outgoing->fd < 0)
        return 0;
    unsigned long long taken = outgoing_taken(outgoing);
    if (taken != outgoing->taken) {
        outgoing->taken = taken;
        outgoing->progress_ms = now;
    }
    return (now - outgoing->progress_ms) / TCP_IDLE_GRAIN_MS;
}

/* Orders connections by their peer's host: by the address connected to,
 * or for those whose connect has not begun, by the host named. */
static int outgoing_host_order(const void *a, const void *b)
{
    const tcp_outgoing_t *x = *(tcp_outgoing_t *const *)a;
    const tcp_outgoing_t *y = *(tcp_outgoing_t *const *)b;
    if (x->addressed != y->addressed)
        return x->addressed ? -1 : 1;
    if (x->addressed)
        return x->peer_addr < y->peer_addr ? -1 : x->peer_addr > y->peer_addr;
    return strcmp(x->host, y->host);
}

/* The connection that gives way when the queues of all connections hold
 * too much (tcp_mutex held): of the peers that have taken nothing for
 * longest (in steps of TCP_IDLE_GRAIN_MS), the host whose connections
 * among them hold the most, then its connection holding the most; so
 * that many connections of one host never keep their bytes before one of
 * another host.  None when no queue holds bytes. */
static tcp_outgoing_t *total_victim(long long now)
{
    size_t n = 0;
    for (tcp_outgoing_t *o = holding_head; o; o = o->holding_next)
        n += o->held_bytes > 0;
    if (n == 0)
        return NULL;
    tcp_outgoing_t **idlest;
    PL_MALLOC(idlest, n * sizeof *idlest, "total_victim()", "tcp_outgoing_t **", "idlest");
    size_t count = 0;
    long long most_idle = 0;
    for (tcp_outgoing_t *o = holding_head; o; o = o->holding_next) {
        if (o->held_bytes == 0)
            continue;
        long long idle = outgoing_idle(o, now);
        if (count == 0 || idle > most_idle) {
            count = 0;
            most_idle = idle;
        }
        if (idle == most_idle)
            idlest[count++] = o;
    }
    qsort(idlest, count, sizeof *idlest, outgoing_host_order);
    tcp_outgoing_t *victim = NULL;
    size_t victim_host_bytes = 0;
    for (size_t first = 0, end; first < count; first = end) {
        size_t host_bytes = 0;
        tcp_outgoing_t *largest = idlest[first];
        for (end = first; end < count && outgoing_host_order(&idlest[first], &idlest[end]) == 0;
             end++) {
            host_bytes += idlest[end]->held_bytes;
            if (idlest[end]->held_bytes > largest->held_bytes)
                largest = idlest[end];
        }
        if (victim == NULL || host_bytes > victim_host_bytes) {
            victim = largest;
            victim_host_bytes = host_bytes;
        }
    }
    free(idlest);
    return victim;
}

/* Makes room for a message that adds held bytes on outgoing to what the
 * queues hold together (with unopened: the queues of connections not open
 * yet): while the sum would pass its bound, a connection is dropped.  Of
 * all queues, the one total_victim names; of the connections not open,
 * the one holding the most.  0 when the message may be queued; -1 when
 * outgoing's own queue is the one (outgoing is past the bound).  A
 * message that finds every queue empty goes, whatever its size. */
static int queue_make_room(tcp_outgoing_t *outgoing, size_t held, int unopened)
{
    size_t limit = unopened ? TCP_QUEUE_UNOPENED_LIMIT : queue_total_limit();
    long long now = _pl_clock_now_ms();
    for (;;) {
        size_t sum = unopened ? held_unopened : held_total;
        if (sum + held <= limit)
            return 0;
        tcp_outgoing_t *victim = NULL;
        if (unopened) {
            for (tcp_outgoing_t *o = holding_head; o; o = o->holding_next) {
                if (o->held_bytes > 0 && !o->opened &&
                    (victim == NULL || o->held_bytes > victim->held_bytes))
                    victim = o;
            }
        } else {
            victim = total_victim(now);
        }
        if (victim == NULL)
            return 0;
        if (victim == outgoing)
            return -1;
        outgoing_drop(victim, unopened ? TCP_DROP_OVER_UNOPENED : TCP_DROP_OVER_TOTAL);
    }
}

/* Releases every queued buffer (nothing will write them). */
static void outgoing_release_queue(tcp_outgoing_t *outgoing)
{
    outgoing_discard_queue(outgoing);
    outgoing->write_error = 0;
    outgoing->write_in_progress = 0;
}

/* ---- outgoing: close ----------------------------------------------------------------- */

static void outgoing_close(tcp_outgoing_t *outgoing, int final_state)
{
    outgoing->state = TCP_OUTGOING_CLOSING;
    if (outgoing->fd >= 0) {
        fd_table_close(outgoing->fd);
        outgoing->fd = -1;
    }
    outgoing->state = final_state;
    holding_update(outgoing);
}

/* Records a fault: closed, unfiled (a new descriptor naming its host and
 * port gets a new connection), queue released; freed once unreferenced. */
static void outgoing_fault(tcp_outgoing_t *outgoing, int code)
{
    outgoing->fault = code;
    outgoing_close(outgoing, TCP_OUTGOING_FAULTED);
    outgoing_table_remove(outgoing);
    outgoing_release_queue(outgoing);
}

static void watch_arm(long long at_ms);

/* Drops a connection past a bound (tcp_mutex held, any thread): the fault
 * is known at once and the queue released; the socket is shut down, so the
 * handler thread meets the end of the stream and closes and reports it as
 * for a reset (a connection still connecting is closed by its connect). */
static void outgoing_drop(tcp_outgoing_t *outgoing, int why)
{
    outgoing->fault = -2;
    outgoing->dropped = why;
    outgoing_table_remove(outgoing); /* a descriptor read anew connects anew */
    outgoing_discard_queue(outgoing);
    if (outgoing->fd >= 0)
        _pl_fd_cut(outgoing->fd);
    else if (outgoing->connecting)
        watch_arm(_pl_clock_now_ms()); /* its name is looked up: the watch ends it */
}

/* Records and reports the fault of a dropped connection (tcp_mutex held). */
static void outgoing_report_drop(tcp_outgoing_t *outgoing)
{
    char message[PL_HOSTNAME_MAX + 200];
    if (outgoing->dropped == TCP_DROP_OVER_LIMIT)
        snprintf(message, sizeof message,
                 "outgoing_drop(): %s:%hu does not read: more than %zu bytes queued for it\n",
                 outgoing->host, outgoing->port, tcp_queue_limit);
    else if (outgoing->dropped == TCP_DROP_OVER_TOTAL)
        snprintf(message, sizeof message,
                 "outgoing_drop(): %s:%hu does not read: it gave way first (taken nothing for "
                 "longest, then its host holding the most) when all queues held more than %zu "
                 "bytes\n",
                 outgoing->host, outgoing->port, queue_total_limit());
    else if (outgoing->dropped == TCP_DROP_OVER_UNOPENED)
        snprintf(message, sizeof message,
                 "outgoing_drop(): %s:%hu does not answer: its queue held the most when the "
                 "connections not open yet held more than %zu bytes\n",
                 outgoing->host, outgoing->port, TCP_QUEUE_UNOPENED_LIMIT);
    else
        snprintf(message, sizeof message,
                 "outgoing_drop(): %s:%hu does not read: it took no bytes for %lld ms\n",
                 outgoing->host, outgoing->port, PL_PEER_WAIT_MS);
    outgoing_fault(outgoing, -2);
    report_fault(-2, message);
}

/* The last reference went away; its holds and its connect let go. */
static void outgoing_unreferenced(tcp_outgoing_t *outgoing);

/* Keeps a connection while tcp_mutex is let go (a fault report): its last
 * reference may go meanwhile, on any thread, and the descriptor table
 * forgets it then; outgoing_let_go finishes it. */
static void outgoing_hold(tcp_outgoing_t *outgoing)
{
    outgoing->holds++;
}

/* Ends a hold (tcp_mutex held); a connection whose last reference went
 * and that nothing else holds drains or is freed here. */
static void outgoing_let_go(tcp_outgoing_t *outgoing)
{
    if (--outgoing->holds == 0 && outgoing->reference_count == 0)
        outgoing_unreferenced(outgoing);
}

static void outgoing_register_next_write(tcp_outgoing_t *outgoing, int on_handler_thread);

static void outgoing_close_normal(tcp_outgoing_t *outgoing)
{
    outgoing->state = TCP_OUTGOING_DRAINING;
    if (!outgoing->write_in_progress)
        outgoing_register_next_write(outgoing, 0);
}

/* ---- outgoing: connect ------------------------------------------------------------------ */

static void outgoing_read_callback(void *arg, int fd, void *buf, size_t nread, void **next_buf,
                                   size_t *next_size, size_t *next_wait);
static void outgoing_read_error_callback(void *arg, int fd, void *buf, size_t nread, int error);

static void outgoing_connected(unsigned long long ticket, int error);
static void outgoing_watch(void);

/* The name to connect to for a connection: its host, or the interface the
 * resource database names for it.  The caller frees it. */
static char *outgoing_connect_name(const tcp_outgoing_t *outgoing)
{
    char *interface_name = _pl_rdb_lookup_interface(outgoing->host, "tcp_interface");
    char *name = _pl_copy_string(interface_name ? interface_name : outgoing->host);
    plait_rdb_free(interface_name);
    return name;
}

/* The list of connects under way (tcp_mutex held). */
static void connects_add(tcp_outgoing_t *outgoing)
{
    outgoing->connect_next = NULL;
    outgoing->connect_prev = connects_tail;
    if (connects_tail)
        connects_tail->connect_next = outgoing;
    else
        connects_head = outgoing;
    connects_tail = outgoing;
    n_connects++;
}

static void connects_remove(tcp_outgoing_t *outgoing)
{
    if (outgoing->connect_prev)
        outgoing->connect_prev->connect_next = outgoing->connect_next;
    else
        connects_head = outgoing->connect_next;
    if (outgoing->connect_next)
        outgoing->connect_next->connect_prev = outgoing->connect_prev;
    else
        connects_tail = outgoing->connect_prev;
    outgoing->connect_prev = outgoing->connect_next = NULL;
    if (!outgoing->given_up)
        n_connects--;
}

/* Whose message this thread runs: the host and flow id of a peer
 * connection, or none (the broker's own work). */
static pl_peer_t connects_source(void)
{
    pl_flow_t *flow = dispatching_flow ? dispatching_flow : _pl_pool_running_flow();
    pl_peer_t source = {_pl_flow_host(flow), flow ? _pl_flow_id(flow) : 0};
    return source;
}

/* Connects under way to host, those given up aside. */
static int connects_to_host(const char *host)
{
    int n = 0;
    for (tcp_outgoing_t *o = connects_head; o; o = o->connect_next) {
        if (!o->given_up && strcmp(o->host, host) == 0)
            n++;
    }
    return n;
}

/* Connects under way started from source's connection (by_connection) or
 * from its host, those given up aside. */
static int connects_of(const pl_peer_t *source, int by_connection)
{
    int n = 0;
    for (tcp_outgoing_t *o = connects_head; o; o = o->connect_next) {
        if (!o->given_up && o->source.host == source->host &&
            (!by_connection || o->source.connection == source->connection))
            n++;
    }
    return n;
}

/* Whether a connect under way may be given up for room: not given up
 * already, not except, to host (none: to any host), and nothing holds it
 * unless held is set. */
static int connects_may_give_up(const tcp_outgoing_t *o, const char *host, int held,
                                const tcp_outgoing_t *except)
{
    return !o->given_up && o != except && (held || o->reference_count == 0) &&
           (host == NULL || strcmp(o->host, host) == 0);
}

/* The oldest connect under way of source's connection other than except,
 * one that nothing holds first; none when it has none. */
static tcp_outgoing_t *connects_oldest_of(const pl_peer_t *source, const tcp_outgoing_t *except)
{
    tcp_outgoing_t *oldest = NULL;
    for (tcp_outgoing_t *o = connects_head; o; o = o->connect_next) {
        if (o->source.host != source->host || o->source.connection != source->connection ||
            !connects_may_give_up(o, NULL, 1, except))
            continue;
        if (o->reference_count == 0)
            return o;
        if (oldest == NULL)
            oldest = o;
    }
    return oldest;
}

/* Of the connects that may be given up (connects_may_give_up) and were
 * started from within's host (none: from any), grouped by the host or, by
 * connection, by the peer connection that started them: the oldest of the
 * group that has the most, one that nothing holds first.  Of groups that
 * have as many, one with a connect nothing holds goes first, then the one
 * whose connect to give up is older; so among peers that have one each,
 * as in the many sessions of honest peers, the oldest abandoned connect
 * goes first, then the oldest.  None when there is none. */
static tcp_outgoing_t *connects_pick(const char *host, int held, const tcp_outgoing_t *except,
                                     int by_connection, const pl_peer_t *within)
{
    tcp_outgoing_t *victim = NULL;
    int most = 0, victim_at = 0, at = 0;
    for (tcp_outgoing_t *o = connects_head; o; o = o->connect_next, at++) {
        if (!connects_may_give_up(o, host, held, except) ||
            (within && o->source.host != within->host))
            continue;
        /* From its group's oldest on (a later one of the same group never
         * leads): how many it has, and the oldest of them nothing holds. */
        int n = 0, p_at = at, pick_at = at;
        tcp_outgoing_t *pick = o;
        for (tcp_outgoing_t *p = o; p; p = p->connect_next, p_at++) {
            if (p->source.host != o->source.host ||
                (by_connection && p->source.connection != o->source.connection) ||
                !connects_may_give_up(p, host, held, except))
                continue;
            n++;
            if (pick->reference_count != 0 && p->reference_count == 0) {
                pick = p;
                pick_at = p_at;
            }
        }
        if (n > most || (n == most && pick->reference_count == 0 &&
                         (victim->reference_count != 0 || pick_at < victim_at))) {
            victim = pick;
            victim_at = pick_at;
            most = n;
        }
    }
    return victim;
}

/* The connect to give up for room, of those that may be given up, within
 * a host's (none: of any host): the host that has the most of them, then
 * its peer connection (or the broker) that has the most, gives up its
 * oldest, one nothing holds first (connects_pick). */
static tcp_outgoing_t *connects_victim(const char *host, int held, const tcp_outgoing_t *except,
                                       const pl_peer_t *within)
{
    tcp_outgoing_t *first = within ? NULL : connects_pick(host, held, except, 0, NULL);
    if (first)
        within = &first->source;
    return within ? connects_pick(host, held, except, 1, within) : NULL;
}

/* Connects under way to host started from source's host, those given up
 * aside. */
static int connects_to_host_of(const char *host, const pl_peer_t *source)
{
    int n = 0;
    for (tcp_outgoing_t *o = connects_head; o; o = o->connect_next) {
        if (!o->given_up && o->source.host == source->host && strcmp(o->host, host) == 0)
            n++;
    }
    return n;
}

/* The connect to give up for a new one to a host whose bound is full of
 * connects still held: of the others to it, the oldest of the host that
 * has the most, then of its connection that has the most, when that host
 * has more than the new one's host (the new one counted); none otherwise,
 * so the new one may not start. */
static tcp_outgoing_t *connects_held_victim(tcp_outgoing_t *outgoing)
{
    tcp_outgoing_t *victim = connects_victim(outgoing->host, 1, outgoing, NULL);
    if (victim == NULL || victim->source.host == outgoing->source.host ||
        connects_to_host_of(outgoing->host, &victim->source) <=
            connects_to_host_of(outgoing->host, &outgoing->source))
        return NULL;
    return victim;
}

/* A connect ended (tcp_mutex held): error 0 connected, else how it failed
 * (its look-up included).  Failed: the fault is recorded and reported.
 * Connected: the queued messages go.  One whose last reference went
 * meanwhile drains or is freed here. */
static void outgoing_connect_ended(tcp_outgoing_t *outgoing, int error)
{
    if (outgoing->connecting)
        connects_remove(outgoing);
    outgoing->connecting = 0;
    outgoing->given_up = 0;
    _pl_resolve_cancel(outgoing->resolving);
    outgoing->resolving = 0;
    _pl_fd_connect_unwatch(outgoing->connect_watch);
    outgoing->connect_watch = 0;
    outgoing_hold(outgoing);
    if (error == 0 && (tcp_done || outgoing->state != TCP_OUTGOING_NEW || outgoing->fault != 0))
        error = ECONNABORTED;
    if (tcp_done) {
        outgoing_fault(outgoing, -4);
    } else if (outgoing->dropped) {
        outgoing_report_drop(outgoing);
    } else if (error != 0) {
        char *name = outgoing_connect_name(outgoing);
        char message[PL_HOSTNAME_MAX + 128];
        snprintf(message, sizeof message, "outgoing_open(): Failed to connect to %s:%hu\n", name,
                 outgoing->port);
        free(name);
        outgoing_fault(outgoing, -6);
        report_fault(-6, message);
    } else {
        outgoing->state = TCP_OUTGOING_OPEN;
        outgoing->opened = 1;
        held_unopened -= outgoing->held_bytes;
        plait_fd_register_for_read(outgoing->fd, &outgoing->read_byte, 1, 1,
                                   outgoing_read_callback, outgoing_read_error_callback, outgoing);
        if (outgoing->write_q.head && !outgoing->write_in_progress)
            outgoing_register_next_write(outgoing, 0);
    }
    outgoing_let_go(outgoing);
}

/* Gives a connect under way up to make room for another (tcp_mutex held;
 * the lock may be released meanwhile): it fails as one that timed out.
 * One whose socket waits for the event layer ends at once only on the
 * handler thread, where no callback of its registration can be in flight;
 * elsewhere it stops counting and the watch ends it at once. */
static void outgoing_give_up(tcp_outgoing_t *outgoing)
{
    if (outgoing->fd < 0 || _pl_fd_on_handler_thread()) {
        outgoing_connect_ended(outgoing, ETIMEDOUT);
        return;
    }
    outgoing->given_up = 1;
    outgoing->fault = -6; /* sends answer it from now on */
    n_connects--;
    watch_arm(_pl_clock_now_ms());
}

/* Makes room for a connect just listed (tcp_mutex held, a reference held
 * on it; the lock may be released meanwhile).  A peer is its host, then
 * its connection.  A peer connection past its share gives up its own
 * oldest connect (one no descriptor holds any more first), never
 * another's: a peer that names host after host that never answers takes
 * its own connects, whatever its pace.  The peer connections of one host
 * past their host's share likewise give up their own: the one of them
 * that has the most gives up its oldest, so that many connections of one
 * host take no more than one host's share.  Past the bound on one host
 * connected to, the host that has the most connects to it that no
 * descriptor holds any more, then its connection that has the most, gives
 * up its oldest; when all are held, the host that has the most of them,
 * when it has more than the new one's host, gives up its oldest likewise,
 * and otherwise the new one may not start (0), so that a host holding
 * connects to a host never keeps another's from it.  Past
 * the bound in all, the host that has the most connects under way (the
 * broker's own being one), then its connection that has the most, gives
 * up its oldest, one nothing holds first. */
static int connects_make_room(tcp_outgoing_t *outgoing)
{
    const pl_peer_t *source = &outgoing->source;
    for (;;) {
        tcp_outgoing_t *victim;
        if (source->connection && connects_of(source, 1) > TCP_CONNECTS_PER_PEER) {
            victim = connects_oldest_of(source, outgoing);
        } else if (source->connection && connects_of(source, 0) > TCP_CONNECTS_PER_PEER_HOST) {
            victim = connects_victim(NULL, 1, outgoing, source);
        } else if (connects_to_host(outgoing->host) > TCP_CONNECTS_PER_HOST) {
            victim = connects_victim(outgoing->host, 0, NULL, NULL);
            if (victim == NULL)
                victim = connects_held_victim(outgoing);
        } else if (n_connects > TCP_CONNECTS_MAX) {
            victim = connects_victim(NULL, 1, outgoing, NULL);
        } else {
            return 1;
        }
        if (victim == NULL)
            return 0;
        outgoing_give_up(victim);
    }
}

/* Starts the connect to addr once the address is known (tcp_mutex held):
 * one the system settles at once ends here; else the connect thread ends
 * it when its socket turns writable (outgoing_connected), or the watch
 * gives it up at its deadline. */
static void outgoing_connect_begin(tcp_outgoing_t *outgoing, struct sockaddr_in *addr)
{
    addr->sin_port = htons(outgoing->port);
    outgoing->peer_addr = ntohl(addr->sin_addr.s_addr);
    outgoing->addressed = 1;
    int fd = -1;
    int rc = _pl_fd_connect_start(addr, &fd);
    if (rc >= 0 && fd >= fd_tablesize) {
        plait_fd_close(fd);
        rc = -2;
    }
    if (rc >= 0) {
        outgoing->fd = fd;
        fd_table_file(fd, OUTGOING, outgoing);
    }
    if (rc == 1)
        outgoing->connect_watch = _pl_fd_connect_watch(fd, outgoing_connected);
    if (rc != 1)
        outgoing_connect_ended(outgoing, rc == 0 ? 0 : ECONNREFUSED);
    else if (outgoing->connect_watch == 0)
        outgoing_connect_ended(outgoing, ECONNABORTED); /* the event layer is shut down */
}

/* The answer of a connection's look-up (on the resolver thread, no lock
 * held): the connection is found by the look-up's ticket, so an answer for
 * one that ended meanwhile finds nothing. */
static void outgoing_resolved(unsigned long long ticket, int result, const struct sockaddr_in *addr)
{
    pl_mutex_lock(&tcp_mutex);
    tcp_outgoing_t *outgoing = connects_head;
    while (outgoing && outgoing->resolving != ticket)
        outgoing = outgoing->connect_next;
    if (outgoing) {
        outgoing->resolving = 0;
        struct sockaddr_in found = *addr;
        if (result != 0)
            outgoing_connect_ended(outgoing, EHOSTUNREACH);
        else if (tcp_done || outgoing->fault != 0 || outgoing->given_up)
            outgoing_connect_ended(outgoing, ECONNABORTED);
        else
            outgoing_connect_begin(outgoing, &found);
    }
    pl_mutex_unlock(&tcp_mutex);
}

/* Starts connecting a new connection (tcp_mutex held; released only while
 * a fault is reported, a hold keeping it meanwhile).  Sends queue
 * until the connect ends.  Nothing here waits for the outside world: a
 * name is looked up in the background (outgoing_resolved goes on), a
 * dotted address or a name looked up lately connects at once.  A connect
 * that finds the bound on its host full of connects still held fails at
 * once (connects_make_room). */
static void outgoing_open(tcp_outgoing_t *outgoing)
{
    outgoing->connecting = 1;
    outgoing->source = connects_source();
    outgoing->connect_by_ms = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    connects_add(outgoing);
    watch_arm(outgoing->connect_by_ms);
    outgoing_hold(outgoing);
    if (!connects_make_room(outgoing)) {
        outgoing_connect_ended(outgoing, EAGAIN);
    } else if (outgoing->connecting) {
        char *name = outgoing_connect_name(outgoing);
        struct sockaddr_in addr;
        unsigned long long ticket = 0;
        int rc = _pl_resolve_start(name, &outgoing->source, &addr, outgoing_resolved, &ticket);
        free(name);
        if (rc == PL_RESOLVE_PENDING)
            outgoing->resolving = ticket;
        else if (rc == 0 && !tcp_done && outgoing->fault == 0)
            outgoing_connect_begin(outgoing, &addr);
        else
            outgoing_connect_ended(outgoing, EHOSTUNREACH);
    }
    outgoing_let_go(outgoing);
}

/* The socket of a connect under way turned writable or failed (on the
 * connect thread, no lock held): the connection is found by the watch's
 * ticket, so an end seen for one that ended meanwhile finds nothing.
 * Connected, its queued messages are written here at once. */
static void outgoing_connected(unsigned long long ticket, int error)
{
    pl_mutex_lock(&tcp_mutex);
    tcp_outgoing_t *outgoing = connects_head;
    while (outgoing && outgoing->connect_watch != ticket)
        outgoing = outgoing->connect_next;
    if (outgoing) {
        outgoing->connect_watch = 0;
        outgoing_connect_ended(outgoing, error);
    }
    pl_mutex_unlock(&tcp_mutex);
}

/* The watch's share of the connects (tcp_mutex held, handler thread; the
 * lock may be released meanwhile): ends those given up, those dropped
 * while their name was looked up, and those not ended by their deadline.
 * Answers the earliest deadline of the rest, or 0. */
static long long connects_watch(void)
{
    for (;;) {
        long long now = _pl_clock_now_ms(), next = 0;
        tcp_outgoing_t *ending = NULL;
        for (tcp_outgoing_t *o = connects_head; o && !ending; o = o->connect_next) {
            if (o->given_up || (o->dropped && o->fd < 0) || now >= o->connect_by_ms)
                ending = o;
            else if (next == 0 || o->connect_by_ms < next)
                next = o->connect_by_ms;
        }
        if (ending == NULL)
            return next;
        outgoing_connect_ended(ending, ETIMEDOUT);
    }
}

/* ---- outgoing: write ----------------------------------------------------------------------- */

static void outgoing_write_callback(void *arg, int fd, void *buf, size_t nbytes);
static void outgoing_write_error_callback(void *arg, int fd, void *buf, size_t nbytes, int error);
static void outgoing_writable_callback(void *arg, int fd);

/* Most queued messages that one write carries. */
#define TCP_WRITE_BATCH 64
/* Most bytes one turn writes of a queue before the connection waits for
 * its next turn, so that a long queue written out to a fast peer holds up
 * neither tcp_mutex nor the handler thread's other descriptors. */
#define TCP_WRITE_BURST ((size_t)1 << 20)

/* Writes what the socket takes now of the queued messages, oldest first,
 * several in one write, up to TCP_WRITE_BURST bytes in one turn (beyond
 * the first write), and releases each message once its last byte is
 * written.  0 when the queue is empty, -EAGAIN when the socket is full or
 * the turn is over, else the negated error. */
static int outgoing_write_queued(tcp_outgoing_t *outgoing)
{
    int rc = 0;
    size_t burst = 0;
    while (outgoing->write_q.head) {
        /* Every message leaves the send in one segment, and perhaps a
         * borrowed run inside it: at most three pieces. */
        struct iovec iov[3 * TCP_WRITE_BATCH];
        int count = 0, messages = 0;
        size_t total = 0;
        for (plait_buffer_t b = outgoing->write_q.head; b && messages < TCP_WRITE_BATCH;
             b = b->next) {
            size_t skip = messages == 0 ? outgoing->head_offset : 0;
            total += message_size(b) - skip;
            count += message_pieces(b, skip, iov + count);
            messages++;
        }
        ssize_t written = _pl_fd_write_some(outgoing->fd, iov, count);
        if (written < 0) {
            rc = (int)written;
            break;
        }
        outgoing->written += (unsigned long long)written;
        size_t left = (size_t)written;
        while (outgoing->write_q.head) {
            size_t rest = message_size(outgoing->write_q.head) - outgoing->head_offset;
            if (left < rest) {
                outgoing->head_offset += left;
                break;
            }
            left -= rest;
            outgoing->head_offset = 0;
            outgoing_finished(outgoing, queue_pop(&outgoing->write_q));
        }
        /* A short write: the socket is full. */
        burst += (size_t)written;
        if ((size_t)written < total || (outgoing->write_q.head && burst >= TCP_WRITE_BURST)) {
            rc = -EAGAIN;
            break;
        }
    }
    return rc;
}

static void outgoing_write_failed(tcp_outgoing_t *outgoing, int error);

/* ---- outgoing: the write watch ----------------------------------------------------------- */

/* Sets the watch to run by at_ms (tcp_mutex held). */
static void watch_arm(long long at_ms)
{
    if (watch_at_ms != 0 && watch_at_ms <= at_ms)
        return;
    watch_at_ms = at_ms;
    _pl_fd_set_alarm(at_ms, outgoing_watch);
}

/* The watch's step: it looks at each watched connection this often. */
static long long progress_step(void)
{
    long long step = PL_PEER_WAIT_MS / TCP_PROGRESS_STEPS;
    return step > 0 ? step : 1;
}

/* Bytes written to a connection's socket that its peer has taken: all but
 * what the socket has not sent yet.  TCP sends only into the room the
 * peer's receive window offers, which a peer that does not read leaves
 * closed, so these stop growing as soon as it stops (acknowledgements
 * that come late move nothing).  (Where the system cannot tell, bytes
 * written count as taken.) */
static unsigned long long outgoing_taken(const tcp_outgoing_t *outgoing)
{
#ifdef SIOCOUTQNSD
    int unsent = 0;
    if (outgoing->fd >= 0 && ioctl(outgoing->fd, SIOCOUTQNSD, &unsent) == 0 && unsent >= 0 &&
        (unsigned long long)unsent <= outgoing->written)
        return outgoing->written - (unsigned long long)unsent;
#endif
    return outgoing->written;
}

/* Bytes of a connection wait on its peer (tcp_mutex held): from now on
 * the watch looks whether the peer takes any. */
static void outgoing_watch_start(tcp_outgoing_t *outgoing)
{
    if (outgoing->watched)
        return;
    outgoing->watched = 1;
    outgoing->taken = outgoing_taken(outgoing);
    outgoing->progress_ms = _pl_clock_now_ms();
    watch_arm(outgoing->progress_ms + progress_step());
}

/* The alarm (handler thread).  A connect under way that has not ended
 * within the peer wait fails.  A connection whose bytes wait on its peer
 * is dropped once the peer has taken none of them for the peer wait: the
 * bytes it took are what the socket no longer holds, never what this
 * process could still write into the socket's free space.  The watch sets
 * itself again for the next connect's end, and a step on while any
 * connection is watched. */
static void outgoing_watch(void)
{
    pl_mutex_lock(&tcp_mutex);
    watch_at_ms = 0;
    long long next = connects_watch();
    long long now = _pl_clock_now_ms();
    for (tcp_outgoing_t *outgoing = holding_head, *after; outgoing; outgoing = after) {
        after = outgoing->holding_next;
        if (!outgoing->watched || outgoing->fault != 0)
            continue;
        unsigned long long taken = outgoing_taken(outgoing);
        if (taken != outgoing->taken) {
            outgoing->taken = taken;
            outgoing->progress_ms = now;
        } else if (now - outgoing->progress_ms >= PL_PEER_WAIT_MS) {
            outgoing_drop(outgoing, TCP_DROP_NO_PROGRESS);
            continue;
        }
        if (next == 0 || now + progress_step() < next)
            next = now + progress_step();
    }
    if (next != 0)
        watch_arm(next);
    pl_mutex_unlock(&tcp_mutex);
}

/* ---- outgoing: the writer ------------------------------------------------------------------ */

/* The writer (tcp_mutex held; started by a send and by each completed
 * write when no write is in progress).  Queued messages are written at
 * once, on the calling thread, as far as the socket takes them; what the
 * socket does not take waits for it to become writable.  A write error is
 * handled on the handler thread: met elsewhere, it is kept and handed over
 * through a writability registration.  Once the queue is empty a draining
 * connection sends the close notice, and one whose notice is written is
 * closed. */
static void outgoing_register_next_write(tcp_outgoing_t *outgoing, int on_handler_thread)
{
    outgoing->write_in_progress = 0;
    int error = outgoing->write_error;
    if (error == 0 && outgoing->write_q.head) {
        int rc = outgoing_write_queued(outgoing);
        if (rc != 0 && rc != -EAGAIN && rc != -EWOULDBLOCK)
            error = -rc;
    }
    holding_update(outgoing);
    if (error != 0 && on_handler_thread) {
        outgoing->write_error = 0;
        outgoing_write_failed(outgoing, error);
        return;
    }
    if (outgoing->write_q.head || error != 0) {
        outgoing->write_error = error;
        outgoing->write_in_progress = 1;
        plait_fd_register_for_select(outgoing->fd, NULL, outgoing_writable_callback, NULL,
                                     outgoing);
        if (error == 0)
            outgoing_watch_start(outgoing);
    } else if (outgoing->state == TCP_OUTGOING_DRAINING) {
        outgoing->write_in_progress = 1;
        outgoing->state = TCP_OUTGOING_NOTICE_SENT;
        holding_update(outgoing);
        plait_fd_register_for_write(outgoing->fd, &close_flag, 1, outgoing_write_callback,
                                    outgoing_write_error_callback, outgoing);
        outgoing_watch_start(outgoing);
    } else if (outgoing->state == TCP_OUTGOING_NOTICE_SENT) {
        outgoing_close(outgoing, TCP_OUTGOING_CLOSED);
        outgoing_table_remove(outgoing);
        /* Closed by shut-down while startpoints still hold it: kept (later
         * sends and tests answer -4) until the last reference goes. */
        if (outgoing->reference_count > 0)
            outgoing->fault = -4;
        else if (outgoing->holds == 0)
            outgoing_free(outgoing);
    }
}

static void outgoing_writable_callback(void *arg, int)
{
    pl_mutex_lock(&tcp_mutex);
    outgoing_register_next_write((tcp_outgoing_t *)arg, 1);
    pl_mutex_unlock(&tcp_mutex);
}

/* The close notice is written. */
static void outgoing_write_callback(void *arg, int, void *, size_t)
{
    pl_mutex_lock(&tcp_mutex);
    outgoing_register_next_write((tcp_outgoing_t *)arg, 1);
    pl_mutex_unlock(&tcp_mutex);
}

/* A failed write (tcp_mutex held, on the handler thread); the connection
 * may be freed. */
static void outgoing_write_failed(tcp_outgoing_t *outgoing, int error)
{
    char text[128], message[256];
    outgoing->write_in_progress = 0;
    outgoing_hold(outgoing);
    if (tcp_done) {
        outgoing_fault(outgoing, -4);
    } else if (outgoing->dropped) {
        outgoing_report_drop(outgoing);
    } else if (error == EPIPE || error == ECONNRESET) {
        snprintf(message, sizeof message,
                 "outgoing_write_error_callback(): fd unexpectedly closed. Another process "
                 "probably died: errno=%d: %s\n",
                 error, error_text(error, text, sizeof text));
        outgoing_fault(outgoing, -2);
        report_fault(-2, message);
    } else {
        _pl_fatal("outgoing_write_error_callback(): Write failed (errno=%i): %s\n", error,
                  error_text(error, text, sizeof text));
    }
    outgoing_let_go(outgoing);
}

static void outgoing_write_error_callback(void *arg, int, void *, size_t, int error)
{
    pl_mutex_lock(&tcp_mutex);
    outgoing_write_failed((tcp_outgoing_t *)arg, error);
    pl_mutex_unlock(&tcp_mutex);
}

/* ---- outgoing: read (only the peer's close notice is expected) ------------------------------ */

static void outgoing_read_callback(void *arg, int, void *, size_t, void **, size_t *, size_t *)
{
    tcp_outgoing_t *outgoing = (tcp_outgoing_t *)arg;
    pl_mutex_lock(&tcp_mutex);
    outgoing_hold(outgoing);
    if (outgoing->read_byte == close_flag) {
        outgoing_fault(outgoing, -4);
    } else {
        outgoing_fault(outgoing, -7);
        report_fault(-7, "outgoing_read_callback(): Internal error: Read unexpected data from a "
                         "outgoing\n");
    }
    outgoing_let_go(outgoing);
    pl_mutex_unlock(&tcp_mutex);
}

/* A peer that went away: end of file, a reset, or a dead keep-alive. */
static int peer_gone(int error)
{
    return error == 0 || error == EPIPE || error == ECONNRESET || error == ETIMEDOUT ||
           error == EHOSTUNREACH;
}

static void outgoing_read_error_callback(void *arg, int, void *, size_t, int error)
{
    tcp_outgoing_t *outgoing = (tcp_outgoing_t *)arg;
    char text[128], message[256];
    pl_mutex_lock(&tcp_mutex);
    outgoing_hold(outgoing);
    if (tcp_done) {
        outgoing_fault(outgoing, -4);
    } else if (outgoing->dropped) {
        outgoing_report_drop(outgoing);
    } else if (peer_gone(error)) {
        snprintf(message, sizeof message,
                 "outgoing_read_error_callback(): fd unexpectedly closed. Another process "
                 "probably died: errno=%d: %s\n",
                 error, error_text(error, text, sizeof text));
        outgoing_fault(outgoing, -2);
        report_fault(-2, message);
    } else {
        _pl_fatal("outgoing_read_error_callback(): Read failed on outgoing (errno=%d): %s\n", error,
                  error_text(error, text, sizeof text));
    }
    outgoing_let_go(outgoing);
    pl_mutex_unlock(&tcp_mutex);
}

/* Outgoing connections whose last reference went while a callback could
 * still reach them are freed by that callback (open ones drain first);
 * one still held or connecting is finished by its last hold or its
 * connect's end. */
static void outgoing_unreferenced(tcp_outgoing_t *outgoing)
{
    outgoing_table_remove(outgoing);
    if (outgoing->connecting || outgoing->holds > 0)
        return;
    /* A dropped one is freed by the callback that meets its cut socket. */
    if (outgoing->state == TCP_OUTGOING_OPEN && outgoing->dropped)
        return;
    if (outgoing->state == TCP_OUTGOING_OPEN)
        outgoing_close_normal(outgoing);
    else if (outgoing->state != TCP_OUTGOING_DRAINING &&
             outgoing->state != TCP_OUTGOING_NOTICE_SENT)
        outgoing_free(outgoing);
}

/* ---- incoming: lists and room (tcp_mutex) ------------------------------------------------- */

static void list_add(int list, tcp_incoming_t *incoming)
{
    incoming_list_t *l = &incoming_lists[list];
    incoming_link_t *link = &incoming->link[list];
    if (link->on)
        return;
    link->on = 1;
    l->count++;
    link->next = NULL;
    link->prev = l->tail;
    if (l->tail)
        l->tail->link[list].next = incoming;
    else
        l->head = incoming;
    l->tail = incoming;
}

static void list_remove(int list, tcp_incoming_t *incoming)
{
    incoming_list_t *l = &incoming_lists[list];
    incoming_link_t *link = &incoming->link[list];
    if (!link->on)
        return;
    if (link->prev)
        link->prev->link[list].next = link->next;
    else
        l->head = link->next;
    if (link->next)
        link->next->link[list].prev = link->prev;
    else
        l->tail = link->prev;
    l->count--;
    link->on = 0;
    link->prev = link->next = NULL;
}

static void incoming_watch(void);

/* Sets the incoming watch to run by at_ms. */
static void incoming_watch_arm(long long at_ms)
{
    if (incoming_watch_at_ms != 0 && incoming_watch_at_ms <= at_ms)
        return;
    incoming_watch_at_ms = at_ms;
    _pl_fd_set_alarm(at_ms, incoming_watch);
}

/* Whether a connection reads a message longer than a plain storage. */
static int incoming_long(const tcp_incoming_t *incoming)
{
    return incoming->state == TCP_INCOMING_BODY && incoming->length > TCP_STORAGE_SIZE;
}

static void resume_waiting_room(void);

/* Bytes the floor asks of a partial message read for ms milliseconds:
 * half what TCP_PARTIAL_FLOOR would bring. */
static long long floor_due(long long ms)
{
    return (long long)TCP_PARTIAL_FLOOR * ms / 2000;
}

/* Judges a partial message by the floor from now on (others wait for
 * room), with one window's due in credit. */
static void incoming_pace_start(tcp_incoming_t *incoming)
{
    incoming->pace_ms = _pl_clock_now_ms();
    incoming->pace_bytes = incoming->nbytes;
    incoming->pace_credit = floor_due(TCP_PARTIAL_STALL_MS);
    incoming_watch_arm(incoming->pace_ms + TCP_PARTIAL_STALL_MS);
}

/* Counts size bytes of a connection in partial_bytes and its host (0 when
 * it reads no longer message); room let go is offered to those that wait
 * for it. */
static void incoming_hold(tcp_incoming_t *incoming, size_t size)
{
    size_t was = incoming->held;
    tcp_host_t *host = incoming->host;
    int active = host_active(host);
    incoming->held = size;
    partial_bytes = partial_bytes - was + size;
    host->held = host->held - was + size;
    n_hosts_active += host_active(host) - active;
    if (size == 0 && past_room == incoming)
        past_room = NULL;
    if (size > was)
        _pl_trim_count_add(&tcp_held, size - was);
    else
        _pl_trim_count_sub(&tcp_held, was - size);
    if (size > 0) {
        if (was == 0 && pressure_since_ms != 0)
            incoming_pace_start(incoming);
        list_add(LIST_HOLDERS, incoming);
    } else {
        list_remove(LIST_HOLDERS, incoming);
    }
    if (size < was && incoming_lists[LIST_WAITING].head && !tcp_done)
        resume_waiting_room();
}

/* Bytes a connection's partial message may receive now by the room: any
 * number for a message up to TCP_PARTIAL_SMALL, for one whose peer hung up
 * and left the rest of it unread, and for the one that reads past the
 * room.  Else what TCP_PARTIAL_LIMIT leaves beside the others' holds (that
 * one's aside), while no other host waits or its host holds less than its
 * share (the room divided among the hosts that hold or wait); and a host
 * below its share may take up to it past the room, while all hold less
 * than twice the room, or the whole rest of a message that fits in its
 * share, while all hold, with that rest, at most three times the room. */
static size_t incoming_allowance(const tcp_incoming_t *incoming)
{
    if (incoming->length <= TCP_PARTIAL_SMALL || incoming->hung_up || incoming == past_room)
        return SIZE_MAX;
    const tcp_host_t *host = incoming->host;
    size_t past = past_room ? past_room->held : 0;
    size_t taken = partial_bytes - past - incoming->held + incoming->nbytes;
    size_t host_taken = host->held - incoming->held + incoming->nbytes;
    size_t share = TCP_PARTIAL_LIMIT / (size_t)(n_hosts_active + !host_active(host));
    int others_wait = n_hosts_waiting > (host->waiting > 0);
    size_t allowance = 0;
    if (taken < TCP_PARTIAL_LIMIT && (!others_wait || host_taken < share))
        allowance = TCP_PARTIAL_LIMIT - taken;
    if (host_taken < share && taken < 2 * TCP_PARTIAL_LIMIT) {
        size_t below = share - host_taken, left = 2 * TCP_PARTIAL_LIMIT - taken;
        size_t more = below < left ? below : left;
        if (more > allowance)
            allowance = more;
    }
    /* Its rest fits in its host's share and in three times the room: it
     * ends there, whatever others took when shares were larger. */
    size_t rest = incoming->length > incoming->nbytes ? incoming->length - incoming->nbytes : 0;
    if (host_taken + rest <= share && taken + rest <= 3 * TCP_PARTIAL_LIMIT && rest > allowance)
        allowance = rest;
    return allowance;
}

/* What the next read of a longer message may bring beyond what has
 * arrived (TCP_READ_AHEAD_MIN, TCP_READ_AHEAD_FREE). */
static size_t incoming_read_ahead(const tcp_incoming_t *incoming)
{
    if (partial_bytes + TCP_LONG_STORAGE_STEP <= TCP_READ_AHEAD_FREE)
        return TCP_LONG_STORAGE_STEP;
    size_t ahead = incoming->nbytes > TCP_READ_AHEAD_MIN ? incoming->nbytes : TCP_READ_AHEAD_MIN;
    return ahead < TCP_LONG_STORAGE_STEP ? ahead : TCP_LONG_STORAGE_STEP;
}

/* Grows a longer message's storage to hold size bytes, and no more than
 * its length and a little room for the bytes that follow it: a read that
 * ends the message then also shows whether the socket holds more, without
 * a read that only answers EAGAIN.  0 grown; -1 the memory could not be
 * had. */
static int incoming_grow(tcp_incoming_t *incoming, size_t size)
{
    if (size > incoming->length + TCP_LONG_STORAGE_TAIL)
        size = incoming->length + TCP_LONG_STORAGE_TAIL;
    if (size <= incoming->storage_size)
        return 0;
    if (incoming->saved == NULL) {
        /* The plain storage is kept for the messages after this one. */
        plait_byte_t *storage = (plait_byte_t *)malloc(size);
        if (storage == NULL)
            return -1;
        memcpy(storage, incoming->storage, incoming->nbytes);
        incoming->saved = incoming->storage;
        incoming->storage = storage;
    } else {
        plait_byte_t *storage = (plait_byte_t *)realloc(incoming->storage, size);
        if (storage == NULL)
            return -1;
        incoming->storage = storage;
    }
    incoming->storage_size = size;
    return 0;
}

/* Plans a connection's next read, into its storage after the bytes it
 * holds: 0 with *size, what the read may bring by its storage, its read
 * ahead and the room (counted in its hold); 1 when its message may
 * receive nothing now; -1 when the storage its message needs cannot be
 * had. */
static int incoming_plan_read(tcp_incoming_t *incoming, size_t *size)
{
    if (!incoming_long(incoming)) {
        *size = incoming->storage_size - incoming->nbytes;
        return 0;
    }
    size_t allowance = incoming_allowance(incoming);
    if (allowance == 0)
        return 1;
    size_t grant = incoming_read_ahead(incoming);
    if (grant > allowance)
        grant = allowance;
    /* A full storage grows by a quarter at least, so that a long message
     * is copied a few times in all as its storage grows. */
    size_t more = grant > incoming->storage_size / 4 ? grant : incoming->storage_size / 4;
    if (incoming->nbytes == incoming->storage_size &&
        incoming_grow(incoming, incoming->nbytes + more) != 0)
        return -1;
    size_t room = incoming->storage_size - incoming->nbytes;
    *size = room < grant ? room : grant;
    incoming_hold(incoming, incoming->nbytes + *size);
    return 0;
}

/* A connection stops reading for now (its flow is full, or it waits for
 * room): it holds what its message received, no more. */
static void incoming_stop_reading(tcp_incoming_t *incoming)
{
    incoming_hold(incoming, incoming_long(incoming) ? incoming->nbytes : 0);
}

static void incoming_hangup_callback(void *arg, int fd);

/* A connection whose message may receive nothing now waits for room,
 * watched for its peer's end meanwhile; its storage keeps no more than
 * what has arrived.  When all wait, one reads on (room_unstall). */
static void incoming_wait_room(tcp_incoming_t *incoming)
{
    incoming_stop_reading(incoming);
    if (incoming->saved != NULL && incoming->storage_size > incoming->nbytes) {
        plait_byte_t *storage = (plait_byte_t *)realloc(incoming->storage, incoming->nbytes);
        if (storage != NULL) {
            incoming->storage = storage;
            incoming->storage_size = incoming->nbytes;
        }
    }
    incoming->waiting_room = 1;
    if (incoming_lists[LIST_WAITING].head == NULL) {
        /* The wait begins: the messages read from now on keep their pace. */
        pressure_since_ms = _pl_clock_now_ms();
        tcp_incoming_t *h = incoming_lists[LIST_HOLDERS].head;
        for (; h; h = h->link[LIST_HOLDERS].next)
            incoming_pace_start(h);
    }
    list_add(LIST_WAITING, incoming);
    tcp_host_t *host = incoming->host;
    int active = host_active(host);
    if (host->waiting++ == 0)
        n_hosts_waiting++;
    n_hosts_active += host_active(host) - active;
    if (!incoming->watching_hangup &&
        _pl_fd_register_for_hangup(incoming->fd, incoming_hangup_callback, incoming) == 0)
        incoming->watching_hangup = 1;
    /* Its wait leaves the others no more room, but it may be the last
     * partial message that was read. */
    if (!past_room && incoming_lists[LIST_HOLDERS].count == incoming_lists[LIST_WAITING].count)
        resume_waiting_room();
}

static void incoming_stop_waiting(tcp_incoming_t *incoming)
{
    incoming->waiting_room = 0;
    list_remove(LIST_WAITING, incoming);
    tcp_host_t *host = incoming->host;
    int active = host_active(host);
    if (--host->waiting == 0)
        n_hosts_waiting--;
    n_hosts_active += host_active(host) - active;
    if (incoming_lists[LIST_WAITING].head == NULL)
        pressure_since_ms = 0;
}

/* ---- incoming: accept --------------------------------------------------------------------- */

static void incoming_read_callback(void *arg, int fd, void *buf, size_t nread, void **next_buf,
                                   size_t *next_size, size_t *next_wait);
static void incoming_read_error_callback(void *arg, int fd, void *buf, size_t nread, int error);
static void incoming_resume(pl_flow_t *flow);
static void incoming_end(pl_flow_t *flow);
static void shutdown_write_callback(void *arg, int fd, void *buf, size_t nbytes);
static void shutdown_write_error_callback(void *arg, int fd, void *buf, size_t nbytes, int error);

static plait_byte_t *incoming_new_storage(void)
{
    plait_byte_t *storage;
    PL_MALLOC(storage, TCP_STORAGE_SIZE, "incoming_read_callback()", "plait_byte_t *",
              "incoming->storage");
    return storage;
}

static tcp_incoming_t *incoming_construct(int fd)
{
    tcp_incoming_t *incoming;
    PL_MALLOC(incoming, sizeof(tcp_incoming_t), "incoming_construct()", "tcp_incoming_t *",
              "incoming");
    memset(incoming, 0, sizeof *incoming);
    incoming->fd = fd;
    pl_peer_host_t peer = peer_host_of(fd);
    incoming->host = host_take(peer);
    PL_MALLOC(incoming->storage, TCP_STORAGE_SIZE, "incoming_construct()", "plait_byte_t *",
              "incoming->storage");
    incoming->storage_size = TCP_STORAGE_SIZE;
    incoming->state = TCP_INCOMING_HEADER;
    incoming->flow = _pl_flow_create(incoming_resume, incoming_end, incoming, peer);
    incoming->first_by_ms = _pl_clock_now_ms() + TCP_FIRST_MESSAGE_MS;
    return incoming;
}

static void accept_internal_connection(void *, int fd)
{
    pl_mutex_lock(&tcp_mutex);
    if (fd >= fd_tablesize) {
        plait_fd_close(fd);
        pl_mutex_unlock(&tcp_mutex);
        return;
    }
    tcp_incoming_t *incoming = incoming_construct(fd);
    fd_table_file(fd, INCOMING, incoming);
    list_add(LIST_FRESH, incoming);
    incoming_watch_arm(incoming->first_by_ms);
    incoming->reading = plait_fd_register_for_read(fd, incoming->storage, incoming->storage_size, 9,
                                                   incoming_read_callback,
                                                   incoming_read_error_callback, incoming) == 0;
    if (tcp_done)
        plait_fd_register_for_write(fd, &close_flag, 1, shutdown_write_callback,
                                    shutdown_write_error_callback, incoming);
    pl_mutex_unlock(&tcp_mutex);
}

/* ---- incoming: read and cut ----------------------------------------------------------------- */

/* The smallest message a format allows: format byte, length, liba length,
 * flags and handler id. */
static unsigned long smallest_message(int format)
{
    return 1 + (unsigned long)plait_dc_sizeof_remote_table[format][PLAIT_DC_COLUMN_U_LONG] + 1 +
           1 + (unsigned long)plait_dc_sizeof_remote_table[format][PLAIT_DC_COLUMN_INT];
}

/* Cuts the complete messages out of the held bytes into the dispatch
 * queue and says how many bytes the next read waits for (any for a longer
 * message, so that its arrival is seen as it goes); it reads into the
 * storage after the held bytes.  0 read on; -1 unexpected data. */
static int incoming_parse(tcp_incoming_t *incoming, size_t *wait_for)
{
    for (;;) {
        if (incoming->state == TCP_INCOMING_HEADER) {
            /* The format byte and the longest length field; every message
             * is longer, and a lone close notice stays unjudged until the
             * end of the stream shows it. */
            if (incoming->nbytes < 9) {
                *wait_for = 9 - incoming->nbytes;
                return 0;
            }
            incoming->format = incoming->storage[0];
            if (incoming->format >= PLAIT_DC_N_FORMATS)
                return -1;
            incoming->state = TCP_INCOMING_LENGTH;
        }
        if (incoming->state == TCP_INCOMING_LENGTH) {
            plait_byte_t *cursor = incoming->storage + 1;
            unsigned long length = 0;
            if (_pl_dc_get_length(&cursor, incoming->storage + incoming->nbytes,
                                  incoming->format, &length) != 0 ||
                length < smallest_message(incoming->format) || length > TCP_MAX_MESSAGE)
                return -1;
            incoming->length = length;
            incoming->state = TCP_INCOMING_BODY;
        }
        /* TCP_INCOMING_BODY */
        if (incoming->nbytes < incoming->length) {
            *wait_for = incoming_long(incoming) ? 1 : incoming->length - incoming->nbytes;
            return 0;
        }
        /* Bytes after a message (fewer than a storage holds) move to the
         * next storage. */
        size_t extra = incoming->nbytes - incoming->length;
        plait_byte_t *next = incoming->saved ? incoming->saved : incoming_new_storage();
        incoming->saved = NULL;
        memcpy(next, incoming->storage + incoming->length, extra);
        plait_buffer_t buffer = NULL;
        _pl_buffer_create_from_raw(incoming->storage, incoming->storage_size, 0,
                                   incoming->length, NULL, &buffer);
        queue_push(&incoming->dispatch_q, buffer);
        incoming->storage = next;
        incoming->storage_size = TCP_STORAGE_SIZE;
        incoming->nbytes = extra;
        incoming->state = TCP_INCOMING_HEADER;
        incoming->first_by_ms = 0;
        list_remove(LIST_FRESH, incoming);
        if (incoming->held)
            incoming_hold(incoming, 0);
    }
}

/* Dispatches the queued messages one at a time, tcp_mutex released around
 * each; one dispatcher per connection. */
static void incoming_dispatch(tcp_incoming_t *incoming)
{
    if (incoming->dispatching)
        return;
    incoming->dispatching = 1;
    while (incoming->dispatch_q.head) {
        plait_buffer_t buffer = queue_pop(&incoming->dispatch_q);
        buffer->flow = incoming->flow;
        pl_flow_t *outer = dispatching_flow;
        dispatching_flow = incoming->flow;
        pl_mutex_unlock(&tcp_mutex);
        _pl_buffer_dispatch(&buffer);
        pl_mutex_lock(&tcp_mutex);
        dispatching_flow = outer;
    }
    incoming->dispatching = 0;
}

static void incoming_close(tcp_incoming_t *incoming)
{
    /* No resume reaches it from now on. */
    _pl_flow_detach(incoming->flow);
    incoming->flow = NULL;
    if (incoming->fd < 0)
        return;
    fd_table_close(incoming->fd);
    incoming->fd = -1;
}

/* Frees a closed connection. */
static void incoming_free(tcp_incoming_t *incoming)
{
    _pl_flow_detach(incoming->flow);
    queue_destroy(&incoming->dispatch_q);
    free(incoming->storage);
    free(incoming->saved);
    incoming->storage = incoming->saved = NULL;
    if (incoming->waiting_room)
        incoming_stop_waiting(incoming);
    list_remove(LIST_FRESH, incoming);
    if (incoming->held)
        incoming_hold(incoming, 0);
    host_release(incoming->host);
    free(incoming);
}

/* Closes a connection this process gives up, as no fault: at once when
 * no callback of it can be under way, else its socket is shut down and the
 * callback that meets the end closes it (ended). */
static void incoming_drop(tcp_incoming_t *incoming)
{
    if (incoming->reading || incoming->watching_hangup || incoming->dispatching) {
        incoming->ended = 1;
        _pl_fd_cut(incoming->fd);
    } else {
        incoming_close(incoming);
        incoming_free(incoming);
    }
}

/* Reads again into the storage after the held bytes, unless the
 * connection waits for its flow or for room (a connection whose message
 * may receive nothing now begins to wait; one whose storage cannot be had
 * is dropped). */
static void incoming_read_again(tcp_incoming_t *incoming)
{
    if (incoming->paused || incoming->waiting_room || incoming->reading || incoming->fd < 0 ||
        tcp_done)
        return;
    size_t size = 0;
    int rc = incoming_plan_read(incoming, &size);
    if (rc > 0) {
        incoming_wait_room(incoming);
        return;
    }
    if (rc < 0) {
        incoming_drop(incoming);
        return;
    }
    size_t wait_for = incoming->resume_wait < size ? incoming->resume_wait : size;
    incoming->reading =
        plait_fd_register_for_read(incoming->fd, incoming->storage + incoming->nbytes, size,
                                   wait_for, incoming_read_callback,
                                   incoming_read_error_callback, incoming) == 0;
    /* Read again while others wait: its pace begins anew. */
    if (incoming->reading && pressure_since_ms != 0 && incoming_long(incoming))
        incoming_pace_start(incoming);
}

/* When every partial message waits for room (none is read, none waits
 * for the pool), the one of the host that holds the least (the first to
 * wait among equals) reads on past the room until it ends: so a message
 * longer than the room still arrives, and those that wait are never all
 * stuck. */
static void room_unstall(void)
{
    incoming_list_t *waiting = &incoming_lists[LIST_WAITING];
    if (past_room || waiting->count == 0 || incoming_lists[LIST_HOLDERS].count > waiting->count)
        return;
    tcp_incoming_t *least = waiting->head;
    for (tcp_incoming_t *w = least; w; w = w->link[LIST_WAITING].next) {
        if (w->host->held < least->host->held)
            least = w;
    }
    past_room = least;
    incoming_stop_waiting(least);
    incoming_read_again(least);
    /* Its hold is aside now: the others may have room. */
    room_pass = 2;
}

/* Offers the room let go to the connections that wait for it, in the
 * order they began to wait; then, if all still wait, lets one read on.
 * Room let go meanwhile (by a drop) is offered by another round. */
static void resume_waiting_room(void)
{
    if (room_pass) {
        room_pass = 2;
        return;
    }
    do {
        room_pass = 1;
        tcp_incoming_t *waiting = incoming_lists[LIST_WAITING].head;
        while (waiting) {
            tcp_incoming_t *next = waiting->link[LIST_WAITING].next;
            if (incoming_allowance(waiting) > 0) {
                incoming_stop_waiting(waiting);
                incoming_read_again(waiting);
            }
            waiting = next;
        }
        room_unstall();
    } while (room_pass == 2);
    room_pass = 0;
}

static void incoming_unexpected(tcp_incoming_t *incoming, const char *message)
{
    incoming_close(incoming);
    report_fault(-7, message);
    incoming_free(incoming);
}

/* Bytes of a connection its peer has sent that wait unread in its socket. */
static size_t incoming_unread(const tcp_incoming_t *incoming)
{
    int pending = 0;
    return ioctl(incoming->fd, FIONREAD, &pending) == 0 && pending > 0 ? (size_t)pending : 0;
}

/* Whether a connection's current message has arrived whole, read or not
 * (its length unknown yet: whether the bytes that tell it have). */
static int incoming_arrived(const tcp_incoming_t *incoming)
{
    size_t whole = incoming->state == TCP_INCOMING_BODY ? incoming->length : 9;
    return incoming->nbytes >= whole || incoming_unread(incoming) >= whole - incoming->nbytes;
}

/* Judges the window of a partial message that ended now by the floor:
 * what its peer sent in it (received) is credited, what the floor asks for
 * a window is due (however late the watch came: its peer's bytes waited
 * unread meanwhile), and the credit kept is at most what
 * TCP_PARTIAL_CREDIT_MS is due; then the next window begins.  Whether it
 * keeps the floor: its credit is not spent, bytes that wait unread in its
 * socket counted as sent (they are credited once read).  Whatever its
 * message claims, the floor is the same. */
static int incoming_keeps_floor(tcp_incoming_t *incoming, long long now)
{
    long long credit = incoming->pace_credit + (long long)(incoming->nbytes - incoming->pace_bytes) -
                       floor_due(TCP_PARTIAL_STALL_MS);
    if (credit < 0 && credit + (long long)incoming_unread(incoming) < 0)
        return 0;
    long long most = floor_due(TCP_PARTIAL_CREDIT_MS);
    incoming->pace_credit = credit < most ? credit : most;
    incoming->pace_ms = now;
    incoming->pace_bytes = incoming->nbytes;
    return 1;
}

/* Gives up the connections past their time (the incoming watch, on the
 * handler thread): those without a whole first message past first_by_ms
 * (one that waits for room, or whose peer's bytes wait unread in its
 * socket, gets its time again), and, while connections wait for room,
 * those reading a partial message that spent its credit of the floor
 * (incoming_keeps_floor, each window it is read).  Sets itself
 * again for the next that may be. */
static void incoming_watch(void)
{
    pl_mutex_lock(&tcp_mutex);
    incoming_watch_at_ms = 0;
    if (tcp_done) {
        pl_mutex_unlock(&tcp_mutex);
        return;
    }
    long long now = _pl_clock_now_ms(), next = 0;
    incoming_list_t *fresh = &incoming_lists[LIST_FRESH];
    while (fresh->head && fresh->head->first_by_ms <= now) {
        tcp_incoming_t *incoming = fresh->head;
        list_remove(LIST_FRESH, incoming);
        if (incoming->ended || incoming->fd < 0)
            continue;
        if (incoming->waiting_room) {
            incoming->first_by_ms = now + TCP_FIRST_MESSAGE_MS;
            list_add(LIST_FRESH, incoming);
        } else if (incoming_arrived(incoming) || incoming_unread(incoming) > 0) {
            /* Only this process has yet to read it, or this process reads
             * more slowly than its peer sends (bytes wait in the socket):
             * not the peer's doing.  (Every time given again is the whole
             * time, so the list stays in order.) */
            incoming->first_by_ms = now + TCP_FIRST_MESSAGE_MS;
            list_add(LIST_FRESH, incoming);
        } else {
            incoming_drop(incoming);
        }
    }
    if (fresh->head)
        next = fresh->head->first_by_ms;
    if (incoming_lists[LIST_WAITING].head) {
        tcp_incoming_t *holder = incoming_lists[LIST_HOLDERS].head;
        while (holder) {
            tcp_incoming_t *after = holder->link[LIST_HOLDERS].next;
            if (!holder->reading || holder->ended || holder->fd < 0) {
                /* Not read now (it waits, or its flow is full): not its
                 * doing; its window begins when it is read again. */
                holder->pace_ms = 0;
            } else {
                if (holder->pace_ms == 0 || holder->pace_bytes > holder->nbytes) {
                    incoming_pace_start(holder);
                } else if (now >= holder->pace_ms + TCP_PARTIAL_STALL_MS &&
                           !incoming_keeps_floor(holder, now)) {
                    incoming_drop(holder);
                    holder = after;
                    continue;
                }
                long long at = holder->pace_ms + TCP_PARTIAL_STALL_MS;
                if (next == 0 || at < next)
                    next = at;
            }
            holder = after;
        }
    }
    if (next != 0)
        incoming_watch_arm(next);
    pl_mutex_unlock(&tcp_mutex);
}

static void incoming_read_callback(void *arg, int, void *, size_t nread, void **next_buf,
                                   size_t *next_size, size_t *next_wait)
{
    tcp_incoming_t *incoming = (tcp_incoming_t *)arg;
    pl_mutex_lock(&tcp_mutex);
    if (tcp_done) {
        /* Shutting down: read on into the storage and discard it. */
        incoming->nbytes = 0;
        incoming->state = TCP_INCOMING_HEADER;
        *next_buf = incoming->storage;
        *next_size = incoming->storage_size;
        *next_wait = 1;
        pl_mutex_unlock(&tcp_mutex);
        return;
    }
    incoming->reading = 0;
    incoming->nbytes += nread;
    size_t wait_for = 0;
    int rc = incoming_parse(incoming, &wait_for);
    /* The messages complete before whatever stops the connection are
     * still delivered. */
    incoming_dispatch(incoming);
    if (rc < 0) {
        /* Unexpected data is handled as an unexpected end of the stream. */
        incoming_unexpected(incoming, "incoming_read_error_callback(): Internal error: Got an "
                                      "unexpected end-of-file\n");
        pl_mutex_unlock(&tcp_mutex);
        return;
    }
    incoming->resume_wait = wait_for;
    /* The pool holds enough of its messages: the peer waits in TCP until
     * the workers have drained them (incoming_resume). */
    if (_pl_flow_pause_if_full(incoming->flow)) {
        incoming->paused = 1;
        incoming_stop_reading(incoming);
        pl_mutex_unlock(&tcp_mutex);
        return;
    }
    size_t size = 0;
    rc = incoming_plan_read(incoming, &size);
    if (rc < 0) {
        /* The peer's message cannot be held: the peer is dropped, not the
         * process. */
        incoming_close(incoming);
        incoming_free(incoming);
    } else if (rc > 0) {
        /* Partial messages hold their bound: the peer waits in TCP until
         * others have ended theirs (resume_waiting_room). */
        incoming_wait_room(incoming);
    } else {
        *next_buf = incoming->storage + incoming->nbytes;
        *next_size = size;
        *next_wait = wait_for < size ? wait_for : size;
        incoming->reading = 1;
    }
    pl_mutex_unlock(&tcp_mutex);
}

/* Reads again where a paused reader stopped (on a worker, no lock held). */
static void incoming_resume(pl_flow_t *flow)
{
    pl_mutex_lock(&tcp_mutex);
    tcp_incoming_t *incoming = (tcp_incoming_t *)_pl_flow_connection(flow);
    if (incoming && incoming->paused && incoming->fd >= 0 && !tcp_done) {
        incoming->paused = 0;
        incoming_read_again(incoming);
    }
    pl_mutex_unlock(&tcp_mutex);
}

/* Closes a connection whose peer this process has given up (any thread
 * but a handler of the connection, no lock held): at once when no callback
 * of it can be under way, else its socket is shut down, so that the
 * callback meets the end and closes it. */
static void incoming_end(pl_flow_t *flow)
{
    pl_mutex_lock(&tcp_mutex);
    tcp_incoming_t *incoming = (tcp_incoming_t *)_pl_flow_connection(flow);
    if (incoming && incoming->fd >= 0 && !tcp_done && !incoming->ended)
        incoming_drop(incoming);
    pl_mutex_unlock(&tcp_mutex);
}

/* Bytes of the current message consumed so far: its format byte, then its
 * length field. */
static int incoming_parsed(const tcp_incoming_t *incoming)
{
    if (incoming->state == TCP_INCOMING_HEADER)
        return 0;
    if (incoming->state == TCP_INCOMING_LENGTH)
        return 1;
    return 1 + plait_dc_sizeof_remote_table[incoming->format][PLAIT_DC_COLUMN_U_LONG];
}

/* A connection's stream ended (tcp_mutex held): error 0 at its end, else
 * how it failed; nread bytes came with the end.  Closes and frees it,
 * reporting what its peer did wrong. */
static void incoming_ended(tcp_incoming_t *incoming, int fd, size_t nread, int error)
{
    char message[256];
    size_t pending = nread + incoming->nbytes;
    if (tcp_done || incoming->ended) {
        incoming_close(incoming);
        incoming_free(incoming);
    } else if (error == 0 && incoming->state == TCP_INCOMING_HEADER && pending == 1) {
        /* The notice is read into the storage where the next message
         * would begin. */
        int byte = incoming->storage[incoming->nbytes + nread - 1];
        incoming_close(incoming);
        if (byte != close_flag) {
            snprintf(message, sizeof message,
                     "incoming_read_error_callback(): Internal error: Got an illegal first byte "
                     "of message header: %i\n",
                     byte);
            report_fault(-7, message);
        }
        incoming_free(incoming);
    } else if (error == 0) {
        incoming_unexpected(incoming, "incoming_read_error_callback(): Internal error: Got an "
                                      "unexpected end-of-file\n");
    } else if (error == EPIPE || error == ECONNRESET) {
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        int known = getpeername(fd, (struct sockaddr *)&peer, &len) == 0 &&
                    peer.sin_family == AF_INET;
        if (known) {
            char address[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
            snprintf(message, sizeof message,
                     "incoming_read_error_callback(): fd %d connected to %s/%d was unexpectedly "
                     "closed: n_read=%d\n",
                     fd, address, ntohs(peer.sin_port), incoming_parsed(incoming));
        } else {
            snprintf(message, sizeof message,
                     "incoming_read_error_callback(): fd %d was unexpectedly closed: n_read=%d\n",
                     fd, incoming_parsed(incoming));
        }
        incoming_close(incoming);
        report_fault(-2, message);
        incoming_free(incoming);
    } else {
        snprintf(message, sizeof message,
                 "incoming_read_error_callback(): Internal error: Read failed with errno=%i\n",
                 error);
        incoming_close(incoming);
        report_fault(-8, message);
        incoming_free(incoming);
    }
}

static void incoming_read_error_callback(void *arg, int fd, void *, size_t nread, int error)
{
    tcp_incoming_t *incoming = (tcp_incoming_t *)arg;
    pl_mutex_lock(&tcp_mutex);
    incoming->reading = 0;
    incoming_ended(incoming, fd, nread, error);
    pl_mutex_unlock(&tcp_mutex);
}

/* The peer of a connection ended its side, or the connection failed,
 * while it was not read.  One that waits for room reads on, whatever the
 * room, when the bytes its peer left end its message (the peer sends no
 * more, and what it sent is not lost); else its message can never end and
 * it is closed as at an early end of its stream.  A connection given up
 * meanwhile is closed; one read again meets the end itself. */
static void incoming_hangup_callback(void *arg, int fd)
{
    tcp_incoming_t *incoming = (tcp_incoming_t *)arg;
    pl_mutex_lock(&tcp_mutex);
    incoming->watching_hangup = 0;
    if (tcp_done || incoming->reading || incoming->dispatching) {
        pl_mutex_unlock(&tcp_mutex);
        return;
    }
    if (incoming->ended) {
        incoming_close(incoming);
        incoming_free(incoming);
    } else if (incoming->waiting_room) {
        int pending = 0, error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            error = errno;
        if (error == 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending >= 0 &&
            incoming->nbytes + (size_t)pending >= incoming->length) {
            incoming->hung_up = 1;
            incoming_stop_waiting(incoming);
            incoming_read_again(incoming);
        } else {
            incoming_stop_waiting(incoming);
            incoming_ended(incoming, fd, 0, error);
        }
    }
    pl_mutex_unlock(&tcp_mutex);
}

/* ---- shut-down ------------------------------------------------------------------------------ */

static void shutdown_write_callback(void *arg, int, void *, size_t)
{
    tcp_incoming_t *incoming = (tcp_incoming_t *)arg;
    pl_mutex_lock(&tcp_mutex);
    incoming_close(incoming);
    incoming_free(incoming);
    pl_mutex_unlock(&tcp_mutex);
}

static void shutdown_write_error_callback(void *arg, int fd, void *buf, size_t nbytes, int)
{
    shutdown_write_callback(arg, fd, buf, nbytes);
}

/* ---- the function table's operations ------------------------------------------------------------ */

static int tcp_proto_type(void)
{
    return PLAIT_PROTO_TYPE_TCP;
}

static int tcp_init(int *add_to_my_mi_proto)
{
    pl_mutex_init(&tcp_mutex, PL_RANK_MODULE, "tcp_mutex");
    memset(outgoing_table, 0, sizeof outgoing_table);
    connects_head = connects_tail = NULL;
    n_connects = 0;
    tcp_done = 0;
    tcp_queue_limit = queue_limit_setting();
    watch_at_ms = 0;
    fd_tablesize = plait_fd_tablesize();
    PL_CALLOC(fd_table, (size_t)fd_tablesize, sizeof(fd_table_t), "tcp_init()", "fd_table_t *",
              "fd_table");
    fd_high = 0;
    n_fds_open = 0;
    memset(incoming_lists, 0, sizeof incoming_lists);
    memset(host_table, 0, sizeof host_table);
    n_hosts_active = n_hosts_waiting = 0;
    past_room = NULL;
    partial_bytes = 0;
    pressure_since_ms = 0;
    incoming_watch_at_ms = 0;
    tcp_local_port = 0;
    if (plait_fd_create_listener(&tcp_local_port, -1, accept_internal_connection, NULL) != 0)
        _pl_fatal("tcp_init(): plait_fd_create_listener() failed\n");
    if (_pl_hostname_get(tcp_local_host, sizeof tcp_local_host) != 0)
        _pl_fatal("tcp_init(): the host name is too long\n");
    *add_to_my_mi_proto = 1;
    return 0;
}

static void tcp_shutdown(void)
{
    pl_mutex_lock(&tcp_mutex);
    plait_fd_close_listener(tcp_local_port);
    tcp_done = 1;
    /* Connects whose name is still looked up end here (they hold no
     * socket); those connecting end on the connect thread, cut below. */
    for (tcp_outgoing_t *o = connects_head; o;) {
        if (o->fd >= 0) {
            o = o->connect_next;
            continue;
        }
        outgoing_connect_ended(o, ECONNABORTED);
        o = connects_head;
    }
    for (int fd = 0; fd < fd_high; fd++) {
        if (fd_table[fd].kind == OUTGOING) {
            tcp_outgoing_t *outgoing = (tcp_outgoing_t *)fd_table[fd].connection;
            if (outgoing->state == TCP_OUTGOING_OPEN)
                outgoing_close_normal(outgoing);
            else if (outgoing->connecting)
                _pl_fd_cut(fd); /* its connect ends on the connect thread */
        } else if (fd_table[fd].kind == INCOMING) {
            plait_fd_register_for_write(fd, &close_flag, 1, shutdown_write_callback,
                                        shutdown_write_error_callback, fd_table[fd].connection);
        }
    }
    pl_mutex_unlock(&tcp_mutex);
    /* The handler thread completes the writes; a peer that never lets
     * them finish is given up on after the peer wait limit. */
    long long deadline = _pl_clock_now_ms() + PL_PEER_WAIT_MS;
    for (;;) {
        pl_mutex_lock(&tcp_mutex);
        int open = n_fds_open;
        pl_mutex_unlock(&tcp_mutex);
        if (open == 0 || _pl_clock_now_ms() >= deadline)
            break;
        plait_fd_handle_events(PL_FD_DRAIN, NULL);
        _pl_clock_pause_ticks(1);
    }
    /* Queues let go are destroyed by the trimmer: their borrowed runs are
     * given back before the runtime is down. */
    _pl_trim_drain(PL_PEER_WAIT_MS);
}

static void tcp_increment_reference_count(plait_proto_t *proto)
{
    pl_mutex_lock(&tcp_mutex);
    ((tcp_outgoing_t *)proto)->reference_count++;
    pl_mutex_unlock(&tcp_mutex);
}

static int tcp_decrement_reference_count(plait_proto_t *proto)
{
    tcp_outgoing_t *outgoing = (tcp_outgoing_t *)proto;
    pl_mutex_lock(&tcp_mutex);
    int released = --outgoing->reference_count == 0;
    if (released)
        outgoing_unreferenced(outgoing);
    pl_mutex_unlock(&tcp_mutex);
    return released;
}

static int plaitl_pr_tcp_get_my_mi_proto(plait_byte_t **array, int *size, void *,
                                         struct plait_endpoint_s *)
{
    const char *host = strcmp(tcp_local_host, _pl_my_hostname) == 0 ? "" : tcp_local_host;
    size_t n = strlen(host);
    plait_byte_t *bytes;
    PL_MALLOC(bytes, 5 + n, "tcp_get_my_mi_proto()", "plait_byte_t *", "*array");
    plait_put_be(bytes, tcp_local_port, 4);
    memcpy(bytes + 4, host, n + 1);
    *array = bytes;
    *size = (int)(5 + n);
    return 0;
}

static int tcp_construct_from_mi_proto(plait_proto_t **proto, plait_mi_proto_t *mi_proto,
                                       plait_byte_t *array, int size)
{
    *proto = NULL;
    /* The port, then the host name with its NUL inside the entry. */
    if (array == NULL || size < 5 || memchr(array + 4, '\0', (size_t)size - 4) == NULL)
        return 0;
    unsigned short port = (unsigned short)(plait_get_be(array, 4) & 0xffff);
    const char *host = (const char *)array + 4;
    if (*host == '\0') {
        if (mi_proto == NULL || mi_proto->size < 5 ||
            memchr(mi_proto->array + 4, '\0', (size_t)mi_proto->size - 4) == NULL)
            return 0;
        host = (const char *)mi_proto->array + 4;
    }
    if (port == tcp_local_port && strcmp(host, tcp_local_host) == 0)
        return 1;
    pl_mutex_lock(&tcp_mutex);
    *proto = &outgoing_construct(host, port)->proto;
    pl_mutex_unlock(&tcp_mutex);
    return 1;
}

static int tcp_test_proto(plait_proto_t *proto)
{
    pl_mutex_lock(&tcp_mutex);
    int fault = ((tcp_outgoing_t *)proto)->fault;
    pl_mutex_unlock(&tcp_mutex);
    return fault;
}

static int tcp_send_rsr(struct plait_buffer_s *buffer)
{
    tcp_outgoing_t *outgoing = (tcp_outgoing_t *)buffer->proto;
    plait_buffer_t handle = buffer;
    pl_mutex_lock(&tcp_mutex);
    int accepting = (outgoing->state == TCP_OUTGOING_NEW || outgoing->state == TCP_OUTGOING_OPEN) &&
                    outgoing->fault == 0;
    if (accepting) {
        size_t held = message_size(buffer);
        int past = 0;
        if (outgoing_over_limit(outgoing, held))
            past = TCP_DROP_OVER_LIMIT;
        else if (!outgoing->opened && queue_make_room(outgoing, held, 1) != 0)
            past = TCP_DROP_OVER_UNOPENED;
        else if (queue_make_room(outgoing, message_adds(buffer), 0) != 0)
            past = TCP_DROP_OVER_TOTAL;
        if (past) {
            outgoing_drop(outgoing, past);
            accepting = 0;
        }
    }
    if (!accepting || tcp_done) {
        int rc = outgoing->fault != 0 ? outgoing->fault : -4;
        pl_mutex_unlock(&tcp_mutex);
        plait_buffer_destroy(&handle);
        return rc;
    }
    outgoing_enqueue(outgoing, buffer);
    int rc = 0;
    if (outgoing->state == TCP_OUTGOING_NEW) {
        if (!outgoing->connecting) {
            outgoing_open(outgoing);
            /* A connect that failed at once released the queue, this
             * buffer included. */
            if (outgoing->fault != 0)
                rc = outgoing->fault;
        }
    } else if (!outgoing->write_in_progress) {
        /* Nothing waits before it: written at once on this thread. */
        outgoing_register_next_write(outgoing, 0);
    }
    pl_mutex_unlock(&tcp_mutex);
    return rc;
}

static int tcp_send_rsr_outstanding(plait_proto_t *proto)
{
    pl_mutex_lock(&tcp_mutex);
    int outstanding = ((tcp_outgoing_t *)proto)->write_q.head != NULL;
    pl_mutex_unlock(&tcp_mutex);
    return outstanding;
}

static int tcp_direct_info_size(void)
{
    return 0;
}

int _pl_pr_tcp_connects_under_way(void)
{
    pl_mutex_lock(&tcp_mutex);
    int n = n_connects;
    pl_mutex_unlock(&tcp_mutex);
    return n;
}

void _pl_pr_tcp_set_report_hook(void (*hook)(int code))
{
    pl_mutex_lock(&tcp_mutex);
    report_hook = hook;
    pl_mutex_unlock(&tcp_mutex);
}

plait_proto_funcs_t tcp_proto_funcs = {
    tcp_proto_type,
    tcp_init,
    tcp_shutdown,
    tcp_increment_reference_count,
    tcp_decrement_reference_count,
    plaitl_pr_tcp_get_my_mi_proto,
    tcp_construct_from_mi_proto,
    NULL, /* destroy_my_mi_proto */
    tcp_test_proto,
    tcp_send_rsr,
    tcp_send_rsr_outstanding,
    tcp_direct_info_size,
    NULL, /* direct_get */
};

void *_pl_pr_tcp_info(void)
{
    return &tcp_proto_funcs;
}

