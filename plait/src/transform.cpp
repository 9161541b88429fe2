/*
 * transform.cpp: the transform table and the dispatchers the rest of the
 * runtime calls.  Ids run from 0 to 255; no module has id 0 (no
 * transform), so every dispatch for it, for a free id, for an id out of
 * range or for a module's empty slot answers the neutral default.
 *
 * The table is filled once at activation and only read afterwards: no lock.
 */
#include "pl_internal.h"

#include <cstring>

/* ---- records ----------------------------------------------------------------- */

enum { TRANSFORM_TABLE_SIZE = 256 };

// One row per transform id; a row with no funcs marks a free id.
typedef struct transform_entry_s {
    plait_transform_funcs_t *funcs; /* none for a free id */
    char *name;                     /* owned */
    // Filled in by the module's init during registration and reported by plait_transform_info.
    int flag, header_size, trailer_size;
} transform_entry_t;

/* Written by plait_transform_init (activation), read-only afterwards. */
static transform_entry_t _pl_transform_table[TRANSFORM_TABLE_SIZE];

/* The module of an id in [low, 255], or none. */
static plait_transform_funcs_t *module(int id, int low = 0)
{
    // Ids below low or at 256 and above fall outside the table and give no module; passing low 1
    // also shuts out id 0.
    if (id < low || id >= TRANSFORM_TABLE_SIZE)
        return NULL;
    return _pl_transform_table[id].funcs;
}

/* The module's slot when both exist, else none. */
#define SLOT(id, name, ...) (module(id, ##__VA_ARGS__) ? module(id, ##__VA_ARGS__)->name : NULL)

/* ---- the table ---------------------------------------------------------------- */

int plait_transform_init(const struct plait_module_list_s *module_list)
{
    // Frees names left from an earlier activation and zeroes every row, so ids not registered this
    // time read as free.
    for (int i = 0; i < TRANSFORM_TABLE_SIZE; i++) {
        free(_pl_transform_table[i].name);
        memset(&_pl_transform_table[i], 0, sizeof _pl_transform_table[i]);
    }
    // The list ends at the first row with no family name, and a null list registers nothing. Only
    // "transform" rows are added, in list order, so a later module with the same id replaces an
    // earlier one.
    for (const plait_module_list_t *row = module_list; row && row->family_name; row++)
        if (strcmp(row->family_name, "transform") == 0)
            plait_transform_add_module(row->module_name, row->info_func);
    return 0;
}

void plait_transform_add_module(const char *name, plait_module_info_func_t info_func)
{
    // The info function returns the module's function table; its transform_id and init slots are
    // called without a check, so both must be filled.
    plait_transform_funcs_t *funcs = (plait_transform_funcs_t *)info_func();
    int id = funcs->transform_id();
    // An id of 0 or one outside the table is ignored and leaves the table as it was.
    if (id < 1 || id >= TRANSFORM_TABLE_SIZE)
        return;
    transform_entry_t *entry = &_pl_transform_table[id];
    // Freeing the old name first lets a repeated registration of the same id replace the row
    // without leaking the earlier copy.
    free(entry->name);
    entry->funcs = funcs;
    entry->name = _pl_copy_string(name);
    funcs->init(&entry->flag, &entry->header_size, &entry->trailer_size);
}

void plait_transform_shutdown(void)
{
    // Only modules that fill the shutdown slot are called; the rows and their names stay in place.
    for (int i = 0; i < TRANSFORM_TABLE_SIZE; i++)
        if (_pl_transform_table[i].funcs && _pl_transform_table[i].funcs->shutdown)
            _pl_transform_table[i].funcs->shutdown();
}

int plait_transform_info(int id, int *flag, int *header_size, int *trailer_size)
{
    *flag = *header_size = *trailer_size = 0;
    // The outputs were cleared above, so a free or out-of-range id reports a zero flag and zero
    // sizes; the result is always 0.
    if (module(id)) {
        *flag = _pl_transform_table[id].flag;
        *header_size = _pl_transform_table[id].header_size;
        *trailer_size = _pl_transform_table[id].trailer_size;
    }
    return 0;
}

/* ---- attribute and state dispatchers ---------------------------------------------- */

void *plait_transformattr_init(int id, void *info)
{
    // Each dispatcher gives its neutral default, such as NULL here, when the id has no module or
    // the module leaves the slot empty.
    auto f = SLOT(id, attr_init);
    return f ? f(info) : NULL;
}

void plait_transformattr_destroy(int id, void *attr)
{
    if (auto f = SLOT(id, attr_destroy))
        f(attr);
}

void plait_transformattr_get_info(int id, void *attr, void *info)
{
    if (auto f = SLOT(id, attr_get_info))
        f(attr, info);
}

void *plait_transformstate_init_on_endpoint(int id, void *attr)
{
    auto f = SLOT(id, init_endpoint_state);
    return f ? f(attr) : NULL;
}

void plait_transformstate_destroy_on_endpoint(int id, void *state)
{
    if (auto f = SLOT(id, destroy_endpoint_state))
        f(state);
}

void plait_transformstate_update_endpoint_with_startpoint_destroy(int id, void *endpoint_state,
                                                                  void *startpoint_state)
{
    if (auto f = SLOT(id, update_endpoint_with_startpoint_destroy))
        f(endpoint_state, startpoint_state);
}

void *plait_transformstate_init_on_startpoint(int id, void *endpoint_state, int *copy_locally,
                                              int *destroy_locally)
{
    *copy_locally = *destroy_locally = 1;
    // copy_locally and destroy_locally are set to 1 before the module runs. A module that leaves
    // them alone, or no module at all, yields 1; the perf module sets both to 0.
    auto f = SLOT(id, init_startpoint_state);
    return f ? f(endpoint_state, copy_locally, destroy_locally) : NULL;
}

void *plait_transformstate_copy(int id, void *state)
{
    auto f = SLOT(id, copy_startpoint_state);
    return f ? f(state) : NULL;
}

void plait_transformstate_destroy_on_startpoint(int id, void *state)
{
    if (auto f = SLOT(id, destroy_startpoint_state))
        f(state);
}

int plait_transformstate_sizeof(int id, void *state)
{
    // The sizeof, put and get dispatchers pass low 1, so id 0 never reaches a module. With no
    // module the state takes 0 bytes and put writes nothing.
    auto f = SLOT(id, sizeof_startpoint_state, 1);
    return f ? f(state) : 0;
}

void plait_transformstate_put(int id, plait_byte_t **cursor, void *state)
{
    if (auto f = SLOT(id, put_startpoint_state, 1))
        f(cursor, state);
}

int plait_transformstate_get(int id, plait_byte_t **cursor, int format, void **state)
{
    *state = NULL;
    // *state was cleared first, so a caller sees NULL, with result 0, when no module reads
    // anything.
    auto f = SLOT(id, get_startpoint_state, 1);
    return f ? f(cursor, format, state) : 0;
}

/* ---- message dispatchers ---------------------------------------------------------------- */

int plait_buffer_transform(int id, void *state, plait_byte_t *storage, unsigned long storage_size,
                           plait_byte_t *flags_position, unsigned long *size_used, int copy,
                           plait_byte_t *header, plait_byte_t **new_storage,
                           unsigned long *new_size, plait_byte_t **new_position,
                           unsigned long *new_size_used)
{
    // With no module or no transform slot, the result is -1 and no output argument is written.
    auto f = SLOT(id, transform);
    return f ? f(state, storage, storage_size, flags_position, size_used, copy, header,
                 new_storage, new_size, new_position, new_size_used)
             : -1;
}

int plait_buffer_untransform(int id, void *state, plait_byte_t *position, unsigned long *size_used,
                             plait_byte_t *header, int format, plait_byte_t **storage,
                             unsigned long *storage_size)
{
    // Untransform uses the same fallback: no module or slot gives -1 with the outputs untouched.
    auto f = SLOT(id, untransform);
    return f ? f(state, position, size_used, header, format, storage, storage_size) : -1;
}

void plait_startpoint_info(int id, void *state, void *info)
{
    // A single state_get_info slot serves both sides: its last argument is 0 here for a startpoint
    // state and 1 in plait_endpoint_info for an endpoint state.
    if (auto f = SLOT(id, state_get_info))
        f(state, info, 0);
}

void plait_endpoint_info(int id, void *state, void *info)
{
    if (auto f = SLOT(id, state_get_info))
        f(state, info, 1);
}
