/*
 * replay_main.cpp: main() of a fuzz target built without libFuzzer.  Runs
 * the target once over every file named, and every file of every directory
 * named; options (arguments beginning with '-') are ignored, so the replay
 * takes the same command line as a libFuzzer run with -runs=0.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool runFile(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), data.size());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int failures = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.empty() || arg[0] == '-')
            continue;
        struct stat st;
        if (stat(arg.c_str(), &st) != 0) {
            fprintf(stderr, "no such input %s\n", arg.c_str());
            failures++;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            failures += !runFile(arg);
            continue;
        }
        std::vector<std::string> names;
        if (DIR *d = opendir(arg.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (e->d_name[0] != '.')
                    names.push_back(arg + "/" + e->d_name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names)
            failures += !runFile(name);
    }
    return failures ? 1 : 0;
}
