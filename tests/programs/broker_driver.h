/*
 * broker_driver.h: a zeldriver broker driven from a cross-process test, and
 * helpers over the lines programs print.
 */
#ifndef BROKER_DRIVER_H
#define BROKER_DRIVER_H

#include "quoral_test.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace qtest {

using std::chrono::milliseconds;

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
inline std::string dump(const Program &program)
{
    std::string all;
    for (const std::string &l : program.lines())
        all += l + "\n";
    return all;
}

inline int countLines(const Program &program, const std::string &needle)
{
    int n = 0;
    for (const std::string &l : program.lines())
        if (l.find(needle) != std::string::npos)
            n++;
    return n;
}

}  // namespace qtest

#endif
