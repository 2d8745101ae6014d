/*
 * Follows a box measurement over time with a constant-velocity model. The state has eight values,
 * the four measured ones followed by their change per step, and lives with its covariance in the
 * caller; the object itself holds two weights and two fixed matrices. A state must be filled by
 * initiate before predict moves it on and update, through project, corrects it with a new
 * measurement.
 */
#include "byte_track/KalmanFilter.h"

#include <Eigen/Cholesky>

#include "llt_solve4.h"

namespace byte_track {

KalmanFilter::KalmanFilter(const float& std_weight_position, const float& std_weight_velocity)
    : std_weight_position_(std_weight_position), std_weight_velocity_(std_weight_velocity)
{
    motion_mat_.setIdentity();
    // Each measured value gains its velocity once per step: a value of 50 with velocity 3 becomes
    // 53.
    for (int i = 0; i < 4; i++) motion_mat_(i, 4 + i) = 1.0f;
    update_mat_.setZero();
    for (int i = 0; i < 4; i++) update_mat_(i, i) = 1.0f;
}

void KalmanFilter::initiate(StateMean& mean, StateCov& covariance, const DetectBox& measurement) const
{
    mean.block<1, 4>(0, 0) = measurement;
    mean.block<1, 4>(0, 4).setZero();
    const float h = measurement[3];
    StateMean std;
    // Noise grows with the box height except for the third value and its velocity: a weight of
    // 1/20 and a height of 100 give a deviation of 10, so a variance of 100.
    std << 2 * std_weight_position_ * h, 2 * std_weight_position_ * h, 0.01f, 2 * std_weight_position_ * h,
        10 * std_weight_velocity_ * h, 10 * std_weight_velocity_ * h, 0.00001f, 10 * std_weight_velocity_ * h;
    covariance = std.array().square().matrix().asDiagonal();
}

void KalmanFilter::predict(StateMean& mean, StateCov& covariance) const
{
    const float h = mean[3];
    StateMean std;
    std << std_weight_position_ * h, std_weight_position_ * h, 0.01f, std_weight_position_ * h,
        std_weight_velocity_ * h, std_weight_velocity_ * h, 0.00001f, std_weight_velocity_ * h;
    StateCov motion_cov = std.array().square().matrix().asDiagonal();
    mean = (motion_mat_ * mean.transpose()).transpose();
    // lazyProduct does not guard against aliasing, so the half product needs its own matrix;
    // writing into covariance directly would read entries already overwritten.
    const StateCov moved = motion_mat_.lazyProduct(covariance);
    covariance = moved.lazyProduct(motion_mat_.transpose()) + motion_cov;
}

void KalmanFilter::project(StateHMean& projected_mean, StateHCov& projected_covariance, const StateMean& mean,
                           const StateCov& covariance) const
{
    const float h = mean[3];
    DetectBox std;
    std << std_weight_position_ * h, std_weight_position_ * h, 0.1f, std_weight_position_ * h;
    projected_mean = (update_mat_ * mean.transpose()).transpose();
    const Eigen::Matrix<float, 4, 8, Eigen::RowMajor> observed = update_mat_.lazyProduct(covariance);
    projected_covariance = observed.lazyProduct(update_mat_.transpose());
    projected_covariance += std.array().square().matrix().asDiagonal();
}

void KalmanFilter::update(StateMean& mean, StateCov& covariance, const DetectBox& measurement) const
{
    StateHMean projected_mean;
    StateHCov projected_cov;
    project(projected_mean, projected_cov, mean, covariance);

    // Solving S X = b with the symmetric S from project gives the transposed gain without
    // inverting S.
    const Eigen::Matrix<float, 4, 8> b = covariance.lazyProduct(update_mat_.transpose()).transpose();
    const Eigen::LLT<Eigen::Matrix<float, 4, 4>> llt(projected_cov);
    // A projected covariance that cannot be factored leaves the state unchanged.
    if (llt.info() != Eigen::Success) return;
    const Eigen::Matrix<float, 8, 4> kalman_gain = detrak_kalman::llt_solve4x8(llt, b).transpose();
    const StateHMean innovation = measurement - projected_mean;
    mean = mean + innovation * kalman_gain.transpose();
    const Eigen::Matrix<float, 8, 4> gain_s = kalman_gain.lazyProduct(projected_cov);
    covariance = covariance - gain_s.lazyProduct(kalman_gain.transpose());
}

}  // namespace byte_track
