// Kalman filter for one box with shared velocities between the first/third
// and second/fourth measured elements, velocity decay, and process noise of
// a constant-acceleration model scaled by the box size.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <utility>
#include <vector>

namespace acc_kalman {

using StateVec = Eigen::Matrix<float, 1, 8, Eigen::RowMajor>;
using StateMat = Eigen::Matrix<float, 8, 8, Eigen::RowMajor>;
using MeasVec = Eigen::Matrix<float, 1, 4, Eigen::RowMajor>;
using MeasMat = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;
using DistRow = Eigen::Matrix<float, 1, Eigen::Dynamic, Eigen::RowMajor>;

class KalmanFilter {
public:
    explicit KalmanFilter(double dt);

    std::pair<StateVec, StateMat> init(const MeasVec& measurement) const;
    void predict(StateVec& mean, StateMat& covariance) const;
    std::pair<MeasVec, MeasMat> project(const StateVec& mean, const StateMat& covariance,
                                        bool alternative = false) const;
    // The state is left unchanged when the projected covariance cannot be
    // factorised.
    std::pair<StateVec, StateMat> update(const StateVec& mean, const StateMat& covariance,
                                         const MeasVec& measurement) const;
    // Squared Mahalanobis distances; +inf for all when the projected
    // covariance cannot be factorised. With position_only, only the first two
    // measured elements are compared.
    DistRow gating_distance(const StateVec& mean, const StateMat& covariance, const std::vector<MeasVec>& measurements,
                            bool position_only = false) const;

    const StateMat& motion_matrix() const { return motion_mat_; }
    const StateMat& process_noise_base() const { return process_noise_base_; }

private:
    void _init_kf_matrices(double dt);

    float init_pos_weight_ = 5.0f;
    float init_vel_weight_ = 15.0f;
    float process_noise_slope_ = 50.25f;
    float process_noise_offset_ = 100.5f;
    float meas_noise_scale_ = 0.1f;
    float meas_noise_floor_ = 4.0f;
    float meas_noise_scale_alt_ = 0.14f;
    float meas_noise_floor_alt_ = 5.0f;
    float own_velocity_weight_ = 0.6f;
    uint8_t velocity_half_life_ = 2;

    StateMat motion_mat_;
    Eigen::Matrix<float, 4, 8, Eigen::RowMajor> update_mat_;
    StateMat process_noise_base_;

public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace acc_kalman
