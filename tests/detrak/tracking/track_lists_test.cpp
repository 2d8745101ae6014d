// The trackers' list steps by track id (joined, without, without by id)
// against the plain definition with ordered sets, on random lists with
// repeated ids, ids that only agree in their low 32 bits, and lists long
// enough to fill the hash set's probe chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "track_ids.h"

namespace {

struct Item {
    int64_t id;  // compared as its low 32 bits, as the trackers compare ids
    int tag;     // tells equal ids apart
};
using List = std::vector<Item>;

int32_t id_of(const Item& t) { return static_cast<int32_t>(t.id); }

List joined_by_definition(const List& a, const List& b)
{
    std::set<int32_t> seen;
    List out;
    for (const auto& t : a) seen.insert(id_of(t)), out.push_back(t);
    for (const auto& t : b)
        if (seen.insert(id_of(t)).second) out.push_back(t);
    return out;
}

List without_by_definition(const List& a, const List& b)
{
    std::set<int32_t> gone;
    for (const auto& t : b) gone.insert(id_of(t));
    List out;
    for (const auto& t : a)
        if (!gone.count(id_of(t))) out.push_back(t);
    return out;
}

List without_by_id_by_definition(const List& a, const List& b)
{
    std::map<int32_t, Item> kept;
    for (const auto& t : a) kept.emplace(id_of(t), t);
    for (const auto& t : b) kept.erase(id_of(t));
    List out;
    for (const auto& [id, t] : kept) out.push_back(t);
    return out;
}

bool same(const List& x, const List& y)
{
    return x.size() == y.size() &&
           std::equal(x.begin(), x.end(), y.begin(), [](const Item& p, const Item& q) { return p.tag == q.tag; });
}

TEST(TrackLists, IdStepsEqualTheirDefinition)
{
    std::mt19937 rng(17);
    int tag = 0;
    const struct {
        std::size_t a, b;
        int64_t id_range;  // ids drawn from 1 .. id_range (repeats when small)
        bool wide;         // ids beyond 32 bits, equal in their low 32 bits
    } cases[] = {
        {0, 5, 10, false},    {5, 0, 10, false},   {12, 9, 8, false},        {40, 40, 30, false},
        {600, 80, 2000, false}, {80, 600, 700, false}, {900, 900, 1000000, false}, {300, 300, 400, true},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 10; round++) {
            std::uniform_int_distribution<int64_t> pick(1, c.id_range);
            auto make = [&](std::size_t n) {
                List l;
                for (std::size_t k = 0; k < n; k++) {
                    int64_t id = pick(rng);
                    if (c.wide && k % 2) id += int64_t(1) << 32;
                    l.push_back({id, tag++});
                }
                return l;
            };
            const List a = make(c.a), b = make(c.b);
            SCOPED_TRACE(::testing::Message() << c.a << " x " << c.b << " ids 1.." << c.id_range << " round " << round);
            EXPECT_TRUE(same(detrak_ids::joined(a, b, id_of), joined_by_definition(a, b)));
            EXPECT_TRUE(same(detrak_ids::without(a, b, id_of), without_by_definition(a, b)));
            EXPECT_TRUE(same(detrak_ids::without_by_id(a, b, id_of), without_by_id_by_definition(a, b)));
        }
    }
}

}  // namespace
