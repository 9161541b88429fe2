/*
 * The resource database file parser: the input is written as the file
 * PLAIT_DBFILE names; the file module is started over it, every name of
 * the file is listed (plait_rdb_get_names) and looked up with a few
 * attributes, and the module and its cache are shut down again.
 *
 * The file format ends the process for a line of 4095 characters or more
 * and for two colons with only blanks between them in a name list; inputs
 * that could hold either (judged generously) are skipped.
 *
 * Checks: names are non-empty runs of name characters; a text that cannot
 * be a name is never found; the cache is emptied after every input.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>

namespace {

/* True when a line is too long or two colons of a name list could meet
 * (comment lines, blanks and the rest of a line after a backslash left
 * out). */
bool fatalForTheParser(const uint8_t *data, size_t size)
{
    size_t lineLength = 0;
    for (size_t i = 0; i < size; i++) {
        lineLength = data[i] == '\n' ? 0 : lineLength + 1;
        if (lineLength >= PL_RDB_LINE_SIZE - 1)
            return true;
    }
    bool lineStart = true, skipping = false, colonLast = false;
    for (size_t i = 0; i < size; i++) {
        char c = (char)data[i];
        if (c == '\n') {
            lineStart = true;
            skipping = false;
            continue;
        }
        if (lineStart && c == '#')
            skipping = true;
        lineStart = false;
        if (skipping || c == ' ' || c == '\t')
            continue;
        if (c == '\\') {
            skipping = true;
            continue;
        }
        if (c == ':' && colonLast)
            return true;
        colonLast = c == ':';
    }
    return false;
}

bool nameChar(char c)
{
    return c != ' ' && c != '\t' && c != ':' && c != '\\' && c != '\n' && c != '\0';
}

struct Files {
    qtest::TempDir dir;
    std::string db;
    plait_rdb_funcs_t *funcs;
    Files() : db(dir.file("db")), funcs((plait_rdb_funcs_t *)_pl_rdb_file_info())
    {
        setenv("PLAIT_DBFILE", db.c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        unsetenv("PLAIT_GLOBAL_DBFILE");
        /* The cache and its mutex, with no module: each input starts the
         * file module itself. */
        _pl_rdb_init(nullptr);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Files files;
    if (fatalForTheParser(data, size))
        return 0;
    fuzz::check(fuzz::writeFile(files.db, data, size), "database file");
    files.funcs->init();
    plait_list_t *names = plait_rdb_get_names(files.db.c_str());
    int looked = 0;
    for (plait_list_t *n = names; n && looked < 8; n = n->next, looked++) {
        const char *name = (const char *)n->value;
        fuzz::check(*name != '\0', "a name is not empty");
        for (const char *c = name; *c; c++)
            fuzz::check(nameChar(*c), "a name holds name characters only");
        for (const char *attribute : {"tcp_interface", "udp_interface", "a"})
            files.funcs->lookup(name, attribute);
    }
    plait_rdb_free_names(names);
    fuzz::check(files.funcs->lookup("no:such", "tcp_interface") == nullptr,
                "a text that is no name is never found");
    files.funcs->shutdown();
    _pl_rdb_shutdown();
    return 0;
}
