/*
 * Keeps one track's box, filter state, score and life cycle. Detections are held in the same type,
 * with a zero mean and covariance until activate seeds them, so activate has to come before
 * predict, update or reActivate. Each correction of the filter is followed by updateRect, which
 * copies the state back into the box.
 */
#include "byte_track/STrack.h"

namespace byte_track {

STrack::STrack(const Rect<float>& rect, const float& score, const int32_t& class_id)
    : kalman_filter_(1.0f / 20, 1.0f / 160),
      mean_(StateMean::Zero()),
      covariance_(StateCov::Zero()),
      rect_(rect),
      state_(STrackState::New),
      is_activated_(false),
      score_(score),
      class_id_(class_id),
      track_id_(0),
      frame_id_(0),
      start_frame_id_(0),
      tracklet_length_(0)
{
}

void STrack::activate(const std::size_t& frame_id, const std::size_t& track_id)
{
    kalman_filter_.initiate(mean_, covariance_, rect_.getXyah());
    updateRect();
    state_ = STrackState::Tracked;
    // Tracks born in the first frame count as confirmed at once; later ones wait for their first
    // update.
    if (frame_id == 1) is_activated_ = true;
    track_id_ = track_id;
    frame_id_ = frame_id;
    start_frame_id_ = frame_id;
    tracklet_length_ = 0;
}

void STrack::reActivate(const STrack& new_track, const std::size_t& frame_id, const int& new_track_id)
{
    kalman_filter_.update(mean_, covariance_, new_track.getRect().getXyah());
    updateRect();
    state_ = STrackState::Tracked;
    is_activated_ = true;
    score_ = new_track.getScore();
    class_id_ = new_track.getClassId();
    // A negative id means that the track keeps the one it has.
    if (new_track_id >= 0) track_id_ = static_cast<std::size_t>(new_track_id);
    frame_id_ = frame_id;
    tracklet_length_ = 0;
}

void STrack::predict()
{
    // A track without a current match stops changing height, so its box does not keep growing or
    // shrinking.
    if (state_ != STrackState::Tracked) mean_[7] = 0;
    kalman_filter_.predict(mean_, covariance_);
}

void STrack::update(const STrack& new_track, const std::size_t& frame_id)
{
    kalman_filter_.update(mean_, covariance_, new_track.getRect().getXyah());
    updateRect();
    state_ = STrackState::Tracked;
    is_activated_ = true;
    score_ = new_track.getScore();
    class_id_ = new_track.getClassId();
    frame_id_ = frame_id;
    tracklet_length_++;
}

void STrack::markAsLost() { state_ = STrackState::Lost; }

void STrack::markAsRemoved() { state_ = STrackState::Removed; }

void STrack::updateRect()
{
    // Size comes first because the corner is derived from it: centre (50, 40), ratio 0.5 and
    // height 20 give width 10 and corner (45, 30).
    rect_.width() = mean_[2] * mean_[3];
    rect_.height() = mean_[3];
    rect_.x() = mean_[0] - rect_.width() / 2;
    rect_.y() = mean_[1] - rect_.height() / 2;
}

}  // namespace byte_track
