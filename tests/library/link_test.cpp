// The pieces of links that need no peer: the pending-reply table, the token
// on the wire, the mirrored link attribute and the reserved key names.
#include "QUORAL_linkAttrib_c.h"
#include "QUORAL_zelLink_c.h"
#include "qorl_comm.h"
#include "qorl_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace {

md5Key_c digestOf(const std::string &text)
{
    return md5Key_c::of(text.data(), (unsigned)text.size());
}

// Tokens from one table are checked to be non-zero and never repeated, and a fresh token's result
// reads 0. Throughout these tests 0 means no reply yet, or no token at all.
TEST(PendingReplies, TokensAreNonZeroDistinctAndStartWithoutResult)
{
    qorlPendingReplyTable_c table;
    std::set<unsigned> seen;
    for (int i = 0; i < 100; i++) {
        unsigned t = table.createToken(qorlPendingReplyTable_c::TOKEN_ACKNOWLEDGE, 1, digestOf("k"));
        EXPECT_NE(t, 0u);
        // The set's insert reports false on a repeat, so any duplicate among the 100 tokens fails
        // here.
        EXPECT_TRUE(seen.insert(t).second);
        EXPECT_EQ(table.getResult(t), 0);
    }
    int context = 0;
    // The optional last argument is a context pointer that the table keeps and hands back through
    // getContext.
    unsigned t = table.createToken(qorlPendingReplyTable_c::TOKEN_REMOTE_REQUEST, 1, digestOf("k"), &context);
    EXPECT_EQ(table.getContext(t), &context);
    // A number the table did not give out is answered with null rather than an error.
    EXPECT_EQ(table.getContext(t + 1000), nullptr);
}

// Each row makes a token of kind made, owned by bundle 7 and key, then posts a reply of kind
// posted. The row's expect is both postResult's answer and whether its value is stored.
TEST(PendingReplies, OnlyAReplyOfTheTokensKindAndOwnerPostsWhilePending)
{
    md5Key_c key = digestOf("path/key"), other = digestOf("other");
    typedef qorlPendingReplyTable_c T;
    struct Row {
        const char *name;
        T::kind_t made;
        T::kind_t posted;
        bool namesOwner; /* the reply names a bundle and a key */
        int bundle;
        md5Key_c hash;
        int value;
        bool removedFirst;
        int expect; /* postResult's answer, and the result stored */
    } rows[] = {
        {"acknowledgement", T::TOKEN_ACKNOWLEDGE, T::TOKEN_ACKNOWLEDGE, false, 0, key, 1, false, 1},
        {"make-link reply of its bundle and key", T::TOKEN_MAKE_LINK, T::TOKEN_MAKE_LINK, true, 7, key, 1, false, 1},
        {"refusal status", T::TOKEN_MAKE_LINK, T::TOKEN_MAKE_LINK, false, 0, key, 5, false, 1},
        {"an acknowledgement never completes a make link", T::TOKEN_MAKE_LINK, T::TOKEN_ACKNOWLEDGE, false, 0, key,
         1, false, 0},
        {"a make-link reply never ends an acknowledgement", T::TOKEN_ACKNOWLEDGE, T::TOKEN_MAKE_LINK, false, 0, key,
         1, false, 0},
        {"another bundle", T::TOKEN_MAKE_LINK, T::TOKEN_MAKE_LINK, true, 8, key, 1, false, 0},
        {"another key", T::TOKEN_MAKE_LINK, T::TOKEN_MAKE_LINK, true, 7, other, 1, false, 0},
        {"zero leaves the wait pending", T::TOKEN_MAKE_LINK, T::TOKEN_MAKE_LINK, false, 0, key, 0, false, 0},
        {"after removal", T::TOKEN_ACKNOWLEDGE, T::TOKEN_ACKNOWLEDGE, false, 0, key, 1, true, 0},
    };
    // A fresh table per row keeps each row's token and result apart from the others.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        qorlPendingReplyTable_c table;
        unsigned t = table.createToken(row.made, 7, key);
        // A token removed before the reply stands for a wait that already ended, for example by a
        // time-out.
        if (row.removedFirst) {
            EXPECT_EQ(table.removeToken(t), 1);
        }
        // Rows that name an owner use the overload with a bundle and a key. Both must equal the
        // token's (7, key) for the reply to count, as the "another bundle" and "another key" rows
        // show.
        int answer = row.namesOwner ? table.postResult(t, row.posted, row.bundle, row.hash, row.value)
                                    : table.postResult(t, row.posted, row.value);
        EXPECT_EQ(answer, row.expect);
        // A refused post leaves the result at 0. In "refusal status" the value 5 is accepted and
        // stored as-is. In "zero leaves the wait pending" the value 0 gives an answer of 0, so a
        // zero can never end a wait.
        EXPECT_EQ(table.getResult(t), row.expect ? row.value : 0);
        int last = -1;
        // removeToken answers 1 only while the token exists, and writes its last result through
        // the pointer. last starts at -1 so that the write can be seen.
        EXPECT_EQ(table.removeToken(t, &last), row.removedFirst ? 0 : 1);
        if (!row.removedFirst) {
            EXPECT_EQ(last, row.expect ? row.value : 0);
        }
        // A token ends once: a second removal, or a late post of its own kind, both answer 0.
        EXPECT_EQ(table.removeToken(t), 0);
        EXPECT_EQ(table.postResult(t, row.made, 1), 0);
    }
}

// takeToken accepts only a TOKEN_REMOTE_REQUEST token whose bundle and key both match. On success
// it hands back the token's context and the token is gone, so nothing else can take or remove it.
TEST(PendingReplies, OnlyARequestReplyOfItsBundleAndKeyTakesARequestToken)
{
    md5Key_c key = digestOf("path/key"), other = digestOf("other");
    typedef qorlPendingReplyTable_c T;
    struct Row {
        const char *name;
        T::kind_t made;
        int bundle;
        md5Key_c hash;
        bool removedFirst;
        bool taken;
    } rows[] = {
        {"its own bundle and key", T::TOKEN_REMOTE_REQUEST, 7, key, false, true},
        {"a token of a make link", T::TOKEN_MAKE_LINK, 7, key, false, false},
        {"a token of an acknowledgement", T::TOKEN_ACKNOWLEDGE, 7, key, false, false},
        {"another bundle", T::TOKEN_REMOTE_REQUEST, 8, key, false, false},
        {"another key", T::TOKEN_REMOTE_REQUEST, 7, other, false, false},
        {"taken before (time-out or earlier reply)", T::TOKEN_REMOTE_REQUEST, 7, key, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        qorlPendingReplyTable_c table;
        int owner = 0;
        // The address of owner is the context that a successful take must return.
        unsigned t = table.createToken(row.made, 7, key, &owner);
        if (row.removedFirst) {
            EXPECT_EQ(table.removeToken(t), 1);
        }
        // The context starts null, so a refused take is also checked to leave it untouched.
        void *context = nullptr;
        EXPECT_EQ(table.takeToken(t, T::TOKEN_REMOTE_REQUEST, row.bundle, row.hash, &context), row.taken ? 1 : 0);
        EXPECT_EQ(context, row.taken ? &owner : nullptr);
        /* A refused reply leaves the token to its own waiter. */
        EXPECT_EQ(table.removeToken(t), row.taken || row.removedFirst ? 0 : 1);
    }
}

// Each row has another thread end the wait in its own way, and the row gives waitResult's return.
// Because ender may run before or after the wait starts, the result must come back in either
// order.
TEST(PendingReplies, AWaiterWakesOnItsReplyOnAPurgeOfItsBundleAndOnShutDown)
{
    typedef qorlPendingReplyTable_c T;
    md5Key_c key = digestOf("k");
    struct Row {
        const char *name;
        std::function<void(T &, unsigned)> end; /* what another thread does */
        int expect;
    } rows[] = {
        {"its reply", [](T &t, unsigned tok) { t.postResult(tok, T::TOKEN_ACKNOWLEDGE, 1); }, 1},
        {"a purge of its bundle", [](T &t, unsigned) { EXPECT_EQ(t.failBundle(3, -1), 1); }, -1},
        {"shut-down", [](T &t, unsigned) { t.failAll(-2); }, -2},
        {"its token taken away", [](T &t, unsigned tok) { t.removeToken(tok); }, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        T table;
        unsigned tok = table.createToken(T::TOKEN_ACKNOWLEDGE, 3, key);
        // A token of bundle 4 shows the reach of each end. A purge of bundle 3 leaves it at 0,
        // while failAll sets it to -2 along with every other token.
        unsigned other = table.createToken(T::TOKEN_ACKNOWLEDGE, 4, key);
        std::thread ender([&] { row.end(table, tok); });
        /* A bound far beyond the test's own: only the wake-up ends it. */
        EXPECT_EQ(table.waitResult(tok, qorlMonotonicMs() + 600000), row.expect);
        ender.join();
        EXPECT_EQ(table.getResult(other), row.expect == -2 ? -2 : 0);
    }
    T table;
    unsigned tok = table.createToken(T::TOKEN_ACKNOWLEDGE, 3, key);
    // With no reply, a 50 ms bound ends the wait with 0.
    EXPECT_EQ(table.waitResult(tok, qorlMonotonicMs() + 50), 0); /* the bound */
    table.failAll(-2);
    // After failAll the table refuses new tokens: createToken gives 0, which it never hands out
    // otherwise.
    EXPECT_EQ(table.createToken(T::TOKEN_ACKNOWLEDGE, 3, key), 0u);
}

/* A blocking put waits for all its acknowledgements together: the wait
 * ends only once every token has its end, however each one ends, and each
 * token keeps its own result; a token awaited by two threads wakes both. */
TEST(PendingReplies, AWaitForSeveralTokensEndsWhenTheLastHasItsEnd)
{
    typedef qorlPendingReplyTable_c T;
    md5Key_c key = digestOf("k");
    T table;
    // The four tokens belong to bundles 3, 5, 6 and 7 and are ended by a reply, a removal, a purge
    // and an earlier reply.
    unsigned tokens[4] = {table.createToken(T::TOKEN_ACKNOWLEDGE, 3, key),
                          table.createToken(T::TOKEN_ACKNOWLEDGE, 5, key),
                          table.createToken(T::TOKEN_ACKNOWLEDGE, 6, key),
                          table.createToken(T::TOKEN_ACKNOWLEDGE, 7, key)};
    /* One of them already answered before the wait starts. */
    ASSERT_EQ(table.postResult(tokens[3], T::TOKEN_ACKNOWLEDGE, 1), 1);
    int alone = 0;
    // This second waiter on tokens[2] alone checks that one purge wakes both waiters, and it sees
    // -1 as well.
    std::thread second([&] { alone = table.waitResult(tokens[2], qorlMonotonicMs() + 60000); });
    std::thread ender([&] {
        table.postResult(tokens[0], T::TOKEN_ACKNOWLEDGE, 1);
        table.removeToken(tokens[1]);
        EXPECT_EQ(table.failBundle(6, -1), 1);
    });
    // Every slot is prefilled with 9 so each one is shown to be written, including the 0 for the
    // removed token.
    int results[4] = {9, 9, 9, 9};
    table.waitAll(tokens, 4, results, qorlMonotonicMs() + 60000);
    ender.join();
    second.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 0); /* taken away: no result */
    EXPECT_EQ(results[2], -1);
    EXPECT_EQ(results[3], 1);
    EXPECT_EQ(alone, -1);

    /* The bound ends a wait that lacks one answer, and leaves the token
     * pending for a later reply. */
    unsigned late[2] = {table.createToken(T::TOKEN_ACKNOWLEDGE, 8, key),
                        table.createToken(T::TOKEN_ACKNOWLEDGE, 8, key)};
    table.postResult(late[0], T::TOKEN_ACKNOWLEDGE, 1);
    // Only late[0] has an answer, so the 50 ms bound ends the wait with results 1 and 0.
    table.waitAll(late, 2, results, qorlMonotonicMs() + 50);
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 0);
    // The bound does not consume late[1]: it still takes a reply, and a new wait returns 1.
    EXPECT_EQ(table.postResult(late[1], T::TOKEN_ACKNOWLEDGE, 1), 1);
    EXPECT_EQ(table.waitResult(late[1], qorlMonotonicMs() + 60000), 1);
}

// The lock may be released by a thread other than the one that took it. enter and leave bracket a
// request in flight, and awaitIdle blocks until every entered request has left.
TEST(LinkOperation, TheLockHasNoOwnerAndIdleWaitsForRequestsInFlight)
{
    qorlLinkOperation_c operation;
    operation.lock();
    /* Opened by another thread, as a request's time-out thread does. */
    std::thread opener([&] { operation.unlock(); });
    opener.join();
    // A second lock after the other thread's unlock must not block, which shows the unlock took
    // effect.
    operation.lock();
    operation.unlock();

    // One request is in flight, so the waiter's awaitIdle must not return until leave below.
    operation.enter();
    std::atomic<bool> idle(false);
    std::thread waiter([&] {
        operation.awaitIdle();
        idle = true;
    });
    EXPECT_FALSE(idle.load());
    operation.leave();
    // The join returning shows that awaitIdle came back after leave.
    waiter.join();
    EXPECT_TRUE(idle.load());
}

TEST(PendingReplies, TokenTravelsMostSignificantByteFirst)
{
    unsigned char bytes[4];
    // The token 0x01020304 travels as bytes 1, 2, 3, 4: most significant byte first.
    qorlTokenToBytes(0x01020304u, bytes);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
    EXPECT_EQ(qorlTokenFromBytes(bytes, 4), 0x01020304u);
    unsigned char wide[16] = {1, 2, 3, 4};
    // Only a length of exactly 4 decodes. Lengths 0, 3, 5 and 16 give 0, a value no token has.
    for (int length : {0, 3, 5, 16})
        EXPECT_EQ(qorlTokenFromBytes(wide, length), 0u) << "length " << length;
}

// A default attribute is not passive and has SYNCH_BOTH for both synch fields. mirrored() swaps 2
// with 3 and 4 with 5, keeps 0 and 1, and turns any other value (6, 9, -1) into 1.
TEST(LinkAttrib, DefaultsAndMirroring)
{
    QUORAL_linkAttrib_c d;
    EXPECT_EQ(d.passive, 0);
    EXPECT_EQ(d.linkSynch, QUORAL_linkAttrib_c::SYNCH_BOTH);
    EXPECT_EQ(d.deliverySynch, QUORAL_linkAttrib_c::SYNCH_BOTH);
    struct Row {
        int value, mirrored;
    } rows[] = {{0, 0}, {1, 1}, {2, 3}, {3, 2}, {4, 5}, {5, 4}, {6, 1}, {9, 1}, {-1, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        // Each row puts the same value in both synch fields, with passive 1, so both fields must
        // mirror alike.
        QUORAL_linkAttrib_c m = QUORAL_linkAttrib_c(1, row.value, row.value).mirrored();
        EXPECT_EQ(m.passive, 1);
        EXPECT_EQ(m.linkSynch, row.mirrored);
        EXPECT_EQ(m.deliverySynch, row.mirrored);
    }
}

/* The names a peer may choose for a link. */
TEST(ReservedKeyNames, OnlyTheLibrarysOwnAndAmbiguousNamesAreReserved)
{
    // From the rows, these names are reserved: names of digits only, empty names, paths with an
    // empty, "." or ".." segment, and names ending in "._meta", "._meta_", "._savemeta", ".save",
    // "._save", "_" or ".local_shadow". A suffix counts only at the end, so "x.local_shadow.v2" is
    // free. A path written inside the name with a null path ("tmp/123") is judged like a separate
    // path.
    struct Row {
        const char *path, *name;
        bool reserved;
    } rows[] = {
        {nullptr, "plain", false},
        {"world/models", "Mo3", false},
        {"tmp", "config", false},
        {nullptr, "tmp/config", false},
        {"tmp", "123", true},
        {nullptr, "tmp/123", true},
        {"tmp", "12a", false},
        {nullptr, "", true},
        {"a//b", "n", true},
        {"a/./b", "n", true},
        {"a/..", "n", true},
        {nullptr, "..", true},
        {nullptr, "x._meta", true},
        {"p", "x._meta_", true},
        {"p", "x._savemeta", true},
        {"p", "x.save", true},
        {nullptr, "x._save", true},
        {nullptr, "x_", true},
        {"p", "x.local_shadow", true},
        {"p", "x.local_shadow.v2", false},
    };
    for (const Row &row : rows) {
        // A null path or name is printed as "(none)" so that every row has a readable trace.
        SCOPED_TRACE(std::string(row.path ? row.path : "(none)") + " " + (row.name ? row.name : "(none)"));
        EXPECT_EQ(qorlIsReservedKeyName(row.path, row.name), row.reserved);
    }
}

}  // namespace
