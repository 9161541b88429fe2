/*
 * link_wire.cpp: libFuzzer target for the decoders of the link and data
 * messages (hailing 5, 6, 7 and 15, channel 1 to 4).  The first input byte
 * picks the decoder; the rest is the received message in this host's data
 * format.  A decoder must refuse or accept without reading past the message
 * and, for the data messages, without allocating what the message does not
 * hold.
 */
#include "qorl_wire.h"

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

template <class M>
void whole(plait_buffer_t *buffer)
{
    M m;
    m.get(buffer);
}

template <class M>
void data(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    M m;
    if (!m.getHead(in))
        return;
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
    case 0: whole<qorlMsgMakeLink>(&buffer); break;
    case 1: whole<qorlMsgReplyMakeLink>(&buffer); break;
    case 2: whole<qorlMsgReplyMakeLinkFailure>(&buffer); break;
    case 3: whole<qorlMsgAcknowledge>(&buffer); break;
    case 4: data<qorlMsgStandardData>(&buffer); break;
    case 5: data<qorlMsgMcastData>(&buffer); break;
    }
    plait_buffer_destroy(&buffer);
    return 0;
}
