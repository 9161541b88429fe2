/*
 * qorl_wire.cpp: the codecs of the broker-to-broker messages.
 */
#include "qorl_wire.h"

#include "plait_ez.h"

#include <cstring>

/* ---- reading a received message ---------------------------------------- */

qorlWireIn::qorlWireIn(plait_buffer_t *buffer) : buffer_(buffer), format_(PLAIT_DC_FORMAT_MINE), left_(0)
{
    if (plait_buffer_unread(buffer, &left_, &format_) != 0)
        left_ = -1;
}

bool qorlWireIn::take(int column, int count)
{
    if (left_ < 0 || count < 0)
        return false;
    long need = (long)plait_dc_sizeof_remote_table[format_][column] * count;
    if (need > left_)
        return false;
    left_ -= need;
    return true;
}

bool qorlWireIn::getInt(int *values, int count)
{
    if (!take(PLAIT_DC_COLUMN_INT, count))
        return false;
    plait_get_int(buffer_, values, count);
    return true;
}

bool qorlWireIn::getChar(char *values, int count)
{
    if (!take(PLAIT_DC_COLUMN_CHAR, count))
        return false;
    plait_get_char(buffer_, values, count);
    return true;
}

bool qorlWireIn::getUChar(unsigned char *values, int count)
{
    if (!take(PLAIT_DC_COLUMN_U_CHAR, count))
        return false;
    plait_get_u_char(buffer_, values, count);
    return true;
}

bool qorlWireIn::getText(char *text, int width)
{
    if (!getChar(text, width))
        return false;
    return memchr(text, '\0', (size_t)width) != nullptr;
}

bool qorlWireIn::getStartpoint(struct plait_startpoint_s *startpoint)
{
    plait_startpoint_set_null(startpoint);
    if (left_ <= 0)
        return false;
    /* A startpoint that was read but cannot be used (no loaded module
     * reaches it) is not null: what it holds is given back. */
    bool read = plait_get_startpoint(buffer_, startpoint, 1) == 0;
    long now = 0;
    int f = 0;
    if (!read || plait_buffer_unread(buffer_, &now, &f) != 0 || now > left_) {
        plait_startpoint_destroy(startpoint);
        plait_startpoint_set_null(startpoint);
        left_ = -1;
        return false;
    }
    left_ = now;
    qorlCopyLocally(startpoint);
    return true;
}

void qorlCopyLocally(struct plait_startpoint_s *startpoint)
{
    if (!plait_startpoint_is_null(startpoint))
        startpoint->copy_locally = 1;
}

void qorlWireCleanText(const char *in, char *out, int size)
{
    if (size <= 0)
        return;
    int k = 0;
    for (int i = 0; in && in[i] && i < QORL_WIRE_TEXT && k < size - 1; i++) {
        unsigned char c = (unsigned char)in[i];
        if (c < 0x20 || c == 0x7f)
            continue;
        out[k++] = (char)c;
    }
    out[k] = '\0';
}

void qorlWirePutText(plait_buffer_t *buffer, const char *text, int width)
{
    char field[QORL_WIRE_TEXT];
    memset(field, 0, sizeof field);
    if (text && width > 0)
        memcpy(field, text, strnlen(text, (size_t)width - 1));
    plait_put_char(buffer, field, width);
}

/* ---- hailing 0 ---------------------------------------------------------- */

int qorlMsgBundleCreation::size()
{
    return plait_sizeof_char(QORL_WIRE_TEXT) + plait_sizeof_int(1) + plait_sizeof_startpoint(&hailing, 1);
}

void qorlMsgBundleCreation::put(plait_buffer_t *buffer)
{
    qorlWirePutText(buffer, url, QORL_WIRE_TEXT);
    plait_put_int(buffer, &bundleId, 1);
    plait_put_startpoint_transfer(buffer, &hailing, 1);
}

bool qorlMsgBundleCreation::get(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    plait_startpoint_set_null(&hailing);
    return in.getText(url, QORL_WIRE_TEXT) && in.getInt(&bundleId, 1) && in.getStartpoint(&hailing);
}

/* ---- hailing 1 ---------------------------------------------------------- */

int qorlMsgBundleCreationReply::size()
{
    return plait_sizeof_int(2) + plait_sizeof_char(QORL_WIRE_TEXT);
}

void qorlMsgBundleCreationReply::put(plait_buffer_t *buffer)
{
    plait_put_int(buffer, &initiatorBundleId, 1);
    plait_put_int(buffer, &acceptorBundleId, 1);
    qorlWirePutText(buffer, url, QORL_WIRE_TEXT);
}

bool qorlMsgBundleCreationReply::get(plait_buffer_t *buffer)
{
    /* The acceptor's URL at the end is not read. */
    qorlWireIn in(buffer);
    url[0] = '\0';
    return in.getInt(&initiatorBundleId, 1) && in.getInt(&acceptorBundleId, 1);
}

/* ---- hailing 2, channel 0 ------------------------------------------------ */

int qorlMsgText::size()
{
    return plait_sizeof_char(QORL_WIRE_TEXT);
}

void qorlMsgText::put(plait_buffer_t *buffer)
{
    qorlWirePutText(buffer, text, QORL_WIRE_TEXT);
}

bool qorlMsgText::get(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    return in.getText(text, QORL_WIRE_TEXT);
}

/* ---- hailing 3 ---------------------------------------------------------- */

int qorlMsgCreateNewChannel::size()
{
    return plait_sizeof_int(3) + plait_sizeof_startpoint(&channel, 1);
}

void qorlMsgCreateNewChannel::put(plait_buffer_t *buffer)
{
    plait_put_int(buffer, &acceptorBundleId, 1);
    plait_put_int(buffer, &initiatorChannelId, 1);
    plait_put_startpoint_transfer(buffer, &channel, 1);
    plait_put_int(buffer, &networkType, 1);
}

bool qorlMsgCreateNewChannel::get(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    plait_startpoint_set_null(&channel);
    if (!in.getInt(&acceptorBundleId, 1) || !in.getInt(&initiatorChannelId, 1) ||
        !in.getStartpoint(&channel))
        return false;
    if (!in.getInt(&networkType, 1)) {
        plait_startpoint_destroy(&channel);
        plait_startpoint_set_null(&channel);
        return false;
    }
    return true;
}

/* ---- hailing 4 ---------------------------------------------------------- */

int qorlMsgCreateReplyNewChannel::size()
{
    return plait_sizeof_int(3) + plait_sizeof_startpoint(&channel, 1);
}

void qorlMsgCreateReplyNewChannel::put(plait_buffer_t *buffer)
{
    plait_put_int(buffer, &initiatorBundleId, 1);
    plait_put_int(buffer, &initiatorChannelId, 1);
    plait_put_int(buffer, &acceptorChannelId, 1);
    plait_put_startpoint_transfer(buffer, &channel, 1);
}

bool qorlMsgCreateReplyNewChannel::get(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    plait_startpoint_set_null(&channel);
    return in.getInt(&initiatorBundleId, 1) && in.getInt(&initiatorChannelId, 1) &&
           in.getInt(&acceptorChannelId, 1) && in.getStartpoint(&channel);
}

/* ---- hailing 12 --------------------------------------------------------- */

int qorlMsgDeleteRemoteStandardChannel::size()
{
    return plait_sizeof_int(2);
}

void qorlMsgDeleteRemoteStandardChannel::put(plait_buffer_t *buffer)
{
    plait_put_int(buffer, &bundleId, 1);
    plait_put_int(buffer, &channelId, 1);
}

bool qorlMsgDeleteRemoteStandardChannel::get(plait_buffer_t *buffer)
{
    return plait_ez_rpc_unpack_1sided(buffer, QORL_RPC_DELETE_CHANNEL_FORMAT, &bundleId, &channelId) ==
           PLAIT_EZ_OK;
}

int qorlMsgDeleteRemoteStandardBundle::size()
{
    return plait_sizeof_int(1);
}

void qorlMsgDeleteRemoteStandardBundle::put(plait_buffer_t *buffer)
{
    plait_put_int(buffer, &bundleId, 1);
}

bool qorlMsgDeleteRemoteStandardBundle::get(plait_buffer_t *buffer)
{
    return plait_ez_rpc_unpack_1sided(buffer, QORL_RPC_DELETE_BUNDLE_FORMAT, &bundleId) == PLAIT_EZ_OK;
}

int qorlMsgHealthPulse::size()
{
    return plait_sizeof_char(1);
}

void qorlMsgHealthPulse::put(plait_buffer_t *buffer)
{
    plait_put_char(buffer, &pulse, 1);
}

bool qorlMsgHealthPulse::get(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    return in.getChar(&pulse, 1);
}
