// Rectangular assignment front end of the BoT-SORT tracker.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <vector>

using CostMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;

// Solves cost (rows x cols); leaving a row or column unassigned costs
// cost_limit / 2 when extend_cost is set. rowsol/colsol hold -1 for
// unassigned. Throws std::runtime_error when the solver fails and
// std::invalid_argument for a non-square matrix without extension.
double lapjv(const CostMatrix& cost, std::vector<int>& rowsol, std::vector<int>& colsol, bool extend_cost = false,
             float cost_limit = 9.223372e18f, bool return_cost = true);

// Square n x n solver; 0 on success, -1 when out of memory.
int lapjv_internal(const std::size_t n, double* cost[], int* x, int* y);
