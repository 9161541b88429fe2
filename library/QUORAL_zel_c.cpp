/*
 * QUORAL_zel_c.cpp: the broker handle's key operations.
 */
#include "QUORAL_zel_c.h"

#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_globals.h"

#include <cstring>
#include <new>

namespace {

// Lets every caller pass a null status.
void setStatus(QUORAL_zel_c::status_t *status, QUORAL_zel_c::status_t value)
{
    if (status)
        *status = value;
}

}  // namespace

QUORAL_zelId_c QUORAL_zel_c::getSelfZELId()
{
    // Returns a copy of this handle as a QUORAL_zelId_c.
    return *this;
}

QUORAL_zelKey_c *QUORAL_zel_c::define(QUORAL_zelKeyId_c *keyId, QUORAL_keyDefAttrib_c *attrib,
                                      status_t *status)
{
    // The key object is allocated first, so running out of memory fails before defineAux loads or
    // creates anything.
    QUORAL_zelKey_c *key = new (std::nothrow) QUORAL_zelKey_c;
    if (!key) {
        qorlDebug("QUORAL_zel_c::define", 32, "Cannot allocate memory for key.");
        setStatus(status, BROKER_FAILED);
        return nullptr;
    }
    // Only a defineAux that reports success keeps the key; any other result deletes it.
    status_t result = BROKER_FAILED;
    defineAux(keyId, attrib, &result);
    if (result == BROKER_FAILED) {
        delete key;
        setStatus(status, BROKER_FAILED);
        return nullptr;
    }
    // The returned key carries the hash, path and name taken from keyId.
    key->hashId = keyId->getHashId();
    key->keyId.setPath(keyId->getPath());
    key->keyId.setName(keyId->getName());
    key->holdsReference_ = 1;
    setStatus(status, BROKER_OK);
    return key;
}

void QUORAL_zel_c::defineAux(QUORAL_zelKeyId_c *keyId, QUORAL_keyDefAttrib_c *, status_t *status)
{
    const char *label = "QUORAL_zel_c::defineAux";
    const char *fullName = keyId ? keyId->getFullName() : nullptr;
    // A null keyId or an empty full name is rejected before any lookup.
    if (!fullName || !*fullName) {
        qorlMesg(label, "Cannot define a key without a proper name.");
        setStatus(status, BROKER_FAILED);
        return;
    }
    if (qorlIsReservedKeyName(keyId->getPath(), keyId->getName())) {
        qorlMesg(label, "Cannot define a key with a reserved name: %s.", fullName);
        setStatus(status, BROKER_FAILED);
        return;
    }
    md5Key_c hash = keyId->getHashId();
    qorlDebug(label, 4, "Key name: %s %s", fullName, hash.toText());
    qorlActiveKeyEntry_c *entry = nullptr;
    // With no key manager, entry stays null and the result is BROKER_FAILED.
    if (g_qorlActiveKeyManager)
        g_qorlActiveKeyManager->loadKeyFromKeyTool(keyId, entry, qorlActiveKeyManager_c::LOAD_OR_CREATE,
                                                   QORL_TAKE_LOCK);
    setStatus(status, entry ? BROKER_OK : BROKER_FAILED);
}

void QUORAL_zel_c::existsKey(QUORAL_zelKeyId_c *keyId, status_t *status)
{
    qorlActiveKeyManager_c *m = g_qorlActiveKeyManager;
    // Missing pieces are reported as "not found" rather than as an error.
    if (!keyId || !m || !m->keyStore || !m->activeKeys) {
        setStatus(status, BROKER_KEY_NOT_FOUND);
        return;
    }
    int onDisk;
    {
        // The store's mutex covers only the disk check, and the active check takes its own lock,
        // so the two answers can come from different moments.
        qorlLockGuard guard(&m->keyStore->mutex);
        onDisk = m->keyStore->existsKey(keyId->getPath(), keyId->getName());
    }
    int active = m->existsActiveKey(keyId->getHashId(), QORL_TAKE_LOCK);
    // For example, a key that is active but has no file gives BROKER_KEY_ACTIVE_ONLY.
    if (active)
        setStatus(status, onDisk ? BROKER_KEY_ACTIVE_AND_ON_DISK : BROKER_KEY_ACTIVE_ONLY);
    else
        setStatus(status, onDisk ? BROKER_KEY_ON_DISK_ONLY : BROKER_KEY_NOT_FOUND);
}
