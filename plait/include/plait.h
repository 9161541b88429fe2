/*
 * plait.h: the Plait communication runtime's public interface.
 */
#ifndef PLAIT_H
#define PLAIT_H

#include "plait_threads.h"

/* ==== activation, fault tolerance, options, resource database, attach ==== */

#include <globus_common.h>

/* The runtime as a Globus module: globus_module_activate(&plait_module). */
extern globus_module_descriptor_t plait_module;
int plait_i_activate(void);
int plait_i_deactivate(void);

/* The application's fault callback: (user argument, negative fault code);
 * answering 0 lets the runtime go on with the fault recorded. */
typedef int (*plait_fault_callback_t)(void *user_arg, int fault_code);
void plait_enable_fault_tolerance(plait_fault_callback_t callback, void *user_arg);

/* The runtime's option lookup: none for every name. */
char *plait_option_find(const char *name);
/* The current context's id, or -1 when the thread has none. */
int plait_ids(int *id);

/* Resource database: the value of an attribute of a node (host name), a
 * copy freed with plait_rdb_free, or none. */
typedef struct plait_list_s {
    void *value;
    struct plait_list_s *next;
} plait_list_t;
char *plait_rdb_lookup(const char *node_name, const char *attribute_name);
void plait_rdb_free(char *value);
plait_list_t *plait_rdb_get_names(const char *file_name);
void plait_rdb_free_names(plait_list_t *list);

#endif
