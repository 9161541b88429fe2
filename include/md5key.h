/*
 * md5key.h: the key digest md5Key_c and the MD5 routine that computes it.
 *
 * The digest is MD5 with every 32-bit word formed big-endian: the message
 * words, the two bit-count words (low half in word 14, high half in word 15)
 * and the four result words.  Peers compare digests, so every broker must
 * compute exactly this variant ("abc" gives 142d0f234a271aa946ed858ff3a7af3e).
 * An all-zero digest stands for "no digest".
 */
#ifndef MD5KEY_H
#define MD5KEY_H

#include <cstdint>
#include <cstring>

struct MD5Context {
    uint32_t state[4];
    uint32_t count[2]; /* bits absorbed: low word, high word */
    unsigned char buffer[64];
};

void MD5Init(MD5Context *context);
void MD5Update(MD5Context *context, const unsigned char *input, unsigned int length);
void MD5Final(unsigned char digest[16], MD5Context *context);
void MD5Transform(uint32_t state[4], const uint32_t block[16]);

class md5Key_c {
public:
    md5Key_c();

    /* The digest of length bytes (a key's full name, a value). */
    static md5Key_c of(const void *data, unsigned int length);

    /* The digest as 32 lower-case hexadecimal digits (kept in the key). */
    char *toText();
    /* True when all 16 digest bytes are zero. */
    bool isZero() const;

    bool operator==(const md5Key_c &other) const;
    bool operator!=(const md5Key_c &other) const { return !(*this == other); }

    unsigned char digest[16];
    char text[33];
};

/* The 16 digest bytes of an md5Key_c alone, for the records that keep a
 * digest per key: converts to and from md5Key_c, equal and zero as it is
 * (the text form is derived from the md5Key_c when printed). */
class md5Digest_c {
public:
    md5Digest_c() : digest() {}
    md5Digest_c(const md5Key_c &key) { memcpy(digest, key.digest, sizeof digest); }
    operator md5Key_c() const
    {
        md5Key_c key;
        memcpy(key.digest, digest, sizeof digest);
        return key;
    }
    bool isZero() const { return static_cast<md5Key_c>(*this).isZero(); }
    bool operator==(const md5Digest_c &other) const { return memcmp(digest, other.digest, sizeof digest) == 0; }
    bool operator!=(const md5Digest_c &other) const { return !(*this == other); }

    unsigned char digest[16];
};

#endif
