/*
 * QUORAL_zelKeyId_c.h: a key identifier: path (may contain '/'), name, full
 * name and hash id (the md5Key_c of the full name).
 *
 * Full name: "path/name", "path/" (no name), "name" (no path), or none when
 * neither is set; an identifier without a full name has the zero digest.
 * Setting the path or the name rebuilds the other two.
 */
#ifndef QUORAL_ZELKEYID_C_H
#define QUORAL_ZELKEYID_C_H

#include "md5key.h"

class QUORAL_zelKeyId_c {
public:
    QUORAL_zelKeyId_c();
    ~QUORAL_zelKeyId_c();
    /* Independent copies (texts copied). */
    QUORAL_zelKeyId_c(const QUORAL_zelKeyId_c &other);
    QUORAL_zelKeyId_c &operator=(const QUORAL_zelKeyId_c &other);

    /* The identifier's own texts, or null; valid while it lives. */
    char *getPath() const { return path_; }
    char *getName() const { return name_; }
    char *getFullName() const { return fullName_; }
    md5Key_c getHashId() const { return hashId_; }

    /* Replace the path or the name (null removes it) and rebuild. */
    void setPath(const char *path);
    void setName(const char *name);
    void buildFullname();

private:
    char *path_;
    char *name_;
    char *fullName_;
    md5Key_c hashId_;
};

#endif
