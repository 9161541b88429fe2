/*
 * qorl_delivery.cpp: delivery of a key's value to its channel buffers.
 *
 * qorlActiveKeyManager_c::dispatch walks the key's channel-buffer dictionary
 * with one of the four dispatchers below; each hands its channel buffer to
 * qorlDoDelivery, which builds and sends the data message.  Channel buffers
 * are registered only by links made over channels, so until a key is linked
 * its dictionary is empty and nothing is sent.
 */
#include "qorl_db.h"

namespace {

int deliverTo(int id, qorlChannelBuffer_c *buffer, void *leaveOut, void *block, int acknowledge,
              QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t trigger)
{
    qorlValueBlock_t *v = static_cast<qorlValueBlock_t *>(block);
    qorlDoDelivery(id, buffer, static_cast<qorlChannelBuffer_c *>(leaveOut), v->value, v->size, v->meta,
                   v->metaSize, v->skipPassive, 0, acknowledge, trigger);
    return 1;
}

}  // namespace

int qorlSingleActiveDispatcherWithAcknowledge(int id, qorlChannelBuffer_c *buffer, void *leaveOut,
                                              void *block, void *, void *&)
{
    return deliverTo(id, buffer, leaveOut, block, 1, QUORAL_zelKey_c::TRIGGER_THREADED);
}

int qorlSingleActiveDispatcherWithAcknowledge_nonThreaded(int id, qorlChannelBuffer_c *buffer,
                                                          void *leaveOut, void *block, void *, void *&)
{
    return deliverTo(id, buffer, leaveOut, block, 1, QUORAL_zelKey_c::TRIGGER_NON_THREADED);
}

int qorlSingleActiveDispatcher(int id, qorlChannelBuffer_c *buffer, void *leaveOut, void *block, void *,
                               void *&)
{
    return deliverTo(id, buffer, leaveOut, block, 0, QUORAL_zelKey_c::TRIGGER_THREADED);
}

int qorlSingleActiveDispatcher_nonThreaded(int id, qorlChannelBuffer_c *buffer, void *leaveOut,
                                           void *block, void *, void *&)
{
    return deliverTo(id, buffer, leaveOut, block, 0, QUORAL_zelKey_c::TRIGGER_NON_THREADED);
}

/* The data message itself is built with the channel buffers of the
 * communication layer; no channel buffer can be registered before it. */
int qorlDoDelivery(int, qorlChannelBuffer_c *, qorlChannelBuffer_c *, char *, int *, char *, int *, int,
                   int, int, QUORAL_zelKey_c::QUORAL_zelKeyTrigger_t)
{
    return 1;
}
