// One track of the ByteTrack tracker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_track/KalmanFilter.h"
#include "byte_track/Rect.h"

namespace byte_track {

// Follows one object by joining a box, a score and a life-cycle state to a Kalman estimate.
// predict advances the estimate, while update and reActivate take another STrack as the new
// observation. Each track owns its filter as well as its mean and covariance, so it can be stepped
// without outside help.
enum class STrackState : int32_t {
    New = 0,
    Tracked = 1,
    Lost = 2,
    Removed = 3,
};

class STrack {
public:
    STrack(const Rect<float>& rect, const float& score, const int32_t& class_id);

    const Rect<float>& getRect() const { return rect_; }
    const STrackState& getSTrackState() const { return state_; }
    const bool& isActivated() const { return is_activated_; }
    const float& getScore() const { return score_; }
    const int32_t& getClassId() const { return class_id_; }
    const std::size_t& getTrackId() const { return track_id_; }
    const std::size_t& getFrameId() const { return frame_id_; }
    const std::size_t& getStartFrameId() const { return start_frame_id_; }
    const std::size_t& getTrackletLength() const { return tracklet_length_; }

    void activate(const std::size_t& frame_id, const std::size_t& track_id);
    // The signed parameter leaves -1 free to mean that no new number was given. It must not reach
    // the unsigned track_id_, where it would become the largest value.
    void reActivate(const STrack& new_track, const std::size_t& frame_id, const int& new_track_id = -1);
    void predict();
    void update(const STrack& new_track, const std::size_t& frame_id);
    void markAsLost();
    void markAsRemoved();

    // Filter state, read by tests and diagnostics.
    const StateMean& mean() const { return mean_; }
    const StateCov& covariance() const { return covariance_; }

private:
    void updateRect();

    KalmanFilter kalman_filter_;
    StateMean mean_;
    StateCov covariance_;
    // Repeats in top-left form the box that mean_ holds as centre, aspect and height, so a change
    // to mean_ has to be carried over here.
    Rect<float> rect_;
    STrackState state_;
    bool is_activated_;
    float score_;
    int32_t class_id_;
    std::size_t track_id_;
    std::size_t frame_id_;
    std::size_t start_frame_id_;
    std::size_t tracklet_length_;

public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace byte_track
