/*
 * qorl_base.h: host-name functions of the broker library.
 *
 * Lookups use getaddrinfo/getnameinfo (thread-safe).  A name that cannot be
 * looked up stands for itself; every output is cut to its buffer and always
 * ends with a terminating zero.
 */
#ifndef QORL_BASE_H
#define QORL_BASE_H

/* This machine's canonical host name into out (empty when the machine's
 * name cannot be read). */
void qorlGetHostname(char *out, int len);
/* The canonical form of name: the official name of the reverse lookup of
 * its first IPv4 address, or name itself when a lookup fails. */
void qorlExpandName(const char *name, char *out, int len);
/* "x-plait://%s:%u/" with host and port into out (256 bytes). */
void qorlGeneratePlaitURL(char *out, const char *host, unsigned short port);
/* host's first IPv4 address as "%d.%d.%d.%d" into out (16 bytes) and 1, or
 * "?.?.?.?" and 0 when it cannot be looked up. */
int qorlHostnameToIP(const char *host, char *out);

#endif
