// Candidate pairs of the trackers' associations. Internal header.
//
// A track and a detection whose boxes do not overlap have IoU 0, so their
// cost (1 - IoU) is exactly 1; with a cost limit below 1 such a pair can
// neither match nor join two others into one assignment problem. The
// associations therefore score only the pairs listed here and hand the rest
// to solve_sparse as "1", which gives the answer of the whole matrix.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace detrak_gate {

// Top-left x, y, width, height.
struct Box {
    float x, y, w, h;
};

// Appends to `out` every pair (i, j) of a[i] and b[j] whose extents, counted
// inclusively (one more than width and height), overlap in x and in y, as
// the trackers' IoU functions count them in float; a few pairs just apart
// may be listed too. A box with a coordinate that is not finite or a negative
// width or height is paired with every box of the other side. Each pair is
// listed once, in no particular order.
void overlap_pairs(const std::vector<Box>& a, const std::vector<Box>& b, std::vector<std::pair<int, int>>& out);

// Whether the associations of the calling thread list the pairs for rows x
// cols boxes: below about a hundred by a hundred the whole matrix is as
// quick, and both give the same answers.
bool worth_listing(std::size_t rows, std::size_t cols);

// While a scope lives, the associations of the calling thread score every
// pair (the whole cost matrix, the reference that the listed pairs must
// reproduce), or list the pairs whatever the size.
enum class Scoring { kBySize, kWholeMatrix, kListedPairs };
bool whole_matrix();
class ScoringScope {
public:
    explicit ScoringScope(Scoring how);
    ~ScoringScope();
    ScoringScope(const ScoringScope&) = delete;
    ScoringScope& operator=(const ScoringScope&) = delete;

private:
    Scoring saved_;
};

}  // namespace detrak_gate
