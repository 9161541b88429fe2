/*
 * plait_bytes.h: numbers as big-endian bytes, most significant first,
 * shared by the runtime (descriptor bytes, the modules' entries, UDP piece
 * headers) and the broker (reply tokens).  Fixed whatever the host's data
 * format, so both ends read the same value.
 */
#ifndef PLAIT_BYTES_H
#define PLAIT_BYTES_H

/* The low n bytes (1 to 4) of v into p[0..n-1]. */
static inline void plait_put_be(unsigned char *p, unsigned long v, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        p[i] = (unsigned char)v;
        v >>= 8;
    }
}

/* The n bytes (1 to 4) at p as an unsigned number. */
static inline unsigned long plait_get_be(const unsigned char *p, int n)
{
    unsigned long v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

#endif
