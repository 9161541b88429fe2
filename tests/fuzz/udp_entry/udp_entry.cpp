/*
 * The UDP module's descriptor entry, as a peer's startpoint carries it:
 * the input's first byte splits it into the entry and the descriptor
 * (process id, host name, entries) whose host name an empty entry text
 * falls back on.
 *
 * Checks: a readable entry names a host whose text ends inside the entry or
 * inside the descriptor.
 */
#include "pl_internal.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t split = data[0] < size - 1 ? data[0] : size - 1;
    std::vector<plait_byte_t> entry(data + 1, data + 1 + split);
    std::vector<plait_byte_t> desc(data + 1 + split, data + size);
    plait_mi_proto_t mi;
    memset(&mi, 0, sizeof mi);
    mi.array = desc.data();
    mi.size = (int)desc.size();
    const char *host = NULL;
    unsigned short port = 0;
    int ttl = 0;
    if (_pl_pr_udp_read_entry(entry.data(), (int)entry.size(), &mi, &host, &port, &ttl) != 0)
        return 0;
    const plait_byte_t *h = (const plait_byte_t *)host;
    /* (An empty piece has no storage to point into.) */
    bool inEntry = entry.size() > 12 && h >= entry.data() + 12 && h < entry.data() + entry.size() &&
                   memchr(h, 0, (size_t)(entry.data() + entry.size() - h)) != NULL;
    bool inDesc = desc.size() > 4 && h >= desc.data() + 4 && h < desc.data() + desc.size() &&
                  memchr(h, 0, (size_t)(desc.data() + desc.size() - h)) != NULL;
    if (!inEntry && !inDesc)
        abort();
    return 0;
}
