/*
 * Loading a key from the on-disk store: the key's files (meta file, data
 * file and what an interrupted commit leaves: temporary meta and data,
 * saved meta and data) are written from the input, then the store loads
 * the key, running its recovery and its meta file parser.
 *
 * Input: one byte whose low six bits say which of the six files exist (in
 * that order), then their contents separated by "@@\n".
 *
 * Checks: no temporary file is left; a loaded value is the data file's
 * first bytes as many as the meta file's header says; a complete,
 * consistent key is never overwritten by a temporary meta file that does
 * not match the data file.
 */
#include "fuzz_support.h"
#include "keytool_md5_hashtable_treedir.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

enum { META, DATA, TMP_META, TMP_DATA, SAVE_META, SAVE_DATA, N_FILES };
const char *const kSuffix[N_FILES] = {"._meta", "", "._meta_", "_", "._savemeta", "._save"};

bool readAll(const std::string &path, fuzz::Bytes *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    plait_byte_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* The size a meta file's header gives, or -1 when it is not a complete
 * meta file (header of four numbers, a blank, as many meta bytes as it
 * says). */
long headerSize(const fuzz::Bytes &meta)
{
    std::string text(meta.begin(), meta.end());
    int size = -1, metaSize = -1, used = 0;
    double stamp, aux;
    if (sscanf(text.c_str(), "%d %lf %lf %d%n", &size, &stamp, &aux, &metaSize, &used) != 4 ||
        size < 0 || metaSize < 0 || (size_t)used >= text.size() || !isspace((unsigned char)text[used]))
        return -1;
    if (text.size() - (size_t)used - 1 < (size_t)metaSize)
        return -1;
    return size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *quiet = freopen("/dev/null", "w", stdout); /* the store's loading lines */
    (void)quiet;
    if (size < 1)
        return 0;
    qtest::TempDir dir;
    std::string file[N_FILES];
    for (int i = 0; i < N_FILES; i++)
        file[i] = dir.file(std::string("k") + kSuffix[i]);
    std::vector<fuzz::Bytes> pieces = fuzz::split(data + 1, size - 1, "@@\n", N_FILES);
    size_t next = 0;
    fuzz::Bytes before[N_FILES];
    bool present[N_FILES] = {};
    for (int i = 0; i < N_FILES; i++) {
        if (!(data[0] & (1 << i)))
            continue;
        if (next < pieces.size())
            before[i] = pieces[next++];
        present[i] = true;
        fuzz::check(fuzz::writeFile(file[i], before[i].data(), before[i].size()), "key file");
    }
    long soundSize = present[META] && present[DATA] ? headerSize(before[META]) : -1;
    bool sound = soundSize >= 0 && (size_t)soundSize == before[DATA].size();
    long tmpSize = present[TMP_META] ? headerSize(before[TMP_META]) : -1;
    bool tmpMatches = tmpSize >= 0 && (size_t)tmpSize == before[DATA].size();

    keyToolManager_c store(dir.path().c_str());
    keyToolManager_c::status_t status;
    std::unique_ptr<keyToolKey_c> key(store.getKey(nullptr, "k", &status));

    fuzz::check(!exists(file[TMP_META]) && !exists(file[TMP_DATA]),
                "no temporary file is left after a load");
    if (sound && present[TMP_META] && !present[TMP_DATA] && !tmpMatches) {
        fuzz::Bytes meta;
        fuzz::check(readAll(file[META], &meta) && meta == before[META],
                    "a sound key keeps its meta file");
    }
    if (key && status == keyToolManager_c::KEYTOOL_LOADED) {
        fuzz::Bytes meta, value;
        fuzz::check(readAll(file[META], &meta), "a loaded key has its meta file");
        long header = headerSize(meta);
        fuzz::check(header == key->getDataSize(), "the value has the header's size");
        if (header > 0) {
            fuzz::check(readAll(file[DATA], &value) && value.size() >= (size_t)header &&
                            memcmp(value.data(), key->getData(), (size_t)header) == 0,
                        "the value is the data file's first bytes");
        }
    }
    return 0;
}
