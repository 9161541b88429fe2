/*
 * link_wire.cpp: libFuzzer target for the decoders of the link and data
 * messages (hailing 5, 6, 7 and 15, channel 1 to 4).  The first input byte
 * picks the decoder; the rest is the received message in this host's data
 * format.  A decoder must refuse or accept without reading past the message
 * and, for the data messages, without allocating what the message does not
 * hold.  The data messages' order key, which the runtime reads from a
 * message before its handler runs, must name the key the head names.
 */
#include "qorl_channel.h"
#include "qorl_wire.h"

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

template <class M>
void whole(plait_buffer_t *buffer)
{
    M m;
    m.get(buffer);
}

/* A make-link record that held other bytes before: an accepted message
 * leaves in its texts only the bytes received, each text ending in a NUL
 * inside its field. */
void makeLink(plait_buffer_t *buffer)
{
    qorlMsgMakeLink m;
    memset(m.path, 0x5a, sizeof m.path);
    memset(m.name, 0x5a, sizeof m.name);
    memset(m.token, 0x5a, sizeof m.token);
    if (!m.get(buffer))
        return;
    fuzz::check(m.pathLength >= 0 && m.pathLength <= QORL_WIRE_KEY_TEXT, "path length in range");
    fuzz::check(m.nameLength >= 0 && m.nameLength <= QORL_WIRE_KEY_TEXT, "name length in range");
    for (size_t i = (size_t)m.pathLength; i < sizeof m.path; i++)
        fuzz::check(m.path[i] == 0, "no path byte beyond those received");
    for (size_t i = (size_t)m.nameLength; i < sizeof m.name; i++)
        fuzz::check(m.name[i] == 0, "no name byte beyond those received");
    for (int i = m.tokenLength; i < QORL_WIRE_TOKEN_MAX; i++)
        fuzz::check(m.token[i] == 0, "no token byte beyond those received");
}

template <class M>
void data(plait_buffer_t *buffer, const uint8_t *bytes, size_t size, int handlerId)
{
    plait_buffer_t again = fuzz::receivedBuffer(bytes, size, PLAIT_DC_FORMAT_MINE);
    unsigned long key = qorlChannelOrderKey(nullptr, &again, handlerId);
    plait_buffer_destroy(&again);
    qorlWireIn in(buffer);
    M m;
    if (!m.getHead(in)) {
        fuzz::check(key == 0, "a message without a whole head keeps the channel's order");
        return;
    }
    unsigned long named = 0;
    memcpy(&named, m.keyHash.digest, sizeof named);
    fuzz::check(key == (named | 1), "the order key is the head's key hash");
    std::string value((size_t)m.valueSize, '\0');
    char *meta = nullptr;
    m.getBody(in, &value[0], meta);
    delete[] meta;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1 || size > (1 << 20))
        return 0;
    fuzz::activate();
    plait_buffer_t buffer = fuzz::receivedBuffer(bytes + 1, size - 1, PLAIT_DC_FORMAT_MINE);
    switch (bytes[0] % 6) {
    case 0: makeLink(&buffer); break;
    case 1: whole<qorlMsgReplyMakeLink>(&buffer); break;
    case 2: whole<qorlMsgReplyMakeLinkFailure>(&buffer); break;
    case 3: whole<qorlMsgAcknowledge>(&buffer); break;
    case 4: data<qorlMsgStandardData>(&buffer, bytes + 1, size - 1, PL_CHANNEL_STANDARD_DATA); break;
    case 5: data<qorlMsgMcastData>(&buffer, bytes + 1, size - 1, PL_CHANNEL_MCAST_DATA); break;
    }
    plait_buffer_destroy(&buffer);
    return 0;
}
