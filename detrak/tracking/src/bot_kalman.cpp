/*
 * Tracks box centre, size and their velocities, with every noise term scaled by the current width
 * or height. The filter holds only constants set at construction, so one instance can serve many
 * tracks, each bringing its own mean and covariance. A track begins with init, then alternates
 * predict and update; gating_distance rates candidate measurements without changing the state.
 * update and gating_distance both rely on project for the expected measurement and its covariance.
 */
#include "botsort/KalmanFilter.h"

#include <Eigen/Cholesky>

#include "llt_solve4.h"
#include <limits>

namespace bot_kalman {

KalmanFilter::KalmanFilter(double dt) : std_weight_position(1.0f / 20), std_weight_velocity(1.0f / 160)
{
    _init_kf_matrices(dt);
}

void KalmanFilter::_init_kf_matrices(double dt)
{
    const float step = static_cast<float>(dt);
    motion_matrix.setIdentity();
    // Adds step times velocity to each position: centre x 50 with velocity 3 becomes 53 at dt 1,
    // or 51.5 at dt 0.5.
    for (int i = 0; i < 4; i++) motion_matrix(i, 4 + i) = step;
    observation_matrix.setZero();
    for (int i = 0; i < 4; i++) observation_matrix(i, i) = 1.0f;
}

std::pair<StateVec, StateMat> KalmanFilter::init(const MeasVec& measurement) const
{
    StateVec mean;
    mean << measurement, 0, 0, 0, 0;
    const float w = measurement(2), h = measurement(3);
    const float p = std_weight_position, v = std_weight_velocity;
    StateVec std;
    // Starts with wider deviations than a predict step adds, twice for position and ten times for
    // velocity, because one box says nothing about motion. Width 100 gives 10 for centre x and
    // 6.25 for its velocity.
    std << 2 * p * w, 2 * p * h, 2 * p * w, 2 * p * h, 10 * v * w, 10 * v * h, 10 * v * w, 10 * v * h;
    StateMat covariance = std.array().square().matrix().asDiagonal();
    return {mean, covariance};
}

void KalmanFilter::predict(StateVec& mean, StateMat& covariance) const
{
    // Copied before mean is overwritten below, so the noise depends on the size before the step.
    const float w = mean(2), h = mean(3);
    const float p = std_weight_position, v = std_weight_velocity;
    StateVec std;
    std << p * w, p * h, p * w, p * h, v * w, v * h, v * w, v * h;
    const StateMat q = std.array().square().matrix().asDiagonal();
    mean = (motion_matrix * mean.transpose()).transpose();
    // lazyProduct writes without a protective temporary, so assigning this straight to covariance
    // would read entries already overwritten. The separate matrix prevents that.
    const StateMat moved = motion_matrix.lazyProduct(covariance);
    covariance = moved.lazyProduct(motion_matrix.transpose()) + q;
}

std::pair<MeasVec, MeasMat> KalmanFilter::project(const StateVec& mean, const StateMat& covariance) const
{
    const float w = mean(2), h = mean(3);
    const float p = std_weight_position;
    MeasVec std;
    std << p * w, p * h, p * w, p * h;
    const MeasMat r = std.array().square().matrix().asDiagonal();
    const MeasVec projected_mean = (observation_matrix * mean.transpose()).transpose();
    const Eigen::Matrix<float, 4, 8> observed = observation_matrix.lazyProduct(covariance);
    const MeasMat projected_cov = observed.lazyProduct(observation_matrix.transpose()) + r;
    return {projected_mean, projected_cov};
}

std::pair<StateVec, StateMat> KalmanFilter::update(const StateVec& mean, const StateMat& covariance,
                                                   const MeasVec& measurement) const
{
    const auto [projected_mean, s] = project(mean, covariance);
    const Eigen::LLT<MeasMat> llt(s);
    // A width of 0 can lead here: init then gives centre x no variance, project adds none, and the
    // factorisation meets a zero pivot.
    if (llt.info() != Eigen::Success) return {mean, covariance};
    const Eigen::Matrix<float, 4, 8> b = covariance.lazyProduct(observation_matrix.transpose()).transpose();
    const Eigen::Matrix<float, 8, 4> gain = detrak_kalman::llt_solve4x8(llt, b).transpose();
    const MeasVec innovation = measurement - projected_mean;
    StateVec new_mean = mean + (gain * innovation.transpose()).transpose();
    const Eigen::Matrix<float, 8, 4> gain_s = gain.lazyProduct(s);
    // For a fresh track of width 100, centre x has variance 100 and project adds 25, so s is 125
    // and the gain 0.8. An innovation of 10 moves the centre by 8, and the variance falls to 100 -
    // 0.8 * 125 * 0.8 = 20.
    StateMat new_cov = covariance - gain_s.lazyProduct(gain.transpose());
    return {new_mean, new_cov};
}

DistRow KalmanFilter::gating_distance(const StateVec& mean, const StateMat& covariance,
                                      const std::vector<MeasVec>& measurements, bool only_position) const
{
    DistRow out(1, static_cast<Eigen::Index>(measurements.size()));
    if (measurements.empty()) return out;
    const auto [projected_mean, s] = project(mean, covariance);
    const int dims = only_position ? 2 : 4;
    const Eigen::MatrixXf s_used = s.topLeftCorner(dims, dims);
    const Eigen::LLT<Eigen::MatrixXf> llt(s_used);
    if (llt.info() != Eigen::Success) {
        // Infinity fails any upper limit, so a state that cannot be compared matches no
        // measurement by distance.
        out.setConstant(std::numeric_limits<float>::infinity());
        return out;
    }
    const Eigen::MatrixXf l = llt.matrixL();
    for (std::size_t k = 0; k < measurements.size(); k++) {
        const Eigen::VectorXf d = (measurements[k] - projected_mean).transpose().head(dims);
        // Solving with the triangular factor avoids inverting s; the squared length of z equals
        // d^T * s^-1 * d.
        const Eigen::VectorXf z = l.triangularView<Eigen::Lower>().solve(d);
        out(0, static_cast<Eigen::Index>(k)) = z.squaredNorm();
    }
    return out;
}

}  // namespace bot_kalman
