/*
 * The broker message codecs of qorl_wire (those of links and data have
 * link_wire) on a received buffer: the first byte picks the message kind,
 * the second the sender's data format (0 to 6); the rest is the message
 * body as its handler reads it.
 *
 * Checks: a refused message leaves its startpoint field null (nothing
 * half-applied, nothing leaked); an accepted one, written back by put into
 * a buffer of exactly size() bytes, reads back (unless its startpoint no
 * longer reaches its destination) and writes the same bytes again.
 */
#include "fuzz_support.h"
#include "qorl_wire.h"

#include <cstring>

namespace {

/* The startpoint field of a message kind, or none. */
struct plait_startpoint_s *startpointOf(qorlMsgBundleCreation &m) { return &m.hailing; }
struct plait_startpoint_s *startpointOf(qorlMsgCreateNewChannel &m) { return &m.channel; }
struct plait_startpoint_s *startpointOf(qorlMsgCreateReplyNewChannel &m) { return &m.channel; }
struct plait_startpoint_s *startpointOf(qorlMsgBundleCreationReply &) { return nullptr; }
struct plait_startpoint_s *startpointOf(qorlMsgText &) { return nullptr; }
struct plait_startpoint_s *startpointOf(qorlMsgDeleteRemoteStandardChannel &) { return nullptr; }
struct plait_startpoint_s *startpointOf(qorlMsgDeleteRemoteStandardBundle &) { return nullptr; }
struct plait_startpoint_s *startpointOf(qorlMsgHealthPulse &) { return nullptr; }

/* Where the startpoint field begins in the bytes put writes (with one). */
size_t startpointOffset(qorlMsgBundleCreation &)
{
    return (size_t)(plait_sizeof_char(QORL_WIRE_TEXT) + plait_sizeof_int(1));
}
size_t startpointOffset(qorlMsgCreateNewChannel &) { return (size_t)plait_sizeof_int(2); }
size_t startpointOffset(qorlMsgCreateReplyNewChannel &) { return (size_t)plait_sizeof_int(3); }
template <typename M>
size_t startpointOffset(M &)
{
    return 0;
}

/* put into an exactly sized buffer; the bytes written. */
template <typename M>
fuzz::Bytes encode(M &m)
{
    int size = m.size();
    plait_buffer_t out;
    plait_buffer_init(&out, size, 0);
    m.put(&out);
    fuzz::Bytes bytes = fuzz::putBytes(out);
    plait_buffer_destroy(&out);
    fuzz::check(bytes.size() == (size_t)size, "put writes exactly size() bytes");
    return bytes;
}

template <typename M>
bool decode(const uint8_t *data, size_t size, int format, M *m)
{
    memset((void *)m, 0x5a, sizeof *m);
    plait_buffer_t in = fuzz::receivedBuffer(data, size, format);
    bool ok = m->get(&in);
    plait_buffer_destroy(&in);
    return ok;
}

template <typename M>
void roundTrip(const uint8_t *data, size_t size, int format)
{
    M m;
    if (!decode(data, size, format, &m)) {
        if (struct plait_startpoint_s *sp = startpointOf(m))
            fuzz::check(plait_startpoint_is_null(sp), "a refused message keeps no startpoint");
        return;
    }
    fuzz::Bytes first = encode(m);
    M again;
    if (!decode(first.data(), first.size(), PLAIT_DC_FORMAT_MINE, &again)) {
        /* Refused only when its startpoint no longer reaches its
         * destination: reaching depends on the moment, not on the bytes. */
        fuzz::check(startpointOf(again) && fuzz::unreachableAt(first, startpointOffset(again)),
                    "a message written back reads back");
        return;
    }
    fuzz::Bytes second = encode(again);
    fuzz::check(first == second, "read and write again gives the same bytes");
}

/* The remote commit and unlink call (no writer of its own: the call layer
 * puts it): the reply startpoint is null or usable, and given back. */
void remoteKeyCall(const uint8_t *data, size_t size, int format)
{
    qorlMsgRemoteKeyCall m;
    struct plait_startpoint_s reply;
    memset(&reply, 0, sizeof reply);
    plait_buffer_t in = fuzz::receivedBuffer(data, size, format);
    bool ok = m.get(&in, &reply);
    plait_buffer_destroy(&in);
    fuzz::check(plait_startpoint_is_null(&reply) || _pl_mi_proto_get_proto(reply.mi_proto),
                "a remote call keeps only a usable reply startpoint");
    fuzz::check(!ok || (m.count >= 0 && m.count <= 16), "an accepted call holds at most 16 digest bytes");
    if (!plait_startpoint_is_null(&reply))
        plait_startpoint_destroy(&reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::activate();
    if (size < 2)
        return 0;
    int format = data[1] % PLAIT_DC_N_FORMATS;
    const uint8_t *body = data + 2;
    size_t n = size - 2;
    switch (data[0] % 9) {
    case 0:
        roundTrip<qorlMsgBundleCreation>(body, n, format);
        break;
    case 1:
        roundTrip<qorlMsgBundleCreationReply>(body, n, format);
        break;
    case 2:
        roundTrip<qorlMsgText>(body, n, format);
        break;
    case 3:
        roundTrip<qorlMsgCreateNewChannel>(body, n, format);
        break;
    case 4:
        roundTrip<qorlMsgCreateReplyNewChannel>(body, n, format);
        break;
    case 5:
        roundTrip<qorlMsgDeleteRemoteStandardChannel>(body, n, format);
        break;
    case 6:
        roundTrip<qorlMsgDeleteRemoteStandardBundle>(body, n, format);
        break;
    case 7:
        roundTrip<qorlMsgHealthPulse>(body, n, format);
        break;
    default:
        remoteKeyCall(body, n, format);
        break;
    }
    return 0;
}
