/*
 * rdb.cpp: the resource database's interface layer: the cache of 1021
 * buckets (negative answers included), the list of database modules and
 * the lookup.  The file module (rdb_file.cpp) reads the database files.
 *
 * rdb_mutex (PL_RANK_RDB) is held for a whole lookup and guards the cache
 * and the modules' shared streams.  rdb_init, the module list and the
 * cache are made by activation and only grow; shutdown frees the cache.
 */
#include "pl_internal.h"

#include <string.h>

// The cache has a fixed 1021 buckets; a bucket's entries form a singly linked chain through next.
#define RDB_HASH_TABLE_SIZE 1021

// One cached node. Each attribute value is one string: "name=value", a bare "name" (read as an
// empty value), or "name " (an attribute known to be absent).
typedef struct plait_rdb_hash_entry_s {
    char *node_name;
    plait_list_t *attributes;
    struct plait_rdb_hash_entry_s *next;
} plait_rdb_hash_entry_t;

typedef struct rdb_module_list_s {
    char *module_name;
    plait_rdb_funcs_t *funcs;
    struct rdb_module_list_s *next;
} rdb_module_list_t;

static int rdb_init;
static pl_mutex_t rdb_mutex;
static plait_rdb_hash_entry_t *hash_table[RDB_HASH_TABLE_SIZE];
static rdb_module_list_t *rdb_module_list_head, *rdb_module_list_tail;

// Adds the unsigned byte values and takes the sum modulo the table size. For example, "ab" gives
// 97+98=195, so it lands in bucket 195, and so does "ba": any two names with the same bytes in
// another order share a chain.
static unsigned int hash_function(const char *node_name)
{
    unsigned int sum = 0;
    for (const unsigned char *p = (const unsigned char *)node_name; *p; p++)
        sum += *p;
    return sum % RDB_HASH_TABLE_SIZE;
}

/* ---- lists ---------------------------------------------------------------- */

void _pl_rdb_add_to_node_list(plait_list_t **list, const char *text)
{
    // Appends a copy of text at the tail, so the list keeps insertion order. Each call walks the
    // whole list, and the first call needs *list to be NULL.
    plait_list_t *node;
    PL_MALLOC(node, sizeof(plait_list_t), "rdb_add_to_node_list()", "plait_list_t *", "node");
    node->value = _pl_copy_string(text);
    node->next = NULL;
    while (*list)
        list = &(*list)->next;
    *list = node;
}

void _pl_rdb_free_list(plait_list_t *list)
{
    // Frees each node and its string; a NULL list does nothing.
    while (list) {
        plait_list_t *next = list->next;
        free(list->value);
        free(list);
        list = next;
    }
}

/* ---- the cache (rdb_mutex held) ----------------------------------------------- */

static plait_rdb_hash_entry_t *hash_table_entry(const char *node_name, int create)
{
    // Walks the chain with a pointer to the link, so a missing name is appended at the chain's
    // end. That keeps at most one entry per name.
    plait_rdb_hash_entry_t **slot = &hash_table[hash_function(node_name)];
    for (; *slot; slot = &(*slot)->next) {
        if (strcmp((*slot)->node_name, node_name) == 0)
            return *slot;
    }
    if (!create)
        return NULL;
    plait_rdb_hash_entry_t *entry;
    PL_MALLOC(entry, sizeof(plait_rdb_hash_entry_t), "_pl_rdb_hash_table_add()",
              "plait_rdb_hash_entry_t *", "entry");
    entry->node_name = _pl_copy_string(node_name);
    entry->attributes = NULL;
    entry->next = NULL;
    *slot = entry;
    return entry;
}

// Matches attribute_name as a prefix and lets the next character decide. For "port", "port=80"
// answers "80" and "port" answers "". "port " answers 1 with *value left NULL, a cached miss.
// "portal=1" is skipped. Answers 0 when nothing cached matches.
int _pl_rdb_hash_table_lookup(const char *node_name, const char *attribute_name, char **value)
{
    *value = NULL;
    size_t len = strlen(attribute_name);
    for (plait_rdb_hash_entry_t *e = hash_table[hash_function(node_name)]; e; e = e->next) {
        if (strcmp(e->node_name, node_name) != 0)
            continue;
        for (plait_list_t *a = e->attributes; a; a = a->next) {
            const char *s = (const char *)a->value;
            if (strncmp(s, attribute_name, len) != 0)
                continue;
            // *value points into the cached string, so it stays valid only while the cache holds
            // it.
            if (s[len] == '=') {
                *value = (char *)s + len + 1;
                return 1;
            }
            if (s[len] == '\0') {
                *value = (char *)s + len;
                return 1;
            }
            if (s[len] == ' ')
                return 1;
        }
    }
    return 0;
}

// Takes ownership of attributes and appends them after any the entry already has. Lookups scan in
// order, so earlier attributes win over later duplicates.
void _pl_rdb_hash_table_add(const char *node_name, plait_list_t *attributes)
{
    plait_rdb_hash_entry_t *entry = hash_table_entry(node_name, 1);
    plait_list_t **tail = &entry->attributes;
    while (*tail)
        tail = &(*tail)->next;
    *tail = attributes;
}

// Caches attribute_name plus a trailing space, e.g. "port " for "port". Later lookups of that pair
// then stop at the cache without asking the modules again.
static void hash_table_add_nonexistent_key(const char *node_name, const char *attribute_name)
{
    size_t len = strlen(attribute_name);
    char *marker;
    PL_MALLOC(marker, len + 2, "hash_table_add_nonexistent_key()", "char *", "marker");
    memcpy(marker, attribute_name, len);
    marker[len] = ' ';
    marker[len + 1] = '\0';
    plait_list_t *list = NULL;
    _pl_rdb_add_to_node_list(&list, marker);
    free(marker);
    _pl_rdb_hash_table_add(node_name, list);
}

/* ---- set-up and lookup -------------------------------------------------------- */

void _pl_rdb_init(const plait_module_list_t *module_list)
{
    pl_mutex_init(&rdb_mutex, PL_RANK_RDB, "rdb_mutex");
    memset(hash_table, 0, sizeof hash_table);
    // The module table ends at the first row whose family_name is NULL; only "rdb" rows are kept,
    // in table order.
    for (const plait_module_list_t *row = module_list; row && row->family_name; row++) {
        if (strcmp(row->family_name, "rdb") != 0)
            continue;
        rdb_module_list_t *m;
        PL_MALLOC(m, sizeof(rdb_module_list_t), "_pl_rdb_init()", "rdb_module_list_t *", "m");
        m->module_name = _pl_copy_string(row->module_name);
        m->funcs = (plait_rdb_funcs_t *)row->info_func();
        m->next = NULL;
        if (rdb_module_list_tail)
            rdb_module_list_tail->next = m;
        else
            rdb_module_list_head = m;
        rdb_module_list_tail = m;
    }
    // Each module is initialised only after all are listed, in list order.
    for (rdb_module_list_t *m = rdb_module_list_head; m; m = m->next)
        m->funcs->init();
    rdb_init = 1;
}

void _pl_rdb_shutdown(void)
{
    if (!rdb_init)
        return;
    // Modules are shut down before the cache is emptied. rdb_init and the module list stay, so
    // lookups afterwards reach the modules again.
    for (rdb_module_list_t *m = rdb_module_list_head; m; m = m->next)
        m->funcs->shutdown();
    for (int i = 0; i < RDB_HASH_TABLE_SIZE; i++) {
        plait_rdb_hash_entry_t *e = hash_table[i];
        while (e) {
            plait_rdb_hash_entry_t *next = e->next;
            free(e->node_name);
            _pl_rdb_free_list(e->attributes);
            free(e);
            e = next;
        }
        hash_table[i] = NULL;
    }
}

int _pl_rdb_new_process_params(char *buffer, int length)
{
    int total = 0;
    // Each module writes right after the text of the one before it, into the room that is left.
    // total is the sum of what they report.
    for (rdb_module_list_t *m = rdb_module_list_head; m; m = m->next) {
        if (m->funcs->new_process_params)
            total += m->funcs->new_process_params(buffer + total, length - total);
    }
    return total;
}

// Answers a newly allocated copy, to be freed with plait_rdb_free, or NULL. A miss that no module
// could answer is cached, so repeating it costs only the hash lookup.
char *plait_rdb_lookup(const char *node_name, const char *attribute_name)
{
    if (!rdb_init || node_name == NULL || attribute_name == NULL)
        return NULL;
    char *copy = NULL;
    // Held across the module scan too, since modules read shared streams and add to the cache.
    pl_mutex_lock(&rdb_mutex);
    char *value = NULL;
    if (_pl_rdb_hash_table_lookup(node_name, attribute_name, &value)) {
        // A cached miss leaves value NULL, so NULL is answered without asking any module.
        if (value)
            copy = _pl_copy_string(value);
    } else {
        // Modules are asked in list order, and the first non-NULL answer wins.
        for (rdb_module_list_t *m = rdb_module_list_head; m && !value; m = m->next)
            value = m->funcs->lookup(node_name, attribute_name);
        if (value)
            copy = _pl_copy_string(value);
        else
            hash_table_add_nonexistent_key(node_name, attribute_name);
    }
    pl_mutex_unlock(&rdb_mutex);
    return copy;
}

void plait_rdb_free(char *value)
{
    free(value);
}

char *_pl_rdb_lookup_interface(const char *host, const char *attribute_name)
{
    char *value = plait_rdb_lookup(host, attribute_name);
    // An attribute present without a value (a bare "name") reads as "" and is answered here as
    // absent.
    if (value && *value == '\0') {
        plait_rdb_free(value);
        value = NULL;
    }
    return value;
}
