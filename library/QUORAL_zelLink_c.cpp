/*
 * QUORAL_zelLink_c.cpp: the application's link object.
 */
#include "QUORAL_zelLink_c.h"

#include "qorl_comm.h"
#include "qorl_debug.h"
#include "qorl_globals.h"

#include <cstring>

QUORAL_zelLink_c::QUORAL_zelLink_c(md5Key_c keyHash, int bundle, int channel)
    : callback(nullptr), userData(nullptr), active(1), keyHashId(keyHash), channelId(channel), bundleId(bundle),
      timeOutThread()
{
    memset(argumentBlock, 0, sizeof argumentBlock);
}

QUORAL_zelLink_c::~QUORAL_zelLink_c()
{
    if (active)
        unLink();
    /* The reply handler and the time-out thread may still call back. */
    linkOperationMutex.awaitIdle();
}

void QUORAL_zelLink_c::trigger(callback_t cb, void *data)
{
    callback = cb;
    userData = data;
}

void QUORAL_zelLink_c::unLink()
{
    const char *label = "QUORAL_zelLink_c::unlink";
    if (!active) {
        qorlMesg(label, "Link is no longer active.");
        return;
    }
    active = 0;
    lockOperation();
    qorlBundle_c *bundle = nullptr;
    if (g_qorlCommunicationManager)
        g_qorlCommunicationManager->findReadyFunctioningBundle(bundleId, bundle, 1);
    if (!bundle) {
        qorlMesg(label, "Unable to find communications bundle for this link.\nCommunications connection may have "
                        "been broken.");
    } else {
        if (!removeChannelBufferFromBundleAndActiveKeyManager(bundle, keyHashId))
            qorlMesg(label, "Local unlink failed.");
        bundle->release();
    }
    unlockOperation();
}
