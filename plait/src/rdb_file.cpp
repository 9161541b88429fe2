/*
 * rdb_file.cpp: the resource database's file module and the file format.
 *
 * A record is a name list (names separated by colons, blanks around them
 * allowed) followed by attribute text on the same line: white-space
 * separated attributes "name=value" or "name", double quotes joining
 * tokens, a trailing backslash continuing a record on the next line.
 * Lines beginning with '#' and empty lines are skipped.
 *
 * The streams of rdb_file_list are opened by init and closed by shutdown;
 * lookups (under the database mutex) rewind and read them.
 */
#include "pl_internal.h"

#include <ctype.h>
#include <string.h>

typedef struct rdb_file_list_s {
    char *file_name;
    FILE *stream;
    struct rdb_file_list_s *next;
} rdb_file_list_t;

static rdb_file_list_t *rdb_file_list_head, *rdb_file_list_tail;

/* ---- lines ---------------------------------------------------------------- */

int _pl_rdb_read_line(char *line_buffer, int buffer_size, FILE *stream, int skip_blank_lines)
{
    for (;;) {
        if (fgets(line_buffer, buffer_size, stream) == NULL)
            return 0;
        size_t len = strlen(line_buffer);
        if (len == (size_t)buffer_size - 1 && line_buffer[len - 1] != '\n')
            _pl_fatal("rdb_file_parser():  Database line length too long.  Must be "
                                 "less than %d characters.  Bad line started: %s\n",
                         buffer_size, line_buffer);
        if (skip_blank_lines && (line_buffer[0] == '#' || line_buffer[0] == '\n'))
            continue;
        return 1;
    }
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

static int is_name_char(char c)
{
    return c != '\0' && !is_blank(c) && c != ':' && c != '\\' && c != '\n';
}

/* ---- name lists --------------------------------------------------------------- */

/* Reads the name list of the record that begins in line_buffer.  Appends
 * copies of the names to *names and sets *attribute_text to the start of
 * the record's attribute text in line_buffer, or none when it has none.
 * Answers 0 when the file ended inside the name list (record dropped). */
static int parse_names(char *line_buffer, int buffer_size, FILE *stream, plait_list_t **names,
                       char **attribute_text)
{
    char *p = line_buffer;
    int have_pending = 0, after_colon = 0;
    char pending[PL_RDB_LINE_SIZE];
    *attribute_text = NULL;
    for (;;) {
        while (is_blank(*p))
            p++;
        char c = *p;
        if (c == '\n' || c == '\0') {
            if (have_pending)
                _pl_rdb_add_to_node_list(names, pending);
            return 1;
        }
        if (c == ':') {
            if (have_pending) {
                _pl_rdb_add_to_node_list(names, pending);
                have_pending = 0;
            } else if (after_colon) {
                _pl_fatal("db_file_parser(): Improper database format: 2 consecutive "
                                     "':'s\n");
            }
            after_colon = 1;
            p++;
            continue;
        }
        if (c == '\\') {
            if (!_pl_rdb_read_line(line_buffer, buffer_size, stream, 1))
                return 0;
            p = line_buffer;
            if (!have_pending)
                continue;
            _pl_rdb_add_to_node_list(names, pending);
            while (is_blank(*p))
                p++;
            *attribute_text = p;
            return 1;
        }
        if (have_pending) {
            _pl_rdb_add_to_node_list(names, pending);
            *attribute_text = p;
            return 1;
        }
        size_t len = 0;
        while (is_name_char(p[len]))
            len++;
        memcpy(pending, p, len);
        pending[len] = '\0';
        have_pending = 1;
        after_colon = 0;
        p += len;
    }
}

/* ---- attribute text --------------------------------------------------------------- */

static int is_space_not_newline(char c)
{
    return c != '\n' && isspace((unsigned char)c);
}

/* Skips white space other than a newline, sets *token and ends it with a
 * NUL in place of the white-space character after it; answers the position
 * after that character (or the end).  *line_ended is set when the token
 * was ended by the newline or the end of the text. */
static char *parse_string_until_space(char *text, char **token, int *line_ended)
{
    while (is_space_not_newline(*text))
        text++;
    *token = text;
    while (*text && !isspace((unsigned char)*text))
        text++;
    *line_ended = *text == '\0' || *text == '\n';
    if (*text) {
        *text = '\0';
        return text + 1;
    }
    return text;
}

/* Removes the double quotes of a token in place, scanning no further than
 * its end; answers the parity (1 when a quote is left open). */
static int remove_quotes(char *token)
{
    char *r = token, *w = token;
    int parity = 0;
    while (*r) {
        if (*r == '"') {
            r++;
            parity ^= 1;
            if (*r == '\0')
                break;
        }
        *w++ = *r++;
    }
    *w = '\0';
    return parity;
}

plait_list_t *_pl_rdb_parse_attributes(char *line_buffer, int buffer_size, char *attribute_text,
                                       FILE *stream)
{
    plait_list_t *list = NULL;
    char *p = attribute_text;
    for (;;) {
        char *token;
        int line_ended = 0;
        p = parse_string_until_space(p, &token, &line_ended);
        size_t len = strlen(token);
        if (len == 0) {
            if (line_ended)
                return list;
            continue;
        }
        int continued = token[len - 1] == '\\';
        if (continued)
            token[--len] = '\0';
        if (len > 0) {
            char joined[2 * PL_RDB_LINE_SIZE];
            if (strchr(token, '"') && remove_quotes(token)) {
                /* An open quote: the following tokens of the line join it. */
                snprintf(joined, sizeof joined, "%s", token);
                while (!line_ended) {
                    char *next;
                    p = parse_string_until_space(p, &next, &line_ended);
                    size_t next_len = strlen(next);
                    if (next_len == 0)
                        continue;
                    int closes = next[next_len - 1] == '"';
                    if (closes)
                        next[next_len - 1] = '\0';
                    size_t used = strlen(joined);
                    snprintf(joined + used, sizeof joined - used, " %s", next);
                    if (closes)
                        break;
                }
                token = joined;
            }
            /* Built last first. */
            plait_list_t *node = NULL;
            _pl_rdb_add_to_node_list(&node, token);
            node->next = list;
            list = node;
        }
        if (continued) {
            if (!_pl_rdb_read_line(line_buffer, buffer_size, stream, 0))
                return list;
            p = line_buffer;
            continue;
        }
        if (line_ended)
            return list;
    }
}

void _pl_rdb_flush_rest_of_line(char *line_buffer, int buffer_size, char *attribute_text,
                                FILE *stream)
{
    const char *text = attribute_text ? attribute_text : line_buffer;
    for (;;) {
        size_t len = strlen(text);
        if (len > 0 && text[len - 1] == '\n')
            len--;
        if (len == 0 || text[len - 1] != '\\')
            return;
        if (!_pl_rdb_read_line(line_buffer, buffer_size, stream, 0))
            return;
        text = line_buffer;
    }
}

/* ---- the file module ------------------------------------------------------------------ */

static void open_database_file(const char *file_name)
{
    FILE *stream = fopen(file_name, "r");
    if (stream == NULL)
        return;
    rdb_file_list_t *f;
    PL_MALLOC(f, sizeof(rdb_file_list_t), "rdb_file_init()", "rdb_file_list_t *", "f");
    f->file_name = _pl_copy_string(file_name);
    f->stream = stream;
    f->next = NULL;
    if (rdb_file_list_tail)
        rdb_file_list_tail->next = f;
    else
        rdb_file_list_head = f;
    rdb_file_list_tail = f;
}

static int rdb_file_init(void)
{
    char *files = plait_option_find("dbfile");
    if (files) {
        char *rest = files;
        while (rest) {
            char *name;
            _pl_get_next_value(rest, ':', &rest, &name);
            FILE *probe = fopen(name, "r");
            if (probe == NULL)
                _pl_fatal("rdb_file_init(): Can't open database file %s\n", name);
            fclose(probe);
            open_database_file(name);
            free(name);
        }
    }
    const char *env = getenv("PLAIT_DBFILE");
    if (env && *env)
        open_database_file(env);
    open_database_file(".resource_database");
    const char *home = getenv("HOME");
    if (home && *home) {
        size_t len = strlen(home) + strlen("/.resource_database") + 1;
        char *path;
        PL_MALLOC(path, len, "rdb_file_init()", "char *", "path");
        snprintf(path, len, "%s/.resource_database", home);
        open_database_file(path);
        free(path);
    }
    env = getenv("PLAIT_GLOBAL_DBFILE");
    if (env && *env)
        open_database_file(env);
    return 1;
}

static int rdb_file_new_process_params(char *buffer, int length)
{
    char *files = plait_option_find("dbfile");
    if (files == NULL || length <= 0)
        return 0;
    int n = snprintf(buffer, (size_t)length, "-dbfile %s ", files);
    return n < 0 ? 0 : (n < length ? n : length - 1);
}

/* Unless a name already matched, compares the pending name with the node
 * name; on equality sets the found flag and records a copy of the name. */
static void rdb_file_name_found(int *found, const char *node_name, const char *pending_name,
                                char **result)
{
    if (*found)
        return;
    if (strcmp(pending_name, node_name) == 0) {
        *found = 1;
        *result = _pl_copy_string(pending_name);
    }
}

static char *rdb_file_lookup(const char *node_name, const char *attribute_name)
{
    char line[PL_RDB_LINE_SIZE];
    for (rdb_file_list_t *f = rdb_file_list_head; f; f = f->next) {
        rewind(f->stream);
        while (_pl_rdb_read_line(line, sizeof line, f->stream, 1)) {
            plait_list_t *names = NULL;
            char *attribute_text = NULL;
            int complete = parse_names(line, sizeof line, f->stream, &names, &attribute_text);
            int found = 0;
            char *matched = NULL;
            for (plait_list_t *n = names; n && complete; n = n->next)
                rdb_file_name_found(&found, node_name, (const char *)n->value, &matched);
            _pl_rdb_free_list(names);
            if (!complete)
                break;
            if (!found) {
                if (attribute_text)
                    _pl_rdb_flush_rest_of_line(line, sizeof line, attribute_text, f->stream);
                continue;
            }
            plait_list_t *attributes =
                attribute_text ? _pl_rdb_parse_attributes(line, sizeof line, attribute_text,
                                                          f->stream)
                               : NULL;
            _pl_rdb_hash_table_add(matched, attributes);
            free(matched);
            char *value = NULL;
            if (_pl_rdb_hash_table_lookup(node_name, attribute_name, &value) && value)
                return value;
        }
    }
    return NULL;
}

static void rdb_file_shutdown(void)
{
    while (rdb_file_list_head) {
        rdb_file_list_t *f = rdb_file_list_head;
        rdb_file_list_head = f->next;
        fclose(f->stream);
        free(f->file_name);
        free(f);
    }
    rdb_file_list_tail = NULL;
}

static plait_rdb_funcs_t rdb_file_funcs = {
    rdb_file_init,
    rdb_file_new_process_params,
    rdb_file_lookup,
    rdb_file_shutdown,
};

void *_pl_rdb_file_info(void)
{
    return &rdb_file_funcs;
}

/* ---- names of a file ---------------------------------------------------------------- */

plait_list_t *plait_rdb_get_names(const char *file_name)
{
    FILE *stream = fopen(file_name, "r");
    if (stream == NULL)
        return NULL;
    plait_list_t *all = NULL;
    char line[PL_RDB_LINE_SIZE];
    while (_pl_rdb_read_line(line, sizeof line, stream, 1)) {
        plait_list_t *names = NULL;
        char *attribute_text = NULL;
        int complete = parse_names(line, sizeof line, stream, &names, &attribute_text);
        for (plait_list_t *n = names; n; n = n->next)
            _pl_rdb_add_to_node_list(&all, (const char *)n->value);
        _pl_rdb_free_list(names);
        if (!complete)
            break;
        if (attribute_text)
            _pl_rdb_flush_rest_of_line(line, sizeof line, attribute_text, stream);
    }
    fclose(stream);
    return all;
}

void plait_rdb_free_names(plait_list_t *list)
{
    _pl_rdb_free_list(list);
}
