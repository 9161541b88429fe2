/*
 * A fake protocol module sits in TCP's row and records each outgoing message instead of writing
 * it, and helpers build startpoint bytes for the tests. runtime() sets up the runtime once, with
 * capture_info as the tcp module. When a descriptor entry is parsed, capture_construct either
 * reports this process itself with a null proto or makes a new capture object, and
 * capture_increment and capture_decrement count its references. capture_send flattens each buffer
 * into bytes, records them, frees the buffer and, if loop is set, dispatches a copy. descriptor,
 * transferForm and readStartpoint combine in captureStartpoint.
 */
#include "capture_proto.h"

#include <globus_common.h>

#include <cstring>
#include <mutex>

// Declared ahead because capture_construct installs this table in each new object, and the table
// itself is defined after the functions it lists.
extern plait_proto_funcs_t capture_funcs;

namespace {

const int kOwnPort = 4000;

int capture_type(void)
{
    return PLAIT_PROTO_TYPE_TCP;
}

int capture_init(int *add)
{
    *add = 1;
    return 0;
}

void capture_increment(plait_proto_t *proto)
{
    ((capture_proto_t *)proto)->references++;
}

// The casts in these functions work because proto is the first member of capture_proto_t. At zero
// references the two vectors and the object are freed and 1 is returned; otherwise 0 is returned.
int capture_decrement(plait_proto_t *proto)
{
    capture_proto_t *c = (capture_proto_t *)proto;
    if (--c->references > 0)
        return 0;
    delete c->sent;
    delete c->held;
    delete c;
    return 1;
}

// The entry is 4 big-endian port bytes and a zero byte; for example, the default 4000 gives 00 00
// 0f a0 00. A non-null info is read as a pointer to an int port, and the caller owns the malloc'd
// array.
int capture_get_my_mi_proto(plait_byte_t **array, int *size, void *info, plait_endpoint_s *)
{
    *array = (plait_byte_t *)malloc(5);
    std::vector<plait_byte_t> port = pltest::be32(info ? (unsigned long)*(int *)info : kOwnPort);
    memcpy(*array, port.data(), 4);
    (*array)[4] = 0;
    *size = 5;
    return 0;
}

int capture_construct(plait_proto_t **proto, plait_mi_proto_t *mi, plait_byte_t *array, int size)
{
    // Entries shorter than 5 bytes, and port 0, are refused with 0.
    if (size < 5)
        return 0;
    unsigned long port = ((unsigned long)array[0] << 24) | (array[1] << 16) | (array[2] << 8) | array[3];
    if (port == 0)
        return 0;
    // In the descriptor bytes the host text comes after the 4-byte pid (see descriptor()).
    const char *host = (const char *)mi->array + 4;
    // Port 4000 with an empty entry host on host "alpha" (the name runtime() sets) is this
    // process, so the call succeeds without a proto object.
    if (port == (unsigned long)kOwnPort && array[4] == 0 && strcmp(host, "alpha") == 0) {
        *proto = NULL;
        return 1;
    }
    // Value-initialised, so fault, loop and fit start at 0.
    capture_proto_t *c = new capture_proto_t();
    _pl_pr_tcp_proto_init(&c->proto, &capture_funcs);
    c->references = 1;
    c->sent = new std::vector<std::vector<plait_byte_t>>();
    c->held = new std::vector<size_t>();
    *proto = &c->proto;
    return 1;
}

int capture_test(plait_proto_t *proto)
{
    return ((capture_proto_t *)proto)->fault;
}

int capture_send(plait_buffer_s *b)
{
    capture_proto_t *c = (capture_proto_t *)b->proto;
    // With fit set, the buffer is fitted first and its trimmed size is stored in held.
    if (c->fit) {
        _pl_buffer_fit(b);
        c->held->push_back(_pl_trim_buffer_bytes(b));
    }
    plait_base_segment_t *seg = b->base_segments;
    /* As TCP writes it: a borrowed run stands before the segment's last
     * borrowed_after bytes. */
    size_t head = seg->size_used - b->borrowed_after;
    // Only the first base segment is read. For example, with size_used 10, borrowed_after 3 and a
    // 5-byte borrowed run, 7 + 5 + 3 = 15 bytes are recorded.
    std::vector<plait_byte_t> bytes(seg->current, seg->current + head);
    if (b->borrowed)
        bytes.insert(bytes.end(), b->borrowed, b->borrowed + b->borrowed_size);
    bytes.insert(bytes.end(), seg->current + head, seg->current + seg->size_used);
    c->sent->push_back(bytes);
    // destroy takes a handle by address, so the buffer goes into a local first; the recorded bytes
    // are already copied out.
    plait_buffer_t handle = b;
    plait_buffer_destroy(&handle);
    if (c->loop) {
        // The dispatched buffer is built on its own malloc'd copy, so the message arrives as if
        // received from another process.
        plait_byte_t *storage = (plait_byte_t *)malloc(bytes.size());
        memcpy(storage, bytes.data(), bytes.size());
        plait_buffer_t in;
        _pl_buffer_create_from_raw(storage, bytes.size(), 0, 0, NULL, &in);
        _pl_buffer_dispatch(&in);
    }
    return 0;
}

// Sends finish inside capture_send, so nothing is ever outstanding.
int capture_outstanding(plait_proto_t *)
{
    return 0;
}

}

// Entries follow the field order of plait_proto_funcs_t.
plait_proto_funcs_t capture_funcs = {
    capture_type,
    capture_init,
    NULL, /* shutdown */
    capture_increment,
    capture_decrement,
    capture_get_my_mi_proto,
    capture_construct,
    NULL, /* destroy_my_mi_proto */
    capture_test,
    capture_send,
    capture_outstanding,
    NULL, /* direct_info_size */
    NULL, /* direct_get */
};

static void *capture_info(void)
{
    return &capture_funcs;
}

namespace pltest {

void runtime()
{
    static std::once_flag once;
    // call_once lets every test call runtime() while setup runs once. The hostname is set before
    // protocol init, and buffers come up before protocols.
    std::call_once(once, [] {
        plait_threads_init();
        globus_module_activate(GLOBUS_COMMON_MODULE);
        _pl_context_init();
        _pl_initial_context = _pl_context_alloc();
        strcpy(_pl_my_hostname, "alpha");
        static plait_module_list_t modules[] = {
            {"protocols", "tcp", capture_info},
            {NULL, NULL, NULL},
        };
        _pl_buffer_init();
        _pl_proto_init(modules);
        _pl_commlink_init();
    });
}

// For example, 4000 gives {0, 0, 0x0f, 0xa0}.
std::vector<plait_byte_t> be32(unsigned long v)
{
    return {(plait_byte_t)(v >> 24), (plait_byte_t)(v >> 16), (plait_byte_t)(v >> 8), (plait_byte_t)v};
}

// Layout: be32(pid), the host bytes, a 0, then for port >= 0 a fixed 4-byte prefix, the port in
// be32 and a 0, matching what capture_get_my_mi_proto writes.
std::vector<plait_byte_t> descriptor(unsigned pid, const std::string &host, int port)
{
    std::vector<plait_byte_t> d = be32(pid);
    d.insert(d.end(), host.begin(), host.end());
    d.push_back(0);
    if (port >= 0) {
        d.insert(d.end(), {0, 1, 0, 5});
        std::vector<plait_byte_t> p = be32((unsigned long)port);
        d.insert(d.end(), p.begin(), p.end());
        d.push_back(0);
    }
    return d;
}

std::vector<plait_byte_t> transferForm(unsigned long endpointId, const std::vector<plait_byte_t> &liba,
                                       const std::vector<plait_byte_t> &desc)
{
    // Layout: be32(0), be32(endpointId), bytes 1 1 0, then liba and desc, each preceded by its
    // length in be32.
    std::vector<plait_byte_t> f = be32(0);
    std::vector<plait_byte_t> id = be32(endpointId);
    f.insert(f.end(), id.begin(), id.end());
    f.insert(f.end(), {1, 1, 0});
    std::vector<plait_byte_t> l = be32(liba.size());
    f.insert(f.end(), l.begin(), l.end());
    f.insert(f.end(), liba.begin(), liba.end());
    std::vector<plait_byte_t> d = be32(desc.size());
    f.insert(f.end(), d.begin(), d.end());
    f.insert(f.end(), desc.begin(), desc.end());
    return f;
}

int readStartpoint(const std::vector<plait_byte_t> &bytes, plait_startpoint_s *sp, int format)
{
    // The read needs a non-const cursor that it advances, so it works on a copy.
    std::vector<plait_byte_t> copy(bytes);
    plait_byte_t *cursor = copy.data();
    return _pl_startpoint_get_bounded(&cursor, copy.data() + copy.size(), sp, 1, format);
}

capture_proto_t *captureStartpoint(plait_startpoint_s *sp, int endpointId, int port,
                                   const std::string &host)
{
    // liba is the endpoint id's own 4 bytes and the pid is 777; a nonzero read result gives NULL.
    if (readStartpoint(transferForm((unsigned long)endpointId, be32((unsigned long)endpointId),
                                    descriptor(777, host, port)),
                       sp) != 0)
        return NULL;
    return (capture_proto_t *)sp->mi_proto->proto;
}

}
