// Keys in a program: define, the key handle operations, the active key
// manager's references, locks, callbacks and unloading.
#include "QUORAL_initAttrib_c.h"
#include "QUORAL_zel_c.h"
#include "capture.h"
#include "qorl_db.h"
#include "qorl_debug.h"
#include "qorl_globals.h"
#include "quoral_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using K = QUORAL_zelKey_c;
using Z = QUORAL_zel_c;

// lstat is used, so a symbolic link counts as existing even when its target is missing.
bool fileExists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Each test gets a fresh temporary database directory and a new global active key manager, which
// TearDown deletes again. Tests therefore cannot share keys.
struct Keys : ::testing::Test {
    qtest::TempDir dir;
    // A member initializer, so root is built from dir before SetUp runs.
    std::string root = dir.file("db");
    Z zel;

    void SetUp() override
    {
        // A leftover manager would mean an earlier test's TearDown did not run or did not reset
        // the global.
        ASSERT_EQ(g_qorlActiveKeyManager, nullptr);
        ASSERT_NE(qorlActiveKeyManagerInit(), nullptr);
        qtest::CaptureFd cap(1);
        QUORAL_initAttrib_c attrib;
        attrib.setDatabaseDirectory(root.c_str());
        ASSERT_EQ(qorlActiveKeyManagerPostInit(&attrib), 1);
        // Post-init announces the database directory on standard output, and the capture keeps
        // that line out of the test log while checking its exact text.
        EXPECT_EQ(cap.finish(), "QUORAL: Database Directory: " + root + "\n");
    }
    void TearDown() override
    {
        // Every handle a test defines must be deleted, or undefined and released, before it ends.
        // Otherwise the entry stays in the active table and this fails.
        EXPECT_EQ(g_qorlActiveKeyManager->activeKeys->count(), 0) << "keys left active";
        delete g_qorlActiveKeyManager;
        g_qorlActiveKeyManager = nullptr;
        qorlSetDebugFilter(0);
    }

    // The key id is returned by value. The copy constructor gives the copy its own full-name
    // buffer.
    static QUORAL_zelKeyId_c id(const char *path, const char *name)
    {
        QUORAL_zelKeyId_c k;
        k.setPath(path);
        k.setName(name);
        return k;
    }
    K *define(const char *path, const char *name)
    {
        QUORAL_zelKeyId_c k = id(path, name);
        // The status is preset to BROKER_OK, so a define that returns without setting it is still
        // caught by the null-key check.
        Z::status_t st = Z::BROKER_OK;
        K *key = zel.define(&k, nullptr, &st);
        EXPECT_EQ(st, Z::BROKER_OK);
        EXPECT_NE(key, nullptr);
        return key;
    }
    Z::status_t exists(const char *path, const char *name)
    {
        QUORAL_zelKeyId_c k = id(path, name);
        Z::status_t st = Z::BROKER_OK;
        zel.existsKey(&k, &st);
        return st;
    }
    qorlActiveKeyEntry_c *entry(K *key)
    {
        qorlActiveKeyEntry_c *e = nullptr;
        // QORL_TAKE_LOCK has the manager take its own lock for the lookup. e stays null if the key
        // is not active.
        g_qorlActiveKeyManager->findActiveKey(key->hashId, e, QORL_TAKE_LOCK);
        return e;
    }
    // With meta, both the value and the meta data are replaced. Without it, put leaves the
    // existing meta data alone. The const_cast is there only because the API takes char *.
    static void put(K *key, const std::string &value, const std::string *meta = nullptr)
    {
        int size = (int)value.size();
        K::status_t st = K::KEY_FAILED;
        if (meta) {
            int metaSize = (int)meta->size();
            key->put(const_cast<char *>(value.data()), &size, const_cast<char *>(meta->data()), &metaSize,
                     &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED);
        } else {
            key->put(const_cast<char *>(value.data()), &size, &st, K::KEY_NON_BLOCKING,
                     K::TRIGGER_NON_THREADED);
        }
        EXPECT_EQ(st, K::KEY_OK);
    }
    static std::string value(K *key, bool metaData = false)
    {
        // 4096 bytes holds every value these tests read back. len goes in as the buffer size and
        // comes back as the number of bytes copied.
        char buf[4096];
        int len = sizeof buf;
        K::status_t st = K::KEY_FAILED;
        if (metaData)
            key->getMeta(buf, &len, &st);
        else
            key->get(buf, &len, &st);
        EXPECT_EQ(st, K::KEY_OK);
        return std::string(buf, (size_t)len);
    }
};

TEST_F(Keys, WhereKeysExist)
{
    // The four answers of existsKey follow one key's life: never defined, defined but uncommitted,
    // committed and active, and unloaded after commit.
    EXPECT_EQ(exists("p", "k"), Z::BROKER_KEY_NOT_FOUND);
    K *k = define("p", "k");
    EXPECT_EQ(exists("p", "k"), Z::BROKER_KEY_ACTIVE_ONLY);
    K::status_t st;
    k->commit(&st);
    EXPECT_EQ(st, K::KEY_OK);
    EXPECT_EQ(exists("p", "k"), Z::BROKER_KEY_ACTIVE_AND_ON_DISK);
    {
        qtest::CaptureFd cap(1);
        // Deleting the only handle drops the last reference, which unloads the entry and prints
        // the unloading line.
        delete k;
        EXPECT_NE(cap.finish().find("QUORAL: Database Unloading entry: "), std::string::npos);
    }
    EXPECT_EQ(exists("p", "k"), Z::BROKER_KEY_ON_DISK_ONLY);
}

TEST_F(Keys, HandlesShareOneReferencedEntry)
{
    // A second define of the same id reuses the active entry and adds a reference, instead of
    // loading a second copy.
    K *a = define("p", "k");
    K *b = define("p", "k");
    qorlActiveKeyEntry_c *e = entry(a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, entry(b));
    EXPECT_EQ(e->getRefCount(), 2);
    put(a, "shared");
    EXPECT_EQ(value(b), "shared");

    // undefine releases the handle's reference. Calling it again, or deleting the handle later,
    // must not release it a second time.
    a->undefine();
    a->undefine();  // drops its reference once only
    EXPECT_EQ(e->getRefCount(), 1);
    // An undefined handle still reaches the key while others hold it.
    EXPECT_EQ(value(a), "shared");
    delete a;
    EXPECT_EQ(e->getRefCount(), 1);
    // The value was never committed, so unloading the last reference leaves nothing on disk.
    delete b;
    EXPECT_EQ(exists("p", "k"), Z::BROKER_KEY_NOT_FOUND);
}

// Two distinct functions, so the test can tell which callback the entry holds.
void onKey(K::QUORAL_zelKeyEvent_t, K *, void *) {}
void onKeyOther(K::QUORAL_zelKeyEvent_t, K *, void *) {}

TEST_F(Keys, OneCallbackPerKey)
{
    // A null path gives a full name of just "k".
    K *a = define(nullptr, "k");
    K *b = define(nullptr, "k");
    qorlActiveKeyEntry_c *e = entry(a);
    int ua = 1, ub = 2;
    a->trigger(onKey, &ua);
    b->trigger(onKeyOther, &ub);
    qorlKeyCallback_t cb;
    void *ud;
    K *who;
    // The entry holds one callback, its user data and the handle that installed it. The later
    // trigger from b replaced a's.
    e->getCallback(cb, ud, who);
    EXPECT_EQ(cb, onKeyOther);
    EXPECT_EQ(ud, &ub);
    EXPECT_EQ(who, b);
    a->undefine();  // not the installer: the callback stays
    e->getCallback(cb, ud, who);
    EXPECT_EQ(who, b);
    // b installs the callback again, so b is the installer when it undefines below.
    b->trigger(onKey, &ua);
    b->undefine();  // the installer: cleared with the key's unloading
    delete a;
    delete b;

    // A new key with the same name starts with no callback left from before.
    K *c = define(nullptr, "k");
    K *d = define(nullptr, "k");
    c->trigger(onKey, &ua);
    // Undefining the installing handle while d still holds the key clears the callback at once,
    // not only at unload.
    c->undefine();
    entry(d)->getCallback(cb, ud, who);
    EXPECT_EQ(cb, nullptr);
    EXPECT_EQ(who, nullptr);
    delete d;
    qtest::CaptureFd cap(1);
    // After d's delete unloaded the key, c's stale handle cannot install a callback. It only
    // prints the message.
    c->trigger(onKey, &ua);
    EXPECT_EQ(cap.finish(), "QUORAL: QUORAL_zelKey_c::trigger: key is no longer valid. Trigger will not be set.\n");
    delete c;
}

TEST_F(Keys, PutGetAndMeta)
{
    K *k = define("p", "k");
    // none is an empty string: passing it as meta gives meta size 0, which differs from passing no
    // meta at all.
    const std::string meta1("m1"), none;
    put(k, "first value", &meta1);
    EXPECT_EQ(value(k), "first value");
    EXPECT_EQ(value(k, true), "m1");
    put(k, "second");  // without meta data: they stay
    EXPECT_EQ(value(k, true), "m1");
    put(k, "third", &none);  // meta size 0 empties them
    EXPECT_EQ(value(k, true), "");

    // A small buffer is filled and reported too small; the length stays.
    put(k, std::string(17, 'x'));
    char small[4];
    int len = 4;
    K::status_t st;
    // The first 4 bytes are copied and the status reports the buffer too small. len is not raised
    // to the real size, so getSize is the way to learn the 17.
    k->get(small, &len, &st);
    EXPECT_EQ(st, K::KEY_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(std::string(small, 4), "xxxx");
    int size = 0;
    k->getSize(&size, &st);
    EXPECT_EQ(size, 17);

    char *copy = nullptr;
    // getAutoAlloc allocates exactly the value's size with new[]. The caller frees it with
    // delete[].
    k->getAutoAlloc(copy, &size, &st);
    EXPECT_EQ(st, K::KEY_OK);
    EXPECT_EQ(std::string(copy, (size_t)size), std::string(17, 'x'));
    delete[] copy;

    // The empty value.
    size = 0;
    // A null value with size 0 is accepted as the empty value, though a null value with a nonzero
    // size is refused in RefusedInputs.
    k->put(nullptr, &size, &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED);
    EXPECT_EQ(st, K::KEY_OK);
    len = 4;
    k->get(small, &len, &st);
    EXPECT_EQ(st, K::KEY_OK);
    EXPECT_EQ(len, 0);
    // copy points at a stack buffer first, so the check proves getAutoAlloc writes nullptr for an
    // empty value instead of leaving the pointer as it was.
    copy = small;
    k->getAutoAlloc(copy, &size, &st);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(size, 0);

    int metaSize = 3;
    k->setMeta(const_cast<char *>("abc"), &metaSize, &st);
    EXPECT_EQ(st, K::KEY_OK);
    k->getMetaSize(&metaSize, &st);
    EXPECT_EQ(metaSize, 3);
    delete k;
}

TEST_F(Keys, TimeStamps)
{
    K *k = define(nullptr, "k");
    qorlActiveKeyEntry_c *e = entry(k);
    // The entry's stamp stays 0.0 until the first put.
    EXPECT_EQ(e->getTimeStamp(), 0.0);
    put(k, "v");
    double stamped = e->getTimeStamp();
    EXPECT_GT(stamped, 0.0);
    // put gives the entry and the true key's auxiliary stamp the same value.
    EXPECT_EQ(stamped, e->trueKey->getAuxTimeStamp());

    // deliver, setMeta and direct changes leave the stamp alone.
    e->trueKey->setAuxTimeStamp(1.0);
    // Both stamps are forced to 1.0, so any later change by the calls below would show.
    e->setTimeStamp(1.0);
    K::status_t st;
    k->deliver(&st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED);
    EXPECT_EQ(st, K::KEY_OK);
    k->deliverIncludingPassive(&st, K::KEY_BLOCKING, K::TRIGGER_THREADED);
    EXPECT_EQ(st, K::KEY_OK);
    int metaSize = 1;
    k->setMeta(const_cast<char *>("m"), &metaSize, &st);
    char *p = nullptr;
    int size = 0;
    // getDirect hands out a writable pointer into the stored value, here the one byte "v". The
    // write shows after releaseDirect without touching the stamp.
    k->getDirect(p, &size, &st);
    p[0] = 'w';
    k->releaseDirect(&st);
    EXPECT_EQ(e->getTimeStamp(), 1.0);
    EXPECT_EQ(value(k), "w");
    delete k;
}

// Uncommitted changes are lost when the last handle goes; the next define
// loads the committed value, meta data and time stamps.
TEST_F(Keys, UnloadDiscardsUncommittedChanges)
{
    K *k = define("w", "k");
    const std::string meta("meta");
    put(k, "committed", &meta);
    K::status_t st;
    k->commit(&st);
    ASSERT_EQ(st, K::KEY_OK);
    qorlActiveKeyEntry_c *e = entry(k);
    // Both stamps are saved right after the commit, before the uncommitted put changes the entry's
    // stamp.
    double stamp = e->getTimeStamp(), commitStamp = e->trueKey->getTimeStamp();
    // Stale shadow files are planted under the key's directory, so the unload can be checked for
    // removing them.
    put(k, "not committed");
    // Shadow files that an earlier run left are removed at unload.
    qtest::writeFile(root + "/w/k.local_shadow._meta", "0 0.0 0.0 0 ");
    qtest::writeFile(root + "/w/k.local_shadow", "");
    // The last handle goes, so the entry unloads: the uncommitted "not committed" is dropped and
    // the planted shadow files are deleted.
    delete k;
    EXPECT_FALSE(fileExists(root + "/w/k.local_shadow._meta"));
    EXPECT_FALSE(fileExists(root + "/w/k.local_shadow"));

    std::string out;
    {
        qtest::CaptureFd cap(1);
        // This define finds no active entry and loads from disk, which prints the loading line
        // with the key's file path.
        k = define("w", "k");
        out = cap.finish();
    }
    EXPECT_NE(out.find("QUORAL: Database Loading... " + root + "/w/k\n"), std::string::npos);
    EXPECT_EQ(value(k), "committed");
    EXPECT_EQ(value(k, true), "meta");
    e = entry(k);
    EXPECT_EQ(e->trueKey->getTimeStamp(), commitStamp);
    // The entry stamp is read back from a text file with six decimals, so only closeness to the
    // saved value is checked.
    EXPECT_NEAR(e->getTimeStamp(), stamp, 1e-6);  // written with six decimals
    delete k;
}

// A program defines a key, puts, commits and ends; the next run finds it.
TEST_F(Keys, ValueSurvivesTheProgram)
{
    // The child inherits the manager SetUp made and writes the key under the same root. It ends
    // with _exit, which runs no destructors or atexit handlers, so the fixture's TearDown never
    // runs in the child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        K *k = define("runs", "k");
        const std::string meta("from the first run");
        put(k, "value of the first run", &meta);
        K::status_t st;
        k->commit(&st);
        // Any expectation that failed in the child is turned into a nonzero exit code for the
        // parent to see.
        _exit(st == K::KEY_OK && !::testing::Test::HasFailure() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's active entry died with it, so the parent sees the key only on disk.
    EXPECT_EQ(exists("runs", "k"), Z::BROKER_KEY_ON_DISK_ONLY);
    K *k;
    {
        qtest::CaptureFd cap(1);
        // Captured only to keep the loading line out of the output.
        k = define("runs", "k");
    }
    EXPECT_EQ(value(k), "value of the first run");
    EXPECT_EQ(value(k, true), "from the first run");
    qorlActiveKeyEntry_c *e = entry(k);
    EXPECT_GT(e->getTimeStamp(), 0.0);
    EXPECT_EQ(e->getTimeStamp(), e->trueKey->getAuxTimeStamp());
    delete k;
}

TEST_F(Keys, DirectAccess)
{
    K *k = define(nullptr, "k");
    put(k, "abcdef");
    K::status_t st;
    char *p = nullptr;
    int size = 0;
    // getDirect locks the key for this thread and handle until releaseDirect. size returns the
    // value's length, 6.
    k->getDirect(p, &size, &st);
    ASSERT_EQ(st, K::KEY_OK);
    ASSERT_EQ(size, 6);
    memcpy(p, "ABC", 3);
    // A second direct access on the handle, or its undefine, is refused.
    char *q = nullptr;
    // While the handle is in direct access, a second getDirect fails, and so does undefine: the
    // entry is still active afterward.
    k->getDirect(q, &size, &st);
    EXPECT_EQ(st, K::KEY_FAILED);
    k->undefine();
    EXPECT_NE(entry(k), nullptr);
    // Another thread cannot release this thread's lock.
    std::thread([&] {
        K::status_t other;
        k->releaseDirect(&other);
        EXPECT_EQ(other, K::KEY_FAILED);
    }).join();
    k->releaseDirect(&st);
    EXPECT_EQ(st, K::KEY_OK);
    // Releasing twice fails: the first release ended the direct access.
    k->releaseDirect(&st);
    EXPECT_EQ(st, K::KEY_FAILED);
    EXPECT_EQ(value(k), "ABCdef");

    size = 3;
    // allocDirect sets the value's size to 3, keeps the first three bytes and enters direct
    // access. It too needs a releaseDirect.
    k->allocDirect(p, &size, &st);
    EXPECT_EQ(st, K::KEY_OK);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(std::string(p, 3), "ABC");  // fits: the first bytes remain
    k->releaseDirect(&st);
    EXPECT_EQ(value(k), "ABC");

    // A handle that never entered direct access cannot release.
    K *fresh = define(nullptr, "other");
    fresh->releaseDirect(&st);
    EXPECT_EQ(st, K::KEY_FAILED);
    delete fresh;
    delete k;
}

// The last reference of a key dropped while another handle is in direct
// access: the key stays until the direct access ends.
TEST_F(Keys, UndefineDuringDirectAccess)
{
    // a gives up its reference first, but an undefined handle may still enter direct access while
    // b holds the key.
    K *a = define(nullptr, "k");
    K *b = define(nullptr, "k");
    a->undefine();
    K::status_t st;
    char *p = nullptr;
    int size = 0;
    a->getDirect(p, &size, &st);
    ASSERT_EQ(st, K::KEY_OK);
    // b's delete drops the last reference, yet the key stays active because a is still in direct
    // access.
    delete b;
    EXPECT_EQ(exists(nullptr, "k"), Z::BROKER_KEY_ACTIVE_ONLY);
    std::string out;
    {
        qtest::CaptureFd cap(1);
        // Ending the direct access is what unloads the key here, so the unloading line is printed
        // by this release.
        a->releaseDirect(&st);
        out = cap.finish();
    }
    EXPECT_EQ(st, K::KEY_OK);
    EXPECT_NE(out.find("Database Unloading entry"), std::string::npos);
    EXPECT_EQ(exists(nullptr, "k"), Z::BROKER_KEY_NOT_FOUND);
    delete a;
}

TEST_F(Keys, RefusedInputs)
{
    // Each row makes one bad call and must both report KEY_FAILED and leave the value and meta
    // data exactly as put here.
    K *k = define(nullptr, "k");
    const std::string meta("keep");
    put(k, "unchanged", &meta);
    char buf[16];
    struct Row {
        const char *name;
        std::function<K::status_t()> call;
    } rows[] = {
        {"put negative size", [&] { int s = -1; K::status_t st; k->put(buf, &s, &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED); return st; }},
        {"put null value", [&] { int s = 4; K::status_t st; k->put(nullptr, &s, &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED); return st; }},
        {"put null size", [&] { K::status_t st; k->put(buf, nullptr, &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED); return st; }},
        {"put negative meta size", [&] { int s = 1, m = -2; K::status_t st; k->put(buf, &s, buf, &m, &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED); return st; }},
        {"get negative length", [&] { int l = -1; K::status_t st; k->get(buf, &l, &st); return st; }},
        {"get null buffer", [&] { int l = 8; K::status_t st; k->get(nullptr, &l, &st); return st; }},
        {"getMeta negative length", [&] { int l = -1; K::status_t st; k->getMeta(buf, &l, &st); return st; }},
        {"setMeta negative size", [&] { int m = -1; K::status_t st; k->setMeta(buf, &m, &st); return st; }},
        {"setMeta null size", [&] { K::status_t st; k->setMeta(buf, nullptr, &st); return st; }},
        {"allocDirect negative size", [&] { int s = -1; char *p; K::status_t st; k->allocDirect(p, &s, &st); return st; }},
        {"put a value no message can carry", [&] { int s = INT_MAX - 40; K::status_t st; k->put(buf, &s, &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED); return st; }},
        {"import null file", [&] { int s; K::status_t st; k->import(nullptr, &s, &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED); return st; }},
    };
    // The value and meta data are read back after every row, so a row that changed anything before
    // failing is caught right at that row.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.call(), K::KEY_FAILED);
        EXPECT_EQ(value(k), "unchanged");
        EXPECT_EQ(value(k, true), "keep");
    }
    delete k;
}

TEST_F(Keys, NullMetaDataEmptyTheMetaData)
{
    // A null meta pointer empties the meta data whatever size comes with it, while the status
    // stays KEY_OK.
    K *k = define(nullptr, "k");
    struct Row {
        const char *name;
        std::function<K::status_t()> call;
        std::string value; /* the value afterwards */
    } rows[] = {
        {"put with a meta size", [&] { int s = 3, m = 2; K::status_t st; k->put(const_cast<char *>("new"), &s, nullptr, &m, &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED); return st; }, "new"},
        {"setMeta with a size", [&] { int m = 3; K::status_t st; k->setMeta(nullptr, &m, &st); return st; }, "old"},
        {"setMeta of size 0", [&] { int m = 0; K::status_t st; k->setMeta(nullptr, &m, &st); return st; }, "old"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string meta("meta");
        // Every row starts from the value "old" with meta "meta", so its effect on each is seen
        // alone.
        put(k, "old", &meta);
        EXPECT_EQ(r.call(), K::KEY_OK);
        EXPECT_EQ(value(k), r.value);
        EXPECT_EQ(value(k, true), "");
    }
    delete k;
}

TEST_F(Keys, ImportAndExport)
{
    K *k = define(nullptr, "k");
    put(k, "before");
    K::status_t st;
    // size starts at 99 so the test can see the failed import set it to 0.
    int size = 99;
    std::string missing = dir.file("missing"), empty = dir.file("empty"), file = dir.file("file");
    {
        qtest::CaptureFd cap(1);
        k->import(const_cast<char *>(missing.c_str()), &size, &st, K::KEY_NON_BLOCKING,
                  K::TRIGGER_NON_THREADED);
        EXPECT_EQ(cap.finish(), "QUORAL: QUORAL_zelKey_c::import: Cannot import file: " + missing + ".\n");
    }
    // A missing file and an empty file are both refused with different messages, and the value put
    // earlier stays.
    EXPECT_EQ(st, K::KEY_FAILED);
    EXPECT_EQ(size, 0);
    qtest::writeFile(empty, "");
    {
        qtest::CaptureFd cap(1);
        k->import(const_cast<char *>(empty.c_str()), &size, &st, K::KEY_NON_BLOCKING,
                  K::TRIGGER_NON_THREADED);
        EXPECT_EQ(cap.finish(), "QUORAL: QUORAL_zelKey_c::import: Unable to import file: " + empty + ".\n");
    }
    EXPECT_EQ(st, K::KEY_FAILED);
    EXPECT_EQ(value(k), "before");

    // Files refused at once, before anything is allocated or read: sizes
    // (sparse files) whose value and meta data no message can carry, and
    // files that are not regular files (a named pipe would wait for a writer).
    struct Refused {
        const char *name;
        long long size; /* of a sparse file; -1: a named pipe */
        bool withMeta;
    } refused[] = {
        {"2 GiB", 2147483648LL, false},
        {"40 bytes short of 2 GiB, with meta data", 2147483647LL - 40, true},
        {"40 bytes short of 2 GiB, keeping the meta data", 2147483647LL - 40, false},
        {"a named pipe", -1, false},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        // Sparse files made with ftruncate have the large size without using the disk space. A
        // named pipe is made with mkfifo instead.
        std::string path = dir.file("refused");
        if (r.size < 0) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, r.size), 0);
            close(fd);
        }
        // The meta data here is the path itself with its NUL, which adds its length to the
        // value's.
        int metaSize = (int)path.size() + 1;
        qtest::CaptureFd cap(1);
        if (r.withMeta)
            k->import(const_cast<char *>(path.c_str()), &size, const_cast<char *>(path.c_str()), &metaSize, &st,
                      K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED);
        else
            k->import(const_cast<char *>(path.c_str()), &size, &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED);
        EXPECT_EQ(cap.finish(), "QUORAL: QUORAL_zelKey_c::import: Cannot import file: " + path + ".\n");
        EXPECT_EQ(st, K::KEY_FAILED);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(value(k), "before");
        // Unlinking lets each row start from a fresh file and leaves the directory clean.
        unlink(path.c_str());
    }

    // The embedded NUL shows that import reads the file's bytes by size, not as a C string.
    qtest::writeFile(file, std::string("file\0bytes", 10));
    int metaSize = 4;
    k->import(const_cast<char *>(file.c_str()), &size, const_cast<char *>("name"), &metaSize, &st,
              K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED);
    EXPECT_EQ(st, K::KEY_OK);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(value(k), std::string("file\0bytes", 10));
    EXPECT_EQ(value(k, true), "name");

    std::string out = dir.file("out");
    k->exportFile(const_cast<char *>(out.c_str()), &st);
    EXPECT_EQ(st, K::KEY_OK);
    EXPECT_EQ(qtest::readFile(out), std::string("file\0bytes", 10));
    // Exporting an empty value reports failure but still leaves an empty output file behind, which
    // readFile opens without error.
    put(k, "");
    k->exportFile(const_cast<char *>(out.c_str()), &st);
    EXPECT_EQ(st, K::KEY_FAILED);
    bool ok = false;
    EXPECT_EQ(qtest::readFile(out, &ok), "");
    EXPECT_TRUE(ok);
    delete k;
}

TEST_F(Keys, DefineRefusals)
{
    struct Row {
        const char *name;
        const char *path;
        const char *keyName;
        const char *message;  // null: no message at debug level 0
    } rows[] = {
        {"neither path nor name", nullptr, nullptr,
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key without a proper name.\n"},
        {"shadow name", "p", "k.local_shadow",
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key with a reserved name: p/k.local_shadow.\n"},
        {"landing path", "tmp", "17",
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key with a reserved name: tmp/17.\n"},
        {"landing path in the name", nullptr, "tmp/17",
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key with a reserved name: tmp/17.\n"},
        {"landing path in the name, digits only", nullptr, "tmp/0017",
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key with a reserved name: tmp/0017.\n"},
        {"path without name", "p", nullptr, ""},
        {"parent directory", "..", "k",
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key with a reserved name: ../k.\n"},
        {"current directory in the name", nullptr, "a/./k",
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key with a reserved name: a/./k.\n"},
        {"empty path component", "a//b", "k",
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key with a reserved name: a//b/k.\n"},
        {"another key's meta file", "p", "k._meta",
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key with a reserved name: p/k._meta.\n"},
        {"another key's saved data file", nullptr, "k._save",
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key with a reserved name: k._save.\n"},
        {"another key's temporary data file", "p", "k_",
         "QUORAL: QUORAL_zel_c::defineAux: Cannot define a key with a reserved name: p/k_.\n"},
    };
    // Each refusal returns a null key and BROKER_FAILED. The reserved-name cases print the full
    // name that was rejected.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QUORAL_zelKeyId_c k = id(r.path, r.keyName);
        Z::status_t st = Z::BROKER_OK;
        std::string out;
        K *key;
        {
            qtest::CaptureFd cap(1);
            key = zel.define(&k, nullptr, &st);
            out = cap.finish();
        }
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(st, Z::BROKER_FAILED);
        EXPECT_EQ(out, r.message);
    }
    // Names that only contain the reserved words are keys like any other.
    struct Ordinary {
        const char *path;
        const char *name;
    } ordinary[] = {
        {"tmpdir", "k.local_shadow.x"}, {"tmp", "config"}, {nullptr, "tmp"},
        {"tmp", "17x"}, {nullptr, "tmp/-17"}, {"tmp/17", "k"},
    };
    // Each ordinary name is accepted by the reserved-name check and by define, and its handle is
    // deleted at once.
    for (const Ordinary &o : ordinary) {
        SCOPED_TRACE(std::string(o.path ? o.path : "") + "|" + o.name);
        EXPECT_FALSE(qorlIsReservedKeyName(o.path, o.name));
        delete define(o.path, o.name);
    }
    // A path with no name is not a reserved name, so its silent refusal above comes from another
    // check in define.
    EXPECT_FALSE(qorlIsReservedKeyName("p", nullptr));
}

TEST_F(Keys, InvalidHandle)
{
    K *k = define(nullptr, "k");
    // stale drops its reference at once, so deleting k below unloads the key. stale then refers to
    // a key that is no longer active.
    K *stale = define(nullptr, "k");
    stale->undefine();
    {
        qtest::CaptureFd cap(1);
        // Captured to swallow the unloading line.
        delete k;
    }
    struct Row {
        const char *label;
        std::function<K::status_t(int *)> call;
    } rows[] = {
        {"put", [&](int *s) { K::status_t st; *s = 3; stale->put(const_cast<char *>("abc"), s, &st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED); return st; }},
        {"get", [&](int *s) { K::status_t st; char b[4]; *s = 4; stale->get(b, s, &st); return st; }},
        {"getSize", [&](int *s) { K::status_t st; *s = 9; stale->getSize(s, &st); return st; }},
        {"commit", [&](int *s) { K::status_t st; *s = 0; stale->commit(&st); return st; }},
        {"doDirect", [&](int *s) { K::status_t st; *s = 0; stale->deliver(&st, K::KEY_NON_BLOCKING, K::TRIGGER_NON_THREADED); return st; }},
        {"getDirect", [&](int *s) { K::status_t st; char *p; *s = 9; stale->getDirect(p, s, &st); return st; }},
    };
    // Every operation on the stale handle returns KEY_INVALID, prints its label, and sets the size
    // argument to 0 whatever it held, preset here to -5. deliver reports under the label doDirect.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        int size = -5;
        qtest::CaptureFd cap(1);
        EXPECT_EQ(r.call(&size), K::KEY_INVALID);
        EXPECT_EQ(cap.finish(), std::string("QUORAL: QUORAL_zelKey_c::") + r.label + ": key is no longer valid.\n");
        EXPECT_EQ(size, 0);
    }
    // getKeyId returns a copy with its own full-name buffer, still readable on an invalid handle.
    QUORAL_zelKeyId_c copy = stale->getKeyId();
    EXPECT_STREQ(copy.getFullName(), "k");
    EXPECT_NE(copy.getFullName(), stale->keyId.getFullName());
    delete stale;
}

TEST_F(Keys, ManagerOperations)
{
    QUORAL_zelKeyId_c k = id("p", "absent");
    // The entry pointer is preset to a non-null value to prove LOAD_IF_EXISTS writes nullptr when
    // the key is on neither disk nor the active table.
    qorlActiveKeyEntry_c *e = reinterpret_cast<qorlActiveKeyEntry_c *>(1);
    // A load that finds nothing must not create the key's meta file either.
    g_qorlActiveKeyManager->loadKeyFromKeyTool(&k, e, qorlActiveKeyManager_c::LOAD_IF_EXISTS, QORL_TAKE_LOCK);
    EXPECT_EQ(e, nullptr);
    EXPECT_FALSE(fileExists(root + "/p/absent._meta"));
    EXPECT_EQ(g_qorlActiveKeyManager->existsActiveKey(k.getHashId(), QORL_TAKE_LOCK), 0);
    // ref and deref on a hash id that is not active change nothing.
    g_qorlActiveKeyManager->ref(k.getHashId(), QORL_TAKE_LOCK);    // nothing active: nothing happens
    g_qorlActiveKeyManager->deref(k.getHashId(), QORL_TAKE_LOCK);

    // LOAD_OR_CREATE makes the entry with one reference, so the ref below brings it to 2.
    g_qorlActiveKeyManager->loadKeyFromKeyTool(&k, e, qorlActiveKeyManager_c::LOAD_OR_CREATE, QORL_TAKE_LOCK);
    ASSERT_NE(e, nullptr);
    g_qorlActiveKeyManager->ref(k.getHashId(), QORL_TAKE_LOCK);
    EXPECT_EQ(e->getRefCount(), 2);

    // Registrations by list id, negative ids included; the last one wins.
    auto *first = reinterpret_cast<qorlChannelBuffer_c *>(0x10);
    auto *second = reinterpret_cast<qorlChannelBuffer_c *>(0x20);
    e->insertChannelBuffer(-5, first, QORL_TAKE_LOCK);
    e->insertChannelBuffer(-5, second, QORL_TAKE_LOCK);
    qorlChannelBuffer_c *got = nullptr;
    // A second insert under the same id replaces the first, so removing yields the last pointer,
    // and removing again yields nullptr.
    e->removeChannelBuffer(-5, got, QORL_TAKE_LOCK);
    EXPECT_EQ(got, second);
    e->removeChannelBuffer(-5, got, QORL_TAKE_LOCK);
    EXPECT_EQ(got, nullptr);

    // A freshly created key with no data has an all-zero checksum.
    EXPECT_TRUE(e->getDataCheckSum(QORL_TAKE_LOCK).isZero());
    // Two derefs match the load and the ref, so the entry is unloaded and no longer active.
    g_qorlActiveKeyManager->deref(k.getHashId(), QORL_TAKE_LOCK);
    g_qorlActiveKeyManager->deref(k.getHashId(), QORL_TAKE_LOCK);
    EXPECT_EQ(g_qorlActiveKeyManager->existsActiveKey(k.getHashId(), QORL_TAKE_LOCK), 0);
}

TEST_F(Keys, LockOrderIsChecked)
{
#ifdef QUORAL_LOCK_CHECK
    // With rank checking built in, taking the true key's lock and then the shadow buffer lock goes
    // against the order that LockTraceOfPut shows, so the child aborts with the violation.
    ASSERT_TRUE(plait_lockrank_checking());
    K *k = define(nullptr, "k");
    qorlActiveKeyEntry_c *e = entry(k);
    EXPECT_DEATH(
        {
            e->lockTrueKey();
            e->lockShadowBuffer();
        },
        "lock order violation");
    delete k;
#else
    GTEST_SKIP() << "built without lock rank checking";
#endif
}

// While holding one key in direct access a thread may use another key.
TEST_F(Keys, SecondKeyDuringDirectAccess)
{
    K *a = define(nullptr, "a");
    K *b = define(nullptr, "b");
    put(a, "A");
    K::status_t st;
    char *p = nullptr;
    int size = 0;
    a->getDirect(p, &size, &st);
    ASSERT_EQ(st, K::KEY_OK);
    put(b, "B");
    EXPECT_EQ(value(b), "B");
    a->releaseDirect(&st);
    EXPECT_EQ(st, K::KEY_OK);
    delete a;
    delete b;
}

TEST_F(Keys, LockTraceOfPut)
{
    K *k = define(nullptr, "k");
    // Debug filter 64 prints a line on entry and exit of each lock and unlock. It is reset right
    // after, so later output is not traced.
    qorlSetDebugFilter(64);
    std::string out;
    {
        qtest::CaptureFd cap(1);
        put(k, "v");
        out = cap.finish();
    }
    qorlSetDebugFilter(0);
    std::vector<std::string> labels;
    size_t pos = 0;
    // 11 is the length of the "quoral(64) " prefix. Each label is the text after the prefix up to
    // the first ": ", plus the line's last space-separated word.
    while ((pos = out.find("quoral(64) ", pos)) != std::string::npos) {
        pos += 11;
        size_t colon = out.find(": ", pos);
        size_t end = out.find('\n', pos);
        labels.push_back(out.substr(pos, colon - pos) + " " + out.substr(out.rfind(' ', end - 1) + 1, end - out.rfind(' ', end - 1) - 1));
    }
    // A put takes the shadow buffer, then the simultaneous-swap lock, then the true key's lock,
    // and releases them in reverse order.
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "shadow buffer LOCK IN", "shadow buffer LOCK OUT",
                          "simultaneousSwap LOCK IN", "simultaneousSwap LOCK OUT", "true LOCK IN",
                          "true LOCK OUT", "true UNLOCK IN", "true UNLOCK OUT",
                          "simultaneousSwap UNLOCK IN", "simultaneousSwap UNLOCK OUT",
                          "shadow buffer UNLOCK IN", "shadow buffer UNLOCK OUT"}));
    delete k;
}

// Handles on one key from several threads: reference counts stay exact and
// the lock ranks are checked on every take (a violation aborts).
TEST_F(Keys, ConcurrentHandles)
{
    const int threads = 6, rounds = 200;
    // anchor holds a reference for the whole test, so the key stays active and is not loaded and
    // unloaded on every round.
    K *anchor = define("c", "k");
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                QUORAL_zelKeyId_c kid = id("c", "k");
                Z::status_t zs;
                // Every round defines and deletes its own handle, so the reference count rises and
                // falls concurrently with the other threads.
                K *k = zel.define(&kid, nullptr, &zs);
                if (!k) {
                    failures++;
                    continue;
                }
                std::string v = "thread " + std::to_string(t) + " round " + std::to_string(i);
                int size = (int)v.size();
                K::status_t st;
                k->put(const_cast<char *>(v.data()), &size, &st, K::KEY_NON_BLOCKING,
                       K::TRIGGER_NON_THREADED);
                char buf[64];
                int len = sizeof buf;
                k->get(buf, &len, &st);
                // Another thread may have put between this put and get, so only the common "thread
                // " prefix is checked.
                if (st != K::KEY_OK || std::string(buf, (size_t)len).rfind("thread ", 0) != 0)
                    failures++;
                // Every tenth round also takes and releases direct access and installs a callback,
                // and every fiftieth commits, mixing those locks into the run.
                if (i % 10 == 0) {
                    char *p;
                    k->getDirect(p, &size, &st);
                    k->releaseDirect(&st);
                    k->trigger(onKey, nullptr);
                }
                if (i % 50 == 0)
                    k->commit(&st);
                delete k;
            }
        });
    }
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // Once all threads have joined, only anchor's reference may remain.
    EXPECT_EQ(entry(anchor)->getRefCount(), 1);
    {
        qtest::CaptureFd cap(1);
        delete anchor;
    }
    // Some round committed, so when anchor's delete unloads the key it stays on disk.
    EXPECT_EQ(exists("c", "k"), Z::BROKER_KEY_ON_DISK_ONLY);
}

}  // namespace
