/*
 * bench_keystore: put and commit of one key's value through the broker's
 * on-disk key store, beside a raw write, fsync and rename of the same bytes.
 *
 *   commit  the value copied into the key, then the key committed (its
 *           data and meta files written, synced and moved into place)
 *   raw     the value written to a temporary file, synced, closed and
 *           renamed over the previous file
 *
 * Both run in a fresh directory under $TMPDIR (default /tmp), which is
 * removed at the end; the numbers depend on that file system.  Times are
 * microseconds on the monotonic clock.
 */
#include "bench_common.h"
#include "keytool_md5_hashtable_treedir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using bench::Clock;

namespace {

struct SizeCase {
    size_t bytes;
    int count;
};

const SizeCase kCases[] = {
    {1024, 1000},
    {1024 * 1024, 100},
};

bench::Stats storeCommits(keyToolManager_c &store, const std::vector<char> &value, size_t bytes,
                          int count)
{
    keyToolManager_c::status_t st = keyToolManager_c::KEYTOOL_OK;
    std::string name = "value_" + bench::sizeName(bytes);
    keyToolKey_c *key;
    {
        qorlLockGuard g(&store.mutex);
        key = store.getKey("bench", name.c_str(), &st);
    }
    if (!key)
        bench::fail("no key " + name);
    std::vector<double> samples;
    samples.reserve((size_t)count);
    int warm = count / 20 > 0 ? count / 20 : 1;
    for (int i = 0; i < warm + count; i++) {
        auto start = Clock::now();
        {
            qorlLockGuard g(&store.mutex);
            if (!key->alloc((int)bytes))
                bench::fail("alloc");
            memcpy(key->getData(), value.data(), bytes);
            key->stampAuxTime();
        }
        if (!key->commit())
            bench::fail("commit of " + name);
        if (i >= warm)
            samples.push_back(bench::microsSince(start));
    }
    delete key;
    return bench::summarize(samples);
}

bench::Stats rawCommits(const std::string &dir, const std::vector<char> &value, size_t bytes,
                        int count)
{
    std::string file = dir + "/raw_" + bench::sizeName(bytes);
    std::string temporary = file + "_";
    std::vector<double> samples;
    samples.reserve((size_t)count);
    int warm = count / 20 > 0 ? count / 20 : 1;
    for (int i = 0; i < warm + count; i++) {
        auto start = Clock::now();
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0)
            bench::fail("cannot open " + temporary);
        size_t done = 0;
        while (done < bytes) {
            ssize_t n = write(fd, value.data() + done, bytes - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                bench::fail("cannot write " + temporary);
            done += (size_t)n;
        }
        if (fsync(fd) != 0 || close(fd) != 0 || rename(temporary.c_str(), file.c_str()) != 0)
            bench::fail("cannot commit " + file);
        if (i >= warm)
            samples.push_back(bench::microsSince(start));
    }
    return bench::summarize(samples);
}

}  // namespace

int main(int argc, char **argv)
{
    /* An optional argument runs only the cases whose name contains it. */
    std::string only = argc > 1 ? argv[1] : "";
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_keystore_XXXXXX";
    std::vector<char> dir_name(pattern.begin(), pattern.end());
    dir_name.push_back('\0');
    if (!mkdtemp(dir_name.data()))
        bench::fail("cannot make a directory from " + pattern);
    std::string dir = dir_name.data();
    std::string root = dir + "/db";

    std::vector<char> value(1024 * 1024);
    for (size_t i = 0; i < value.size(); i++)
        value[i] = (char)('a' + i % 26);

    printf("Key store in %s; times in microseconds\n", dir.c_str());
    printf("commit: value put into a key and the key committed (data and meta files)\n");
    printf("raw:    write, fsync, close and rename of one file of the same bytes\n\n");
    bench::latencyHeader("commit", "raw");
    {
        keyToolManager_c store(root.c_str());
        if (!store.usable())
            bench::fail("no key store at " + root);
        /* The key's directory made here keeps the store's notice of a
         * directory it makes out of the table. */
        mkdir((root + "/bench").c_str(), 0777);
        for (const SizeCase &c : kCases) {
            std::string name = "put_commit_" + bench::sizeName(c.bytes);
            if (name.find(only) == std::string::npos)
                continue;
            bench::Stats sys = storeCommits(store, value, c.bytes, c.count);
            bench::Stats base = rawCommits(dir, value, c.bytes, c.count);
            bench::latencyLine(name, sys, base);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
