/*
 * quoral_test.h: what every test binary shares.
 *
 *   - main() (main.cpp) selects the Globus thread model before anything is
 *     activated and ignores SIGPIPE, then runs GoogleTest;
 *   - TempDir: a fresh working directory, removed with its contents;
 *   - Program: a real program started with its own arguments, environment
 *     additions and working directory, whose standard output is read line
 *     by line against a monotonic deadline;
 *   - loopback.h: free ports, loopback peers and eventually().
 */
#ifndef QUORAL_TEST_H
#define QUORAL_TEST_H

#include "loopback.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qtest {

using Clock = std::chrono::steady_clock;

/* True in a build under AddressSanitizer or ThreadSanitizer, whose
 * allocators keep memory of their own: tests that judge a process's size
 * do not judge it there. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

/* Every wait for a peer or a program is bounded by this unless a test names
 * its own limit. */
const std::chrono::seconds kDefaultWait(60);

/* The library's bound on a wait for a peer in this process and the
 * programs it starts (plait_peer_wait_ms: 60 s, or what the test run sets
 * in QUORAL_TEST_PEER_WAIT_MS).  A test that waits a bound out waits for
 * this, not for 60 s. */
std::chrono::milliseconds peerWait();

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    /* path()/relative */
    std::string file(const std::string &relative) const;

private:
    std::string path_;
};

/* Removes a directory tree; errors are ignored. */
void removeTree(const std::string &path);
/* The whole content of a file, or "" with ok=false. */
std::string readFile(const std::string &path, bool *ok = nullptr);
/* A figure of /proc/PID/status in kB, key with its colon ("VmRSS:",
 * "VmHWM:"); -1 when there is none. */
long statusKb(pid_t pid, const std::string &key);
/* Descriptors process pid has open; -1 when they cannot be listed. */
int openFds(pid_t pid);
/* What process pid's descriptors are, one per line (a TCP socket with its
 * two ends and state), for the message of a failed check. */
std::string describeFds(pid_t pid);
/* Stops process pid (SIGSTOP) and returns once the system shows it
 * stopped (at most a few seconds): a stop is delivered asynchronously. */
void stopProcess(pid_t pid);
void writeFile(const std::string &path, const std::string &content);

class Program {
public:
    /* Starts path with argv (argv[0] is filled in), in directory cwd (empty:
     * the test's own), with env entries "NAME=value" added or replaced.
     * Standard error is merged into standard output when mergeStderr. */
    Program(const std::string &path, const std::vector<std::string> &args,
            const std::string &cwd = "", const std::vector<std::string> &env = {},
            bool mergeStderr = false);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    /* Reads lines until one contains needle; returns it, or "" when the
     * deadline passed or the output ended.  Lines read are kept. */
    std::string waitForLine(const std::string &needle,
                            std::chrono::milliseconds limit = kDefaultWait);
    /* Writes text to the program's standard input. */
    bool send(const std::string &text);
    void closeInput();
    /* Waits for the program to end (killing it with SIGKILL at the limit);
     * returns the exit status as from waitpid, or -1. */
    int wait(std::chrono::milliseconds limit = kDefaultWait);
    /* Sends sig (default SIGKILL) and reaps the program. */
    void kill(int sig = 9);
    /* Reads everything up to the end of output (bounded by limit). */
    std::string readAll(std::chrono::milliseconds limit = kDefaultWait);
    /* All lines read so far. */
    const std::vector<std::string> &lines() const { return lines_; }

private:
    bool readLine(std::string *line, Clock::time_point deadline);

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string pending_;
    std::vector<std::string> lines_;
};

/* The first match of the regular expression pattern (ECMAScript) in text:
 * the whole match, then each group; empty when nothing matches.  Every
 * test uses regular expressions through this one function, so the
 * standard library's costly regex templates are compiled once, here. */
std::vector<std::string> search(const std::string &text, const std::string &pattern);

/* Path of a built program (programs/NAME in the build tree). */
std::string programPath(const std::string &name);

/* The host that never answers, where a test runs on a host of its own
 * (tests/support/in_silent_host.sh): its dotted address, or none. */
const char *silentHost();
/* True where that host is also the only name server, so that a name the
 * hosts file does not know is never answered (in_silent_host.sh
 * --silent-resolver). */
bool silentResolver();
/* Runs the current test again in a child of this binary on such a host
 * (with the silent name server when resolver is set) and takes its result:
 * a test that needs the silent host and finds none calls it and returns.
 * Skips the test where no namespace can be made. */
void rerunOnSilentHost(bool resolver = false);

}  // namespace qtest

#endif
