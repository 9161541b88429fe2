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
    /* A text field of width chars: false unless a NUL lies inside it. */
    bool getText(char *text, int width);
    /* One startpoint, made to copy locally (qorlCopyLocally); false, with
     * the startpoint null and nothing of it kept, when it cannot be read or
     * no loaded module reaches it. */
    bool getStartpoint(struct plait_startpoint_s *startpoint);

    long left() const { return left_; }
    int format() const { return format_; }

private:
    bool take(int column, int count);

    plait_buffer_t *buffer_;
    int format_;
    long left_;
};

/* Makes copies of a startpoint a peer sent local ones: a copy never asks
 * the startpoint's endpoint, so no copy waits on a peer (the broker copies
 * peer startpoints on the runtime's handler thread, where nothing that
 * waits for a peer may run). */
void qorlCopyLocally(struct plait_startpoint_s *startpoint);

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

#endif
