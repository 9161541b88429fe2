/*
 * qorl_hostname.cpp: canonical host names and attach URLs.
 */
#include "qorl_base.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Turns host names into canonical names, dotted IPv4 text and attach URLs. qorlExpandName takes
// the first IPv4 address from firstAddress and reverse-resolves it, falling back to the given name
// on any failure. qorlGetHostname runs the local name through it. copyOut writes every result
// truncated and null-terminated.
void copyOut(char *out, int len, const char *text)
{
    if (!out || len <= 0)
        return;
    // Truncates to len - 1 characters and always terminates, so len 4 and "alpha" give "alp".
    snprintf(out, (size_t)len, "%s", text);
}

/* The first IPv4 address of host, or false. */
bool firstAddress(const char *host, struct sockaddr_in *addr)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return false;
    bool found = false;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        // The length check keeps memcpy from reading past what the entry holds.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof *addr) {
            memcpy(addr, ai->ai_addr, sizeof *addr);
            found = true;
            break;
        }
    }
    freeaddrinfo(res);
    return found;
}

}  // namespace

void qorlExpandName(const char *name, char *out, int len)
{
    if (!name) {
        copyOut(out, len, "");
        return;
    }
    struct sockaddr_in addr;
    if (!firstAddress(name, &addr)) {
        copyOut(out, len, name);
        return;
    }
    char official[NI_MAXHOST];
    // NI_NAMEREQD makes an address with no name fail instead of yielding numeric text, so the
    // caller's name is kept.
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&addr), sizeof addr, official,
                    sizeof official, nullptr, 0, NI_NAMEREQD) != 0) {
        copyOut(out, len, name);
        return;
    }
    copyOut(out, len, strcmp(official, name) != 0 ? official : name);
}

void qorlGetHostname(char *out, int len)
{
    char name[256];
    if (gethostname(name, sizeof name) != 0) {
        copyOut(out, len, "");
        return;
    }
    // gethostname may leave a truncated name unterminated, so a terminator is forced.
    name[sizeof name - 1] = '\0';
    qorlExpandName(name, out, len);
}

void qorlGeneratePlaitURL(char *out, const char *host, unsigned short port)
{
    snprintf(out, 256, "x-plait://%s:%u/", host ? host : "", (unsigned)port);
}

int qorlHostnameToIP(const char *host, char *out)
{
    struct sockaddr_in addr;
    if (!host || !firstAddress(host, &addr)) {
        // A null host or one with no IPv4 address yields this placeholder and 0.
        strcpy(out, "?.?.?.?");
        return 0;
    }
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr.sin_addr.s_addr);
    snprintf(out, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return 1;
}
