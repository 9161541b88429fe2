/*
 * fuzz_support.h: what the fuzz targets share.
 *
 * Every target defines LLVMFuzzerTestOneInput.  Built with libFuzzer it is
 * a fuzzer; built without (any compiler) replay_main.cpp runs it once over
 * every file of the directories and files it is given, so the seeds and
 * the regression inputs are replayed by every test run.
 *
 * State a target keeps across inputs is made once (fuzzActivate) and kept
 * bounded; every wait for the runtime's handler thread is bounded.
 */
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include "pl_internal.h"
#include "own_tcp_port.h"
#include "quoral_test.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<plait_byte_t>;

/* Selects the thread model, ignores SIGPIPE and activates the runtime with
 * every fault survived (counted); once per process. */
void activate();
/* Lets the calling thread take SIGALRM again (the thread library blocks
 * signals in the thread that starts it): libFuzzer's time-out is an alarm
 * that only the fuzzing thread acts on. */
void takeAlarms();
/* Faults reported so far. */
int faultsSeen();

/* Ends the process with a message when cond is false: a check of a target
 * that failed is a finding like a crash. */
void check(bool cond, const char *what);

/* A loopback connection to port, or -1. */
int connectLoopback(unsigned short port);
/* Sends all bytes (false when the peer went away). */
bool sendAll(int fd, const void *data, size_t n);
/* Reads until the peer ends the stream or resets it, at most limit bytes
 * kept in *out; false when nothing ended it within the bounded wait. */
bool readToEnd(int fd, Bytes *out, size_t limit = 65536);

/* Writes bytes to a new file (temporary directories: qtest::TempDir). */
bool writeFile(const std::string &path, const void *data, size_t n);

/* Splits data at every occurrence of the separator (the pieces never hold
 * it); at most max pieces, the last one keeps the rest. */
std::vector<Bytes> split(const uint8_t *data, size_t size, const std::string &separator,
                         size_t max);

/* Wraps bytes as a received message buffer (a copy the buffer owns) whose
 * reads start at offset 0 in the given data format. */
plait_buffer_t receivedBuffer(const uint8_t *data, size_t size, int format);
/* The bytes a buffer being filled holds after its reserved header. */
Bytes putBytes(plait_buffer_t buffer);
/* Bytes of a received buffer read so far (from offset 0). */
size_t readSoFar(plait_buffer_t buffer);

/* Whether a refused read of count startpoints was refused only because no
 * loaded module reaches one of them now (that one kept, not null; every
 * later one null).  Reaching a destination depends on the moment (its
 * look-up failed meanwhile, the bound on look-ups under way is reached),
 * not on the bytes, so a form written back may be refused so. */
bool refusedAsUnreachable(struct plait_startpoint_s *sps, int count);
/* Reads the one startpoint at offset of bytes (this host's format) and
 * gives it back: whether it was refused only as unreachable. */
bool unreachableAt(const Bytes &bytes, size_t offset);

/* An endpoint (made once) whose handlers read what a message carries, by
 * handler id: 0 to 10 one per value type (float, double, short, u_short,
 * int, u_int, long, u_long, char, u_char, byte) read every value that
 * fits, checking in this host's format that the values write back to the
 * same bytes, then a claimed count more past the end; 11 reads two
 * startpoints; 12 is 4 on a thread of its own; other ids reach the unknown
 * handler, which reads an int. */
plait_endpoint_s *readingEndpoint();
/* Gives every message of a stream (as far as it is framed) whose liba is
 * four zero bytes the endpoint id instead. */
void nameEndpoint(Bytes *stream, int id);
/* Waits (bounded) until the buffers in use are back to inUse: a threaded
 * handler lets go of its buffer on its own thread. */
bool buffersBack(int inUse);
/* Hands a message to the dispatcher as the TCP reader does (a copy in
 * storage of its own, the endpoint found by its liba); false when its
 * buffer was not given back within the bounded wait. */
bool dispatchReceived(const Bytes &message);

} // namespace fuzz

#endif
