/*
 * context.cpp: the runtime's contexts.  A context is a record with an id
 * and an (always empty) segment list; each thread has a current context,
 * which handler-running code sets around every handler call.  Activation
 * makes the only context of this system, with id 0.
 *
 * context_mutex (leaf) guards _pl_context_list, n_contexts and
 * next_context_id.  Contexts live for the whole process.
 */
#include "pl_internal.h"

#include <string.h>

static pl_mutex_t context_mutex;
static plait_context_t *_pl_context_list;
static int n_contexts;
static int next_context_id;
plait_context_t *_pl_initial_context;
globus_thread_key_t _pl_context_key;

void _pl_context_init(void)
{
    _pl_context_list = NULL;
    n_contexts = 0;
    next_context_id = 0;
    pl_mutex_init(&context_mutex, PL_RANK_CONTEXT, "context_mutex");
    globus_thread_key_create(&_pl_context_key, NULL);
}

plait_context_t *_pl_context_alloc(void)
{
    plait_context_t *context;
    PL_MALLOC(context, sizeof(plait_context_t), "_pl_context_alloc()", "plait_context_t *",
              "context");
    memset(context, 0, sizeof *context);
    globus_mutex_init(&context->mutex, NULL);
    plait_segment_t *dummy_segment;
    PL_MALLOC(dummy_segment, sizeof(plait_segment_t), "_pl_context_alloc()",
              "struct plait_segment_s *", "dummy_segment");
    dummy_segment->word0 = 0;
    dummy_segment->word1 = 0;
    dummy_segment->context = context;
    dummy_segment->next = dummy_segment;
    dummy_segment->prev = dummy_segment;
    context->segment_list = dummy_segment;
    context->word = 0;

    pl_mutex_lock(&context_mutex);
    context->id = next_context_id;
    context->next = _pl_context_list;
    _pl_context_list = context;
    n_contexts++;
    next_context_id++;
    pl_mutex_unlock(&context_mutex);

    _pl_context_set_current(context);
    return context;
}

plait_context_t *_pl_context_current(void)
{
    return (plait_context_t *)globus_thread_getspecific(_pl_context_key);
}

void _pl_context_set_current(plait_context_t *context)
{
    globus_thread_setspecific(_pl_context_key, context);
}

int plait_ids(int *id)
{
    plait_context_t *context = _pl_context_current();
    int value = context ? context->id : -1;
    if (id)
        *id = value;
    return value;
}

int _pl_context_new_process_params(void)
{
    return 0;
}
