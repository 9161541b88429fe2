/*
 * capture_proto.h: the runtime as the tests of buffers, protocols,
 * endpoints and startpoints see it, with a capture protocol module of type
 * 1 standing in for TCP.
 *
 * The capture module's descriptor entry is the port as 4 big-endian bytes
 * and an empty host text (this process listens on port 4000).  An entry
 * naming port 4000 of this host resolves to this process; one naming port 0
 * is refused; any other gets a capture object of its own, which counts
 * references and records every message sent through it.  A capture object
 * with loop set hands each message to the dispatcher as a message received
 * from another process.
 */
#ifndef CAPTURE_PROTO_H
#define CAPTURE_PROTO_H

#include "../../plait/src/pl_internal.h"

#include <string>
#include <vector>

typedef struct capture_proto_s {
    plait_proto_t proto;
    int references;
    int fault;
    int loop;
    int fit; /* each message is sized to fit (as a queued one) before it is recorded */
    std::vector<std::vector<plait_byte_t>> *sent;
    std::vector<size_t> *held; /* with fit: the memory each message held, fitted */
} capture_proto_t;

namespace pltest {

/* Brings up contexts, buffers, the protocol modules (in-process and
 * capture), the process's own descriptor for host "alpha", and endpoints,
 * as activation would with the capture module in TCP's row; once per
 * process (the event layer is not started). */
void runtime();

/* Descriptor bytes for process pid on host with one capture entry for port
 * (no entry when port < 0). */
std::vector<plait_byte_t> descriptor(unsigned pid, const std::string &host, int port);

/* The transfer form (format 1) of a non-null startpoint. */
std::vector<plait_byte_t> transferForm(unsigned long endpointId, const std::vector<plait_byte_t> &liba,
                                       const std::vector<plait_byte_t> &desc);

/* Reads a startpoint from bytes in format 1; the result of the read. */
int readStartpoint(const std::vector<plait_byte_t> &bytes, plait_startpoint_s *sp, int format = 1);

/* A startpoint to local endpoint id over a capture object for port. */
capture_proto_t *captureStartpoint(plait_startpoint_s *sp, int endpointId, int port,
                                   const std::string &host = "beta");

/* 4 big-endian bytes. */
std::vector<plait_byte_t> be32(unsigned long v);

}

#endif
