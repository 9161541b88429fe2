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
 *   define KEY                define key KEY ("path/name" or "name"); its
 *                             callback prints "keyevent KEY NEW_DATA SIZE"
 *   put KEY VALUE [MODE...]   put VALUE (and its NUL) into key KEY
 *   pput KEY VALUE [MODE...]  the same on a thread of its own
 *   putpat KEY SIZE METASIZE SEED [MODE...]   put SIZE bytes of a pattern
 *                             drawn from SEED, with METASIZE bytes of meta data
 *   putmany KEY COUNT SIZE [MODE...]   COUNT puts of SIZE bytes, each value
 *                             unlike the one before ("putmany KEY ok COUNT",
 *                             or "putmany KEY failed I" at the first failure)
 *   deliver KEY [MODE...]     deliver KEY's value ("passive" in MODE:
 *                             deliverIncludingPassive)
 *                             MODE: blocking (default) or nonblocking,
 *                             threaded (default) or inline
 *   get KEY                   "get KEY ok VALUE" (the value as text)
 *   sum KEY                   "sum KEY SIZE METASIZE MD5 METAMD5"
 *   sums KEY                  KEY's callbacks add the value's MD5 to
 *                             their line ("sums KEY ok")
 *   tally KEY MICROS          KEY's callbacks print nothing: each checks
 *                             that its value's first int numbers it (as
 *                             putmany's values do: 0, 1, ...), then works
 *                             on it for MICROS microseconds ("tally KEY ok")
 *   count KEY                 "count KEY N in order" (N values tallied),
 *                             or "... out of order" after a value missed
 *   fill KEY BYTE             getDirect on KEY, every value byte set to
 *                             BYTE (decimal), releaseDirect ("fill KEY ok")
 *   hold KEY / release KEY    KEY's callback waits (after printing its
 *                             line plus " held") until released
 *   hold KEY thread           the same, and once released the thread that
 *                             ran the callback prints "thread KEY ended"
 *                             as it ends (whatever the library still does
 *                             on it after the callback is done by then)
 *   undefine KEY              deletes key KEY's handle ("undefine KEY
 *                             ok|failed")
 *   onkey KEY request LINK SECONDS   KEY's next callback makes a blocking
 *                             request (always) on LINK ("keyrequest LINK
 *                             status N")
 *   onkey KEY await OTHER SECONDS   KEY's next callback waits until key
 *                             OTHER's callback has run ("keyawait KEY OTHER
 *                             seen|timeout")
 *   link LINK CHANNEL KEY REMOTE [PASSIVE LINKSYNCH DELIVERYSYNCH]
 *                             link KEY over CHANNEL to REMOTE ("path/name");
 *                             link callbacks print "linkevent LINK ..."
 *   unlink LINK               unlink and delete link LINK
 *   linkmany PREFIX CHANNEL COUNT SIZE   defines keys PREFIX0 ... and
 *                             links each over CHANNEL to the peer's key of
 *                             the same name, putting SIZE bytes into it
 *                             (the last put blocking); no callbacks
 *                             ("linkmany PREFIX ok COUNT" or "linkmany
 *                             PREFIX failed I" at the first failure)
 *   unlinkmany PREFIX         deletes those links and keys
 *   requesters PREFIX CHANNEL COUNT SECONDS [MEET [put|done]]   defines keys
 *                             PREFIXk0 ... and PREFIXr0 ... and links each
 *                             over CHANNEL to the peer's key of the same
 *                             name as link "l" and the key's name (k both
 *                             ways, r out only; no synchronisation at link
 *                             time); each k key's next callback makes a
 *                             blocking request (always) of SECONDS on its
 *                             r link (as "onkey KEY request LINK SECONDS";
 *                             "requesters PREFIX ok COUNT" or "requesters
 *                             PREFIX failed I" at the first failure); with
 *                             MEET, each callback first waits until MEET
 *                             of them have begun, at most SECONDS ("keymeet
 *                             KEY timeout" past it), and with put, makes a
 *                             blocking put of "froma" into its r key in
 *                             place of the request ("keyput KEY status N");
 *                             with done, the k link's next callback (a
 *                             request's REMOTE_REQUEST_DONE) does all that
 *                             instead of the k key's
 *   requestkeys PREFIX SECONDS   a non-blocking request (always) on each k
 *                             link of requesters PREFIX ("requestkeys
 *                             PREFIX sent N", N answered LINK_OK)
 *   putkeys PREFIX COUNT VALUE [SIZE]   defines keys PREFIX0 ... (no
 *                             callbacks) and puts VALUE (followed by as
 *                             many "." as make SIZE bytes) into each,
 *                             non-blocking and threaded ("putkeys PREFIX
 *                             ok COUNT" or "putkeys PREFIX failed I")
 *   linkflood PREFIX CHANNEL COUNT   sends COUNT make-link requests over
 *                             CHANNEL for the peer's keys PREFIX0 ...
 *                             without waiting (nor keeping anything of
 *                             them here), then links key PREFIXsync,
 *                             whose answer comes once the peer made them
 *                             all ("linkflood PREFIX ok COUNT" or
 *                             "linkflood PREFIX failed")
 *   dropbundle CHANNEL        purges the bundle of CHANNEL and tells the
 *                             peer to purge its side ("dropbundle CHANNEL
 *                             ok|failed")
 *   requestmany PREFIX SECONDS   a non-blocking request (always) on each
 *                             link of linkmany PREFIX ("requestmany PREFIX
 *                             sent N", N answered LINK_OK); once every
 *                             request that went has called back:
 *                             "requestmany PREFIX done ok N other M"
 *   mopen NAME GROUP PORT TTL  open multicast channel NAME on GROUP, PORT
 *   mlink LINK NAME KEY       bind KEY to multicast channel NAME
 *   munlink LINK              unlink and delete multicast link LINK
 *   request LINK newer|always blocking|nonblocking SECONDS
 *                             requestRemote on LINK ("request LINK status N")
 *   onrequest LINK retry N    LINK's callback answers each of the next N
 *                             time-outs with a non-blocking request of 1 s
 *                             ("retry LINK status N")
 *   commit LINK               remote commit over link LINK
 *   ping                      answers "pong"
 *   bg COMMAND                runs COMMAND on a thread of its own
 *   direct KEY                getDirect on key KEY (held until "undirect")
 *   undirect KEY              releaseDirect on key KEY
 *   quit                      end the program (status 0)
 *   exit                      the same after a leak check where the build
 *                             has LeakSanitizer: a leak ends the program
 *                             with the sanitizer's report and status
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
#include "qorl_globals.h"
#include "qorl_wire.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZELDRIVER_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELDRIVER_LEAK_CHECK 1
#endif
#endif
#ifdef ZELDRIVER_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex g_mutex; /* guards the tables below */
std::map<std::string, QUORAL_zelChannel_c *> g_channels;
std::map<QUORAL_zelChannel_c *, std::string> g_names;
std::map<std::string, QUORAL_zelKey_c *> g_keys;
std::map<std::string, QUORAL_zelMcastChannel_c *> g_mcastChannels;
std::map<std::string, QUORAL_zelMcastLink_c *> g_mcastLinks;
/* What a channel's CHANNEL_BROKEN callback does: "reopen" (to host and
 * port) or "delete" (the channel object). */
std::map<std::string, std::pair<std::string, std::pair<std::string, int>>> g_reopen;
/* The broker handle; taken (once) by whoever shuts the broker down. */
std::atomic<QUORAL_zel_c *> g_zel{nullptr};
std::map<std::string, QUORAL_zelLink_c *> g_links;
/* The keys and links of each linkmany prefix; guarded by g_mutex. */
std::map<std::string, std::vector<std::pair<QUORAL_zelKey_c *, QUORAL_zelLink_c *>>> g_many;
/* Keys whose callback waits for release; guarded by g_mutex, signalled on
 * g_released. */
std::map<std::string, bool> g_held;
std::condition_variable g_released;
/* Held keys whose callback's thread tells its end; guarded by g_mutex. */
std::map<std::string, bool> g_heldThreadEnd;
/* The names key callbacks get as their user data, kept for the process
 * (a callback may outlive its key's handle); guarded by g_mutex. */
std::list<std::string> g_keyCallbackNames;
/* Keys whose next callback makes a blocking request: the link's name and
 * the request's time-out; guarded by g_mutex. */
std::map<std::string, std::pair<std::string, int>> g_keyRequests;
/* The same for links whose next callback makes it; guarded by g_mutex. */
std::map<std::string, std::pair<std::string, int>> g_linkRequests;
/* The callbacks of one requesters prefix that wait for one another: how
 * many have begun, how many they wait for, and whether each then puts
 * rather than requests; guarded by g_mutex, signalled on g_released. */
struct Meeting {
    int begun = 0, count = 0;
    bool put = false;
};
std::map<std::string, Meeting> g_meetings;
/* Keys (or links) whose next callback joins a meeting: the prefix;
 * guarded by g_mutex. */
std::map<std::string, std::string> g_keyMeetings;
/* Keys whose next callback waits for another key's callback: that key's
 * name and the longest wait in seconds; guarded by g_mutex. */
std::map<std::string, std::pair<std::string, int>> g_keyAwaits;
/* Callbacks run so far per key; guarded by g_mutex, signalled on
 * g_released. */
std::map<std::string, int> g_calls;
/* Keys whose callbacks print their value's digest; guarded by g_mutex. */
std::map<std::string, bool> g_summed;
/* Keys whose callbacks tally numbered values: the pause after each, the
 * values seen, whether one came out of its turn; guarded by g_mutex. */
struct Tally {
    int micros = 0;
    int seen = 0;
    bool outOfOrder = false;
};
std::map<std::string, Tally> g_tallies;

/* The outcomes of the requests of one requestmany; guarded by g_mutex. */
struct ManyRequests {
    std::string prefix;
    int sent = -1; /* known once all went */
    int ok = 0, other = 0;
    bool reported = false;
};
std::map<std::string, ManyRequests> g_manyRequests;

void say(const std::string &line)
{
    qorlPrintf("%s\n", line.c_str());
}

/* Prints "thread KEY ended" as the thread it belongs to ends, once a key
 * is named. */
struct ThreadEndNote {
    std::string key;
    ~ThreadEndNote()
    {
        if (!key.empty())
            say("thread " + key + " ended");
    }
};
thread_local ThreadEndNote t_threadEnd;

/* User data for key's callback: its name, kept in g_keyCallbackNames. */
void *keyCallbackName(const std::string &name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_keyCallbackNames.push_back(name);
    return &g_keyCallbackNames.back();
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

/* "path/name" or "name" as a key identifier. */
void keyIdOf(const std::string &text, QUORAL_zelKeyId_c *id)
{
    size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        id->setName(text.c_str());
    } else {
        id->setPath(text.substr(0, slash).c_str());
        id->setName(text.substr(slash + 1).c_str());
    }
}

/* Takes the handle named name out of table, or none. */
template <typename Handle>
Handle *takeNamed(std::map<std::string, Handle *> &table, const std::string &name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = table.find(name);
    if (it == table.end())
        return nullptr;
    Handle *handle = it->second;
    table.erase(it);
    return handle;
}

QUORAL_zelKey_c *keyNamed(const std::string &name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_keys.find(name);
    return it == g_keys.end() ? nullptr : it->second;
}

std::string hex(const std::string &bytes);

/* The meeting the callback of key (or link) name joins, taken from its
 * list; none.  g_mutex held. */
Meeting *takeMeeting(const std::string &name)
{
    auto joins = g_keyMeetings.find(name);
    if (joins == g_keyMeetings.end())
        return nullptr;
    Meeting *meeting = &g_meetings[joins->second];
    g_keyMeetings.erase(joins);
    return meeting;
}

/* What the callback of requesters key (or link) name does once it has
 * said its line: meets the others first (with meeting), then makes a
 * blocking request of what.second seconds on link what.first, or a
 * blocking put into its r key; says the outcome. */
void nestedCall(const std::string &name, const std::pair<std::string, int> &what, Meeting *meeting)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    auto link = g_links.find(what.first);
    QUORAL_zelLink_c *l = link == g_links.end() ? nullptr : link->second;
    lock.unlock();
    if (meeting) {
        lock.lock();
        meeting->begun++;
        g_released.notify_all();
        bool met = g_released.wait_for(lock, std::chrono::seconds(what.second),
                                       [&] { return meeting->begun >= meeting->count; });
        lock.unlock();
        if (!met)
            say("keymeet " + name + " timeout");
    }
    if (meeting && meeting->put) {
        std::string target = what.first.substr(1); /* the r key of link "l" and its name */
        QUORAL_zelKey_c *key = keyNamed(target);
        char value[] = "froma";
        int size = sizeof value;
        QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
        if (key)
            key->put(value, &size, &status, QUORAL_zelKey_c::KEY_BLOCKING, QUORAL_zelKey_c::TRIGGER_THREADED);
        say("keyput " + target + " status " + std::to_string((int)status));
        return;
    }
    QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_FAILED;
    if (l)
        l->requestRemote(QUORAL_zelLink_c::REQUEST_ALWAYS, &status, QUORAL_zelLink_c::LINK_BLOCKING, what.second);
    say("keyrequest " + what.first + " status " + std::to_string((int)status));
}

void keyEvent(QUORAL_zelKey_c::QUORAL_zelKeyEvent_t event, QUORAL_zelKey_c *key, void *userData)
{
    const std::string &name = *static_cast<std::string *>(userData);
    int size = -1;
    QUORAL_zelKey_c::status_t status;
    key->getSize(&size, &status);
    int micros = -1;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto tally = g_tallies.find(name);
        if (tally != g_tallies.end())
            micros = tally->second.micros;
    }
    if (micros >= 0) {
        std::string value((size_t)(size > 0 ? size : 0), '\0');
        int n = size, number = -1;
        key->get(&value[0], &n, &status);
        if (status == QUORAL_zelKey_c::KEY_OK && n >= (int)sizeof number)
            memcpy(&number, value.data(), sizeof number);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            Tally &t = g_tallies[name];
            if (number != t.seen)
                t.outOfOrder = true;
            t.seen++;
        }
        /* A reader busy with each value for that long. */
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
        while (std::chrono::steady_clock::now() < until) {
        }
        return;
    }
    std::string line = "keyevent " + name + (event == QUORAL_zelKey_c::KEY_NEW_DATA ? " NEW_DATA " : " OTHER ") +
                       std::to_string(size);
    std::unique_lock<std::mutex> lock(g_mutex);
    g_calls[name]++;
    g_released.notify_all();
    if (g_summed[name] && size >= 0) {
        lock.unlock();
        std::string value((size_t)size, '\0');
        int n = size;
        key->get(&value[0], &n, &status);
        line += " " + (status == QUORAL_zelKey_c::KEY_OK && n == size ? hex(value) : std::string("failed"));
        lock.lock();
    }
    auto request = g_keyRequests.find(name);
    if (request != g_keyRequests.end()) {
        std::pair<std::string, int> what = request->second;
        g_keyRequests.erase(request);
        Meeting *meeting = takeMeeting(name);
        lock.unlock();
        say(line);
        nestedCall(name, what, meeting);
        return;
    }
    auto awaiting = g_keyAwaits.find(name);
    if (awaiting != g_keyAwaits.end()) {
        std::pair<std::string, int> what = awaiting->second;
        g_keyAwaits.erase(awaiting);
        say(line);
        bool seen = g_released.wait_for(lock, std::chrono::seconds(what.second),
                                        [&] { return g_calls[what.first] > 0; });
        say("keyawait " + name + " " + what.first + (seen ? " seen" : " timeout"));
        return;
    }
    bool held = g_held[name];
    say(held ? line + " held" : line);
    g_released.wait(lock, [&] { return !g_held[name]; });
    if (held && g_heldThreadEnd[name])
        t_threadEnd.key = name;
}

/* Retries left per link after a timed-out request; guarded by g_mutex. */
std::map<std::string, int> g_retries;

void linkEvent(QUORAL_zelLink_c::QUORAL_linkEvent_t event, QUORAL_zelLink_c *link,
               QUORAL_zelLink_c::status_t status, void *userData)
{
    const std::string &name = *static_cast<std::string *>(userData);
    say("linkevent " + name + " " + std::to_string((int)event) + " " + std::to_string((int)status));
    std::unique_lock<std::mutex> lock(g_mutex);
    auto request = g_linkRequests.find(name);
    if (request != g_linkRequests.end()) {
        std::pair<std::string, int> what = request->second;
        g_linkRequests.erase(request);
        Meeting *meeting = takeMeeting(name);
        lock.unlock();
        nestedCall(name, what, meeting);
        return;
    }
    lock.unlock();
    if (status != QUORAL_zelLink_c::LINK_TIMED_OUT)
        return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_retries[name] <= 0)
            return;
        g_retries[name]--;
    }
    QUORAL_zelLink_c::status_t again = QUORAL_zelLink_c::LINK_FAILED;
    link->requestRemote(QUORAL_zelLink_c::REQUEST_ALWAYS, &again, QUORAL_zelLink_c::LINK_NON_BLOCKING, 1);
    say("retry " + name + " status " + std::to_string((int)again));
}

/* Reports a requestmany once all its requests called back (g_mutex held). */
void reportManyRequests(ManyRequests &m)
{
    if (m.sent >= 0 && !m.reported && m.ok + m.other == m.sent) {
        m.reported = true;
        say("requestmany " + m.prefix + " done ok " + std::to_string(m.ok) + " other " + std::to_string(m.other));
    }
}

void manyRequestEvent(QUORAL_zelLink_c::QUORAL_linkEvent_t, QUORAL_zelLink_c *, QUORAL_zelLink_c::status_t status,
                      void *userData)
{
    ManyRequests &m = *static_cast<ManyRequests *>(userData);
    std::lock_guard<std::mutex> lock(g_mutex);
    (status == QUORAL_zelLink_c::LINK_OK ? m.ok : m.other)++;
    reportManyRequests(m);
}

QUORAL_zelLink_c *linkNamed(const std::string &name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_links.find(name);
    return it == g_links.end() ? nullptr : it->second;
}

/* The put modes named on a command line. */
struct modes {
    QUORAL_zelKey_c::QUORAL_zelKeyBlocking_t blocking = QUORAL_zelKey_c::KEY_BLOCKING;
    QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger = QUORAL_zelKey_c::TRIGGER_THREADED;
    bool passive = false;
};

modes modesOf(std::istringstream &in)
{
    modes m;
    std::string word;
    while (in >> word) {
        if (word == "nonblocking")
            m.blocking = QUORAL_zelKey_c::KEY_NON_BLOCKING;
        else if (word == "inline")
            m.trigger = QUORAL_zelKey_c::TRIGGER_NON_THREADED;
        else if (word == "passive")
            m.passive = true;
    }
    return m;
}

std::string okOrFailed(QUORAL_zelKey_c::status_t status)
{
    return status == QUORAL_zelKey_c::KEY_OK ? " ok" : " failed";
}

void putValue(std::string name, std::string value, modes m)
{
    QUORAL_zelKey_c *key = keyNamed(name);
    QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
    if (key) {
        int size = (int)value.size() + 1;
        key->put(&value[0], &size, &status, m.blocking, m.trigger);
    }
    say("put " + name + okOrFailed(status));
}

/* size bytes of a pattern drawn from seed. */
std::string pattern(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        out[i] = (char)(x >> 16);
    }
    return out;
}

std::string hex(const std::string &bytes)
{
    md5Key_c sum = md5Key_c::of(bytes.data(), (unsigned)bytes.size());
    return sum.toText();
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

/* Sends count make-link requests over channel for the peer's keys prefix0
 * ... as the link call would, but without a channel buffer or token of
 * this side: the peer makes each link and its answer is dropped here.  The
 * number sent (-1 when the channel has no ready bundle or channel). */
int floodLinks(QUORAL_zelChannel_c *channel, const std::string &prefix, int count)
{
    qorlBundle_c *bundle = nullptr;
    g_qorlCommunicationManager->findReadyFunctioningBundle(channel->getBundleId(), bundle, QORL_TAKE_LOCK);
    if (!bundle)
        return -1;
    qorlChannel_c *comm = nullptr;
    bundle->findReadyFunctioningChannel(channel->getChannelId(), comm, QORL_TAKE_LOCK);
    int sent = comm ? 0 : -1;
    for (int i = 0; comm && i < count; i++) {
        std::string name = prefix + std::to_string(i);
        QUORAL_zelKeyId_c id;
        id.setName(name.c_str());
        qorlMsgMakeLink message = qorlMsgMakeLink();
        message.initiatorBundleId = bundle->localId;
        message.initiatorChannelId = comm->localId;
        message.acceptorBundleId = bundle->remoteId.load();
        message.acceptorChannelId = comm->remoteId.load();
        message.initiatorKeyHash = id.getHashId();
        message.nameLength = (int)name.size() + 1;
        memcpy(message.name, name.c_str(), name.size() + 1);
        message.linkSynch = QUORAL_linkAttrib_c::SYNCH_BOTH;
        message.deliverySynch = QUORAL_linkAttrib_c::SYNCH_BOTH;
        message.tokenLength = QORL_WIRE_TOKEN; /* token 0: never issued, its answer is dropped */
        if (qorlSendToBundle(bundle, message, PL_HAILING_MAKE_LINK, "linkflood") != 0)
            break;
        sent++;
    }
    if (comm)
        comm->release();
    bundle->release();
    return sent;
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
        keyIdOf(name, &id);
        QUORAL_zel_c::status_t status;
        QUORAL_zelKey_c *key = g_zel.load()->define(&id, nullptr, &status);
        if (key) {
            key->trigger(keyEvent, keyCallbackName(name));
            std::lock_guard<std::mutex> lock(g_mutex);
            g_keys[name] = key;
        }
        say("define " + name + (key ? " ok" : " failed"));
    } else if (verb == "put" || verb == "pput") {
        std::string value;
        in >> value;
        modes m = modesOf(in);
        if (verb == "put")
            putValue(name, value, m);
        else
            std::thread(putValue, name, value, m).detach();
    } else if (verb == "putpat") {
        size_t size = 0, metaSize = 0;
        unsigned seed = 0;
        in >> size >> metaSize >> seed;
        modes m = modesOf(in);
        std::string value = pattern(size, seed), meta = pattern(metaSize, seed + 1);
        QUORAL_zelKey_c *key = keyNamed(name);
        QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
        if (key) {
            int n = (int)size, mn = (int)metaSize;
            key->put(&value[0], &n, &meta[0], &mn, &status, m.blocking, m.trigger);
        }
        say("putpat " + name + okOrFailed(status) + " " + hex(value) + " " + hex(meta));
    } else if (verb == "putmany") {
        int count = 0, size = 0;
        in >> count >> size;
        modes m = modesOf(in);
        QUORAL_zelKey_c *key = keyNamed(name);
        std::string value = pattern((size_t)(size > 0 ? size : 0), 1);
        int i = 0;
        for (; key && i < count; i++) {
            QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
            memcpy(&value[0], &i, std::min(sizeof i, value.size()));
            int n = size;
            key->put(&value[0], &n, &status, m.blocking, m.trigger);
            if (status != QUORAL_zelKey_c::KEY_OK)
                break;
        }
        say("putmany " + name + (key && i == count ? " ok " : " failed ") + std::to_string(i));
    } else if (verb == "deliver") {
        modes m = modesOf(in);
        QUORAL_zelKey_c *key = keyNamed(name);
        QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
        if (key && m.passive)
            key->deliverIncludingPassive(&status, m.blocking, m.trigger);
        else if (key)
            key->deliver(&status, m.blocking, m.trigger);
        say("deliver " + name + okOrFailed(status));
    } else if (verb == "get" || verb == "sum") {
        QUORAL_zelKey_c *key = keyNamed(name);
        QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
        int size = 0, metaSize = 0;
        std::string value, meta;
        if (key) {
            key->getSize(&size, &status);
            key->getMetaSize(&metaSize, &status);
            value.assign((size_t)size, '\0');
            meta.assign((size_t)metaSize, '\0');
            key->get(&value[0], &size, &status);
            if (status == QUORAL_zelKey_c::KEY_OK)
                key->getMeta(&meta[0], &metaSize, &status);
        }
        if (status != QUORAL_zelKey_c::KEY_OK)
            say(verb + " " + name + " failed");
        else if (verb == "get")
            say("get " + name + " ok " + std::string(value.c_str()));
        else
            say("sum " + name + " " + std::to_string(size) + " " + std::to_string(metaSize) + " " + hex(value) +
                " " + hex(meta));
    } else if (verb == "sums") {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_summed[name] = true;
        }
        say("sums " + name + " ok");
    } else if (verb == "tally") {
        int micros = 0;
        in >> micros;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_tallies[name] = Tally();
            g_tallies[name].micros = micros > 0 ? micros : 0;
        }
        say("tally " + name + " ok");
    } else if (verb == "count") {
        Tally t;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = g_tallies.find(name);
            if (it != g_tallies.end())
                t = it->second;
        }
        say("count " + name + " " + std::to_string(t.seen) + (t.outOfOrder ? " out of order" : " in order"));
    } else if (verb == "fill") {
        int byte = 0;
        in >> byte;
        QUORAL_zelKey_c *key = keyNamed(name);
        QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
        char *data = nullptr;
        int size = 0;
        if (key) {
            key->getDirect(data, &size, &status);
            if (status == QUORAL_zelKey_c::KEY_OK && data && size > 0)
                memset(data, byte, (size_t)size);
            QUORAL_zelKey_c::status_t released = QUORAL_zelKey_c::KEY_FAILED;
            key->releaseDirect(&released);
            if (released != QUORAL_zelKey_c::KEY_OK)
                status = released;
        }
        say("fill " + name + okOrFailed(status));
    } else if (verb == "hold" || verb == "release") {
        std::string note;
        in >> note;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_held[name] = verb == "hold";
            if (verb == "hold")
                g_heldThreadEnd[name] = note == "thread";
        }
        g_released.notify_all();
        say(verb + " " + name + " ok");
    } else if (verb == "undefine") {
        QUORAL_zelKey_c *key = takeNamed(g_keys, name);
        delete key;
        say("undefine " + name + (key ? " ok" : " failed"));
    } else if (verb == "link") {
        std::string channelName, keyName, remoteName;
        QUORAL_linkAttrib_c attrib;
        in >> channelName >> keyName >> remoteName;
        int passive, linkSynch, deliverySynch;
        bool given = (bool)(in >> passive >> linkSynch >> deliverySynch);
        if (given)
            attrib = QUORAL_linkAttrib_c(passive, linkSynch, deliverySynch);
        QUORAL_zelChannel_c *channel = channelNamed(channelName, false);
        QUORAL_zelKey_c *key = keyNamed(keyName);
        QUORAL_zelKeyId_c remote;
        keyIdOf(remoteName, &remote);
        QUORAL_zelLink_c *link = channel ? channel->link(key, &remote, given ? &attrib : nullptr) : nullptr;
        if (link) {
            link->trigger(linkEvent, new std::string(name));
            std::lock_guard<std::mutex> lock(g_mutex);
            g_links[name] = link;
        }
        say("link " + name + (link ? " ok" : " failed"));
    } else if (verb == "unlink") {
        QUORAL_zelLink_c *link = takeNamed(g_links, name);
        delete link;
        say("unlink " + name + (link ? " ok" : " failed"));
    } else if (verb == "linkmany") {
        std::string channelName;
        int count = 0, size = 0;
        in >> channelName >> count >> size;
        QUORAL_zelChannel_c *channel = channelNamed(channelName, false);
        std::vector<char> value((size_t)std::max(size, 1), 'v');
        std::vector<std::pair<QUORAL_zelKey_c *, QUORAL_zelLink_c *>> made;
        int failedAt = channel ? -1 : 0;
        for (int i = 0; i < count && failedAt < 0; i++) {
            QUORAL_zelKeyId_c id;
            id.setName((name + std::to_string(i)).c_str());
            QUORAL_zel_c::status_t zs;
            QUORAL_zelKey_c *key = g_zel.load()->define(&id, nullptr, &zs);
            QUORAL_zelLink_c *link = key ? channel->link(key, &id, nullptr) : nullptr;
            int length = size;
            QUORAL_zelKey_c::status_t ks = QUORAL_zelKey_c::KEY_FAILED;
            if (link)
                key->put(value.data(), &length, &ks,
                         i + 1 == count ? QUORAL_zelKey_c::KEY_BLOCKING : QUORAL_zelKey_c::KEY_NON_BLOCKING,
                         QUORAL_zelKey_c::TRIGGER_NON_THREADED);
            if (key)
                made.emplace_back(key, link);
            if (ks != QUORAL_zelKey_c::KEY_OK)
                failedAt = i;
        }
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            std::vector<std::pair<QUORAL_zelKey_c *, QUORAL_zelLink_c *>> &kept = g_many[name];
            kept.insert(kept.end(), made.begin(), made.end());
        }
        say("linkmany " + name + (failedAt < 0 ? " ok " + std::to_string(count) : " failed " + std::to_string(failedAt)));
    } else if (verb == "requesters") {
        std::string channelName, nested;
        int count = 0, seconds = 0, meet = 0;
        in >> channelName >> count >> seconds >> meet >> nested;
        if (meet > 0) {
            std::lock_guard<std::mutex> lock(g_mutex);
            Meeting &meeting = g_meetings[name];
            meeting.count = meet;
            meeting.put = nested == "put";
        }
        bool done = nested == "done";
        QUORAL_zelChannel_c *channel = channelNamed(channelName, false);
        int failedAt = channel ? -1 : 0;
        for (int i = 0; i < count && failedAt < 0; i++) {
            const int deliveries[2] = {QUORAL_linkAttrib_c::SYNCH_BOTH, QUORAL_linkAttrib_c::SYNCH_OUT};
            std::string keyName[2];
            for (int side = 0; side < 2 && failedAt < 0; side++) {
                keyName[side] = name + (side == 0 ? "k" : "r") + std::to_string(i);
                QUORAL_zelKeyId_c id;
                keyIdOf(keyName[side], &id);
                QUORAL_zel_c::status_t zs;
                QUORAL_zelKey_c *key = g_zel.load()->define(&id, nullptr, &zs);
                QUORAL_linkAttrib_c attrib(0, QUORAL_linkAttrib_c::SYNCH_NONE, deliveries[side]);
                QUORAL_zelLink_c *link = key ? channel->link(key, &id, &attrib) : nullptr;
                if (key)
                    key->trigger(keyEvent, keyCallbackName(keyName[side]));
                if (link)
                    link->trigger(linkEvent, new std::string("l" + keyName[side]));
                std::lock_guard<std::mutex> lock(g_mutex);
                if (key)
                    g_keys[keyName[side]] = key;
                if (link)
                    g_links["l" + keyName[side]] = link;
                if (!link)
                    failedAt = i;
            }
            if (failedAt < 0) {
                std::lock_guard<std::mutex> lock(g_mutex);
                /* The k key's callback, or with done its link's. */
                std::string caller = done ? "l" + keyName[0] : keyName[0];
                (done ? g_linkRequests : g_keyRequests)[caller] = {"l" + keyName[1], seconds};
                if (meet > 0)
                    g_keyMeetings[caller] = name;
            }
        }
        say("requesters " + name + (failedAt < 0 ? " ok " + std::to_string(count) : " failed " + std::to_string(failedAt)));
    } else if (verb == "putkeys") {
        int count = 0;
        size_t size = 0;
        std::string value;
        in >> count >> value >> size;
        if (value.size() < size)
            value.resize(size, '.');
        int failedAt = -1;
        for (int i = 0; i < count && failedAt < 0; i++) {
            std::string keyName = name + std::to_string(i);
            QUORAL_zelKey_c *key = keyNamed(keyName);
            if (!key) {
                QUORAL_zelKeyId_c id;
                keyIdOf(keyName, &id);
                QUORAL_zel_c::status_t zs;
                key = g_zel.load()->define(&id, nullptr, &zs);
                if (key) {
                    std::lock_guard<std::mutex> lock(g_mutex);
                    g_keys[keyName] = key;
                }
            }
            QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
            int size = (int)value.size() + 1;
            if (key)
                key->put(&value[0], &size, &status, QUORAL_zelKey_c::KEY_NON_BLOCKING,
                         QUORAL_zelKey_c::TRIGGER_THREADED);
            if (status != QUORAL_zelKey_c::KEY_OK)
                failedAt = i;
        }
        say("putkeys " + name + (failedAt < 0 ? " ok " + std::to_string(count) : " failed " + std::to_string(failedAt)));
    } else if (verb == "unlinkmany") {
        std::vector<std::pair<QUORAL_zelKey_c *, QUORAL_zelLink_c *>> made;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            made.swap(g_many[name]);
            g_many.erase(name);
        }
        for (auto &m : made) {
            delete m.second;
            delete m.first;
        }
        say("unlinkmany " + name + " ok");
    } else if (verb == "linkflood") {
        std::string channelName;
        int count = 0;
        in >> channelName >> count;
        QUORAL_zelChannel_c *channel = channelNamed(channelName, false);
        bool flooded = channel && floodLinks(channel, name, count) == count;
        /* The peer answers make-link requests in the order they came. */
        QUORAL_zelKeyId_c id;
        id.setName((name + "sync").c_str());
        QUORAL_zel_c::status_t zs;
        QUORAL_zelKey_c *key = flooded ? g_zel.load()->define(&id, nullptr, &zs) : nullptr;
        QUORAL_zelLink_c *link = key ? channel->link(key, &id, nullptr) : nullptr;
        if (key) {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_many[name].emplace_back(key, link);
        }
        say("linkflood " + name + (link ? " ok " + std::to_string(count) : " failed"));
    } else if (verb == "dropbundle") {
        QUORAL_zelChannel_c *channel = channelNamed(name, false);
        bool dropped = channel && purgeStandardBundle(channel->getBundleId(), 1) == 1;
        say("dropbundle " + name + (dropped ? " ok" : " failed"));
    } else if (verb == "requestkeys") {
        int seconds = 0;
        in >> seconds;
        std::vector<QUORAL_zelLink_c *> links;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (int i = 0;; i++) {
                auto link = g_links.find("l" + name + "k" + std::to_string(i));
                if (link == g_links.end())
                    break;
                links.push_back(link->second);
            }
        }
        int sent = 0;
        for (QUORAL_zelLink_c *link : links) {
            QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_FAILED;
            link->requestRemote(QUORAL_zelLink_c::REQUEST_ALWAYS, &status, QUORAL_zelLink_c::LINK_NON_BLOCKING,
                                seconds);
            if (status == QUORAL_zelLink_c::LINK_OK)
                sent++;
        }
        say("requestkeys " + name + " sent " + std::to_string(sent));
    } else if (verb == "requestmany") {
        int seconds = 0;
        in >> seconds;
        std::vector<QUORAL_zelLink_c *> links;
        ManyRequests *m;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (auto &made : g_many[name])
                if (made.second)
                    links.push_back(made.second);
            m = &g_manyRequests[name];
            *m = ManyRequests();
            m->prefix = name;
        }
        int sent = 0;
        for (QUORAL_zelLink_c *link : links) {
            link->trigger(manyRequestEvent, m);
            QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_FAILED;
            link->requestRemote(QUORAL_zelLink_c::REQUEST_ALWAYS, &status, QUORAL_zelLink_c::LINK_NON_BLOCKING,
                                seconds);
            if (status == QUORAL_zelLink_c::LINK_OK)
                sent++;
        }
        say("requestmany " + name + " sent " + std::to_string(sent));
        std::lock_guard<std::mutex> lock(g_mutex);
        m->sent = sent;
        reportManyRequests(*m);
    } else if (verb == "mopen") {
        std::string group;
        int port = 0, ttl = 1;
        in >> group >> port >> ttl;
        QUORAL_zelMcastChannel_c *channel = g_zel.load() ? g_zel.load()->createMcastChannel() : nullptr;
        QUORAL_zelMcastChannel_c::status_t status = QUORAL_zelMcastChannel_c::CHANNEL_FAILED;
        if (channel)
            channel->open(&group[0], (unsigned short)port, ttl, nullptr, &status);
        std::lock_guard<std::mutex> lock(g_mutex);
        if (status == QUORAL_zelMcastChannel_c::CHANNEL_OK)
            g_mcastChannels[name] = channel;
        else
            delete channel;
        say("mopen " + name + (status == QUORAL_zelMcastChannel_c::CHANNEL_OK ? " ok" : " failed"));
    } else if (verb == "mlink") {
        std::string channelName, keyName;
        in >> channelName >> keyName;
        QUORAL_zelKey_c *key = keyNamed(keyName);
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_mcastChannels.find(channelName);
        QUORAL_zelMcastLink_c *link = it == g_mcastChannels.end() ? nullptr : it->second->link(key);
        if (link)
            g_mcastLinks[name] = link;
        say("mlink " + name + (link ? " ok" : " failed"));
    } else if (verb == "munlink") {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_mcastLinks.find(name);
        bool found = it != g_mcastLinks.end();
        if (found) {
            delete it->second;
            g_mcastLinks.erase(it);
        }
        say("munlink " + name + (found ? " ok" : " failed"));
    } else if (verb == "request") {
        std::string type, blocking;
        int seconds = 0;
        in >> type >> blocking >> seconds;
        QUORAL_zelLink_c *link = linkNamed(name);
        QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_FAILED;
        if (link)
            link->requestRemote(type == "always" ? QUORAL_zelLink_c::REQUEST_ALWAYS : QUORAL_zelLink_c::REQUEST_IF_NEWER,
                                &status,
                                blocking == "blocking" ? QUORAL_zelLink_c::LINK_BLOCKING
                                                       : QUORAL_zelLink_c::LINK_NON_BLOCKING,
                                seconds);
        say("request " + name + " status " + std::to_string((int)status));
    } else if (verb == "onrequest") {
        std::string what;
        int n = 0;
        in >> what >> n;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_retries[name] = n;
        }
        say("onrequest " + name + " ok");
    } else if (verb == "onkey") {
        std::string what, link;
        int seconds = 0;
        in >> what >> link >> seconds;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            (what == "await" ? g_keyAwaits : g_keyRequests)[name] = {link, seconds};
        }
        say("onkey " + name + " ok");
    } else if (verb == "ping") {
        say("pong");
    } else if (verb == "bg") {
        std::thread(command, line.substr(line.find("bg") + 3)).detach();
    } else if (verb == "direct" || verb == "undirect") {
        QUORAL_zelKey_c *key = keyNamed(name);
        QUORAL_zelKey_c::status_t status = QUORAL_zelKey_c::KEY_FAILED;
        char *data = nullptr;
        int size = 0;
        if (key && verb == "direct")
            key->getDirect(data, &size, &status);
        else if (key)
            key->releaseDirect(&status);
        say(verb + " " + name + okOrFailed(status));
    } else if (verb == "commit") {
        QUORAL_zelLink_c *link = linkNamed(name);
        QUORAL_zelLink_c::status_t status = QUORAL_zelLink_c::LINK_FAILED;
        if (link)
            link->commitRemote(&status);
        say("commit " + name + (status == QUORAL_zelLink_c::LINK_OK ? " ok" : " failed"));
    } else if (verb == "shutdown") {
        delete g_zel.exchange(nullptr);
        say("shutdown done");
    } else if (verb == "quit" || verb == "exit") {
#ifdef ZELDRIVER_LEAK_CHECK
        if (verb == "exit")
            __lsan_do_leak_check();
#endif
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
