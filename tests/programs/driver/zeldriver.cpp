/*
 * zeldriver: a broker driven line by line from standard input, for tests
 * that run several brokers on loopback.
 *
 *   zeldriver PORT DBDIR      starts a broker listening on PORT (0: any free
 *                             port) with its key store in DBDIR
 *
 * Commands (one per line; every answer and every callback is one line):
 *   open NAME HOST PORT [RELIABILITY]   open channel NAME (RELIABILITY:
 *                             reliable, unreliable or a number)
 *   popen NAME HOST PORT      the same on a thread of its own
 *   close NAME                close channel NAME
 *   delete NAME               delete channel NAME's object
 *   onbroken NAME reopen HOST PORT   channel NAME's callback opens it again
 *                             to HOST PORT ("reopen NAME ok|failed")
 *   onbroken NAME delete      channel NAME's callback deletes the object
 *                             ("deleted NAME")
 *   onbroken NAME shutdown    channel NAME's callback deletes the broker
 *                             handle ("shutdown in callback done")
 *   shutdown                  deletes the broker handle ("shutdown done");
 *                             only quit may follow
 *   broadcast TEXT            sends TEXT (\e: an escape character) as a
 *                             test text over every bundle and channel
 *   reserve NAME              reserveQoS on channel NAME
 *   define KEY                define key KEY ("path/name" or "name")
 *   put KEY VALUE             put VALUE into key KEY
 *   direct KEY                getDirect on key KEY (held until "release")
 *   release KEY               releaseDirect on key KEY
 *   link, request, commit, unlink   answer "unsupported"
 *   quit                      end the program (status 0)
 * After start-up: "ready HOST PORT" (the broker's own identifier).
 * Answers: "<command> NAME ok|failed ...", "unsupported <command>",
 * "unknown <command>".  Channel callbacks: "event NAME CHANNEL_BROKEN".
 *
 * Like the test binaries it checks lock ranks (a violation aborts), unless
 * ZELDRIVER_UNCHECKED is set in its environment: then it runs as any
 * program built with the default options does.
 */
#include "QUORAL.h"
#include "plait_lockrank.h"
#include "qorl_comm.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::mutex g_mutex; /* guards the tables below */
std::map<std::string, QUORAL_zelChannel_c *> g_channels;
std::map<QUORAL_zelChannel_c *, std::string> g_names;
std::map<std::string, QUORAL_zelKey_c *> g_keys;
/* What a channel's CHANNEL_BROKEN callback does: "reopen" (to host and
 * port) or "delete" (the channel object). */
std::map<std::string, std::pair<std::string, std::pair<std::string, int>>> g_reopen;
/* The broker handle; taken (once) by whoever shuts the broker down. */
std::atomic<QUORAL_zel_c *> g_zel{nullptr};

void say(const std::string &line)
{
    qorlPrintf("%s\n", line.c_str());
}

void channelEvent(QUORAL_zelChannel_c::QUORAL_channelEvent_t event, QUORAL_zelChannel_c *channel, void *)
{
    std::string name;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_names.find(channel);
        name = it == g_names.end() ? "?" : it->second;
    }
    say("event " + name + (event == QUORAL_zelChannel_c::CHANNEL_BROKEN ? " CHANNEL_BROKEN" : " OTHER"));
    std::string reaction;
    std::pair<std::string, int> target;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_reopen.find(name);
        if (it == g_reopen.end())
            return;
        reaction = it->second.first;
        target = it->second.second;
    }
    if (reaction == "shutdown") {
        delete g_zel.exchange(nullptr);
        say("shutdown in callback done");
        return;
    }
    if (reaction == "delete") {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_channels.erase(name);
            g_names.erase(channel);
        }
        delete channel;
        say("deleted " + name);
        return;
    }
    QUORAL_zelId_c id;
    id.setAddress(target.first.c_str());
    id.setPort((unsigned short)target.second);
    QUORAL_zelChannel_c::status_t status;
    channel->open(&id, nullptr, QUORAL_zelChannel_c::RELIABLE, &status);
    say("reopen " + name + (status == QUORAL_zelChannel_c::CHANNEL_OK ? " ok" : " failed"));
}

QUORAL_zelChannel_c *channelNamed(const std::string &name, bool create)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_channels.find(name);
    if (it != g_channels.end())
        return it->second;
    if (!create)
        return nullptr;
    QUORAL_zelChannel_c *channel = g_zel.load()->createChannel();
    channel->trigger(channelEvent, nullptr);
    g_channels[name] = channel;
    g_names[channel] = name;
    return channel;
}

void openChannel(std::string name, std::string host, int port, std::string reliability)
{
    QUORAL_zelChannel_c *channel = channelNamed(name, true);
    QUORAL_zelId_c id;
    id.setAddress(host.c_str());
    id.setPort((unsigned short)port);
    int r = QUORAL_zelChannel_c::RELIABLE;
    if (reliability == "unreliable")
        r = QUORAL_zelChannel_c::UNRELIABLE;
    else if (!reliability.empty() && reliability != "reliable")
        r = atoi(reliability.c_str());
    QUORAL_zelChannel_c::status_t status;
    channel->open(&id, nullptr, (QUORAL_zelChannel_c::QUORAL_networkReliability_t)r, &status);
    if (status == QUORAL_zelChannel_c::CHANNEL_OK)
        say("open " + name + " ok bundle " + std::to_string(channel->getBundleId()) + " channel " +
            std::to_string(channel->getChannelId()));
    else
        say("open " + name + " failed");
}

void command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb, name;
    in >> verb >> name;
    if (verb.empty())
        return;
    if (verb == "open" || verb == "popen") {
        std::string host, reliability;
        int port = 0;
        in >> host >> port >> reliability;
        if (verb == "open")
            openChannel(name, host, port, reliability);
        else
            std::thread(openChannel, name, host, port, reliability).detach();
    } else if (verb == "close") {
        QUORAL_zelChannel_c *channel = channelNamed(name, false);
        if (channel)
            channel->close();
        say("close " + name + (channel ? " ok" : " failed"));
    } else if (verb == "delete") {
        QUORAL_zelChannel_c *channel = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = g_channels.find(name);
            if (it != g_channels.end()) {
                channel = it->second;
                g_channels.erase(it);
            }
        }
        delete channel;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_names.erase(channel);
        }
        say("delete " + name + (channel ? " ok" : " failed"));
    } else if (verb == "broadcast") {
        /* The rest of the line, with \e standing for an escape character. */
        std::string text = line.substr(line.find("broadcast") + 9);
        if (!text.empty() && text[0] == ' ')
            text.erase(0, 1);
        for (size_t at; (at = text.find("\\e")) != std::string::npos;)
            text.replace(at, 2, "\x1b");
        broadcastDataOverHailingChannel(text.c_str());
        broadcastDataOverOtherChannels(text.c_str());
        say("broadcast done");
    } else if (verb == "onbroken") {
        std::string reaction, host;
        int port = 0;
        in >> reaction >> host >> port;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_reopen[name] = {reaction, {host, port}};
        }
        say("onbroken " + name + " ok");
    } else if (verb == "reserve") {
        QUORAL_zelChannel_c *channel = channelNamed(name, true);
        QUORAL_zelChannel_c::status_t status;
        channel->reserveQoS(nullptr, &status);
        say("reserve " + name + (status == QUORAL_zelChannel_c::CHANNEL_OK ? " ok" : " failed"));
    } else if (verb == "define") {
        QUORAL_zelKeyId_c id;
        size_t slash = name.rfind('/');
        if (slash == std::string::npos) {
            id.setName(name.c_str());
        } else {
            id.setPath(name.substr(0, slash).c_str());
            id.setName(name.substr(slash + 1).c_str());
        }
        QUORAL_zel_c::status_t status;
        QUORAL_zelKey_c *key = g_zel.load()->define(&id, nullptr, &status);
        if (key) {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_keys[name] = key;
        }
        say("define " + name + (key ? " ok" : " failed"));
    } else if (verb == "put" || verb == "direct" || verb == "release") {
        std::string value;
        in >> value;
        QUORAL_zelKey_c *key = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = g_keys.find(name);
            key = it == g_keys.end() ? nullptr : it->second;
        }
        QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
        int size = (int)value.size() + 1;
        char *data = nullptr;
        if (key && verb == "put")
            key->put(&value[0], &size, &status, QUORAL_zelKey_c::KEY_BLOCKING, QUORAL_zelKey_c::TRIGGER_THREADED);
        else if (key && verb == "direct")
            key->getDirect(data, &size, &status);
        else if (key)
            key->releaseDirect(&status);
        say(verb + " " + name + (status == QUORAL_zelKey_c::KEY_OK ? " ok" : " failed"));
    } else if (verb == "link" || verb == "request" || verb == "commit" || verb == "unlink") {
        say("unsupported " + verb);
    } else if (verb == "shutdown") {
        delete g_zel.exchange(nullptr);
        say("shutdown done");
    } else if (verb == "quit") {
        say("bye");
        fflush(stdout);
        _exit(0);
    } else {
        say("unknown " + verb);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (!getenv("ZELDRIVER_UNCHECKED"))
        plait_lockrank_check_on();
    if (argc < 3) {
        fprintf(stderr, "usage: zeldriver PORT DBDIR\n");
        return 2;
    }
    QUORAL_initAttrib_c attrib;
    attrib.setPort((unsigned short)atoi(argv[1]));
    attrib.setDatabaseDirectory(argv[2]);
    g_zel = QUORALInit(&argc, &argv, &attrib);
    if (!g_zel)
        return 1;
    QUORAL_zelId_c self = g_zel.load()->getSelfZELId();
    say(std::string("ready ") + self.getAddress() + " " + std::to_string(self.getPort()));
    std::string line;
    while (std::getline(std::cin, line))
        command(line);
    say("bye");
    fflush(stdout);
    _exit(0);
}
