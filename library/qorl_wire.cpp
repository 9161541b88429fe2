/*
 * qorl_wire.cpp: the codecs of the broker-to-broker messages.
 */
#include "qorl_wire.h"

#include "plait_ez.h"
#include "qorl_process.h"

#include <cstring>
#include <new>

/* ---- reading a received message ---------------------------------------- */

qorlWireIn::qorlWireIn(plait_buffer_t *buffer) : buffer_(buffer), format_(PLAIT_DC_FORMAT_MINE), left_(0)
{
    // plait_buffer_unread reports the bytes still unread and the sender's data format. When it
    // fails, left_ becomes -1, and every later take or getStartpoint on this reader then fails.
    if (plait_buffer_unread(buffer, &left_, &format_) != 0)
        left_ = -1;
}

// Checks the budget before any read. It multiplies the item size of the column in the sender's
// format by count, and deducts that from left_ only when it fits. For example, with 4-byte ints
// and 10 bytes left, take(INT, 3) needs 12, so it fails and left_ stays 10. A negative count or a
// reader marked -1 fails at once.
bool qorlWireIn::take(int column, int count)
{
    if (left_ < 0 || count < 0)
        return false;
    // Casting to long before multiplying keeps a large count from overflowing int.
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
    // This read runs only after take accepted it, so it never goes past the bytes the sender's
    // format says remain.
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
    // The field is cleared first so that a short read leaves no stale bytes behind.
    memset(text, 0, (size_t)width);
    // A text counts only when a NUL lies within width. A field filled with width non-NUL chars is
    // rejected and cleared again, so a caller never holds an unterminated string.
    if (getChar(text, width) && memchr(text, '\0', (size_t)width) != nullptr)
        return true;
    memset(text, 0, (size_t)width);
    return false;
}

bool qorlWireIn::getStartpoint(struct plait_startpoint_s *startpoint)
{
    // The startpoint is nulled first so that the early-return paths below leave it null.
    plait_startpoint_set_null(startpoint);
    // A startpoint has no fixed column size, so take cannot check it in advance. Nothing left, or
    // a reader already marked -1, fails here.
    if (left_ <= 0)
        return false;
    /* A startpoint that was read but cannot be used (no loaded module
     * reaches it) is not null: what it holds is given back. */
    bool read = plait_get_startpoint(buffer_, startpoint, 1) == 0;
    long now = 0;
    int f = 0;
    // The bytes left are queried again after the read. If the read failed, or more bytes appear
    // unread than before, the half-read startpoint is destroyed, nulled, and the reader is marked
    // -1.
    if (!read || plait_buffer_unread(buffer_, &now, &f) != 0 || now > left_) {
        plait_startpoint_destroy(startpoint);
        plait_startpoint_set_null(startpoint);
        left_ = -1;
        return false;
    }
    // The new unread count becomes the budget for the fields after the startpoint.
    left_ = now;
    qorlCopyLocally(startpoint);
    return true;
}

bool qorlWireIn::getDouble(double *value)
{
    if (!take(PLAIT_DC_COLUMN_DOUBLE, 1))
        return false;
    plait_get_double(buffer_, value, 1);
    return true;
}

bool qorlWireIn::getULong(unsigned long *value)
{
    if (!take(PLAIT_DC_COLUMN_U_LONG, 1))
        return false;
    plait_get_u_long(buffer_, value, 1);
    return true;
}

bool qorlWireIn::getHash(md5Key_c *hash)
{
    // A hash travels as 16 raw unsigned chars, the same count qorlWirePutHash writes.
    return getUChar(hash->digest, 16);
}

bool qorlWireIn::getToken(int *length, unsigned char *token)
{
    // The token is cleared to its full maximum, so bytes past the received length are zero.
    memset(token, 0, QORL_WIRE_TOKEN_MAX);
    // The length is read first and must lie between 0 and QORL_WIRE_TOKEN_MAX before that many
    // bytes are read. On any failure the length is set to 0 and the token cleared.
    if (getInt(length, 1) && *length >= 0 && *length <= QORL_WIRE_TOKEN_MAX && getUChar(token, *length))
        return true;
    *length = 0;
    memset(token, 0, QORL_WIRE_TOKEN_MAX);
    return false;
}

bool qorlWireIn::getCount(int *count, int column)
{
    // This only reads the count and checks the items would fit; they are not consumed. For
    // example, a count of 100 chars with 60 bytes left gives false. The caller reads the items
    // later.
    if (!getInt(count, 1) || *count < 0)
        return false;
    return (long)plait_dc_sizeof_remote_table[format_][column] * *count <= left_;
}

int qorlWireTokenSize(int length)
{
    // This is the wire size of a token: one int of length plus length bytes, the same layout
    // qorlWirePutToken writes.
    return plait_sizeof_int(1) + plait_sizeof_u_char(length);
}

void qorlWirePutToken(plait_buffer_t *buffer, int length, const unsigned char *token)
{
    // The length is written even when it is 0, and bytes follow only when it is positive. getToken
    // on the other side reads the length, then exactly that many bytes.
    plait_put_int(buffer, &length, 1);
    if (length > 0)
        plait_put_u_char(buffer, const_cast<unsigned char *>(token), length);
}

void qorlWirePutHash(plait_buffer_t *buffer, const md5Key_c &hash)
{
    plait_put_u_char(buffer, const_cast<unsigned char *>(hash.digest), 16);
}

void qorlWireCleanText(const char *in, char *out, int size)
{
    // A size of 0 or less writes nothing, not even a terminator.
    if (size <= 0)
        return;
    int k = 0;
    // Copies at most QORL_WIRE_TEXT chars of in, and at most size-1 into out. Control characters
    // below 0x20 and 0x7f are dropped. For example, "a\tb" with size 8 gives "ab". A null in gives
    // an empty string.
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
    // The field is zeroed and takes at most width-1 chars, so a NUL always lies within width,
    // which is what getText demands. Every caller shown passes QORL_WIRE_TEXT as width.
    char field[QORL_WIRE_TEXT];
    memset(field, 0, sizeof field);
    if (text && width > 0)
        memcpy(field, text, strnlen(text, (size_t)width - 1));
    plait_put_char(buffer, field, width);
}

/* ---- hailing 0 ---------------------------------------------------------- */

int qorlMsgBundleCreation::size()
{
    // Sums the same fields that put writes: the URL field, one int and the startpoint.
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
    // Nulling first means a failure before the startpoint is read leaves a null startpoint.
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
    // The url field is cleared because get never fills it.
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
    // Nulled up front so that a failure before getStartpoint leaves nothing to destroy.
    plait_startpoint_set_null(&channel);
    if (!in.getInt(&acceptorBundleId, 1) || !in.getInt(&initiatorChannelId, 1) ||
        !in.getStartpoint(&channel))
        return false;
    // The startpoint was already taken when networkType is missing, so it is destroyed. A failed
    // get then holds no startpoint.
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
    // The reads run in put's order and stop at the first failure.
    return in.getInt(&initiatorBundleId, 1) && in.getInt(&initiatorChannelId, 1) &&
           in.getInt(&acceptorChannelId, 1) && in.getStartpoint(&channel);
}

/* ---- hailing 5 ---------------------------------------------------------- */

int qorlMsgMakeLink::size()
{
    // Five ints cover the four ids and pathLength; the 16 u_chars are the initiator's hash. Then
    // come the path chars, the nameLength int and the name chars. The three ints are passive,
    // linkSynch and deliverySynch, followed by one double for the time stamp, 16 u_chars of
    // checksum and the token.
    return plait_sizeof_int(5) + plait_sizeof_u_char(16) + plait_sizeof_char(pathLength) + plait_sizeof_int(1) +
           plait_sizeof_char(nameLength) + plait_sizeof_int(3) + plait_sizeof_double(1) + plait_sizeof_u_char(16) +
           qorlWireTokenSize(tokenLength);
}

void qorlMsgMakeLink::put(plait_buffer_t *buffer)
{
    plait_put_int(buffer, &initiatorBundleId, 1);
    plait_put_int(buffer, &initiatorChannelId, 1);
    plait_put_int(buffer, &acceptorBundleId, 1);
    plait_put_int(buffer, &acceptorChannelId, 1);
    qorlWirePutHash(buffer, initiatorKeyHash);
    plait_put_int(buffer, &pathLength, 1);
    // Chars follow only for a positive length, matching getKeyText, which reads exactly length
    // chars.
    if (pathLength > 0)
        plait_put_char(buffer, path, pathLength);
    plait_put_int(buffer, &nameLength, 1);
    if (nameLength > 0)
        plait_put_char(buffer, name, nameLength);
    plait_put_int(buffer, &passive, 1);
    plait_put_int(buffer, &linkSynch, 1);
    plait_put_int(buffer, &deliverySynch, 1);
    plait_put_double(buffer, &timeStamp, 1);
    qorlWirePutHash(buffer, checkSum);
    qorlWirePutToken(buffer, tokenLength, token);
}

/* A key text field of hailing 5: its length (0 to 512) and exactly that
 * many chars, into a cleared field one wider, so it always ends in a NUL. */
static bool getKeyText(qorlWireIn &in, int *length, char *text)
{
    // The field is QORL_WIRE_KEY_TEXT+1 wide, so even a full-length text keeps a trailing NUL.
    memset(text, 0, QORL_WIRE_KEY_TEXT + 1);
    if (in.getInt(length, 1) && *length >= 0 && *length <= QORL_WIRE_KEY_TEXT && in.getChar(text, *length))
        return true;
    *length = 0;
    memset(text, 0, QORL_WIRE_KEY_TEXT + 1);
    return false;
}

bool qorlMsgMakeLink::get(plait_buffer_t *buffer)
{
    /* Nothing of an earlier message stays: a text not sent is empty. */
    pathLength = nameLength = 0;
    // Clearing before any read means a message that fails midway leaves no text from an earlier
    // message.
    memset(path, 0, sizeof path);
    memset(name, 0, sizeof name);
    qorlWireIn in(buffer);
    return in.getInt(&initiatorBundleId, 1) && in.getInt(&initiatorChannelId, 1) &&
           in.getInt(&acceptorBundleId, 1) && in.getInt(&acceptorChannelId, 1) && in.getHash(&initiatorKeyHash) &&
           getKeyText(in, &pathLength, path) && getKeyText(in, &nameLength, name) && in.getInt(&passive, 1) &&
           in.getInt(&linkSynch, 1) && in.getInt(&deliverySynch, 1) && in.getDouble(&timeStamp) &&
           in.getHash(&checkSum) && in.getToken(&tokenLength, token);
}

/* ---- hailing 6 ---------------------------------------------------------- */

int qorlMsgReplyMakeLink::size()
{
    // Four ints are the ids, and 32 u_chars are the two 16-byte hashes. The double is the time
    // stamp, then the token, and the final int is status.
    return plait_sizeof_int(4) + plait_sizeof_u_char(32) + plait_sizeof_double(1) + qorlWireTokenSize(tokenLength) +
           plait_sizeof_int(1);
}

void qorlMsgReplyMakeLink::put(plait_buffer_t *buffer)
{
    plait_put_int(buffer, &initiatorBundleId, 1);
    plait_put_int(buffer, &initiatorChannelId, 1);
    plait_put_int(buffer, &acceptorBundleId, 1);
    plait_put_int(buffer, &acceptorChannelId, 1);
    qorlWirePutHash(buffer, initiatorKeyHash);
    qorlWirePutHash(buffer, acceptorKeyHash);
    plait_put_double(buffer, &timeStamp, 1);
    qorlWirePutToken(buffer, tokenLength, token);
    plait_put_int(buffer, &status, 1);
}

bool qorlMsgReplyMakeLink::get(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    return in.getInt(&initiatorBundleId, 1) && in.getInt(&initiatorChannelId, 1) &&
           in.getInt(&acceptorBundleId, 1) && in.getInt(&acceptorChannelId, 1) && in.getHash(&initiatorKeyHash) &&
           in.getHash(&acceptorKeyHash) && in.getDouble(&timeStamp) && in.getToken(&tokenLength, token) &&
           in.getInt(&status, 1);
}

/* ---- hailing 7 ---------------------------------------------------------- */

int qorlMsgReplyMakeLinkFailure::size()
{
    // Only a token and a status int.
    return qorlWireTokenSize(tokenLength) + plait_sizeof_int(1);
}

void qorlMsgReplyMakeLinkFailure::put(plait_buffer_t *buffer)
{
    qorlWirePutToken(buffer, tokenLength, token);
    plait_put_int(buffer, &status, 1);
}

bool qorlMsgReplyMakeLinkFailure::get(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    return in.getToken(&tokenLength, token) && in.getInt(&status, 1);
}

/* ---- hailing 8 ---------------------------------------------------------- */

int qorlMsgRemoteRequest::size()
{
    // One int for bundleId, a 16-byte key hash, the time stamp double, one int for requestType,
    // then the token.
    return plait_sizeof_int(1) + plait_sizeof_u_char(16) + plait_sizeof_double(1) + plait_sizeof_int(1) +
           qorlWireTokenSize(tokenLength);
}

void qorlMsgRemoteRequest::put(plait_buffer_t *buffer)
{
    plait_put_int(buffer, &bundleId, 1);
    qorlWirePutHash(buffer, keyHash);
    plait_put_double(buffer, &timeStamp, 1);
    plait_put_int(buffer, &requestType, 1);
    qorlWirePutToken(buffer, tokenLength, token);
}

bool qorlMsgRemoteRequest::get(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    return in.getInt(&bundleId, 1) && in.getHash(&keyHash) && in.getDouble(&timeStamp) &&
           in.getInt(&requestType, 1) && in.getToken(&tokenLength, token);
}

/* ---- hailing 9 ---------------------------------------------------------- */

int qorlMsgRemoteRequestReply::size()
{
    // The two ints are bundleId and status, and the 16 u_chars are the key hash.
    return plait_sizeof_int(2) + plait_sizeof_u_char(16) + qorlWireTokenSize(tokenLength);
}

void qorlMsgRemoteRequestReply::put(plait_buffer_t *buffer)
{
    plait_put_int(buffer, &bundleId, 1);
    qorlWirePutHash(buffer, keyHash);
    plait_put_int(buffer, &status, 1);
    qorlWirePutToken(buffer, tokenLength, token);
}

bool qorlMsgRemoteRequestReply::get(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    return in.getInt(&bundleId, 1) && in.getHash(&keyHash) && in.getInt(&status, 1) &&
           in.getToken(&tokenLength, token);
}

/* ---- hailing 10 and 11 -------------------------------------------------- */

bool qorlMsgRemoteKeyCall::get(plait_buffer_t *buffer, struct plait_startpoint_s *reply)
{
    // count starts at the hash's capacity. The get succeeds only when the unpack reports
    // PLAIT_EZ_OK and count comes back equal to that capacity.
    count = (int)sizeof hash;
    memset(hash, 0, sizeof hash);
    return plait_ez_rpc_unpack(buffer, reply, QORL_RPC_REMOTE_KEY_CALL_RECEIVE_FORMAT, &bundleId, &count,
                               hash) == PLAIT_EZ_OK &&
           count == (int)sizeof hash;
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

/* ---- hailing 13 --------------------------------------------------------- */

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

/* ---- hailing 14 --------------------------------------------------------- */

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
    // A single char is the whole pulse.
    return in.getChar(&pulse, 1);
}

/* ---- hailing 15 --------------------------------------------------------- */

int qorlMsgAcknowledge::size()
{
    return qorlWireTokenSize(tokenLength);
}

void qorlMsgAcknowledge::put(plait_buffer_t *buffer)
{
    qorlWirePutToken(buffer, tokenLength, token);
}

bool qorlMsgAcknowledge::get(plait_buffer_t *buffer)
{
    qorlWireIn in(buffer);
    return in.getToken(&tokenLength, token);
}

/* ---- value and meta data of the data messages ----------------------------- */

static long long valueAndMetaSize(int valueSize, int metaSize)
{
    // Two ints carry the value and meta sizes, followed by both byte runs. Computing in long long
    // keeps the sum from overflowing int. For example, a value of 1000 and meta of 24 give two
    // ints plus 1024 chars.
    return plait_sizeof_int(2) + (long long)plait_sizeof_char(1) * ((long long)valueSize + metaSize);
}

/* Room for a data message's own fields and the runtime's header. */
static const long long kDataMessageRoom = 4096;

bool qorlWireDataFits(long long valueSize, long long metaSize)
{
    // Negative sizes are refused. The two sizes plus 4096 bytes of room must stay within
    // PLAIT_MAX_MESSAGE.
    return valueSize >= 0 && metaSize >= 0 && valueSize + metaSize + kDataMessageRoom <= PLAIT_MAX_MESSAGE;
}

static void putValueAndMeta(plait_buffer_t *buffer, int valueSize, const char *value, int metaSize,
                            const char *meta, void (*release)(void *) = nullptr)
{
    plait_put_int(buffer, &valueSize, 1);
    // When a release function is given, the value goes to plait_put_borrowed with release and the
    // value pointer itself as its argument, even for a size of 0. Without one, the value is copied
    // by plait_put_char. Meta is always copied.
    if (release)
        plait_put_borrowed(buffer, reinterpret_cast<const plait_byte_t *>(value), valueSize, release,
                           const_cast<char *>(value));
    else if (valueSize > 0)
        plait_put_char(buffer, const_cast<char *>(value), valueSize);
    plait_put_int(buffer, &metaSize, 1);
    if (metaSize > 0)
        plait_put_char(buffer, const_cast<char *>(meta), metaSize);
}

/* The value (valueSize bytes, already checked against the bytes left) into
 * valueInto, then the meta size and a new[] copy of the meta data. */
bool qorlWireGetValueAndMeta(qorlWireIn &in, int valueSize, char *valueInto, int *metaSize, char *&metaCopy)
{
    // metaCopy is nulled first, so the caller can delete[] it on every return path.
    metaCopy = nullptr;
    // A value size of 0 reads nothing. Any other size was already checked against the bytes left
    // by getCount in getHead.
    if (valueSize > 0 && !in.getChar(valueInto, valueSize))
        return false;
    if (!in.getCount(metaSize, PLAIT_DC_COLUMN_CHAR))
        return false;
    // Meta of size 0 returns success with metaCopy still null.
    if (*metaSize == 0)
        return true;
    // An allocation failure yields false rather than an exception.
    metaCopy = new (std::nothrow) char[*metaSize];
    if (!metaCopy)
        return false;
    // On a short read the copy is freed, so a false return never leaves an allocation with the
    // caller.
    if (!in.getChar(metaCopy, *metaSize)) {
        delete[] metaCopy;
        metaCopy = nullptr;
        return false;
    }
    return true;
}

/* ---- channel 1 and 3 ---------------------------------------------------- */

long long qorlMsgStandardData::size()
{
    // Three ints are channelType, bundleId and acknowledge; 16 u_chars are the key hash. Then come
    // the token and the value-and-meta block.
    return plait_sizeof_int(3) + plait_sizeof_u_char(16) + qorlWireTokenSize(tokenLength) +
           valueAndMetaSize(valueSize, metaSize);
}

void qorlMsgStandardData::put(plait_buffer_t *buffer)
{
    plait_put_int(buffer, &channelType, 1);
    plait_put_int(buffer, &bundleId, 1);
    qorlWirePutHash(buffer, keyHash);
    plait_put_int(buffer, &acknowledge, 1);
    qorlWirePutToken(buffer, tokenLength, token);
    putValueAndMeta(buffer, valueSize, value, metaSize, meta, valueRelease);
}

bool qorlMsgStandardData::getHead(qorlWireIn &in)
{
    // The head is read in two stages. First it clears the pointers and metaSize and reads up to
    // valueSize, which is checked to fit. The caller then provides a valueInto of that size to
    // getBody.
    value = nullptr;
    meta = nullptr;
    metaSize = 0;
    return in.getInt(&channelType, 1) && in.getInt(&bundleId, 1) && in.getHash(&keyHash) &&
           in.getInt(&acknowledge, 1) && in.getToken(&tokenLength, token) &&
           in.getCount(&valueSize, PLAIT_DC_COLUMN_CHAR);
}

bool qorlMsgStandardData::getBody(qorlWireIn &in, char *valueInto, char *&metaCopy)
{
    return qorlWireGetValueAndMeta(in, valueSize, valueInto, &metaSize, metaCopy);
}

/* ---- channel 2 and 4 ---------------------------------------------------- */

long long qorlMsgMcastData::size()
{
    // One u_long channel id and a 16-byte key hash precede the value-and-meta block.
    return plait_sizeof_u_long(1) + plait_sizeof_u_char(16) + valueAndMetaSize(valueSize, metaSize);
}

void qorlMsgMcastData::put(plait_buffer_t *buffer)
{
    plait_put_u_long(buffer, &channelId, 1);
    qorlWirePutHash(buffer, keyHash);
    putValueAndMeta(buffer, valueSize, value, metaSize, meta);
}

bool qorlMsgMcastData::getHead(qorlWireIn &in)
{
    value = nullptr;
    meta = nullptr;
    metaSize = 0;
    // As in the standard head, valueSize is checked against the bytes left but not yet consumed.
    return in.getULong(&channelId) && in.getHash(&keyHash) && in.getCount(&valueSize, PLAIT_DC_COLUMN_CHAR);
}

bool qorlMsgMcastData::getBody(qorlWireIn &in, char *valueInto, char *&metaCopy)
{
    return qorlWireGetValueAndMeta(in, valueSize, valueInto, &metaSize, metaCopy);
}
