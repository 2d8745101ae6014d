/*
 * Estimates a four-element box and its velocities with a Kalman filter whose velocities fade and
 * are partly shared between paired elements. The constructor fills the matrices once; after that
 * the methods are const and work on a mean and covariance owned by the caller. init starts a
 * state, predict moves it one step, and update corrects it with a measurement. Both update and
 * gating_distance go through project to compare state and measurement in the same space.
 */
#include "acc_kalman/KalmanFilter.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <limits>

namespace acc_kalman {

KalmanFilter::KalmanFilter(double dt) { _init_kf_matrices(dt); }

void KalmanFilter::_init_kf_matrices(double dt)
{
    const float w = own_velocity_weight_;
    const float step = static_cast<float>(dt);
    motion_mat_.setIdentity();
    for (int i = 0; i < 4; i++) motion_mat_(i, i + 4) = w * step;
    // Each position also moves with the velocity of its partner, 0 with 2 and 1 with 3. The two
    // weights add up to one step: with w = 0.75 and step 1, element 0 moves by 0.75 of its own
    // velocity plus 0.25 of element 2's.
    const float cross = (1 - w) * step;
    motion_mat_(0, 6) = cross;
    motion_mat_(2, 4) = cross;
    motion_mat_(1, 7) = cross;
    motion_mat_(3, 5) = cross;
    // Velocity halves every velocity_half_life_: a dt of one half-life gives 0.5, of two gives
    // 0.25. This overwrites the ones that setIdentity put on the lower diagonal.
    const float decay = static_cast<float>(std::pow(0.5, dt / velocity_half_life_));
    for (int i = 4; i < 8; i++) motion_mat_(i, i) = decay;

    update_mat_.setZero();
    for (int i = 0; i < 4; i++) update_mat_(i, i) = 1.0f;

    const float dt2 = step * step;
    const float dt3 = dt2 * step;
    const float dt4 = dt3 * step;
    process_noise_base_.setZero();
    for (int i = 0; i < 4; i++) {
        // The added dt2 keeps each position-velocity block invertible. At step 1 the block is
        // 1.25, 0.5, 0.5, 1 with determinant 1; without the addition it would be 0.
        process_noise_base_(i, i) = dt4 / 4 + dt2;
        process_noise_base_(i, i + 4) = dt3 / 2;
        process_noise_base_(i + 4, i) = dt3 / 2;
        process_noise_base_(i + 4, i + 4) = dt2;
    }
}

std::pair<StateVec, StateMat> KalmanFilter::init(const MeasVec& z) const
{
    StateVec mean;
    mean << z, 0, 0, 0, 0;
    const float s[4] = {z(2), z(3), z(2), z(3)};
    StateVec std;
    for (int k = 0; k < 4; k++) {
        std(k) = std::max(init_pos_weight_ * meas_noise_scale_ * s[k], meas_noise_floor_);
        std(k + 4) = std::max(init_vel_weight_ * meas_noise_scale_ * s[k], meas_noise_floor_);
    }
    StateMat cov = std.array().square().matrix().asDiagonal();
    return {mean, cov};
}

void KalmanFilter::predict(StateVec& mean, StateMat& covariance) const
{
    // Must be computed before mean is moved, so that the noise follows the box size the step
    // starts from. The larger of elements 2 and 3 sets one sigma for the whole matrix.
    const float sigma = process_noise_slope_ * std::max(mean(2), mean(3)) + process_noise_offset_;
    const StateMat q = sigma * sigma * process_noise_base_;
    mean = (motion_mat_ * mean.transpose()).transpose();
    covariance = motion_mat_ * covariance * motion_mat_.transpose() + q;
}

std::pair<MeasVec, MeasMat> KalmanFilter::project(const StateVec& mean, const StateMat& covariance,
                                                  bool alternative) const
{
    const float a = alternative ? meas_noise_scale_alt_ : meas_noise_scale_;
    const float b = alternative ? meas_noise_floor_alt_ : meas_noise_floor_;
    const float ra = std::max(a * mean(2), b);
    const float rb = std::max(a * mean(3), b);
    MeasVec r;
    r << ra * ra, rb * rb, ra * ra, rb * rb;
    const MeasVec projected_mean = (update_mat_ * mean.transpose()).transpose();
    MeasMat projected_cov = update_mat_ * covariance * update_mat_.transpose();
    projected_cov += r.asDiagonal();
    return {projected_mean, projected_cov};
}

std::pair<StateVec, StateMat> KalmanFilter::update(const StateVec& mean, const StateMat& covariance,
                                                   const MeasVec& z) const
{
    const auto [m, s] = project(mean, covariance, false);
    const Eigen::LLT<Eigen::Matrix<float, 4, 4>> llt(s);
    // Factorisation fails when s is not positive definite. The measurement is then dropped and the
    // caller gets its inputs back, with no other signal.
    if (llt.info() != Eigen::Success) return {mean, covariance};
    const Eigen::Matrix<float, 4, 8> b = (covariance * update_mat_.transpose()).transpose();
    // The gain is covariance * H^T * s^-1. As s is symmetric, solving against the transposed
    // product and transposing back gives it without forming an inverse.
    const Eigen::Matrix<float, 8, 4> gain = llt.solve(b).transpose();
    const MeasVec y = z - m;
    StateVec new_mean = mean + y * gain.transpose();
    StateMat new_cov = covariance - gain * s * gain.transpose();
    return {new_mean, new_cov};
}

DistRow KalmanFilter::gating_distance(const StateVec& mean, const StateMat& covariance,
                                      const std::vector<MeasVec>& measurements, bool position_only) const
{
    DistRow out(1, static_cast<Eigen::Index>(measurements.size()));
    if (measurements.empty()) return out;
    const auto [m, s] = project(mean, covariance, false);
    const int dims = position_only ? 2 : 4;
    // Only the compared block is factorised, so with position_only a bad value in the last two
    // elements cannot turn the distances infinite.
    const Eigen::MatrixXf s_used = s.topLeftCorner(dims, dims);
    const Eigen::LLT<Eigen::MatrixXf> llt(s_used);
    if (llt.info() != Eigen::Success) {
        out.setConstant(std::numeric_limits<float>::infinity());
        return out;
    }
    const Eigen::MatrixXf l = llt.matrixL();
    for (std::size_t k = 0; k < measurements.size(); k++) {
        const Eigen::VectorXf d = (measurements[k] - m).transpose().head(dims);
        // With l * l^T = s, the squared length of l^-1 * d is the squared Mahalanobis distance.
        // For s = diag(4, 9) and d = (2, 3), y is (1, 1) and the distance 2.
        const Eigen::VectorXf y = l.triangularView<Eigen::Lower>().solve(d);
        out(0, static_cast<Eigen::Index>(k)) = y.squaredNorm();
    }
    return out;
}

}  // namespace acc_kalman
