// Dense square linear assignment solver of the ByteTrack tracker.
#pragma once

#include <cstddef>

namespace byte_track {

// Solves the n x n problem: x[i] is the column of row i, y[j] the row of
// column j. Returns 0, or -1 when a working array cannot be allocated;
// throws std::runtime_error when an augmenting path cannot be completed.
int lapjv_internal(const std::size_t n, double* cost[], int* x, int* y);

// A solver result as lapjv_internal reports it: 0, -1, or the exception of
// a solver fault.
int lapjv_result(int solve_result);

}  // namespace byte_track
