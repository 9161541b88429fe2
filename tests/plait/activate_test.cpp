/*
 * Activation and deactivation, contexts, the fault hook and options.  Each
 * case that activates or deactivates runs in a child process of its own.
 */
#include "io_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int threadCount()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

int answerSeven(void *arg, int code)
{
    *static_cast<int *>(arg) = code;
    return 7;
}

/* Exits with 0 when every step behaved, else with the failing step. */
[[noreturn]] void roundTrip()
{
    int before = threadCount();
    if (plait_i_deactivate() != 0)
        _exit(1);
    if (globus_module_activate(&plait_module) != GLOBUS_SUCCESS)
        _exit(2);
    if (plait_i_activate() != 1)
        _exit(3);
    int id = -5;
    if (_pl_context_current() != _pl_initial_context || plait_ids(&id) != 0 || id != 0)
        _exit(4);
    int other_id = 0;
    std::thread([&] { plait_ids(&other_id); }).join();
    if (other_id != -1)
        _exit(5);
    if (_pl_fault_detected(-2) != -1)
        _exit(6);
    int seen = 0;
    plait_enable_fault_tolerance(answerSeven, &seen);
    if (_pl_fault_detected(-2) != 7 || seen != -2)
        _exit(7);
    plait_enable_fault_tolerance(nullptr, nullptr);
    if (_pl_fault_detected(-4) != 0)
        _exit(8);
    if (plait_option_find("dbfile") != nullptr)
        _exit(9);
    char name[PL_HOSTNAME_MAX];
    if (_pl_my_hostname[0] == '\0' || _pl_hostname_get(name, sizeof name) != 0 ||
        strcmp(name, _pl_my_hostname) != 0)
        _exit(10);
    if (_pl_hostname_get(name, 2) != -1)
        _exit(11);

    if (globus_module_deactivate(&plait_module) != GLOBUS_SUCCESS)
        _exit(12);
    /* The handler thread has left: nothing runs on after deactivation. */
    if (!iotest::eventually([&] { return threadCount() <= before; }))
        _exit(13);
    int handled = 5;
    if (plait_fd_handle_events(0, &handled) != 0 || handled != 0)
        _exit(14);
    if (plait_i_deactivate() != 0)
        _exit(15);
    _exit(0);
}

TEST(Activation, RoundTripLeavesNothingRunning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(roundTrip(), ::testing::ExitedWithCode(0), "");
}

TEST(Activation, SkipPollOptionFromGlobusArgs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char *args;
        int value;
    } rows[] = {
        {"-plait_skip_poll 7", 7},
        {"-other x -plait_skip_poll -3", 1},
        {"-plait_skip_poll", 0},
        {"-other", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args);
        EXPECT_EXIT(
            {
                setenv("GLOBUS_ARGS", row.args, 1);
                iotest::activate();
                _exit(plait_l_fd_skip_poll == row.value ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
