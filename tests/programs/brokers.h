// Brokers as real processes for the cross-process tests: a zeldriver or a
// zel with its own working directory, and helpers over their output lines.
#ifndef QUORAL_TEST_BROKERS_H
#define QUORAL_TEST_BROKERS_H

#include "quoral_test.h"

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace brokers {

using std::chrono::milliseconds;
using std::chrono::seconds;

/* The port of the listening line "... Listening on Hailing Channel:
 * x-plait://H:P/", or -1. */
inline int listeningPort(const std::string &line)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("Listening on Hailing Channel: x-plait://[^:]*:([0-9]+)/")))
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
        std::smatch m;
        if (std::regex_search(ready, m, std::regex("ready (\\S+) ([0-9]+)"))) {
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
        std::smatch m;
        if (std::regex_search(tune, m, std::regex("port: (\\S+) ([0-9]+) to connect to this ZEL\\."))) {
            host = m[1];
            port = std::stoi(m[2]);
        }
    }
};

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

}  // namespace brokers

#endif
