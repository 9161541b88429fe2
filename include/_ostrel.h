/*
 * _ostrel.h: the string hash _Ostrel.
 *
 *   h = length * 596579247
 *   for each byte b (unsigned) at index i: h = (h + (b << (5i mod 24))) & 0x7FFFFFFF
 *   result = (h * 1103515243 + 12345) & 0x7FFFFFFF
 *
 * all on unsigned 32-bit words.  A length of 0 or less reads no byte and
 * gives 12345; "abc" (length 3) gives 1109765619.
 */
#ifndef OSTREL_H
#define OSTREL_H

#include <cstdint>

/* The word in which _Ostrel computes. */
typedef uint32_t _ostrelWord_t;

/* The 31-bit hash of the first length bytes of data, never negative. */
int _Ostrel(const char *data, int length);

#endif
