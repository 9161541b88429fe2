/*
 * Activation and deactivation, contexts, the fault hook and options.  Each
 * case that activates or deactivates runs in a child process of its own.
 */
#include "io_support.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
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
    /* A sanitizer may start a helper thread of its own with the process's
     * first thread: let it do so before counting. */
    std::thread([] {}).join();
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
    if (plait_fd_handle_events(PL_FD_WAIT_THEN_DRAIN, &handled) != 0 || handled != 0)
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

[[noreturn]] void activateWithoutDescriptors()
{
    /* The Globus library loads what it needs first; then no descriptor is
     * left for the wake-up pipe. */
    plait_threads_init();
    globus_module_activate(GLOBUS_COMMON_MODULE);
    int lowest_free = dup(0);
    close(lowest_free);
    struct rlimit none;
    none.rlim_cur = none.rlim_max = (rlim_t)lowest_free;
    setrlimit(RLIMIT_NOFILE, &none);
    _exit(plait_i_activate() != 0 ? 0 : 1);
}

TEST(Activation, FailedStepMakesActivationFail)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(activateWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

/* Handler of the end-to-end case: records the context it runs in. */
std::atomic<plait_context_t *> seen_context{nullptr};
std::atomic<int> seen_value{0};
void contextHandler(struct plait_endpoint_s *, plait_buffer_t *buffer, int)
{
    seen_context = _pl_context_current();
    int v = 0;
    plait_get_int(buffer, &v, 1);
    seen_value = v;
}

/* Sends one int to the endpoint's handler 0; the send's answer. */
int sendInt(struct plait_endpoint_s *to, int v)
{
    struct plait_startpoint_s sp;
    plait_startpoint_bind(&sp, to);
    plait_buffer_t buffer;
    plait_buffer_init(&buffer, plait_sizeof_int(1), 0);
    plait_put_int(&buffer, &v, 1);
    int rc = plait_send_rsr(&buffer, &sp, 0, 1, 0);
    plait_startpoint_destroy(&sp);
    return rc;
}

[[noreturn]] void endToEnd()
{
    if (globus_module_activate(&plait_module) != GLOBUS_SUCCESS)
        _exit(1);
    static plait_handler_entry_t table[] = {{PLAIT_HANDLER_NON_THREADED, contextHandler}};
    plait_endpointattr_t attr;
    plait_endpointattr_init(&attr);
    plait_endpointattr_set_handler_table(&attr, table, 1);
    struct plait_endpoint_s a, b;
    if (plait_endpoint_init(&a, &attr) != 0 || plait_endpoint_init(&b, &attr) != 0)
        _exit(2);
    /* Sent from a thread without a context: the handler still runs in the
     * endpoint's. */
    int rc = -1;
    std::thread([&] { rc = sendInt(&b, 17); }).join();
    /* delivered by the runtime's in-process thread */
    iotest::eventually([] { return seen_value.load() != 0; });
    if (rc != 0 || seen_value != 17 || seen_context != b.context ||
        seen_context != _pl_initial_context)
        _exit(3);
    /* A message still queued when the runtime is deactivated is delivered
     * first. */
    if (sendInt(&a, 18) != 0)
        _exit(5);
    if (globus_module_deactivate(&plait_module) != GLOBUS_SUCCESS)
        _exit(4);
    if (seen_value != 18)
        _exit(6);
    plait_endpoint_destroy(&a);
    plait_endpoint_destroy(&b);
    _exit(0);
}

TEST(Activation, InProcessMessagesEndToEnd)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endToEnd(), ::testing::ExitedWithCode(0), "");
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
