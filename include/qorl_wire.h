/*
 * qorl_wire.h: the broker-to-broker messages, one codec each.
 *
 * Every message kind is a plain struct with its fields in wire order and
 * three members:
 *   size()        the exact buffer size (the sum of the runtime's sizeof of
 *                 the fields, in this host's format),
 *   put(buffer)   the typed puts in wire order (a startpoint field is put in
 *                 transfer form and so given up),
 *   get(buffer)   the typed gets; false means the message is malformed and
 *                 is dropped.  get checks the bytes left in the received
 *                 message (in the sender's format) before every read and
 *                 leaves nothing half-applied: a startpoint it read is
 *                 released again when a later field fails.
 * Sender and handler share the struct; no broker field is put or got
 * anywhere else.  Kinds are listed by handler id.
 */
#ifndef QORL_WIRE_H
#define QORL_WIRE_H

#include "md5key.h"
#include "plait.h"

/* Handler ids of the hailing endpoint's table. */
enum {
    PL_HAILING_BUNDLE_CREATION = 0,
    PL_HAILING_BUNDLE_CREATION_REPLY = 1,
    PL_HAILING_RECEIVE_DATA = 2,
    PL_HAILING_CREATE_NEW_CHANNEL = 3,
    PL_HAILING_CREATE_REPLY_NEW_CHANNEL = 4,
    PL_HAILING_MAKE_LINK = 5,
    PL_HAILING_REPLY_MAKE_LINK = 6,
    PL_HAILING_REPLY_MAKE_LINK_FAILURE = 7,
    PL_HAILING_REMOTE_REQUEST = 8,
    PL_HAILING_REMOTE_REQUEST_REPLY = 9,
    PL_HAILING_REMOTE_COMMIT_RPC = 10,
    PL_HAILING_REMOTE_UNLINK_RPC = 11,
    PL_HAILING_DELETE_REMOTE_STANDARD_CHANNEL_RPC = 12,
    PL_HAILING_DELETE_REMOTE_STANDARD_BUNDLE_RPC = 13,
    PL_HAILING_HEALTH_PULSE = 14,
    PL_HAILING_ACKNOWLEDGE_STANDARD_DATA_RECEIPT = 15,
    PL_HAILING_N_HANDLERS = 16
};

/* Handler ids of every channel endpoint's table. */
enum {
    PL_CHANNEL_INCOMING_DATA = 0,
    PL_CHANNEL_STANDARD_DATA = 1,
    PL_CHANNEL_MCAST_DATA = 2,
    PL_CHANNEL_NON_THREADED_STANDARD_DATA = 3,
    PL_CHANNEL_NON_THREADED_MCAST_DATA = 4,
    PL_CHANNEL_N_HANDLERS = 5
};

/* Width of every text field (URLs, test texts). */
const int QORL_WIRE_TEXT = 256;

/* Widest token a peer may send, and the width of the tokens this broker
 * makes. */
const int QORL_WIRE_TOKEN_MAX = 16;
const int QORL_WIRE_TOKEN = 4;
/* Widest key path or name field of the make-link request (text and NUL). */
const int QORL_WIRE_KEY_TEXT = 512;

/* Status of the make-link replies (last field of hailing 6 and 7). */
enum {
    MAKE_LINK_OK = 1,
    MAKE_LINK_BUFFER_ALLOC_FAILED = 2,
    MAKE_LINK_KEY_NOT_CREATED = 3,
    MAKE_LINK_NO_CHANNEL = 4,
    MAKE_LINK_ALREADY_LINKED = 5
};

/* Remote-call format strings of the one-sided deletions. */
#define QORL_FORMAT_DELETE_REMOTE_STANDARD_CHANNEL "%i%i"
#define QORL_FORMAT_DELETE_REMOTE_STANDARD_BUNDLE "%i"

/*
 * Reading a received message.  left() is the number of bytes of the message
 * not yet read; every read first checks that the fields it asks for, sized
 * in the sender's data format, are all there.
 */
class qorlWireIn {
public:
    explicit qorlWireIn(plait_buffer_t *buffer);

    bool getInt(int *values, int count);
    bool getChar(char *values, int count);
    bool getUChar(unsigned char *values, int count);
    /* A text field of width chars: false (the field cleared) unless a NUL
     * lies inside it. */
    bool getText(char *text, int width);
    /* One startpoint, made to copy locally (qorlCopyLocally); false, with
     * the startpoint null and nothing of it kept, when it cannot be read or
     * no loaded module reaches it. */
    bool getStartpoint(struct plait_startpoint_s *startpoint);
    bool getDouble(double *value);
    bool getULong(unsigned long *value);
    /* A digest: 16 unsigned chars. */
    bool getHash(md5Key_c *hash);
    /* A reply-token field: int length (0 to 16, else false), then the bytes
     * into a cleared field of 16. */
    bool getToken(int *length, unsigned char *token);
    /* A byte count followed by its bytes: false when negative or beyond the
     * bytes left. */
    bool getCount(int *count, int column);

    long left() const { return left_; }
    int format() const { return format_; }

private:
    bool take(int column, int count);

    plait_buffer_t *buffer_;
    int format_;
    long left_;
};

/* The value and meta data that end a data message: valueSize bytes (a
 * count already checked against the bytes left) into valueInto, then the
 * meta size and a new[] copy of the meta data (null when empty) that the
 * caller frees.  False when anything is missing or cannot be allocated. */
bool qorlWireGetValueAndMeta(qorlWireIn &in, int valueSize, char *valueInto, int *metaSize, char *&metaCopy);

/* Whether a data message (channel 1 to 4) carrying a value and meta data
 * of these sizes fits the runtime's longest message, with room for its own
 * fields and the runtime's header.  Sizes are summed in long long. */
bool qorlWireDataFits(long long valueSize, long long metaSize);

/* A reply-token field: its size, and its put. */
int qorlWireTokenSize(int length);
void qorlWirePutToken(plait_buffer_t *buffer, int length, const unsigned char *token);
/* A digest: 16 unsigned chars. */
void qorlWirePutHash(plait_buffer_t *buffer, const md5Key_c &hash);


/* Copies a text field of a peer into out (size bytes) for printing: cut at
 * its first NUL, control characters removed. */
void qorlWireCleanText(const char *in, char *out, int size);

/* Puts a text into a width-char field: cut to width - 1 characters and
 * padded with zero bytes. */
void qorlWirePutText(plait_buffer_t *buffer, const char *text, int width);

/* ---- hailing 0: bundle creation ---------------------------------------
 * | put_char 256 | initiator's g_localAttachmentURL                      |
 * | put_int 1    | initiator's local id of the new bundle                |
 * | startpoint   | to the initiator's hailing endpoint                   |
 */
struct qorlMsgBundleCreation {
    char url[QORL_WIRE_TEXT];
    int bundleId;
    struct plait_startpoint_s hailing;

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 1: bundle-creation reply ---------------------------------
 * | put_int 1    | initiator's bundle id (echoed)                        |
 * | put_int 1    | acceptor's local id of the bundle                     |
 * | put_char 256 | acceptor's g_localAttachmentURL (not read)            |
 */
struct qorlMsgBundleCreationReply {
    int initiatorBundleId;
    int acceptorBundleId;
    char url[QORL_WIRE_TEXT];

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 2 and channel 0: test text --------------------------------
 * | put_char 256 | the text, cut to 255 characters                       |
 */
struct qorlMsgText {
    char text[QORL_WIRE_TEXT];

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 3: create new channel -------------------------------------
 * | put_int 1    | acceptor's bundle id (the bundle's remote id)         |
 * | put_int 1    | initiator's local id of the new channel               |
 * | startpoint   | to the initiator's new channel endpoint               |
 * | put_int 1    | network type: 1 TCP, 2 UDP                            |
 */
struct qorlMsgCreateNewChannel {
    int acceptorBundleId;
    int initiatorChannelId;
    struct plait_startpoint_s channel;
    int networkType;

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 4: create-channel reply -----------------------------------
 * | put_int 1    | initiator's bundle id                                 |
 * | put_int 1    | initiator's channel id (echoed)                       |
 * | put_int 1    | acceptor's local id of the channel                    |
 * | startpoint   | to the acceptor's channel endpoint                    |
 */
struct qorlMsgCreateReplyNewChannel {
    int initiatorBundleId;
    int initiatorChannelId;
    int acceptorChannelId;
    struct plait_startpoint_s channel;

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 5: make link ----------------------------------------------
 * | put_int 1      | initiator's bundle id                               |
 * | put_int 1      | initiator's channel id                              |
 * | put_int 1      | acceptor's bundle id (the bundle's remote id)       |
 * | put_int 1      | acceptor's channel id (the channel's remote id)     |
 * | put_u_char 16  | initiator's key digest                              |
 * | put_int 1      | path length P: with its NUL, 0 without a path       |
 * | put_char P     | the path and its NUL                                |
 * | put_int 1      | name length N: with its NUL                         |
 * | put_char N     | the name and its NUL                                |
 * | put_int 3      | passive, linkSynch, deliverySynch                   |
 * | put_double 1   | the initiator's key time stamp                      |
 * | put_u_char 16  | the initiator's value checksum                      |
 * | put_int 1      | token length (4)                                    |
 * | put_u_char len | reply token                                         |
 * P and N above 512 or negative, or a token length above 16, drop the
 * message; the texts are checked by the handler.  get clears both texts
 * first, so a text of length 0 is empty and no text holds a byte that was
 * not received.
 */
struct qorlMsgMakeLink {
    int initiatorBundleId;
    int initiatorChannelId;
    int acceptorBundleId;
    int acceptorChannelId;
    md5Key_c initiatorKeyHash;
    int pathLength;
    char path[QORL_WIRE_KEY_TEXT + 1]; /* get: exactly the bytes sent, then NULs */
    int nameLength;
    char name[QORL_WIRE_KEY_TEXT + 1];
    int passive;
    int linkSynch;
    int deliverySynch;
    double timeStamp;
    md5Key_c checkSum;
    int tokenLength;
    unsigned char token[QORL_WIRE_TOKEN_MAX];

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 6: make-link reply ---------------------------------------
 * | put_int 4      | the four ids of hailing 5 (echoed)                  |
 * | put_u_char 16  | initiator's key digest (echoed)                     |
 * | put_u_char 16  | acceptor's key digest                               |
 * | put_double 1   | the acceptor's key time stamp                       |
 * | put_int 1      | token length (echoed)                               |
 * | put_u_char len | token (echoed)                                      |
 * | put_int 1      | status, MAKE_LINK_OK                                |
 */
struct qorlMsgReplyMakeLink {
    int initiatorBundleId;
    int initiatorChannelId;
    int acceptorBundleId;
    int acceptorChannelId;
    md5Key_c initiatorKeyHash;
    md5Key_c acceptorKeyHash;
    double timeStamp;
    int tokenLength;
    unsigned char token[QORL_WIRE_TOKEN_MAX];
    int status;

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 7: make-link refusal -------------------------------------
 * | put_int 1      | token length (echoed)                               |
 * | put_u_char len | token (echoed)                                      |
 * | put_int 1      | status, 2 to 5                                      |
 */
struct qorlMsgReplyMakeLinkFailure {
    int tokenLength;
    unsigned char token[QORL_WIRE_TOKEN_MAX];
    int status;

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* Wire status of the remote-request reply (hailing 9). */
enum { REQUEST_REPLY_FAIL = 1, REQUEST_REPLY_NO_DOWNLOAD_NEEDED = 2, REQUEST_REPLY_OK = 3 };

/* ---- hailing 8: remote request -------------------------------------------
 * | put_int 1      | receiver's bundle id (the bundle's remote id)       |
 * | put_u_char 16  | the key's digest at the receiver                    |
 * | put_double 1   | the requester's time stamp of the key               |
 * | put_int 1      | request type: 0 if newer, 1 always                  |
 * | put_int 1      | token length (4)                                    |
 * | put_u_char len | reply token                                         |
 */
struct qorlMsgRemoteRequest {
    int bundleId;
    md5Key_c keyHash;
    double timeStamp;
    int requestType;
    int tokenLength;
    unsigned char token[QORL_WIRE_TOKEN_MAX];

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 9: remote-request reply -------------------------------------
 * | put_int 1      | requester's bundle id (the bundle's remote id)      |
 * | put_u_char 16  | the key's digest at the requester                   |
 * | put_int 1      | wire status, REQUEST_REPLY_*                        |
 * | put_int 1      | token length (echoed)                               |
 * | put_u_char len | token (echoed)                                      |
 */
struct qorlMsgRemoteRequestReply {
    int bundleId;
    md5Key_c keyHash;
    int status;
    int tokenLength;
    unsigned char token[QORL_WIRE_TOKEN_MAX];

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 10 and 11: remote commit and remote unlink ----------------
 * Remote calls with a reply (plait_ez_asynch), each answered with one int
 * (1 done, 0 not done) in QORL_RPC_ANSWER_FORMAT.
 * | startpoint   | the caller's reply endpoint (put by the call layer)  |
 * | "%i"         | receiver's bundle id                                  |
 * | "%vb"/"%vc"  | the count 16, then the receiver's key digest bytes    |
 * The commit is sent with bytes, the unlink with chars; the receiver reads
 * both as chars (one byte each between peers whose char is one byte).
 */
#define QORL_RPC_REMOTE_COMMIT_FORMAT "%i%vb"
#define QORL_RPC_REMOTE_UNLINK_FORMAT "%i%vc"
#define QORL_RPC_REMOTE_KEY_CALL_RECEIVE_FORMAT "%i%vc"
#define QORL_RPC_ANSWER_FORMAT "%i"

struct qorlMsgRemoteKeyCall {
    int bundleId;
    int count; /* digest bytes the peer sent: 16 in a usable call */
    char hash[16];

    /* Reads the reply startpoint (into reply) and the items; false when
     * the call is malformed (reply is null then, or usable for a 0 answer
     * when only the items were refused). */
    bool get(plait_buffer_t *buffer, struct plait_startpoint_s *reply);
};

/* ---- hailing 12: delete remote standard channel ------------------------
 * One-sided remote call (plait_ez_rpc_1sided), format
 * QORL_RPC_DELETE_CHANNEL_FORMAT: two ints, nothing else.  put writes the
 * same bytes; get unpacks with the same format.
 * | put_int 1    | receiver's bundle id                                  |
 * | put_int 1    | receiver's channel id                                 |
 */
#define QORL_RPC_DELETE_CHANNEL_FORMAT "%i%i"

struct qorlMsgDeleteRemoteStandardChannel {
    int bundleId;
    int channelId;

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 13: delete remote standard bundle -------------------------
 * One-sided remote call (plait_ez_rpc_1sided), format
 * QORL_RPC_DELETE_BUNDLE_FORMAT: one int.
 * | put_int 1    | receiver's bundle id                                  |
 */
#define QORL_RPC_DELETE_BUNDLE_FORMAT "%i"

struct qorlMsgDeleteRemoteStandardBundle {
    int bundleId;

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 14: health pulse -------------------------------------------
 * | put_char 1   | 0                                                     |
 */
struct qorlMsgHealthPulse {
    char pulse;

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- hailing 15: acknowledgement of standard data ---------------------
 * | put_int 1      | token length (echoed from the data message)         |
 * | put_u_char len | token (echoed)                                      |
 */
struct qorlMsgAcknowledge {
    int tokenLength;
    unsigned char token[QORL_WIRE_TOKEN_MAX];

    int size();
    void put(plait_buffer_t *buffer);
    bool get(plait_buffer_t *buffer);
};

/* ---- channel 1 and 3: standard data -----------------------------------
 * | put_int 1      | channel type, 0 (read and ignored)                  |
 * | put_int 1      | receiver's bundle id                                |
 * | put_u_char 16  | the key's digest at the receiver                    |
 * | put_int 1      | acknowledgement requested: 1 or 0                   |
 * | put_int 1      | token length (4)                                    |
 * | put_u_char len | token (0 when no acknowledgement is requested)      |
 * | put_int 1      | value size                                          |
 * | put_char size  | the value                                           |
 * | put_int 1      | meta size                                           |
 * | put_char size  | the meta data                                       |
 * A receiver reads it in two steps, so that the value lands straight in
 * its key: getHead (up to the value size, which must fit the bytes left),
 * then getBody (the value into storage of valueSize bytes, then the meta
 * data into a new[] copy, null when empty, which the caller frees).
 */
struct qorlMsgStandardData {
    int channelType;
    int bundleId;
    md5Key_c keyHash;
    int acknowledge;
    int tokenLength;
    unsigned char token[QORL_WIRE_TOKEN_MAX];
    int valueSize;
    const char *value;
    int metaSize;
    const char *meta;
    /* Not on the wire.  Set by a sender: put lends the value to the
     * message (plait_put_borrowed) instead of copying it, and the message
     * calls valueRelease(value) once it no longer needs it. */
    void (*valueRelease)(void *value) = nullptr;

    long long size(); /* long long: value and meta data may near 2 GiB */
    void put(plait_buffer_t *buffer);
    bool getHead(qorlWireIn &in);
    bool getBody(qorlWireIn &in, char *valueInto, char *&metaCopy);
};

/* ---- channel 2 and 4: multicast data ----------------------------------
 * | put_u_long 1   | multicast channel id (the group address)            |
 * | put_u_char 16  | the key's digest                                    |
 * | put_int 1      | value size                                          |
 * | put_char size  | the value                                           |
 * | put_int 1      | meta size                                           |
 * | put_char size  | the meta data                                       |
 * Read in two steps as the standard data message.
 */
struct qorlMsgMcastData {
    unsigned long channelId;
    md5Key_c keyHash;
    int valueSize;
    const char *value;
    int metaSize;
    const char *meta;

    long long size(); /* long long: value and meta data may near 2 GiB */
    void put(plait_buffer_t *buffer);
    bool getHead(qorlWireIn &in);
    bool getBody(qorlWireIn &in, char *valueInto, char *&metaCopy);
};

#endif
