/*
 * plait_udp_peer: a runtime process with UDP endpoints for the UDP tests.
 *
 *   echo                  a unicast endpoint; prints "sp <hex>" (its
 *                         startpoint's transfer form, format byte first).
 *                         Handler 0 reads an int n, n bytes and a reply
 *                         startpoint, prints "got <n>" and sends n and the
 *                         bytes back to handler 0 of the reply startpoint.
 *   member GROUP PORT     an endpoint on the group; prints "ready", then
 *                         "got <v>" for every int that arrives.
 *   sender GROUP PORT COUNT TTL...   one endpoint on the group per TTL;
 *                         prints "ready", waits for a line, sends COUNT ints
 *                         through each endpoint (1, 2, ... in all), prints
 *                         "sent".
 *   raw GROUP PORT        a plain socket in the group; prints "ready", then
 *                         "from <address>" of the first datagram.
 *   looped GROUP PORT V   a plain socket with multicast loop-back on sends
 *                         the int V to the group as a one-datagram message
 *                         for handler 0, prints "sent" and ends.
 * Every mode but raw prints "count <ints received>" when its standard input
 * ends, and then ends.  Faults are printed as "fault <code>" and survived.
 */
#include "plait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

/* Counted by the handlers on the handler thread, read by main at the end. */
static std::atomic<int> received{0};

static void say(const std::string &line)
{
    plait_stdio_lock();
    printf("%s\n", line.c_str());
    fflush(stdout);
    plait_stdio_unlock();
}

static int on_fault(void *, int code)
{
    say("fault " + std::to_string(code));
    return 0;
}

static void echo_handler(struct plait_endpoint_s *, plait_buffer_t *buffer, int called_inline)
{
    int n = 0;
    plait_get_int(buffer, &n, 1);
    std::vector<plait_byte_t> bytes((size_t)(n > 0 ? n : 0));
    plait_get_byte(buffer, bytes.data(), (int)bytes.size());
    struct plait_startpoint_s reply;
    if (plait_get_startpoint(buffer, &reply, 1) != 0) {
        say("bad startpoint");
        return;
    }
    say("got " + std::to_string(n));
    received++;
    plait_buffer_t out;
    plait_buffer_init(&out, plait_sizeof_int(1) + plait_sizeof_byte((int)bytes.size()), 0);
    plait_put_int(&out, &n, 1);
    plait_put_byte(&out, bytes.data(), (int)bytes.size());
    int rc = plait_send_rsr(&out, &reply, 0, 1, called_inline);
    if (rc != 0)
        say("send failed " + std::to_string(rc));
    plait_startpoint_destroy(&reply);
}

static void int_handler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    int v = 0;
    plait_get_int(buffer, &v, 1);
    received++;
    say("got " + std::to_string(v));
}

static int make_endpoint(struct plait_endpoint_s *endpoint, plait_handler_entry_t *table,
                         plait_udp_proto_info_t *info)
{
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    plait_endpointattr_set_handler_table(&attr, table, 1);
    plait_endpointattr_set_protocol(&attr, PLAIT_PROTO_TYPE_UDP, info, info ? sizeof *info : 0);
    int rc = plait_endpoint_init(endpoint, &attr);
    plait_endpointattr_destroy(&attr);
    return rc;
}

static std::string hex_startpoint(struct plait_endpoint_s *endpoint)
{
    struct plait_startpoint_s sp;
    plait_startpoint_bind(&sp, endpoint);
    std::vector<plait_byte_t> form((size_t)plait_sizeof_startpoint(&sp, 1) + 1);
    form[0] = PLAIT_DC_FORMAT_MINE;
    plait_byte_t *cursor = form.data() + 1;
    plait_user_put_startpoint_transfer(&cursor, &sp, 1);
    std::string text;
    char two[3];
    for (plait_byte_t b : form) {
        snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

static void wait_for_end_of_input(void)
{
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

static int raw_member(const char *group, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    inet_pton(AF_INET, group, &a.sin_addr);
    struct ip_mreq m;
    m.imr_multiaddr = a.sin_addr;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        say("raw failed");
        return 1;
    }
    say("ready");
    char buf[2048];
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    if (recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &len) < 0)
        return 1;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    say(std::string("from ") + text);
    return 0;
}

static int looped_sender(const char *group, int port, int value)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char loop = 1, ttl = 1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    inet_pton(AF_INET, group, &a.sin_addr);
    /* Fragment header, then format 1, length 20, a 4-byte liba, flags,
     * handler 0 and the int, all big-endian. */
    unsigned char d[24] = {0, 0, 0, 0, 1, 0, 0, 0, 20, 4, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; i++)
        d[20 + i] = (unsigned char)((unsigned)value >> (24 - 8 * i));
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, 1) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, 1) != 0 ||
        sendto(fd, d, sizeof d, 0, (struct sockaddr *)&a, sizeof a) != (ssize_t)sizeof d) {
        say("looped failed");
        return 1;
    }
    say("sent");
    return 0;
}

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "raw" && argc == 4)
        return raw_member(argv[2], atoi(argv[3]));
    if (mode == "looped" && argc == 5)
        return looped_sender(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (plait_threads_init() != 0 || globus_module_activate(&plait_module) != GLOBUS_SUCCESS) {
        fprintf(stderr, "activation failed\n");
        return 1;
    }
    plait_enable_fault_tolerance(on_fault, NULL);
    static plait_handler_entry_t echo_table[] = {{PLAIT_HANDLER_NON_THREADED, echo_handler}};
    static plait_handler_entry_t int_table[] = {{PLAIT_HANDLER_NON_THREADED, int_handler}};
    std::vector<struct plait_endpoint_s> endpoints(argc > 5 ? (size_t)argc - 5 : 1);
    if (mode == "echo") {
        if (make_endpoint(&endpoints[0], echo_table, NULL) != 0) {
            say("no endpoint");
            return 1;
        }
        say("sp " + hex_startpoint(&endpoints[0]));
    } else if ((mode == "member" && argc == 4) || (mode == "sender" && argc >= 6)) {
        int count = mode == "sender" ? atoi(argv[4]) : 0;
        for (size_t i = 0; i < endpoints.size(); i++) {
            plait_udp_proto_info_t info;
            info.port = (unsigned short)atoi(argv[3]);
            info.ttl = (short)(mode == "sender" ? atoi(argv[5 + i]) : 1);
            info.address = argv[2];
            if (make_endpoint(&endpoints[i], int_table, &info) != 0) {
                say("no endpoint");
                return 1;
            }
        }
        say("ready");
        if (mode == "sender") {
            char c;
            while (read(0, &c, 1) > 0 && c != '\n') {
            }
            int v = 1;
            for (struct plait_endpoint_s &endpoint : endpoints) {
                struct plait_startpoint_s sp;
                plait_startpoint_bind(&sp, &endpoint);
                for (int i = 0; i < count; i++, v++) {
                    plait_buffer_t buf;
                    plait_buffer_init(&buf, plait_sizeof_int(1), 0);
                    plait_put_int(&buf, &v, 1);
                    int rc = plait_send_rsr(&buf, &sp, 0, 1, 0);
                    if (rc != 0)
                        say("send failed " + std::to_string(rc));
                }
                plait_startpoint_destroy(&sp);
            }
            say("sent");
        }
    } else {
        fprintf(stderr, "usage: plait_udp_peer echo | member GROUP PORT | sender GROUP PORT COUNT "
                        "TTL... | raw GROUP PORT | looped GROUP PORT V\n");
        return 2;
    }
    wait_for_end_of_input();
    say("count " + std::to_string(received.load()));
    for (struct plait_endpoint_s &endpoint : endpoints)
        plait_endpoint_destroy(&endpoint);
    globus_module_deactivate(&plait_module);
    return 0;
}
