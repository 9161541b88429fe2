/*
 * silent_host.cpp: tests that need a host that never answers, or a name
 * server that never answers, run on a host of their own
 * (tests/support/in_silent_host.sh), in a child of the test binary.
 */
#include "quoral_test.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qtest {

const char *silentHost()
{
    const char *host = getenv("QUORAL_TEST_SILENT_HOST");
    return host && *host ? host : nullptr;
}

bool silentResolver()
{
    const char *on = getenv("QUORAL_TEST_SILENT_RESOLVER");
    return silentHost() && on && *on == '1';
}

void rerunOnSilentHost(bool resolver)
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::vector<std::string> args = {self, std::string("--gtest_filter=") + test->test_suite_name() + "." +
                                               test->name()};
    if (resolver)
        args.insert(args.begin(), "--silent-resolver");
    Program child(std::string(QUORAL_SOURCE_DIR) + "/tests/support/in_silent_host.sh", args, "", {}, true);
    std::string output = child.readAll(std::chrono::minutes(4));
    int status = child.wait(std::chrono::minutes(1));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private network namespace with a veth pair" << (resolver ? " and a name server of its own" : "")
                     << " can be made here (unshare -rn" << (resolver ? "m" : "") << ")";
    /* The child passed its one test and skipped nothing.  (The failure
     * message must not itself hold GoogleTest's skip mark: CTest would take
     * the failure for a skip.) */
    bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    bool passed = output.find("[  PASSED  ] 1 test") != std::string::npos;
    bool skipped = output.find(std::string("[  SKIP") + "PED ]") != std::string::npos;
    EXPECT_TRUE(exited && passed && !skipped) << "the test on a host of its own failed:\n" << output;
}

}  // namespace qtest
