/*
 * The UDP module's assembler: the input is a run of datagrams, each behind
 * a 2-byte big-endian length and a 1-byte sender number (low 2 bits: 0 to
 * 3) and room (high 6 bits: 0 the largest message, else that many 4 KiB
 * pages), fed to one assembly per sender as the receiving socket does.
 *
 * Checks: every completed message is as long as its first fragment says,
 * within the size limit, held in a storage at least that long, and begins
 * with a known format byte; storage never grows past the room given and is
 * held only while a message is being assembled; nothing is kept past the
 * run.
 */
#include "pl_internal.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pl_udp_assembly_t senders[4];
    memset(senders, 0, sizeof senders);
    size_t at = 0;
    while (size - at >= 3) {
        size_t n = ((size_t)data[at] << 8) | data[at + 1];
        pl_udp_assembly_t *a = &senders[data[at + 2] & 3];
        unsigned long room = (unsigned long)(data[at + 2] >> 2) * 4096;
        if (room == 0)
            room = PL_UDP_MAX_MESSAGE;
        unsigned long before = a->storage_size;
        at += 3;
        if (n > size - at)
            n = size - at;
        plait_byte_t *message = NULL;
        unsigned long length = 0, storage = 0;
        if (_pl_pr_udp_assemble(a, data + at, n, room, &message, &length, &storage)) {
            if (length == 0 || length > PL_UDP_MAX_MESSAGE || storage < length ||
                message[0] >= PLAIT_DC_N_FORMATS)
                abort();
            free(message);
        }
        if ((a->storage_size > before && a->storage_size > room) ||
            (!a->collecting && (a->storage != NULL || a->storage_size != 0)))
            abort();
        at += n;
    }
    for (pl_udp_assembly_t &a : senders)
        _pl_pr_udp_assembly_clear(&a);
    return 0;
}
