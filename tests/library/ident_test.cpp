// Digests, key and broker identifiers, host names, the hash dictionary.
#include "QUORAL_zelId_c.h"
#include "QUORAL_zelKeyId_c.h"
#include "capture.h"
#include "hashDict.h"
#include "md5key.h"
#include "qorl_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Digests the input's bytes in one call; the size is cast to unsigned because that is the length
// type md5Key_c::of takes.
std::string digestText(const std::string &input)
{
    md5Key_c k = md5Key_c::of(input.data(), (unsigned)input.size());
    return k.toText();
}

TEST(Digest, Vectors)
{
    struct Row {
        const char *name;
        std::string input;
        const char *digest;
    } rows[] = {
        {"abc", "abc", "142d0f234a271aa946ed858ff3a7af3e"},
        {"empty", "", "227b7f48d21283f63bc9bbc15b44ea1a"},
        {"key name", "worlds/w1/Mo3", "a09f938ade98a393ea00fd27554c928b"},
        {"message digest", "message digest", "91127dc84f80f6c95b383f52ce0cee20"},
        {"1000 a", std::string(1000, 'a'), "5446005801ab47626aaffb0c2c39a94a"},
        {"55 bytes: one block", std::string(55, 'z'), "fdd8baa837ca85c25fb57e1d5bcaaa53"},
        {"56 bytes: two blocks", std::string(56, 'x'), "9d523a10b12182a05a61fd40cff322f6"},
        {"64 bytes", std::string(64, 'y'), "7df967a27188afcb70d1d0ec500fa964"},
    };
    // Each row is checked twice: once in one call, and then with the input split into two
    // MD5Update calls at every multiple of 7 up to its length.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(digestText(r.input), r.digest);
        // The same digest whatever the pieces the input is absorbed in.
        for (size_t cut = 0; cut <= r.input.size(); cut += 7) {
            // For the empty input only cut 0 runs, so both updates get length 0. The 55, 56 and 64
            // byte rows put the split on both sides of the point where the 0x80 pad byte and the
            // 8-byte length stop fitting in the last 64-byte block.
            MD5Context c;
            MD5Init(&c);
            MD5Update(&c, reinterpret_cast<const unsigned char *>(r.input.data()), (unsigned)cut);
            // The second update takes the rest, so together the two pieces always cover the whole
            // input.
            MD5Update(&c, reinterpret_cast<const unsigned char *>(r.input.data()) + cut,
                      (unsigned)(r.input.size() - cut));
            md5Key_c k;
            MD5Final(k.digest, &c);
            ASSERT_STREQ(k.toText(), r.digest) << "cut at " << cut;
        }
    }
}

TEST(Digest, ZeroAndEquality)
{
    // A default-built key has an all-zero digest, and its text is 32 '0' characters.
    md5Key_c zero;
    EXPECT_TRUE(zero.isZero());
    EXPECT_STREQ(zero.toText(), std::string(32, '0').c_str());
    // Two keys built from the same bytes must compare equal even after only one of them has
    // produced its text.
    md5Key_c a = md5Key_c::of("abc", 3), b = md5Key_c::of("abc", 3);
    b.toText();  // the text plays no part in equality
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == zero);
}

TEST(KeyId, FullNameAndDigest)
{
    struct Row {
        const char *name;
        const char *path;
        const char *keyName;
        const char *fullName;
    } rows[] = {
        {"path and name", "worlds/w1", "Mo3", "worlds/w1/Mo3"},
        {"path only", "a", nullptr, "a/"},
        {"name only", nullptr, "n", "n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QUORAL_zelKeyId_c id;
        id.setPath(r.path);
        id.setName(r.keyName);
        // With both parts set, the full name is the path, a '/', then the name. A path alone keeps
        // its trailing '/', and a name alone stands without one.
        ASSERT_NE(id.getFullName(), nullptr);
        EXPECT_STREQ(id.getFullName(), r.fullName);
        // The hash id is the digest of exactly the full name's bytes, with no terminating NUL.
        EXPECT_TRUE(id.getHashId() == md5Key_c::of(r.fullName, (unsigned)strlen(r.fullName)));
        QUORAL_zelKeyId_c copy(id);
        // The copy owns its own full-name buffer, so the pointers differ while the text and the
        // hash id match.
        EXPECT_NE(copy.getFullName(), id.getFullName());
        EXPECT_STREQ(copy.getFullName(), r.fullName);
        EXPECT_TRUE(copy.getHashId() == id.getHashId());
    }

    QUORAL_zelKeyId_c fresh;
    // Before either setter runs there is no full name at all, not an empty string.
    EXPECT_EQ(fresh.getFullName(), nullptr);
    EXPECT_TRUE(fresh.getHashId().isZero());

    // Clearing both leaves no digest that could name the earlier key.
    QUORAL_zelKeyId_c cleared;
    // The full name becomes "" here, yet the hash stays zero and is not the nonzero digest of the
    // empty row above.
    cleared.setName("n");
    cleared.setName(nullptr);
    EXPECT_STREQ(cleared.getFullName(), "");
    EXPECT_TRUE(cleared.getHashId().isZero());
}

TEST(BrokerId, Url)
{
    QUORAL_zelId_c id;
    // A new broker id starts at port 10000, and that port shows in the URL until setPort changes
    // it.
    EXPECT_EQ(id.getPort(), 10000);
    id.setAddress("nosuchhost.invalid");
    EXPECT_STREQ(id.getPlaitURL(), "x-plait://nosuchhost.invalid:10000/");
    id.setPort(9761);
    EXPECT_STREQ(id.getPlaitURL(), "x-plait://nosuchhost.invalid:9761/");
    // A null address is ignored, so the earlier host stays.
    id.setAddress(nullptr);
    EXPECT_STREQ(id.getAddress(), "nosuchhost.invalid");
    // A 300-character host is cut to 255 characters, and the whole URL is then held to 255
    // characters as well.
    id.setAddress(std::string(300, 'h').c_str());
    EXPECT_EQ(strlen(id.getAddress()), 255u);
    EXPECT_EQ(strlen(id.getPlaitURL()), 255u);

    // A host whose reverse lookup gives another official name.
    char expected[256];
    // The expected text is built with the same expansion setAddress applies, so the test follows
    // whatever name this machine's resolver gives.
    qorlExpandName("127.0.0.1", expected, sizeof expected);
    id.setAddress("127.0.0.1");
    id.setPort(10000);
    EXPECT_EQ(std::string(id.getPlaitURL()), "x-plait://" + std::string(expected) + ":10000/");
    EXPECT_STRNE(expected, "127.0.0.1") << "no reverse entry for 127.0.0.1 on this host";
}

TEST(HostNames, Lookups)
{
    char out[16];
    // An unresolvable name returns 0 and fills the 16-byte buffer with a placeholder. A dotted
    // quad needs at most 15 characters plus the NUL.
    EXPECT_EQ(qorlHostnameToIP("nosuchhost.invalid", out), 0);
    EXPECT_STREQ(out, "?.?.?.?");
    EXPECT_EQ(qorlHostnameToIP("127.0.0.1", out), 1);
    EXPECT_STREQ(out, "127.0.0.1");

    char small[5];
    // With a 5-byte buffer the unresolved name is cut to 4 characters plus the NUL.
    qorlExpandName("nosuchhost.invalid", small, sizeof small);
    EXPECT_STREQ(small, "nosu");
    char name[256];
    qorlGetHostname(name, sizeof name);
    EXPECT_GT(strlen(name), 0u);
}

// ---- the hash dictionary ----

TEST(Dict, Buckets)
{
    struct Row {
        const char *name;
        int bucket;
        int expected;
    } rows[] = {
        {"int 5", qorlDictBucket(5, 1021), 5},
        {"int 1026", qorlDictBucket(1026, 1021), 5},
        {"int -7", qorlDictBucket(-7, 1021), 7},
        {"int most negative", qorlDictBucket((int)0x80000000u, 1021), 54},
        {"unsigned 4294967295", qorlDictBucket(4294967295ul, 1021), 107},
    };
    // The bucket is the key's magnitude modulo the table size. For example 1026 % 1021 = 5, |-7| =
    // 7, 2147483648 % 1021 = 54 and 4294967295 % 1021 = 107.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.bucket, r.expected);
    }
    struct DigestRow {
        const char *name;
        unsigned char first[4];
        int expected;
    } drows[] = {
        {"80 00 00 00", {0x80, 0, 0, 0}, 54},
        {"ff ff ff ff", {0xff, 0xff, 0xff, 0xff}, 1},
        {"00 00 04 02", {0, 0, 4, 2}, 5},
    };
    for (const DigestRow &r : drows) {
        SCOPED_TRACE(r.name);
        md5Key_c k;
        // Only the first four digest bytes pick the bucket, read most significant first as a
        // signed int. So 80 00 00 00 is 2147483648 and gives 54, ff ff ff ff is -1 and gives 1,
        // and 00 00 04 02 is 1026 and gives 5.
        memcpy(k.digest, r.first, 4);
        EXPECT_EQ(qorlDictBucket(k, 1021), r.expected);
    }
}

// Records each visited key in the vector passed as the first user pointer. A nonzero return
// continues the walk.
int collect(int key, int *value, void *a, void *, void *, void *&)
{
    auto *seen = static_cast<std::vector<int> *>(a);
    seen->push_back(key);
    return *value != 0;  // a value of 0 stops the walk
}

TEST(Dict, EnterFindRemoveAndOrder)
{
    // The element type is int *, so the table stores the callers' pointers, and 1021 is the bucket
    // count.
    _ostrelDict<int *, int> d(1021);
    int v1 = 1, v2 = 2, v3 = 3, stop = 0;
    EXPECT_EQ(d.enter(1026, &v1), 1);
    EXPECT_EQ(d.enter(5, &v2), 1);
    EXPECT_EQ(d.enter(3, &v3), 1);
    // enter returns 1 for a new key and 0 when it overwrites the value of a key already present.
    // The count stays 3.
    EXPECT_EQ(d.enter(1026, &v3), 0);  // replaced in place
    EXPECT_EQ(d.count(), 3);
    // found is preset to a wrong value so the test proves find overwrites it.
    int *found = &v1;
    EXPECT_EQ(d.find(1026, found), 1);
    EXPECT_EQ(found, &v3);

    std::vector<int> seen;
    void *unused = nullptr;
    d.applyToAll(collect, &seen, nullptr, nullptr, unused);
    // 1026 and 5 both hash to bucket 5 and 3 to bucket 3. Buckets are visited in ascending order,
    // and within a bucket in the order entered.
    EXPECT_EQ(seen, (std::vector<int>{3, 1026, 5}));  // bucket 3, then bucket 5 in entry order

    int n = 0;
    // The list holds values, not keys, in walk order: key 3 then 1026, both &v3, then key 5's &v2.
    // The caller frees it with delete[].
    int **list = d.buildListOfEntries(&n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(list[0], &v3);
    EXPECT_EQ(list[1], &v3);
    EXPECT_EQ(list[2], &v2);
    delete[] list;

    {
        qtest::CaptureFd cap(1);
        // The profile prints one "bucket: count" line for each nonempty bucket only, the bucket
        // padded to four digits.
        d.showHashProfile();
        EXPECT_EQ(cap.finish(), "0003: 1\n0005: 2\n");
    }

    // Removing 1026, which was entered first in bucket 5, must leave key 5 in that bucket still
    // findable.
    EXPECT_EQ(d.remove(1026), 1);
    EXPECT_EQ(d.find(5, found), 1);
    EXPECT_EQ(found, &v2);
    EXPECT_EQ(d.remove(1026), 0);
    // A failed find sets the output to nullptr rather than leaving it as it was.
    EXPECT_EQ(d.find(1026, found), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(d.count(), 2);

    // A callback answering 0 on the second entry ends the walk there.
    d.enter(7, &stop);
    // Key 7 maps to the value 0 (stop), so collect returns 0 after recording 7, and key 9 in a
    // later bucket is never reached.
    d.enter(9, &v1);
    seen.clear();
    d.applyToAll(collect, &seen, nullptr, nullptr, unused);
    EXPECT_EQ(seen, (std::vector<int>{3, 5, 7}));
}

TEST(Dict, Empty)
{
    _ostrelDict<int *, unsigned long> d(1021);
    int n = 5;
    // An empty table returns nullptr and sets the count to 0, overwriting the caller's 5.
    EXPECT_EQ(d.buildListOfEntries(&n), nullptr);
    EXPECT_EQ(n, 0);
    qtest::CaptureFd cap(1);
    d.showHashProfile();
    EXPECT_EQ(cap.finish(), "");
}

TEST(Dict, DigestKeys)
{
    // With digest keys, the lookup compares whole digests: b differs from a and is not found.
    _ostrelDict<int *, md5Key_c> d(1021);
    int v = 1;
    md5Key_c a = md5Key_c::of("a", 1), b = md5Key_c::of("b", 1);
    d.enter(a, &v);
    int *found = nullptr;
    EXPECT_EQ(d.find(a, found), 1);
    EXPECT_EQ(d.find(b, found), 0);
}

}  // namespace
