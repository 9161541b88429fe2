/*
 * Conversion from the seven data formats, the size table, the native and
 * lost-precision tests, and the flat-array puts.
 */
#include "capture_proto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

typedef std::vector<plait_byte_t> Bytes;

// One conversion case: the column picks the C type, format is the source's data format, count is
// how many values are read (0 to 2), and advance is how many bytes the cursor should move.
struct ConvRow {
    const char *name;
    int column;
    int format;
    Bytes source;
    int count;
    long long expect[2]; /* integers, or bits of a float/double */
    int advance;
};

/* Reads through the public conversion primitive of the column's type. */
long long convert(int column, int format, Bytes src, int count, int *advance, int value = 0)
{
    // src is taken by value, so every call reads a fresh copy of the row's bytes.
    plait_byte_t *cursor = src.data();
    long long out = 0;
    // Two slots of every column type, so one function can receive any conversion and return slot
    // value.
    union {
        char c[2];
        unsigned char uc[2];
        short s[2];
        unsigned short us[2];
        int i[2];
        unsigned int ui[2];
        long l[2];
        unsigned long ul[2];
        float f[2];
        double d[2];
    } v;
    // Each slot starts as 0x5a bytes, so a value the conversion never writes reads back as
    // kUntouchedInt in the int view.
    memset(&v, 0x5a, sizeof(v));
    switch (column) {
    case PLAIT_DC_COLUMN_CHAR: plait_dc_get_char(&cursor, v.c, count, format); out = v.c[value]; break;
    case PLAIT_DC_COLUMN_U_CHAR: plait_dc_get_u_char(&cursor, v.uc, count, format); out = v.uc[value]; break;
    case PLAIT_DC_COLUMN_SHORT: plait_dc_get_short(&cursor, v.s, count, format); out = v.s[value]; break;
    case PLAIT_DC_COLUMN_U_SHORT: plait_dc_get_u_short(&cursor, v.us, count, format); out = v.us[value]; break;
    case PLAIT_DC_COLUMN_INT: plait_dc_get_int(&cursor, v.i, count, format); out = v.i[value]; break;
    case PLAIT_DC_COLUMN_U_INT: plait_dc_get_u_int(&cursor, v.ui, count, format); out = v.ui[value]; break;
    case PLAIT_DC_COLUMN_LONG: plait_dc_get_long(&cursor, v.l, count, format); out = v.l[value]; break;
    case PLAIT_DC_COLUMN_U_LONG: plait_dc_get_u_long(&cursor, v.ul, count, format); out = (long long)v.ul[value]; break;
    // Floats and doubles are returned as raw bits, so signed zero and infinities are compared
    // exactly.
    case PLAIT_DC_COLUMN_FLOAT: {
        plait_dc_get_float(&cursor, v.f, count, format);
        uint32_t b;
        memcpy(&b, &v.f[value], 4);
        out = b;
        break;
    }
    case PLAIT_DC_COLUMN_DOUBLE: {
        plait_dc_get_double(&cursor, v.d, count, format);
        uint64_t b;
        memcpy(&b, &v.d[value], 8);
        out = (long long)b;
        break;
    }
    }
    *advance = (int)(cursor - src.data());
    return out;
}

// The int view of the 0x5a fill; rows that expect no conversion compare against it.
const long long kUntouchedInt = 0x5a5a5a5a;

TEST(DataConversion, ValuesAndCursorAdvanceFromEveryFormat)
{
    // Every format from 0 to 6 appears; formats 7 and -1 must neither convert an int nor move the
    // cursor. Float results are IEEE bit patterns, for example 0x3f800000 for 1.0f and 0xbfc00000
    // for -1.5f.
    const ConvRow rows[] = {
        {"int from format 0 is byte-swapped", PLAIT_DC_COLUMN_INT, 0, {4, 3, 2, 1}, 1, {0x01020304}, 4},
        {"int from format 1 is copied", PLAIT_DC_COLUMN_INT, 1, {1, 2, 3, 4}, 1, {0x01020304}, 4},
        {"int from format 3 is copied", PLAIT_DC_COLUMN_INT, 3, {0xff, 0xff, 0xff, 0xfe}, 1, {-2}, 4},
        {"int -1 from format 6 narrows with sign", PLAIT_DC_COLUMN_INT, 6, Bytes(8, 0xff), 1, {-1}, 8},
        {"int from format 4 keeps the sign bit", PLAIT_DC_COLUMN_INT, 4, {0x80, 0, 0, 0, 0, 0, 0, 5}, 1, {(long long)(int)0x80000005}, 8},
        {"u_int from format 4 drops high bytes", PLAIT_DC_COLUMN_U_INT, 4, {0x80, 0, 0, 0, 0, 0, 0, 5}, 1, {5}, 8},
        {"u_long -1 from format 3", PLAIT_DC_COLUMN_U_LONG, 3, Bytes(8, 0xff), 1, {4294967295LL}, 8},
        {"u_long 2^32 from format 3 truncates", PLAIT_DC_COLUMN_U_LONG, 3, {0, 0, 0, 1, 0, 0, 0, 0}, 1, {0}, 8},
        {"long -5 from format 2", PLAIT_DC_COLUMN_LONG, 2, {0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1, {-5}, 8},
        {"long 2^31 from format 3 truncates", PLAIT_DC_COLUMN_LONG, 3, {0, 0, 0, 0, 0x80, 0, 0, 0}, 1, {-2147483648LL}, 8},
        {"long from format 0 is 4 bytes", PLAIT_DC_COLUMN_LONG, 0, {0xfe, 0xff, 0xff, 0xff}, 1, {-2}, 4},
        {"long from format 1 widens with sign", PLAIT_DC_COLUMN_LONG, 1, {0x80, 0, 0, 1}, 1, {-2147483647LL}, 4},
        {"u_long from format 1 widens without sign", PLAIT_DC_COLUMN_U_LONG, 1, {0x80, 0, 0, 1}, 1, {2147483649LL}, 4},
        {"u_long from format 2 little-endian", PLAIT_DC_COLUMN_U_LONG, 2, {1, 2, 3, 4, 0, 0, 0, 0}, 1, {0x04030201}, 8},
        {"short -2 from format 6", PLAIT_DC_COLUMN_SHORT, 6, {0xff, 0xff, 0xff, 0xfe}, 1, {-2}, 4},
        {"u_short from format 6 keeps low bytes", PLAIT_DC_COLUMN_U_SHORT, 6, {0, 1, 0x23, 0x45}, 1, {0x2345}, 4},
        {"short from format 0", PLAIT_DC_COLUMN_SHORT, 0, {0xfe, 0xff}, 1, {-2}, 2},
        {"short -3 from format 4", PLAIT_DC_COLUMN_SHORT, 4, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfd}, 1, {-3}, 8},
        {"u_short from format 4", PLAIT_DC_COLUMN_U_SHORT, 4, {0, 0, 0, 0, 0, 0, 0x12, 0x34}, 1, {0x1234}, 8},
        {"char pair from format 5", PLAIT_DC_COLUMN_CHAR, 5, {0, 'a', 0, 'b'}, 2, {'a', 'b'}, 4},
        {"u_char from format 0 copies", PLAIT_DC_COLUMN_U_CHAR, 0, {0xfe}, 1, {0xfe}, 1},
        {"char with format 7 copies", PLAIT_DC_COLUMN_CHAR, 7, {'x'}, 1, {'x'}, 1},
        {"int with format 7 converts nothing", PLAIT_DC_COLUMN_INT, 7, {1, 2, 3, 4}, 1, {kUntouchedInt}, 0},
        {"int with format -1 converts nothing", PLAIT_DC_COLUMN_INT, -1, {1, 2, 3, 4}, 1, {kUntouchedInt}, 0},
        {"float 1.0 from format 0", PLAIT_DC_COLUMN_FLOAT, 0, {0, 0, 0x80, 0x3f}, 1, {0x3f800000}, 4},
        {"float from format 6 copies", PLAIT_DC_COLUMN_FLOAT, 6, {0x3f, 0x80, 0, 0}, 1, {0x3f800000}, 4},
        {"float 1.0 from format 4", PLAIT_DC_COLUMN_FLOAT, 4, {0x40, 0x01, 0x80, 0, 0, 0, 0, 0}, 1, {0x3f800000}, 8},
        {"float -1.5 from format 4", PLAIT_DC_COLUMN_FLOAT, 4, {0xc0, 0x01, 0xc0, 0, 0, 0, 0, 0}, 1, {0xbfc00000}, 8},
        {"float from format 4 above range is all-ones exponent", PLAIT_DC_COLUMN_FLOAT, 4, {0xff, 0x00, 0x80, 0, 0, 0, 0, 0}, 1, {0xff800000}, 8},
        {"float zero from format 4 is zero", PLAIT_DC_COLUMN_FLOAT, 4, Bytes(8, 0), 1, {0}, 8},
        {"float negative zero from format 4", PLAIT_DC_COLUMN_FLOAT, 4, {0x80, 0, 0, 0, 0, 0, 0, 0}, 1, {0x80000000}, 8},
        {"float underflow from format 4 is signed zero", PLAIT_DC_COLUMN_FLOAT, 4, {0x80, 0x01, 0x80, 0, 0, 0, 0, 0}, 1, {0x80000000}, 8},
        {"double 1.0 from format 4", PLAIT_DC_COLUMN_DOUBLE, 4, {0x40, 0x01, 0x80, 0, 0, 0, 0, 0}, 1, {0x3ff0000000000000LL}, 8},
        {"double from format 4 above range keeps sign", PLAIT_DC_COLUMN_DOUBLE, 4, {0xff, 0xff, 0x80, 0, 0, 0, 0, 0}, 1, {(long long)0xfff0000000000000ULL}, 8},
        {"double zero from format 4 is zero", PLAIT_DC_COLUMN_DOUBLE, 4, Bytes(8, 0), 1, {0}, 8},
        {"double 1.0 from format 2", PLAIT_DC_COLUMN_DOUBLE, 2, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}, 1, {0x3ff0000000000000LL}, 8},
        {"double from format 5 copies", PLAIT_DC_COLUMN_DOUBLE, 5, {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}, 1, {0x3ff0000000000000LL}, 8},
        {"count 0 moves nothing", PLAIT_DC_COLUMN_INT, 1, {1, 2, 3, 4}, 0, {kUntouchedInt}, 0},
    };
    for (const ConvRow &row : rows) {
        SCOPED_TRACE(row.name);
        // A count of 0 still checks slot 0, which must stay at the fill value.
        int n = row.count > 0 ? row.count : 1;
        for (int i = 0; i < n; i++) {
            int advance;
            // Each value index repeats the whole conversion and checks the same advance.
            long long got = convert(row.column, row.format, row.source, row.count, &advance, i);
            EXPECT_EQ(row.expect[i], got) << "value " << i;
            EXPECT_EQ(row.advance, advance);
        }
    }
}

TEST(DataConversion, SizeTable)
{
    // Rows are formats 0 to 6 and columns are the 11 column types, giving the bytes one value
    // takes in that format. For example, format 4 uses 8 bytes from column 3 onward.
    const int expect[7][11] = {
        {1, 1, 1, 2, 2, 4, 4, 4, 4, 4, 8}, {1, 1, 1, 2, 2, 4, 4, 4, 4, 4, 8},
        {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8}, {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8},
        {1, 1, 1, 8, 8, 8, 8, 8, 8, 8, 8}, {1, 2, 2, 2, 2, 4, 4, 8, 8, 4, 8},
        {1, 1, 1, 4, 4, 8, 8, 8, 8, 4, 8},
    };
    for (int f = 0; f < 7; f++)
        for (int c = 0; c < 11; c++)
            EXPECT_EQ(expect[f][c], plait_dc_sizeof_remote_table[f][c]) << f << "," << c;
    // The sizeof helpers scale by count: 3 doubles take 24 bytes in this table, 3 ints take 12,
    // and 5 bytes take 5.
    EXPECT_EQ(24, plait_sizeof_double(3));
    EXPECT_EQ(12, plait_sizeof_int(3));
    EXPECT_EQ(4, plait_sizeof_long(1));
    EXPECT_EQ(4, plait_sizeof_u_long(1));
    EXPECT_EQ(2, plait_sizeof_u_short(1));
    EXPECT_EQ(5, plait_sizeof_byte(5));
}

TEST(DataConversion, NativeTests)
{
    // char and u_char are native in every format except 5, which the size table gives 2-byte
    // chars; int and double are native in 1 and 3, and long only in 1.
    for (int f = 0; f < 7; f++) {
        SCOPED_TRACE(f);
        EXPECT_EQ(f != 5, plait_dc_is_native_char(f));
        EXPECT_EQ(f != 5, plait_dc_is_native_u_char(f));
        EXPECT_EQ(f == 1 || f == 3, plait_dc_is_native_int(f));
        EXPECT_EQ(f == 1 || f == 3, plait_dc_is_native_double(f));
        EXPECT_EQ(f == 1, plait_dc_is_native_long(f));
        EXPECT_EQ(f == 1, plait_dc_is_native_u_long(f));
    }
}

TEST(DataConversion, LostPrecision)
{
    struct Row {
        const char *name;
        int (*test)(plait_byte_t *, int, int);
        int format;
        Bytes source;
        int count;
        int expect;
    } rows[] = {
        {"char ab from format 5 survives", plait_dc_check_lost_precision_char, 5, {0, 'a', 0, 'b'}, 2, -1},
        {"char with high byte set", plait_dc_check_lost_precision_char, 5, {1, 'a'}, 1, 0},
        {"u_char with bit 7", plait_dc_check_lost_precision_u_char, 5, {0, 'a', 0, 0x80}, 2, 1},
        {"short -2 from format 4 fits", plait_dc_check_lost_precision_short, 4, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, 1, -1},
        {"short too big from format 4", plait_dc_check_lost_precision_short, 4, {0, 0, 0, 0, 0, 1, 0, 0}, 1, 0},
        {"int from format 1 is not tested", plait_dc_check_lost_precision_int, 1, {1, 2, 3, 4}, 1, -1},
        {"long 2^31 from format 3", plait_dc_check_lost_precision_long, 3, {0, 0, 0, 1, 0, 0, 0, 0}, 1, 0},
        {"long -5 from format 2 fits", plait_dc_check_lost_precision_long, 2, {0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1, -1},
        {"u_long from format 5 bit 7 of s4", plait_dc_check_lost_precision_u_long, 5, {0, 0, 0, 0, 0x80, 0, 0, 0}, 1, 0},
        {"double from format 4", plait_dc_check_lost_precision_double, 4, {0x08, 0, 0, 0, 0, 0, 0, 0}, 1, 0},
        {"format 99", plait_dc_check_lost_precision_int, 99, {0, 0, 0, 0}, 1, 0},
        {"format 6 is never tested", plait_dc_check_lost_precision_int, 6, Bytes(8, 0x7f), 1, -1},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expect, row.test(row.source.data(), row.count, row.format));
    }
}

TEST(DataConversion, FlatPutWritesThisHostsFormat)
{
    // The expected layout is big-endian with long as 4 bytes, so the four puts take 4 + 4 + 2 + 8
    // = 18 bytes.
    Bytes out(32, 0);
    plait_byte_t *cursor = out.data();
    int i = 0x01020304;
    long l = -2;
    unsigned short us = 0xbeef;
    double d = 1.0;
    plait_user_put_int(&cursor, &i, 1);
    plait_user_put_long(&cursor, &l, 1);
    plait_user_put_u_short(&cursor, &us, 1);
    plait_user_put_double(&cursor, &d, 1);
    EXPECT_EQ(18, cursor - out.data());
    Bytes expect = {1, 2, 3, 4, 0xff, 0xff, 0xff, 0xfe, 0xbe, 0xef, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(expect, Bytes(out.begin(), out.begin() + 18));

    /* and reads back from the same bytes */
    cursor = out.data();
    int i2;
    long l2;
    unsigned short us2;
    double d2;
    // Reading as format 1 must recover each value from the bytes the puts wrote.
    plait_user_get_int(&cursor, &i2, 1, 1);
    plait_user_get_long(&cursor, &l2, 1, 1);
    plait_user_get_u_short(&cursor, &us2, 1, 1);
    plait_user_get_double(&cursor, &d2, 1, 1);
    EXPECT_EQ(i, i2);
    EXPECT_EQ(l, l2);
    EXPECT_EQ(us, us2);
    EXPECT_EQ(d, d2);
}

TEST(DataConversion, BoundedReadsStopAtTheEnd)
{
    // Six bytes hold one int and two spare bytes. Asking for 2 ints returns -1 after storing 7 and
    // zeroing the second slot, and the cursor stops at the end.
    Bytes src = {0, 0, 0, 7, 0, 0};
    plait_byte_t *cursor = src.data();
    int v[2] = {9, 9};
    EXPECT_EQ(-1, _pl_dc_get(PLAIT_DC_COLUMN_INT, &cursor, src.data() + src.size(), v, 2, 1));
    EXPECT_EQ(7, v[0]);
    EXPECT_EQ(0, v[1]);
    EXPECT_EQ(src.data() + src.size(), cursor);

    cursor = src.data();
    // A negative count also gives -1 and leaves the cursor where it was.
    EXPECT_EQ(-1, _pl_dc_get(PLAIT_DC_COLUMN_INT, &cursor, src.data() + src.size(), v, -1, 1));
    EXPECT_EQ(src.data(), cursor);
}

TEST(DataConversion, PeerLengthsMustFit32Bits)
{
    struct Row {
        const char *name;
        int format;
        Bytes source;
        int result;
        unsigned long value;
    } rows[] = {
        {"format 1 length", 1, {0, 0, 1, 0}, 0, 256},
        {"format 3 length", 3, {0, 0, 0, 0, 0, 0, 1, 0}, 0, 256},
        {"format 3 high bytes set", 3, {0, 0, 0, 1, 0, 0, 0, 0}, -1, 0},
        {"format 2 high bytes set", 2, {0, 1, 0, 0, 0, 0, 0, 1}, -1, 0},
        {"format 2 length", 2, {0, 1, 0, 0, 0, 0, 0, 0}, 0, 256},
        {"short field", 3, {0, 0, 0, 0}, -1, 0},
        {"bad format", 9, {0, 0, 0, 0}, -1, 0},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        plait_byte_t *cursor = row.source.data();
        unsigned long v = 0;
        EXPECT_EQ(row.result, _pl_dc_get_length(&cursor, row.source.data() + row.source.size(), row.format, &v));
        // The value is checked only when the read succeeds.
        if (row.result == 0) {
            EXPECT_EQ(row.value, v);
        }
    }
}

}
