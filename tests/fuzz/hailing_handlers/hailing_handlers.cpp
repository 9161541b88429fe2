/*
 * The hailing handler table of a started broker, as a peer's messages
 * reach it: the input's first byte picks the handler id (its low 4 bits;
 * the high bit asks for an id outside the table instead) and the sender's
 * data format (bit 4: 0 little-endian, else big-endian, both with 4-byte
 * longs); the rest is the message body.  The message is framed with the
 * hailing endpoint's reference and given to the runtime's dispatcher, so
 * each handler reads it with its own codec from qorl_wire.
 *
 * The broker keeps its store in a directory of its own and listens on a
 * free port;
 * peers its messages name are reached over loopback or not at all.
 *
 * Checks: the broker survives every message, and every buffer goes back
 * (threaded handlers included) within the bounded wait.
 */
#include "fuzz_support.h"
#include "QUORAL.h"
#include "qorl_comm.h"
#include "qorl_globals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

plait_endpoint_s *hailing()
{
    static qtest::TempDir dir;
    static QUORAL_zel_c *zel = nullptr;
    if (!zel) {
        setenv("QUORAL_DEBUG", "0", 1);
        fuzz::check(freopen("/dev/null", "w", stdout) != nullptr, "quiet output");
        int argc = 1;
        char name[] = "fuzz_hailing_handlers";
        char *args[] = {name, nullptr};
        char **argv = args;
        QUORAL_initAttrib_c attrib;
        attrib.setPort(0);
        std::string db = dir.file("db");
        attrib.setDatabaseDirectory(db.c_str());
        zel = QUORALInit(&argc, &argv, &attrib);
        fuzz::takeAlarms();
        fuzz::check(zel && g_qorlCommunicationManager &&
                        g_qorlCommunicationManager->hailingEndpointMade,
                    "broker start-up");
    }
    return &g_qorlCommunicationManager->hailingEndpoint;
}

void put32(fuzz::Bytes *m, uint32_t v, bool big)
{
    for (int i = 0; i < 4; i++)
        m->push_back((plait_byte_t)(v >> (big ? 24 - 8 * i : 8 * i)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    plait_endpoint_s *ep = hailing();
    int id = (data[0] & 0x80) ? 16 + (data[0] & 0x0f) : (data[0] & 0x0f);
    bool big = (data[0] & 0x10) != 0;
    /* format, length, liba (4), flags with one pad byte, handler id: 16 */
    fuzz::Bytes m = {(plait_byte_t)(big ? PLAIT_DC_FORMAT_BE_LONG32 : PLAIT_DC_FORMAT_LE_LONG32)};
    put32(&m, (uint32_t)(16 + size - 1), big);
    m.push_back(4);
    put32(&m, (uint32_t)ep->id, true);
    m.push_back(1);
    m.push_back(0);
    put32(&m, (uint32_t)id, big);
    m.insert(m.end(), data + 1, data + size);

    fuzz::check(fuzz::dispatchReceived(m), "every message's buffer goes back");
    return 0;
}
