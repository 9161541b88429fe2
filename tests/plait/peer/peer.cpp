/*
 * plait_peer: a second runtime process for the TCP and attach tests.
 *
 * Opens an attach listener on a free port (every attach gets a startpoint
 * to its endpoint), prints "listening <port>", and serves until its
 * standard input ends.  Handler 0 reads an int and a reply startpoint,
 * prints "got <int>" and sends the int plus one to handler 0 of the reply
 * startpoint.  Faults are printed as "fault <code>" and survived.
 */
#include "plait.h"
#include "plait_lockrank.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static struct plait_endpoint_s endpoint;

static int on_fault(void *, int code)
{
    printf("fault %d\n", code);
    fflush(stdout);
    return 0;
}

static int approve(void *, char *url, struct plait_startpoint_s *startpoint)
{
    printf("attach %s\n", url);
    fflush(stdout);
    return plait_startpoint_bind(startpoint, &endpoint);
}

static void echo_handler(struct plait_endpoint_s *, plait_buffer_t *buffer, int called_inline)
{
    int value = 0;
    struct plait_startpoint_s reply;
    memset(&reply, 0, sizeof reply);
    plait_get_int(buffer, &value, 1);
    if (plait_get_startpoint(buffer, &reply, 1) != 0) {
        printf("bad startpoint\n");
        fflush(stdout);
        return;
    }
    printf("got %d\n", value);
    fflush(stdout);
    int answer = value + 1;
    plait_buffer_t out;
    plait_buffer_init(&out, plait_sizeof_int(1), 0);
    plait_put_int(&out, &answer, 1);
    int rc = plait_send_rsr(&out, &reply, 0, 1, called_inline);
    if (rc != 0 || plait_startpoint_test(&reply) != 0) {
        printf("send failed %d %d\n", rc, plait_startpoint_test(&reply));
        fflush(stdout);
    }
    plait_startpoint_destroy(&reply);
}

static plait_handler_entry_t handlers[] = {
    {PLAIT_HANDLER_NON_THREADED, echo_handler},
};

int main(void)
{
    signal(SIGPIPE, SIG_IGN);
    plait_lockrank_check_on(); /* as the test binaries do */
    if (plait_threads_init() != 0 || globus_module_activate(&plait_module) != GLOBUS_SUCCESS) {
        fprintf(stderr, "activation failed\n");
        return 1;
    }
    plait_enable_fault_tolerance(on_fault, NULL);
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    plait_endpointattr_set_handler_table(&attr, handlers, 1);
    if (plait_endpoint_init(&endpoint, &attr) != 0) {
        fprintf(stderr, "no endpoint\n");
        return 1;
    }
    unsigned short port = 0;
    char *host = NULL;
    if (plait_allow_attach(&port, &host, approve, NULL) != 0) {
        fprintf(stderr, "no listener\n");
        return 1;
    }
    printf("listening %u\n", (unsigned)port);
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    globus_module_deactivate(&plait_module);
    printf("done\n");
    fflush(stdout);
    return 0;
}
