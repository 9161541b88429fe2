/*
 * qorlPendingReplyTable_c.cpp: the process's table of pending reply tokens.
 */

#include "qorl_pending_reply.h"

#include "md5key.h"
#include "plait_bytes.h"
#include "qorl_globals.h"
#include "qorl_lock.h"
#include "qorl_time.h"

#include <new>

// Counting starts at 1 because 0 is the token value that means failure.
qorlPendingReplyTable_c::qorlPendingReplyTable_c()
    : monitor_(QORL_RANK_PENDING_REPLIES, "pending replies"), closed_(false), next_(1)
{
}

qorlPendingReplyTable_c::~qorlPendingReplyTable_c() = default;

// Returns 0 when the table is closed, full or out of memory. Capping the size below the number of
// nonzero unsigned values leaves free tokens, so the search loop always ends.
unsigned qorlPendingReplyTable_c::createToken(kind_t kind, int bundleId, const md5Key_c &hash, void *context)
{
    qorlLockGuard guard(&monitor_.mutex);
    if (closed_ || entries_.size() >= 0xfffffffeu)
        return 0;
    // next_ wraps past the largest unsigned to 0, which is skipped along with tokens still in use:
    // if next_ is 0xffffffff and that token is taken, it goes to 0 and then 1.
    while (next_ == 0 || entries_.count(next_))
        next_++;
    unsigned token = next_++;
    try {
        // A result of 0 marks the entry as pending, with no watchers yet.
        entries_[token] = entry_t{kind, bundleId, hash, 0, context, nullptr};
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return token;
}

int qorlPendingReplyTable_c::post(unsigned token, kind_t kind, const int *bundleId, const md5Key_c *hash,
                                  int value)
{
    // 0 cannot be posted, since it means no result yet.
    if (value == 0)
        return 0;
    qorlLockGuard guard(&monitor_.mutex);
    auto it = entries_.find(token);
    if (it == entries_.end() || it->second.kind != kind)
        return 0;
    // hash is non-null whenever bundleId is, because only the two postResult forms call post.
    if (bundleId && (it->second.bundleId != *bundleId || it->second.hash != *hash))
        return 0;
    // A later post overwrites the value, but waiters are woken only by the first.
    bool first = it->second.result == 0;
    it->second.result = value;
    if (first)
        settled(it->second);
    return 1;
}

// Each waiter counts its own unsettled tokens and is signalled only when that count reaches 0. The
// list is cleared because its marks live in the waiters' own memory.
void qorlPendingReplyTable_c::settled(entry_t &entry)
{
    for (watch_t *w = entry.watches; w; w = w->next) {
        if (--w->waiter->unsettled == 0)
            globus_cond_signal(&w->waiter->cond);
    }
    entry.watches = nullptr;
}

int qorlPendingReplyTable_c::postResult(unsigned token, kind_t kind, int value)
{
    return post(token, kind, nullptr, nullptr, value);
}

int qorlPendingReplyTable_c::postResult(unsigned token, kind_t kind, int bundleId, const md5Key_c &hash,
                                        int value)
{
    return post(token, kind, &bundleId, &hash, value);
}

int qorlPendingReplyTable_c::getResult(unsigned token)
{
    qorlLockGuard guard(&monitor_.mutex);
    auto it = entries_.find(token);
    // 0 for both an unknown token and a pending one.
    return it == entries_.end() ? 0 : it->second.result;
}

// deadlineMs is an absolute time in qorlMonotonicMs units, not a duration.
int qorlPendingReplyTable_c::waitResult(unsigned token, long deadlineMs)
{
    int result = 0;
    waitAll(&token, 1, &result, deadlineMs);
    return result;
}

void qorlPendingReplyTable_c::waitAll(const unsigned *tokens, int n, int *results, long deadlineMs)
{
    watch_t one;
    // A single token uses the stack mark and avoids an allocation; n of 0 or less still allocates
    // one mark.
    watch_t *watches = n == 1 ? &one : new (std::nothrow) watch_t[n > 0 ? n : 1];
    if (watches) {
        waitWatching(tokens, n, results, deadlineMs, watches);
        if (watches != &one)
            delete[] watches;
        return;
    }
    /* No memory for the marks: one token after another, within the bound. */
    for (int i = 0; i < n; i++)
        waitWatching(&tokens[i], 1, &results[i], deadlineMs, &one);
}

void qorlPendingReplyTable_c::waitWatching(const unsigned *tokens, int n, int *results, long deadlineMs,
                                           watch_t *watches)
{
    // The waiter and its condition live on this stack frame. Every mark is unlinked before return,
    // so no entry points into it afterwards.
    qorlLockGuard guard(&monitor_.mutex);
    waiter_t waiter;
    waiter.unsettled = 0;
    globus_cond_init(&waiter.cond, NULL);
    /* Each token still without a result carries this waiter's mark. */
    for (int i = 0; i < n; i++) {
        watches[i].waiter = nullptr;
        auto it = entries_.find(tokens[i]);
        // Unknown or already settled tokens get no mark; a null waiter records that.
        if (it == entries_.end() || it->second.result != 0)
            continue;
        watches[i].waiter = &waiter;
        watches[i].next = it->second.watches;
        it->second.watches = &watches[i];
        waiter.unsettled++;
    }
    // The loop absorbs spurious wake-ups, because unsettled only falls in settled, under the same
    // mutex.
    while (waiter.unsettled > 0) {
        // With 2500 ms left, the waits are 1000, 1000, then 500.
        long left = deadlineMs - qorlMonotonicMs();
        if (left <= 0)
            break;
        /* Slices of at most a second: a step of the real-time clock the
         * condition measures with never stretches the monotonic bound. */
        qorlCondWaitMs(&waiter.cond, &monitor_.mutex.mutex, left < 1000 ? left : 1000);
    }
    for (int i = 0; i < n; i++) {
        auto it = entries_.find(tokens[i]);
        results[i] = it == entries_.end() ? 0 : it->second.result;
        // A token removed while waiting reads as 0; its marks were already unlinked by settled in
        // removeToken.
        if (it == entries_.end() || !watches[i].waiter)
            continue;
        /* A mark left on a token still pending (the bound passed) goes. */
        for (watch_t **w = &it->second.watches; *w; w = &(*w)->next) {
            if (*w == &watches[i]) {
                *w = watches[i].next;
                break;
            }
        }
    }
    globus_cond_destroy(&waiter.cond);
}

// Only pending entries of the bundle are given value. Tokens stay listed so waiters can read it;
// the count of posted tokens is returned.
int qorlPendingReplyTable_c::failBundle(int bundleId, int value)
{
    qorlLockGuard guard(&monitor_.mutex);
    int posted = 0;
    for (auto &entry : entries_) {
        if (entry.second.bundleId == bundleId && entry.second.result == 0) {
            entry.second.result = value;
            settled(entry.second);
            posted++;
        }
    }
    return posted;
}

int qorlPendingReplyTable_c::failKey(int bundleId, const md5Key_c &hash, kind_t kind, int value)
{
    qorlLockGuard guard(&monitor_.mutex);
    int posted = 0;
    for (auto &entry : entries_) {
        if (entry.second.bundleId == bundleId && entry.second.hash == hash && entry.second.kind == kind &&
            entry.second.result == 0) {
            entry.second.result = value;
            settled(entry.second);
            posted++;
        }
    }
    return posted;
}

void qorlPendingReplyTable_c::failAll(int value)
{
    qorlLockGuard guard(&monitor_.mutex);
    // After this, createToken returns 0.
    closed_ = true;
    for (auto &entry : entries_) {
        if (entry.second.result == 0) {
            entry.second.result = value;
            settled(entry.second);
        }
    }
}

void *qorlPendingReplyTable_c::getContext(unsigned token)
{
    qorlLockGuard guard(&monitor_.mutex);
    auto it = entries_.find(token);
    return it == entries_.end() ? nullptr : it->second.context;
}

// Waiters on the token are woken; they then find it gone and read 0. result is optional.
int qorlPendingReplyTable_c::removeToken(unsigned token, int *result)
{
    qorlLockGuard guard(&monitor_.mutex);
    auto it = entries_.find(token);
    if (it == entries_.end())
        return 0;
    if (result)
        *result = it->second.result;
    settled(it->second);
    entries_.erase(it);
    return 1;
}

int qorlPendingReplyTable_c::takeToken(unsigned token, kind_t kind, int bundleId, const md5Key_c &hash,
                                       void **context)
{
    qorlLockGuard guard(&monitor_.mutex);
    auto it = entries_.find(token);
    // The kind, bundle and hash must all match, or nothing is taken.
    if (it == entries_.end() || it->second.kind != kind || it->second.bundleId != bundleId ||
        it->second.hash != hash)
        return 0;
    if (context)
        *context = it->second.context;
    settled(it->second);
    entries_.erase(it);
    return 1;
}

void qorlTokenToBytes(unsigned token, unsigned char bytes[4])
{
    // Big-endian: 0x01020304 becomes the bytes 01 02 03 04.
    plait_put_be(bytes, token, 4);
}

unsigned qorlTokenFromBytes(const unsigned char *bytes, int length)
{
    // Any length other than 4 yields 0, which is never a valid token.
    if (length != 4)
        return 0;
    return (unsigned)plait_get_be(bytes, 4);
}

int qorlPostReply(const unsigned char *bytes, int length, qorlPendingReplyTable_c::kind_t kind, int value)
{
    unsigned token = qorlTokenFromBytes(bytes, length);
    // A zero token is never posted, and the result is 0.
    return token ? g_qorlPendingReplyTable->postResult(token, kind, value) : 0;
}
