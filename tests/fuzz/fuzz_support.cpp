/*
 * Gives the fuzz targets their shared pieces: one-time runtime activation with a fault counter,
 * bounded loopback socket I/O, input splitting and file writing, wrappers between raw bytes and
 * runtime buffers, and an endpoint whose handlers read message contents by type. A message passed
 * to dispatchReceived goes through the runtime's dispatcher to one of the table's handlers. The
 * threaded handler destroys its own buffer and then signals the shared Threaded condition.
 * buffersBack waits on that condition while polling the runtime's count of buffers in use, so it
 * notices when every buffer has been returned.
 */
#include "fuzz_support.h"

#include "plait_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

namespace {

// Incremented by countFault and read by faultsSeen; atomic so that a report and a read never race
// on it.
std::atomic<int> faults(0);

// The fault callback that activate registers: it counts the fault and returns 0.
int countFault(void *, int)
{
    faults++;
    return 0;
}

/* Every wait for the runtime in a target is bounded by this. */
const int kWaitMs = 20000;

} // namespace

void activate()
{
    static bool done = false;
    if (done)
        return;
    // Set before the steps run, so any later call returns at once; a failed step aborts the
    // process in check anyway.
    done = true;
    signal(SIGPIPE, SIG_IGN);
    check(plait_threads_init() == 0, "thread model");
    check(globus_module_activate(&plait_module) == GLOBUS_SUCCESS, "runtime activation");
    plait_enable_fault_tolerance(countFault, nullptr);
    // Runs last, once the thread model has set up this thread's signal mask.
    takeAlarms();
}

void takeAlarms()
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
}

int faultsSeen()
{
    return faults.load();
}

void check(bool cond, const char *what)
{
    if (cond)
        return;
    fprintf(stderr, "fuzz check failed: %s\n", what);
    fflush(stderr);
    abort();
}

int connectLoopback(unsigned short port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    /* Each connection from another loopback address: the closed ones wait
     * out their time on the listener's side, and millions of runs would use
     * up one address's ports. */
    static unsigned int next = 0;
    unsigned int n = next++ % (1u << 16);
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f010000u | n);
    if ((n & 0xff) != 0 && (n & 0xff) != 0xff)
        bind(s, (struct sockaddr *)&from, sizeof from);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        /* Interrupted (libFuzzer's alarm): the connection goes on; wait for
         * it, bounded. */
        struct pollfd p = {s, POLLOUT, 0};
        // Only EINTR lets the pending connect be waited for; any other errno fails the call at
        // once.
        int error = errno == EINTR ? 0 : errno;
        socklen_t len = sizeof error;
        // Once the socket is writable, SO_ERROR gives the outcome of the connect that completed in
        // the background.
        if (error != 0 || poll(&p, 1, kWaitMs) != 1 ||
            getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            close(s);
            return -1;
        }
    }
    return s;
}

bool sendAll(int fd, const void *data, size_t n)
{
    const char *p = (const char *)data;
    while (n > 0) {
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE on this send. Partial sends
        // advance p and loop until all n bytes are gone.
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

bool readToEnd(int fd, Bytes *out, size_t limit)
{
    // One deadline covers the whole read, so a peer that trickles bytes cannot stretch the wait
    // past kWaitMs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left.count());
        if (r < 0 && errno == EINTR)
            continue;
        if (r != 1)
            return false;
        plait_byte_t buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream and a reset both count as the peer having finished.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
        // Past limit, data is still received and dropped so the stream drains. The last kept chunk
        // can overshoot: with limit 65536 and 65535 bytes held, a 4096-byte chunk leaves 69631.
        if (out && out->size() < limit)
            out->insert(out->end(), buf, buf + n);
    }
}

bool writeFile(const std::string &path, const void *data, size_t n)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // fclose is checked too, because buffered write errors may only show up when the file is
    // closed.
    bool ok = (n == 0 || fwrite(data, 1, n, f) == n);
    return fclose(f) == 0 && ok;
}

std::vector<Bytes> split(const uint8_t *data, size_t size, const std::string &separator,
                         size_t max)
{
    std::vector<Bytes> pieces;
    size_t start = 0;
    // Stops splitting once there are max - 1 pieces, so the final emplace makes at most max. For
    // example, "a@@\nb@@\nc" with max 2 gives "a" and "b@@\nc". A max of 0 or 1 still yields one
    // piece.
    while (pieces.size() + 1 < max) {
        size_t at = start;
        bool found = false;
        for (; at + separator.size() <= size; at++) {
            if (memcmp(data + at, separator.data(), separator.size()) == 0) {
                found = true;
                break;
            }
        }
        if (!found)
            break;
        pieces.emplace_back(data + start, data + at);
        start = at + separator.size();
    }
    pieces.emplace_back(data + start, data + size);
    return pieces;
}

bool refusedAsUnreachable(struct plait_startpoint_s *sps, int count)
{
    for (int i = 0; i < count; i++) {
        if (plait_startpoint_is_null(&sps[i]))
            continue;
        // Reachable non-null entries before this one are passed over. The first non-null entry
        // with no protocol counts as refused-as-unreachable only if everything after it is null.
        if (!_pl_mi_proto_get_proto(sps[i].mi_proto)) {
            for (int j = i + 1; j < count; j++) {
                if (!plait_startpoint_is_null(&sps[j]))
                    return false;
            }
            return true;
        }
    }
    return false;
}

bool unreachableAt(const Bytes &bytes, size_t offset)
{
    if (offset > bytes.size())
        return false;
    // The reader advances a mutable cursor, so it works on a copy rather than on the caller's
    // const bytes.
    Bytes copy(bytes);
    plait_byte_t *cursor = copy.data() + offset;
    struct plait_startpoint_s sp;
    // Zeroed so that, when the read fills nothing, the null test below skips the destroy.
    memset(&sp, 0, sizeof sp);
    bool unreachable = _pl_startpoint_get_bounded(&cursor, copy.data() + copy.size(), &sp, 1,
                                                  PLAIT_DC_FORMAT_MINE) != 0 &&
                       refusedAsUnreachable(&sp, 1);
    if (!plait_startpoint_is_null(&sp))
        plait_startpoint_destroy(&sp);
    return unreachable;
}

plait_buffer_t receivedBuffer(const uint8_t *data, size_t size, int format)
{
    plait_byte_t *storage;
    PL_MALLOC(storage, size, "receivedBuffer()", "plait_byte_t *", "storage");
    if (size)
        memcpy(storage, data, size);
    plait_buffer_t buffer = nullptr;
    _pl_buffer_create_from_raw(storage, size, 0, size, nullptr, &buffer);
    // Set after creation so that reads decode in the sender's format rather than this host's.
    buffer->format = format;
    return buffer;
}

Bytes putBytes(plait_buffer_t buffer)
{
    plait_base_segment_t *seg = buffer->base_segments;
    // Starts after the reserved header and ends at the current write position.
    plait_byte_t *from = seg->storage + buffer->reserved_header_size;
    return Bytes(from, seg->current);
}

size_t readSoFar(plait_buffer_t buffer)
{
    plait_base_segment_t *seg = buffer->current_base_segment;
    return (size_t)(seg->current - seg->storage);
}

namespace {

/* Signalled by the threaded handler once it has let go of its buffer. */
struct Threaded {
    // Also locked by buffersBack while it waits; the threaded handler takes it before notifying.
    std::mutex m;
    std::condition_variable c;
} threaded;

/* Reads every whole value left, checks the bytes written back in this
 * host's format, then reads a claimed count more (bounded by the buffer's
 * reader, which stores 0 past the end). */
template <typename T>
void readValues(plait_buffer_t *buffer, int column, void (*get)(plait_buffer_t *, T *, int),
                void (*put)(plait_buffer_t *, T *, int))
{
    long left = 0;
    int format = 0;
    if (plait_buffer_unread(buffer, &left, &format) != 0)
        return;
    // The width of one value of this column in the sender's format. For example, left = 10 with a
    // size of 4 gives n = 2, with the 2 trailing bytes left unread.
    int size = plait_dc_sizeof_remote_table[format][column];
    int n = (int)(left / size);
    if (n > 4096)
        n = 4096;
    // The extra slot keeps data() pointing at storage even when n is 0.
    std::vector<T> values((size_t)n + 1);
    size_t before = fuzz::readSoFar(*buffer);
    get(buffer, values.data(), n);
    size_t after = fuzz::readSoFar(*buffer);
    // The read must consume exactly n whole values' bytes, measured from the buffer's position.
    fuzz::check(after - before == (size_t)n * (size_t)size, "a read takes the values' bytes");
    if (format == PLAIT_DC_FORMAT_MINE && n > 0) {
        plait_buffer_t out;
        plait_buffer_init(&out, n * size, 0);
        put(&out, values.data(), n);
        fuzz::Bytes written = fuzz::putBytes(out);
        plait_base_segment_t *seg = (*buffer)->current_base_segment;
        // The bytes just read, compared against what put wrote from the decoded values.
        fuzz::Bytes read(seg->storage + before, seg->storage + after);
        fuzz::check(written == read, "values read in this host's format write back the same");
        plait_buffer_destroy(&out);
    }
    /* A claimed count past the end: at most 64 more, zero-filled. */
    int more = (int)(left % 61);
    std::vector<T> extra((size_t)more + 1);
    get(buffer, extra.data(), more);
}

#define VALUE_HANDLER(name, ctype, column)                                                    \
    void handle_##name(plait_endpoint_s *, plait_buffer_t *buffer, int)                       \
    {                                                                                         \
        readValues<ctype>(buffer, column, plait_get_##name, plait_put_##name);                \
    }
// Defines a handle_<name> for every value type and the byte type, each reading values of its
// column with the matching get and put.
PL_DC_VALUE_TYPES(VALUE_HANDLER)
PL_DC_BYTE_TYPE(VALUE_HANDLER)
#undef VALUE_HANDLER

void handleStartpoints(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    struct plait_startpoint_s sps[2];
    // Zeroed so that slots the read leaves unfilled test as null and are not destroyed.
    memset(sps, 0, sizeof sps);
    plait_get_startpoint(buffer, sps, 2);
    for (auto &sp : sps) {
        if (!plait_startpoint_is_null(&sp))
            plait_startpoint_destroy(&sp);
    }
}

void handleThreaded(plait_endpoint_s *ep, plait_buffer_t *buffer, int inline_call)
{
    handle_int(ep, buffer, inline_call);
    // A threaded handler frees its own buffer; the signal below comes after that, so buffersBack
    // sees the count drop.
    plait_buffer_destroy(buffer);
    std::lock_guard<std::mutex> g(threaded.m);
    threaded.c.notify_all();
}

void handleUnknown(plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int value;
    plait_get_int(buffer, &value, 1);
}

// A handler's position is its id: 0 to 10 are the value types, 11 is startpoints and 12 is
// threaded.
plait_handler_entry_t table[] = {
    {PLAIT_HANDLER_NON_THREADED, handle_float},  {PLAIT_HANDLER_NON_THREADED, handle_double},
    {PLAIT_HANDLER_NON_THREADED, handle_short},  {PLAIT_HANDLER_NON_THREADED, handle_u_short},
    {PLAIT_HANDLER_NON_THREADED, handle_int},    {PLAIT_HANDLER_NON_THREADED, handle_u_int},
    {PLAIT_HANDLER_NON_THREADED, handle_long},   {PLAIT_HANDLER_NON_THREADED, handle_u_long},
    {PLAIT_HANDLER_NON_THREADED, handle_char},   {PLAIT_HANDLER_NON_THREADED, handle_u_char},
    {PLAIT_HANDLER_NON_THREADED, handle_byte},   {PLAIT_HANDLER_NON_THREADED, handleStartpoints},
    {PLAIT_HANDLER_THREADED, handleThreaded},
};

} // namespace

plait_endpoint_s *readingEndpoint()
{
    // Made on the first call and kept for the whole process; the attribute is destroyed once init
    // has copied what it needs.
    static plait_endpoint_s ep;
    static bool made = false;
    if (!made) {
        made = true;
        plait_endpointattr_t attr;
        plait_endpointattr_init(&attr);
        plait_endpointattr_set_handler_table(&attr, table, (int)(sizeof table / sizeof table[0]));
        plait_endpointattr_set_unknown_handler(&attr, handleUnknown, PLAIT_HANDLER_NON_THREADED);
        fuzz::check(plait_endpoint_init(&ep, &attr) == 0, "endpoint");
        plait_endpointattr_destroy(&attr);
    }
    return &ep;
}

void nameEndpoint(Bytes *stream, int id)
{
    size_t at = 0;
    Bytes &m = *stream;
    // Walks framed messages while the leading byte is a valid format number. A length of 0 stops
    // the walk, since it would never advance.
    while (at < m.size() && m[at] < PLAIT_DC_N_FORMATS) {
        int f = m[at];
        plait_byte_t *p = m.data() + at + 1;
        unsigned long length = 0;
        if (_pl_dc_get_length(&p, m.data() + m.size(), f, &length) != 0 || length == 0)
            return;
        size_t liba = (size_t)(p - m.data());
        // Rewrites only a liba whose length byte is 4 and whose four bytes are all zero. For
        // example, id 7 becomes 00 00 00 07, big-endian.
        if (liba + 5 <= m.size() && m[liba] == 4 && !m[liba + 1] && !m[liba + 2] &&
            !m[liba + 3] && !m[liba + 4]) {
            unsigned int v = (unsigned int)id;
            m[liba + 1] = (plait_byte_t)(v >> 24);
            m[liba + 2] = (plait_byte_t)(v >> 16);
            m[liba + 3] = (plait_byte_t)(v >> 8);
            m[liba + 4] = (plait_byte_t)v;
        }
        // A length running past the stream ends the walk after the rewrite.
        if (length > m.size() - at)
            return;
        at += length;
    }
}

bool dispatchReceived(const Bytes &message)
{
    // The count before dispatch, which the buffers must return to once the handler is done.
    int inUse = _pl_buffer_in_use();
    plait_byte_t *storage;
    PL_MALLOC(storage, message.size(), "dispatchReceived()", "plait_byte_t *", "storage");
    if (!message.empty())
        memcpy(storage, message.data(), message.size());
    plait_buffer_t buffer = nullptr;
    _pl_buffer_create_from_raw(storage, message.size(), 0, 0, nullptr, &buffer);
    _pl_buffer_dispatch(&buffer);
    return buffersBack(inUse);
}

bool buffersBack(int inUse)
{
    /* Polled: the handler that lets go may be any endpoint's. */
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Held while checking the count; wait_for releases it. The 1 ms timeout keeps polling even
    // when no notify comes, since only the threaded handler here signals.
    std::unique_lock<std::mutex> l(threaded.m);
    while (_pl_buffer_in_use() != inUse) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        threaded.c.wait_for(l, std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace fuzz
