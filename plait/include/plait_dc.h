/*
 * plait_dc.h: data formats and conversion from a sender's format.
 *
 * Every message names the data format of its sender in its first byte; a
 * sender never converts, the receiver converts each value as it reads it.
 * This host writes format 1: big-endian, 8-bit char, 16-bit short, 32-bit
 * int, 32-bit long on the wire (wider native longs are widened on read),
 * IEEE single and double.
 */
#ifndef PLAIT_DC_H
#define PLAIT_DC_H

typedef unsigned char plait_byte_t;

/* Data format codes, one byte on the wire. */
typedef int plait_dc_format_t;
#define PLAIT_DC_FORMAT_LE_LONG32 0
#define PLAIT_DC_FORMAT_BE_LONG32 1
#define PLAIT_DC_FORMAT_LE_LONG64 2
#define PLAIT_DC_FORMAT_BE_LONG64 3
#define PLAIT_DC_FORMAT_WORD64 4
#define PLAIT_DC_FORMAT_CHAR16 5
#define PLAIT_DC_FORMAT_INT64 6
/* This host's format. */
#define PLAIT_DC_FORMAT_MINE PLAIT_DC_FORMAT_BE_LONG32
#define PLAIT_DC_N_FORMATS 7

/* Column indices of plait_dc_sizeof_remote_table. */
enum {
    PLAIT_DC_COLUMN_BYTE = 0,
    PLAIT_DC_COLUMN_CHAR,
    PLAIT_DC_COLUMN_U_CHAR,
    PLAIT_DC_COLUMN_SHORT,
    PLAIT_DC_COLUMN_U_SHORT,
    PLAIT_DC_COLUMN_INT,
    PLAIT_DC_COLUMN_U_INT,
    PLAIT_DC_COLUMN_LONG,
    PLAIT_DC_COLUMN_U_LONG,
    PLAIT_DC_COLUMN_FLOAT,
    PLAIT_DC_COLUMN_DOUBLE,
    PLAIT_DC_N_COLUMNS
};

/* Size in bytes of one value per format (row, 0 to 6) and type (column).
 * Check the format code before indexing. */
extern const int plait_dc_sizeof_remote_table[PLAIT_DC_N_FORMATS][PLAIT_DC_N_COLUMNS];

#define PLAIT_DC_DECLARE(name, ctype)                                                         \
    void plait_dc_get_##name(plait_byte_t **cursor, ctype *data, int count, int format);      \
    int plait_dc_is_native_##name(int format);                                                \
    int plait_dc_check_lost_precision_##name(plait_byte_t *source, int count, int format);

PLAIT_DC_DECLARE(float, float)
PLAIT_DC_DECLARE(double, double)
PLAIT_DC_DECLARE(short, short)
PLAIT_DC_DECLARE(u_short, unsigned short)
PLAIT_DC_DECLARE(int, int)
PLAIT_DC_DECLARE(u_int, unsigned int)
PLAIT_DC_DECLARE(long, long)
PLAIT_DC_DECLARE(u_long, unsigned long)
PLAIT_DC_DECLARE(char, char)
PLAIT_DC_DECLARE(u_char, unsigned char)
#undef PLAIT_DC_DECLARE

#endif
