/*
 * _pl_resolve_hosts_need_system over any name-service configuration text
 * (the input up to its first NUL, as the file is read).
 *
 * Checks: the answer is 0 or 1, and 0 for a text without a hosts line.
 */
#include "fuzz_support.h"
#include "pl_internal.h"

#include <strings.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    text = text.c_str();
    int wanted = _pl_resolve_hosts_need_system(text.c_str());
    fuzz::check(wanted == 0 || wanted == 1, "the answer is yes or no");
    bool hostsLine = false;
    for (size_t at = 0; at + 6 <= text.size() && !hostsLine; at++)
        hostsLine = strncasecmp(text.c_str() + at, "hosts:", 6) == 0;
    fuzz::check(hostsLine || wanted == 0, "no hosts line asks for nothing more");
    return 0;
}
