// Constant-velocity Kalman filter over (centre x, centre y, aspect, height).
#pragma once

#include <Eigen/Core>

namespace byte_track {

using DetectBox = Eigen::Matrix<float, 1, 4, Eigen::RowMajor>;
using StateMean = Eigen::Matrix<float, 1, 8, Eigen::RowMajor>;
using StateCov = Eigen::Matrix<float, 8, 8, Eigen::RowMajor>;
using StateHMean = Eigen::Matrix<float, 1, 4, Eigen::RowMajor>;
using StateHCov = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;

class KalmanFilter {
public:
    KalmanFilter(const float& std_weight_position, const float& std_weight_velocity);

    void initiate(StateMean& mean, StateCov& covariance, const DetectBox& measurement) const;
    void predict(StateMean& mean, StateCov& covariance) const;
    void project(StateHMean& projected_mean, StateHCov& projected_covariance, const StateMean& mean,
                 const StateCov& covariance) const;
    // Leaves mean and covariance unchanged when the projected covariance
    // cannot be factorised (degenerate box).
    void update(StateMean& mean, StateCov& covariance, const DetectBox& measurement) const;

private:
    float std_weight_position_;
    float std_weight_velocity_;
    Eigen::Matrix<float, 8, 8, Eigen::RowMajor> motion_mat_;
    Eigen::Matrix<float, 4, 8, Eigen::RowMajor> update_mat_;

public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace byte_track
