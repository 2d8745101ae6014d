// Set operations on track lists by track id, shared by the two trackers.
// Internal header.
//
// The ids go into a hash set that each thread keeps, instead of one by one
// into a tree, so that a frame with hundreds of tracks does not allocate a
// node per track and per list step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace detrak_ids {

// A set of 32-bit ids by open addressing, kept by each thread and emptied in
// constant time (each slot carries the number of the use that filled it).
class IdSet {
public:
    // Empties the set and makes room for n ids.
    void reset(std::size_t n)
    {
        std::size_t cap = 16;
        while (cap < 2 * n) cap *= 2;
        if (cap > keys_.size()) {
            keys_.assign(cap, 0);
            uses_.assign(cap, 0);
            use_ = 0;
        }
        mask_ = keys_.size() - 1;
        if (++use_ == 0) {
            std::fill(uses_.begin(), uses_.end(), 0u);
            use_ = 1;
        }
    }
    // Adds id; true when it was not in the set yet.
    bool insert(int32_t id)
    {
        for (std::size_t k = slot(id);; k = (k + 1) & mask_) {
            if (uses_[k] != use_) {
                uses_[k] = use_;
                keys_[k] = id;
                return true;
            }
            if (keys_[k] == id) return false;
        }
    }
    bool contains(int32_t id) const
    {
        for (std::size_t k = slot(id);; k = (k + 1) & mask_) {
            if (uses_[k] != use_) return false;
            if (keys_[k] == id) return true;
        }
    }

private:
    std::size_t slot(int32_t id) const
    {
        return static_cast<std::size_t>((static_cast<uint32_t>(id) * 2654435761u) >> 7) & mask_;
    }
    std::vector<int32_t> keys_;
    std::vector<uint32_t> uses_;
    std::size_t mask_ = 0;
    uint32_t use_ = 0;
};

// Working arrays, kept by each thread and grown to the largest list.
struct IdWork {
    IdSet set;
    std::vector<std::pair<int32_t, int>> keyed;
};

inline IdWork& thread_ids()
{
    thread_local IdWork work;
    return work;
}

// All of a in order (repeated ids included), then each track of b whose id
// is not yet in the result, in b's order.
template <class List, class Id>
List joined(const List& a, const List& b, Id id)
{
    IdSet& seen = thread_ids().set;
    seen.reset(a.size() + b.size());
    List res;
    res.reserve(a.size() + b.size());
    for (const auto& t : a) {
        seen.insert(id(t));
        res.push_back(t);
    }
    for (const auto& t : b)
        if (seen.insert(id(t))) res.push_back(t);
    return res;
}

// The tracks of a whose id is the id of no track of b, in a's order
// (repeated ids of a included).
template <class List, class Id>
List without(const List& a, const List& b, Id id)
{
    IdSet& gone = thread_ids().set;
    gone.reset(b.size());
    for (const auto& t : b) gone.insert(id(t));
    List res;
    res.reserve(a.size());
    for (const auto& t : a)
        if (!gone.contains(id(t))) res.push_back(t);
    return res;
}

// The tracks of a whose id is the id of no track of b, one per id (the
// first of a with that id), in ascending id order.
template <class List, class Id>
List without_by_id(const List& a, const List& b, Id id)
{
    IdWork& w = thread_ids();
    w.set.reset(a.size() + b.size());
    for (const auto& t : b) w.set.insert(id(t));
    w.keyed.clear();
    for (std::size_t k = 0; k < a.size(); k++)
        if (w.set.insert(id(a[k]))) w.keyed.emplace_back(id(a[k]), static_cast<int>(k));
    std::sort(w.keyed.begin(), w.keyed.end());
    List res;
    res.reserve(w.keyed.size());
    for (const auto& [key, k] : w.keyed) res.push_back(a[static_cast<std::size_t>(k)]);
    return res;
}

}  // namespace detrak_ids
