/*
 * md5key.cpp: the key digest (MD5 on big-endian words) and md5Key_c.
 */
#include "md5key.h"

#include <cstdio>
#include <cstring>

namespace {

// MD5Final feeds 1 to 64 bytes of this, a 0x80 then zeros, as padding.
const unsigned char padding[64] = {0x80};

/* Bytes to words and back, most significant byte first. */
void decode(uint32_t *out, const unsigned char *in, unsigned int len)
{
    // len counts bytes and is taken as a multiple of 4; 64 bytes give 16 words.
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4)
        out[i] = ((uint32_t)in[j] << 24) | ((uint32_t)in[j + 1] << 16) |
                 ((uint32_t)in[j + 2] << 8) | (uint32_t)in[j + 3];
}

void encode(unsigned char *out, const uint32_t *in, unsigned int len)
{
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
        out[j] = (unsigned char)(in[i] >> 24);
        out[j + 1] = (unsigned char)(in[i] >> 16);
        out[j + 2] = (unsigned char)(in[i] >> 8);
        out[j + 3] = (unsigned char)in[i];
    }
}

// n always comes from S (4 to 23), so neither shift reaches 32 bits.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

const uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

// count is the number of bits hashed so far as one 64-bit value, low word in count[0], high word
// in count[1].
void MD5Init(MD5Context *context)
{
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

// Mixes one 16-word block into state in 64 steps, four rounds of 16, each reading a message word
// by its round's schedule, e.g. step 17 (round 1, k 1) reads x[6]; adding the registers back into
// state chains one block to the next.
void MD5Transform(uint32_t state[4], const uint32_t x[16])
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16, k = i % 16;
        uint32_t f;
        int g;
        switch (round) {
        case 0: f = F(b, c, d); g = k; break;
        case 1: f = G(b, c, d); g = (1 + 5 * k) % 16; break;
        case 2: f = H(b, c, d); g = (5 + 3 * k) % 16; break;
        default: f = I(b, c, d); g = (7 * k) % 16; break;
        }
        uint32_t next = b + rotl(a + f + x[g] + T[i], S[round][k % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

static void transformBlock(MD5Context *context, const unsigned char *block)
{
    uint32_t x[16];
    decode(x, block, 64);
    MD5Transform(context->state, x);
}

void MD5Update(MD5Context *context, const unsigned char *input, unsigned int length)
{
    // Bytes already waiting in buffer from earlier calls, 0 to 63.
    unsigned int index = (context->count[0] >> 3) & 0x3f;
    // A sum smaller than the addend has wrapped, so carry into the high word; the next line adds
    // the length's top 3 bits that the shift dropped.
    if ((context->count[0] += (uint32_t)length << 3) < ((uint32_t)length << 3))
        context->count[1]++;
    context->count[1] += (uint32_t)length >> 29;

    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    // Example: 10 bytes waiting and length 100: 54 fill the buffer and it is mixed, the loop stops
    // at i 54 since 117 is not below 100, and the last 46 bytes wait at index 0.
    if (length >= partLen) {
        memcpy(&context->buffer[index], input, partLen);
        transformBlock(context, context->buffer);
        for (i = partLen; i + 63 < length; i += 64)
            transformBlock(context, &input[i]);
        index = 0;
    }
    if (length > i)
        memcpy(&context->buffer[index], &input[i], length - i);
}

void MD5Final(unsigned char digest[16], MD5Context *context)
{
    // The count is encoded before padding because the MD5Update calls below raise it.
    unsigned char bits[8];
    /* Low word first, each word most significant byte first. */
    encode(bits, context->count, 8);
    unsigned int index = (context->count[0] >> 3) & 0x3f;
    // Example: 60 bytes waiting gives 60 padding bytes, and the 8 length bytes then end a second
    // block; 0 waiting gives 56 + 8 = 64.
    unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
    MD5Update(context, padding, padLen);
    MD5Update(context, bits, 8);
    encode(digest, context->state, 16);
    // The context must go through MD5Init again before reuse.
    memset(context, 0, sizeof *context);
}

md5Key_c::md5Key_c()
{
    memset(digest, 0, sizeof digest);
    text[0] = '\0';
}

md5Key_c md5Key_c::of(const void *data, unsigned int length)
{
    md5Key_c key;
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, static_cast<const unsigned char *>(data), length);
    MD5Final(key.digest, &context);
    return key;
}

// Each snprintf writes two hex digits and a terminator that the next call overwrites, so text ends
// after 32 digits; every call rewrites the same buffer.
char *md5Key_c::toText()
{
    memset(text, 0, sizeof text);
    for (int i = 0; i < 16; i++)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

bool md5Key_c::isZero() const
{
    for (unsigned char b : digest)
        if (b)
            return false;
    return true;
}

// Compares digests only; text plays no part.
bool md5Key_c::operator==(const md5Key_c &other) const
{
    return memcmp(digest, other.digest, sizeof digest) == 0;
}
