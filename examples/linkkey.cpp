/*
 * linkkey: a program of your own on the installed broker library.
 *
 *   linkkey HOST PORT VALUE
 *
 * Starts its broker (listening on any free port, its key store in
 * QUORAL_DEFAULT_DB of the working directory), opens a channel to the zel
 * at HOST PORT, links its key "greeting" to the zel's key "greeting", puts
 * VALUE into it and waits until the zel has acknowledged it ("Value
 * put.").  The first value the zel sends for the key it prints from the
 * key's callback as soon as it comes ("Peer's value: ..."): the zel's copy
 * at link time when that one is newer (so before "Value put."), else the
 * next value another program puts into the zel's key.  Ends with status 0
 * once it has put its value and printed the peer's, 1 with a message when
 * the channel, the link or the put fails or no value comes within 60
 * seconds.
 */
#include "QUORAL.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

/* How long the program waits for the peer's value once its own is put. */
const std::chrono::seconds kValueWait(60);

std::mutex g_mutex;
std::condition_variable g_valueCame;
bool g_valuePrinted = false; /* guarded by g_mutex */

/* Runs on a thread of the library when a peer's value has landed in the
 * key.  A key callback may read its key, not put into it. */
void onNewValue(QUORAL_zelKey_c::QUORAL_zelKeyEvent_t, QUORAL_zelKey_c *key, void *)
{
    char *value = nullptr;
    int size = 0;
    QUORAL_zelKey_c::status_t status;
    key->getAutoAlloc(value, &size, &status);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_valuePrinted && status == QUORAL_zelKey_c::KEY_OK) {
            std::printf("Peer's value: %.*s\n", size, value ? value : "");
            std::fflush(stdout);
            g_valuePrinted = true;
            g_valueCame.notify_all();
        }
    }
    delete[] value;
}

int fail(const char *line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line);
    return 1;
}

/* Everything between start-up and shut-down.  The handles go in the order
 * they must be deleted: the link (which unlinks), the key, the channel
 * (which closes it). */
int shareKey(QUORAL_zel_c *zel, const char *host, unsigned short port, std::string value)
{
    QUORAL_zelId_c peer;
    peer.setAddress(host);
    peer.setPort(port);
    std::unique_ptr<QUORAL_zelChannel_c> channel(zel->createChannel());
    if (!channel)
        return fail("No channel could be made.");
    QUORAL_zelChannel_c::status_t channelStatus;
    channel->open(&peer, nullptr, QUORAL_zelChannel_c::RELIABLE, &channelStatus);
    if (channelStatus != QUORAL_zelChannel_c::CHANNEL_OK)
        return fail("The channel to the zel did not open.");
    std::printf("Channel open.\n");

    QUORAL_zelKeyId_c id;
    id.setName("greeting");
    QUORAL_zel_c::status_t brokerStatus;
    std::unique_ptr<QUORAL_zelKey_c> key(zel->define(&id, nullptr, &brokerStatus));
    if (!key)
        return fail("The key could not be defined.");
    key->trigger(onNewValue, nullptr);
    std::unique_ptr<QUORAL_zelLink_c> link(channel->link(key.get(), &id, nullptr));
    if (!link)
        return fail("The key could not be linked.");
    std::printf("Key linked.\n");

    int size = (int)value.size();
    QUORAL_zelKey_c::status_t keyStatus;
    key->put(&value[0], &size, &keyStatus, QUORAL_zelKey_c::KEY_BLOCKING,
             QUORAL_zelKey_c::TRIGGER_NON_THREADED);
    if (keyStatus != QUORAL_zelKey_c::KEY_OK)
        return fail("The zel did not take the value.");
    std::printf("Value put.\n");
    std::fflush(stdout);

    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_valueCame.wait_until(lock, std::chrono::steady_clock::now() + kValueWait,
                                [] { return g_valuePrinted; }))
        return fail("No value came from the zel within 60 seconds.");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST PORT VALUE\n", argc > 0 ? argv[0] : "linkkey");
        return 1;
    }
    char *end = nullptr;
    long port = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "%s: PORT must be a number from 1 to 65535\n", argv[0]);
        return 1;
    }
    const char *host = argv[1];
    std::string value = argv[3];

    QUORAL_initAttrib_c init;
    init.setPort(0); /* any free port */
    QUORAL_zel_c *zel = QUORALInit(&argc, &argv, &init);
    if (!zel)
        return fail("The broker did not start.");
    int status = shareKey(zel, host, (unsigned short)port, value);
    delete zel; /* shuts the broker down */
    return status;
}
