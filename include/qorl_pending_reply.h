/*
 * qorl_pending_reply.h: the pending-reply table and the reply tokens of
 * broker-to-broker messages (qorlPendingReplyTable_c.cpp).
 */
#ifndef QORL_PENDING_REPLY_H
#define QORL_PENDING_REPLY_H

#include "md5key.h"
#include "qorl_lock.h"

#include <map>

/* Results posted to pending tokens besides the replies' own: an
 * acknowledgement, and the end of a wait whose bundle was purged or whose
 * broker shuts down. */
const int QORL_REPLY_ACKNOWLEDGED = 1;
const int QORL_REPLY_ENDED = -1;

/* The waits behind the 4-byte reply tokens of broker-to-broker messages.  A
 * token is a non-zero 32-bit number, never equal to one still pending; it
 * records the kind of wait and what the wait belongs to (the local bundle id
 * and key digest), and a reply of another kind, or naming another bundle or
 * key, changes nothing.  Every operation holds the table's mutex (a leaf
 * lock, QORL_RANK_PENDING_REPLIES) for its whole length and nothing else.
 * A waiter sleeps on a condition of its own (waitResult, waitAll), woken
 * only once every token it waits for has a result or is gone; a purge ends
 * the waits of a bundle (failBundle), shut-down every wait (failAll). */
class qorlPendingReplyTable_c {
public:
    enum kind_t { TOKEN_MAKE_LINK = 1, TOKEN_ACKNOWLEDGE = 2, TOKEN_REMOTE_REQUEST = 3 };

    qorlPendingReplyTable_c();
    ~qorlPendingReplyTable_c();
    qorlPendingReplyTable_c(const qorlPendingReplyTable_c &) = delete;
    qorlPendingReplyTable_c &operator=(const qorlPendingReplyTable_c &) = delete;

    /* A new pending token with result 0, or 0 when out of memory. */
    unsigned createToken(kind_t kind, int bundleId, const md5Key_c &hash, void *context = nullptr);
    /* Stores a non-zero value when the token is pending and of this kind
     * (and, in the second form, belongs to this bundle and key): 1, else
     * nothing changes and the answer is 0. */
    int postResult(unsigned token, kind_t kind, int value);
    int postResult(unsigned token, kind_t kind, int bundleId, const md5Key_c &hash, int value);
    /* The result (0: no reply yet, or not pending). */
    int getResult(unsigned token);
    /* Sleeps until the token has a non-zero result, is no longer pending,
     * or deadlineMs (qorlMonotonicMs) has passed; answers the result then
     * (0: none came).  Call it holding no lock that a reply needs. */
    int waitResult(unsigned token, long deadlineMs);
    /* waitResult for n tokens together: sleeps until every one has a result
     * or is no longer pending, or deadlineMs has passed, and writes each
     * one's result to results (0: none came).  One wake-up at the end, not
     * one per reply. */
    void waitAll(const unsigned *tokens, int n, int *results, long deadlineMs);
    /* Posts value (non-zero) to every pending token of bundleId that has no
     * result yet (its peer was purged); the number of tokens posted. */
    int failBundle(int bundleId, int value);
    /* Posts value (non-zero) to every pending token of this kind, bundle and
     * key that has no result yet (the link was removed); the number posted. */
    int failKey(int bundleId, const md5Key_c &hash, kind_t kind, int value);
    /* Posts value (non-zero) to every pending token without a result, and
     * refuses new tokens from now on (shut-down). */
    void failAll(int value);
    void *getContext(unsigned token);
    /* Forgets the token: 1 when it was pending (its last result written
     * through result when given), else 0. */
    int removeToken(unsigned token, int *result = nullptr);
    /* Forgets the token when it is pending, of this kind and belongs to this
     * bundle and key: 1, with its context written through context; else
     * nothing changes and the answer is 0. */
    int takeToken(unsigned token, kind_t kind, int bundleId, const md5Key_c &hash, void **context);

private:
    /* A sleeping waiter: its tokens without a result yet, and its own
     * condition (on the table's mutex). */
    struct waiter_t {
        int unsettled;
        globus_cond_t cond;
    };
    /* One waiter's mark on one token; a token may have several. */
    struct watch_t {
        waiter_t *waiter;
        watch_t *next;
    };
    struct entry_t {
        kind_t kind;
        int bundleId;
        md5Key_c hash;
        int result;
        void *context;
        watch_t *watches; /* the waiters asleep on it */
    };
    int post(unsigned token, kind_t kind, const int *bundleId, const md5Key_c *hash, int value);
    /* The entry has its result or goes: each of its waiters for which this
     * was the last token awaited is woken. */
    static void settled(entry_t &entry);
    void waitWatching(const unsigned *tokens, int n, int *results, long deadlineMs, watch_t *watches);

    qorlMonitor monitor_;                  /* its mutex guards what follows */
    bool closed_;                          /* guarded by monitor_.mutex */
    unsigned next_;                        /* guarded by monitor_.mutex */
    std::map<unsigned, entry_t> entries_;  /* guarded by monitor_.mutex */
};

/* A token on the wire: its value, most significant byte first. */
void qorlTokenToBytes(unsigned token, unsigned char bytes[4]);
/* The token of a received token field; 0 (never issued) unless it is 4 bytes. */
unsigned qorlTokenFromBytes(const unsigned char *bytes, int length);
/* Posts value to the process's pending wait named by a received token field
 * when the field is a token of this kind still pending; 1 when posted. */
int qorlPostReply(const unsigned char *bytes, int length, qorlPendingReplyTable_c::kind_t kind, int value);

#endif
