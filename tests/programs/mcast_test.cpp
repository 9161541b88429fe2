// Keys bound to one multicast group across brokers on hosts made of network
// namespaces (tests/programs/mcast_hosts.sh): three hosts joined by a
// bridge, and one host whose loopback device hands a sender's own group
// datagrams back to it.
#include "brokers.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using brokers::countLines;
using brokers::dump;

const char *kGroup = "239.255.93.4";
const char *kPort = "47093";

/* The hosts of one test: "host N PID" lines, or a reason to skip. */
struct Hosts {
    qtest::TempDir dir;
    std::unique_ptr<qtest::Program> script;
    std::vector<std::string> pids;
    std::string skip;

    explicit Hosts(const std::string &mode)
    {
        if (system("unshare -rn true >/dev/null 2>&1") != 0) {
            skip = "network namespaces cannot be made here (unshare -rn failed)";
            return;
        }
        script.reset(new qtest::Program("/bin/bash",
                                        {std::string(QUORAL_SOURCE_DIR) + "/tests/programs/mcast_hosts.sh", mode},
                                        dir.path(), {}, true));
        std::string end = script->waitForLine("hosts ready");
        for (const std::string &l : script->lines()) {
            std::smatch m;
            if (std::regex_search(l, m, std::regex("^host [0-9]+ ([0-9]+)")))
                pids.push_back(m[1]);
            if (l.rfind("skip ", 0) == 0)
                skip = l.substr(5);
        }
        if (end.empty() && skip.empty())
            skip = "the hosts were not made: " + dump(*script);
    }
    /* Sends a line to the hosts' script; its answer about host n. */
    std::string tell(const std::string &line, int n)
    {
        script->send(line + "\n");
        return script->waitForLine(" " + std::to_string(n));
    }
    ~Hosts()
    {
        if (script) {
            script->closeInput();
            script->wait();
        }
    }
};

/* A zeldriver on the host of holder process pid. */
struct HostDriver {
    qtest::TempDir dir;
    std::unique_ptr<qtest::Program> program;
    bool up = false;
    std::string port; /* its listening port */

    explicit HostDriver(const std::string &pid)
    {
        program.reset(new qtest::Program("/usr/bin/env",
                                         {"nsenter", "-t", pid, "-U", "-n", "--preserve-credentials",
                                          qtest::programPath("zeldriver"), "0", "db"},
                                         dir.path(), {"QUORAL_DEBUG=0"}));
        std::string ready = program->waitForLine("ready ");
        std::smatch m;
        up = std::regex_search(ready, m, std::regex("ready \\S+ ([0-9]+)"));
        if (up)
            port = m[1];
    }
    std::string ask(const std::string &cmd, const std::string &answer)
    {
        program->send(cmd + "\n");
        return program->waitForLine(answer);
    }
    /* Defines each key, opens the group and binds the keys to it. */
    void join(const std::vector<std::string> &keys)
    {
        EXPECT_EQ(ask(std::string("mopen g ") + kGroup + " " + kPort + " 1", "mopen g"), "mopen g ok")
            << dump(*program);
        for (const std::string &k : keys) {
            EXPECT_NE(ask("define " + k, "define " + k), "");
            EXPECT_EQ(ask("mlink l" + k + " g " + k, "mlink l" + k), "mlink l" + k + " ok") << dump(*program);
        }
    }
};

TEST(McastHosts, APutReachesTheOtherHostsAndNotTheSender)
{
    Hosts hosts("bridge");
    if (!hosts.skip.empty())
        GTEST_SKIP() << hosts.skip;
    ASSERT_EQ(hosts.pids.size(), 3u) << dump(*hosts.script);
    std::vector<std::unique_ptr<HostDriver>> d;
    for (const std::string &pid : hosts.pids) {
        d.emplace_back(new HostDriver(pid));
        ASSERT_TRUE(d.back()->up) << dump(*d.back()->program);
        d.back()->join({"k", "fence"});
    }
    d[0]->ask("put k shared inline", "put k");
    for (int i : {1, 2}) {
        SCOPED_TRACE("host " + std::to_string(i + 1));
        EXPECT_NE(d[i]->program->waitForLine("keyevent k NEW_DATA"), "") << dump(*d[i]->program);
        EXPECT_EQ(d[i]->ask("get k", "get k"), std::string("get k ok shared")) << dump(*d[i]->program);
    }
    /* The sender hears the others' later message, after any copy of its own. */
    d[1]->ask("put fence done inline", "put fence");
    EXPECT_NE(d[0]->program->waitForLine("keyevent fence NEW_DATA"), "") << dump(*d[0]->program);
    EXPECT_EQ(countLines(*d[0]->program, "keyevent k "), 0) << dump(*d[0]->program);
    for (auto &driver : d)
        driver->ask("quit", "bye");
}

TEST(McastHosts, ValuesStillArriveAfterTheSendersAddressChanges)
{
    Hosts hosts("bridge");
    if (!hosts.skip.empty())
        GTEST_SKIP() << hosts.skip;
    ASSERT_EQ(hosts.pids.size(), 3u) << dump(*hosts.script);
    HostDriver a(hosts.pids[0]), b(hosts.pids[1]);
    ASSERT_TRUE(a.up && b.up);
    a.join({"k"});
    b.join({"k"});
    a.ask("put k before inline", "put k");
    EXPECT_NE(b.program->waitForLine("keyevent k NEW_DATA"), "") << dump(*b.program);
    ASSERT_EQ(hosts.tell("move 1 192.0.2.11", 1), "moved 1") << dump(*hosts.script);
    a.ask("put k after inline", "put k");
    EXPECT_NE(b.program->waitForLine("keyevent k NEW_DATA"), "") << dump(*b.program);
    EXPECT_EQ(b.ask("get k", "get k"), "get k ok after") << dump(*b.program);
    EXPECT_EQ(countLines(*a.program, "has closed."), 0) << dump(*a.program);
    a.ask("quit", "bye");
    b.ask("quit", "bye");
}

TEST(McastHosts, AnOpenAfterAFailedSendMakesAChannelThatSends)
{
    Hosts hosts("bridge");
    if (!hosts.skip.empty())
        GTEST_SKIP() << hosts.skip;
    ASSERT_EQ(hosts.pids.size(), 3u) << dump(*hosts.script);
    HostDriver a(hosts.pids[0]), b(hosts.pids[1]);
    ASSERT_TRUE(a.up && b.up);
    a.join({"k"});
    b.join({"k"});
    /* Without a route to the group the send fails and closes the channel. */
    ASSERT_EQ(hosts.tell("route 1 del", 1), "route 1") << dump(*hosts.script);
    a.ask("put k lost inline", "put k");
    EXPECT_EQ(countLines(*a.program, "has closed."), 1) << dump(*a.program);
    ASSERT_EQ(hosts.tell("route 1 add", 1), "route 1") << dump(*hosts.script);
    EXPECT_EQ(a.ask(std::string("mopen g2 ") + kGroup + " " + kPort + " 1", "mopen g2"), "mopen g2 ok");
    EXPECT_EQ(a.ask("mlink l2 g2 k", "mlink l2"), "mlink l2 ok") << dump(*a.program);
    a.ask("put k again inline", "put k");
    EXPECT_NE(b.program->waitForLine("keyevent k NEW_DATA"), "") << dump(*b.program);
    EXPECT_EQ(b.ask("get k", "get k"), "get k ok again") << dump(*b.program);
    a.ask("quit", "bye");
    b.ask("quit", "bye");
}

TEST(McastHosts, AnEchoOnLoopbackNeitherLandsNorReachesUnicastLinks)
{
    Hosts hosts("loop");
    if (!hosts.skip.empty())
        GTEST_SKIP() << hosts.skip;
    ASSERT_EQ(hosts.pids.size(), 1u) << dump(*hosts.script);
    HostDriver a(hosts.pids[0]), b(hosts.pids[0]), c(hosts.pids[0]);
    ASSERT_TRUE(a.up && b.up && c.up);
    a.join({"k", "fence"});
    b.join({"k", "fence"});
    /* a's key also has a unicast link, to c's key u; a second key of a
     * marks the end of what a sent c. */
    EXPECT_NE(c.ask("define u", "define u"), "");
    EXPECT_NE(c.ask("define m", "define m"), "");
    EXPECT_NE(a.ask("define m", "define m"), "");
    EXPECT_EQ(a.ask("open toc 127.0.0.1 " + c.port, "open toc").rfind("open toc ok", 0), 0u)
        << dump(*a.program);
    EXPECT_EQ(a.ask("link lu toc k u", "link lu"), "link lu ok") << dump(*a.program);
    EXPECT_EQ(a.ask("link lm toc m m", "link lm"), "link lm ok") << dump(*a.program);

    a.ask("put k once inline", "put k");
    EXPECT_NE(b.program->waitForLine("keyevent k NEW_DATA"), "") << dump(*b.program);
    EXPECT_NE(c.program->waitForLine("keyevent u NEW_DATA"), "") << dump(*c.program);
    /* b's later message marks the point by which a's own copy was read. */
    b.ask("put fence done inline", "put fence");
    EXPECT_NE(a.program->waitForLine("keyevent fence NEW_DATA"), "") << dump(*a.program);
    EXPECT_EQ(countLines(*a.program, "keyevent k "), 0) << dump(*a.program);
    /* c handles a's messages in the order sent: a copy a relayed comes
     * before the marker. */
    a.ask("put m end inline", "put m");
    EXPECT_NE(c.program->waitForLine("keyevent m NEW_DATA"), "") << dump(*c.program);
    EXPECT_EQ(a.ask("ping", "pong"), "pong");
    EXPECT_EQ(c.ask("ping", "pong"), "pong");
    EXPECT_EQ(countLines(*c.program, "keyevent u "), 1) << dump(*c.program);
    EXPECT_EQ(countLines(*b.program, "keyevent fence "), 0) << dump(*b.program);
    for (HostDriver *driver : {&a, &b, &c})
        driver->ask("quit", "bye");
}

}  // namespace
