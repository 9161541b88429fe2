/*
 * hashDict.h: _ostrelDict, the chained hash dictionary of the broker
 * library (and of the viewer objects).
 *
 * A dictionary maps keys (int, long, unsigned long or md5Key_c) to values
 * that its owner manages; it owns only its buckets and entries.  A key lies
 * in bucket |key| mod size (int and long, the most negative value counting
 * as its magnitude), key mod size (unsigned long, as unsigned 32 bits), or
 * |w| mod size for an md5Key_c whose first four digest bytes read as the
 * signed big-endian number w.  Each chain keeps its entries in the order
 * they were first entered; iteration runs bucket by bucket.
 *
 * Storage.  What the buckets are is fixed above; how they are kept is not
 * seen outside:
 *   - a dictionary with few occupied buckets keeps only those (sparse): the
 *     one head itself, or a vector of (bucket, chain) sorted by bucket; past
 *     kSparseMost occupied buckets it moves to the full table of size heads,
 *     and back once no more than kSparseBack remain occupied;
 *   - beside the chains, a dictionary of more than kIndexFrom entries keeps
 *     a lookup index: a power-of-two table of the entries by a hash of the
 *     whole key, at most four entries per slot on average, so that a lookup
 *     walks a short list however long the bucket chains grow.  It is
 *     dropped again at kIndexFrom / 2 entries.
 * An entry keeps an md5Key_c key by its 16 digest bytes (qorlDictStored).
 * Each chain is doubly linked through prev, its head's prev naming its tail,
 * so an entry is appended and unlinked without walking its chain.  An empty
 * dictionary holds no memory beside itself.
 *
 * The dictionary's operations take no lock.  Its mutex is its owner's to
 * take around operations other threads could interleave with (the owner
 * gives it a rank, qorl_lock.h).
 */
#ifndef HASHDICT_H
#define HASHDICT_H

#include "md5key.h"
#include "qorl_lock.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

/* Bucket of a key in a table of size buckets. */
inline int qorlDictBucket(int key, int size)
{
    uint32_t magnitude = key < 0 ? 0u - (uint32_t)key : (uint32_t)key;
    return (int)(magnitude % (uint32_t)size);
}

inline int qorlDictBucket(long key, int size)
{
    unsigned long magnitude = key < 0 ? 0ul - (unsigned long)key : (unsigned long)key;
    return (int)(magnitude % (unsigned long)size);
}

inline int qorlDictBucket(unsigned long key, int size)
{
    return (int)((uint32_t)key % (uint32_t)size);
}

inline int qorlDictBucket(const md5Digest_c &key, int size)
{
    uint32_t w = ((uint32_t)key.digest[0] << 24) | ((uint32_t)key.digest[1] << 16) |
                 ((uint32_t)key.digest[2] << 8) | (uint32_t)key.digest[3];
    uint32_t magnitude = (w & 0x80000000u) ? 0u - w : w;
    return (int)(magnitude % (uint32_t)size);
}

inline int qorlDictBucket(const md5Key_c &key, int size)
{
    return qorlDictBucket(md5Digest_c(key), size);
}

/* Hash of a whole key for the lookup index (equal keys, equal hashes). */
inline uint64_t qorlDictMix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

inline uint64_t qorlDictHash(int key) { return qorlDictMix((uint32_t)key); }
inline uint64_t qorlDictHash(long key) { return qorlDictMix((unsigned long)key); }
inline uint64_t qorlDictHash(unsigned long key) { return qorlDictMix(key); }

inline uint64_t qorlDictHash(const md5Digest_c &key)
{
    uint64_t w[2];
    memcpy(w, key.digest, sizeof w);
    return qorlDictMix(w[0] ^ qorlDictMix(w[1]));
}

inline uint64_t qorlDictHash(const md5Key_c &key) { return qorlDictHash(md5Digest_c(key)); }

/* How an entry keeps its key: as it is, but an md5Key_c by its 16 digest
 * bytes (the key handed to applyToAll is made from them, its text empty). */
template <class K>
struct qorlDictStored {
    typedef K type;
};
template <>
struct qorlDictStored<md5Key_c> {
    typedef md5Digest_c type;
};

template <class V, class K>
struct _ostrelDictEntry {
    typename qorlDictStored<K>::type key;
    V value;
    _ostrelDictEntry *next;
    /* The dictionary's own links: the entry before this one in its chain
     * (the chain's tail for its head), and the next entry of the same
     * lookup-index slot. */
    _ostrelDictEntry *prev;
    _ostrelDictEntry *indexNext;
};

template <class V, class K>
class _ostrelDict {
public:
    typedef _ostrelDictEntry<V, K> entry_t;
    typedef int (*applyFn_t)(K key, V value, void *a, void *b, void *c, void *&d);

    /* Occupied buckets up to which the sparse form is kept, and at which a
     * full table goes back to it. */
    static constexpr int kSparseMost = 32;
    static constexpr int kSparseBack = 8;
    /* Entries beyond which the lookup index is kept (its first size). */
    static constexpr int kIndexBits = 5;
    static constexpr int kIndexFrom = 1 << kIndexBits;

    explicit _ostrelDict(int size, int rank = QORL_RANK_UNUSED, const char *name = "dictionary")
        : count_(0), size_(size > 0 ? size : 1), occupied_(0), full_(0), indexBits_(0), index_(nullptr)
    {
        heads_.single = nullptr;
        qorl_mutex_init(&mutex, rank, name);
    }

    ~_ostrelDict()
    {
        for (entry_t *head = first(); head;) {
            entry_t *nextHead = headAfter(bucketOf(head));
            while (head) {
                entry_t *next = head->next;
                delete head;
                head = next;
            }
            head = nextHead;
        }
        if (full_)
            delete[] heads_.table;
        else if (occupied_ > 1)
            delete[] heads_.vector;
        delete[] index_;
        qorl_mutex_destroy(&mutex);
    }

    _ostrelDict(const _ostrelDict &) = delete;
    _ostrelDict &operator=(const _ostrelDict &) = delete;

    /* Always true: buckets are allocated as entries come (kept for the
     * owners that check it). */
    bool usable() const { return true; }
    int count() const { return count_; }
    int bucketCount() const { return size_; }
    /* Whether the full table of heads is in use (else the sparse form),
     * and whether the lookup index is. */
    bool fullTable() const { return full_ != 0; }
    bool indexed() const { return index_ != nullptr; }

    /* Replaces the value of a present key (0) or appends a new entry (1);
     * -1 when the entry cannot be allocated (nothing changes). */
    int enter(K key, V value)
    {
        int bucket = qorlDictBucket(key, size_);
        if (entry_t *e = lookup(key, bucket)) {
            e->value = value;
            return 0;
        }
        entry_t *e = new (std::nothrow) entry_t{key, value, nullptr, nullptr, nullptr};
        if (!e)
            return -1;
        if (!append(e, bucket)) {
            delete e;
            return -1;
        }
        count_++;
        if (index_)
            indexInsert(e);
        resizeIndex();
        return 1;
    }

    int find(K key, V &value) const
    {
        if (entry_t *e = lookup(key, qorlDictBucket(key, size_))) {
            value = e->value;
            return 1;
        }
        value = nullptr;
        return 0;
    }

    int remove(K key)
    {
        int bucket = qorlDictBucket(key, size_);
        entry_t *e = lookup(key, bucket);
        if (!e)
            return 0;
        if (index_)
            indexRemove(e);
        unlink(e, bucket);
        delete e;
        count_--;
        resizeIndex();
        return 1;
    }

    /* The link that points at key's entry (its bucket's head or the next
     * field of the entry before it), or a null link when the key is absent.
     * Only the dictionary writes through it. */
    entry_t *const *findEntry(K key) const
    {
        static entry_t *const noLink = nullptr;
        int bucket = qorlDictBucket(key, size_);
        entry_t *e = lookup(key, bucket);
        if (!e)
            return &noLink;
        entry_t *const *head = headAt(bucket);
        return e == *head ? head : &e->prev->next;
    }

    /* Calls fn on every entry in order until a call returns 0.  fn must not
     * enter or remove entries of this dictionary. */
    void applyToAll(applyFn_t fn, void *a, void *b, void *c, void *&d)
    {
        for (entry_t *e = first(); e; e = following(e))
            if (fn(e->key, e->value, a, b, c, d) == 0)
                return;
    }

    /* A new array of every value in iteration order (the caller deletes it
     * with delete[]); null with *n = 0 when empty or out of memory. */
    V *buildListOfEntries(int *n)
    {
        *n = 0;
        if (count_ == 0)
            return nullptr;
        V *list = new (std::nothrow) V[count_];
        if (!list)
            return nullptr;
        int k = 0;
        for (entry_t *e = first(); e; e = following(e))
            list[k++] = e->value;
        *n = k;
        return list;
    }

    void showHashProfile()
    {
        for (entry_t *head = first(); head;) {
            int bucket = bucketOf(head);
            int n = 0;
            for (entry_t *e = head; e; e = e->next)
                n++;
            printf("%04d: %d\n", bucket, n);
            head = headAfter(bucket);
        }
        fflush(stdout);
    }

    /* The owner's lock (see qorl_lock.h for its rank). */
    qorl_mutex_t mutex;

private:
    struct sparse_t {
        int bucket;
        entry_t *head;
    };

    /* The heads of the occupied buckets, by form:
     *   full_               table: size_ heads, null for an empty bucket;
     *   else occupied_ 0    nothing;
     *   else occupied_ 1    single: the one head;
     *   else                vector: the occupied buckets sorted by bucket,
     *                       room for the next power of two of occupied_ at
     *                       least. */
    union heads_t {
        entry_t **table;
        sparse_t *vector;
        entry_t *single;
    };

    int bucketOf(const entry_t *e) const { return qorlDictBucket(e->key, size_); }

    /* key's entry, or null; bucket is key's bucket. */
    entry_t *lookup(const K &whole, int bucket) const
    {
        const typename qorlDictStored<K>::type key(whole);
        if (index_) {
            for (entry_t *e = index_[indexSlot(key)]; e; e = e->indexNext)
                if (e->key == key)
                    return e;
            return nullptr;
        }
        entry_t *const *head = headAt(bucket);
        for (entry_t *e = head ? *head : nullptr; e; e = e->next)
            if (e->key == key)
                return e;
        return nullptr;
    }

    /* In the vector form: the place of bucket, or of the first bucket
     * above it. */
    int vectorAt(int bucket) const
    {
        int lo = 0, hi = occupied_;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (heads_.vector[mid].bucket < bucket)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    /* The head of bucket's chain; null when the sparse form has none. */
    entry_t *const *headAt(int bucket) const
    {
        if (full_)
            return &heads_.table[bucket];
        if (occupied_ == 1)
            return bucketOf(heads_.single) == bucket ? &heads_.single : nullptr;
        if (occupied_ == 0)
            return nullptr;
        int at = vectorAt(bucket);
        return at < occupied_ && heads_.vector[at].bucket == bucket ? &heads_.vector[at].head : nullptr;
    }

    /* The head of the first occupied bucket above bucket, or null. */
    entry_t *headAfter(int bucket) const
    {
        if (full_) {
            for (int i = bucket + 1; i < size_; i++)
                if (heads_.table[i])
                    return heads_.table[i];
            return nullptr;
        }
        if (occupied_ == 1)
            return bucketOf(heads_.single) > bucket ? heads_.single : nullptr;
        if (occupied_ == 0)
            return nullptr;
        int at = vectorAt(bucket + 1);
        return at < occupied_ ? heads_.vector[at].head : nullptr;
    }

    /* The first entry in iteration order, and the one after e. */
    entry_t *first() const { return headAfter(-1); }
    entry_t *following(const entry_t *e) const { return e->next ? e->next : headAfter(bucketOf(e)); }

    /* Puts e at the end of bucket's chain; false (nothing changed) when a
     * newly occupied bucket finds no memory for its place. */
    bool append(entry_t *e, int bucket)
    {
        entry_t *const *head = headAt(bucket);
        if (head && *head) {
            entry_t *tail = (*head)->prev;
            tail->next = e;
            e->prev = tail;
            (*head)->prev = e;
            return true;
        }
        e->prev = e;
        return addBucket(bucket, e);
    }

    /* A newly occupied bucket with head e. */
    bool addBucket(int bucket, entry_t *e)
    {
        if (!full_ && occupied_ == kSparseMost)
            toFullTable();
        if (full_) {
            heads_.table[bucket] = e;
        } else if (occupied_ == 0) {
            heads_.single = e;
        } else {
            /* Room for one more: the vector doubles at each power of two. */
            bool grow = (occupied_ & (occupied_ - 1)) == 0;
            sparse_t *vector = occupied_ == 1 ? nullptr : heads_.vector;
            if (grow) {
                sparse_t *grown = new (std::nothrow) sparse_t[2 * occupied_];
                if (!grown)
                    return false;
                if (occupied_ == 1)
                    grown[0] = sparse_t{bucketOf(heads_.single), heads_.single};
                else
                    memcpy(grown, vector, sizeof(sparse_t) * (size_t)occupied_);
                delete[] vector;
                heads_.vector = grown;
            }
            int at = vectorAt(bucket);
            memmove(&heads_.vector[at + 1], &heads_.vector[at], sizeof(sparse_t) * (size_t)(occupied_ - at));
            heads_.vector[at] = sparse_t{bucket, e};
        }
        occupied_++;
        return true;
    }

    /* Takes e out of bucket's chain; a bucket left empty gives up its place. */
    void unlink(entry_t *e, int bucket)
    {
        /* e is listed, so its bucket has a head. */
        entry_t **head = const_cast<entry_t **>(headAt(bucket));
        if (e != *head) {
            e->prev->next = e->next;
            if (e->next)
                e->next->prev = e->prev;
            else
                (*head)->prev = e->prev;
        } else if (e->next) {
            e->next->prev = e->prev;
            *head = e->next;
        } else {
            *head = nullptr;
            dropBucket(bucket);
        }
    }

    /* bucket's chain has become empty. */
    void dropBucket(int bucket)
    {
        if (full_) {
            occupied_--;
            if (occupied_ <= kSparseBack)
                toSparse();
            return;
        }
        if (occupied_ == 1) {
            occupied_ = 0;
            return;
        }
        int at = vectorAt(bucket);
        sparse_t *vector = heads_.vector;
        memmove(&vector[at], &vector[at + 1], sizeof(sparse_t) * (size_t)(occupied_ - at - 1));
        occupied_--;
        if (occupied_ == 1) {
            heads_.single = vector[0].head;
            delete[] vector;
        }
    }

    /* From the vector form to the full table; without memory for it the
     * vector stays (and grows past kSparseMost). */
    void toFullTable()
    {
        entry_t **table = new (std::nothrow) entry_t *[size_]();
        if (!table)
            return;
        for (int i = 0; i < occupied_; i++)
            table[heads_.vector[i].bucket] = heads_.vector[i].head;
        delete[] heads_.vector;
        heads_.table = table;
        full_ = 1;
    }

    /* From the full table to the sparse form; without memory for it the
     * table stays. */
    void toSparse()
    {
        entry_t **table = heads_.table;
        if (occupied_ <= 1) {
            entry_t *single = nullptr;
            for (int i = 0; i < size_ && !single; i++)
                single = table[i];
            heads_.single = single;
        } else {
            int room = 2;
            while (room < occupied_)
                room *= 2;
            sparse_t *vector = new (std::nothrow) sparse_t[room];
            if (!vector)
                return;
            int k = 0;
            for (int i = 0; i < size_; i++)
                if (table[i])
                    vector[k++] = sparse_t{i, table[i]};
            heads_.vector = vector;
        }
        delete[] table;
        full_ = 0;
    }

    size_t indexSlot(const typename qorlDictStored<K>::type &key) const
    {
        return (size_t)(qorlDictHash(key) & (((uint64_t)1 << indexBits_) - 1));
    }

    void indexInsert(entry_t *e)
    {
        entry_t **slot = &index_[indexSlot(e->key)];
        e->indexNext = *slot;
        *slot = e;
    }

    void indexRemove(entry_t *e)
    {
        entry_t **slot = &index_[indexSlot(e->key)];
        while (*slot != e)
            slot = &(*slot)->indexNext;
        *slot = e->indexNext;
    }

    /* Above kIndexFrom entries keeps the index between one and four
     * entries per slot; drops it at kIndexFrom / 2 entries.  Without memory
     * for a new index the old one (or the chains) stays in use. */
    void resizeIndex()
    {
        if (!index_ && count_ <= kIndexFrom)
            return;
        if (index_ && count_ <= kIndexFrom / 2) {
            delete[] index_;
            index_ = nullptr;
            indexBits_ = 0;
            return;
        }
        int bits = indexBits_;
        if (!index_) {
            bits = kIndexBits;
        } else {
            size_t slots = (size_t)1 << indexBits_;
            if ((size_t)count_ > 4 * slots)
                bits++;
            else if ((size_t)count_ < slots && bits > kIndexBits)
                bits--;
        }
        if (index_ && bits == indexBits_)
            return;
        entry_t **index = new (std::nothrow) entry_t *[(size_t)1 << bits]();
        if (!index)
            return;
        delete[] index_;
        index_ = index;
        indexBits_ = (unsigned char)bits;
        for (entry_t *e = first(); e; e = following(e))
            indexInsert(e);
    }

    int count_;
    int size_;
    int occupied_;              /* buckets with at least one entry */
    unsigned char full_;        /* 1: heads_.table */
    unsigned char indexBits_;   /* the index has 2^indexBits_ slots */
    heads_t heads_;
    entry_t **index_;           /* the lookup index, or null */
};

/* ---- dictionaries of counted values (ref() and release()) ----------------
 * The dictionary holds one reference on each value it lists.  lock non-zero:
 * the dictionary's mutex is taken here; 0: the caller holds it. */

/* key's value when pass(value) holds, with a reference of the caller's;
 * else null. */
template <class V, class K, class P>
V *qorlDictFindRef(_ostrelDict<V *, K> *dict, const K &key, int lock, P pass)
{
    if (!dict)
        return nullptr;
    qorlLockIf guard(&dict->mutex, lock);
    V *found = nullptr;
    if (!dict->find(key, found) || !found || !pass(found))
        return nullptr;
    found->ref();
    return found;
}

/* Unlists key's value and answers it with the dictionary's reference, now
 * the caller's; null when absent. */
template <class V, class K>
V *qorlDictTake(_ostrelDict<V *, K> *dict, const K &key, int lock)
{
    if (!dict)
        return nullptr;
    qorlLockIf guard(&dict->mutex, lock);
    V *found = nullptr;
    if (!dict->find(key, found) || !found)
        return nullptr;
    dict->remove(key);
    return found;
}

/* Every value, each with a reference of the caller's, under the dictionary's
 * mutex (give them back with qorlReleaseList); null with *n = 0 when none. */
template <class V, class K>
V **qorlDictListRefs(_ostrelDict<V *, K> *dict, int *n)
{
    *n = 0;
    if (!dict)
        return nullptr;
    qorlLockGuard guard(&dict->mutex);
    V **list = dict->buildListOfEntries(n);
    for (int i = 0; i < *n; i++)
        list[i]->ref();
    return list;
}

/* Releases each of the n values and deletes the array. */
template <class V>
void qorlReleaseList(V **list, int n)
{
    for (int i = 0; i < n; i++)
        list[i]->release();
    delete[] list;
}

#endif
