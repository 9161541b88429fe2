/*
 * silent_host.cpp: tests that need a host that never answers run on a host
 * of their own (tests/support/in_silent_host.sh), in a child of the test
 * binary.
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

void rerunOnSilentHost()
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    Program child(std::string(QUORAL_SOURCE_DIR) + "/tests/support/in_silent_host.sh",
                  {self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                  "", {}, true);
    std::string output = child.readAll(std::chrono::minutes(4));
    int status = child.wait(std::chrono::minutes(1));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private network namespace with a veth pair can be made here (unshare -rn)";
    /* A failure message must not quote the skip marker: CTest would take
     * the failure for a skip. */
    bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                  output.find("[  PASSED  ] 1 test") != std::string::npos &&
                  output.find(std::string("[  SKIPPED ") + "]") == std::string::npos;
    EXPECT_TRUE(passed) << output;
}

}  // namespace qtest
