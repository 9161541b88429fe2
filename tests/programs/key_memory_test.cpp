// What linked keys cost a broker in memory, on both sides of the links: a
// few thousand keys, each with a small value, linked to a zel raise the
// resident size of the zel (the peer) and of the broker that links them
// (this process's keys to the peer's; a zeldriver's, to measure the linking
// side alone) by a bounded amount per key, and that memory goes back to the
// system once the links are gone, whether the links are deleted one by one
// or the channel is closed and they are purged.
#include "brokers.h"
#include "plait.h"
#include "quoral_test.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brokers;

using qtest::kSanitized;

// A sanitizer's allocator keeps its own memory: there only the links are
// made and dropped, and the sizes are not judged.
const int kKeys = kSanitized ? 500 : 3000;
const int kLinkThreads = 4;
const int kValueBytes = 16;
// The bound per linked key beside its value, meta data and landing copy.
const long kPerKeyBound = 2048;

long residentBytes(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
    long pages = 0, resident = 0;
    if (!f)
        return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

/* Reads what the zel printed (a line per link and per unloaded key) for up
 * to limit, so that its output pipe never fills. */
void readOutput(Zel &peer, milliseconds limit)
{
    peer.program->waitForLine("\n", limit); /* no line holds one */
}

/* Runs work on a thread of its own while this one reads the zel's output;
 * false when the work had not ended within limit (it is awaited all the
 * same: every step of it is bounded). */
bool whileReading(Zel &peer, const std::function<void()> &work, milliseconds limit)
{
    std::atomic<bool> done(false);
    std::thread worker([&] {
        work();
        done = true;
    });
    auto deadline = qtest::Clock::now() + limit;
    while (!done && qtest::Clock::now() < deadline)
        readOutput(peer, milliseconds(20));
    worker.join();
    return qtest::Clock::now() < deadline;
}

/* Checks pred while reading the zel's output (and also's, when given: a
 * broker that purged links prints its keys' unloading on the purge thread,
 * after the call) until it holds or the limit passes. */
bool eventually(Zel &peer, const std::function<bool()> &pred, milliseconds limit, qtest::Program *also = nullptr)
{
    auto deadline = qtest::Clock::now() + limit;
    while (!pred()) {
        if (qtest::Clock::now() >= deadline)
            return false;
        readOutput(peer, milliseconds(20));
        if (also)
            also->waitForLine("\n", milliseconds(20)); /* no line holds one */
    }
    return true;
}

struct Linked {
    QUORAL_zelKey_c *key = nullptr;
    QUORAL_zelLink_c *link = nullptr;
};

/* Defines and links keys [from, to) named prefix and their number, each
 * with a small value; the last put waits for the peer's acknowledgement.
 * False at the first failure. */
bool linkKeys(QUORAL_zel_c *zel, QUORAL_zelChannel_c *channel, const std::string &prefix, std::vector<Linked> &keys,
              int from, int to)
{
    char value[kValueBytes];
    memset(value, 'v', sizeof value);
    for (int i = from; i < to; i++) {
        QUORAL_zelKeyId_c id;
        id.setName((prefix + std::to_string(i)).c_str());
        QUORAL_zel_c::status_t zs;
        keys[i].key = zel->define(&id, nullptr, &zs);
        if (!keys[i].key)
            return false;
        keys[i].link = channel->link(keys[i].key, &id, nullptr);
        if (!keys[i].link)
            return false;
        int size = kValueBytes;
        QUORAL_zelKey_c::status_t ks;
        keys[i].key->put(value, &size, &ks,
                         i + 1 == to ? QUORAL_zelKey_c::KEY_BLOCKING : QUORAL_zelKey_c::KEY_NON_BLOCKING,
                         QUORAL_zelKey_c::TRIGGER_NON_THREADED);
        if (ks != QUORAL_zelKey_c::KEY_OK)
            return false;
    }
    return true;
}

}  // namespace

TEST(KeyMemory, LinkedKeysCostLittleAndTheirMemoryGoesBackWhenTheyGo)
{
    qtest::TempDir dir;
    QUORAL_zel_c *zel = localBroker(dir);
    ASSERT_NE(zel, nullptr);
    const milliseconds wait(plait_peer_wait_ms());

    struct Row {
        const char *name;
        bool linkingSide;   // measure the broker that links (a zeldriver), else the zel
        bool closeChannel;  // else every link is deleted (unlinked)
    } rows[] = {
        {"peer: links deleted one by one", false, false},
        {"peer: channel closed, the peer purges its links", false, true},
        {"linking side: links deleted one by one", true, false},
        {"linking side: channel closed, its links are purged", true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Zel peer("0", "0");
        ASSERT_GT(peer.port, 0);
        std::unique_ptr<Driver> linker;
        QUORAL_zelChannel_c *channel = nullptr;
        std::string prefix = std::string(row.linkingSide ? "l" : "p") + (row.closeChannel ? "c" : "u");
        std::vector<Linked> keys(kKeys);
        // One link first, so that what a broker allocates once is counted
        // before the measure starts.
        if (row.linkingSide) {
            linker.reset(new Driver(0, {"QUORAL_DEBUG=0"}));
            ASSERT_TRUE(linker->up());
            ASSERT_TRUE(ok(linker->ask("open ch 127.0.0.1 " + std::to_string(peer.port) + " reliable", "open ch ")));
            ASSERT_TRUE(ok(askWhileReading(*linker, "linkmany " + prefix + "first ch 1 " + std::to_string(kValueBytes),
                                           "linkmany ", *peer.program, wait)));
        } else {
            channel = openLocalChannel(zel, peer.port);
            ASSERT_NE(channel, nullptr);
            ASSERT_TRUE(linkKeys(zel, channel, prefix, keys, 0, 1));
        }
        readOutput(peer, milliseconds(20));
        const pid_t measured = row.linkingSide ? linker->program->pid() : peer.program->pid();
        long before = residentBytes(measured);

        if (row.linkingSide) {
            std::string answer = askWhileReading(
                *linker, "linkmany " + prefix + " ch " + std::to_string(kKeys - 1) + " " + std::to_string(kValueBytes),
                "linkmany ", *peer.program, kKeys * wait);
            ASSERT_TRUE(ok(answer)) << answer;
        } else {
            std::atomic<int> failed(0);
            ASSERT_TRUE(whileReading(
                peer,
                [&] {
                    std::vector<std::thread> threads;
                    int per = (kKeys - 1 + kLinkThreads - 1) / kLinkThreads;
                    for (int t = 0; t < kLinkThreads; t++) {
                        int from = 1 + t * per, to = std::min(kKeys, from + per);
                        threads.emplace_back([&, from, to] {
                            if (!linkKeys(zel, channel, prefix, keys, from, to))
                                failed++;
                        });
                    }
                    for (std::thread &t : threads)
                        t.join();
                },
                kKeys * wait));
            ASSERT_EQ(failed.load(), 0);
        }
        long linked = residentBytes(measured);
        ASSERT_GT(before, 0);
        long perKey = (linked - before) / (kKeys - 1);
        if (!kSanitized) {
            EXPECT_LE(perKey, kPerKeyBound + 2 * kValueBytes) << "bytes per linked key";
        }

        if (row.linkingSide) {
            if (row.closeChannel) {
                ASSERT_TRUE(ok(askWhileReading(*linker, "close ch", "close ch ", *peer.program, kKeys * wait)));
            }
            ASSERT_TRUE(ok(askWhileReading(*linker, "unlinkmany " + prefix, "unlinkmany ", *peer.program, kKeys * wait)));
        } else {
            ASSERT_TRUE(whileReading(
                peer,
                [&] {
                    if (row.closeChannel) {
                        delete channel;
                        channel = nullptr;
                    }
                    for (Linked &k : keys) {
                        delete k.link;  // already unlinked when the channel is closed
                        delete k.key;
                    }
                },
                kKeys * wait));
        }
        // What the links took is back with the system, but for a tenth of
        // what the bound allows them.
        long margin = (kKeys - 1) * kPerKeyBound / 10;
        if (!kSanitized) {
            EXPECT_TRUE(eventually(peer, [&] { return residentBytes(measured) <= before + margin; }, wait,
                                   linker ? linker->program.get() : nullptr))
                << "resident " << residentBytes(measured) << " bytes; before the links " << before
                << ", with them " << linked;
        }
        delete channel;
        if (linker) {
            linker->program->send("quit\n");
            linker->program->wait();
        }
    }
    delete zel;
}
