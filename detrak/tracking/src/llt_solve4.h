// The Kalman filters' gain solve for a 4 x 4 innovation covariance. Internal
// header.
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace detrak_kalman {

// Gives llt.solve(b) for the factor of a 4 x 4 matrix and a 4 x 8 right-hand
// side, bit for bit: the same operations in the same order as the library's
// solve for this size (forward substitution that scales each row by the
// reciprocal of its diagonal entry and subtracts it from the rows below, then
// back substitution that sums the solved entries from the diagonal outwards
// and scales by the reciprocal), but without its general blocked solver,
// which costs more than the arithmetic at this size.
inline Eigen::Matrix<float, 4, 8> llt_solve4x8(const Eigen::LLT<Eigen::Matrix<float, 4, 4>>& llt,
                                               const Eigen::Matrix<float, 4, 8>& b)
{
    const Eigen::Matrix<float, 4, 4>& f = llt.matrixLLT();  // L in the lower triangle
    Eigen::Matrix<float, 4, 8> x = b;
    for (int k = 0; k < 4; k++) {
        const float a = 1.0f / f(k, k);
        for (int j = 0; j < 8; j++) {
            x(k, j) *= a;
            const float s = x(k, j);
            for (int i = k + 1; i < 4; i++) x(i, j) -= s * f(i, k);
        }
    }
    for (int k = 0; k < 4; k++) {
        const int i = 3 - k;
        const float a = 1.0f / f(i, i);
        for (int j = 0; j < 8; j++) {
            float s = 0.0f;
            for (int m = i + 1; m < 4; m++) s += f(m, i) * x(m, j);
            x(i, j) = (x(i, j) - s) * a;
        }
    }
    return x;
}

}  // namespace detrak_kalman
