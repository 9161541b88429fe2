/*
 * qorlPendingReplyTable_c.cpp: the process's table of pending reply tokens.
 */
#include "qorl_comm.h"

#include "qorl_globals.h"

#include <new>

qorlPendingReplyTable_c::qorlPendingReplyTable_c() : next_(1)
{
    qorl_mutex_init(&mutex_, QORL_RANK_PENDING_REPLIES, "pending replies");
}

qorlPendingReplyTable_c::~qorlPendingReplyTable_c()
{
    qorl_mutex_destroy(&mutex_);
}

unsigned qorlPendingReplyTable_c::createToken(kind_t kind, int bundleId, const md5Key_c &hash, void *context)
{
    qorlLockGuard guard(&mutex_);
    if (entries_.size() >= 0xfffffffeu)
        return 0;
    while (next_ == 0 || entries_.count(next_))
        next_++;
    unsigned token = next_++;
    try {
        entries_[token] = entry_t{kind, bundleId, hash, 0, context};
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return token;
}

int qorlPendingReplyTable_c::post(unsigned token, kind_t kind, const int *bundleId, const md5Key_c *hash,
                                  int value)
{
    if (value == 0)
        return 0;
    qorlLockGuard guard(&mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end() || it->second.kind != kind)
        return 0;
    if (bundleId && (it->second.bundleId != *bundleId || it->second.hash != *hash))
        return 0;
    it->second.result = value;
    return 1;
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
    qorlLockGuard guard(&mutex_);
    auto it = entries_.find(token);
    return it == entries_.end() ? 0 : it->second.result;
}

void *qorlPendingReplyTable_c::getContext(unsigned token)
{
    qorlLockGuard guard(&mutex_);
    auto it = entries_.find(token);
    return it == entries_.end() ? nullptr : it->second.context;
}

int qorlPendingReplyTable_c::removeToken(unsigned token, int *result)
{
    qorlLockGuard guard(&mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end())
        return 0;
    if (result)
        *result = it->second.result;
    entries_.erase(it);
    return 1;
}

void qorlTokenToBytes(unsigned token, unsigned char bytes[4])
{
    bytes[0] = (unsigned char)(token >> 24);
    bytes[1] = (unsigned char)(token >> 16);
    bytes[2] = (unsigned char)(token >> 8);
    bytes[3] = (unsigned char)token;
}

unsigned qorlTokenFromBytes(const unsigned char *bytes, int length)
{
    if (length != 4)
        return 0;
    return ((unsigned)bytes[0] << 24) | ((unsigned)bytes[1] << 16) | ((unsigned)bytes[2] << 8) | bytes[3];
}

int qorlPostReply(const unsigned char *bytes, int length, qorlPendingReplyTable_c::kind_t kind, int value)
{
    unsigned token = qorlTokenFromBytes(bytes, length);
    return token ? g_qorlPendingReplyTable->postResult(token, kind, value) : 0;
}
