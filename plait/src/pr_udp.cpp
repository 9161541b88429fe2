/*
 * pr_udp.cpp: the UDP protocol module (protocol type 9).
 *
 * Only endpoints that ask for protocol type 9 use it; it adds nothing to
 * the process's own descriptor.  Each such endpoint gets a receiving socket
 * of its own (on a system-chosen port, or bound to a multicast group and
 * port), named by the UDP entry of the endpoint's descriptor.  Every opened
 * descriptor with a UDP entry gets a sending socket of its own, shared
 * through the descriptor table by identical descriptors.  A descriptor is
 * opened on whatever thread reads it, under the descriptor table's lock, so
 * a host name in it is looked up in the background (resolve.cpp): messages
 * sent meanwhile wait, within UDP_PENDING_LIMIT, and go when the address is
 * known; a name that has no address records fault -6 on the socket.
 *
 * A message travels as datagrams of at most 1024 bytes: a 4-byte header
 * (message number, 24-bit fragment index) and up to 1020 bytes of the
 * message.  The sender writes each header in place in front of its piece,
 * holding udp_mutex for all fragments of a message.  The receiver takes
 * each datagram whole and assembles one message at a time per sender
 * (source address and port), so two senders never splice their fragments
 * together; a complete message is dispatched on the handler thread with
 * the socket's endpoint as its receiver.  A group endpoint drops the
 * datagrams of this process's own group senders (a loopback device returns
 * them whatever the loop-back setting): they come from the port of one of
 * them over a loopback device.  Group senders are not connected, so the
 * system picks the source address per datagram and a host whose address
 * changes goes on reaching the group.  Nothing is retransmitted: a
 * message with a lost, duplicated or reordered fragment is lost.
 *
 * Partial messages are bounded: a dropped one frees its storage at once,
 * one that received nothing for UDP_PARTIAL_IDLE_MS is dropped (a timer
 * wakes the handler thread for that), and the storage that the partial
 * messages of one receiving socket hold together stays within
 * udp_partial_limit (PLAIT_UDP_PARTIAL_LIMIT bytes; twice the largest
 * message when unset); a message that would pass it is dropped.
 *
 * udp_mutex guards every field below and every socket record.  It is
 * taken before the event layer's mutex; the reader releases it around each
 * dispatch and around the fault report of a failed read.
 *
 * Lifetimes: a sending socket is made with one reference by its
 * descriptor's opening and gains one per startpoint bound to or copied
 * from that descriptor; the last release closes and frees it.  A fault
 * closes it at once and keeps the fault code on it until the last release.
 * A receiving socket lives from the endpoint's creation until its
 * destruction, a read failure or shut-down; one closed while its messages
 * are being dispatched is freed by the dispatcher when it returns.
 */
#include "pl_internal.h"
#include "plait_bytes.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

/* ---- records ---------------------------------------------------------------- */

enum { FD_FREE = 0, OUTGOING = 1, INCOMING = 2 };

enum {
    UDP_OUTGOING_NEW = 0,
    UDP_OUTGOING_OPEN = 1,
    UDP_OUTGOING_CLOSING = 2,
    UDP_OUTGOING_CLOSED = 3,
    UDP_OUTGOING_FAULTED = 5,
};

#define UDP_SEND_BUFFER 9000
#define UDP_RECEIVE_BUFFER 18032
#define UDP_STORAGE_SIZE 8192UL
#define UDP_SOURCES_MAX 16
#define UDP_TTL_MAX 255
#define UDP_READ_BATCH 256
#define UDP_PARTIAL_IDLE_MS 5000LL
#define UDP_PARTIAL_LIMIT_DEFAULT (2 * PL_UDP_MAX_MESSAGE)

typedef struct udp_outgoing_s {
    plait_proto_t proto;          /* first: the protocol object header */
    char *host;                   /* after the interface replacement, owned */
    unsigned short port;
    struct sockaddr_in address;   /* the destination */
    int fd;                       /* -1 when closed */
    int state;
    int fault;                    /* 0, -2, -7, or -4 after shut-down */
    int reference_count;
    /* A socket sending to a group: its bound port (network order), and
     * its place in the list of open group senders. */
    int group_sender;
    unsigned short source_port;
    struct udp_outgoing_s *next_sender;
    /* While its host's address is looked up (state UDP_OUTGOING_NEW): the
     * look-up's ticket, its place in udp_resolving, and the messages sent
     * meanwhile (linked through their next) with their bytes. */
    unsigned long long resolving;
    struct udp_outgoing_s *next_resolving;
    struct plait_buffer_s *pending_head, *pending_tail;
    unsigned long pending_bytes;
} udp_outgoing_t;

/* The message one sender (address and port) is assembling. */
typedef struct udp_source_s {
    int used;
    struct sockaddr_in address;
    unsigned long last_used;      /* the incoming's datagram count then */
    long long last_ms;            /* the clock at its last datagram */
    pl_udp_assembly_t assembly;
} udp_source_t;

typedef struct udp_incoming_s {
    int fd;                       /* -1 once closed */
    int closed;
    unsigned long datagrams;      /* received so far: the sources' clock */
    udp_source_t sources[UDP_SOURCES_MAX];
    int dispatching;              /* a message is being dispatched */
    int group;                    /* bound to a multicast group */
    int armed;                    /* a read callback is registered or running */
    /* Names the endpoint to the dispatcher by its id only, so a message
     * for an endpoint destroyed meanwhile is dropped, never misdelivered. */
    struct plait_endpoint_s route;
    struct plait_endpoint_s *endpoint;  /* compared, never followed */
} udp_incoming_t;

typedef struct fd_table_s {
    int kind;
    void *object;
} fd_table_t;

/* ---- module state (udp_mutex) ------------------------------------------------------ */

static pl_mutex_t udp_mutex;
static int udp_done;
static unsigned short udp_msg_num;
static fd_table_t *fd_table;
static int fd_tablesize;
static int fd_high;  /* 1 + the highest descriptor ever filed: scans stop there */
static char udp_local_host[PL_HOSTNAME_MAX];
/* This process's open sockets that send to a group: a group endpoint drops
 * what they sent, which a host's loopback device hands back whatever the
 * loop-back setting. */
static udp_outgoing_t *udp_group_senders;
/* The most storage the partial messages of one receiving socket hold. */
static unsigned long udp_partial_limit;
/* A timer descriptor that wakes the handler thread while partial messages
 * wait (-1 until first needed), whether it runs, and whether its read
 * callback is registered. */
static int udp_timer_fd = -1;
static int udp_timer_running;
static int udp_timer_registered;
/* The last interface index found to be a loopback device (0 none yet). */
static int udp_loopback_index;
/* Sending sockets whose host's address is looked up in the background.  A
 * peer's descriptors may name hosts to look up: at most UDP_RESOLVING_MAX
 * sockets wait at once (past it a descriptor naming another such host is
 * not usable), and each holds at most UDP_PENDING_LIMIT bytes of messages
 * sent meanwhile (past it a message is dropped, as datagrams without room
 * are). */
#define UDP_RESOLVING_MAX 16
#define UDP_PENDING_LIMIT (256UL * 1024)
static udp_outgoing_t *udp_resolving;
static int n_udp_resolving;

extern plait_proto_funcs_t udp_proto_funcs;

/* ---- fragments and their assembly (no lock: pure) ---------------------------------- */

int _pl_pr_udp_fragment(plait_byte_t *message, unsigned long size, unsigned int number,
                        pl_udp_emit_t emit, void *arg)
{
    if (size == 0 || size > PL_UDP_MAX_MESSAGE)
        return -1;
    plait_byte_t *piece = message - PL_UDP_HEADER_SIZE;
    unsigned long index = 0;
    for (unsigned long sent = 0; sent < size; sent += PL_UDP_PIECE_MAX, index++) {
        unsigned long n = size - sent < PL_UDP_PIECE_MAX ? size - sent : PL_UDP_PIECE_MAX;
        piece[0] = (plait_byte_t)(number & 0xff);
        plait_put_be(piece + 1, index, 3);
        int rc = emit(arg, piece, (size_t)n + PL_UDP_HEADER_SIZE);
        if (rc != 0)
            return rc;
        piece += PL_UDP_PIECE_MAX;
    }
    return 0;
}

void _pl_pr_udp_assembly_clear(pl_udp_assembly_t *assembly)
{
    free(assembly->storage);
    memset(assembly, 0, sizeof *assembly);
}

/* The smallest message a format allows: format byte, length, liba length,
 * flags and handler id. */
static unsigned long smallest_message(int format)
{
    return 3 + (unsigned long)plait_dc_sizeof_remote_table[format][PLAIT_DC_COLUMN_U_LONG] +
           (unsigned long)plait_dc_sizeof_remote_table[format][PLAIT_DC_COLUMN_INT];
}

/* Reads the first fragment's format and length; 0 when they are believable. */
static int first_fragment(const plait_byte_t *piece, size_t n, unsigned long *length)
{
    int format = piece[0];
    if (format >= PLAIT_DC_N_FORMATS)
        return -1;
    plait_byte_t *cursor = (plait_byte_t *)piece + 1;
    if (_pl_dc_get_length(&cursor, piece + n, format, length) != 0)
        return -1;
    return *length < smallest_message(format) || *length > PL_UDP_MAX_MESSAGE ? -1 : 0;
}

/* Makes room for need bytes (need <= length): doubling from 8192 bytes,
 * never past the message's length nor past room.  -1 when need is above
 * room or no memory was had. */
static int assembly_grow(pl_udp_assembly_t *a, unsigned long need, unsigned long room)
{
    if (need <= a->storage_size)
        return 0;
    if (need > room)
        return -1;
    unsigned long size = a->storage_size ? a->storage_size : UDP_STORAGE_SIZE;
    while (size < need)
        size *= 2;
    if (size > a->length)
        size = a->length;
    if (size > room)
        size = room;
    plait_byte_t *storage = (plait_byte_t *)realloc(a->storage, (size_t)size);
    if (!storage)
        return -1;
    a->storage = storage;
    a->storage_size = size;
    return 0;
}

int _pl_pr_udp_assemble(pl_udp_assembly_t *a, const plait_byte_t *datagram, size_t n,
                        unsigned long room, plait_byte_t **message, unsigned long *size,
                        unsigned long *storage_size)
{
    if (n <= PL_UDP_HEADER_SIZE || n > PL_UDP_DATAGRAM_MAX)
        return 0;
    int id = datagram[0];
    unsigned long index = plait_get_be(datagram + 1, 3);
    const plait_byte_t *piece = datagram + PL_UDP_HEADER_SIZE;
    size_t len = n - PL_UDP_HEADER_SIZE;
    if (index == 0) {
        /* A new message: whatever was being assembled is lost. */
        unsigned long length = 0;
        _pl_pr_udp_assembly_clear(a);
        if (first_fragment(piece, len, &length) != 0)
            return 0;
        a->collecting = 1;
        a->message_id = id;
        a->length = length;
    } else if (!a->collecting || index != a->expected || id != a->message_id) {
        _pl_pr_udp_assembly_clear(a);
        return 0;
    }
    /* Every piece but the last is full; the last holds the rest exactly. */
    unsigned long rest = a->length - a->received;
    if ((unsigned long)len != (rest < PL_UDP_PIECE_MAX ? rest : PL_UDP_PIECE_MAX) ||
        assembly_grow(a, a->received + len, room) != 0) {
        _pl_pr_udp_assembly_clear(a);
        return 0;
    }
    memcpy(a->storage + a->received, piece, len);
    a->received += len;
    a->expected++;
    if (a->received < a->length)
        return 0;
    *message = a->storage;
    *size = a->length;
    *storage_size = a->storage_size;
    a->storage = NULL;
    a->storage_size = 0;
    _pl_pr_udp_assembly_clear(a);
    return 1;
}

/* ---- the descriptor table (udp_mutex) ----------------------------------------------- */

static void fd_table_file(int fd, int kind, void *object)
{
    fd_table[fd].kind = kind;
    fd_table[fd].object = object;
    if (fd >= fd_high)
        fd_high = fd + 1;
}

/* Closes a filed socket and frees its row; dropped is told of a
 * registration that will never run. */
static void fd_table_close(int fd, plait_fd_unregister_func_t dropped)
{
    plait_fd_unregister(fd, dropped);
    plait_fd_close(fd);
    fd_table[fd].kind = FD_FREE;
    fd_table[fd].object = NULL;
}

static int set_int_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value);
}

static int set_byte_option(int fd, int level, int name, int value)
{
    unsigned char byte = (unsigned char)value;
    return setsockopt(fd, level, name, &byte, sizeof byte);
}

static int join_group(int fd, struct in_addr group)
{
    struct ip_mreq request;
    memset(&request, 0, sizeof request);
    request.imr_multiaddr = group;
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

/* A dotted address of a multicast group (first number 224 to 239). */
static int is_group_text(const char *host)
{
    unsigned int first = 0, last = 0;
    return sscanf(host, "%u.%*u.%*u.%u", &first, &last) == 2 && first >= 224 && first <= 239;
}

/* ---- incoming: construct ------------------------------------------------------------ */

/* Reads a socket buffer size back and says when the system chose another. */
static void check_socket_size(int fd, int name, int wanted)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, name, &value, &len) != 0)
        _pl_fatal("udp_set_socket_size: getsockopt failed. errno = %d\n", errno);
    if (value == wanted)
        return;
    plait_stdio_lock();
    printf("udp_set_socket_size: set to %d instead of %d\n", value, wanted);
    fflush(stdout);
    plait_stdio_unlock();
}

/* Socket buffer sizes of a receiving socket. */
static void plaitl_pr_udp_set_socket_size(int fd)
{
    if (set_int_option(fd, SOL_SOCKET, SO_SNDBUF, UDP_SEND_BUFFER) != 0) {
        int error = errno;
        plait_stdio_lock();
        printf("udp_set_socket_size: setsockopt failed\n");
        fflush(stdout);
        plait_stdio_unlock();
        _pl_fatal("udp_set_socket_size: setsockopt failed. errno = %d\n", error);
    }
    check_socket_size(fd, SO_SNDBUF, UDP_SEND_BUFFER);
    (void)set_int_option(fd, SOL_SOCKET, SO_RCVBUF, UDP_RECEIVE_BUFFER);
    check_socket_size(fd, SO_RCVBUF, UDP_RECEIVE_BUFFER);
}

/* Opens and binds an endpoint's receiving socket: on the group (its text
 * read as inet_addr reads it) and its port with SO_REUSEPORT, membership
 * and no loop-back, or on any address and a port the system chooses.  The
 * socket, or -1; the port, and the group in dotted form. */
static int incoming_open_socket(const plait_udp_proto_info_t *info, unsigned short *port,
                                char *dotted, size_t dotted_size)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int ok = 1;
    if (info) {
        struct in_addr group = {0};
        ok = info->address && inet_aton(info->address, &group) != 0 &&
             IN_MULTICAST(ntohl(group.s_addr)) &&
             set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1) == 0 &&
             set_byte_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0) == 0 &&
             join_group(fd, group) == 0 && set_int_option(fd, IPPROTO_IP, IP_PKTINFO, 1) == 0;
#ifdef IP_MULTICAST_ALL
        /* Only this group's datagrams, not every joined group's on the port. */
        ok = ok && set_int_option(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0) == 0;
#endif
        address.sin_addr = group;
        address.sin_port = htons(info->port);
        if (ok && inet_ntop(AF_INET, &group, dotted, (socklen_t)dotted_size) == NULL)
            ok = 0;
    }
    socklen_t len = sizeof address;
    ok = ok && bind(fd, (struct sockaddr *)&address, sizeof address) == 0;
    if (ok)
        plaitl_pr_udp_set_socket_size(fd);
    ok = ok && plait_fd_setup_nonblocking(fd) == 0 &&
         getsockname(fd, (struct sockaddr *)&address, &len) == 0 && fd < fd_tablesize;
    if (!ok) {
        plait_fd_close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

static void plaitl_pr_udp_read_callback(void *arg, int fd);

/* Registers the read callback (udp_mutex held). */
static void incoming_arm(udp_incoming_t *incoming)
{
    incoming->armed = plait_fd_register_for_select(incoming->fd, plaitl_pr_udp_read_callback, NULL,
                                                   NULL, incoming) == 0;
}

/* The event layer dropped the registration: its callback will not run. */
static void incoming_disarmed(void *arg)
{
    ((udp_incoming_t *)arg)->armed = 0;
}

static udp_incoming_t *plaitl_pr_udp_incoming_construct(int fd, struct plait_endpoint_s *endpoint,
                                                        int group)
{
    udp_incoming_t *incoming;
    PL_MALLOC(incoming, sizeof(udp_incoming_t), "incoming_construct()", "udp_incoming_t *",
              "incoming");
    memset(incoming, 0, sizeof *incoming);
    incoming->fd = fd;
    incoming->group = group;
    incoming->route.id = endpoint->id;
    incoming->endpoint = endpoint;
    fd_table_file(fd, INCOMING, incoming);
    incoming_arm(incoming);
    return incoming;
}

/* ---- incoming: read and assemble ------------------------------------------------------ */

/* The assembly state of a datagram's sender: its own, else a free one, else
 * the one idle longest (its partial message is lost). */
static udp_source_t *incoming_source(udp_incoming_t *incoming, const struct sockaddr_in *from)
{
    udp_source_t *pick = NULL;
    for (int i = 0; i < UDP_SOURCES_MAX; i++) {
        udp_source_t *s = &incoming->sources[i];
        if (s->used && s->address.sin_addr.s_addr == from->sin_addr.s_addr &&
            s->address.sin_port == from->sin_port) {
            pick = s;
            break;
        }
        if (!pick || (pick->used && (!s->used || s->last_used < pick->last_used)))
            pick = s;
    }
    if (!pick->used || pick->address.sin_addr.s_addr != from->sin_addr.s_addr ||
        pick->address.sin_port != from->sin_port) {
        _pl_pr_udp_assembly_clear(&pick->assembly);
        pick->used = 1;
        pick->address = *from;
    }
    pick->last_used = incoming->datagrams;
    return pick;
}

/* The storage the partial messages of incoming hold. */
static unsigned long incoming_held(const udp_incoming_t *incoming)
{
    unsigned long held = 0;
    for (int i = 0; i < UDP_SOURCES_MAX; i++)
        held += incoming->sources[i].assembly.storage_size;
    return held;
}

/* Drops the partial messages that received nothing since UDP_PARTIAL_IDLE_MS
 * before now; the clock at the oldest last datagram of those kept, or -1
 * when none is left. */
static long long incoming_sweep(udp_incoming_t *incoming, long long now)
{
    long long oldest = -1;
    for (int i = 0; i < UDP_SOURCES_MAX; i++) {
        udp_source_t *s = &incoming->sources[i];
        if (!s->assembly.collecting)
            continue;
        if (now - s->last_ms >= UDP_PARTIAL_IDLE_MS)
            _pl_pr_udp_assembly_clear(&s->assembly);
        else if (oldest < 0 || s->last_ms < oldest)
            oldest = s->last_ms;
    }
    return oldest;
}

/* ---- the idle timer (udp_mutex) ---------------------------------------------------- */

static void plaitl_pr_udp_timer_callback(void *arg, int fd);

static void timer_disarmed(void *)
{
    udp_timer_registered = 0;
}

/* Runs the timer to go off after delay_ms; without a timer descriptor the
 * reader's own sweeps remain. */
static void timer_start(long long delay_ms)
{
    if (udp_timer_fd < 0) {
        int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0)
            return;
        if (fd >= fd_tablesize) {
            close(fd);
            return;
        }
        udp_timer_fd = fd;
    }
    if (delay_ms < 1)
        delay_ms = 1;
    struct itimerspec when;
    memset(&when, 0, sizeof when);
    when.it_value.tv_sec = (time_t)(delay_ms / 1000);
    when.it_value.tv_nsec = (long)(delay_ms % 1000) * 1000000L;
    if (timerfd_settime(udp_timer_fd, 0, &when, NULL) != 0)
        return;
    udp_timer_running = 1;
    if (!udp_timer_registered)
        udp_timer_registered = plait_fd_register_for_select(
                                   udp_timer_fd, plaitl_pr_udp_timer_callback, NULL, NULL, NULL) == 0;
}

/* The timer went off: drops every receiving socket's idle partial
 * messages and runs again for the oldest one left. */
static void plaitl_pr_udp_timer_callback(void *, int)
{
    pl_mutex_lock(&udp_mutex);
    udp_timer_registered = 0;
    if (!udp_done && udp_timer_fd >= 0) {
        uint64_t expirations = 0;
        (void)!read(udp_timer_fd, &expirations, sizeof expirations);
        udp_timer_running = 0;
        long long now = _pl_clock_now_ms(), oldest = -1;
        for (int fd = 0; fd < fd_high; fd++) {
            if (fd_table[fd].kind != INCOMING)
                continue;
            long long o = incoming_sweep((udp_incoming_t *)fd_table[fd].object, now);
            if (o >= 0 && (oldest < 0 || o < oldest))
                oldest = o;
        }
        if (oldest >= 0)
            timer_start(oldest + UDP_PARTIAL_IDLE_MS - now);
    }
    pl_mutex_unlock(&udp_mutex);
}

unsigned long _pl_pr_udp_partial_bytes(void)
{
    unsigned long held = 0;
    pl_mutex_lock(&udp_mutex);
    for (int fd = 0; fd_table && fd < fd_high; fd++)
        if (fd_table[fd].kind == INCOMING)
            held += incoming_held((udp_incoming_t *)fd_table[fd].object);
    pl_mutex_unlock(&udp_mutex);
    return held;
}

/* Whether interface index is a loopback device (fd: any socket to ask). */
static int is_loopback(int fd, int index)
{
    if (index == udp_loopback_index)
        return 1;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    if (if_indextoname((unsigned)index, request.ifr_name) == NULL ||
        ioctl(fd, SIOCGIFFLAGS, &request) != 0 || !(request.ifr_flags & IFF_LOOPBACK))
        return 0;
    udp_loopback_index = index;
    return 1;
}

/* Whether a datagram from `from` that came in on interface index (0 when
 * unknown) was sent by this process: from the port of one of its group
 * senders, which are bound to every address of the host, over a loopback
 * device (with loop-back off nothing else hands a host's own group
 * datagrams back to it). */
static int sent_by_this_process(int fd, const struct sockaddr_in *from, int index)
{
    for (udp_outgoing_t *o = udp_group_senders; o; o = o->next_sender)
        if (o->source_port == from->sin_port)
            return index == 0 || is_loopback(fd, index);
    return 0;
}

static void plaitl_pr_udp_process_fragment(udp_incoming_t *incoming, const plait_byte_t *datagram,
                                      size_t n, const struct sockaddr_in *from, int index)
{
    incoming->datagrams++;
    if (n <= PL_UDP_HEADER_SIZE || n > PL_UDP_DATAGRAM_MAX)
        return;
    if (incoming->group && sent_by_this_process(incoming->fd, from, index))
        return;
    plait_byte_t *message = NULL;
    unsigned long size = 0, storage_size = 0;
    udp_source_t *source = incoming_source(incoming, from);
    unsigned long others = incoming_held(incoming) - source->assembly.storage_size;
    unsigned long room = udp_partial_limit > others ? udp_partial_limit - others : 0;
    source->last_ms = _pl_clock_now_ms();
    int complete = _pl_pr_udp_assemble(&source->assembly, datagram, n, room, &message, &size,
                                       &storage_size);
    if (source->assembly.collecting && !udp_timer_running)
        timer_start(UDP_PARTIAL_IDLE_MS);
    if (!complete)
        return;
    /* Dispatched at once with udp_mutex released; the flag keeps the
     * record while a handler closes the socket. */
    plait_buffer_t buffer = NULL;
    _pl_buffer_create_from_raw(message, storage_size, 0, size, &incoming->route, &buffer);
    incoming->dispatching = 1;
    pl_mutex_unlock(&udp_mutex);
    _pl_buffer_dispatch(&buffer);
    pl_mutex_lock(&udp_mutex);
    incoming->dispatching = 0;
}

static void plaitl_pr_udp_incoming_close(udp_incoming_t *incoming)
{
    if (incoming->closed)
        return;
    fd_table_close(incoming->fd, incoming_disarmed);
    incoming->fd = -1;
    incoming->closed = 1;
}

/* Frees a closed socket's record, unless its read callback is running or
 * about to run (that one frees it when it ends). */
static void plaitl_pr_udp_incoming_free(udp_incoming_t *incoming)
{
    if (incoming->dispatching || incoming->armed)
        return;
    for (int i = 0; i < UDP_SOURCES_MAX; i++)
        _pl_pr_udp_assembly_clear(&incoming->sources[i].assembly);
    free(incoming);
}

static void plaitl_pr_udp_read_callback(void *arg, int fd)
{
    udp_incoming_t *incoming = (udp_incoming_t *)arg;
    /* One byte more than the largest datagram shows an oversized one. */
    plait_byte_t datagram[PL_UDP_DATAGRAM_MAX + 1];
    pl_mutex_lock(&udp_mutex);
    incoming->armed = 0;
    if (!incoming->closed)
        (void)incoming_sweep(incoming, _pl_clock_now_ms());
    /* A bounded batch, so a flood on one socket never keeps the handler
     * thread from the others. */
    for (int batch = 0; !incoming->closed; batch++) {
        if (batch == UDP_READ_BATCH) {
            incoming_arm(incoming);
            break;
        }
        struct sockaddr_in from;
        memset(&from, 0, sizeof from);
        struct iovec piece = {datagram, sizeof datagram};
        union {
            struct cmsghdr align;
            char bytes[CMSG_SPACE(sizeof(struct in_pktinfo))];
        } control;
        struct msghdr header;
        memset(&header, 0, sizeof header);
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &piece;
        header.msg_iovlen = 1;
        header.msg_control = control.bytes;
        header.msg_controllen = sizeof control.bytes;
        ssize_t n = recvmsg(fd, &header, MSG_TRUNC);
        if (n >= 0) {
            int index = 0;
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    struct in_pktinfo info;
                    memcpy(&info, CMSG_DATA(c), sizeof info);
                    index = info.ipi_ifindex;
                }
            if (!udp_done)
                plaitl_pr_udp_process_fragment(incoming, datagram, (size_t)n, &from, index);
            continue;
        }
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            incoming_arm(incoming);
            break;
        }
        plaitl_pr_udp_incoming_close(incoming);
        pl_mutex_unlock(&udp_mutex);
        if (_pl_fault_detected(-8) != 0)
            _pl_fatal("udp_read_callback(): Internal error: Read failed with errno=%i\n", error);
        pl_mutex_lock(&udp_mutex);
    }
    if (incoming->closed)
        plaitl_pr_udp_incoming_free(incoming);
    pl_mutex_unlock(&udp_mutex);
}

/* ---- outgoing: construct -------------------------------------------------------------- */

static void plaitl_pr_udp_outgoing_resolved(unsigned long long ticket, int result,
                                            const struct sockaddr_in *addr);

/* Starts finding the destination's address (udp_mutex held): a dotted
 * address or one looked up lately at once, another in the background
 * (the socket waits in udp_resolving, state UDP_OUTGOING_NEW, until
 * plaitl_pr_udp_outgoing_resolved).  -1 when the host has no address, or
 * too many sockets wait for theirs. */
static int plaitl_pr_udp_outgoing_address_setup(udp_outgoing_t *outgoing)
{
    unsigned long long ticket = 0;
    int rc = _pl_resolve_start(outgoing->host, NULL, &outgoing->address,
                               plaitl_pr_udp_outgoing_resolved, &ticket);
    outgoing->address.sin_port = htons(outgoing->port);
    if (rc == PL_RESOLVE_PENDING && n_udp_resolving >= UDP_RESOLVING_MAX) {
        _pl_resolve_cancel(ticket);
        rc = -1;
    }
    if (rc == PL_RESOLVE_PENDING) {
        outgoing->resolving = ticket;
        outgoing->next_resolving = udp_resolving;
        udp_resolving = outgoing;
        n_udp_resolving++;
        rc = 0;
    }
    return rc;
}

/* Ends a socket's wait for its address (udp_mutex held): the look-up is
 * cancelled and the messages sent meanwhile are handed to the caller. */
static struct plait_buffer_s *plaitl_pr_udp_outgoing_unresolve(udp_outgoing_t *outgoing)
{
    if (outgoing->resolving == 0)
        return NULL;
    _pl_resolve_cancel(outgoing->resolving);
    outgoing->resolving = 0;
    udp_outgoing_t **link = &udp_resolving;
    while (*link && *link != outgoing)
        link = &(*link)->next_resolving;
    if (*link)
        *link = outgoing->next_resolving;
    outgoing->next_resolving = NULL;
    n_udp_resolving--;
    struct plait_buffer_s *pending = outgoing->pending_head;
    outgoing->pending_head = outgoing->pending_tail = NULL;
    outgoing->pending_bytes = 0;
    return pending;
}

/* Destroys a list of messages linked through their next (no lock held). */
static void plaitl_pr_udp_destroy_list(struct plait_buffer_s *list)
{
    while (list) {
        plait_buffer_t buffer = list;
        list = list->next;
        buffer->next = NULL;
        plait_buffer_destroy(&buffer);
    }
}

static void plaitl_pr_udp_outgoing_free(udp_outgoing_t *outgoing)
{
    free(outgoing->host);
    free(outgoing);
}

/* A new sending socket to host and port (udp_mutex held); none when a
 * socket call failed or the host has no address.  Never waits: a host name
 * is looked up in the background. */
static udp_outgoing_t *plaitl_pr_udp_outgoing_construct(const char *host, unsigned short port,
                                                        int ttl)
{
    udp_outgoing_t *outgoing;
    PL_MALLOC(outgoing, sizeof(udp_outgoing_t), "outgoing_construct()", "udp_outgoing_t *",
              "outgoing");
    memset(outgoing, 0, sizeof *outgoing);
    outgoing->proto.type = PLAIT_PROTO_TYPE_UDP;
    outgoing->proto.funcs = &udp_proto_funcs;
    outgoing->proto.direct_range1_low = 2001;
    outgoing->proto.direct_range1_high = ~0UL;
    outgoing->proto.direct_range2_low = ~0UL;
    outgoing->proto.direct_range2_high = ~0UL;
    outgoing->proto.flag = 0;
    outgoing->proto.reserved_header_size = PL_UDP_HEADER_SIZE;
    char *interface_name = _pl_rdb_lookup_interface(host, "udp_interface");
    outgoing->host = _pl_copy_string(interface_name ? interface_name : host);
    plait_rdb_free(interface_name);
    outgoing->port = port;
    outgoing->fd = -1;
    outgoing->state = UDP_OUTGOING_NEW;
    outgoing->reference_count = 1;

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int ok = fd >= 0 && fd < fd_tablesize;
    if (ok && is_group_text(outgoing->host)) {
        /* 0 or less keeps 1; above 255 stays 255 rather than wrapping. */
        int hops = ttl <= 0 ? 1 : ttl > UDP_TTL_MAX ? UDP_TTL_MAX : ttl;
        struct in_addr group;
        ok = inet_aton(outgoing->host, &group) != 0 &&
             set_byte_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, hops) == 0 &&
             set_byte_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0) == 0 &&
             join_group(fd, group) == 0;
    }
    ok = ok && plaitl_pr_udp_outgoing_address_setup(outgoing) == 0;
    if (ok && is_group_text(outgoing->host)) {
        /* Fixes the port the group will see; the address stays the
         * system's choice per datagram (the socket is not connected). */
        struct sockaddr_in source;
        memset(&source, 0, sizeof source);
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof source;
        ok = bind(fd, (struct sockaddr *)&source, sizeof source) == 0 &&
             getsockname(fd, (struct sockaddr *)&source, &len) == 0;
        outgoing->source_port = source.sin_port;
        outgoing->group_sender = ok;
    }
    if (!ok) {
        plait_buffer_s *pending = plaitl_pr_udp_outgoing_unresolve(outgoing);
        (void)pending; /* nothing was sent yet */
        if (fd >= 0)
            plait_fd_close(fd);
        plaitl_pr_udp_outgoing_free(outgoing);
        return NULL;
    }
    outgoing->fd = fd;
    fd_table_file(fd, OUTGOING, outgoing);
    outgoing->state = outgoing->resolving ? UDP_OUTGOING_NEW : UDP_OUTGOING_OPEN;
    if (outgoing->group_sender) {
        outgoing->next_sender = udp_group_senders;
        udp_group_senders = outgoing;
    }
    return outgoing;
}

/* ---- outgoing: write -------------------------------------------------------------------- */

/* Sends one datagram, retrying when interrupted; a socket with no room
 * is waited for until deadline_ms, or, with none (0), drops the rest of
 * the message as ENOBUFS does.  0 or the error number. */
static int outgoing_sendto(udp_outgoing_t *outgoing, const plait_byte_t *datagram, size_t size,
                           long long deadline_ms)
{
    for (;;) {
        if (sendto(outgoing->fd, datagram, size, 0, (struct sockaddr *)&outgoing->address,
                   sizeof outgoing->address) >= 0)
            return 0;
        int error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return error;
        if (deadline_ms == 0)
            return ENOBUFS;
        long long left = deadline_ms - _pl_clock_now_ms();
        if (left <= 0)
            return error;
        struct pollfd p = {outgoing->fd, POLLOUT, 0};
        (void)poll(&p, 1, (int)(left < 1000 ? left : 1000));
    }
}

/* Sends one datagram, waiting (bounded) for room; 0 or the error number. */
static int outgoing_send_datagram(void *arg, const plait_byte_t *datagram, size_t size)
{
    return outgoing_sendto((udp_outgoing_t *)arg, datagram, size, _pl_clock_now_ms() + PL_PEER_WAIT_MS);
}

/* Sends one datagram without ever waiting.  0 or the error number. */
static int outgoing_send_datagram_now(void *arg, const plait_byte_t *datagram, size_t size)
{
    return outgoing_sendto((udp_outgoing_t *)arg, datagram, size, 0);
}

/* Whether a message can go as datagrams: it has the header room in front
 * of it, and a size the receiver takes. */
static int plaitl_pr_udp_sendable(const plait_base_segment_t *seg)
{
    return seg && seg->current - seg->storage >= PL_UDP_HEADER_SIZE && seg->size_used > 0 &&
           seg->size_used <= PL_UDP_MAX_MESSAGE;
}

/* Sends every fragment of one message on an open socket (udp_mutex held).
 * A refused destination records -2, another send error -7 (the socket is
 * closed); no buffer space drops the rest of the message silently.  0, -1
 * for a message that cannot go as datagrams, or the fault. */
static void plaitl_pr_udp_outgoing_close(udp_outgoing_t *outgoing, int final_state);

static int plaitl_pr_udp_send_message(udp_outgoing_t *outgoing, plait_base_segment_t *seg,
                                      pl_udp_emit_t emit)
{
    int sent = plaitl_pr_udp_sendable(seg)
                   ? _pl_pr_udp_fragment(seg->current, seg->size_used, udp_msg_num, emit, outgoing)
                   : -1;
    if (sent == 0 || sent == ENOBUFS) {
        udp_msg_num++;
        return 0;
    }
    if (sent == -1)
        return -1;
    outgoing->fault = sent == ECONNREFUSED ? -2 : -7;
    plaitl_pr_udp_outgoing_close(outgoing, UDP_OUTGOING_FAULTED);
    return outgoing->fault;
}

/* The answer of a socket's look-up (on the resolver thread, no lock held):
 * the socket is found by the look-up's ticket.  Found: the messages sent
 * meanwhile go, never waiting for room.  Not found: fault -6 (sends and
 * tests answer it), as a TCP connect that fails. */
static void plaitl_pr_udp_outgoing_resolved(unsigned long long ticket, int result,
                                            const struct sockaddr_in *addr)
{
    pl_mutex_lock(&udp_mutex);
    udp_outgoing_t *outgoing = udp_resolving;
    while (outgoing && outgoing->resolving != ticket)
        outgoing = outgoing->next_resolving;
    struct plait_buffer_s *pending = NULL;
    if (outgoing) {
        pending = plaitl_pr_udp_outgoing_unresolve(outgoing);
        if (result == 0 && outgoing->state == UDP_OUTGOING_NEW && !udp_done) {
            outgoing->address.sin_addr = addr->sin_addr;
            outgoing->state = UDP_OUTGOING_OPEN;
            for (struct plait_buffer_s *b = pending; b && outgoing->state == UDP_OUTGOING_OPEN;
                 b = b->next)
                plaitl_pr_udp_send_message(outgoing, b->base_segments, outgoing_send_datagram_now);
        } else if (outgoing->state == UDP_OUTGOING_NEW) {
            outgoing->fault = udp_done ? -4 : -6;
            plaitl_pr_udp_outgoing_close(outgoing, UDP_OUTGOING_FAULTED);
        }
    }
    pl_mutex_unlock(&udp_mutex);
    plaitl_pr_udp_destroy_list(pending);
}

/* ---- outgoing: close ---------------------------------------------------------------------- */

static void plaitl_pr_udp_outgoing_close(udp_outgoing_t *outgoing, int final_state)
{
    outgoing->state = UDP_OUTGOING_CLOSING;
    if (outgoing->group_sender) {
        udp_outgoing_t **link = &udp_group_senders;
        while (*link && *link != outgoing)
            link = &(*link)->next_sender;
        if (*link)
            *link = outgoing->next_sender;
        outgoing->group_sender = 0;
    }
    if (outgoing->fd >= 0) {
        fd_table_close(outgoing->fd, NULL);
        outgoing->fd = -1;
    }
    outgoing->state = final_state;
}

/* ---- the function table's operations --------------------------------------------------- */

static int plaitl_pr_udp_proto_type(void)
{
    return PLAIT_PROTO_TYPE_UDP;
}

static int plaitl_pr_udp_init(int *add_to_my_mi_proto)
{
    pl_mutex_init(&udp_mutex, PL_RANK_MODULE, "udp_mutex");
    udp_done = 0;
    udp_msg_num = 0;
    udp_group_senders = NULL;
    udp_partial_limit = UDP_PARTIAL_LIMIT_DEFAULT;
    const char *limit = getenv("PLAIT_UDP_PARTIAL_LIMIT");
    if (limit && *limit) {
        char *end = NULL;
        unsigned long long value = strtoull(limit, &end, 10);
        if (end && *end == '\0' && value > 0 && value <= UDP_PARTIAL_LIMIT_DEFAULT * 8)
            udp_partial_limit = (unsigned long)value;
    }
    udp_timer_fd = -1;
    udp_timer_running = 0;
    udp_timer_registered = 0;
    udp_resolving = NULL;
    n_udp_resolving = 0;
    fd_tablesize = plait_fd_tablesize();
    PL_CALLOC(fd_table, (size_t)fd_tablesize, sizeof(fd_table_t), "udp_init()", "fd_table_t *",
              "fd_table");
    fd_high = 0;
    if (_pl_hostname_get(udp_local_host, sizeof udp_local_host) != 0)
        udp_local_host[0] = '\0';
    *add_to_my_mi_proto = 0;
    return 0;
}

/* Closes every socket.  Receiving records are freed; sending records that
 * descriptors still hold stay, answering -4, until their last release. */
static void plaitl_pr_udp_shutdown(void)
{
    pl_mutex_lock(&udp_mutex);
    udp_done = 1;
    if (udp_timer_fd >= 0) {
        plait_fd_unregister(udp_timer_fd, timer_disarmed);
        plait_fd_close(udp_timer_fd);
        udp_timer_fd = -1;
        udp_timer_running = 0;
    }
    struct plait_buffer_s *pending = NULL;
    for (int fd = 0; fd < fd_high; fd++) {
        if (fd_table[fd].kind == OUTGOING) {
            udp_outgoing_t *outgoing = (udp_outgoing_t *)fd_table[fd].object;
            struct plait_buffer_s *held = plaitl_pr_udp_outgoing_unresolve(outgoing);
            while (held) {
                struct plait_buffer_s *next = held->next;
                held->next = pending;
                pending = held;
                held = next;
            }
            plaitl_pr_udp_outgoing_close(outgoing, UDP_OUTGOING_CLOSED);
            outgoing->fault = -4;
        } else if (fd_table[fd].kind == INCOMING) {
            udp_incoming_t *incoming = (udp_incoming_t *)fd_table[fd].object;
            plaitl_pr_udp_incoming_close(incoming);
            plaitl_pr_udp_incoming_free(incoming);
        }
    }
    pl_mutex_unlock(&udp_mutex);
    plaitl_pr_udp_destroy_list(pending);
}

static void plaitl_pr_udp_increment_reference_count(plait_proto_t *proto)
{
    pl_mutex_lock(&udp_mutex);
    ((udp_outgoing_t *)proto)->reference_count++;
    pl_mutex_unlock(&udp_mutex);
}

static int plaitl_pr_udp_decrement_reference_count(plait_proto_t *proto)
{
    udp_outgoing_t *outgoing = (udp_outgoing_t *)proto;
    pl_mutex_lock(&udp_mutex);
    int released = --outgoing->reference_count == 0;
    struct plait_buffer_s *pending = NULL;
    if (released) {
        pending = plaitl_pr_udp_outgoing_unresolve(outgoing);
        if (outgoing->state == UDP_OUTGOING_OPEN || outgoing->state == UDP_OUTGOING_NEW)
            plaitl_pr_udp_outgoing_close(outgoing, UDP_OUTGOING_CLOSED);
        plaitl_pr_udp_outgoing_free(outgoing);
    }
    pl_mutex_unlock(&udp_mutex);
    plaitl_pr_udp_destroy_list(pending);
    return released;
}

/* The entry: descriptor number, port, time-to-live (each 4 bytes,
 * big-endian), host text and NUL. */
static int plaitl_pr_udp_get_my_mi_proto(plait_byte_t **array, int *size, void *proto_info,
                               struct plait_endpoint_s *endpoint)
{
    const plait_udp_proto_info_t *info = (const plait_udp_proto_info_t *)proto_info;
    *array = NULL;
    *size = 0;
    if (!endpoint)
        return -1;
    pl_mutex_lock(&udp_mutex);
    unsigned short port = 0;
    char dotted[INET_ADDRSTRLEN] = "";
    int fd = udp_done ? -1 : incoming_open_socket(info, &port, dotted, sizeof dotted);
    if (fd >= 0)
        plaitl_pr_udp_incoming_construct(fd, endpoint, info != NULL);
    pl_mutex_unlock(&udp_mutex);
    if (fd < 0)
        return -1;
    const char *host = info                                           ? dotted
                       : strcmp(udp_local_host, _pl_my_hostname) == 0 ? ""
                                                                      : udp_local_host;
    size_t n = strlen(host);
    plait_byte_t *bytes;
    PL_MALLOC(bytes, 13 + n, "udp_get_my_mi_proto()", "plait_byte_t *", "*array");
    plait_put_be(bytes, (unsigned long)fd, 4);
    plait_put_be(bytes + 4, port, 4);
    plait_put_be(bytes + 8, (unsigned long)(info ? (long)info->ttl : 0L), 4);
    memcpy(bytes + 12, host, n + 1);
    *array = bytes;
    *size = (int)(13 + n);
    return 0;
}

int _pl_pr_udp_read_entry(const plait_byte_t *array, int size, const plait_mi_proto_t *mi_proto,
                          const char **host, unsigned short *port, int *ttl)
{
    if (array == NULL || size < 13 || memchr(array + 12, '\0', (size_t)size - 12) == NULL)
        return -1;
    *port = (unsigned short)(plait_get_be(array + 4, 4) & 0xffff);
    *ttl = (int)(int32_t)plait_get_be(array + 8, 4);
    *host = (const char *)array + 12;
    if (**host == '\0') {
        if (mi_proto == NULL || mi_proto->size < 5 ||
            memchr(mi_proto->array + 4, '\0', (size_t)mi_proto->size - 4) == NULL)
            return -1;
        *host = (const char *)mi_proto->array + 4;
    }
    return 0;
}

static int plaitl_pr_udp_construct_from_mi_proto(plait_proto_t **proto, plait_mi_proto_t *mi_proto,
                                       plait_byte_t *array, int size)
{
    *proto = NULL;
    const char *host = NULL;
    unsigned short port = 0;
    int ttl = 0;
    if (_pl_pr_udp_read_entry(array, size, mi_proto, &host, &port, &ttl) != 0)
        return 0;
    pl_mutex_lock(&udp_mutex);
    udp_outgoing_t *outgoing = udp_done ? NULL : plaitl_pr_udp_outgoing_construct(host, port, ttl);
    pl_mutex_unlock(&udp_mutex);
    if (!outgoing)
        return 0;
    *proto = &outgoing->proto;
    return 1;
}

static int plaitl_pr_udp_destroy_my_mi_proto(struct plait_endpoint_s *endpoint,
                                             plait_byte_t *array, int size)
{
    if (array == NULL || size < 4)
        return -1;
    int fd = (int)(int32_t)plait_get_be(array, 4);
    int result = 0;
    pl_mutex_lock(&udp_mutex);
    if (udp_done) {
        /* Shut-down has closed every receiving socket already. */
    } else if (fd < 0 || fd >= fd_tablesize) {
        if (!_pl_fault_tolerant)
            _pl_fatal("plaitl_pr_udp_destroy_my_mi_proto(): proto_array contains bad FD=%d\n",
                      fd);
        result = -1;
    } else if (fd_table[fd].kind != INCOMING ||
               ((udp_incoming_t *)fd_table[fd].object)->endpoint != endpoint ||
               ((udp_incoming_t *)fd_table[fd].object)->route.id != endpoint->id) {
        /* Closed by a read failure, and the number perhaps reused since. */
        if (!_pl_fault_tolerant)
            _pl_fatal("plaitl_pr_udp_destroy_my_mi_proto(): fd_table[%d].type != INCOMING\n",
                      fd);
        result = -1;
    } else {
        udp_incoming_t *incoming = (udp_incoming_t *)fd_table[fd].object;
        plaitl_pr_udp_incoming_close(incoming);
        plaitl_pr_udp_incoming_free(incoming);
    }
    pl_mutex_unlock(&udp_mutex);
    return result;
}

static int plaitl_pr_udp_test_proto(plait_proto_t *proto)
{
    pl_mutex_lock(&udp_mutex);
    int fault = ((udp_outgoing_t *)proto)->fault;
    pl_mutex_unlock(&udp_mutex);
    return fault;
}

/* Sends every fragment of the message holding udp_mutex (see
 * plaitl_pr_udp_send_message).  A message above the size limit is refused
 * with -1 and records nothing.  While the host's address is looked up the
 * message waits (within UDP_PENDING_LIMIT; past it it is dropped, as
 * datagrams without room are) and the send answers 0. */
static int plaitl_pr_udp_send_rsr(struct plait_buffer_s *buffer)
{
    udp_outgoing_t *outgoing = (udp_outgoing_t *)buffer->proto;
    plait_buffer_t handle = buffer;
    plait_base_segment_t *seg = buffer->base_segments;
    int kept = 0;
    pl_mutex_lock(&udp_mutex);
    int rc = outgoing->fault;
    if (rc == 0 && (udp_done || (outgoing->state != UDP_OUTGOING_OPEN &&
                                 outgoing->state != UDP_OUTGOING_NEW)))
        rc = -4;
    if (rc == 0 && outgoing->state == UDP_OUTGOING_NEW) {
        if (!plaitl_pr_udp_sendable(seg)) {
            rc = -1;
        } else if (outgoing->pending_bytes + seg->size_used <= UDP_PENDING_LIMIT) {
            buffer->next = NULL;
            if (outgoing->pending_tail)
                outgoing->pending_tail->next = buffer;
            else
                outgoing->pending_head = buffer;
            outgoing->pending_tail = buffer;
            outgoing->pending_bytes += seg->size_used;
            kept = 1;
        }
    } else if (rc == 0) {
        rc = plaitl_pr_udp_send_message(outgoing, seg, outgoing_send_datagram);
    }
    pl_mutex_unlock(&udp_mutex);
    if (!kept)
        plait_buffer_destroy(&handle);
    return rc;
}

/* 1 while messages wait for the host's address, else 0. */
static int plaitl_pr_udp_send_rsr_outstanding(plait_proto_t *proto)
{
    pl_mutex_lock(&udp_mutex);
    int outstanding = ((udp_outgoing_t *)proto)->pending_head != NULL;
    pl_mutex_unlock(&udp_mutex);
    return outstanding;
}

static int plaitl_pr_udp_direct_info_size(void)
{
    return 0;
}

plait_proto_funcs_t udp_proto_funcs = {
    plaitl_pr_udp_proto_type,
    plaitl_pr_udp_init,
    plaitl_pr_udp_shutdown,
    plaitl_pr_udp_increment_reference_count,
    plaitl_pr_udp_decrement_reference_count,
    plaitl_pr_udp_get_my_mi_proto,
    plaitl_pr_udp_construct_from_mi_proto,
    plaitl_pr_udp_destroy_my_mi_proto,
    plaitl_pr_udp_test_proto,
    plaitl_pr_udp_send_rsr,
    plaitl_pr_udp_send_rsr_outstanding,
    plaitl_pr_udp_direct_info_size,
    NULL, /* direct_get */
};

void *_pl_pr_udp_info(void)
{
    return &udp_proto_funcs;
}
