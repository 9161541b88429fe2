// Handing freed memory back: the library's counts ask the runtime's trimmer
// thread, so the thread that frees (often under a key's or the store's
// lock) never walks the heaps itself.
#include "qorl_process.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex g_trimsMutex;
std::vector<pthread_t> g_trims; /* the threads that handed memory back */

std::vector<pthread_t> trims()
{
    std::lock_guard<std::mutex> guard(g_trimsMutex);
    return g_trims;
}

bool trimmedWithin(size_t before, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (trims().size() == before) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

/* Seen here first, then passed on: which thread hands memory back. */
extern "C" int malloc_trim(size_t pad)
{
    {
        std::lock_guard<std::mutex> guard(g_trimsMutex);
        g_trims.push_back(pthread_self());
    }
    using trim_t = int (*)(size_t);
    static trim_t next = reinterpret_cast<trim_t>(dlsym(RTLD_NEXT, "malloc_trim"));
    return next ? next(pad) : 0;
}

namespace {

TEST(HandingBack, AHalvedCountIsHandedBackByTheTrimmerNotTheFreeingThread)
{
    struct Row {
        const char *name;
        bool batched;
    } rows[] = {{"freed one by one", false}, {"freed in a batch", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        qorlTrimCount count(64);
        for (int i = 0; i < 128; i++)
            count.made();
        size_t before = trims().size();
        {
            std::unique_ptr<qorlTrimBatch> batch(row.batched ? new qorlTrimBatch : nullptr);
            for (int i = 0; i < 63; i++)
                count.gone();
            EXPECT_FALSE(trimmedWithin(before, std::chrono::milliseconds(1500))) << "before the count halved";
            count.gone(); /* 64 of 128 left */
        }
        ASSERT_TRUE(trimmedWithin(before, std::chrono::seconds(10)));
        for (pthread_t t : trims())
            EXPECT_FALSE(pthread_equal(t, pthread_self())) << "handed back on the freeing thread";
    }
}

TEST(HandingBack, SmallCountsNeverAsk)
{
    qorlTrimCount count(64);
    for (int i = 0; i < 63; i++)
        count.made();
    size_t before = trims().size();
    for (int i = 0; i < 63; i++)
        count.gone();
    EXPECT_FALSE(trimmedWithin(before, std::chrono::milliseconds(1500)));
}

}  // namespace
