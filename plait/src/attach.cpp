/*
 * attach.cpp: the attach service and its URLs.
 *
 * An accepting process opens an attach listener on a TCP port with an
 * approval callback.  An attaching process connects, sends its attach URL
 * ("x-plait://host:port/..."), and the callback decides and binds a
 * startpoint, which travels back in the reply; then both sides close.
 *
 * Request: format byte, int m (the bytes that follow), int URL length, the
 * URL's characters.  Reply: format byte, int m, int code, and when the code
 * is 0 one startpoint in transfer form.  Each at most 4096 bytes.
 *
 * attach_mutex (leaf) guards listener_list and the list of accepted
 * exchanges still waiting for their request.  A listener is listed before
 * its socket can accept.  The accepting side runs in event-layer callbacks
 * on the handler thread and owns its state; an exchange whose request has
 * not arrived whole within ATTACH_REQUEST_MS has its socket shut down by
 * the reaper thread (which runs while such exchanges wait), so the handler
 * thread meets the end of the stream and closes it: an idle peer cannot
 * hold the event layer's table.  The attaching side's state is shared by
 * the caller and the handler thread (two references, the last to let go
 * frees it); a caller that gave up leaves the closing of the socket to the
 * exchange's end.
 */
#include "pl_internal.h"

#include <string.h>

#define ATTACH_MAX_MESSAGE 4096
#define ATTACH_REQUEST_MS 10000LL

typedef struct attach_listener_s {
    struct attach_listener_s *next;
    unsigned short port;
    plait_context_t *context;
    void *user_arg;
    plait_attach_callback_t callback;
} attach_listener_t;

typedef struct accept_attach_state_s {
    int state;  /* 0 format byte, 1 size, 2 request body, 3 replying */
    int fd;
    int format;
    int size;
    plait_byte_t buffer[ATTACH_MAX_MESSAGE];
    int url_length;
    char url[ATTACH_MAX_MESSAGE];
    attach_listener_t listener;
    /* attach_mutex: in the waiting list (pending), its place and deadline,
     * and whether the reaper cut it short (expired) */
    int pending;
    int expired;
    long long deadline_ms;
    struct accept_attach_state_s *next_pending;
} accept_attach_state_t;

typedef struct attach_state_s {
    int state;  /* 0 request written, 1 format byte, 2 size, 3 reply body */
    int fd;
    int format;
    int size;
    pl_mutex_t mutex;
    globus_cond_t cond;
    int done;
    int result;
    int refs;
    int abandoned;  /* the caller gave up: the exchange's end closes the socket */
    struct plait_startpoint_s startpoint;  /* the received one, until the caller takes it */
    int request_size;
    plait_byte_t buffer[ATTACH_MAX_MESSAGE];
} attach_state_t;

/* attach_mutex guards the listeners, the waiting exchanges (in order of
 * their deadlines) and whether the reaper runs; made by _pl_attach_init,
 * live for the process. */
static pl_mutex_t attach_mutex;
static attach_listener_t *listener_list;
static accept_attach_state_t *pending_head, *pending_tail;
static int reaper_running;
static globus_cond_t reaper_cond;
static char attach_local_host[PL_HOSTNAME_MAX];

static const char kScheme[] = "x-plait://";

/* ---- URLs ------------------------------------------------------------------ */

static char *copy_text(const char *start, size_t len, const char *func, const char *var)
{
    char *s;
    PL_MALLOC(s, len + 1, func, "char *", var);
    memcpy(s, start, len);
    s[len] = '\0';
    return s;
}

void plait_split_url_free(char *host, char **specifiers)
{
    free(host);
    if (specifiers) {
        for (char **s = specifiers; *s; s++)
            free(*s);
        free(specifiers);
    }
}

/* The specifiers after the slash that ends the port: split at every slash
 * not directly preceded by a backslash; a final slash adds nothing; an
 * empty text is one empty specifier. */
static char **split_specifiers(const char *text)
{
    size_t n = 1;
    for (const char *p = text; *p; p++) {
        if (*p == '/' && (p == text || p[-1] != '\\') && p[1] != '\0')
            n++;
    }
    char **specifiers;
    PL_MALLOC(specifiers, sizeof(char *) * (n + 1), "plait_split_url()", "char **",
              "*specifiers");
    size_t k = 0;
    const char *start = text;
    for (const char *p = text;; p++) {
        if (*p == '\0' || (*p == '/' && (p == text || p[-1] != '\\'))) {
            if (*p == '\0' && p == start && k > 0)
                break;
            specifiers[k++] = copy_text(start, (size_t)(p - start), "plait_split_url()", "s");
            if (*p == '\0' || p[1] == '\0')
                break;
            start = p + 1;
        }
    }
    specifiers[k] = NULL;
    return specifiers;
}

int plait_split_url(const char *url, char **host, unsigned short *port, char ***specifiers)
{
    if (host)
        *host = NULL;
    if (specifiers)
        *specifiers = NULL;
    if (url == NULL || strncmp(url, kScheme, sizeof kScheme - 1) != 0)
        return 1;
    const char *h = url + sizeof kScheme - 1;
    const char *colon = strchr(h, ':');
    if (colon == NULL)
        return 1;
    const char *p = colon + 1;
    unsigned long value = 0;
    size_t digits = 0;
    for (; *p && *p != '/'; p++, digits++) {
        if (*p < '0' || *p > '9')
            return 1;
        value = (value * 10 + (unsigned long)(*p - '0')) % 65536;
    }
    if (digits < 1 || digits > 15)
        return 1;
    if (port)
        *port = (unsigned short)value;
    if (host)
        *host = copy_text(h, (size_t)(colon - h), "plait_attach()", "*host");
    if (specifiers) {
        if (*p == '/') {
            *specifiers = split_specifiers(p + 1);
        } else {
            char **none;
            PL_MALLOC(none, sizeof(char *), "plait_split_url()", "char **", "*specifiers");
            none[0] = NULL;
            *specifiers = none;
        }
    }
    return 0;
}

/* ---- listeners ---------------------------------------------------------------- */

void _pl_attach_init(void)
{
    static int initialised;
    if (!initialised) {
        /* the reaper may outlive a deactivation: its lock stays */
        pl_mutex_init(&attach_mutex, PL_RANK_ATTACH, "attach_mutex");
        globus_cond_init(&reaper_cond, NULL);
        initialised = 1;
    }
    pl_mutex_lock(&attach_mutex);
    listener_list = NULL;
    pl_mutex_unlock(&attach_mutex);
    _pl_hostname_get(attach_local_host, sizeof attach_local_host);
}

int _pl_attach_new_process_params(void)
{
    return 0;
}

static void accept_attach_callback(void *arg, int fd);

/* Takes a listed listener off listener_list (attach_mutex held). */
static void listener_unlink(attach_listener_t *listener)
{
    attach_listener_t **slot = &listener_list;
    while (*slot && *slot != listener)
        slot = &(*slot)->next;
    if (*slot)
        *slot = listener->next;
}

int plait_allow_attach(unsigned short *port, char **host, plait_attach_callback_t callback,
                       void *user_arg)
{
    if (port == NULL || host == NULL || callback == NULL)
        return 2;
    attach_listener_t *listener;
    PL_MALLOC(listener, sizeof(attach_listener_t), "plait_allow_attach()", "attach_listener_t *",
              "listener");
    listener->context = _pl_context_current();
    listener->user_arg = user_arg;
    listener->callback = callback;
    /* Listed first: a request accepted at once finds its listener. */
    pl_mutex_lock(&attach_mutex);
    listener->port = *port;
    listener->next = listener_list;
    listener_list = listener;
    pl_mutex_unlock(&attach_mutex);
    int rc = plait_fd_create_listener(port, -1, accept_attach_callback, listener);
    if (rc != 0) {
        pl_mutex_lock(&attach_mutex);
        listener_unlink(listener);
        pl_mutex_unlock(&attach_mutex);
        free(listener);
        if (rc == EADDRINUSE)
            return 1;
        _pl_fatal("plait_allow_attach(): plait_fd_create_listener() failed, rc=%d\n", rc);
    }
    pl_mutex_lock(&attach_mutex);
    listener->port = *port;
    pl_mutex_unlock(&attach_mutex);
    *host = attach_local_host;
    return 0;
}

void plait_disallow_attach(unsigned short port)
{
    pl_mutex_lock(&attach_mutex);
    attach_listener_t *listener = listener_list;
    while (listener && listener->port != port)
        listener = listener->next;
    if (listener)
        listener_unlink(listener);
    pl_mutex_unlock(&attach_mutex);
    if (listener == NULL)
        return;
    /* Closing the listening socket drops its registration; an accept that
     * runs right now keeps its own copy of the record. */
    plait_fd_close_listener(port);
    free(listener);
}

/* ---- accepting side ---------------------------------------------------------------- */

static int int_size(int format)
{
    return plait_dc_sizeof_remote_table[format][PLAIT_DC_COLUMN_INT];
}

/* The two header steps of reading a message into buffer: step 0 the
 * format byte, step 1 the body's size.  Sets up the next read and answers
 * 0, or -1 for a header out of range. */
static int read_header_step(int step, plait_byte_t *buffer, int *format, int *size,
                            void **next_buf, size_t *next_size, size_t *next_wait)
{
    if (step == 0) {
        *format = buffer[0];
        if (*format >= PLAIT_DC_N_FORMATS)
            return -1;
        *next_size = *next_wait = (size_t)int_size(*format);
    } else {
        plait_byte_t *cursor = buffer;
        if (_pl_dc_get(PLAIT_DC_COLUMN_INT, &cursor, buffer + int_size(*format), size, 1,
                       *format) != 0 ||
            *size < 1 || *size > ATTACH_MAX_MESSAGE)
            return -1;
        *next_size = *next_wait = (size_t)*size;
    }
    *next_buf = buffer;
    return 0;
}

/* Shuts the sockets of the exchanges past their deadline, oldest first,
 * until none waits; then ends (attach_mutex is taken here). */
static void *attach_reaper(void *)
{
    pl_mutex_lock(&attach_mutex);
    while (pending_head) {
        accept_attach_state_t *state = pending_head;
        if (_pl_clock_now_ms() < state->deadline_ms) {
            _pl_cond_wait_until(&reaper_cond, &attach_mutex, state->deadline_ms);
            continue;
        }
        pending_head = state->next_pending;
        if (!pending_head)
            pending_tail = NULL;
        state->pending = 0;
        state->expired = 1;
        /* still open: its owner closes it only after taking it off the list */
        _pl_fd_cut(state->fd);
    }
    reaper_running = 0;
    pl_mutex_unlock(&attach_mutex);
    return NULL;
}

/* Enters a fresh exchange in the waiting list; starts the reaper when it
 * does not run. */
static void pending_add(accept_attach_state_t *state)
{
    pl_mutex_lock(&attach_mutex);
    state->deadline_ms = _pl_clock_now_ms() + ATTACH_REQUEST_MS;
    state->next_pending = NULL;
    state->pending = 1;
    if (pending_tail)
        pending_tail->next_pending = state;
    else
        pending_head = state;
    pending_tail = state;
    int start = !reaper_running;
    reaper_running = 1;
    globus_cond_signal(&reaper_cond);
    pl_mutex_unlock(&attach_mutex);
    globus_thread_t thread;
    if (start && globus_thread_create(&thread, NULL, attach_reaper, NULL) != 0) {
        pl_mutex_lock(&attach_mutex);
        reaper_running = 0; /* the next accept tries again */
        pl_mutex_unlock(&attach_mutex);
    }
}

/* Takes the exchange off the waiting list (its request is whole, or it
 * ends); answers 1 when the reaper cut it short. */
static int pending_remove(accept_attach_state_t *state)
{
    pl_mutex_lock(&attach_mutex);
    if (state->pending) {
        accept_attach_state_t **slot = &pending_head, *prev = NULL;
        while (*slot != state) {
            prev = *slot;
            slot = &(*slot)->next_pending;
        }
        *slot = state->next_pending;
        if (pending_tail == state)
            pending_tail = prev;
        state->pending = 0;
    }
    int expired = state->expired;
    pl_mutex_unlock(&attach_mutex);
    return expired;
}

static void accept_attach_failure(accept_attach_state_t *state)
{
    int expired = pending_remove(state);
    plait_fd_close(state->fd);
    free(state);
    /* a request that did not come in time is closed, not a fault */
    if (!expired && _pl_fault_detected(-5) != 0)
        _pl_fatal("accept_attach_failure(): Attachment attempt failed.\n");
}

static void accept_attach_write_callback(void *arg, int, void *, size_t)
{
    accept_attach_state_t *state = (accept_attach_state_t *)arg;
    plait_fd_close(state->fd);
    free(state);
}

static void accept_attach_write_error_callback(void *arg, int, void *, size_t, int)
{
    accept_attach_failure((accept_attach_state_t *)arg);
}

/* Calls the listener's callback in its context and sends the reply. */
static void accept_attach_reply(accept_attach_state_t *state)
{
    if (pending_remove(state)) {
        /* cut short as the last byte came: the socket is shut already */
        accept_attach_failure(state);
        return;
    }
    struct plait_startpoint_s startpoint;
    memset(&startpoint, 0, sizeof startpoint);
    plait_startpoint_set_null(&startpoint);
    plait_context_t *saved = _pl_context_current();
    _pl_context_set_current(state->listener.context);
    int code = state->listener.callback(state->listener.user_arg, state->url, &startpoint);
    _pl_context_set_current(saved);
    if (code == 0 && plait_startpoint_is_null(&startpoint))
        code = -12;
    int m = _pl_dc_native_size(PLAIT_DC_COLUMN_INT);
    if (code == 0) {
        m += plait_sizeof_startpoint(&startpoint, 1);
        if (1 + _pl_dc_native_size(PLAIT_DC_COLUMN_INT) + m > ATTACH_MAX_MESSAGE) {
            code = -10;
            m = _pl_dc_native_size(PLAIT_DC_COLUMN_INT);
        }
    }
    state->state = 3;
    plait_byte_t *cursor = state->buffer;
    *cursor++ = PLAIT_DC_FORMAT_BE_LONG32;
    _pl_dc_put(PLAIT_DC_COLUMN_INT, &cursor, &m, 1);
    _pl_dc_put(PLAIT_DC_COLUMN_INT, &cursor, &code, 1);
    if (code == 0)
        plait_user_put_startpoint_transfer(&cursor, &startpoint, 1);
    else if (!plait_startpoint_is_null(&startpoint))
        plait_startpoint_destroy(&startpoint);
    size_t size = (size_t)(cursor - state->buffer);
    if (plait_fd_register_for_write(state->fd, state->buffer, size, accept_attach_write_callback,
                                    accept_attach_write_error_callback, state) != 0)
        accept_attach_failure(state);
}

static void accept_attach_read_callback(void *arg, int, void *, size_t, void **next_buf,
                                        size_t *next_size, size_t *next_wait)
{
    accept_attach_state_t *state = (accept_attach_state_t *)arg;
    plait_byte_t *cursor = state->buffer;
    switch (state->state) {
    case 0:
    case 1:
        if (read_header_step(state->state, state->buffer, &state->format, &state->size, next_buf,
                             next_size, next_wait) != 0)
            break;
        state->state++;
        return;
    case 2: {
        const plait_byte_t *end = state->buffer + state->size;
        if (_pl_dc_get(PLAIT_DC_COLUMN_INT, &cursor, end, &state->url_length, 1,
                       state->format) != 0 ||
            state->url_length < 1 || state->url_length >= ATTACH_MAX_MESSAGE ||
            state->url_length >= state->size)
            break;
        /* The characters must lie inside the received body (the get is
         * bounded by it). */
        if (_pl_dc_get(PLAIT_DC_COLUMN_CHAR, &cursor, end, state->url, state->url_length,
                       state->format) != 0)
            break;
        state->url[state->url_length] = '\0';
        accept_attach_reply(state);
        return;
    }
    default:
        break;
    }
    accept_attach_failure(state);
}

static void accept_attach_error_callback(void *arg, int, void *, size_t, int)
{
    accept_attach_failure((accept_attach_state_t *)arg);
}

static void accept_attach_callback(void *arg, int fd)
{
    accept_attach_state_t *state;
    PL_MALLOC(state, sizeof(accept_attach_state_t), "accept_attach_callback()",
              "accept_attach_state_t *", "state");
    memset(state, 0, sizeof *state);
    state->fd = fd;
    state->state = 0;
    /* The listener may have been disallowed meanwhile: copy it only while
     * it is still listed. */
    int listed = 0;
    pl_mutex_lock(&attach_mutex);
    for (attach_listener_t *l = listener_list; l; l = l->next) {
        if (l == (attach_listener_t *)arg) {
            state->listener = *l;
            listed = 1;
        }
    }
    pl_mutex_unlock(&attach_mutex);
    if (!listed) {
        plait_fd_close(fd);
        free(state);
        return;
    }
    pending_add(state);
    if (plait_fd_register_for_read(fd, state->buffer, 1, 1, accept_attach_read_callback,
                                   accept_attach_error_callback, state) != 0)
        accept_attach_failure(state);
}

/* ---- attaching side ------------------------------------------------------------------ */

static void attach_release(attach_state_t *state)
{
    pl_mutex_lock(&state->mutex);
    int last = --state->refs == 0;
    pl_mutex_unlock(&state->mutex);
    if (!last)
        return;
    if (!plait_startpoint_is_null(&state->startpoint))
        plait_startpoint_destroy(&state->startpoint);
    globus_cond_destroy(&state->cond);
    pl_mutex_destroy(&state->mutex);
    free(state);
}

/* Ends the exchange (handler thread); closes the socket when the caller
 * has given up waiting. */
static void attach_end(attach_state_t *state, int result)
{
    pl_mutex_lock(&state->mutex);
    state->result = result;
    state->done = 1;
    int abandoned = state->abandoned;
    globus_cond_signal(&state->cond);
    pl_mutex_unlock(&state->mutex);
    if (abandoned)
        plait_fd_close(state->fd);
    attach_release(state);
}

static void attach_read_callback(void *arg, int, void *, size_t, void **next_buf,
                                 size_t *next_size, size_t *next_wait)
{
    attach_state_t *state = (attach_state_t *)arg;
    plait_byte_t *cursor = state->buffer;
    switch (state->state) {
    case 1:
    case 2:
        if (read_header_step(state->state - 1, state->buffer, &state->format, &state->size,
                             next_buf, next_size, next_wait) != 0)
            break;
        state->state++;
        return;
    case 3: {
        const plait_byte_t *end = state->buffer + state->size;
        int code = 0;
        if (_pl_dc_get(PLAIT_DC_COLUMN_INT, &cursor, end, &code, 1, state->format) != 0)
            break;
        /* An accepted attach must carry a usable startpoint. */
        if (code == 0 &&
            (_pl_startpoint_get_bounded(&cursor, end, &state->startpoint, 1, state->format) != 0 ||
             plait_startpoint_is_null(&state->startpoint))) {
            if (!plait_startpoint_is_null(&state->startpoint))
                plait_startpoint_destroy(&state->startpoint);
            break;
        }
        attach_end(state, code);
        return;
    }
    default:
        break;
    }
    attach_end(state, -7);
}

static void attach_read_error_callback(void *arg, int, void *, size_t, int)
{
    attach_end((attach_state_t *)arg, -7);
}

static void attach_write_callback(void *arg, int fd, void *, size_t)
{
    attach_state_t *state = (attach_state_t *)arg;
    state->state = 1;
    if (plait_fd_register_for_read(fd, state->buffer, 1, 1, attach_read_callback,
                                   attach_read_error_callback, state) != 0)
        attach_end(state, -7);
}

static void attach_write_error_callback(void *arg, int, void *, size_t, int)
{
    attach_end((attach_state_t *)arg, -7);
}

int plait_attach(char *url, struct plait_startpoint_s *startpoint)
{
    char *host = NULL;
    unsigned short port = 0;
    if (startpoint == NULL || plait_split_url(url, &host, &port, NULL) != 0)
        return -9;
    int fd = -1;
    int rc = plait_fd_connect(host, port, &fd);
    plait_split_url_free(host, NULL);
    if (rc != 0)
        return -6;
    int url_length = (int)strlen(url);
    int isize = _pl_dc_native_size(PLAIT_DC_COLUMN_INT);
    long request_size = 1L + isize + isize + url_length;
    if (request_size > ATTACH_MAX_MESSAGE) {
        plait_fd_close(fd);
        return -9;
    }
    attach_state_t *state;
    PL_MALLOC(state, sizeof(attach_state_t), "plait_attach()", "attach_state_t *", "state");
    memset(state, 0, sizeof *state);
    plait_startpoint_set_null(&state->startpoint);
    state->fd = fd;
    state->refs = 2;
    state->request_size = (int)request_size;
    plait_byte_t *cursor = state->buffer;
    *cursor++ = PLAIT_DC_FORMAT_BE_LONG32;
    int m = isize + url_length;
    _pl_dc_put(PLAIT_DC_COLUMN_INT, &cursor, &m, 1);
    _pl_dc_put(PLAIT_DC_COLUMN_INT, &cursor, &url_length, 1);
    _pl_dc_put(PLAIT_DC_COLUMN_CHAR, &cursor, url, url_length);
    pl_mutex_init(&state->mutex, PL_RANK_ATTACH_WAIT, "attach wait");
    globus_cond_init(&state->cond, NULL);

    if (plait_fd_register_for_write(fd, state->buffer, (size_t)request_size, attach_write_callback,
                                    attach_write_error_callback, state) != 0) {
        state->done = 1;
        state->result = -7;
        state->refs = 1;
    }
    /* Bounded: past the limit the socket is shut down, which ends the
     * exchange with an error on the handler thread. */
    pl_mutex_lock(&state->mutex);
    _pl_wait_transfer(&state->cond, &state->mutex, &state->done, fd);
    int result = state->done ? state->result : -7;
    if (state->done && result == 0) {
        *startpoint = state->startpoint;
        plait_startpoint_set_null(&state->startpoint);
    }
    int finished = state->done;
    /* Not ended even after the socket was shut: the handler thread has
     * not served it.  Its end closes the socket; closing it here could
     * hand its number to another connection under a callback in flight. */
    state->abandoned = !finished;
    pl_mutex_unlock(&state->mutex);
    if (finished)
        plait_fd_close(fd);
    attach_release(state);
    return result;
}
