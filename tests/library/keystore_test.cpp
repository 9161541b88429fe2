// The on-disk key store: file layout, commits, recovery, refused names.
#include "capture.h"
#include "keytool_md5_hashtable_treedir.h"
#include "quoral_test.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

/* Crash points: in a process that arms it, the step'th call of fsync,
 * rename or unlink (a commit's steps: the two synced temporary files, the
 * four moves, the two removals) kills the process before it is made. */
static std::atomic<int> g_killAtStep{-1};
// Counts fsync, rename and unlink calls only while a crash point is armed, because crashPoint
// skips the fetch_add when g_killAtStep is negative; the child sets it back to 0 before each armed
// commit.
static std::atomic<int> g_steps{0};

// With g_killAtStep at n, the call whose count before incrementing equals n raises SIGKILL, so n =
// 0 kills at the first counted call and n = 2 lets two calls through. Values of -1 or below leave
// every call alone.
static void crashPoint()
{
    if (g_killAtStep.load() >= 0 && g_steps.fetch_add(1) == g_killAtStep.load())
        raise(SIGKILL);
}

// Looks up the next definition of the symbol after this one in lookup order, which is the library
// function that the wrappers below shadow.
template <class F>
static F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The crash point runs before the real call, so a step that is killed never reaches the disk. The
// static pointer is resolved once, on the first call.
extern "C" int fsync(int fd)
{
    crashPoint();
    static auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

// As with fsync, a kill at a rename step happens before the move, so the source name is still in
// place for the next load to find.
extern "C" int rename(const char *from, const char *to) noexcept
{
    crashPoint();
    static auto real = next<int (*)(const char *, const char *)>("rename");
    return real(from, to);
}

// A kill at an unlink step leaves the file that was about to be removed, which recovery must then
// handle.
extern "C" int unlink(const char *file) noexcept
{
    crashPoint();
    static auto real = next<int (*)(const char *)>("unlink");
    return real(file);
}

namespace {

using KS = keyToolManager_c;

// Uses lstat, so any directory entry counts, including a directory or a symbolic link whose target
// is missing.
bool fileExists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Builds the meta file text a commit is expected to write. For example, metaText(3, 100.0, 90.0,
// "om") gives "3 100.000000 90.000000 2 om", because %lf prints six decimals and the meta bytes
// follow the length and one space.
std::string metaText(int size, double stamp, double aux, const std::string &meta)
{
    char header[128];
    snprintf(header, sizeof header, "%d %lf %lf %d ", size, stamp, aux, (int)meta.size());
    return header + meta;
}

// Each test gets its own temporary directory. The store is rooted at "db" inside it and is built
// before the test body runs.
struct Store : ::testing::Test {
    qtest::TempDir dir;
    std::string root = dir.file("db");
    std::unique_ptr<KS> store{new KS(root.c_str())};

    // st starts as KEYTOOL_OK, so a getKey that never sets it fails every expectation except OK.
    // The check also requires a key exactly when the expected status is not KEYTOOL_ERROR, and the
    // caller owns the returned handle.
    std::unique_ptr<keyToolKey_c> get(const char *path, const char *name, KS::status_t expect)
    {
        KS::status_t st = KS::KEYTOOL_OK;
        keyToolKey_c *k = store->getKey(path, name, &st);
        EXPECT_EQ(st, expect);
        EXPECT_EQ(k != nullptr, expect != KS::KEYTOOL_ERROR);
        return std::unique_ptr<keyToolKey_c>(k);
    }
    // The ASSERTs here return only from this helper, not from the test that called it. memcpy is
    // skipped for an empty value because a size-0 key's data pointer can be null, as
    // SwapRemoveAndHandles shows.
    static void put(keyToolKey_c *k, const std::string &value, const std::string &meta)
    {
        ASSERT_EQ(k->alloc((int)value.size()), 1);
        if (!value.empty())
            memcpy(k->getData(), value.data(), value.size());
        ASSERT_EQ(k->setMeta(meta.data(), (int)meta.size()), 1);
    }
    /* A fresh store on the same root, as another process would see it. */
    void reopen() { store.reset(new KS(root.c_str())); }
};

// The first getKey creates each missing directory on the path and prints one line per directory,
// with slightly different text for each. No files appear until a commit.
TEST_F(Store, CreateFindAndDirectories)
{
    std::string out;
    {
        qtest::CaptureFd cap(1);
        auto k = get("a/b", "k", KS::KEYTOOL_CREATED);
        out = cap.finish();
    }
    EXPECT_EQ(out, "MAKE " + root + "/a\nMAKE: " + root + "/a/b\n");
    EXPECT_FALSE(fileExists(root + "/a/b/k"));
    EXPECT_FALSE(fileExists(root + "/a/b/k._meta"));
    EXPECT_EQ(store->existsKey("a/b", "k"), 0);
    {
        // The key is still held in memory, so this lookup reports FOUND and prints no directory
        // lines.
        qtest::CaptureFd cap(1);
        auto again = get("a/b", "k", KS::KEYTOOL_FOUND);
        EXPECT_EQ(cap.finish(), "");
    }
    auto k = get("a/b", "k", KS::KEYTOOL_FOUND);
    // The key id is the md5 of the path and name joined by a slash, here the 5 bytes "a/b/k".
    EXPECT_TRUE(k->getKeyId() == md5Key_c::of("a/b/k", 5));
    EXPECT_EQ(k->getData(), nullptr);
    // Before any data is set the checksum is all zero. After put it is the md5 of the data bytes.
    EXPECT_TRUE(k->getDataCheckSum().isZero());
    put(k.get(), "0123456789", "");
    EXPECT_TRUE(k->getDataCheckSum() == md5Key_c::of("0123456789", 10));
    EXPECT_EQ(k->commit(), 1);
    // existsKey reports 1 only after the commit has put the files on disk.
    EXPECT_EQ(store->existsKey("a/b", "k"), 1);
    EXPECT_EQ(store->existsKey("a/b", "other"), 0);
    EXPECT_EQ(store->existsKey("a", "b"), 0);  // a directory is not a key
}

TEST_F(Store, MetaFileIsByteExact)
{
    // A null path puts the files directly under the root.
    auto k = get(nullptr, "k", KS::KEYTOOL_CREATED);
    // The meta starts with a space, so the store must read it by its length rather than by tokens.
    put(k.get(), "twelve bytes", " 12x");
    k->setAuxTimeStamp(903456700.5);
    ASSERT_EQ(k->commit(), 1);
    EXPECT_EQ(qtest::readFile(root + "/k"), "twelve bytes");
    // The time stamp in the header is the one commit set on the key. The aux stamp is the one set
    // by hand.
    EXPECT_EQ(qtest::readFile(root + "/k._meta"), metaText(12, k->getTimeStamp(), 903456700.5, " 12x"));
    // Checks the aux stamp's six decimals, the meta length 4, and two spaces: one separator and
    // one leading byte of the meta.
    EXPECT_NE(qtest::readFile(root + "/k._meta").find(" 903456700.500000 4  12x"), std::string::npos);

    // The example file of the format, written by hand, loads as it says.
    qtest::writeFile(root + "/ex._meta", "12 903456789.123456 903456700.500000 4 \x01\x02 3");
    qtest::writeFile(root + "/ex", "hello world!");
    // The key was never in memory, so the store reads it from disk and reports LOADED.
    auto ex = get(nullptr, "ex", KS::KEYTOOL_LOADED);
    EXPECT_EQ(std::string(ex->getData(), 12), "hello world!");
    EXPECT_EQ(std::string(ex->getMeta(), 4), "\x01\x02 3");
    // The expected literal is written with the same decimals as the file, so it parses to the same
    // double and exact equality holds.
    EXPECT_EQ(ex->getTimeStamp(), 903456789.123456);
    EXPECT_EQ(ex->getAuxTimeStamp(), 903456700.5);
}

TEST_F(Store, SecondCommitAndShrink)
{
    auto k = get("p", "k", KS::KEYTOOL_CREATED);
    put(k.get(), std::string(100, 'a'), "m");
    ASSERT_EQ(k->commit(), 1);
    // Shrinking keeps the 100-byte buffer. Only the data size drops to 10.
    ASSERT_EQ(k->alloc(10), 1);
    EXPECT_EQ(k->getRealSize(), 100);
    memcpy(k->getData(), "0123456789", 10);
    ASSERT_EQ(k->commit(), 1);
    // A completed commit leaves none of its temporary or saved files behind.
    for (const char *suffix : {"_", "._meta_", "._savemeta", ".save"})
        EXPECT_FALSE(fileExists(root + "/p/k" + suffix)) << suffix;
    EXPECT_EQ(qtest::readFile(root + "/p/k"), "0123456789");
    k.reset();
    // A fresh store has nothing in memory, so the next get must load the shrunk value from disk.
    reopen();
    auto again = get("p", "k", KS::KEYTOOL_LOADED);
    EXPECT_EQ(again->getDataSize(), 10);
    EXPECT_EQ(std::string(again->getData(), 10), "0123456789");
}

// A key committed by one process is loaded by another with the same bytes,
// meta data and time stamps.
TEST_F(Store, RoundTripAcrossProcesses)
{
    // The value holds a zero byte, so it is 15 bytes long. The meta starts with spaces and digits,
    // which would mislead any parser that read the header as tokens.
    const std::string value("v\0lue with zero", 15), meta("  7 digits-first");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child commits with its own store and leaves with _exit, so no test framework teardown
    // runs twice.
    if (pid == 0) {
        close(pipefd[0]);
        KS child(root.c_str());
        KS::status_t st;
        keyToolKey_c *k = child.getKey("w/x", "key", &st);
        if (!k || st != KS::KEYTOOL_CREATED)
            _exit(2);
        k->alloc((int)value.size());
        memcpy(k->getData(), value.data(), value.size());
        k->setMeta(meta.data(), (int)meta.size());
        k->setAuxTimeStamp(903456700.5);
        if (!k->commit())
            _exit(3);
        char stamp[64];
        // Only the child knows the stamp its commit set, so it sends the %lf text through the
        // pipe.
        int n = snprintf(stamp, sizeof stamp, "%lf", k->getTimeStamp());
        if (write(pipefd[1], stamp, (size_t)n) != n)
            _exit(4);
        _exit(0);
    }
    close(pipefd[1]);
    // The buffer is zeroed and at most 63 bytes are read, so stamp always ends in a NUL.
    char stamp[64] = {0};
    ssize_t got = read(pipefd[0], stamp, sizeof stamp - 1);
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(got, 0);

    EXPECT_EQ(qtest::readFile(root + "/w/x/key"), value);
    EXPECT_EQ(qtest::readFile(root + "/w/x/key._meta"),
              std::string("15 ") + stamp + " 903456700.500000 16 " + meta);
    std::string out;
    std::unique_ptr<keyToolKey_c> k;
    {
        qtest::CaptureFd cap(1);
        // Loading from disk prints a start line and an end line on stdout, naming the data file.
        k = get("w/x", "key", KS::KEYTOOL_LOADED);
        out = cap.finish();
    }
    ASSERT_TRUE(k);
    EXPECT_EQ(out, "QUORAL: Database Loading... " + root + "/w/x/key\nQUORAL: Database Done Loading... " +
                       root + "/w/x/key\n");
    EXPECT_EQ(std::string(k->getData(), (size_t)k->getDataSize()), value);
    EXPECT_EQ(std::string(k->getMeta(), (size_t)k->getMetaSize()), meta);
    // The loaded stamp equals the parsed six-decimal text, so the stamp survives the round trip
    // through the file.
    EXPECT_EQ(k->getTimeStamp(), strtod(stamp, nullptr));
    EXPECT_EQ(k->getAuxTimeStamp(), 903456700.5);
}

// A commit that cannot write its files fails and leaves the previous files
// as they were (the child's file size limit makes the writes fail).
TEST_F(Store, FailedCommitKeepsPreviousFiles)
{
    {
        // The handle is released at the end of the block. The child later reads the committed
        // files afresh.
        auto k = get("p", "k", KS::KEYTOOL_CREATED);
        put(k.get(), "old value", "old meta");
        ASSERT_EQ(k->commit(), 1);
    }
    const std::string oldData = qtest::readFile(root + "/p/k");
    const std::string oldMeta = qtest::readFile(root + "/p/k._meta");

    // In the rows, a stored key's failed write names its temporary file, while a key with no files
    // yet names its final file.
    struct Row {
        const char *name;
        const char *keyName;
        int valueSize;
        int metaSize;
        const char *named; /* the file the message names, under root/p */
    } rows[] = {
        {"value too big for the limit", "k", 8192, 1, "k_"},
        {"meta too big for the limit", "k", 10, 8192, "k._meta_"},
        {"first commit of a new key", "fresh", 8192, 1, "fresh"},
        {"first commit, meta too big", "fresh", 10, 8192, "fresh._meta"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int errPipe[2];
        ASSERT_EQ(pipe(errPipe), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // stderr goes into the pipe so the parent can check the messages.
            dup2(errPipe[1], 2);
            // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of
            // killing the child.
            signal(SIGXFSZ, SIG_IGN);
            KS child(root.c_str());
            KS::status_t st;
            keyToolKey_c *k = child.getKey("p", r.keyName, &st);
            if (!k)
                _exit(2);
            double before = k->getTimeStamp();
            k->alloc(r.valueSize);
            memset(k->getData(), 'n', (size_t)r.valueSize);
            std::string meta((size_t)r.metaSize, 'm');
            k->setMeta(meta.data(), r.metaSize);
            // The 4096-byte limit is set after alloc and setMeta, so only the commit's writes meet
            // it. 8192 bytes exceeds it, while 10 and 1 fit.
            struct rlimit lim = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &lim);
            // Commits once through the manager, looking the key up by its id, then once through
            // the key. Both must fail, and the stamp must not move; exit codes 2 to 4 tell which
            // check failed.
            KS::status_t result = child.commit(child.lookup(k->getKeyId()));
            if (result != KS::KEYTOOL_ERROR)
                _exit(3);
            if (k->commit() != 0 || k->getTimeStamp() != before)
                _exit(4);
            _exit(0);
        }
        // Without closing the parent's write end, the read loop below would never see end of file.
        close(errPipe[1]);
        std::string err;
        char buf[512];
        ssize_t n;
        while ((n = read(errPipe[0], buf, sizeof buf)) > 0)
            err.append(buf, (size_t)n);
        close(errPipe[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // If err holds no newline, find gives npos, npos + 1 wraps to 0, and the empty prefix
        // fails the check.
        EXPECT_EQ(err.substr(0, err.find('\n') + 1),
                  "keyToolManager: Cannot write to " + root + "/p/" + r.named + "\n");
        EXPECT_NE(err.find("\nCommit aborted.\n"), std::string::npos);
        EXPECT_EQ(qtest::readFile(root + "/p/k"), oldData);
        EXPECT_EQ(qtest::readFile(root + "/p/k._meta"), oldMeta);
        for (const char *suffix : {"_", "._meta_", "._savemeta", ".save"}) {
            EXPECT_FALSE(fileExists(root + "/p/k" + suffix)) << suffix;
            EXPECT_FALSE(fileExists(root + "/p/fresh" + suffix)) << suffix;
        }
        // A failed first commit leaves no final files for the new key.
        EXPECT_FALSE(fileExists(root + "/p/fresh"));
        EXPECT_FALSE(fileExists(root + "/p/fresh._meta"));
    }
}

// A rename that fails has its own line; the previous files stay.
TEST_F(Store, AFailedRenameHasItsOwnLine)
{
    auto k = get("p", "k", KS::KEYTOOL_CREATED);
    put(k.get(), "old value", "old meta");
    ASSERT_EQ(k->commit(), 1);
    const std::string base = root + "/p/k";
    struct Row {
        const char *name;
        // A file cannot be renamed over a directory, let alone a non-empty one, so the rename onto
        // this name fails.
        std::string blocked; /* made a non-empty directory */
        std::string from, to;
    } rows[] = {
        {"meta file cannot be saved", base + "._savemeta", base + "._meta", base + "._savemeta"},
        {"data file cannot be saved", base + ".save", base, base + ".save"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(mkdir(r.blocked.c_str(), 0777), 0);
        qtest::writeFile(r.blocked + "/x", "x");
        // The same handle is used for each row, each time with a new value over the committed old
        // one.
        put(k.get(), "new value!", "new meta");
        std::string err;
        {
            qtest::CaptureFd cap(2);
            EXPECT_EQ(k->commit(), 0);
            err = cap.finish();
        }
        // stderr must hold exactly two lines: the rename that failed and the abort.
        EXPECT_EQ(err, "keyToolManager: Cannot rename " + r.from + " to " + r.to + "\nCommit aborted.\n");
        EXPECT_EQ(qtest::readFile(base), "old value");
        // The meta header still starts with 9, the size of "old value".
        EXPECT_EQ(qtest::readFile(base + "._meta").substr(0, 2), "9 ");
        for (const char *suffix : {"_", "._meta_"})
            EXPECT_FALSE(fileExists(base + suffix)) << suffix;
        // The directory is removed so the next row meets only its own block.
        qtest::removeTree(r.blocked);
    }
}

/* The value and meta data of commit number i of the tests below. */
std::string committedValue(int i)
{
    // The filler length i * 7 % 40 varies the value's size. For example, commit 3 is "value-3"
    // followed by 21 'd'.
    return "value-" + std::to_string(i) + std::string((size_t)(i * 7 % 40), (char)('a' + i % 26));
}
std::string committedMeta(int i)
{
    return "meta-" + std::to_string(i);
}

/* The commit number a loaded key's meta data name, when its value is that
 * commit's whole value; else -1. */
int wholeCommit(keyToolKey_c *k)
{
    // Null pointers become an empty string, so a key without meta or data gives -1 rather than a
    // fault.
    std::string meta(k->getMeta() ? k->getMeta() : "", (size_t)k->getMetaSize());
    if (meta.compare(0, 5, "meta-") != 0)
        return -1;
    // atoi reads the digits after "meta-". Meta such as "meta-x" gives 0, and "meta-0" never
    // matches it.
    int i = atoi(meta.c_str() + 5);
    std::string value(k->getData() ? k->getData() : "", (size_t)k->getDataSize());
    return meta == committedMeta(i) && value == committedValue(i) ? i : -1;
}

// Two processes share one store: one commits a key over and over while the
// other loads it over and over.  No commit fails and every load finds one
// committed value whole, its header agreeing with its data file.
TEST_F(Store, ACommittingAndALoadingProcessShareTheStore)
{
    // The child's getKey status is not checked, since the key may already be stored or be new.
    const int commits = 1000;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        KS child(root.c_str());
        KS::status_t st;
        keyToolKey_c *k = child.getKey("p", "k", &st);
        if (!k)
            _exit(2);
        int failed = 0;
        for (int i = 1; i <= commits; i++) {
            std::string value = committedValue(i), meta = committedMeta(i);
            k->alloc((int)value.size());
            memcpy(k->getData(), value.data(), value.size());
            k->setMeta(meta.data(), (int)meta.size());
            if (!k->commit())
                failed++;
        }
        // The exit code says whether any of the 1000 commits failed.
        _exit(failed == 0 ? 0 : 1);
    }
    int loads = 0, torn = 0, errors = 0, last = 0, backwards = 0;
    int status = 0;
    auto deadline = qtest::Clock::now() + std::chrono::seconds(240);
    pid_t ended = 0;
    // Polls the child without blocking until it ends or 240 seconds pass. Each pass builds a new
    // store, so every load reads from disk.
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && qtest::Clock::now() < deadline) {
        KS reader(root.c_str());
        KS::status_t st = KS::KEYTOOL_OK;
        std::unique_ptr<keyToolKey_c> k;
        {
            qtest::CaptureFd cap(1);
            k.reset(reader.getKey("p", "k", &st));
            cap.finish();
        }
        // A null key means the load failed.
        if (!k) {
            errors++;
            continue;
        }
        loads++;
        // CREATED means no commit had reached the disk yet.
        if (st == KS::KEYTOOL_CREATED)
            continue; /* before the first commit */
        // last is the highest commit seen so far. A smaller number means a load went back in time.
        int i = wholeCommit(k.get());
        if (i < 0)
            torn++;
        else if (i < last)
            backwards++;
        else
            last = i;
    }
    // ended is 0 only when the deadline passed. The child is killed and reaped before the failure
    // is reported.
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the committing process did not end";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "commits failed";
    EXPECT_GT(loads, 0);
    EXPECT_EQ(errors, 0) << "loads failed (a header disagreeing with its data file)";
    EXPECT_EQ(torn, 0) << "values read that no commit wrote";
    EXPECT_EQ(backwards, 0) << "a load went back to an older commit";
    EXPECT_EQ(qtest::readFile(root + "/p/k"), committedValue(commits));
    // Commit 1000 has 7000 % 40 = 0 filler bytes, so its value is the 10 bytes "value-1000" and
    // the header starts with "10 ".
    EXPECT_EQ(qtest::readFile(root + "/p/k._meta").substr(0, 3),
              std::to_string(committedValue(commits).size()) + " ");
}

// A process killed at each step of a commit leaves the old or the new value,
// whole, for the next load.
TEST_F(Store, ACommitKilledAtEveryStepLeavesTheOldOrTheNewValue)
{
    struct Row {
        const char *name;
        bool stored; /* the key was committed before */
        // A stored key's commit makes 8 counted calls, while a new key's makes 6 with no old files
        // to save or remove.
        int steps;   /* fsync, rename and unlink calls of its commit */
    } rows[] = {
        {"stored key", true, 8},
        {"new key", false, 6},
    };
    for (const Row &r : rows) {
        // Step 0 kills at the first call. step == steps is never reached as a kill point, so the
        // last pass completes the commit.
        for (int step = 0; step <= r.steps; step++) {
            SCOPED_TRACE(std::string(r.name) + ", killed at step " + std::to_string(step));
            // A fresh name for each row and step keeps one pass's leftovers away from the next.
            std::string name = std::string(r.stored ? "s" : "n") + std::to_string(step);
            if (r.stored) {
                auto k = get("p", name.c_str(), KS::KEYTOOL_CREATED);
                put(k.get(), committedValue(1), committedMeta(1));
                ASSERT_EQ(k->commit(), 1);
                // removeKey leaves the files on disk, as SwapRemoveAndHandles checks.
                store->removeKey(k.get());
            }
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                KS child(root.c_str());
                KS::status_t st;
                keyToolKey_c *k = child.getKey("p", name.c_str(), &st);
                if (!k)
                    _exit(2);
                std::string value = committedValue(2), meta = committedMeta(2);
                k->alloc((int)value.size());
                memcpy(k->getData(), value.data(), value.size());
                k->setMeta(meta.data(), (int)meta.size());
                // Armed only around the commit, so the calls made by getKey and alloc are not
                // counted.
                g_steps = 0;
                g_killAtStep = step;
                int ok = k->commit();
                g_killAtStep = -1;
                _exit(ok ? 0 : 3);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // Every step before the last must end in a kill, which proves the commit makes at
            // least that many calls.
            if (step < r.steps) {
                ASSERT_TRUE(WIFSIGNALED(status)) << status;
            } else {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
            // A fresh store loads from disk, so it must deal with whatever the killed commit left.
            reopen();
            std::unique_ptr<keyToolKey_c> k;
            KS::status_t st = KS::KEYTOOL_OK;
            {
                qtest::CaptureFd cap(1);
                k.reset(store->getKey("p", name.c_str(), &st));
                cap.finish();
            }
            ASSERT_TRUE(k);
            // CREATED counts as commit 0, which only a new key may show. A stored key must load
            // commit 1 or 2.
            int i = st == KS::KEYTOOL_CREATED ? 0 : wholeCommit(k.get());
            EXPECT_TRUE(i == 2 || i == (r.stored ? 1 : 0)) << "commit " << i << ", status " << st;
            if (step == r.steps) {
                EXPECT_EQ(i, 2);
            }
            std::string base = root + "/p/" + name;
            for (const char *suffix : {"_", "._meta_", "._savemeta", ".save"})
                EXPECT_FALSE(fileExists(base + suffix)) << suffix;
            // The data file on disk must match the commit the load chose.
            if (i > 0) {
                EXPECT_EQ(qtest::readFile(base), committedValue(i));
            }
        }
    }
}

// What a commit that died left on disk is finished or rolled back when the
// key is next loaded; leftovers that belong to no such commit never replace
// a complete key.
TEST_F(Store, InterruptedCommitRecovery)
{
    // The old meta describes 3 bytes ("old") and the new meta 5 bytes ("new!!"). The stray meta
    // also says 3, with different stamps.
    const std::string oldMeta = metaText(3, 100.0, 90.0, "om");
    const std::string newMeta = metaText(5, 200.0, 190.0, "nm");
    const std::string strayMeta = metaText(3, 300.0, 290.0, "sm"); /* fits the old data file */
    struct Row {
        const char *name;
        bool withPath;
        // files present: data, meta, tmp data, tmp meta, saved data, saved meta
        // ("OLD", "NEW", "STRAY": those meta files; "CUT": a meta file cut short)
        const char *data, *meta, *tmpData, *tmpMeta, *saveData, *saveMeta;
        KS::status_t status;
        const char *value;  // expected value after load (null: created empty)
    } rows[] = {
        {"writing the temporary meta file", true, "old", "OLD", nullptr, "CUT", nullptr, nullptr,
         KS::KEYTOOL_LOADED, "old"},
        {"writing the temporary data file", true, "old", "OLD", "ne", "NEW", nullptr, nullptr,
         KS::KEYTOOL_LOADED, "old"},
        {"temporaries written", true, "old", "OLD", "new!!", "NEW", nullptr, nullptr,
         KS::KEYTOOL_LOADED, "new!!"},
        {"meta file saved", true, "old", nullptr, "new!!", "NEW", nullptr, "OLD", KS::KEYTOOL_LOADED,
         "new!!"},
        {"meta file saved, data file cut", true, "old", nullptr, "ne", "NEW", nullptr, "OLD",
         KS::KEYTOOL_LOADED, "old"},
        {"new meta in place", true, "old", "NEW", "new!!", nullptr, nullptr, "OLD", KS::KEYTOOL_LOADED,
         "new!!"},
        {"data file saved", true, nullptr, "NEW", "new!!", nullptr, "old", "OLD", KS::KEYTOOL_LOADED,
         "new!!"},
        {"data file saved, no path", false, nullptr, "NEW", "new!!", nullptr, "old", "OLD",
         KS::KEYTOOL_LOADED, "new!!"},
        {"new data in place", true, "new!!", "NEW", nullptr, nullptr, "old", "OLD", KS::KEYTOOL_LOADED,
         "new!!"},
        {"saved meta file left", false, "new!!", "NEW", nullptr, nullptr, nullptr, "OLD",
         KS::KEYTOOL_LOADED, "new!!"},
        {"first commit, temporaries written", true, nullptr, nullptr, "new!!", "NEW", nullptr, nullptr,
         KS::KEYTOOL_LOADED, "new!!"},
        {"first commit, temporary data cut", true, nullptr, nullptr, "ne", "NEW", nullptr, nullptr,
         KS::KEYTOOL_CREATED, nullptr},
        {"first commit, meta in place", true, nullptr, "NEW", "new!!", nullptr, nullptr, nullptr,
         KS::KEYTOOL_LOADED, "new!!"},
        {"stray temporary meta next to a sound key", true, "old", "OLD", nullptr, "NEW", nullptr,
         nullptr, KS::KEYTOOL_LOADED, "old"},
        {"stray temporary meta that fits the data file", false, "old", "OLD", nullptr, "STRAY", nullptr,
         nullptr, KS::KEYTOOL_LOADED, "old"},
        {"stray temporary data next to a sound key", true, "old", "OLD", "new!!", nullptr, nullptr,
         nullptr, KS::KEYTOOL_LOADED, "old"},
        {"stray saved meta next to a sound key", true, "old", "OLD", nullptr, nullptr, nullptr, "NEW",
         KS::KEYTOOL_LOADED, "old"},
        {"stray saved data next to a sound key", false, "old", "OLD", nullptr, nullptr, "new!!", nullptr,
         KS::KEYTOOL_LOADED, "old"},
    };
    int i = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string name = "k" + std::to_string(i++);
        std::string base = r.withPath ? root + "/p/" + name : root + "/" + name;
        // These calls fail harmlessly once the directories exist.
        mkdir(root.c_str(), 0777);
        mkdir((root + "/p").c_str(), 0777);
        // Maps each tag to its meta text. Any other text is written as it stands.
        auto content = [&](const char *which) {
            std::string w(which);
            return w == "OLD" ? oldMeta : w == "NEW" ? newMeta : w == "STRAY" ? strayMeta
                                                   : w == "CUT" ? newMeta.substr(0, 7) : w;
        };
        // The order matches the Row fields, so entries 2 to 5 are the temporary and saved files
        // checked at the end.
        struct {
            const char *text;
            std::string file;
        } files[] = {{r.data, base},
                     {r.meta, base + "._meta"},
                     {r.tmpData, base + "_"},
                     {r.tmpMeta, base + "._meta_"},
                     {r.saveData, base + (r.withPath ? ".save" : "._save")},
                     {r.saveMeta, base + "._savemeta"}};
        for (auto &f : files)
            if (f.text)
                qtest::writeFile(f.file, content(f.text));
        std::unique_ptr<keyToolKey_c> k;
        {
            qtest::CaptureFd cap(1);
            k = get(r.withPath ? "p" : nullptr, name.c_str(), r.status);
        }
        ASSERT_TRUE(k);
        // After loading, memory and disk must agree on one version: value, meta, and both files.
        if (r.value) {
            EXPECT_EQ(std::string(k->getData(), (size_t)k->getDataSize()), r.value);
            bool isNew = std::string(r.value) == "new!!";
            EXPECT_EQ(std::string(k->getMeta(), 2), isNew ? "nm" : "om");
            EXPECT_EQ(qtest::readFile(base), r.value);
            EXPECT_EQ(qtest::readFile(base + "._meta"), isNew ? newMeta : oldMeta);
        } else {
            // When the key is created empty, no meta file may remain.
            EXPECT_EQ(k->getDataSize(), 0);
            EXPECT_FALSE(fileExists(base + "._meta"));
        }
        for (size_t f = 2; f < 6; f++)
            EXPECT_FALSE(fileExists(files[f].file)) << files[f].file;
    }
}

TEST_F(Store, DamagedFilesAreErrors)
{
    struct Row {
        const char *name;
        const char *meta;
        const char *data;  // null: no data file
    } rows[] = {
        {"header not numbers", "twelve 1.0 2.0 0 ", "twelve bytes"},
        {"header cut short", "12 1.0 2.0", "twelve bytes"},
        {"negative size", "-1 1.0 2.0 0 ", ""},
        {"negative meta size", "0 1.0 2.0 -4 ", ""},
        {"meta shorter than its size", "0 1.0 2.0 10 abc", ""},
        {"data file missing", "12 1.0 2.0 0 ", nullptr},
        {"data file short", "12 1.0 2.0 0 ", "short"},
    };
    int i = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string name = "d" + std::to_string(i++);
        mkdir(root.c_str(), 0777);
        qtest::writeFile(root + "/" + name + "._meta", r.meta);
        if (r.data)
            qtest::writeFile(root + "/" + name, r.data);
        {
            qtest::CaptureFd cap(1);
            // Every damaged case is an error, and any output it prints is captured.
            auto k = get(nullptr, name.c_str(), KS::KEYTOOL_ERROR);
        }
        // An error leaves the files exactly as found.
        EXPECT_EQ(qtest::readFile(root + "/" + name + "._meta"), r.meta);
        EXPECT_EQ(fileExists(root + "/" + name), r.data != nullptr);
    }
    // A meta file without data file and size 0 is a stored, empty key.
    qtest::writeFile(root + "/empty._meta", "0 1.0 2.0 0 ");
    auto k = get(nullptr, "empty", KS::KEYTOOL_LOADED);
    // existsKey reports 0 here even though the key loads, so a meta file alone does not count for
    // it.
    EXPECT_EQ(store->existsKey(nullptr, "empty"), 0);
}

TEST_F(Store, RefusedNames)
{
    // Path and name lengths of 512 are refused.
    const std::string longPath(512, 'p'), longName(512, 'n');
    struct Row {
        const char *name;
        const char *path;
        const char *keyName;
    } rows[] = {
        {"null name", "p", nullptr},
        {"parent in path", "a/../b", "k"},
        {"parent as name", "p", ".."},
        {"dot component", "a/./b", "k"},
        {"empty path", "", "k"},
        {"leading slash", "/abs", "k"},
        {"double slash", "a//b", "k"},
        {"trailing slash", "a/", "k"},
        {"empty name", "p", ""},
        {"name ending in slash", "p", "k/"},
        {"ends in _", "p", "k_"},
        {"ends in ._meta", nullptr, "k._meta"},
        {"ends in ._meta_", nullptr, "k._meta_"},
        {"ends in ._savemeta", "p", "k._savemeta"},
        {"ends in .save", "p", "k.save"},
        {"ends in ._save", nullptr, "k._save"},
        {"sub-name ends in .save", "p", "q/k.save"},
        {"path of 512", longPath.c_str(), "k"},
        {"name of 512", "p", longName.c_str()},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string out;
        {
            qtest::CaptureFd cap(1);
            // A refused name prints nothing, so no directory was made.
            auto k = get(r.path, r.keyName, KS::KEYTOOL_ERROR);
            out = cap.finish();
        }
        EXPECT_EQ(out, "");
        // existsKey must also handle these names, including the null name, by reporting 0.
        EXPECT_EQ(store->existsKey(r.path, r.keyName), 0);
    }
    // Nothing was created under the root.
    EXPECT_EQ(system(("test -z \"$(ls -A " + root + ")\"").c_str()), 0);
    // Names that merely contain the suffixes are fine.
    auto k = get(nullptr, "k._meta.x", KS::KEYTOOL_CREATED);
    // The suffixes are refused only at the end of a name.
    auto s = get("p", "k.local_shadow", KS::KEYTOOL_CREATED);
}

TEST_F(Store, PathHeldByKey)
{
    auto k = get(nullptr, "a", KS::KEYTOOL_CREATED);
    put(k.get(), "x", "");
    ASSERT_EQ(k->commit(), 1);
    qtest::CaptureFd cap(1);
    // "a" is a committed key file under the root, so a/b cannot become a directory. The message
    // goes to stdout.
    auto sub = get("a/b", "k", KS::KEYTOOL_ERROR);
    EXPECT_EQ(cap.finish(), "Subdirectory path a/b name already held by a key.\n");
}

TEST_F(Store, SwapRemoveAndHandles)
{
    auto a = get(nullptr, "a", KS::KEYTOOL_CREATED);
    auto b = get(nullptr, "b", KS::KEYTOOL_CREATED);
    put(a.get(), "alpha", "A");
    put(b.get(), "be", "");
    // Swapping a key with itself changes nothing.
    EXPECT_EQ(store->swapContents(a.get(), a.get()), KS::KEYTOOL_OK);
    EXPECT_EQ(std::string(a->getData(), 5), "alpha");
    // A swap exchanges both data and meta: a had meta "A" and b had none.
    EXPECT_EQ(store->swapContents(a.get(), b.get()), KS::KEYTOOL_OK);
    EXPECT_EQ(std::string(a->getData(), 2), "be");
    EXPECT_EQ(a->getMetaSize(), 0);
    EXPECT_EQ(std::string(b->getData(), 5), "alpha");
    EXPECT_EQ(std::string(b->getMeta(), 1), "A");

    ASSERT_EQ(a->commit(), 1);
    EXPECT_EQ(store->removeKey(a.get()), KS::KEYTOOL_OK);
    // After removeKey the store no longer holds a, so removing it again fails.
    EXPECT_EQ(store->removeKey(a.get()), KS::KEYTOOL_ERROR);
    // A failed swap leaves b's contents as they were.
    EXPECT_EQ(store->swapContents(a.get(), b.get()), KS::KEYTOOL_ERROR);
    EXPECT_EQ(std::string(b->getData(), 5), "alpha");
    // A removed key's handle finds nothing.
    EXPECT_EQ(a->getDataSize(), 0);
    EXPECT_EQ(a->alloc(3), 0);
    EXPECT_EQ(a->commit(), 0);
    EXPECT_TRUE(fileExists(root + "/a"));

    // The files left by removeKey load back as a stored key.
    auto again = get(nullptr, "a", KS::KEYTOOL_LOADED);
    EXPECT_EQ(store->removeKeyPermanently(again.get()), KS::KEYTOOL_OK);
    EXPECT_FALSE(fileExists(root + "/a"));
    EXPECT_FALSE(fileExists(root + "/a._meta"));

    KS::status_t st;
    // Lookup by id finds only keys the store still holds. a's id still reads from its handle after
    // permanent removal.
    std::unique_ptr<keyToolKey_c> byHash(store->getKey(b->getKeyId(), &st));
    EXPECT_EQ(st, KS::KEYTOOL_FOUND);
    std::unique_ptr<keyToolKey_c> gone(store->getKey(a->getKeyId(), &st));
    EXPECT_EQ(st, KS::KEYTOOL_ERROR);
    EXPECT_EQ(gone, nullptr);

    // A value of size 0 reads as null even while a buffer is held.
    ASSERT_EQ(b->alloc(0), 1);
    EXPECT_EQ(b->getData(), nullptr);
    EXPECT_EQ(b->getRealSize(), 5);
    EXPECT_EQ(b->alloc(-1), 0);
}

TEST(StoreRoot, LongRootIsKeptWhole)
{
    qtest::TempDir dir;
    // The root path is over 300 bytes. Its parent is made by hand, but its last part is not.
    std::string root = dir.file(std::string(200, 'r')) + "/" + std::string(100, 's');
    mkdir(dir.file(std::string(200, 'r')).c_str(), 0777);
    KS store(root.c_str());
    ASSERT_TRUE(store.usable());
    // getRoot returns the whole root, not a shortened copy.
    EXPECT_EQ(std::string(store.getRoot()), root);
    KS::status_t st;
    std::unique_ptr<keyToolKey_c> k(store.getKey(nullptr, "k", &st));
    ASSERT_TRUE(k);
    k->alloc(1);
    k->getData()[0] = 'x';
    ASSERT_EQ(k->commit(), 1);
    EXPECT_EQ(qtest::readFile(root + "/k"), "x");
}

}  // namespace
