/*
 * QUORAL_zelLink_c.cpp: the application's link object.
 */
#include "QUORAL_zelLink_c.h"

#include "md5key.h"
#include "qorl_debug.h"
#include "qorl_globals.h"

#include <cstring>

QUORAL_zelLink_c::QUORAL_zelLink_c(md5Key_c keyHash, int bundle, int channel)
    : callback(nullptr), userData(nullptr), active(1), keyHashId(keyHash), channelId(channel), bundleId(bundle)
{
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
    linkOperationMutex.withState([&] {
        callback = cb;
        userData = data;
    });
}

void QUORAL_zelLink_c::getTrigger(callback_t *cb, void **data)
{
    linkOperationMutex.withState([&] {
        *cb = callback;
        *data = userData;
    });
}
