// The object delivery tool and the sample client as real programs against a
// real zel on port 10000, each run in a private network namespace of its own
// (with_zel.sh) so that their fixed ports meet no other test: output lines,
// exit statuses and the key-store files on both sides.
#include "brokers.h"
#include "quoral_test.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
// Is 1 when a compiler that knows __has_feature builds with AddressSanitizer or ThreadSanitizer;
// GCC is caught instead by its __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__ macros, which the
// repeated test checks beside this one.
#define SANITIZED_BY_CLANG (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer))
#else
// Without __has_feature this reports no sanitizer, leaving detection to the GCC macros alone.
#define SANITIZED_BY_CLANG 0
#endif

namespace {

using brokers::seconds;

// The wrapper script takes, in order, the zel program's path or "none", the broker's directory,
// the run directory, the program to run and then that program's own arguments, as ZelRun::run
// builds them.
const std::string kWithZel = std::string(QUORAL_SOURCE_DIR) + "/tests/programs/with_zel.sh";

/* One run of a program beside a zel in a namespace of its own. */
struct ZelRun {
    // zelDir holds the broker's key store under QUORAL_DEFAULT_DB and its output in "out"; runDir
    // is where the program's output and exit status are read back from "out" and "status".
    qtest::TempDir zelDir, runDir;
    std::string out, zelOut;
    // Stays -1 until run reads the status file.
    int status = -1;
    // Set when the wrapper exits with 77, which SKIP_WITHOUT_NAMESPACES turns into a skipped test.
    bool skipped = false;

    /* Runs program (a built program's name) with args in runDir; withZel
     * false runs it with no broker listening. */
    void run(const std::string &program, const std::vector<std::string> &args, bool withZel = true,
             const std::vector<std::string> &env = {})
    {
        // Passing "none" instead of the zel's path leaves no broker listening.
        std::vector<std::string> all = {withZel ? qtest::programPath("zel") : "none", zelDir.path(), runDir.path(),
                                        qtest::programPath(program)};
        all.insert(all.end(), args.begin(), args.end());
        qtest::Program p(kWithZel, all, "", env, true);
        // rc is the wrapper's wait status, allowed up to 120 seconds, and is used only to detect
        // the skip code.
        int rc = p.wait(std::chrono::seconds(120));
        // A skipped run still reads the three files below, so callers must test skipped before
        // trusting them.
        skipped = WIFEXITED(rc) && WEXITSTATUS(rc) == 77;
        out = qtest::readFile(runDir.file("out"));
        zelOut = qtest::readFile(zelDir.file("out"));
        // The program's own exit code comes from the file the wrapper wrote, not from rc; text
        // that holds no number gives 0.
        status = std::atoi(qtest::readFile(runDir.file("status")).c_str());
    }
    // Paths are relative to the broker's store, for example "tesmo/Mo7".
    std::string remoteFile(const std::string &relative) const
    {
        return qtest::readFile(zelDir.file("QUORAL_DEFAULT_DB/" + relative));
    }
    // Uses stat rather than reading, so an existing empty file counts as present, which
    // NoneEmptiesTheSlotAndCommitsIt relies on to tell an emptied slot from a missing one.
    bool remoteExists(const std::string &relative) const
    {
        struct stat st;
        return stat(zelDir.file("QUORAL_DEFAULT_DB/" + relative).c_str(), &st) == 0;
    }
};

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// Expands to an if whose body is GTEST_SKIP, which returns from the test, so it must follow run
// directly and come before any expectation.
#define SKIP_WITHOUT_NAMESPACES(r)                                                      \
    if ((r).skipped)                                                                   \
    GTEST_SKIP() << "no private network namespace can be made here (unshare -rn)"

}  // namespace

// ---- molvend ----------------------------------------------------------------

TEST(Molvend, OtherArgumentCountsPrintTheUsageAndStartNoBroker)
{
    // The expected text exactly; {P} is replaced with the program's path before comparing.
    const std::string usage =
        "\n{P} world_name remoteIP <local_object_file | NONE> id\n\n"
        "world_name        : the name of the virtual world (default is tesmo)\n"
        "remoteIP          : remote address to send object to.\n"
        "local_object_file : local 3D object file.\n"
        "                    NONE is to remove the object.\n"
        "id                : the object id to use (a number between 0 and 63)\n";
    // Zero, three and five arguments are tried; the usage line asks for exactly four.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"w", "h", "f"}, {"w", "h", "f", "1", "extra"}}) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        std::string path = qtest::programPath("molvend");
        // Runs molvend directly, without the wrapper, so no broker exists for it to reach.
        qtest::Program p(path, args, "", {}, true);
        std::string all = p.readAll();
        std::string expect = usage;
        expect.replace(expect.find("{P}"), 3, path);
        EXPECT_EQ(all, expect);
        int rc = p.wait();
        // Each wrong argument count must end with exit status 1.
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
    }
}

TEST(Molvend, DeliversAFileIntoTheWorldsSlotAndCommitsIt)
{
    struct Row {
        const char *name, *id, *slot;
    } rows[] = {{"a numeric id", "7", "Mo7"}, {"an id that is no number", "abc", "Moabc"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ZelRun r;
        // The explicit length keeps the embedded NUL, so the transfer must carry binary data and
        // report all 16 bytes.
        std::string model("v 1 2 3\0f 1 2 3\n", 16);
        qtest::writeFile(r.runDir.file("cube.obj"), model);
        r.run("molvend", {"tesmo", "localhost", "cube.obj", row.id});
        SKIP_WITHOUT_NAMESPACES(r);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r.out, "Transfer done. 16 bytes.\n")) << r.out;
        EXPECT_TRUE(has(r.out, "ZEL shutting down...")) << r.out;
        EXPECT_EQ(r.remoteFile(std::string("tesmo/") + row.slot), model);
        std::string meta = r.remoteFile(std::string("tesmo/") + row.slot + "._meta");
        // Guards substr below, which needs at least the 9 bytes of the name and its terminating
        // NUL.
        ASSERT_GE(meta.size(), 9u) << meta;
        EXPECT_EQ(meta.substr(meta.size() - 9), std::string("cube.obj\0", 9));
        // The broker's own log must show it accepted the link to this slot.
        EXPECT_TRUE(has(r.zelOut, std::string("Link accepted to: tesmo/") + row.slot)) << r.zelOut;
    }
}

TEST(Molvend, NoneEmptiesTheSlotAndCommitsIt)
{
    ZelRun r;
    qtest::writeFile(r.runDir.file("cube.obj"), "solid");
    r.run("molvend", {"tesmo", "localhost", "cube.obj", "5"});
    SKIP_WITHOUT_NAMESPACES(r);
    ASSERT_EQ(r.remoteFile("tesmo/Mo5"), "solid");

    // The same broker's store, a second delivery: NONE.
    std::vector<std::string> args = {qtest::programPath("zel"), r.zelDir.path(), r.runDir.path(),
                                     qtest::programPath("molvend"), "tesmo", "localhost", "NONE", "5"};
    // Reuses both directories of the first run, so this broker serves the store that already holds
    // "solid" in Mo5.
    qtest::Program p(kWithZel, args, "", {}, true);
    // The skip check is not repeated; the first run already proved namespaces work.
    p.wait(std::chrono::seconds(120));
    std::string out = qtest::readFile(r.runDir.file("out"));
    EXPECT_EQ(std::atoi(qtest::readFile(r.runDir.file("status")).c_str()), 0) << out;
    EXPECT_FALSE(has(out, "Transfer done.")) << out;
    // NONE leaves the slot as an existing empty file rather than removing it.
    EXPECT_TRUE(r.remoteExists("tesmo/Mo5"));
    EXPECT_EQ(r.remoteFile("tesmo/Mo5"), "");
    // rfind with position 0 is a starts-with test: the metadata must begin with "0 ".
    EXPECT_EQ(r.remoteFile("tesmo/Mo5._meta").rfind("0 ", 0), 0u);
}

TEST(Molvend, FailuresEndWithStatusOne)
{
    struct Row {
        const char *name;
        // Receives the run directory before the program starts, to place or shape cube.obj there.
        std::function<void(const qtest::TempDir &)> prepare; /* the run directory */
        std::vector<std::string> env;
        const char *line;  /* the failure's line */
        // Expected when the output contains "Shutting down Plait".
        bool cleanedUp;    /* the link, channel and broker deleted */
        const char *shown; /* another line expected, or null */
    } rows[] = {
        {"a file that cannot be read", [](const qtest::TempDir &) {}, {}, "Transfer failed.\n", true, nullptr},
        {"an empty file", [](const qtest::TempDir &d) { qtest::writeFile(d.file("cube.obj"), ""); }, {},
         "Transfer failed.\n", true, "Unable to import file: cube.obj."},
        {"a named pipe, refused at once",
         [](const qtest::TempDir &d) { ASSERT_EQ(mkfifo(d.file("cube.obj").c_str(), 0600), 0); }, {},
         "Transfer failed.\n", true, nullptr},
        {"a file 40 bytes short of 2 GiB (sparse), more than a message carries",
         [](const qtest::TempDir &d) {
             // ftruncate makes a sparse file of 2147483647 minus 40 bytes without writing data, so
             // the test needs no real disk space.
             int fd = open(d.file("cube.obj").c_str(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, 2147483647LL - 40), 0);
             close(fd);
         },
         {}, "Transfer failed.\n", true, "Cannot import file: cube.obj."},
        {"the remote broker's store is full",
         [](const qtest::TempDir &d) { qtest::writeFile(d.file("cube.obj"), std::string(65536, 'v')); },
         {"ZEL_FILE_BLOCKS=4"}, "Remote commit failed.\n", true, nullptr},
        {"TESMO_REMOTE_PORT names a port nobody listens on",
         [](const qtest::TempDir &d) { qtest::writeFile(d.file("cube.obj"), "solid"); },
         {"TESMO_REMOTE_PORT=9000"}, "molvend: Unable to create link\n", false, "x-plait://localhost:9000/"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ZelRun r;
        // The first row's prepare does nothing, so cube.obj simply does not exist.
        row.prepare(r.runDir);
        r.run("molvend", {"tesmo", "localhost", "cube.obj", "7"}, true, row.env);
        SKIP_WITHOUT_NAMESPACES(r);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, row.line)) << r.out;
        EXPECT_EQ(has(r.out, "Shutting down Plait"), row.cleanedUp) << r.out;
        if (row.shown) {
            EXPECT_TRUE(has(r.out, row.shown)) << r.out;
        }
        EXPECT_FALSE(has(r.out, "Transfer done.")) << r.out;
        // Whatever the failure, slot Mo7 must never appear on the broker.
        EXPECT_FALSE(r.remoteExists("tesmo/Mo7")) << r.out;
    }
}

// ---- zelprobe ---------------------------------------------------------------

TEST(Zelprobe, AFullRunAgainstAFreshZel)
{
    ZelRun r;
    // QUORAL_PORT sets the port of zelprobe's own broker; 0 keeps it off 10000, which the zel
    // uses, unlike the failure case that sets 10000.
    r.run("zelprobe", {"localhost"}, true, {"QUORAL_PORT=0"});
    SKIP_WITHOUT_NAMESPACES(r);
    EXPECT_EQ(r.status, 0) << r.out;
    const char *steps[] = {
        "QUORAL: Channel open.",     "QUORAL: Define done.",        "QUORAL: Link done",
        "QUORAL: Remote commit done.", "QUORAL: requestRemote done.", "QUORAL: Link deleted.",
        "QUORAL: Link recreated.",   "QUORAL: Get direct done.",    "QUORAL: Release direct done.",
        "QUORAL: Deliver done.",     "QUORAL: QUORAL will shutdown now.",
    };
    // Each step is searched from where the previous one matched, so the steps must appear in this
    // order, not merely all appear.
    size_t at = 0;
    for (const char *step : steps) {
        SCOPED_TRACE(step);
        size_t found = r.out.find(std::string(step) + "\n", at);
        ASSERT_NE(found, std::string::npos) << r.out;
        at = found;
    }
    // Both links were accepted; the remote key holds the value committed.
    size_t first = r.zelOut.find("Link accepted to: yeft");
    EXPECT_NE(first, std::string::npos) << r.zelOut;
    // Searching again from one past the first match requires a second, separate acceptance.
    EXPECT_NE(r.zelOut.find("Link accepted to: yeft", first + 1), std::string::npos) << r.zelOut;
    // The last deliver is not acknowledged, so the last remote commit may
    // find either value.
    std::string remote = r.remoteFile("yeft");
    // Both values are 17 bytes, the text plus its terminating NUL.
    EXPECT_TRUE(remote == std::string("WOW THIS IS COOL", 17) || remote == std::string("WaW THIS IS COOL", 17))
        << remote;
    // The local key under the run directory must hold the last edit.
    EXPECT_EQ(qtest::readFile(r.runDir.file("QUORAL_DEFAULT_DB/foo/bar/baz/zorvel")),
              std::string("WaW THIS IS COOL", 17));
}

TEST(ZelprobeRepeated, EveryRunUnderLoadEndsWithItsOwnLastValue)
{
    // The value a request brought lands before its link is deleted, never
    // in the link made again after it: every run's local key ends with the
    // run's own last edit.  Runs four at a time beside busy threads, one per
    // two processors this test may use (fewer runs where a sanitizer slows
    // every program down).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || SANITIZED_BY_CLANG
    const int kRuns = 40;
#else
    // 200 runs normally, 40 under a sanitizer.
    const int kRuns = 200;
#endif
    const int kParallel = 4;
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the processors this test may run on, or assumes 2 if the affinity call fails; for
    // example 8 processors give 4 spinning threads, and 1 processor still gives one.
    int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    for (int i = 0; i < std::max(1, processors / 2); i++)
        load.emplace_back([&] {
            // volatile keeps the compiler from removing the busy loop.
            volatile unsigned long x = 0;
            while (!stop)
                x = x + 1;
        });
    // next hands out run numbers atomically, so each of 0 to kRuns-1 is run by exactly one runner.
    std::atomic<int> next{0}, skipped{0};
    std::mutex m;
    std::vector<std::string> wrong;
    std::vector<std::thread> runners;
    for (int p = 0; p < kParallel; p++)
        runners.emplace_back([&] {
            for (int run = next++; run < kRuns; run = next++) {
                ZelRun r;
                r.run("zelprobe", {"localhost"}, true, {"QUORAL_PORT=0"});
                // A skip ends only this runner; the others stop when their own runs report the
                // skip.
                if (r.skipped) {
                    skipped++;
                    return;
                }
                std::string local = qtest::readFile(r.runDir.file("QUORAL_DEFAULT_DB/foo/bar/baz/zorvel"));
                if (r.status != 0 || local != std::string("WaW THIS IS COOL", 17)) {
                    // The mutex serialises appends to wrong from the parallel runners.
                    std::lock_guard<std::mutex> l(m);
                    wrong.push_back("run " + std::to_string(run) + " status " + std::to_string(r.status) +
                                    " local '" + local.c_str() + "'\n" + r.out);
                }
            }
        });
    for (std::thread &t : runners)
        t.join();
    // The load threads stop only after every runner has finished, so all runs meet the load.
    stop = true;
    for (std::thread &t : load)
        t.join();
    if (skipped)
        GTEST_SKIP() << "no private network namespace can be made here (unshare -rn)";
    // The streamed message, including wrong.front(), is evaluated only when the expectation fails,
    // that is only when wrong is not empty.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " runs went wrong; the first:\n" << wrong.front();
}

TEST(Zelprobe, FailuresEndWithStatusOne)
{
    {
        SCOPED_TRACE("no broker listening");
        ZelRun r;
        // Runs without a broker, so the attach to the default port 10000 must fail.
        r.run("zelprobe", {"localhost"}, false, {"QUORAL_PORT=0"});
        SKIP_WITHOUT_NAMESPACES(r);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.out, "Could not attach to server using url: x-plait://localhost:10000/")) << r.out;
        EXPECT_TRUE(has(r.out, "QUORAL: Channel cannot be open.\n")) << r.out;
    }
    {
        SCOPED_TRACE("its own broker's port is taken (by the zel on 10000)");
        ZelRun r;
        // Asking for port 10000 makes zelprobe's own broker collide with the zel already listening
        // there.
        r.run("zelprobe", {"localhost"}, true, {"QUORAL_PORT=10000"});
        SKIP_WITHOUT_NAMESPACES(r);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.out, "QUORAL: Cannot setup to accept incoming connections.\n")) << r.out;
        EXPECT_TRUE(has(r.out, "QUORAL: QUORAL cannot be started.\n")) << r.out;
    }
    {
        SCOPED_TRACE("the local key cannot be defined (its path is a file)");
        ZelRun r;
        // Making foo a plain file means the key foo/bar/baz/zorvel cannot be defined, since foo
        // would have to be a directory; the channel still opens first.
        mkdir(r.runDir.file("QUORAL_DEFAULT_DB").c_str(), 0700);
        qtest::writeFile(r.runDir.file("QUORAL_DEFAULT_DB/foo"), "a file");
        r.run("zelprobe", {"localhost"}, true, {"QUORAL_PORT=0"});
        SKIP_WITHOUT_NAMESPACES(r);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.out, "QUORAL: Channel open.\n")) << r.out;
        EXPECT_TRUE(has(r.out, "QUORAL: Define failed.\n")) << r.out;
        EXPECT_FALSE(has(r.out, "QUORAL: Link done")) << r.out;
    }
    {
        SCOPED_TRACE("no host argument");
        // Runs zelprobe directly, without the wrapper and with no arguments.
        qtest::Program p(qtest::programPath("zelprobe"), {}, "", {"QUORAL_PORT=0"}, true);
        std::string all = p.readAll();
        int rc = p.wait();
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
        EXPECT_TRUE(has(all, "usage:")) << all;
        // The output must be the usage text alone, without the text "QUORALware".
        EXPECT_FALSE(has(all, "QUORALware")) << all;
    }
}
