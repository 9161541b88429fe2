/*
 * qorl_debug.h: the broker library's three output functions and the debug
 * filter.  Included by applications and the viewer objects as well.
 *
 *   qorlMesg(label, fmt, ...)        "QUORAL: <label>: <text>\n" (512-byte text)
 *   qorlDebug(label, level, fmt, ...) "    quoral(<level>) <label>: <text>\n"
 *                                    when level & _qorlDebugLevel is non-zero
 *   qorlPrintf(fmt, ...)             the text unchanged (1024-byte text)
 *
 * Each writes its whole line with one call and flushes standard output.
 * Debug levels: 1 handler and collector traces, 4 flow of operations,
 * 8 networking, 16 reference counts, 32 allocation failures, 64 locks.
 */
#ifndef QORL_DEBUG_H
#define QORL_DEBUG_H

/* The debug mask: set once at start-up, read without a lock. */
extern int _qorlDebugLevel;

void qorlSetDebugFilter(int mask);
void qorlMesg(const char *label, const char *format, ...) __attribute__((format(printf, 2, 3)));
void qorlDebug(const char *label, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void qorlPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
