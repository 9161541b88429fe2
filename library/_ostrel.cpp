/*
 * _ostrel.cpp: the string hash.
 */
#include "_ostrel.h"

int _Ostrel(const char *data, int length)
{
    const _ostrelWord_t mask = 0x7FFFFFFFu;
    // The hash is seeded by the length.
    _ostrelWord_t h = static_cast<_ostrelWord_t>(length) * 596579247u;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    int shift = 0;
    for (int i = 0; i < length; i++) {
        // Each byte is added shifted by 0, 5, 10, 15 and 20 bits, then 25 wraps to 1, then 6, and
        // so on. Masking keeps the sum within 31 bits.
        h = (h + (static_cast<_ostrelWord_t>(bytes[i]) << shift)) & mask;
        shift += 5;
        if (shift >= 24)
            shift -= 24;
    }
    // The final step scrambles the sum; the mask keeps the result non-negative.
    return static_cast<int>((h * 1103515243u + 12345u) & mask);
}
