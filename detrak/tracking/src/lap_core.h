// Dense shortest-augmenting-path assignment (Jonker-Volgenant), shared by the
// two trackers' solver front ends. Internal header.
#pragma once

#include <cstddef>

namespace detrak_lap {

enum SolveResult {
    kSolveOk = 0,
    kSolveNoMemory = -1,       // working arrays of the reduction phases
    kSolvePathNoMemory = -2,   // column list / distances of one path search
    kSolveBadEndColumn = -3,   // path search ended outside 0 .. n-1
    kSolveBrokenWalk = -4,     // augmenting walk did not reach its free row
};

constexpr double kLarge = 1000000.0;

// Solves the n x n problem given as n row pointers. x[i] receives the column
// of row i, y[j] the row of column j. Never throws.
int solve_dense(std::size_t n, const double* const* cost, int* x, int* y) noexcept;

}  // namespace detrak_lap
