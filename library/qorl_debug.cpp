/*
 * qorl_debug.cpp: message, debug and plain output.
 */
#include "qorl_debug.h"

#include <cstdarg>
#include <cstdio>

// A bit mask, not a threshold: a debug line prints only when its level shares a bit with this
// mask, so zero silences all debug output.
int _qorlDebugLevel = 0;

void qorlSetDebugFilter(int mask)
{
    _qorlDebugLevel = mask;
}

/* One line "<head> <label>: <text>" (or "<head> <text>") in one call. */
static void printLine(const char *head, const char *label, const char *format, va_list ap)
{
    char text[512];
    // Text longer than 511 characters is cut short, and the line is still printed.
    vsnprintf(text, sizeof text, format, ap);
    if (label)
        printf("%s %s: %s\n", head, label, text);
    else
        printf("%s %s\n", head, text);
    fflush(stdout);
}

void qorlMesg(const char *label, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    printLine("QUORAL:", label, format, ap);
    va_end(ap);
}

void qorlDebug(const char *label, int level, const char *format, ...)
{
    // With a mask of 36 (4|32), levels 4 and 32 print and level 64 does not.
    if ((level & _qorlDebugLevel) == 0)
        return;
    char head[32];
    snprintf(head, sizeof head, "    quoral(%d)", level);
    va_list ap;
    va_start(ap, format);
    printLine(head, label, format, ap);
    va_end(ap);
}

void qorlPrintf(const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fputs(text, stdout);
    fflush(stdout);
}
