#include "lap_core.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace detrak_lap {
namespace {

// Working arrays of solve_dense, kept by each thread and only ever grown, so
// that the many small problems of one frame do not allocate.
struct DenseWork {
    std::vector<int> free_rows;
    std::vector<double> v;
    std::vector<char> unique;
    std::vector<int> pred;
    std::vector<int> cols;
    std::vector<double> d;
};

DenseWork& thread_work()
{
    thread_local DenseWork work;
    return work;
}

template <class T>
void grow(std::vector<T>& a, std::size_t n)
{
    if (a.size() < n) a.resize(n);
}

// Column reduction and reduction transfer. Returns the number of free rows.
long column_reduction(std::size_t n, const double* const* cost, std::vector<int>& free_rows,
                      int* x, int* y, std::vector<double>& v, std::vector<char>& unique)
{
    for (std::size_t i = 0; i < n; i++) {
        x[i] = -1;
        v[i] = kLarge;
        y[i] = 0;
    }
    // Column minima, first row on ties.
    double* vv = v.data();
    for (std::size_t i = 0; i < n; i++) {
        const double* row = cost[i];
        for (std::size_t j = 0; j < n; j++) {
            const double c = row[j];
            if (c < vv[j]) {
                vv[j] = c;
                y[j] = static_cast<int>(i);
            }
        }
    }
    for (std::size_t i = 0; i < n; i++) unique[i] = 1;
    for (std::size_t jj = n; jj-- > 0;) {
        const int i = y[jj];
        if (x[i] < 0) {
            x[i] = static_cast<int>(jj);
        } else {
            unique[i] = 0;
            y[jj] = -1;
        }
    }
    long n_free = 0;
    for (std::size_t i = 0; i < n; i++) {
        if (x[i] < 0) {
            free_rows[n_free++] = static_cast<int>(i);
        } else if (unique[i]) {
            const std::size_t j = static_cast<std::size_t>(x[i]);
            const double* row = cost[i];
            double least = kLarge;
            for (std::size_t j2 = 0; j2 < j; j2++) {
                const double c = row[j2] - vv[j2];
                least = c < least ? c : least;
            }
            for (std::size_t j2 = j + 1; j2 < n; j2++) {
                const double c = row[j2] - vv[j2];
                least = c < least ? c : least;
            }
            v[j] -= least;
        }
    }
    return n_free;
}

// One pass of augmenting row reduction. Returns the new number of free rows.
long augmenting_row_reduction(std::size_t n, const double* const* cost, long n_free,
                              std::vector<int>& free_rows, int* x, int* y, std::vector<double>& v)
{
    long current = 0;
    long kept = 0;
    std::size_t steps = 0;
    while (current < n_free) {
        steps++;
        const int f = free_rows[current++];
        long j1 = 0;
        double u1 = cost[f][0] - v[0];
        long j2 = -1;
        double u2 = kLarge;
        for (std::size_t j = 1; j < n; j++) {
            const double h = cost[f][j] - v[j];
            if (h < u2) {
                if (h >= u1) {
                    u2 = h;
                    j2 = static_cast<long>(j);
                } else {
                    u2 = u1;
                    j2 = j1;
                    u1 = h;
                    j1 = static_cast<long>(j);
                }
            }
        }
        int i0 = y[j1];
        const double candidate = v[j1] - (u2 - u1);
        const bool lowers = candidate < v[j1];
        if (steps < static_cast<std::size_t>(current) * n) {
            if (lowers) {
                v[j1] = candidate;
            } else if (i0 >= 0 && j2 >= 0) {
                j1 = j2;
                i0 = y[j2];
            }
            if (i0 >= 0) {
                if (lowers) {
                    free_rows[--current] = i0;
                } else {
                    free_rows[kept++] = i0;
                }
            }
        } else if (i0 >= 0) {
            free_rows[kept++] = i0;
        }
        x[f] = static_cast<int>(j1);
        y[j1] = f;
    }
    return kept;
}

// Moves every column of least distance among cols[lo..] to the block
// cols[lo .. hi-1]; returns hi and the least distance in `least`.
std::size_t gather_minimum(std::size_t n, std::size_t lo, const std::vector<double>& d,
                           std::vector<int>& cols, double& least)
{
    std::size_t hi = lo + 1;
    least = d[cols[lo]];
    for (std::size_t k = lo + 1; k < n; k++) {
        const int j = cols[k];
        if (d[j] <= least) {
            if (d[j] < least) {
                hi = lo;
                least = d[j];
            }
            cols[k] = cols[hi];
            cols[hi++] = j;
        }
    }
    return hi;
}

// Relaxes the distances through the rows of the block; returns a free column
// reached at the block's distance, or -1. lo/hi are written back only when
// the scan runs out without an end column.
int scan_block(std::size_t n, const double* const* cost, std::size_t& lo_io, std::size_t& hi_io,
               std::vector<double>& d, std::vector<int>& cols, int* pred, const int* y,
               const std::vector<double>& v)
{
    std::size_t lo = lo_io;
    std::size_t hi = hi_io;
    while (lo != hi) {
        int j = cols[lo++];
        const int i = y[j];
        const double m = d[j];
        const double h = cost[i][j] - v[j] - m;
        for (std::size_t k = hi; k < n; k++) {
            j = cols[k];
            const double r = cost[i][j] - v[j] - h;
            if (r < d[j]) {
                d[j] = r;
                pred[j] = i;
                if (r == m) {
                    if (y[j] < 0) return j;
                    cols[k] = cols[hi];
                    cols[hi++] = j;
                }
            }
        }
    }
    lo_io = lo;
    hi_io = hi;
    return -1;
}

// One shortest augmenting path from free row f; returns its end column.
// cols and d are working arrays of n entries, set here.
long find_path(std::size_t n, const double* const* cost, int f, const int* y,
               std::vector<double>& v, int* pred, std::vector<int>& cols, std::vector<double>& d)
{
    for (std::size_t k = 0; k < n; k++) {
        cols[k] = static_cast<int>(k);
        pred[k] = f;
        d[k] = cost[f][k] - v[k];
    }
    std::size_t lo = 0;
    std::size_t hi = 0;
    std::size_t ready = 0;
    double least = 0.0;
    long end = -1;
    while (end == -1) {
        if (lo == hi) {
            ready = lo;
            hi = gather_minimum(n, lo, d, cols, least);
            for (std::size_t k = lo; k < hi; k++) {
                const int j = cols[k];
                if (y[j] < 0) end = j;
            }
        }
        if (end == -1) end = scan_block(n, cost, lo, hi, d, cols, pred, y, v);
    }
    for (std::size_t k = 0; k < ready; k++) {
        const int j = cols[k];
        v[j] += d[j] - least;
    }
    return end;
}

int augment(std::size_t n, const double* const* cost, long n_free, const std::vector<int>& free_rows,
            int* x, int* y, std::vector<double>& v, std::vector<int>& pred)
{
    // The path search's arrays, made once for all free rows.
    DenseWork& work = thread_work();
    std::vector<int>& cols = work.cols;
    std::vector<double>& d = work.d;
    try {
        grow(cols, n);
        grow(d, n);
    } catch (const std::bad_alloc&) {
        return kSolvePathNoMemory;
    }
    for (long p = 0; p < n_free; p++) {
        const int f = free_rows[p];
        const long end = find_path(n, cost, f, y, v, pred.data(), cols, d);
        if (end < 0) return kSolvePathNoMemory;
        if (static_cast<std::size_t>(end) >= n) return kSolveBadEndColumn;
        int j = static_cast<int>(end);
        int i = -1;
        std::size_t steps = 0;
        while (i != f) {
            i = pred[j];
            y[j] = i;
            std::swap(j, x[i]);
            steps++;
            if (i != f && steps >= n) return kSolveBrokenWalk;
        }
    }
    return kSolveOk;
}

}  // namespace

int solve_dense(std::size_t n, const double* const* cost, int* x, int* y) noexcept
{
    DenseWork& work = thread_work();
    std::vector<int>& free_rows = work.free_rows;
    std::vector<double>& v = work.v;
    std::vector<char>& unique = work.unique;
    std::vector<int>& pred = work.pred;
    try {
        grow(free_rows, n);
        grow(v, n);
        grow(unique, n);
        grow(pred, n);
    } catch (const std::bad_alloc&) {
        return kSolveNoMemory;
    }
    if (n == 0) return kSolveOk;
    long n_free = column_reduction(n, cost, free_rows, x, y, v, unique);
    for (int pass = 0; n_free > 0 && pass < 2; pass++)
        n_free = augmenting_row_reduction(n, cost, n_free, free_rows, x, y, v);
    if (n_free > 0) {
        const int rc = augment(n, cost, n_free, free_rows, x, y, v, pred);
        if (rc != kSolveOk) return rc;
    }
    for (std::size_t j = 0; j < n; j++) x[y[j]] = static_cast<int>(j);
    return kSolveOk;
}

double** DenseSquare::prepare(std::size_t n)
{
    if (n > 0 && n > (static_cast<std::size_t>(-1) / sizeof(double)) / n) throw std::bad_alloc();
    if (cells.size() < n * n) cells.resize(n * n);
    rows.resize(n);
    for (std::size_t i = 0; i < n; i++) rows[i] = cells.data() + i * n;
    return rows.data();
}

DenseSquare& thread_square()
{
    thread_local DenseSquare square;
    return square;
}

namespace {

// Working arrays of solve_limited, kept by each thread like DenseWork.
struct LimitedWork {
    std::vector<double> rect;
    std::vector<int> parent;   // union-find over rows, then columns
    std::vector<int> part;     // part number of each root, -1 before
    std::vector<int> label;    // part number of each row and column
    std::vector<int> row_start, col_start;  // n_parts + 1 offsets each
    std::vector<int> part_rows, part_cols;  // members in ascending order
    std::vector<int> local;    // position of each row and column within its part
    std::vector<int> pair_start, pair_order;  // listed pairs grouped by part
    std::vector<double> block;  // the costs of one part
    std::vector<int> x, y;
};

LimitedWork& thread_limited()
{
    thread_local LimitedWork work;
    return work;
}

int find_root(std::vector<int>& parent, int k)
{
    while (parent[k] != k) {
        parent[k] = parent[parent[k]];
        k = parent[k];
    }
    return k;
}

}  // namespace

double* thread_rect(std::size_t n_rows, std::size_t n_cols)
{
    if (n_rows > 0 && n_cols > (static_cast<std::size_t>(-1) / sizeof(double)) / n_rows) throw std::bad_alloc();
    LimitedWork& w = thread_limited();
    grow(w.rect, n_rows * n_cols);
    return w.rect.data();
}

namespace {

// Numbers the parts joined by parent[] (rows 0 .. n_rows-1, then columns)
// and lists the members of each part, rows and columns each in ascending
// order; also gives each row and column its position within its part.
// Returns the number of parts.
int label_parts(LimitedWork& w, std::size_t n_rows, std::size_t n_cols)
{
    const std::size_t nodes = n_rows + n_cols;
    int n_parts = 0;
    for (std::size_t k = 0; k < nodes; k++) w.part[k] = -1;
    for (std::size_t k = 0; k < nodes; k++) {
        const int r = find_root(w.parent, static_cast<int>(k));
        if (w.part[r] < 0) w.part[r] = n_parts++;
        w.label[k] = w.part[r];
    }
    for (int p = 0; p <= n_parts; p++) w.row_start[p] = w.col_start[p] = 0;
    for (std::size_t i = 0; i < n_rows; i++) w.row_start[w.label[i] + 1]++;
    for (std::size_t j = 0; j < n_cols; j++) w.col_start[w.label[n_rows + j] + 1]++;
    for (int p = 0; p < n_parts; p++) {
        w.row_start[p + 1] += w.row_start[p];
        w.col_start[p + 1] += w.col_start[p];
    }
    // x and y serve as fill cursors here; the parts' solves reuse them.
    for (int p = 0; p < n_parts; p++) {
        w.x[p] = w.row_start[p];
        w.y[p] = w.col_start[p];
    }
    for (std::size_t i = 0; i < n_rows; i++) {
        const int at = w.x[w.label[i]]++;
        w.part_rows[at] = static_cast<int>(i);
        w.local[i] = at - w.row_start[w.label[i]];
    }
    for (std::size_t j = 0; j < n_cols; j++) {
        const int at = w.y[w.label[n_rows + j]]++;
        w.part_cols[at] = static_cast<int>(j);
        w.local[n_rows + j] = at - w.col_start[w.label[n_rows + j]];
    }
    return n_parts;
}

// Solves part p, whose costs are the r x c cells of `block` (its rows and
// columns in ascending order), as the square problem of the whole matrix
// restricted to it.
int solve_part(LimitedWork& w, int p, const double* block, double fill, double limit, int* rowsol, int* colsol)
{
    const int* rows_of = w.part_rows.data() + w.row_start[p];
    const int* cols_of = w.part_cols.data() + w.col_start[p];
    const std::size_t r = static_cast<std::size_t>(w.row_start[p + 1] - w.row_start[p]);
    const std::size_t c = static_cast<std::size_t>(w.col_start[p + 1] - w.col_start[p]);
    if (r == 1 && c == 1) {
        // One pair: matched when it costs no more than the two fills, as
        // the square solver decides it.
        if (block[0] <= limit) {
            rowsol[rows_of[0]] = cols_of[0];
            colsol[cols_of[0]] = rows_of[0];
            return kSolveOk;
        }
    }
    const std::size_t m = r + c;
    double** sq;
    try {
        sq = thread_square().prepare(m);
    } catch (const std::bad_alloc&) {
        return kSolveNoMemory;
    }
    for (std::size_t k = 0; k < m; k++) {
        double* row = sq[k];
        if (k < r) {
            const double* src = block + k * c;
            for (std::size_t l = 0; l < c; l++) row[l] = src[l];
            for (std::size_t l = c; l < m; l++) row[l] = fill;
        } else {
            for (std::size_t l = 0; l < c; l++) row[l] = fill;
            for (std::size_t l = c; l < m; l++) row[l] = 0.0;
        }
    }
    const int rc = solve_dense(m, sq, w.x.data(), w.y.data());
    if (rc != kSolveOk) return rc;
    for (std::size_t k = 0; k < r; k++) {
        const int l = w.x[k];
        if (l < 0 || static_cast<std::size_t>(l) >= c) continue;
        rowsol[rows_of[k]] = cols_of[l];
        colsol[cols_of[l]] = rows_of[k];
    }
    return kSolveOk;
}

int prepare_parts(LimitedWork& w, std::size_t n_rows, std::size_t n_cols) noexcept
{
    const std::size_t nodes = n_rows + n_cols;
    try {
        grow(w.parent, nodes);
        grow(w.part, nodes);
        grow(w.label, nodes);
        grow(w.local, nodes);
        grow(w.row_start, nodes + 1);
        grow(w.col_start, nodes + 1);
        grow(w.part_rows, n_rows);
        grow(w.part_cols, n_cols);
        grow(w.x, nodes);
        grow(w.y, nodes);
    } catch (const std::bad_alloc&) {
        return kSolveNoMemory;
    }
    for (std::size_t k = 0; k < nodes; k++) w.parent[k] = static_cast<int>(k);
    return kSolveOk;
}

void join(std::vector<int>& parent, int a, int b)
{
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a != b) parent[a < b ? b : a] = a < b ? a : b;
}

}  // namespace

int solve_limited(std::size_t n_rows, std::size_t n_cols, const double* cost, double fill, int* rowsol,
                  int* colsol) noexcept
{
    for (std::size_t i = 0; i < n_rows; i++) rowsol[i] = -1;
    for (std::size_t j = 0; j < n_cols; j++) colsol[j] = -1;
    if (n_rows == 0 || n_cols == 0) return kSolveOk;
    const double limit = 2.0 * fill;
    LimitedWork& w = thread_limited();
    if (prepare_parts(w, n_rows, n_cols) != kSolveOk) return kSolveNoMemory;
    // A pair joins its row and column unless it costs more than leaving both
    // unmatched (a NaN joins them too, and the solver sees it as before).
    for (std::size_t i = 0; i < n_rows; i++) {
        const double* row = cost + i * n_cols;
        for (std::size_t j = 0; j < n_cols; j++)
            if (!(row[j] > limit)) join(w.parent, static_cast<int>(i), static_cast<int>(n_rows + j));
    }
    const int n_parts = label_parts(w, n_rows, n_cols);
    for (int p = 0; p < n_parts; p++) {
        const std::size_t r = static_cast<std::size_t>(w.row_start[p + 1] - w.row_start[p]);
        const std::size_t c = static_cast<std::size_t>(w.col_start[p + 1] - w.col_start[p]);
        if (r == 0 || c == 0) continue;  // a row or column that no pair reaches
        const int* rows_of = w.part_rows.data() + w.row_start[p];
        const int* cols_of = w.part_cols.data() + w.col_start[p];
        try {
            grow(w.block, r * c);
        } catch (const std::bad_alloc&) {
            return kSolveNoMemory;
        }
        for (std::size_t k = 0; k < r; k++) {
            const double* src = cost + static_cast<std::size_t>(rows_of[k]) * n_cols;
            for (std::size_t l = 0; l < c; l++) w.block[k * c + l] = src[cols_of[l]];
        }
        const int rc = solve_part(w, p, w.block.data(), fill, limit, rowsol, colsol);
        if (rc != kSolveOk) return rc;
    }
    return kSolveOk;
}

namespace {

// Working arrays of solve_part_by_paths, kept by each thread.
struct PathWork {
    std::vector<int> edge_start;  // n + 1 offsets into edge_col / edge_cost
    std::vector<int> edge_col;
    std::vector<double> edge_cost;
    std::vector<int> fill_at;     // next free edge slot of each row
    std::vector<int> x, y, pred;
    std::vector<double> x_cost;   // cost of the edge from each row to its column
    std::vector<double> pred_cost;
    std::vector<double> v, d;
    std::vector<char> done;
    std::vector<int> touched, scanned;
    std::vector<std::pair<double, int>> heap;
};

PathWork& thread_paths()
{
    thread_local PathWork work;
    return work;
}

thread_local std::size_t t_path_part_min = kPathPartMin;

// Whether every listed pair of part p has a finite cost (the path search
// needs ordered distances; a part with a NaN keeps the square solver).
bool finite_part(const LimitedWork& w, int p, const Pair* pairs)
{
    for (int q = w.pair_start[p]; q < w.pair_start[p + 1]; q++)
        if (!std::isfinite(pairs[w.pair_order[q]].cost)) return false;
    return true;
}

// Part p of solve_sparse by shortest augmenting paths over its listed pairs
// only. The square problem of the part (r rows, c columns, each left
// unmatched at `fill`) costs, for a set of matched pairs, their costs plus
// `fill` for every row and column left out: the same as the pairs' costs
// plus `limit` (two fills) for every row left out, plus the fixed c fills.
// So it has the optimum of the problem in which every row takes either one
// of its listed columns at the pair's cost or a column of its own (column
// c + k of row k) at `limit`, and columns may stay free. That problem is
// solved row by row as solve_dense's path search does it (Dijkstra over
// reduced costs with column prices; free columns keep price 0, so the first
// free column reached ends the shortest path), each search bounded by the
// row's own column. Pairs dearer than the limit are left out, as they belong
// to no optimum.
int solve_part_by_paths(LimitedWork& w, std::size_t n_rows, int p, const Pair* pairs, double limit, int* rowsol,
                        int* colsol) noexcept
{
    const int* rows_of = w.part_rows.data() + w.row_start[p];
    const int* cols_of = w.part_cols.data() + w.col_start[p];
    const int r = w.row_start[p + 1] - w.row_start[p];
    const int c = w.col_start[p + 1] - w.col_start[p];
    const std::size_t nr = static_cast<std::size_t>(r);
    const std::size_t nc = static_cast<std::size_t>(r + c);
    PathWork& pw = thread_paths();
    try {
        grow(pw.edge_start, nr + 1);
        grow(pw.fill_at, nr);
        grow(pw.x, nr);
        grow(pw.x_cost, nr);
        grow(pw.y, nc);
        grow(pw.pred, nc);
        grow(pw.pred_cost, nc);
        grow(pw.v, nc);
        grow(pw.d, nc);
        grow(pw.done, nc);
        pw.touched.reserve(nc);
        pw.scanned.reserve(nc);
    } catch (const std::bad_alloc&) {
        return kSolveNoMemory;
    }
    // Edges: each row's own column, and one per kept pair.
    pw.edge_start[0] = 0;
    for (std::size_t k = 0; k < nr; k++) pw.edge_start[k + 1] = 1;
    const int first = w.pair_start[p], last = w.pair_start[p + 1];
    for (int q = first; q < last; q++) {
        const Pair& e = pairs[w.pair_order[q]];
        if (e.cost > limit) continue;
        pw.edge_start[static_cast<std::size_t>(w.local[e.row]) + 1]++;
    }
    for (std::size_t k = 0; k < nr; k++) pw.edge_start[k + 1] += pw.edge_start[k];
    try {
        grow(pw.edge_col, static_cast<std::size_t>(pw.edge_start[nr]));
        grow(pw.edge_cost, static_cast<std::size_t>(pw.edge_start[nr]));
    } catch (const std::bad_alloc&) {
        return kSolveNoMemory;
    }
    for (std::size_t k = 0; k < nr; k++) pw.fill_at[k] = pw.edge_start[k];
    auto add = [&](int row, int col, double cost) {
        const int at = pw.fill_at[static_cast<std::size_t>(row)]++;
        pw.edge_col[static_cast<std::size_t>(at)] = col;
        pw.edge_cost[static_cast<std::size_t>(at)] = cost;
    };
    for (int k = 0; k < r; k++) add(k, c + k, limit);
    for (int q = first; q < last; q++) {
        const Pair& e = pairs[w.pair_order[q]];
        if (e.cost > limit) continue;
        add(w.local[e.row], w.local[n_rows + static_cast<std::size_t>(e.col)], e.cost);
    }
    for (std::size_t k = 0; k < nr; k++) pw.x[k] = -1;
    for (std::size_t k = 0; k < nc; k++) {
        pw.y[k] = -1;
        pw.v[k] = 0.0;
        pw.d[k] = std::numeric_limits<double>::infinity();
        pw.done[k] = 0;
    }
    auto heap_less = [](const std::pair<double, int>& a, const std::pair<double, int>& b) { return a > b; };
    for (int f = 0; f < r; f++) {
        pw.touched.clear();
        pw.scanned.clear();
        pw.heap.clear();
        auto reach = [&](int col, double dist, int row, double cost) {
            const std::size_t jc = static_cast<std::size_t>(col);
            if (pw.done[jc] || !(dist < pw.d[jc])) return;
            if (pw.d[jc] == std::numeric_limits<double>::infinity()) pw.touched.push_back(col);
            pw.d[jc] = dist;
            pw.pred[jc] = row;
            pw.pred_cost[jc] = cost;
            pw.heap.emplace_back(dist, col);
            std::push_heap(pw.heap.begin(), pw.heap.end(), heap_less);
        };
        const std::size_t ff = static_cast<std::size_t>(f);
        for (int at = pw.edge_start[ff]; at < pw.edge_start[ff + 1]; at++) {
            const int col = pw.edge_col[static_cast<std::size_t>(at)];
            const double cost = pw.edge_cost[static_cast<std::size_t>(at)];
            reach(col, cost - pw.v[static_cast<std::size_t>(col)], f, cost);
        }
        int end = -1;
        double least = 0.0;
        while (!pw.heap.empty()) {
            std::pop_heap(pw.heap.begin(), pw.heap.end(), heap_less);
            const auto [dist, col] = pw.heap.back();
            pw.heap.pop_back();
            const std::size_t jc = static_cast<std::size_t>(col);
            if (pw.done[jc] || dist != pw.d[jc]) continue;
            pw.done[jc] = 1;
            if (pw.y[jc] < 0) {
                end = col;
                least = dist;
                break;
            }
            pw.scanned.push_back(col);
            const int i = pw.y[jc];
            const std::size_t ic = static_cast<std::size_t>(i);
            const double h = pw.x_cost[ic] - pw.v[jc] - dist;
            for (int at = pw.edge_start[ic]; at < pw.edge_start[ic + 1]; at++) {
                const int k = pw.edge_col[static_cast<std::size_t>(at)];
                const double cost = pw.edge_cost[static_cast<std::size_t>(at)];
                reach(k, cost - pw.v[static_cast<std::size_t>(k)] - h, i, cost);
            }
        }
        if (end < 0) return kSolveBrokenWalk;
        for (int col : pw.scanned) pw.v[static_cast<std::size_t>(col)] += pw.d[static_cast<std::size_t>(col)] - least;
        // Augment along the path back to f.
        int j = end;
        int steps = 0;
        for (;;) {
            const std::size_t jc = static_cast<std::size_t>(j);
            const int i = pw.pred[jc];
            const std::size_t ic = static_cast<std::size_t>(i);
            pw.y[jc] = i;
            pw.x_cost[ic] = pw.pred_cost[jc];
            std::swap(j, pw.x[ic]);
            if (i == f) break;
            if (++steps > r) return kSolveBrokenWalk;
        }
        for (int col : pw.touched) {
            pw.d[static_cast<std::size_t>(col)] = std::numeric_limits<double>::infinity();
            pw.done[static_cast<std::size_t>(col)] = 0;
        }
    }
    for (int k = 0; k < r; k++) {
        const int l = pw.x[static_cast<std::size_t>(k)];
        if (l < 0 || l >= c) continue;
        rowsol[rows_of[k]] = cols_of[l];
        colsol[cols_of[l]] = rows_of[k];
    }
    return kSolveOk;
}

}  // namespace

std::size_t path_part_min() { return t_path_part_min; }

void set_path_part_min(std::size_t n) { t_path_part_min = n; }

int solve_sparse(std::size_t n_rows, std::size_t n_cols, const Pair* pairs, std::size_t n_pairs, double others,
                 double fill, int* rowsol, int* colsol) noexcept
{
    for (std::size_t i = 0; i < n_rows; i++) rowsol[i] = -1;
    for (std::size_t j = 0; j < n_cols; j++) colsol[j] = -1;
    if (n_rows == 0 || n_cols == 0) return kSolveOk;
    const double limit = 2.0 * fill;
    if (!(others > limit)) return kSolveBadSparse;
    LimitedWork& w = thread_limited();
    if (prepare_parts(w, n_rows, n_cols) != kSolveOk) return kSolveNoMemory;
    for (std::size_t k = 0; k < n_pairs; k++) {
        const Pair& e = pairs[k];
        if (e.row < 0 || static_cast<std::size_t>(e.row) >= n_rows || e.col < 0 ||
            static_cast<std::size_t>(e.col) >= n_cols)
            return kSolveBadSparse;
        if (!(e.cost > limit)) join(w.parent, e.row, static_cast<int>(n_rows + static_cast<std::size_t>(e.col)));
    }
    const int n_parts = label_parts(w, n_rows, n_cols);
    // The listed pairs of each part (a pair whose row and column lie in
    // different parts never matches and is left out).
    try {
        grow(w.pair_start, static_cast<std::size_t>(n_parts) + 1);
        grow(w.pair_order, n_pairs);
    } catch (const std::bad_alloc&) {
        return kSolveNoMemory;
    }
    for (int p = 0; p <= n_parts; p++) w.pair_start[p] = 0;
    auto part_of = [&](const Pair& e) {
        const int a = w.label[e.row];
        return a == w.label[n_rows + static_cast<std::size_t>(e.col)] ? a : -1;
    };
    for (std::size_t k = 0; k < n_pairs; k++) {
        const int p = part_of(pairs[k]);
        if (p >= 0) w.pair_start[p + 1]++;
    }
    for (int p = 0; p < n_parts; p++) w.pair_start[p + 1] += w.pair_start[p];
    for (int p = 0; p < n_parts; p++) w.x[p] = w.pair_start[p];
    for (std::size_t k = 0; k < n_pairs; k++) {
        const int p = part_of(pairs[k]);
        if (p >= 0) w.pair_order[w.x[p]++] = static_cast<int>(k);
    }
    for (int p = 0; p < n_parts; p++) {
        const std::size_t r = static_cast<std::size_t>(w.row_start[p + 1] - w.row_start[p]);
        const std::size_t c = static_cast<std::size_t>(w.col_start[p + 1] - w.col_start[p]);
        if (r == 0 || c == 0) continue;
        if (r + c >= t_path_part_min && finite_part(w, p, pairs)) {
            const int rc = solve_part_by_paths(w, n_rows, p, pairs, limit, rowsol, colsol);
            if (rc != kSolveOk) return rc;
            continue;
        }
        try {
            grow(w.block, r * c);
        } catch (const std::bad_alloc&) {
            return kSolveNoMemory;
        }
        std::fill(w.block.begin(), w.block.begin() + static_cast<std::ptrdiff_t>(r * c), others);
        for (int k = w.pair_start[p]; k < w.pair_start[p + 1]; k++) {
            const Pair& e = pairs[w.pair_order[k]];
            const std::size_t at = static_cast<std::size_t>(w.local[e.row]) * c +
                                   static_cast<std::size_t>(w.local[n_rows + static_cast<std::size_t>(e.col)]);
            w.block[at] = e.cost;
        }
        const int rc = solve_part(w, p, w.block.data(), fill, limit, rowsol, colsol);
        if (rc != kSolveOk) return rc;
    }
    return kSolveOk;
}

}  // namespace detrak_lap
