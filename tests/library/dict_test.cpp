// The hash dictionary against a model of its 1021 chains: the same
// operations on both, and after each one the same finds, entry count,
// iteration order, list of entries and profile output, while the
// dictionary's storage moves between its sparse vector and its full table
// and takes up and drops its lookup index.
#include "capture.h"
#include "hashDict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The dictionaries below are built with this many buckets, and the model calls qorlDictBucket with
// the same count, so both put a key in the same chain.
const int kBuckets = 1021;

// The chains as the dictionary's behaviour describes them.
template <class K>
struct Model {
    // Each chain keeps its entries in the order they were first entered.
    std::vector<std::vector<std::pair<K, int *>>> chains{kBuckets};

    // A key already in its chain keeps its place and only takes the new value, answering 0; a new
    // key goes to the chain's tail, answering 1.
    int enter(const K &key, int *value)
    {
        auto &chain = chains[qorlDictBucket(key, kBuckets)];
        for (auto &e : chain)
            if (e.first == key) {
                e.second = value;
                return 0;
            }
        chain.push_back({key, value});
        return 1;
    }
    // Erasing keeps the order of the entries left behind; a missing key answers 0 and changes
    // nothing.
    int remove(const K &key)
    {
        auto &chain = chains[qorlDictBucket(key, kBuckets)];
        for (size_t i = 0; i < chain.size(); i++)
            if (chain[i].first == key) {
                chain.erase(chain.begin() + (long)i);
                return 1;
            }
        return 0;
    }
    // Bucket order, then chain order: the order that both applyToAll and buildListOfEntries must
    // follow.
    std::vector<int *> values() const
    {
        std::vector<int *> all;
        for (const auto &chain : chains)
            for (const auto &e : chain)
                all.push_back(e.second);
        return all;
    }
    // One line per non-empty bucket, with the bucket zero-padded to four digits: bucket 5 holding
    // 3 entries gives "0005: 3".
    std::string profile() const
    {
        std::string out;
        char line[32];
        for (int b = 0; b < kBuckets; b++)
            if (!chains[b].empty()) {
                snprintf(line, sizeof line, "%04d: %d\n", b, (int)chains[b].size());
                out += line;
            }
        return out;
    }
};

// Callback for applyToAll: it collects each value into the vector passed as the first extra
// argument.
template <class K>
int collectValues(K, int *value, void *a, void *, void *, void *&)
{
    static_cast<std::vector<int *> *>(a)->push_back(value);
    return 1;
}

// Everything the dictionary shows, compared with the model; probes are
// keys to look up whether present or not.
template <class K>
void expectSame(_ostrelDict<int *, K> &d, const Model<K> &m, const std::vector<K> &probes)
{
    std::vector<int *> values = m.values();
    ASSERT_EQ(d.count(), (int)values.size());
    for (const K &k : probes) {
        int *expected = nullptr;
        for (const auto &e : m.chains[qorlDictBucket(k, kBuckets)])
            if (e.first == k)
                expected = e.second;
        // found starts non-null, so a miss must write nullptr into it rather than leave it alone.
        int *found = reinterpret_cast<int *>(&d);
        ASSERT_EQ(d.find(k, found), expected ? 1 : 0);
        ASSERT_EQ(found, expected);
        // The link is never null; what it points at is the entry on a hit and null on a miss.
        auto link = d.findEntry(k);
        ASSERT_NE(link, nullptr);
        if (expected) {
            ASSERT_NE(*link, nullptr);
            ASSERT_TRUE((*link)->key == k);
        } else {
            ASSERT_EQ(*link, nullptr);
        }
    }
    std::vector<int *> seen;
    void *unused = nullptr;
    d.applyToAll(collectValues<K>, &seen, nullptr, nullptr, unused);
    ASSERT_EQ(seen, values);
    // Starting at -1 shows that buildListOfEntries writes the count; the list it returns is
    // released here with delete[].
    int n = -1;
    int **list = d.buildListOfEntries(&n);
    ASSERT_EQ(std::vector<int *>(list, list + n), values);
    delete[] list;
    qtest::CaptureFd cap(1);
    d.showHashProfile();
    ASSERT_EQ(cap.finish(), m.profile());
}

struct Op {
    bool enter;
    int key;
};

// Keys i * step + offset for i in [from, to).
std::vector<Op> run(bool enter, int from, int to, int step, int offset = 0)
{
    // For example, run(true, 0, 3, 1021, 5) gives enters of 5, 1026 and 2047.
    std::vector<Op> ops;
    for (int i = from; i < to; i++)
        ops.push_back({enter, i * step + offset});
    return ops;
}

// Joins two op sequences, so a row can describe its phases one after another.
std::vector<Op> operator+(std::vector<Op> a, const std::vector<Op> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Op> churn(unsigned seed, int count, int keys)
{
    // The fixed seed makes a row replay the same ops on every run.
    std::mt19937 random(seed);
    std::vector<Op> ops;
    for (int i = 0; i < count; i++)
        ops.push_back({random() % 3 != 0, (int)(random() % (unsigned)keys) - keys / 2});
    return ops;
}

TEST(DictStorage, MatchesTheModelAcrossItsThresholds)
{
    // The thresholds are read from the dictionary, so the rows stay in step with it.
    const int most = _ostrelDict<int *, int>::kSparseMost;
    const int index = _ostrelDict<int *, int>::kIndexFrom;
    // The first row enters keys spaced one bucket count apart, then removes keys twice as far
    // apart, so about half of its removals miss; it reaches the index without ever using the full
    // table.
    struct Row {
        const char *name;
        std::vector<Op> ops;
        bool fullOnce;     // the full table was in use at some step
        bool indexedOnce;  // so was the lookup index
        bool fullAtEnd;
    } rows[] = {
        {"one bucket, a long chain", run(true, 0, 3 * index, kBuckets, 5) + run(false, 0, 3 * index, 2 * kBuckets, 5),
         false, true, false},
        {"past the sparse limit and back", run(true, 0, most + 8, 1) + run(false, 0, most + 4, 1), true, true, false},
        {"buckets entered from the top down", run(true, -(most + 4), 0, 1) + run(false, -(most + 4), -2, 1), true,
         true, false},
        {"many keys in every bucket", run(true, 0, 4 * kBuckets, 7) + run(false, 0, 4 * kBuckets, 3), true, true,
         true},
        {"replaced values keep their place", run(true, 0, 40, 9) + run(true, 0, 40, 18) + run(false, 0, 20, 9), true,
         true, true},
        {"emptied and filled again",
         run(true, 0, 50, 1) + run(false, 0, 50, 1) + run(true, 0, 50, 1021) + run(false, 0, 50, 1021), true, true,
         false},
        {"random churn", churn(7, 3000, 200), true, true, true},
        {"random churn over few keys", churn(11, 2000, 24), false, false, false},
        {"random churn over one to three buckets", churn(13, 600, 5), false, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        _ostrelDict<int *, int> d(kBuckets);
        Model<int> m;
        // One int per op, so each enter stores a distinct address and a stale value shows up as a
        // pointer mismatch.
        std::vector<int> values(r.ops.size());
        std::vector<int> probes;
        bool full = false, indexed = false;
        for (size_t i = 0; i < r.ops.size(); i++) {
            const Op &op = r.ops[i];
            // Every key used so far is probed at each check, so removed keys are checked as misses
            // too.
            probes.push_back(op.key);
            if (op.enter)
                ASSERT_EQ(d.enter(op.key, &values[i]), m.enter(op.key, &values[i]));
            else
                ASSERT_EQ(d.remove(op.key), m.remove(op.key));
            // These record whether each state was reached at any step, not only at the end.
            full = full || d.fullTable();
            indexed = indexed || d.indexed();
            // A full comparison at every step is quadratic; every 17th and the
            // last keep it quick while crossing every threshold.
            if (i % 17 == 0 || i + 1 == r.ops.size()) {
                SCOPED_TRACE("after op " + std::to_string(i));
                // Sorting and dropping duplicates keeps each probe to one lookup.
                std::sort(probes.begin(), probes.end());
                probes.erase(std::unique(probes.begin(), probes.end()), probes.end());
                expectSame(d, m, probes);
                // A failing ASSERT inside expectSame returns only from that helper, so the test
                // has to stop here itself.
                if (testing::Test::HasFatalFailure())
                    return;
            }
        }
        EXPECT_EQ(full, r.fullOnce);
        EXPECT_EQ(indexed, r.indexedOnce);
        EXPECT_EQ(d.fullTable(), r.fullAtEnd);
    }
}

TEST(DictStorage, DigestKeysAcrossTheThresholds)
{
    // Digests that share bucket 5 (first word 5 + i * 1021) beside digests
    // spread over many buckets.
    std::vector<md5Key_c> keys;
    for (int i = 0; i < 60; i++) {
        md5Key_c k;
        // The word 5 + i * 1021 is written big-endian into the first four digest bytes, and the
        // last byte is i, so all sixty keys differ.
        unsigned w = 5u + (unsigned)i * kBuckets;
        unsigned char first[4] = {(unsigned char)(w >> 24), (unsigned char)(w >> 16), (unsigned char)(w >> 8),
                                  (unsigned char)w};
        memcpy(k.digest, first, 4);
        k.digest[15] = (unsigned char)i;
        keys.push_back(k);
    }
    for (int i = 0; i < 200; i++) {
        std::string name = "key" + std::to_string(i);
        // The other 200 keys are the digests of "key0" to "key199".
        keys.push_back(md5Key_c::of(name.data(), (unsigned)name.size()));
    }
    _ostrelDict<int *, md5Key_c> d(kBuckets);
    Model<md5Key_c> m;
    std::vector<int> values(keys.size());
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(d.enter(keys[i], &values[i]), m.enter(keys[i], &values[i]));
    // With 260 keys entered, both the full table and the index are in use.
    EXPECT_TRUE(d.fullTable());
    EXPECT_TRUE(d.indexed());
    expectSame(d, m, keys);
    // Removing the even-placed keys first and the rest afterwards checks the dictionary half full
    // before it is emptied; once empty, it has left the full table and dropped the index.
    for (size_t i = 0; i < keys.size(); i += 2)
        ASSERT_EQ(d.remove(keys[i]), m.remove(keys[i]));
    expectSame(d, m, keys);
    for (size_t i = 1; i < keys.size(); i += 2)
        ASSERT_EQ(d.remove(keys[i]), m.remove(keys[i]));
    EXPECT_FALSE(d.fullTable());
    EXPECT_FALSE(d.indexed());
    expectSame(d, m, keys);
}

}  // namespace
