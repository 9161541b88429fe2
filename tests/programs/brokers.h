// Brokers as real processes for the cross-process tests: a zeldriver or a
// zel with its own working directory, and helpers over their output lines.
#ifndef QUORAL_TEST_BROKERS_H
#define QUORAL_TEST_BROKERS_H

#include "QUORAL.h"
#include "quoral_test.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brokers {

using std::chrono::milliseconds;
using std::chrono::seconds;

/* The port of the listening line "... Listening on Hailing Channel:
 * x-plait://H:P/", or -1. */
inline int listeningPort(const std::string &line)
{
    std::vector<std::string> m = qtest::search(line, "Listening on Hailing Channel: x-plait://[^:]*:([0-9]+)/");
    if (m.empty())
        return -1;
    return std::stoi(m[1]);
}

/* A running zeldriver with its own working directory. */
struct Driver {
    qtest::TempDir dir;
    std::unique_ptr<qtest::Program> program;
    std::string host; /* its own identifier: canonical host name and port */
    int port = -1;

    explicit Driver(int listenPort = 0, const std::vector<std::string> &env = {"QUORAL_DEBUG=4"})
    {
        program.reset(new qtest::Program(qtest::programPath("zeldriver"), {std::to_string(listenPort), "db"},
                                         dir.path(), env));
        std::string ready = program->waitForLine("ready ");
        std::vector<std::string> m = qtest::search(ready, "ready (\\S+) ([0-9]+)");
        if (!m.empty()) {
            host = m[1];
            port = std::stoi(m[2]);
        }
    }
    bool up() const { return port > 0; }
    /* Sends one command and waits for the answer line starting with answer. */
    std::string ask(const std::string &cmd, const std::string &answer, milliseconds limit = qtest::kDefaultWait)
    {
        program->send(cmd + "\n");
        return program->waitForLine(answer, limit);
    }
    /* The first line containing needle, read before or within limit. */
    std::string printed(const std::string &needle, milliseconds limit = qtest::kDefaultWait)
    {
        for (const std::string &l : program->lines())
            if (l.find(needle) != std::string::npos)
                return l;
        return program->waitForLine(needle, limit);
    }
    /* Lines read so far that contain needle. */
    std::vector<std::string> seen(const std::string &needle) const
    {
        std::vector<std::string> out;
        for (const std::string &l : program->lines())
            if (l.find(needle) != std::string::npos)
                out.push_back(l);
        return out;
    }
};

/* A running zel with QUORAL_PORT and its own working directory. */
struct Zel {
    qtest::TempDir dir;
    std::unique_ptr<qtest::Program> program;
    int port = -1;
    std::string host;

    explicit Zel(const std::string &portText, const std::string &debug = "4")
    {
        program.reset(new qtest::Program(qtest::programPath("zel"), {}, dir.path(),
                                         {"QUORAL_PORT=" + portText, "QUORAL_DEBUG=" + debug}));
        std::string tune = program->waitForLine("Tune into this address & port:");
        std::vector<std::string> m = qtest::search(tune, "port: (\\S+) ([0-9]+) to connect to this ZEL\\.");
        if (!m.empty()) {
            host = m[1];
            port = std::stoi(m[2]);
        }
    }
};

/* A zel (QUORAL_PORT=0) whose output goes to the file zel.out in its own
 * working directory, so that however much it prints it never waits for a
 * reader; the file is read as it grows. */
struct ZelToFile {
    qtest::TempDir dir;
    std::unique_ptr<qtest::Program> program;
    int port = -1;

    explicit ZelToFile(const std::string &debug = "0")
    {
        program.reset(new qtest::Program("/bin/sh", {"-c", "exec \"$0\" > zel.out 2>&1", qtest::programPath("zel")},
                                         dir.path(), {"QUORAL_PORT=0", "QUORAL_DEBUG=" + debug}));
        qtest::eventually(
            [&] {
                std::vector<std::string> m =
                    qtest::search(qtest::readFile(dir.file("zel.out")), "port: \\S+ ([0-9]+) to connect to this ZEL\\.");
                if (!m.empty())
                    port = std::stoi(m[1]);
                return !m.empty();
            },
            qtest::kDefaultWait);
    }
    bool up() const { return port > 0; }

    /* Lines holding needle that zel printed so far (what it printed since
     * the last call is read). */
    int count(const std::string &needle)
    {
        readMore();
        Counted &c = counted_[needle];
        for (size_t at; (at = text_.find(needle, c.from)) != std::string::npos;) {
            c.n++;
            size_t end = text_.find('\n', at);
            c.from = end == std::string::npos ? text_.size() : end + 1;
        }
        return c.n;
    }

private:
    struct Counted {
        size_t from = 0;
        int n = 0;
    };
    void readMore()
    {
        std::ifstream in(dir.file("zel.out"), std::ios::binary);
        in.seekg((std::streamoff)text_.size());
        text_.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string text_;
    std::map<std::string, Counted> counted_;
};

/* Asks the driver d for cmd while reading other's output, so that other
 * never waits for a reader meanwhile; the answer line starting with answer,
 * or "" when none came within limit. */
inline std::string askWhileReading(Driver &d, const std::string &cmd, const std::string &answer,
                                   qtest::Program &other, milliseconds limit)
{
    if (!d.program->send(cmd + "\n"))
        return "";
    auto deadline = qtest::Clock::now() + limit;
    while (qtest::Clock::now() < deadline) {
        std::string line = d.program->waitForLine(answer, milliseconds(20));
        if (!line.empty())
            return line;
        other.waitForLine("\n", milliseconds(20)); /* no line holds one */
    }
    return "";
}

/* The integer after prefix in the first line containing prefix, or -1. */
inline int numberAfter(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const std::string &l : lines) {
        size_t at = l.find(prefix);
        if (at != std::string::npos)
            return std::atoi(l.c_str() + at + prefix.size());
    }
    return -1;
}

/* Everything a program printed so far, for failure messages. */
inline std::string dump(const qtest::Program &program)
{
    std::string all;
    for (const std::string &l : program.lines())
        all += l + "\n";
    return all;
}

inline int countLines(const qtest::Program &program, const std::string &needle)
{
    int n = 0;
    for (const std::string &l : program.lines())
        if (l.find(needle) != std::string::npos)
            n++;
    return n;
}

/* A driver's answer saying " ok". */
inline bool ok(const std::string &answer)
{
    return answer.find(" ok") != std::string::npos;
}

inline bool define(Driver &d, const std::string &key)
{
    return ok(d.ask("define " + key, "define " + key + " "));
}

/* The value of key at d as text ("" when it cannot be read). */
inline std::string valueOf(Driver &d, const std::string &key)
{
    std::string line = d.ask("get " + key, "get " + key + " ");
    std::string prefix = "get " + key + " ok ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "";
}

/* Stores key name (no path) in d's key store with value and the value's
 * last-change time stamp, as a committed key's files. */
inline void seedKey(Driver &d, const std::string &name, const std::string &value, double stamp)
{
    mkdir(d.dir.file("db").c_str(), 0755);
    qtest::writeFile(d.dir.file("db/" + name), value);
    char header[128];
    snprintf(header, sizeof header, "%d %lf %lf %d ", (int)value.size(), stamp, stamp, 0);
    qtest::writeFile(d.dir.file("db/" + name + "._meta"), header);
}

/* This process's own broker on a free port, its store under dir (one per
 * process: the test shuts it down). */
inline QUORAL_zel_c *localBroker(const qtest::TempDir &dir)
{
    QUORAL_initAttrib_c attrib;
    attrib.setPort(0);
    attrib.setDatabaseDirectory(dir.file("db").c_str());
    int argc = 0;
    char **argv = nullptr;
    return QUORALInit(&argc, &argv, &attrib);
}

/* A channel of zel opened to the broker listening on port at 127.0.0.1,
 * or null (the channel deleted) when it cannot be opened. */
inline QUORAL_zelChannel_c *openLocalChannel(QUORAL_zel_c *zel, int port)
{
    QUORAL_zelChannel_c *channel = zel->createChannel();
    QUORAL_zelId_c peer;
    peer.setAddress("127.0.0.1");
    peer.setPort((unsigned short)port);
    QUORAL_zelChannel_c::status_t status;
    channel->open(&peer, nullptr, QUORAL_zelChannel_c::RELIABLE, &status);
    if (status != QUORAL_zelChannel_c::CHANNEL_OK) {
        delete channel;
        return nullptr;
    }
    return channel;
}

/* Stops the process (SIGSTOP) and returns once the system shows it
 * stopped. */
using qtest::stopProcess;

/* Keeps a process stopped until resumed or until the test ends. */
struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { stopProcess(pid); }
    ~Stopped() { resume(); }
    void resume()
    {
        if (pid > 0)
            kill(pid, SIGCONT);
        pid = -1;
    }
};

}  // namespace brokers

#endif
