/*
 * Finds the cheapest assignment of rows to columns in a cost matrix, leaving rows or columns
 * unmatched where a limit makes that cheaper. With a limit, the plain rectangle and a fill cost go
 * to the limited solver. Otherwise a square matrix of doubles is built and solved densely. Both
 * routes write -1 for an unmatched row or column and throw when the solver does not succeed.
 */
#include "botsort/lapjv.h"

#include <cstdio>
#include <stdexcept>

#include "lap_core.h"

int lapjv_internal(const std::size_t n, double* cost[], int* x, int* y)
{
    return detrak_lap::solve_dense(n, cost, x, y) == detrak_lap::kSolveOk ? 0 : -1;
}

double lapjv(const CostMatrix& cost, std::vector<int>& rowsol, std::vector<int>& colsol, bool extend_cost,
             float cost_limit, bool return_cost)
{
    const int n_rows = static_cast<int>(cost.rows());
    const int n_cols = static_cast<int>(cost.cols());
    rowsol.resize(n_rows);
    colsol.resize(n_cols);

    if (n_rows != n_cols && !extend_cost) {
        std::printf("set extend_cost=True\n");
        throw std::invalid_argument("set extend_cost=True");
    }

    constexpr float kUnlimited = 9.223372e18f;
    // A limit turns the extension on by itself, but a non-square matrix without extend_cost has
    // already been refused above.
    const bool limited = cost_limit < kUnlimited;
    const bool extended = extend_cost || limited;
    const int n = extended ? n_rows + n_cols : n_rows;

    // The square problem: cost top left, fill beside and below it, zero in
    // the bottom-right corner.
    float fill = 0.0f;
    if (extended) {
        if (limited) {
            // An unmatched row and an unmatched column cost one fill each, together the limit.
            // With a limit of 0.8 the fill is 0.4, so a lone pair of cost 0.7 is taken and one of
            // 0.9 is left apart.
            fill = cost_limit * 0.5f;
        } else {
            float largest = -1.0f;
            for (Eigen::Index i = 0; i < cost.size(); i++)
                if (cost.data()[i] > largest) largest = cost.data()[i];
            // Two fills now cost more than any single pair, so a row and a column are not both
            // left over and the shorter side is fully matched. With a largest cost of 0.9, two
            // fills make 3.8.
            fill = largest + 1.0f;
        }
    }
    if (limited) {
        // Solved part by part (see detrak_lap::solve_limited).
        double* rect = detrak_lap::thread_rect(static_cast<std::size_t>(n_rows), static_cast<std::size_t>(n_cols));
        for (int i = 0; i < n_rows; i++)
            for (int j = 0; j < n_cols; j++) rect[static_cast<std::size_t>(i) * n_cols + j] = cost(i, j);
        if (detrak_lap::solve_limited(static_cast<std::size_t>(n_rows), static_cast<std::size_t>(n_cols), rect, fill,
                                      rowsol.data(), colsol.data()) != detrak_lap::kSolveOk) {
            std::printf("Calculate Wrong!\n");
            throw std::runtime_error("Calculate Wrong!");
        }
        double total = 0.0;
        if (return_cost)
            for (int i = 0; i < n_rows; i++)
                if (rowsol[i] != -1) total += cost(i, rowsol[i]);
        return total;
    }
    double** rows = detrak_lap::thread_square().prepare(static_cast<std::size_t>(n));
    const double fill_d = fill;
    for (int i = 0; i < n; i++) {
        double* row = rows[i];
        if (i < n_rows) {
            for (int j = 0; j < n_cols; j++) row[j] = cost(i, j);
            for (int j = n_cols; j < n; j++) row[j] = fill_d;
        } else {
            for (int j = 0; j < n_cols; j++) row[j] = fill_d;
            for (int j = n_cols; j < n; j++) row[j] = 0.0;
        }
    }
    std::vector<int> x(n), y(n);
    if (lapjv_internal(static_cast<std::size_t>(n), rows, x.data(), y.data()) != 0) {
        std::printf("Calculate Wrong!\n");
        throw std::runtime_error("Calculate Wrong!");
    }

    if (extended) {
        for (int i = 0; i < n; i++) {
            // A row that took a fill column, index n_cols or above, has no real partner; the same
            // holds for columns.
            if (x[i] >= n_cols) x[i] = -1;
            if (y[i] >= n_rows) y[i] = -1;
        }
    }
    for (int i = 0; i < n_rows; i++) rowsol[i] = x[i];
    for (int j = 0; j < n_cols; j++) colsol[j] = y[j];

    double total = 0.0;
    if (return_cost)
        for (int i = 0; i < n_rows; i++)
            if (rowsol[i] != -1) total += cost(i, rowsol[i]);
    return total;
}
