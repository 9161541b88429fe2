/*
 * dataconv.cpp: the seven data formats, the size table, conversion from a
 * sender's format into this host's values, the native and lost-precision
 * tests, and the flat-array puts and gets.
 *
 * Each value is first brought into this host's wire image (format 1:
 * big-endian, 4-byte long) by the per-format rule, then loaded into the
 * native C type (long and u_long sign- or zero-extended).
 */
#include "pl_internal.h"

#include <algorithm>
#include <cstring>
#include <cstdint>

// Each row is a format code from 0 to 6 and each column follows the header comment's type order;
// an entry is the byte count of one value of that type in that format. For example, row 4 gives 8
// bytes to every non-byte type, and row 5 gives 2 bytes to char and u_char.
const int plait_dc_sizeof_remote_table[PLAIT_DC_N_FORMATS][PLAIT_DC_N_COLUMNS] = {
    /* byte char u_char short u_short int u_int long u_long float double */
    {1, 1, 1, 2, 2, 4, 4, 4, 4, 4, 8},
    {1, 1, 1, 2, 2, 4, 4, 4, 4, 4, 8},
    {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8},
    {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8},
    {1, 1, 1, 8, 8, 8, 8, 8, 8, 8, 8},
    {1, 2, 2, 2, 2, 4, 4, 8, 8, 4, 8},
    {1, 1, 1, 4, 4, 8, 8, 8, 8, 4, 8},
};

/* Format 1 sizes: what this host writes. */
static const int native_size[PLAIT_DC_N_COLUMNS] = {1, 1, 1, 2, 2, 4, 4, 4, 4, 4, 8};

// There is no bounds check, so column must be a valid column index.
int _pl_dc_native_size(int column)
{
    return native_size[column];
}

static int valid_format(int format)
{
    return format >= 0 && format < PLAIT_DC_N_FORMATS;
}

/* Bytes one value takes in the format; the char types copy single bytes in
 * codes outside 0 to 6. */
static int source_size(int column, int format)
{
    // Out-of-range format codes give 1 byte. _pl_dc_get lets such codes through only for the byte,
    // char and u_char columns, so multi-byte columns never reach this fallback.
    if (valid_format(format))
        return plait_dc_sizeof_remote_table[format][column];
    return 1;
}

// s and d must be separate buffers: reversing in place would overwrite the high bytes before they
// are read.
static void reverse(const plait_byte_t *s, plait_byte_t *d, int n)
{
    for (int i = 0; i < n; i++)
        d[i] = s[n - 1 - i];
}

/* Format-4 word to an IEEE single image.  Zero words, all-zero mantissas
 * and exponents below the single's range give a zero of the word's sign. */
static void word64_to_single(const plait_byte_t *s, plait_byte_t *d)
{
    // The word splits into a sign bit, a 15-bit exponent in the first two bytes and a 48-bit
    // mantissa in the last six.
    int sign = s[0] & 0x80;
    int e = ((s[0] & 0x7f) << 8) | s[1];
    uint64_t mant = 0;
    for (int i = 2; i < 8; i++)
        mant = (mant << 8) | s[i];
    memset(d, 0, 4);
    if (mant == 0) {
        d[0] = (plait_byte_t)sign;
        return;
    }
    int start;
    long exp;
    int i;
    // i counts leading zero bits among the mantissa's top 25 bits; start is the position just
    // after the first set bit, and the exponent is lowered by i.
    for (i = 0; i <= 24; i++)
        if (mant & (1ULL << (47 - i)))
            break;
    if (i <= 24) {
        start = i + 1;
        exp = (long)e - 16258 - i;
    } else {
        start = 24;
        exp = (long)e - 16257 - 25;
    }
    // A value below the single's exponent range becomes a zero that keeps the sign.
    if (exp < 0) {
        d[0] = (plait_byte_t)sign;
        return;
    }
    // Large exponents are clamped to 255, the highest value the 8-bit field holds.
    if (exp > 255)
        exp = 255;
    // This takes the 23 bits after the leading bit by shifting right 25 - start. With the top bit
    // set, i is 0 and start is 1, so the shift is 24 and the mask drops the leading bit.
    uint32_t f = (uint32_t)((mant >> (48 - start - 23)) & 0x7fffff);
    // The image is packed big-endian: byte 0 takes the sign and the exponent's top 7 bits, and
    // byte 1 takes the exponent's low bit and the fraction's top 7 bits.
    d[0] = (plait_byte_t)(sign | (exp >> 1));
    d[1] = (plait_byte_t)(((exp & 1) << 7) | ((f >> 16) & 0x7f));
    d[2] = (plait_byte_t)(f >> 8);
    d[3] = (plait_byte_t)f;
}

/* Format-4 word to an IEEE double image (the leading bit is taken as set). */
static void word64_to_double(const plait_byte_t *s, plait_byte_t *d)
{
    int sign = s[0] & 0x80;
    int e = ((s[0] & 0x7f) << 8) | s[1];
    uint64_t mant = 0;
    for (int i = 2; i < 8; i++)
        mant = (mant << 8) | s[i];
    memset(d, 0, 8);
    // The exponent is rebased by a fixed offset. A zero mantissa or a negative result gives a zero
    // that keeps the sign, and results over 2047 are clamped to the 11-bit field's maximum.
    long exp = (long)e - 15362;
    if (mant == 0 || exp < 0) {
        d[0] = (plait_byte_t)sign;
        return;
    }
    if (exp > 2047)
        exp = 2047;
    uint64_t frac = (mant & 0x7fffffffffffULL) << 5; /* bits 1..47 on top of 52 */
    uint64_t bits = ((uint64_t)exp << 52) | frac;
    // The double is written big-endian. The sign is ORed in afterwards; this is possible because
    // exp <= 2047 keeps bit 63 clear.
    for (int i = 0; i < 8; i++)
        d[i] = (plait_byte_t)(bits >> (56 - 8 * i));
    d[0] |= (plait_byte_t)sign;
}

/* One value from s in the format to this host's wire image in d. */
static void to_image(int column, int format, const plait_byte_t *s, plait_byte_t *d)
{
    // sz is only read by the short case, to find the last two bytes of a wider source.
    int sz = source_size(column, format);
    switch (column) {
    case PLAIT_DC_COLUMN_CHAR:
    case PLAIT_DC_COLUMN_U_CHAR:
        // Format CHAR16 sends each char in two bytes; the second byte is the one kept.
        d[0] = format == PLAIT_DC_FORMAT_CHAR16 ? s[1] : s[0];
        return;
    case PLAIT_DC_COLUMN_SHORT:
    case PLAIT_DC_COLUMN_U_SHORT: {
        // The source's sign bit is ORed into the narrowed result. For example, format-4 bytes 80
        // 00 00 00 00 00 00 05 give the image 80 05.
        int sg = column == PLAIT_DC_COLUMN_SHORT ? (s[0] & 0x80) : 0;
        if (format == 0 || format == 2)
            reverse(s, d, 2);
        else if (format == 4 || format == 6) {
            d[0] = (plait_byte_t)(s[sz - 2] | sg);
            d[1] = s[sz - 1];
        } else
            memcpy(d, s, 2);
        return;
    }
    case PLAIT_DC_COLUMN_INT:
    case PLAIT_DC_COLUMN_U_INT: {
        // In formats 4 and 6 an int takes 8 bytes; its low half at s+4 is copied, and the sign
        // from s[0] is ORed in.
        int sg = column == PLAIT_DC_COLUMN_INT ? (s[0] & 0x80) : 0;
        if (format == 0 || format == 2)
            reverse(s, d, 4);
        else if (format == 4 || format == 6) {
            memcpy(d, s + 4, 4);
            d[0] |= (plait_byte_t)sg;
        } else
            memcpy(d, s, 4);
        return;
    }
    case PLAIT_DC_COLUMN_LONG:
    case PLAIT_DC_COLUMN_U_LONG: {
        int is_signed = column == PLAIT_DC_COLUMN_LONG;
        // Formats 0 and 1 hold 4-byte longs. Format 2 holds an 8-byte little-endian long whose low
        // half is s[0..3] and whose sign sits in s[7]. Formats 3 to 6 hold 8-byte big-endian longs
        // whose low half starts at s+4.
        if (format == 0)
            reverse(s, d, 4);
        else if (format == 1)
            memcpy(d, s, 4);
        else if (format == 2) {
            reverse(s, d, 4);
            if (is_signed)
                d[0] |= (plait_byte_t)(s[7] & 0x80);
        } else {
            memcpy(d, s + 4, 4);
            if (is_signed)
                d[0] |= (plait_byte_t)(s[0] & 0x80);
        }
        return;
    }
    case PLAIT_DC_COLUMN_FLOAT:
        // Formats 0 and 2 are byte-reversed and format 4 is rebuilt from its 64-bit word. Formats
        // 1, 3, 5 and 6 already hold 4-byte big-endian floats.
        if (format == 0 || format == 2)
            reverse(s, d, 4);
        else if (format == 4)
            word64_to_single(s, d);
        else
            memcpy(d, s, 4);
        return;
    case PLAIT_DC_COLUMN_DOUBLE:
        if (format == 0 || format == 2)
            reverse(s, d, 8);
        else if (format == 4)
            word64_to_double(s, d);
        else
            memcpy(d, s, 8);
        return;
    default:
        // Only the byte column reaches this default: a single byte is copied unchanged.
        memcpy(d, s, 1);
        return;
    }
}

// This assembles n big-endian bytes, with n at most 8.
static uint64_t load_be(const plait_byte_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// This writes the low n bytes of v big-endian, filling from the last byte backwards.
static void store_be(plait_byte_t *p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        p[i] = (plait_byte_t)v;
        v >>= 8;
    }
}

static int is_byte_column(int column)
{
    return column == PLAIT_DC_COLUMN_BYTE || column == PLAIT_DC_COLUMN_CHAR ||
           column == PLAIT_DC_COLUMN_U_CHAR;
}

/* Stores value index i from a wire image into the native array. */
static void image_to_native(int column, const plait_byte_t *img, void *data, int i)
{
    // The image is always big-endian. Long and u_long load only 4 bytes, so the image FF FF FF FE
    // becomes the long -2 or the u_long 4294967294.
    switch (column) {
    case PLAIT_DC_COLUMN_BYTE:
    case PLAIT_DC_COLUMN_U_CHAR:
        ((unsigned char *)data)[i] = img[0];
        break;
    case PLAIT_DC_COLUMN_CHAR:
        ((char *)data)[i] = (char)img[0];
        break;
    case PLAIT_DC_COLUMN_SHORT:
        ((short *)data)[i] = (short)(int16_t)load_be(img, 2);
        break;
    case PLAIT_DC_COLUMN_U_SHORT:
        ((unsigned short *)data)[i] = (unsigned short)load_be(img, 2);
        break;
    case PLAIT_DC_COLUMN_INT:
        ((int *)data)[i] = (int)(int32_t)load_be(img, 4);
        break;
    case PLAIT_DC_COLUMN_U_INT:
        ((unsigned int *)data)[i] = (unsigned int)load_be(img, 4);
        break;
    case PLAIT_DC_COLUMN_LONG:
        ((long *)data)[i] = (long)(int32_t)load_be(img, 4);
        break;
    case PLAIT_DC_COLUMN_U_LONG:
        ((unsigned long *)data)[i] = (unsigned long)(uint32_t)load_be(img, 4);
        break;
    case PLAIT_DC_COLUMN_FLOAT: {
        // The 32 image bits are copied through memcpy into the float, so the image's IEEE layout
        // becomes the host value without any arithmetic conversion.
        uint32_t b = (uint32_t)load_be(img, 4);
        float f;
        memcpy(&f, &b, 4);
        ((float *)data)[i] = f;
        break;
    }
    case PLAIT_DC_COLUMN_DOUBLE: {
        uint64_t b = load_be(img, 8);
        double f;
        memcpy(&f, &b, 8);
        ((double *)data)[i] = f;
        break;
    }
    }
}

static void zero_native(int column, void *data, int i)
{
    // Eight zero bytes cover the widest image, the double.
    plait_byte_t zero[8] = {0};
    image_to_native(column, zero, data, i);
}

// The return value is -1 for a negative count, a null cursor pointer, a null *cursor or a short
// read, and 0 otherwise. A null end means no bound is checked.
int _pl_dc_get(int column, plait_byte_t **cursor, const plait_byte_t *end, void *data, int count,
               int format)
{
    if (count < 0 || !cursor)
        return -1;
    if (count == 0)
        return 0;
    // Every output slot is zeroed so that callers never read uninitialised values after this
    // failure.
    if (!*cursor) {
        for (int j = 0; j < count; j++)
            zero_native(column, data, j);
        return -1;
    }
    // An invalid format still proceeds for byte and char columns, using the 1-byte size from
    // source_size.
    if (!is_byte_column(column) && !valid_format(format))
        return 0; /* converts nothing, cursor unchanged */
    int sz = source_size(column, format);
    plait_byte_t *p = *cursor;
    // A char in format CHAR16 has size 2, so it skips this fast path and uses to_image in the loop
    // below.
    if (sz == 1 && is_byte_column(column)) {
        /* single-byte values travel unchanged: one bounded copy */
        size_t n = (size_t)count;
        // If p is already past end, nothing is copied. For example, count 10 with 4 bytes left
        // copies 4, zeroes 6, moves the cursor to end and returns -1.
        if (end)
            n = p > end ? 0 : std::min(n, (size_t)(end - p));
        memcpy(data, p, n);
        if (n < (size_t)count) {
            memset((plait_byte_t *)data + n, 0, (size_t)count - n);
            *cursor = (plait_byte_t *)end;
            return -1;
        }
        *cursor = p + n;
        return 0;
    }
    int short_read = 0;
    for (int i = 0; i < count; i++) {
        // The check runs before each value. Values already converted are kept, every later slot is
        // zeroed, and the cursor stops at end.
        if (end && (p > end || (size_t)(end - p) < (size_t)sz)) {
            for (int j = i; j < count; j++)
                zero_native(column, data, j);
            p = (plait_byte_t *)end;
            short_read = 1;
            break;
        }
        plait_byte_t img[8];
        to_image(column, format, p, img);
        image_to_native(column, img, data, i);
        // The cursor advances by the sender's size, not the native one: a format-4 short moves 8
        // bytes.
        p += sz;
    }
    *cursor = p;
    return short_read ? -1 : 0;
}

// This reads one u_long length. An 8-byte length is rejected unless its high half is zero, because
// only 4 bytes reach the native image.
int _pl_dc_get_length(plait_byte_t **cursor, const plait_byte_t *end, int format,
                      unsigned long *value)
{
    if (!valid_format(format) || !*cursor)
        return -1;
    int sz = plait_dc_sizeof_remote_table[format][PLAIT_DC_COLUMN_U_LONG];
    plait_byte_t *p = *cursor;
    if (end && (p > end || end - p < sz))
        return -1;
    // For example, format 3 bytes 00 00 00 01 00 00 00 10 are rejected, while 00 00 00 00 00 00 00
    // 10 yield 16.
    if (sz == 8) {
        /* the high half lies in s0..s3, or in s4..s7 for little-endian format 2 */
        const plait_byte_t *high = format == PLAIT_DC_FORMAT_LE_LONG64 ? p + 4 : p;
        if (high[0] | high[1] | high[2] | high[3])
            return -1;
    }
    // The bounds were checked above, so this single-value get does not hit the short-read path.
    return _pl_dc_get(PLAIT_DC_COLUMN_U_LONG, cursor, end, value, 1, format);
}

// Output is always in format 1 (big-endian, native_size bytes per value), and nothing checks the
// room left. Callers size the buffer, for example with plait_sizeof_*, and the cursor ends count *
// native_size bytes further on.
void _pl_dc_put(int column, plait_byte_t **cursor, const void *data, int count)
{
    plait_byte_t *p = *cursor;
    if (is_byte_column(column)) {
        if (count > 0) {
            memcpy(p, data, (size_t)count);
            *cursor = p + count;
        }
        return;
    }
    for (int i = 0; i < count; i++) {
        switch (column) {
        case PLAIT_DC_COLUMN_SHORT:
            // Each value is cast to an unsigned type of its wire width, so negatives write
            // two's-complement bytes. Long and u_long are cut to 32 bits, so the long -2 becomes
            // FF FF FF FE.
            store_be(p, (uint16_t)((const short *)data)[i], 2);
            break;
        case PLAIT_DC_COLUMN_U_SHORT:
            store_be(p, ((const unsigned short *)data)[i], 2);
            break;
        case PLAIT_DC_COLUMN_INT:
            store_be(p, (uint32_t)((const int *)data)[i], 4);
            break;
        case PLAIT_DC_COLUMN_U_INT:
            store_be(p, ((const unsigned int *)data)[i], 4);
            break;
        case PLAIT_DC_COLUMN_LONG:
            store_be(p, (uint32_t)((const long *)data)[i], 4);
            break;
        case PLAIT_DC_COLUMN_U_LONG:
            store_be(p, (uint32_t)((const unsigned long *)data)[i], 4);
            break;
        case PLAIT_DC_COLUMN_FLOAT: {
            uint32_t b;
            memcpy(&b, &((const float *)data)[i], 4);
            store_be(p, b, 4);
            break;
        }
        case PLAIT_DC_COLUMN_DOUBLE: {
            uint64_t b;
            memcpy(&b, &((const double *)data)[i], 8);
            store_be(p, b, 8);
            break;
        }
        }
        p += native_size[column];
    }
    *cursor = p;
}

/* ---- native tests -------------------------------------------------------- */

static int is_native(int column, int format)
{
    // This returns 1 when the format's layout for the column matches format 1's. Long needs format
    // 1 exactly, because format 3 widens longs to 8 bytes, while the other columns share sizes in
    // rows 1 and 3.
    switch (column) {
    case PLAIT_DC_COLUMN_CHAR:
    case PLAIT_DC_COLUMN_U_CHAR:
        return format != PLAIT_DC_FORMAT_CHAR16;
    case PLAIT_DC_COLUMN_LONG:
    case PLAIT_DC_COLUMN_U_LONG:
        return format == 1;
    default:
        return format == 1 || format == 3;
    }
}

/* ---- lost-precision tests ------------------------------------------------ */

/* 1 when the n bytes at p are all 0xFF (negative) or all 0 (otherwise). */
static int all_sign(const plait_byte_t *p, int n, int negative)
{
    // A byte is compared with 0xFF when negative is nonzero and with 0 otherwise, so any sign-bit
    // value works as the flag.
    for (int i = 0; i < n; i++)
        if (p[i] != (negative ? 0xff : 0))
            return 0;
    return 1;
}

static int any_set(const plait_byte_t *p, int n)
{
    for (int i = 0; i < n; i++)
        if (p[i])
            return 1;
    return 0;
}

/* -2: format not tested for this type; else 1 when the value loses. */
static int loses(int column, int format, const plait_byte_t *s)
{
    // The tests read the raw sender bytes. For example, a format-4 short with 00 00 00 00 00 00 7F
    // FF passes, but 00 00 00 00 00 01 00 00 loses because its top six bytes are not all sign
    // fill.
    switch (column) {
    case PLAIT_DC_COLUMN_CHAR:
        return format == 5 ? s[0] != 0 : -2;
    case PLAIT_DC_COLUMN_U_CHAR:
        return format == 5 ? (s[0] != 0 || (s[1] & 0x80)) : -2;
    case PLAIT_DC_COLUMN_SHORT:
        return format == 4 ? !all_sign(s, 6, s[0] & 0x80) : -2;
    case PLAIT_DC_COLUMN_U_SHORT:
        if (format == 4)
            return any_set(s, 6);
        return format == 5 ? (s[0] & 0x80) != 0 : -2;
    case PLAIT_DC_COLUMN_INT:
        return format == 4 ? !all_sign(s, 4, s[0] & 0x80) : -2;
    case PLAIT_DC_COLUMN_U_INT:
        if (format == 4)
            return any_set(s, 4);
        return format == 5 ? (s[0] & 0x80) != 0 : -2;
    case PLAIT_DC_COLUMN_LONG:
        // In format 2 the high half is s[4..7] and s[7] carries the sign. Formats 3 to 5 keep the
        // high half in s[0..3].
        if (format == 2)
            return !all_sign(s + 4, 4, s[7] & 0x80);
        if (format >= 3 && format <= 5)
            return !all_sign(s, 4, s[0] & 0x80);
        return -2;
    case PLAIT_DC_COLUMN_U_LONG:
        if (format == 2)
            return any_set(s + 4, 4);
        if (format == 3 || format == 4)
            return any_set(s, 4);
        if (format == 5)
            return any_set(s, 4) || (s[4] & 0x80);
        return -2;
    case PLAIT_DC_COLUMN_FLOAT:
        return format == 4 ? ((s[0] & 0x5f) || s[2] || s[3] || s[4] || (s[5] & 0x80)) : -2;
    case PLAIT_DC_COLUMN_DOUBLE:
        return format == 4 ? (s[0] & 0x38) != 0 : -2;
    }
    return -2;
}

// This returns the index of the first value that loses, or -1 when none does, when the
// column-format pair has no test, or when the format or source is invalid. Format 99 returns 0 at
// once except for char and u_char, which go on to the format check.
static int check_lost_precision(int column, const plait_byte_t *source, int count, int format)
{
    if (format == 99 && column != PLAIT_DC_COLUMN_CHAR && column != PLAIT_DC_COLUMN_U_CHAR)
        return 0;
    if (!valid_format(format) || !source)
        return -1;
    int sz = plait_dc_sizeof_remote_table[format][column];
    for (int i = 0; i < count; i++) {
        // The column and format are the same for every value, so a -2 on value 0 ends the scan
        // before any byte is tested.
        int r = loses(column, format, source + (size_t)i * sz);
        if (r == -2)
            return -1;
        if (r)
            return i;
    }
    return -1;
}

/* ---- the public families ------------------------------------------------- */

#define PLAIT_DC_DEFINE(name, ctype, column)                                                  \
    void plait_dc_get_##name(plait_byte_t **cursor, ctype *data, int count, int format)       \
    {                                                                                         \
        _pl_dc_get(column, cursor, nullptr, data, count, format);                             \
    }                                                                                         \
    int plait_dc_is_native_##name(int format) { return is_native(column, format); }           \
    int plait_dc_check_lost_precision_##name(plait_byte_t *source, int count, int format)     \
    {                                                                                         \
        return check_lost_precision(column, source, count, format);                           \
    }

// PLAIT_DC_DEFINE is expanded once per entry of PL_DC_VALUE_TYPES. Each generated get passes no
// end bound and discards _pl_dc_get's status, so a null cursor or short read shows only as zeroed
// outputs.
PL_DC_VALUE_TYPES(PLAIT_DC_DEFINE)
#undef PLAIT_DC_DEFINE

#define PLAIT_FLAT_DEFINE(name, ctype, column)                                                \
    void plait_user_put_##name(plait_byte_t **cursor, ctype *data, int count)                 \
    {                                                                                         \
        if (count > 0)                                                                        \
            _pl_dc_put(column, cursor, data, count);                                          \
    }                                                                                         \
    void plait_user_get_##name(plait_byte_t **cursor, ctype *data, int count, int format)     \
    {                                                                                         \
        _pl_dc_get(column, cursor, nullptr, data, count, format);                             \
    }                                                                                         \
    int plait_sizeof_##name(int count) { return count * native_size[column]; }

PL_DC_VALUE_TYPES(PLAIT_FLAT_DEFINE)
PL_DC_BYTE_TYPE(PLAIT_FLAT_DEFINE)
#undef PLAIT_FLAT_DEFINE
