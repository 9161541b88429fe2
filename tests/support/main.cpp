#include "plait_lockrank.h"
#include "plait_threads.h"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    /* The tests check lock ranks (a violation aborts); nothing else does. */
    plait_lockrank_check_on();
    if (plait_threads_init() != 0)
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
