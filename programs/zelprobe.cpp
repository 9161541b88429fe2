/*
 * zelprobe: the sample client.  Starts a broker of its own, opens a channel
 * to the broker on HOST (port 10000), links a local key to a key there and
 * runs through put, remote commit, remote request, unlink, relink, direct
 * access, commit and deliver, printing a line after each step and one for
 * each callback that fires.  Ends with status 0 after the last step, 1 after
 * a step that fails.  Environment: QUORAL_PORT (its own listening port,
 * 10000 when unset), QUORAL_DEBUG (debug mask).
 */
#include "QUORAL.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char *line)
{
    qorlMesg(NULL, "%s", line);
    exit(1);
}

void myChannelCB(QUORAL_zelChannel_c::QUORAL_channelEvent_t event, QUORAL_zelChannel_c *, void *)
{
    if (event == QUORAL_zelChannel_c::CHANNEL_BROKEN)
        qorlMesg(NULL, "CHANNEL BROKEN!");
}

void myLinkCB(QUORAL_zelLink_c::QUORAL_linkEvent_t event, QUORAL_zelLink_c *,
              QUORAL_zelLink_c::status_t status, void *)
{
    if (event != QUORAL_zelLink_c::REMOTE_REQUEST_DONE) {
        qorlMesg(NULL, "Link UNKNOWN EVENT");
        return;
    }
    switch (status) {
    case QUORAL_zelLink_c::LINK_FAILED:
        qorlMesg(NULL, "Remote request FAILED");
        break;
    case QUORAL_zelLink_c::LINK_TIMED_OUT:
        qorlMesg(NULL, "Remote request TIMED_OUT");
        break;
    case QUORAL_zelLink_c::LINK_NO_DOWNLOAD_NEEDED:
        qorlMesg(NULL, "Remote NO DOWNLOAD NEEDED");
        break;
    default:
        break;
    }
}

void myKeyCB(QUORAL_zelKey_c::QUORAL_zelKeyEvent_t, QUORAL_zelKey_c *key, void *)
{
    qorlMesg(NULL, "Key event occurred.");
    char *copy = nullptr;
    int size = 0;
    QUORAL_zelKey_c::status_t status;
    key->getAutoAlloc(copy, &size, &status);
    if (size != 0) {
        qorlMesg(NULL, "NEW DATA: %d bytes", size);
        key->commit(&status);
        qorlMesg(NULL, "Commit done.");
    }
    delete[] copy;
}

/* What the program made: kept for the rest of the process, never deleted
 * (the remote broker notices the end through its health pulses). */
QUORAL_zelChannel_c *g_channel;
QUORAL_zelKey_c *g_key;
QUORAL_zelLink_c *g_link;

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        fprintf(stderr, "usage: %s remote_host\n", argc > 0 ? argv[0] : "zelprobe");
        return 1;
    }
    const char *host = argv[1];

    QUORAL_zel_c *zel = QUORALInit(&argc, &argv, nullptr);
    if (!zel)
        fail("QUORAL cannot be started.");

    QUORAL_zelId_c remote;
    remote.setPort(QUORAL_ZEL_DEFAULT_MAIN_PORT);
    remote.setAddress(host);

    QUORAL_zelChannel_c *channel = g_channel = zel->createChannel();
    if (!channel)
        fail("Channel cannot be open.");
    channel->trigger(myChannelCB, nullptr);
    QUORAL_zelChannel_c::status_t channelStatus;
    channel->open(&remote, nullptr, QUORAL_zelChannel_c::RELIABLE, &channelStatus);
    if (channelStatus != QUORAL_zelChannel_c::CHANNEL_OK)
        fail("Channel cannot be open.");
    qorlMesg(NULL, "Channel open.");

    QUORAL_zelKeyId_c localId, remoteId;
    localId.setPath("foo/bar/baz");
    localId.setName("zorvel");
    remoteId.setName("yeft");

    QUORAL_zel_c::status_t brokerStatus;
    QUORAL_zelKey_c *key = g_key = zel->define(&localId, nullptr, &brokerStatus);
    if (!key)
        fail("Define failed.");
    key->trigger(myKeyCB, nullptr);
    qorlMesg(NULL, "Define done.");

    QUORAL_linkAttrib_c attrib(0, QUORAL_linkAttrib_c::SYNCH_NONE, QUORAL_linkAttrib_c::SYNCH_BOTH);
    QUORAL_zelLink_c *link = channel->link(key, &remoteId, &attrib);
    if (!link)
        fail("Cannot form link.");
    link->trigger(myLinkCB, nullptr);
    qorlMesg(NULL, "Link done");

    char value[] = "WOW THIS IS COOL";
    int size = (int)sizeof value;
    QUORAL_zelKey_c::status_t keyStatus;
    key->put(value, &size, &keyStatus, QUORAL_zelKey_c::KEY_NON_BLOCKING, QUORAL_zelKey_c::TRIGGER_NON_THREADED);

    QUORAL_zelLink_c::status_t linkStatus;
    link->commitRemote(&linkStatus);
    qorlMesg(NULL, "Remote commit done.");

    link->requestRemote(QUORAL_zelLink_c::REQUEST_IF_NEWER, &linkStatus, QUORAL_zelLink_c::LINK_NON_BLOCKING, 30);
    qorlMesg(NULL, "requestRemote done.");

    delete link;
    qorlMesg(NULL, "Link deleted.");

    link = g_link = channel->link(key, &remoteId, &attrib);
    if (!link)
        fail("Link re-creation failed.");
    qorlMesg(NULL, "Link recreated.");

    char *direct = nullptr;
    int directSize = 0;
    key->getDirect(direct, &directSize, &keyStatus);
    qorlMesg(NULL, "Get direct done.");
    if (keyStatus == QUORAL_zelKey_c::KEY_OK && direct && directSize >= 2)
        direct[1] = 'a';
    key->releaseDirect(&keyStatus);
    qorlMesg(NULL, "Release direct done.");

    key->commit(&keyStatus);
    key->deliver(&keyStatus, QUORAL_zelKey_c::KEY_NON_BLOCKING, QUORAL_zelKey_c::TRIGGER_NON_THREADED);
    qorlMesg(NULL, "Deliver done.");

    link->commitRemote(&linkStatus);
    qorlMesg(NULL, "QUORAL will shutdown now.");
    return 0;
}
