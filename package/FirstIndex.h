#pragma once

#include <QHash>
#include <QtGlobal>

#include <unordered_map>

// Finds what a scan from the front would find (the first holder of a key)
// at a constant cost a lookup, so that reading n things that name each
// other costs n lookups rather than n scans. It counts the keys it
// compares into a counter of its owner's: a test can then tell work in
// proportion to the count from a scan per item without timing anything.
template <typename Key, typename Value>
class FirstIndex
{
public:
    explicit FirstIndex(quint64& comparisons) : map_(0, Hash(), Equal{&comparisons}) {}
    FirstIndex(const FirstIndex&) = delete;
    FirstIndex& operator=(const FirstIndex&) = delete;

    // False, the earlier holder kept, when the key is there already.
    bool add(const Key& key, const Value& value) { return map_.emplace(key, value).second; }
    // The first holder, or `none`.
    Value find(const Key& key, const Value& none = Value()) const
    {
        const auto it = map_.find(key);
        return it == map_.end() ? none : it->second;
    }
    void clear() { map_.clear(); }

private:
    // Seeded per process as QHash is: keys come from files, and a file must
    // not be able to pick keys that share a bucket.
    struct Hash {
        size_t operator()(const Key& k) const noexcept { return qHash(k, uint(qGlobalQHashSeed())); }
    };
    struct Equal {
        quint64* count;
        bool operator()(const Key& a, const Key& b) const
        {
            ++*count;
            return a == b;
        }
    };
    std::unordered_map<Key, Value, Hash, Equal> map_;
};
