/*
 * Runs the dense assignment solver on an n by n cost matrix and translates its result code:
 * success becomes 0, three path-search failures become exceptions, and other codes become -1,
 * which the caller has to test.
 */
#include "byte_track/lapjv.h"

#include <stdexcept>

#include "lap_core.h"

namespace byte_track {

int lapjv_result(int solve_result)
{
    switch (solve_result) {
    case detrak_lap::kSolveOk:
        return 0;
    case detrak_lap::kSolvePathNoMemory:
        throw std::runtime_error("Error occured in _ca_dense(): j < 0");
    case detrak_lap::kSolveBadEndColumn:
        throw std::runtime_error("Error occured in _ca_dense(): j >= n");
    case detrak_lap::kSolveBrokenWalk:
        throw std::runtime_error("Error occured in _ca_dense(): k >= n");
    default:
        return -1;
    }
}

int lapjv_internal(const std::size_t n, double* cost[], int* x, int* y)
{
    return lapjv_result(detrak_lap::solve_dense(n, cost, x, y));
}

}  // namespace byte_track
