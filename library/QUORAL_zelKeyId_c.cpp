/*
 * QUORAL_zelKeyId_c.cpp: key identifiers.
 */
#include "QUORAL_zelKeyId_c.h"

#include "qorl_debug.h"

#include <cstring>
#include <new>

namespace {

/* A new copy of text, or null (also when out of memory: *failed set). */
char *copyText(const char *text, bool *failed)
{
    *failed = false;
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    char *copy = new (std::nothrow) char[n + 1];
    if (!copy) {
        *failed = true;
        return nullptr;
    }
    memcpy(copy, text, n + 1);
    return copy;
}

}  // namespace

QUORAL_zelKeyId_c::QUORAL_zelKeyId_c() : path_(nullptr), name_(nullptr), fullName_(nullptr) {}

QUORAL_zelKeyId_c::~QUORAL_zelKeyId_c()
{
    delete[] path_;
    delete[] name_;
    delete[] fullName_;
}

QUORAL_zelKeyId_c::QUORAL_zelKeyId_c(const QUORAL_zelKeyId_c &other)
    : path_(nullptr), name_(nullptr), fullName_(nullptr)
{
    *this = other;
}

QUORAL_zelKeyId_c &QUORAL_zelKeyId_c::operator=(const QUORAL_zelKeyId_c &other)
{
    if (this == &other)
        return *this;
    bool failed;
    char *p = copyText(other.path_, &failed);
    char *n = copyText(other.name_, &failed);
    char *f = copyText(other.fullName_, &failed);
    if ((other.path_ && !p) || (other.name_ && !n) || (other.fullName_ && !f)) {
        qorlDebug("QUORAL_zelKeyId_c::copy", 32, "Unable to allocate memory.\n");
        delete[] p;
        delete[] n;
        delete[] f;
        p = n = f = nullptr;
    }
    delete[] path_;
    delete[] name_;
    delete[] fullName_;
    path_ = p;
    name_ = n;
    fullName_ = f;
    hashId_ = f ? other.hashId_ : md5Key_c();
    return *this;
}

/* Puts a copy of text in field and rebuilds the full name; on a failed
 * copy nothing changes. */
static bool replaceText(char *&field, const char *text, const char *label)
{
    bool failed;
    char *copy = copyText(text, &failed);
    if (failed) {
        qorlDebug(label, 32, "Unable to allocate memory.\n");
        return false;
    }
    delete[] field;
    field = copy;
    return true;
}

void QUORAL_zelKeyId_c::setPath(const char *path)
{
    if (replaceText(path_, path, "QUORAL_zelKeyId_c::setPath"))
        buildFullname();
}

void QUORAL_zelKeyId_c::setName(const char *name)
{
    if (replaceText(name_, name, "QUORAL_zelKeyId_c::setName"))
        buildFullname();
}

void QUORAL_zelKeyId_c::buildFullname()
{
    size_t len = (path_ ? strlen(path_) : 0) + (name_ ? strlen(name_) : 0);
    delete[] fullName_;
    fullName_ = new (std::nothrow) char[len + 2];
    if (!fullName_) {
        qorlDebug("QUORAL_zelKeyId_c :: buildFullname", 32,
                  "Unable to allocate memory to build full key name.");
        /* No full name: no digest either, so no other key can be named. */
        hashId_ = md5Key_c();
        return;
    }
    fullName_[0] = '\0';
    if (path_) {
        strcat(fullName_, path_);
        strcat(fullName_, "/");
        len++;
    }
    if (name_)
        strcat(fullName_, name_);
    /* An empty full name (neither path nor name) has the zero digest, so a
     * cleared identifier cannot name the key it named before. */
    hashId_ = len > 0 ? md5Key_c::of(fullName_, (unsigned int)len) : md5Key_c();
}
