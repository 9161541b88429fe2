/*
 * plait_ez.cpp: remote calls described by format strings (plait_ez.h).
 *
 * One parser walks a format in three modes: packing items into a buffer
 * from the argument list, unpacking them from a received buffer into the
 * caller's pointers (from the argument list, or from the pointers recorded
 * at the start of a call), and recording a call's reply pointers.
 */
#include "plait_ez.h"

#include "qorl_lock.h"
#include "qorl_process.h"
#include "qorl_time.h"
#include "qorl_wire.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// PACK reads values from the argument list into a buffer, UNPACK writes a received buffer through
// pointers, and RECORD only stores pointers in a node list for a later UNPACK.
enum { MODE_PACK = 0, MODE_UNPACK = 1, MODE_RECORD = 2 };

/* Growth increment of a buffer while packing. */
const int PACK_INCREMENT = 1000;
/* Data room of the buffer of a one-sided message. */
const int ONE_SIDED_SIZE = 1000;

/* The element types of the format language. */
enum ez_type_t {
    // Returned for an unknown or truncated type; format_parser then reports a format error.
    EZ_INVALID,
    EZ_INT,
    EZ_U_INT,
    EZ_SHORT,
    EZ_U_SHORT,
    EZ_LONG,
    EZ_U_LONG,
    EZ_DOUBLE,
    EZ_FLOAT,
    EZ_CHAR,
    EZ_BYTE,
    EZ_STARTPOINT,
};

/* Reads the type at *pos (one or two characters) and moves past it. */
ez_type_t parseType(const char *format, int *pos)
{
    // Examples: "ld" gives EZ_LONG, "lf" EZ_DOUBLE, "hf" EZ_INVALID; pos moves past both
    // characters even when the pair is invalid, but never past a terminating NUL.
    char c = format[*pos];
    if (c == '\0')
        return EZ_INVALID;
    (*pos)++;
    switch (c) {
    case 'd':
    case 'i':
        return EZ_INT;
    case 'u':
        return EZ_U_INT;
    case 'f':
        return EZ_FLOAT;
    case 'c':
        return EZ_CHAR;
    case 'b':
        return EZ_BYTE;
    case 'p':
        return EZ_STARTPOINT;
    case 'h':
    case 'l': {
        char second = format[*pos];
        if (second == '\0')
            return EZ_INVALID;
        (*pos)++;
        if (second == 'd' || second == 'i')
            return c == 'h' ? EZ_SHORT : EZ_LONG;
        if (second == 'u')
            return c == 'h' ? EZ_U_SHORT : EZ_U_LONG;
        if (second == 'f' && c == 'l')
            return EZ_DOUBLE;
        return EZ_INVALID;
    }
    default:
        return EZ_INVALID;
    }
}

/* Size of one element in this process's memory. */
size_t nativeSize(ez_type_t type)
{
    // Used to size the storage a %V item allocates; 0 for an invalid type.
    switch (type) {
    case EZ_INT:
        return sizeof(int);
    case EZ_U_INT:
        return sizeof(unsigned int);
    case EZ_SHORT:
        return sizeof(short);
    case EZ_U_SHORT:
        return sizeof(unsigned short);
    case EZ_LONG:
        return sizeof(long);
    case EZ_U_LONG:
        return sizeof(unsigned long);
    case EZ_DOUBLE:
        return sizeof(double);
    case EZ_FLOAT:
        return sizeof(float);
    case EZ_CHAR:
        return sizeof(char);
    case EZ_BYTE:
        return sizeof(plait_byte_t);
    case EZ_STARTPOINT:
        return sizeof(struct plait_startpoint_s);
    default:
        return 0;
    }
}

/* Size of one element on the wire in the sender's format; startpoints vary,
 * and each takes at least one byte. */
long wireSize(ez_type_t type, int format)
{
    // The size comes from the table row of the sender's format, so a count check uses the remote
    // width rather than the local one.
    int column;
    switch (type) {
    case EZ_INT:
        column = PLAIT_DC_COLUMN_INT;
        break;
    case EZ_U_INT:
        column = PLAIT_DC_COLUMN_U_INT;
        break;
    case EZ_SHORT:
        column = PLAIT_DC_COLUMN_SHORT;
        break;
    case EZ_U_SHORT:
        column = PLAIT_DC_COLUMN_U_SHORT;
        break;
    case EZ_LONG:
        column = PLAIT_DC_COLUMN_LONG;
        break;
    case EZ_U_LONG:
        column = PLAIT_DC_COLUMN_U_LONG;
        break;
    case EZ_DOUBLE:
        column = PLAIT_DC_COLUMN_DOUBLE;
        break;
    case EZ_FLOAT:
        column = PLAIT_DC_COLUMN_FLOAT;
        break;
    case EZ_CHAR:
        column = PLAIT_DC_COLUMN_CHAR;
        break;
    case EZ_BYTE:
        column = PLAIT_DC_COLUMN_BYTE;
        break;
    default:
        return 1;
    }
    return plait_dc_sizeof_remote_table[format][column];
}

/* Bytes that count elements take in this host's format. */
int packedSize(ez_type_t type, void *data, int count)
{
    // plait_sizeof_startpoint alone takes the items themselves, so data is passed through only for
    // it.
    switch (type) {
    case EZ_INT:
        return plait_sizeof_int(count);
    case EZ_U_INT:
        return plait_sizeof_u_int(count);
    case EZ_SHORT:
        return plait_sizeof_short(count);
    case EZ_U_SHORT:
        return plait_sizeof_u_short(count);
    case EZ_LONG:
        return plait_sizeof_long(count);
    case EZ_U_LONG:
        return plait_sizeof_u_long(count);
    case EZ_DOUBLE:
        return plait_sizeof_double(count);
    case EZ_FLOAT:
        return plait_sizeof_float(count);
    case EZ_CHAR:
        return plait_sizeof_char(count);
    case EZ_BYTE:
        return plait_sizeof_byte(count);
    case EZ_STARTPOINT:
        return plait_sizeof_startpoint((struct plait_startpoint_s *)data, count);
    default:
        return 0;
    }
}

// Callers make room by packedSize first, so the puts below have space.
void putItems(plait_buffer_t *buffer, ez_type_t type, void *data, int count)
{
    switch (type) {
    case EZ_INT:
        plait_put_int(buffer, (int *)data, count);
        break;
    case EZ_U_INT:
        plait_put_u_int(buffer, (unsigned int *)data, count);
        break;
    case EZ_SHORT:
        plait_put_short(buffer, (short *)data, count);
        break;
    case EZ_U_SHORT:
        plait_put_u_short(buffer, (unsigned short *)data, count);
        break;
    case EZ_LONG:
        plait_put_long(buffer, (long *)data, count);
        break;
    case EZ_U_LONG:
        plait_put_u_long(buffer, (unsigned long *)data, count);
        break;
    case EZ_DOUBLE:
        plait_put_double(buffer, (double *)data, count);
        break;
    case EZ_FLOAT:
        plait_put_float(buffer, (float *)data, count);
        break;
    case EZ_CHAR:
        plait_put_char(buffer, (char *)data, count);
        break;
    case EZ_BYTE:
        plait_put_byte(buffer, (plait_byte_t *)data, count);
        break;
    case EZ_STARTPOINT:
        plait_put_startpoint_transfer(buffer, (struct plait_startpoint_s *)data, count);
        break;
    default:
        break;
    }
}

/* Gets count elements; false when a startpoint could not be read. */
bool getItems(plait_buffer_t *buffer, ez_type_t type, void *data, int count)
{
    switch (type) {
    case EZ_INT:
        plait_get_int(buffer, (int *)data, count);
        break;
    case EZ_U_INT:
        plait_get_u_int(buffer, (unsigned int *)data, count);
        break;
    case EZ_SHORT:
        plait_get_short(buffer, (short *)data, count);
        break;
    case EZ_U_SHORT:
        plait_get_u_short(buffer, (unsigned short *)data, count);
        break;
    case EZ_LONG:
        plait_get_long(buffer, (long *)data, count);
        break;
    case EZ_U_LONG:
        plait_get_u_long(buffer, (unsigned long *)data, count);
        break;
    case EZ_DOUBLE:
        plait_get_double(buffer, (double *)data, count);
        break;
    case EZ_FLOAT:
        plait_get_float(buffer, (float *)data, count);
        break;
    case EZ_CHAR:
        plait_get_char(buffer, (char *)data, count);
        break;
    case EZ_BYTE:
        plait_get_byte(buffer, (plait_byte_t *)data, count);
        break;
    case EZ_STARTPOINT: {
        /* A refused startpoint leaves the ones after it null; the ones read
         * before it are given back, so a refused item holds nothing. */
        struct plait_startpoint_s *sps = (struct plait_startpoint_s *)data;
        if (plait_get_startpoint(buffer, sps, count) == 0)
            return true;
        for (int i = 0; i < count; i++)
            plait_startpoint_destroy(&sps[i]);
        return false;
    }
    default:
        break;
    }
    return true;
}

bool isBlank(char c)
{
    return isspace((unsigned char)c) != 0;
}

void skipBlanks(const char *format, int *pos)
{
    while (isBlank(format[*pos]))
        (*pos)++;
}

/* The elements left to read in a received buffer and their format; -1
 * bytes for a buffer with no message. */
struct unread_t {
    long bytes;
    int format;
};

unread_t unreadOf(plait_buffer_t *buffer)
{
    // Starts as no message in this host's format; any failure of plait_buffer_unread also yields
    // -1.
    unread_t u = {-1, PLAIT_DC_FORMAT_MINE};
    if (plait_buffer_unread(buffer, &u.bytes, &u.format) != 0)
        u.bytes = -1;
    return u;
}

/* count elements of type fit in the received bytes. */
bool fitsUnread(plait_buffer_t *buffer, ez_type_t type, long count)
{
    unread_t u = unreadOf(buffer);
    // Dividing instead of multiplying keeps a large count from overflowing; e.g. 10 bytes of
    // 4-byte ints allow 2, and for a startpoint, whose wire size is 1, only count <= bytes is
    // checked.
    return u.bytes >= 0 && count <= u.bytes / wireSize(type, u.format);
}

} // namespace

/* Reads a decimal count at *pos and moves past its digits. */
static int parse_num(const char *format, int *pos)
{
    // Only the first 15 digits are kept for atoi; pos still moves past all of them.
    int start = *pos;
    while (isdigit((unsigned char)format[*pos]))
        (*pos)++;
    char digits[16];
    int n = *pos - start;
    if (n > (int)sizeof(digits) - 1)
        n = (int)sizeof(digits) - 1;
    memcpy(digits, format + start, (size_t)n);
    digits[n] = '\0';
    return atoi(digits);
}

/* The next pointer: the cursor's (advancing it) while there is a cursor,
 * else the next argument. */
static void *find_next_argp(s_node_t **cursor, va_list *args)
{
    // The recorded list serves the reply handler, which passes no argument list, so running past
    // its end yields NULL.
    if (*cursor) {
        void *p = (*cursor)->pointer;
        *cursor = (*cursor)->next;
        return p;
    }
    return args ? va_arg(*args, void *) : NULL;
}

/* Appends an empty node after the cursor's and moves the cursor to it. */
static void advance_node(s_node_t **cursor)
{
    // The new node belongs to the list that the handle's reply_ptrs heads and is freed by
    // plait_ez_destroy_rpchandle.
    s_node_t *node = new s_node_t;
    node->pointer = NULL;
    node->next = NULL;
    (*cursor)->next = node;
    *cursor = node;
}

/* Walks format in mode (pack, unpack, record).  recorded: in unpack mode the
 * pointers to fill when not null; in record mode the node to record into. */
static int format_parser(plait_buffer_t *buffer, const char *format, int mode, s_node_t *recorded,
                         va_list *args)
{
    // Each item is optional blanks, '%', an optional count (digits, v or V) and a type, e.g. "%d
    // %5c %vd %Vc"; the walk stops at the format's end or at a character other than '%'.
    int result = PLAIT_EZ_OK;
    s_node_t *cursor = recorded;
    int pos = 0;
    for (;;) {
        skipBlanks(format, &pos);
        if (format[pos] == '\0')
            return result;
        if (format[pos] != '%')
            return PLAIT_EZ_FORMAT_ERROR;
        pos++;
        skipBlanks(format, &pos);

        int count = 1;
        char counted = '\0';
        int *countTarget = NULL;
        // A literal count is fixed and is not sent; v and V counts travel on the wire ahead of
        // their items.
        if (isdigit((unsigned char)format[pos])) {
            count = parse_num(format, &pos);
        } else if (format[pos] == 'v' || format[pos] == 'V') {
            counted = format[pos++];
            if (mode == MODE_PACK) {
                // The count is an int argument before the data pointer; a negative one is not
                // written and fails the check below.
                count = va_arg(*args, int);
                if (count >= 0) {
                    plait_check_buffer_size(buffer, plait_sizeof_int(1), PACK_INCREMENT, 0, 0);
                    plait_put_int(buffer, &count, 1);
                }
            } else if (mode == MODE_UNPACK) {
                // Unpack takes a pointer for the count first: for v it holds the target's capacity
                // and gets the received count back.
                countTarget = (int *)find_next_argp(&cursor, args);
                if (!fitsUnread(buffer, EZ_INT, 1))
                    return PLAIT_EZ_BAD_COUNT;
                plait_get_int(buffer, &count, 1);
            } else if (mode == MODE_RECORD) {
                // Record keeps the count pointer in its own node ahead of the data pointer's, the
                // order in which unpack will take them.
                cursor->pointer = va_arg(*args, void *);
                advance_node(&cursor);
            }
        }
        skipBlanks(format, &pos);
        if (count < 0 && !(mode == MODE_RECORD && counted))
            return PLAIT_EZ_BAD_COUNT;

        ez_type_t type = parseType(format, &pos);
        if (type == EZ_INVALID) {
            // The walk goes on past an unknown type, so this error is only returned when the
            // format ends, unless a later item fails first.
            result = PLAIT_EZ_FORMAT_ERROR;
        } else if (mode == MODE_PACK) {
            void *data = va_arg(*args, void *);
            // Makes room for the item's packed size, with PACK_INCREMENT passed as the growth
            // step, before putting.
            plait_check_buffer_size(buffer, packedSize(type, data, count), PACK_INCREMENT, 0, 0);
            putItems(buffer, type, data, count);
        } else if (mode == MODE_UNPACK) {
            void *target = find_next_argp(&cursor, args);
            // A null target is allowed only for zero items, and the count must fit the bytes
            // actually received.
            if (!fitsUnread(buffer, type, count) || (!target && count > 0))
                return PLAIT_EZ_BAD_COUNT;
            // For V the target is a pointer to a pointer that receives fresh storage from calloc,
            // which the caller then owns.
            if (counted == 'V') {
                if (!target)
                    return PLAIT_EZ_BAD_COUNT;
                // chars get one extra zeroed element so the text is terminated; e.g. 5 chars
                // allocate 6 bytes, and a count of 0 still allocates one element.
                size_t n = (size_t)count + (type == EZ_CHAR ? 1 : 0);
                void *storage = calloc(n ? n : 1, nativeSize(type));
                if (!storage)
                    return PLAIT_EZ_BAD_COUNT;
                if (!getItems(buffer, type, storage, count)) {
                    free(storage);
                    return PLAIT_EZ_BAD_COUNT;
                }
                *(void **)target = storage;
            } else {
                if (counted == 'v') {
                    // v receives into a caller array whose capacity is the value the count pointer
                    // held on entry; a missing count pointer means capacity 0.
                    int capacity = countTarget ? *countTarget : 0;
                    if (count > capacity)
                        return PLAIT_EZ_BAD_COUNT;
                }
                if (count > 0 && !getItems(buffer, type, target, count))
                    return PLAIT_EZ_BAD_COUNT;
            }
            // After success the count pointer holds the number actually received.
            if (counted && countTarget)
                *countTarget = count;
        } else if (mode == MODE_RECORD) {
            cursor->pointer = va_arg(*args, void *);
        }
        // In record mode every item ends with a fresh empty node, so the list always has a spare
        // node at its tail.
        if (mode == MODE_RECORD)
            advance_node(&cursor);
    }
}

/* ---- one-sided messages -------------------------------------------------- */

int plait_ez_rpc_1sided(struct plait_startpoint_s *startpoint, int handler_id, int flag,
                        const char *format, ...)
{
    plait_buffer_t buffer;
    // ONE_SIDED_SIZE is only a starting size; packing grows the buffer as items need.
    plait_buffer_init(&buffer, ONE_SIDED_SIZE, 0);
    va_list args;
    va_start(args, format);
    int result = format_parser(&buffer, format, MODE_PACK, NULL, &args);
    va_end(args);
    // On a packing error the buffer is destroyed here and nothing is sent.
    if (result != PLAIT_EZ_OK) {
        plait_buffer_destroy(&buffer);
        return result;
    }
    plait_send_rsr(&buffer, startpoint, handler_id, 1, flag);
    return result;
}

// Pass one pointer per item in format order, and for v or V a count pointer before it.
int plait_ez_rpc_unpack_1sided(plait_buffer_t *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = format_parser(buffer, format, MODE_UNPACK, NULL, &args);
    va_end(args);
    return result;
}

/* ---- calls with a reply -------------------------------------------------- */

plait_handler_entry_t plait_ez_handlers[1] = {
    {PLAIT_HANDLER_NON_THREADED, plait_ez_rpc_reply_handler},
};

/* Makes the handle's reply endpoint; false (with the message) when it
 * cannot be set up. */
static bool init_endpt(plait_ez_rpchandle_t *handle)
{
    // The endpoint gets the single-entry reply handler table and a TCP protocol.
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    plait_endpointattr_set_handler_table(&attr, plait_ez_handlers, 1);
    if (plait_endpointattr_set_protocol(&attr, PLAIT_PROTO_TYPE_TCP, NULL, 0) != 0) {
        printf("Unable to set reliable protocol for RPC\n");
        fflush(stdout);
        plait_endpointattr_destroy(&attr);
        return false;
    }
    int rc = plait_endpoint_init(&handle->endpoint, &attr);
    plait_endpointattr_destroy(&attr);
    if (rc != 0)
        return false;
    // The handle becomes the endpoint's user pointer so plait_ez_rpc_reply_handler can find it;
    // endpoint_made lets destroy skip an endpoint never made.
    handle->endpoint_made = 1;
    plait_endpoint_set_user_pointer(&handle->endpoint, handle);
    return true;
}

static int rpc_general(struct plait_startpoint_s *startpoint, int handler_id,
                       plait_ez_rpchandle_t *handle, int flag, const char *format, va_list *args)
{
    // Every field is set before any step can fail, so plait_ez_destroy_rpchandle works on the
    // handle whatever this returns.
    globus_mutex_init(&handle->mutex, NULL);
    globus_cond_init(&handle->cond, NULL);
    handle->done = 0;
    handle->reply_format = NULL;
    handle->reply_ptrs = NULL;
    handle->endpoint_made = 0;
    handle->abandoned = 0;

    // A failed endpoint is reported as PLAIT_EZ_FORMAT_ERROR.
    if (!init_endpt(handle))
        return PLAIT_EZ_FORMAT_ERROR;

    // The message begins with a startpoint to this handle's endpoint, which plait_ez_rpc_unpack
    // reads before the items.
    struct plait_startpoint_s reply;
    plait_startpoint_bind(&reply, &handle->endpoint);
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, plait_sizeof_startpoint(&reply, 1), 0);
    plait_put_startpoint_transfer(&buffer, &reply, 1);

    int result = format_parser(&buffer, format, MODE_PACK, NULL, args);
    if (result == PLAIT_EZ_OK) {
        // After the request items the arguments hold the reply format, then pointers for the reply
        // items in record order; e.g. plait_ez_rpc(sp, 3, 0, "%d", &x, "%vd", &n, y) sends x, then
        // records &n and y. Only the format pointer is kept, so the string must outlive the reply.
        handle->reply_format = va_arg(*args, char *);
        handle->reply_ptrs = new s_node_t{NULL, NULL};
        result = format_parser(NULL, handle->reply_format, MODE_RECORD, handle->reply_ptrs, args);
    }
    if (result != PLAIT_EZ_OK) {
        plait_buffer_destroy(&buffer);
        return result;
    }
    /* A send that fails is the caller's startpoint test's to find; a wait on
     * the handle ends at once, since no reply can come. */
    if (plait_send_rsr(&buffer, startpoint, handler_id, 1, flag) != 0) {
        globus_mutex_lock(&handle->mutex);
        handle->abandoned = 1;
        globus_mutex_unlock(&handle->mutex);
    }
    return PLAIT_EZ_OK;
}

// Returns once the request is sent; the caller then waits or probes and must destroy the handle.
int plait_ez_asynch(struct plait_startpoint_s *startpoint, int handler_id,
                    plait_ez_rpchandle_t *handle, int flag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = rpc_general(startpoint, handler_id, handle, flag, format, &args);
    va_end(args);
    return result;
}

int plait_ez_rpc(struct plait_startpoint_s *startpoint, int handler_id, int flag,
                 const char *format, ...)
{
    plait_ez_rpchandle_t handle;
    va_list args;
    va_start(args, format);
    int result = rpc_general(startpoint, handler_id, &handle, flag, format, &args);
    va_end(args);
    // A startpoint that fails its test skips the wait; either failure gives -1.
    if (result == PLAIT_EZ_OK &&
        (plait_startpoint_test(startpoint) != 0 || plait_ez_rpc_wait(&handle) != 0))
        result = -1;
    // Runs on every path, since rpc_general leaves the handle destroyable even when it fails.
    plait_ez_destroy_rpchandle(&handle);
    return result;
}

int plait_ez_rpc_unpack(plait_buffer_t *buffer, struct plait_startpoint_s *reply,
                        const char *format, ...)
{
    // Setting reply null first means a read that fails before filling it leaves a null startpoint.
    plait_startpoint_set_null(reply);
    if (plait_get_startpoint(buffer, reply, 1) != 0) {
        /* One no module reaches is read, not null: give it back. */
        plait_startpoint_destroy(reply);
        plait_startpoint_set_null(reply);
        return PLAIT_EZ_BAD_COUNT;
    }
    qorlCopyLocally(reply);
    va_list args;
    va_start(args, format);
    // The remaining items follow the reply startpoint; arguments are given as for
    // plait_ez_rpc_unpack_1sided.
    int result = format_parser(buffer, format, MODE_UNPACK, NULL, &args);
    va_end(args);
    return result;
}

void plait_ez_rpc_reply_handler(struct plait_endpoint_s *endpoint, plait_buffer_t *buffer,
                                int /*called_inline*/)
{
    // The user pointer is the handle set by init_endpt.
    plait_ez_rpchandle_t *handle = (plait_ez_rpchandle_t *)plait_endpoint_get_user_pointer(endpoint);
    if (!handle)
        return;
    globus_mutex_lock(&handle->mutex);
    // Only the first reply is unpacked, and none once the caller has given up; because abandoned
    // is set under this mutex, the caller's pointers are never written after a timeout, abandon or
    // destroy.
    if (!handle->done && !handle->abandoned) {
        // The unpack result is not checked: done is set even when items could not be read.
        format_parser(buffer, handle->reply_format, MODE_UNPACK, handle->reply_ptrs, NULL);
        handle->done = 1;
        globus_cond_broadcast(&handle->cond);
    }
    globus_mutex_unlock(&handle->mutex);
}

int plait_ez_rpc_wait_for(plait_ez_rpchandle_t *handle, long limit_ms)
{
    globus_mutex_lock(&handle->mutex);
    // Inside an active inline handler scope, a call with no reply yet gives up at once instead of
    // blocking.
    if (!handle->done && qorlInlineHandlerScope::active())
        handle->abandoned = 1;
    // Example: a limit of 2500 ms waits in slices of 1000, 1000 and about 500 ms.
    long deadline = qorlMonotonicMs() + limit_ms;
    while (!handle->done && !handle->abandoned) {
        long left = deadline - qorlMonotonicMs();
        if (left <= 0) {
            // Marking the handle abandoned on timeout makes a late reply be ignored.
            handle->abandoned = 1;
            break;
        }
        /* The condition measures real time: wait in slices so that a step of
         * the wall clock cannot stretch the monotonic limit. */
        qorlCondWaitMs(&handle->cond, &handle->mutex, left > 1000 ? 1000 : left);
    }
    int done = handle->done;
    globus_mutex_unlock(&handle->mutex);
    // 0 only when the reply was unpacked; -1 on timeout, abandon or a failed send.
    return done ? 0 : -1;
}

// Waiters wake from the broadcast, see abandoned and return -1.
void plait_ez_rpc_abandon(plait_ez_rpchandle_t *handle)
{
    globus_mutex_lock(&handle->mutex);
    handle->abandoned = 1;
    globus_cond_broadcast(&handle->cond);
    globus_mutex_unlock(&handle->mutex);
}

int plait_ez_rpc_wait(plait_ez_rpchandle_t *handle)
{
    return plait_ez_rpc_wait_for(handle, PLAIT_EZ_REPLY_WAIT_MS);
}

// Copies done from the handle passed by value; always returns 0.
int plait_ez_rpc_probe(plait_ez_rpchandle_t handle, int *done)
{
    *done = handle.done;
    return 0;
}

int plait_ez_destroy_rpchandle(plait_ez_rpchandle_t *handle)
{
    // Abandoning first under the mutex stops a reply that arrives during teardown from writing
    // through the recorded pointers.
    globus_mutex_lock(&handle->mutex);
    handle->abandoned = 1;
    globus_mutex_unlock(&handle->mutex);
    if (handle->endpoint_made) {
        plait_endpoint_destroy(&handle->endpoint);
        handle->endpoint_made = 0;
    }
    // Frees the whole recorded list, including its empty tail node.
    s_node_t *node = handle->reply_ptrs;
    while (node) {
        s_node_t *next = node->next;
        delete node;
        node = next;
    }
    handle->reply_ptrs = NULL;
    globus_mutex_destroy(&handle->mutex);
    globus_cond_destroy(&handle->cond);
    return 0;
}
