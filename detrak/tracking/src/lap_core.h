// Dense shortest-augmenting-path assignment (Jonker-Volgenant), shared by the
// two trackers' solver front ends. Internal header.
#pragma once

#include <cstddef>
#include <vector>

namespace detrak_lap {

enum SolveResult {
    kSolveOk = 0,
    kSolveNoMemory = -1,       // working arrays of the reduction phases
    kSolvePathNoMemory = -2,   // column list / distances of one path search
    kSolveBadEndColumn = -3,   // path search ended outside 0 .. n-1
    kSolveBrokenWalk = -4,     // augmenting walk did not reach its free row
    kSolveBadSparse = -5,      // solve_sparse: a pair out of range, or unlisted pairs that could match
};

constexpr double kLarge = 1000000.0;

// Solves the n x n problem given as n row pointers. x[i] receives the column
// of row i, y[j] the row of column j. Never throws.
int solve_dense(std::size_t n, const double* const* cost, int* x, int* y) noexcept;

// The square cost matrix handed to solve_dense, in one block of cells behind
// row pointers. Each thread keeps one, grown to the largest problem it has
// solved, so that a tracker's frame does not allocate it row by row anew.
struct DenseSquare {
    std::vector<double> cells;
    std::vector<double*> rows;
    // Row pointers of an n x n matrix (contents undefined); throws
    // std::bad_alloc.
    double** prepare(std::size_t n);
};

DenseSquare& thread_square();

// The rectangular problem with a cost limit: n_rows x n_cols costs, row by
// row, in `cost`; a row and a column left unmatched cost `fill` each (half
// the limit). Gives the assignment that the square problem
//     | cost  fill |
//     | fill  0    |
// of n_rows + n_cols gives, but solves it one connected part at a time: a
// pair costing more than two fills is never worth matching, so the rows and
// columns joined by cheaper pairs fall into independent parts, each solved
// as the same square problem (rows and columns in their order) by
// solve_dense. rowsol[i] receives the column of row i or -1, colsol[j] the
// row of column j or -1. Returns a SolveResult; never throws.
int solve_limited(std::size_t n_rows, std::size_t n_cols, const double* cost, double fill, int* rowsol,
                  int* colsol) noexcept;

// One listed cell of a sparse cost matrix.
struct Pair {
    int row;
    int col;
    double cost;
};

// solve_limited on the n_rows x n_cols matrix whose cells are `others`
// except the listed pairs (each cell listed at most once, in any order).
// `others` must cost more than two fills, so that an unlisted pair never
// matches nor joins a part; the parts are then found from the listed pairs
// alone and each is solved as the same square problem, so the answer is the
// one solve_limited gives on the whole matrix. Returns kSolveBadSparse when
// `others` is not above two fills or a pair lies outside the matrix.
int solve_sparse(std::size_t n_rows, std::size_t n_cols, const Pair* pairs, std::size_t n_pairs, double others,
                 double fill, int* rowsol, int* colsol) noexcept;

// Parts of solve_sparse with at least this many rows and columns together
// (and finite costs) are solved by shortest augmenting paths over their
// listed pairs instead of as a square matrix: the square solver's work grows
// with the square of the part and more, and a crowd of boxes that touch one
// another joins into parts of hundreds. The paths find the same optimum; only
// where several assignments cost exactly the same total may they pick
// another of them than the square solver. Each thread may change the bound
// (tests solve every part both ways).
constexpr std::size_t kPathPartMin = 256;
std::size_t path_part_min();
void set_path_part_min(std::size_t n);

// A row-major n_rows x n_cols matrix of doubles kept by each thread for
// solve_limited's input (contents undefined); throws std::bad_alloc.
double* thread_rect(std::size_t n_rows, std::size_t n_cols);

}  // namespace detrak_lap
