// Constant-velocity Kalman filter of the BoT-SORT tracker over
// (centre x, centre y, width, height) and their velocities.
#pragma once

#include <Eigen/Core>
#include <utility>
#include <vector>

namespace bot_kalman {

using StateVec = Eigen::Matrix<float, 1, 8>;
using StateMat = Eigen::Matrix<float, 8, 8>;
using MeasVec = Eigen::Matrix<float, 1, 4>;
using MeasMat = Eigen::Matrix<float, 4, 4>;
using DistRow = Eigen::Matrix<float, 1, Eigen::Dynamic>;

class KalmanFilter {
public:
    explicit KalmanFilter(double dt);

    std::pair<StateVec, StateMat> init(const MeasVec& measurement) const;
    void predict(StateVec& mean, StateMat& covariance) const;
    std::pair<MeasVec, MeasMat> project(const StateVec& mean, const StateMat& covariance) const;
    // A projected covariance that cannot be factorised (degenerate box)
    // leaves the state as it was.
    std::pair<StateVec, StateMat> update(const StateVec& mean, const StateMat& covariance,
                                         const MeasVec& measurement) const;
    // Squared Mahalanobis distance of each measurement; +inf for all when the
    // projected covariance cannot be factorised. With only_position, only the
    // centre (first two elements) is compared.
    DistRow gating_distance(const StateVec& mean, const StateMat& covariance, const std::vector<MeasVec>& measurements,
                            bool only_position = false) const;

private:
    void _init_kf_matrices(double dt);

    float std_weight_position;
    float std_weight_velocity;
    Eigen::Matrix<float, 8, 8> motion_matrix;
    Eigen::Matrix<float, 4, 8> observation_matrix;

public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace bot_kalman
