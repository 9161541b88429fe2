/*
 * string.cpp: the runtime's small string operations (no shared state).
 */
#include "pl_internal.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

// Returns a newly allocated copy that the caller must free; copying len + 1 bytes carries the
// terminating NUL along, so an empty text gives a one-byte string.
char *_pl_copy_string(const char *text)
{
    size_t len = strlen(text);
    char *rc;
    PL_MALLOC(rc, len + 1, "_pl_copy_string()", "char *", "rc");
    memcpy(rc, text, len + 1);
    return rc;
}

// Copies the text before the first separator into a new string in *value and points *rest just
// past that separator inside text, or sets it to NULL when no separator is left. Repeated calls
// walk a list: "a,b" gives "a" with rest "b", then "b" with rest NULL.
void _pl_get_next_value(char *text, char separator, char **rest, char **value)
{
    char *sep = strchr(text, separator);
    size_t len = sep ? (size_t)(sep - text) : strlen(text);
    char *v;
    PL_MALLOC(v, len + 1, "_pl_copy_string()", "char *", "rc");
    memcpy(v, text, len);
    v[len] = '\0';
    *value = v;
    *rest = sep ? sep + 1 : NULL;
}

void _pl_hex_encode_byte_array(const unsigned char *bytes, int count, char *text)
{
    // The first byte is set so that text is a valid empty string when count is 0. Each sprintf
    // writes two digits plus a NUL, so text needs 2 * count + 1 bytes; byte 0x0a becomes "0a".
    text[0] = '\0';
    for (int i = 0; i < count; i++)
        sprintf(text + 2 * i, bytes[i] < 16 ? "0%1x" : "%2x", bytes[i]);
}

void _pl_hex_decode_byte_array(const char *text, int count, unsigned char *bytes)
{
    for (int i = 0; i < count; i++) {
        unsigned int b = 0;
        // The second character is not read when the first is already the NUL, and a pair that
        // fails to parse stores 0.
        char pair[3] = {text[2 * i], text[2 * i] ? text[2 * i + 1] : '\0', '\0'};
        if (sscanf(pair, "%2x", &b) != 1)
            b = 0;
        bytes[i] = (unsigned char)b;
        // The loop stops after the first incomplete pair, so a short text is never read past its
        // end and the remaining bytes are left unchanged.
        if (!pair[0] || !pair[1])
            break;
    }
}

// The name is matched only where it directly follows an occurrence of separator, and it must end
// at '=', at the end of the list or at the next separator. The result is a new 100-byte string
// built from what follows, up to the next separator, skipping '=' and whitespace and keeping at
// most 99 characters. It is NULL when there is no match: name "b" with ";" in "x;b=7;c" gives "7".
char *_pl_find_attribute(const char *name, const char *list, const char *separator)
{
    size_t name_len = strlen(name), sep_len = strlen(separator);
    if (name_len == 0 || sep_len == 0)
        return NULL;
    for (const char *p = strstr(list, separator); p; p = strstr(p + 1, separator)) {
        const char *n = p + sep_len;
        if (strncmp(n, name, name_len) != 0)
            continue;
        const char *after = n + name_len;
        if (*after != '=' && *after != '\0' && strncmp(after, separator, sep_len) != 0)
            continue;
        char *value;
        PL_MALLOC(value, 100, "_pl_find_attribute()", "char *", "value");
        size_t k = 0;
        for (const char *c = after; *c && strncmp(c, separator, sep_len) != 0 && k < 99; c++) {
            if (*c == '=' || isspace((unsigned char)*c))
                continue;
            value[k++] = *c;
        }
        value[k] = '\0';
        return value;
    }
    return NULL;
}
