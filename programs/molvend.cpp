/*
 * molvend: delivers a 3D model file into a model slot of a shared world held
 * by a remote broker, or empties the slot.
 *
 *   molvend WORLD HOST FILE|NONE ID
 *
 * The slot is the remote key WORLD/Mo<ID>.  The program starts its own broker
 * on port 9761, opens a reliable channel to the broker on HOST (port 10000,
 * or TESMO_REMOTE_PORT), links its key DBDELIVER_KEY to the slot's key,
 * imports FILE into it (the file's name is the meta data) or puts an empty
 * value for NONE, waits for the remote broker's acknowledgement, asks it to
 * commit, then deletes the link, the channel and the broker handle.
 * Ends with status 0 when the slot was written and committed, 1 otherwise.
 */
#include "QUORAL.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const unsigned short kOwnPort = 9761;

void usage(const char *program)
{
    fprintf(stderr, "\n%s world_name remoteIP <local_object_file | NONE> id\n\n", program);
    fprintf(stderr, "world_name        : the name of the virtual world (default is tesmo)\n");
    fprintf(stderr, "remoteIP          : remote address to send object to.\n");
    fprintf(stderr, "local_object_file : local 3D object file.\n");
    fprintf(stderr, "                    NONE is to remove the object.\n");
    fprintf(stderr, "id                : the object id to use (a number between 0 and 63)\n");
}

/* The local key's handle, kept (not deleted) for the rest of the process,
 * and the channel, which a failure before the transfer leaves as it is. */
QUORAL_zelKey_c *g_key;
QUORAL_zelChannel_c *g_channel;

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc != 5) {
        usage(argc > 0 ? argv[0] : "molvend");
        return 1;
    }
    std::string world = argv[1], host = argv[2], file = argv[3], id = argv[4];

    QUORAL_initAttrib_c attrib;
    attrib.setPort(kOwnPort);
    QUORAL_zel_c *zel = QUORALInit(&argc, &argv, &attrib);
    if (!zel)
        return 1;

    QUORAL_zelChannel_c *channel = g_channel = zel->createChannel();
    if (!channel) {
        qorlPrintf("Unable to open channel\n");
        return 1;
    }
    QUORAL_zelId_c remote;
    unsigned short port = QUORAL_ZEL_DEFAULT_MAIN_PORT;
    if (const char *text = getenv("TESMO_REMOTE_PORT"))
        port = (unsigned short)atoi(text);
    remote.setPort(port);
    remote.setAddress(host.c_str());
    QUORAL_zelChannel_c::status_t channelStatus;
    channel->open(&remote, nullptr, QUORAL_zelChannel_c::RELIABLE, &channelStatus);

    QUORAL_zelKeyId_c localId, remoteId;
    localId.setName("DBDELIVER_KEY");
    remoteId.setPath(world.c_str());
    remoteId.setName(("Mo" + id).c_str());
    QUORAL_zel_c::status_t brokerStatus;
    QUORAL_zelKey_c *key = g_key = zel->define(&localId, nullptr, &brokerStatus);

    QUORAL_linkAttrib_c linkAttrib(0, QUORAL_linkAttrib_c::SYNCH_NONE, QUORAL_linkAttrib_c::SYNCH_OUT_FORCED);
    QUORAL_zelLink_c *link = key ? channel->link(key, &remoteId, &linkAttrib) : nullptr;
    if (!link) {
        qorlPrintf("molvend: Unable to create link\n");
        return 1;
    }

    int failed = 0;
    QUORAL_zelKey_c::status_t keyStatus = QUORAL_zelKey_c::KEY_FAILED;
    int size = 0;
    if (file != "NONE") {
        std::string meta = file;
        int metaSize = (int)meta.size() + 1;
        key->import(&file[0], &size, &meta[0], &metaSize, &keyStatus, QUORAL_zelKey_c::KEY_BLOCKING,
                    QUORAL_zelKey_c::TRIGGER_NON_THREADED);
    } else {
        /* The empty value is acknowledged before the commit is asked for, so
         * the commit cannot overtake it. */
        char none = 0;
        key->put(&none, &size, &keyStatus, QUORAL_zelKey_c::KEY_BLOCKING, QUORAL_zelKey_c::TRIGGER_NON_THREADED);
    }
    if (keyStatus != QUORAL_zelKey_c::KEY_OK) {
        qorlPrintf("Transfer failed.\n");
        failed = 1;
    } else {
        QUORAL_zelLink_c::status_t committed = QUORAL_zelLink_c::LINK_FAILED;
        link->commitRemote(&committed);
        if (committed != QUORAL_zelLink_c::LINK_OK) {
            qorlPrintf("Remote commit failed.\n");
            failed = 1;
        } else if (file != "NONE") {
            qorlPrintf("Transfer done. %d bytes.\n", size);
        }
    }

    delete link;
    delete channel;
    delete zel;
    return failed;
}
