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

inline int qorlDictBucket(const md5Key_c &key, int size)
{
    uint32_t w = ((uint32_t)key.digest[0] << 24) | ((uint32_t)key.digest[1] << 16) |
                 ((uint32_t)key.digest[2] << 8) | (uint32_t)key.digest[3];
    uint32_t magnitude = (w & 0x80000000u) ? 0u - w : w;
    return (int)(magnitude % (uint32_t)size);
}

template <class V, class K>
struct _ostrelDictEntry {
    K key;
    V value;
    _ostrelDictEntry *next;
};

template <class V, class K>
class _ostrelDict {
public:
    typedef _ostrelDictEntry<V, K> entry_t;
    typedef int (*applyFn_t)(K key, V value, void *a, void *b, void *c, void *&d);

    explicit _ostrelDict(int size, int rank = QORL_RANK_UNUSED, const char *name = "dictionary")
        : count_(0), size_(size > 0 ? size : 1)
    {
        qorl_mutex_init(&mutex, rank, name);
        buckets_ = new (std::nothrow) entry_t *[size_]();
        if (!buckets_)
            size_ = 0;
    }

    ~_ostrelDict()
    {
        for (int i = 0; i < size_; i++) {
            entry_t *e = buckets_[i];
            while (e) {
                entry_t *next = e->next;
                delete e;
                e = next;
            }
        }
        delete[] buckets_;
        qorl_mutex_destroy(&mutex);
    }

    _ostrelDict(const _ostrelDict &) = delete;
    _ostrelDict &operator=(const _ostrelDict &) = delete;

    /* False when the bucket array could not be allocated (nothing can be
     * entered then). */
    bool usable() const { return buckets_ != nullptr; }
    int count() const { return count_; }
    int bucketCount() const { return size_; }

    /* Replaces the value of a present key (0) or appends a new entry (1);
     * -1 when the entry cannot be allocated (nothing changes). */
    int enter(K key, V value)
    {
        entry_t **link = findEntry(key);
        if (!link)
            return -1;
        if (*link) {
            (*link)->value = value;
            return 0;
        }
        entry_t *e = new (std::nothrow) entry_t{key, value, nullptr};
        if (!e)
            return -1;
        *link = e;
        count_++;
        return 1;
    }

    int find(K key, V &value) const
    {
        entry_t **link = findEntry(key);
        if (link && *link) {
            value = (*link)->value;
            return 1;
        }
        value = nullptr;
        return 0;
    }

    int remove(K key)
    {
        entry_t **link = findEntry(key);
        if (!link || !*link)
            return 0;
        entry_t *e = *link;
        *link = e->next;
        delete e;
        count_--;
        return 1;
    }

    /* The link that points at key's entry, or the null link ending its
     * chain; null only for a dictionary without buckets. */
    entry_t **findEntry(K key) const
    {
        if (!buckets_)
            return nullptr;
        entry_t **link = &buckets_[qorlDictBucket(key, size_)];
        while (*link) {
            if ((*link)->key == key)
                return link;
            link = &(*link)->next;
        }
        return link;
    }

    /* Calls fn on every entry in order until a call returns 0.  fn must not
     * enter or remove entries of this dictionary. */
    void applyToAll(applyFn_t fn, void *a, void *b, void *c, void *&d)
    {
        for (int i = 0; i < size_; i++)
            for (entry_t *e = buckets_[i]; e; e = e->next)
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
        for (int i = 0; i < size_; i++)
            for (entry_t *e = buckets_[i]; e; e = e->next)
                list[k++] = e->value;
        *n = k;
        return list;
    }

    void showHashProfile()
    {
        for (int i = 0; i < size_; i++) {
            int n = 0;
            for (entry_t *e = buckets_[i]; e; e = e->next)
                n++;
            if (n)
                printf("%04d: %d\n", i, n);
        }
        fflush(stdout);
    }

    /* The owner's lock (see qorl_lock.h for its rank). */
    qorl_mutex_t mutex;

private:
    int count_;
    int size_;
    entry_t **buckets_;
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
