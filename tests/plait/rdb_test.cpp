/*
 * The resource database: files in their search order, the file syntax,
 * precedence, the cache and the fatal format errors.  The database reads
 * its files at activation, so each case runs activation in a child
 * process of its own.
 */
#include "io_support.h"
#include "quoral_test.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The expected answers show the rules these lines exercise. hostA:hostB names two nodes. x=1 x=2
// on one line answers 2, while hostD on two lines answers 1. A backslash continues a line, and a
// comment inside a continued name list is skipped. A # after the name is part of an attribute
// name. A later line adds attributes to a bare host. An unclosed quote runs to the end of the
// line.
const char *kMain =
    "# a comment line\n"
    "\n"
    "hostA:hostB tcp_interface=fastA udp_interface=udpA\n"
    "hostC x=1 x=2\n"
    "hostD x=1\n"
    "hostD x=2\n"
    "hostE q=\"a b c\" r=\"plain\" s=\"v\"\n"
    "hostF \\\n"
    "   tcp_interface=h2\n"
    "hostG :\\\n"
    "# comments are skipped inside a name list\n"
    "hostH tcp_interface=h3\n"
    "hostI  flag  #notcomment=1\n"
    "hostJ\n"
    "hostJ late=yes\n"
    "hostK u=\"open b c\n"
    "hostL s=1 \\\n"
    "t=2\n"
    "hostM empty= tcp_interface=\n"
    "hostZ a=1\n";

/* One lookup and its expected answer (nullptr: none). */
struct Lookup {
    const char *node, *attribute, *value;
    // true sends the look-up through _pl_rdb_lookup_interface, where an empty value counts as
    // none.
    bool interface;  // through the interface helper (empty counts as absent)
};

// Returns the number of wrong answers and prints each one to stderr. Every result is passed to
// plait_rdb_free, whether or not it is null.
int check(const Lookup *rows, size_t n)
{
    int failures = 0;
    for (size_t i = 0; i < n; i++) {
        const Lookup &r = rows[i];
        char *v = r.interface ? _pl_rdb_lookup_interface(r.node, r.attribute)
                              : plait_rdb_lookup(r.node, r.attribute);
        bool ok = (v == nullptr && r.value == nullptr) ||
                  (v != nullptr && r.value != nullptr && std::string(v) == r.value);
        if (!ok) {
            fprintf(stderr, "%s %s: got %s, want %s\n", r.node, r.attribute, v ? v : "(none)",
                    r.value ? r.value : "(none)");
            failures++;
        }
        plait_rdb_free(v);
    }
    return failures;
}

/* Child of FilesSyntaxPrecedenceAndCache: exits with the number of wrong
 * answers. */
[[noreturn]] void lookupAll(const qtest::TempDir &work, const qtest::TempDir &home,
                            const std::string &main_file, const std::string &global_file)
{
    // Exit code 100 means the chdir failed. Any other nonzero code is the number of wrong answers.
    if (chdir(work.path().c_str()) != 0)
        _exit(100);
    setenv("PLAIT_DBFILE", main_file.c_str(), 1);
    setenv("PLAIT_GLOBAL_DBFILE", global_file.c_str(), 1);
    setenv("HOME", home.path().c_str(), 1);
    iotest::activate();
    // hostZ shows the precedence: main file, then the working directory's file, then HOME's, then
    // the global one. So a=1 comes from main over a=2, b=wd comes over b=home, c comes from home
    // and d from global. hostY's line is read even though the global file does not end in a
    // newline.
    const Lookup rows[] = {
        {"hostB", "tcp_interface", "fastA", false},
        {"hostA", "tcp_interface", "fastA", false},
        {"hostA", "udp_interface", "udpA", false},
        {"hostA", "tcp", nullptr, false},
        {"nobody", "tcp_interface", nullptr, false},
        {"hostC", "x", "2", false},
        {"hostD", "x", "1", false},
        {"hostE", "q", "a b c", false},
        {"hostE", "r", "plain", false},
        {"hostE", "s", "v", false},
        {"hostF", "tcp_interface", "h2", false},
        {"hostG", "tcp_interface", "h3", false},
        {"hostH", "tcp_interface", "h3", false},
        {"hostI", "flag", "", false},
        {"hostI", "#notcomment", "1", false},
        {"hostJ", "late", "yes", false},
        {"hostK", "u", "open b c", false},
        {"hostL", "s", "1", false},
        {"hostL", "t", "2", false},
        {"hostM", "empty", "", false},
        {"hostM", "tcp_interface", nullptr, true},
        {"hostA", "tcp_interface", "fastA", true},
        {"hostZ", "a", "1", false},
        {"hostZ", "b", "wd", false},
        {"hostZ", "c", "home", false},
        {"hostZ", "d", "global", false},
        {"hostY", "v", "last", false},
    };
    int failures = check(rows, sizeof rows / sizeof rows[0]);
    /* Answers once given, absent ones included, come from the cache. */
    qtest::writeFile(main_file, "nobody tcp_interface=late\nhostA tcp_interface=new\n");
    const Lookup cached[] = {
        {"nobody", "tcp_interface", nullptr, false},
        {"hostA", "tcp_interface", "fastA", false},
    };
    failures += check(cached, 2);
    _exit(failures);
}

class RdbTest : public ::testing::Test {
protected:
    // The threadsafe death-test style runs each EXPECT_EXIT child in a fresh run of the test
    // binary, so activation happens inside the child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // work becomes the working directory, home becomes HOME, and other holds the files named
    // through environment variables.
    qtest::TempDir work, home, other;
};

TEST_F(RdbTest, FilesSyntaxPrecedenceAndCache)
{
    std::string main_file = other.file("main.db"), global_file = other.file("global.db");
    qtest::writeFile(main_file, kMain);
    qtest::writeFile(work.file(".resource_database"), "hostZ a=2 b=wd\n");
    qtest::writeFile(home.file(".resource_database"), "hostZ b=home c=home\n");
    qtest::writeFile(global_file, "hostZ d=global\nhostY v=last");
    EXPECT_EXIT(lookupAll(work, home, main_file, global_file), ::testing::ExitedWithCode(0), "");
}

TEST_F(RdbTest, UnsetHomeAndMissingFilesAreSkipped)
{
    std::string main_file = other.file("main.db");
    qtest::writeFile(main_file, "h tcp_interface=i\n");
    EXPECT_EXIT(
        {
            if (chdir(work.path().c_str()) != 0)
                _exit(100);
            setenv("PLAIT_DBFILE", main_file.c_str(), 1);
            setenv("PLAIT_GLOBAL_DBFILE", other.file("missing.db").c_str(), 1);
            unsetenv("HOME");
            iotest::activate();
            Lookup row;
            row.node = "h";
            row.attribute = "tcp_interface";
            row.value = "i";
            row.interface = false;
            _exit(check(&row, 1));
        },
        ::testing::ExitedWithCode(0), "");
}

// Each bad file aborts the child with the row's message once the lookup of an absent node reads up
// to the bad line. A child that exits normally instead (3 for a wrong ok answer, or 0) fails the
// expectation. In the first row, 4095 characters plus the newline reach the 4096 the message
// names.
TEST_F(RdbTest, FormatErrorsAreFatalWhenReached)
{
    struct Row {
        const char *name;
        std::string content;
        const char *message;
    } rows[] = {
        {"line too long", "ok x=1\n" + std::string(4095, 'a') + "\n",
         "Database line length too long.  Must be less than 4096 characters"},
        {"two colons", "ok x=1\nhostA: :hostB x=1\n",
         "Improper database format: 2 consecutive ':'s"},
        {"two colons across a continuation", "ok x=1\nhostA:\\\n :hostB x=1\n",
         "Improper database format: 2 consecutive ':'s"},
        {"continuation line too long", "ok x=1\nhostA a=1 \\\n" + std::string(5000, 'b') + "\n",
         "Database line length too long"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string file = other.file("bad.db");
        qtest::writeFile(file, row.content);
        EXPECT_EXIT(
            {
                if (chdir(work.path().c_str()) != 0)
                    _exit(100);
                setenv("PLAIT_DBFILE", file.c_str(), 1);
                iotest::activate();
                /* Lines before the bad one are read normally. */
                char *v = plait_rdb_lookup("ok", "x");
                if (v == nullptr || std::string(v) != "1")
                    _exit(3);
                plait_rdb_lookup("elsewhere", "x");
                _exit(0);
            },
            ::testing::KilledBySignal(SIGABRT), row.message);
    }
}

TEST_F(RdbTest, NamesOfAFile)
{
    std::string file = other.file("names.db");
    qtest::writeFile(file, kMain);
    // Lists every node name of every line in file order, duplicates included. Both names of the
    // colon line appear, and hostG and hostH are both listed. A file that cannot be read gives
    // nullptr.
    plait_list_t *names = plait_rdb_get_names(file.c_str());
    std::string all;
    for (plait_list_t *n = names; n; n = n->next)
        all += std::string((const char *)n->value) + ",";
    plait_rdb_free_names(names);
    EXPECT_EQ(all, "hostA,hostB,hostC,hostD,hostD,hostE,hostF,hostG,hostH,hostI,hostJ,hostJ,hostK,"
                   "hostL,hostM,hostZ,");
    EXPECT_EQ(plait_rdb_get_names(other.file("missing.db").c_str()), nullptr);
}

}  // namespace
