// A key of this process's broker linked to the key of the same name at a
// peer broker, with the bundle that carries the link: the set-up of the
// tests that then speak to the peer's handlers directly.
#ifndef QUORAL_TEST_LINKED_KEY_H
#define QUORAL_TEST_LINKED_KEY_H

#include "QUORAL.h"
#include "brokers.h"
#include "qorl_comm.h"
#include "qorl_globals.h"

namespace brokers {

struct LinkedKey {
    QUORAL_zelKeyId_c id;
    QUORAL_zelChannel_c *channel = nullptr;
    QUORAL_zelKey_c *key = nullptr;
    QUORAL_zelLink_c *link = nullptr;
    qorlBundle_c *bundle = nullptr; /* a reference: release it */
    int peerBundle = 0;             /* the peer's id of that bundle */

    /* Opens a channel of zel to the broker on port at 127.0.0.1, defines
     * the key name there and links it with attrib (null: the defaults).
     * False at the first step that fails; the fields made so far stay. */
    bool make(QUORAL_zel_c *zel, int port, const char *name, QUORAL_linkAttrib_c *attrib = nullptr)
    {
        channel = openLocalChannel(zel, port);
        if (channel == nullptr)
            return false;
        id.setName(name);
        QUORAL_zel_c::status_t status;
        key = zel->define(&id, nullptr, &status);
        if (key == nullptr)
            return false;
        link = channel->link(key, &id, attrib);
        if (link == nullptr)
            return false;
        g_qorlCommunicationManager->findReadyFunctioningBundle(channel->getBundleId(), bundle, QORL_TAKE_LOCK);
        if (bundle == nullptr)
            return false;
        peerBundle = bundle->remoteId.load();
        return true;
    }
};

}  // namespace brokers

#endif
