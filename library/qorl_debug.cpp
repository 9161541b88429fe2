/*
 * qorl_debug.cpp: message, debug and plain output.
 */
#include "qorl_debug.h"

#include <cstdarg>
#include <cstdio>

int _qorlDebugLevel = 0;

void qorlSetDebugFilter(int mask)
{
    _qorlDebugLevel = mask;
}

void qorlMesg(const char *label, const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (label)
        printf("QUORAL: %s: %s\n", label, text);
    else
        printf("QUORAL: %s\n", text);
    fflush(stdout);
}

void qorlDebug(const char *label, int level, const char *format, ...)
{
    if ((level & _qorlDebugLevel) == 0)
        return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (label)
        printf("    quoral(%d) %s: %s\n", level, label, text);
    else
        printf("    quoral(%d) %s\n", level, text);
    fflush(stdout);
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
