// scorbel, the real built program: byte-exact output over a table of
// inputs, and failures to read or write that end with a message and a
// non-zero status.  The shell only connects the program's standard streams
// (files, /dev/full, a closed stream, a pipe nobody reads).
#include "quoral_test.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Outcome {
    int status = -1;  // as from waitpid
    std::string out;
    std::string err;
};

/* Runs scorbel under /bin/sh -c script with $0 the program, $1 the input
 * file, $2 the output file, $3 the error file (all in dir). */
Outcome runScorbel(const qtest::TempDir &dir, const std::string &script, const std::string &input,
               const std::string &inPath = "")
{
    std::string in = inPath.empty() ? dir.file("in") : inPath;
    if (inPath.empty())
        qtest::writeFile(in, input);
    qtest::Program p("/bin/sh",
                     {"-c", script, qtest::programPath("scorbel"), in, dir.file("out"), dir.file("err")},
                     dir.path());
    Outcome r;
    if (!p.started())
        return r;
    p.closeInput();
    r.status = p.wait();
    r.out = qtest::readFile(dir.file("out"));
    r.err = qtest::readFile(dir.file("err"));
    return r;
}

const char *const kToFiles = "exec \"$0\" <\"$1\" >\"$2\" 2>\"$3\"";

std::string repeat(const std::string &s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

TEST(Scorbel, Filters)
{
    std::string bytes, bytesOut;
    for (int i = 0; i < 256; i++) {
        bytes += static_cast<char>(i);
        bytes += '_';
        // Each byte follows an underscore, so an underscore byte is escaped.
        if (i == '_')
            bytesOut += '\\';
        bytesOut += static_cast<char>(i);
        bytesOut += i == '\\' ? "_" : "\\_";
    }
    struct Row {
        const char *name;
        std::string in;
        std::string out;
    } rows[] = {
        {"empty input", "", ""},
        {"no underscore", "plain text\n", "plain text\n"},
        {"underscore inside", "a_b", "a\\_b"},
        {"underscore first", "_a", "\\_a"},
        {"underscore alone", "_", "\\_"},
        {"after a backslash", "a\\_b", "a\\_b"},
        {"after an escaped backslash", "a\\\\_b", "a\\\\_b"},
        {"doubled", "a__b", "a\\_\\_b"},
        {"run after a backslash", "\\___", "\\_\\_\\_"},
        {"backslash not before underscore", "\\a_", "\\a\\_"},
        {"after a newline", "x\n_y\n", "x\n\\_y\n"},
        {"no final newline", "end_", "end\\_"},
        {"nul bytes", std::string("\0_\0\\_", 5), std::string("\0\\_\0\\_", 6)},
        {"every byte value before an underscore", bytes, bytesOut},
        {"backslash ends the first 4096 bytes",
         std::string(4095, 'a') + "\\" + "_" + "_", std::string(4095, 'a') + "\\" + "_" + "\\_"},
        {"underscore starts the second 4096 bytes", std::string(4096, 'a') + "_",
         std::string(4096, 'a') + "\\_"},
        {"backslash ends the first 8192 bytes", std::string(8191, 'a') + "\\_",
         std::string(8191, 'a') + "\\_"},
        {"underscore at byte 65536", std::string(65536, '_'), repeat("\\_", 65536)},
        {"one long line", repeat(std::string(999, 'x') + "_", 3000),
         repeat(std::string(999, 'x') + "\\_", 3000)},
    };
    qtest::TempDir dir;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Outcome run = runScorbel(dir, kToFiles, r.in);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
        EXPECT_TRUE(run.out == r.out) << "output of " << run.out.size() << " bytes differs";
        EXPECT_EQ(run.err, "");
    }
}

TEST(Scorbel, FailuresEndNonZeroWithAMessage)
{
    // The pipe case writes far more than a pipe holds, so the write that
    // finds the reader gone is certain.
    const std::string big(2 << 20, '_');
    qtest::TempDir dir;
    struct Row {
        const char *name;
        const char *script;
        std::string input;
        bool inputIsDir;
        bool statusInOutFile;
        const char *message;
    } rows[] = {
        {"disk full", "exec \"$0\" <\"$1\" >/dev/full 2>\"$3\"", "a_b\n", false, false,
         "scorbel: cannot write standard output: No space left on device\n"},
        {"disk full, large output", "exec \"$0\" <\"$1\" >/dev/full 2>\"$3\"", big, false, false,
         "scorbel: cannot write standard output: No space left on device\n"},
        {"standard output closed", "exec \"$0\" <\"$1\" >&- 2>\"$3\"", "a_b\n", false, false,
         "scorbel: cannot write standard output: Bad file descriptor\n"},
        {"pipe without a reader", "{ \"$0\" <\"$1\" 2>\"$3\"; echo $? >\"$2\"; } | true", big, false,
         true, "scorbel: cannot write standard output: Broken pipe\n"},
        {"input is a directory", kToFiles, "", true, false,
         "scorbel: cannot read standard input: Is a directory\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Outcome run = runScorbel(dir, r.script, r.input, r.inputIsDir ? dir.path() : "");
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
        if (r.statusInOutFile)
            EXPECT_EQ(run.out, "1\n");
        else
            EXPECT_EQ(WEXITSTATUS(run.status), 1);
        EXPECT_EQ(run.err, r.message);
    }
}

}  // namespace
