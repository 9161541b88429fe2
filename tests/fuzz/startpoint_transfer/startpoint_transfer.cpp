/*
 * The startpoint transfer form as it arrives inside a message: the first
 * byte picks the sender's data format (0 to 6) and whether one or two
 * startpoints follow; the rest is read by the bounded reader.
 *
 * Checks: a refused form leaves every startpoint after the failing one
 * null; a form read in this host's format (without a transform) is
 * written back to exactly the bytes it was read from, once its flags are
 * in canonical form (read, write, read, write gives the same bytes); the
 * written form is read back unless a module no longer reaches a
 * startpoint it names.
 */
#include "fuzz_support.h"

#include <cstring>

namespace {

fuzz::Bytes encode(struct plait_startpoint_s *sps, int count)
{
    int n = plait_sizeof_startpoint(sps, count);
    fuzz::Bytes out((size_t)n);
    plait_byte_t *cursor = out.data();
    plait_user_put_startpoint_transfer(&cursor, sps, count);
    fuzz::check(cursor == out.data() + n, "written form has its announced size");
    return out;
}

void destroyAll(struct plait_startpoint_s *sps, int count)
{
    for (int i = 0; i < count; i++) {
        if (!plait_startpoint_is_null(&sps[i]))
            plait_startpoint_destroy(&sps[i]);
    }
}

bool noTransform(struct plait_startpoint_s *sps, int count)
{
    for (int i = 0; i < count; i++) {
        if (!plait_startpoint_is_null(&sps[i]) && sps[i].transform_id != 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::activate();
    if (size < 1)
        return 0;
    int format = (data[0] & 0x7f) % PLAIT_DC_N_FORMATS;
    int count = (data[0] & 0x80) ? 2 : 1;
    fuzz::Bytes form(data + 1, data + size);
    struct plait_startpoint_s sps[2];
    memset(sps, 0, sizeof sps);
    plait_byte_t *cursor = form.data();
    const plait_byte_t *end = form.data() + form.size();
    int rc = _pl_startpoint_get_bounded(&cursor, end, sps, count, format);
    fuzz::check(cursor >= form.data() && cursor <= end, "cursor stays inside the form");
    if (rc != 0) {
        /* A startpoint kept at a refusal (not null, but no loaded module
         * reaches it) is the last one read: every later one is null. */
        for (int i = 0; i < count; i++) {
            if (plait_startpoint_is_null(&sps[i]) || _pl_mi_proto_get_proto(sps[i].mi_proto))
                continue;
            for (int j = i + 1; j < count; j++)
                fuzz::check(plait_startpoint_is_null(&sps[j]), "startpoints after a refusal are null");
        }
        destroyAll(sps, count);
        return 0;
    }
    if (!noTransform(sps, count)) {
        destroyAll(sps, count);
        return 0;
    }
    size_t consumed = (size_t)(cursor - form.data());
    fuzz::Bytes first = encode(sps, count); /* gives the startpoints up */
    if (format == PLAIT_DC_FORMAT_MINE)
        fuzz::check(first.size() == consumed, "a form in this host's format keeps its size");
    struct plait_startpoint_s again[2];
    memset(again, 0, sizeof again);
    plait_byte_t *c2 = first.data();
    if (_pl_startpoint_get_bounded(&c2, first.data() + first.size(), again, count,
                                   PLAIT_DC_FORMAT_MINE) != 0) {
        /* Only as unreachable: reaching depends on the moment. */
        fuzz::check(fuzz::refusedAsUnreachable(again, count), "a written form reads back");
        destroyAll(again, count);
        return 0;
    }
    fuzz::check(c2 == first.data() + first.size(), "a written form is read whole");
    fuzz::Bytes second = encode(again, count);
    fuzz::check(first == second, "read and write again gives the same bytes");
    return 0;
}
