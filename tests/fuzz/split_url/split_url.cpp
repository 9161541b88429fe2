/*
 * plait_split_url over any text (the input up to its first NUL).
 *
 * Checks: an accepted URL gives a host without a colon, a port, and a
 * specifier list that, joined with slashes, is the text after the port's
 * slash without its final unescaped slash; every piece is freed.
 */
#include "fuzz_support.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string url((const char *)data, size);
    url = url.c_str(); /* up to the first NUL, as a C text */
    char *host = nullptr;
    unsigned short port = 0;
    char **specifiers = nullptr;
    int rc = plait_split_url(url.c_str(), &host, &port, &specifiers);
    if (rc != 0) {
        fuzz::check(host == nullptr && specifiers == nullptr, "a refused URL gives nothing");
        return 0;
    }
    fuzz::check(host != nullptr && specifiers != nullptr, "an accepted URL gives its parts");
    fuzz::check(strchr(host, ':') == nullptr, "the host holds no colon");
    fuzz::check(url.compare(0, 10, "x-plait://") == 0, "only x-plait URLs are accepted");
    size_t colon = url.find(':', 10);
    fuzz::check(url.compare(10, colon - 10, host) == 0, "the host is the text before the colon");
    size_t slash = url.find('/', colon);
    std::string joined;
    for (char **s = specifiers; *s; s++) {
        if (s != specifiers)
            joined += '/';
        joined += *s;
    }
    if (slash == std::string::npos) {
        fuzz::check(specifiers[0] == nullptr, "no slash, no specifiers");
    } else {
        std::string rest = url.substr(slash + 1);
        size_t n = rest.size();
        if (n > 0 && rest[n - 1] == '/' && (n == 1 || rest[n - 2] != '\\'))
            rest.erase(n - 1);
        fuzz::check(joined == rest, "the specifiers join to the text after the port");
    }
    plait_split_url_free(host, specifiers);
    return 0;
}
