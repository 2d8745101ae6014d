/*
 * Keeps the state of one tracked object: its filter mean and covariance, box, class votes and
 * appearance. A detection is built as a Track in state New, and its box then comes straight from
 * the detector. Calling activate gives it an id and a filter state, after which predict and update
 * alternate and the box is derived from the mean. Ids come from counters shared by the tracks of a
 * channel.
 */
#include "botsort/Track.h"

#include <stdexcept>

int Track::_count[Track::kMuxCount] = {0, 0, 0, 0, 0, 0, 0, 0};

namespace {

int checked_mux(int mux)
{
    if (mux < 0 || mux >= Track::kMuxCount) throw std::out_of_range("mux index out of range");
    return mux;
}

}  // namespace

// Without an embedding the history size stays 0, whatever was passed. The embedding is copied
// before use, because _update_features normalises its argument in place.
Track::Track(std::vector<float> tlwh_, float score_, uint8_t class_id_, int mux_, std::optional<FeatureVector> feat,
             int feat_history_size)
    : is_activated(false),
      track_id(0),
      state(New),
      last_frame(0),
      start_frame(0),
      det_tlwh(std::move(tlwh_)),
      mean(bot_kalman::StateVec::Zero()),
      covariance(bot_kalman::StateMat::Zero()),
      score(score_),
      class_id(class_id_),
      mux(mux_),
      feature_history_size(0)
{
    if (det_tlwh.size() != 4) throw std::invalid_argument("a box has four values");
    if (feat) {
        feature_history_size = feat_history_size;
        _update_features(std::make_shared<FeatureVector>(*feat));
    }
    _update_class_id(class_id_, score_);
    _update_tracklet_tlwh_inplace();
}

// Increments before returning, so the first id of a channel is 1 and 0 marks a track not yet
// activated.
int Track::next_id(int mux_)
{
    return ++_count[checked_mux(mux_)];
}

void Track::reset_id(int mux_)
{
    _count[checked_mux(mux_)] = 0;
}

// Moves from the corner to the centre and keeps the size: (10, 20, 4, 8) becomes (12, 24, 4, 8).
void Track::_populate_DetVec_xywh(bot_kalman::MeasVec& xywh, const std::vector<float>& tlwh_)
{
    xywh << tlwh_[0] + 0.5f * tlwh_[2], tlwh_[1] + 0.5f * tlwh_[3], tlwh_[2], tlwh_[3];
}

// A New track has an all-zero mean, so its box must come from the detection. Call this after
// changing state or mean, since it reads both.
void Track::_update_tracklet_tlwh_inplace()
{
    if (state == New) {
        tlwh = det_tlwh;
        return;
    }
    tlwh = {mean(0) - 0.5f * mean(2), mean(1) - 0.5f * mean(3), mean(2), mean(3)};
}

void Track::predict(bot_kalman::KalmanFilter& kalman_filter)
{
    if (state != Tracked) {
        // Cleared before the filter step, which reads the mean.
        mean(6) = 0;
        mean(7) = 0;
    }
    kalman_filter.predict(mean, covariance);
    _update_tracklet_tlwh_inplace();
}

void Track::multi_predict(std::vector<std::shared_ptr<Track>>& tracks, bot_kalman::KalmanFilter& kalman_filter)
{
    for (auto& t : tracks) t->predict(kalman_filter);
}

void Track::activate(bot_kalman::KalmanFilter& kalman_filter, uint32_t frame_id)
{
    track_id = next_id(mux);
    bot_kalman::MeasVec m;
    _populate_DetVec_xywh(m, det_tlwh);
    std::tie(mean, covariance) = kalman_filter.init(m);
    // Tracks started on the first frame count as confirmed at once; later ones need a successful
    // update first.
    if (frame_id == 1) is_activated = true;
    state = Tracked;
    last_frame = frame_id;
    start_frame = frame_id;
    _update_tracklet_tlwh_inplace();
}

// Brings a lost track back with a filter update, not a fresh start, so motion history and
// start_frame survive. The id changes only when new_id is set.
void Track::re_activate(bot_kalman::KalmanFilter& kalman_filter, Track& new_track, uint32_t frame_id, bool new_id)
{
    bot_kalman::MeasVec m;
    _populate_DetVec_xywh(m, new_track.tlwh);
    std::tie(mean, covariance) = kalman_filter.update(mean, covariance, m);
    if (new_track.current_feature) _update_features(new_track.current_feature);
    if (new_id) track_id = next_id(mux);
    is_activated = true;
    state = Tracked;
    last_frame = frame_id;
    score = new_track.score;
    _update_class_id(new_track.class_id, new_track.score);
    _update_tracklet_tlwh_inplace();
}

void Track::update(bot_kalman::KalmanFilter& kalman_filter, Track& new_track, uint32_t frame_id)
{
    bot_kalman::MeasVec m;
    _populate_DetVec_xywh(m, new_track.tlwh);
    std::tie(mean, covariance) = kalman_filter.update(mean, covariance, m);
    // The embedding is shared with the detection, not copied.
    if (new_track.current_feature) _update_features(new_track.current_feature);
    is_activated = true;
    state = Tracked;
    last_frame = frame_id;
    score = new_track.score;
    _update_class_id(new_track.class_id, new_track.score);
    _update_tracklet_tlwh_inplace();
}

// Adds up scores per class and compares only the whole part of each sum, with ties going to the
// earlier entry: sums of 2.9 and 2.1 both count as 2 and the first class wins. A class seen for
// the first time is adopted directly.
void Track::_update_class_id(uint8_t class_id_, float score_)
{
    if (class_votes.empty()) {
        class_votes.emplace_back(class_id_, score_);
        class_id = class_id_;
        return;
    }
    int best = 0;
    bool found = false;
    for (auto& vote : class_votes) {
        if (vote.first == class_id_) {
            vote.second += score_;
            found = true;
        }
        const int whole = static_cast<int>(vote.second);
        if (whole > best) {
            best = whole;
            class_id = vote.first;
        }
    }
    if (!found) {
        class_votes.emplace_back(class_id_, score_);
        class_id = class_id_;
    }
}

void Track::_update_features(const std::shared_ptr<FeatureVector>& feat)
{
    // A zero embedding carries no direction; it is kept as it is rather
    // than divided by zero.
    const float norm = feat->norm();
    if (norm > 0) *feat /= norm;
    current_feature = feat;

    if (feature_history.empty() || !smooth_feature) {
        smooth_feature = std::make_unique<FeatureVector>(*feat);
    } else {
        constexpr float alpha = 0.9f;
        *smooth_feature = alpha * *smooth_feature + (1 - alpha) * *feat;
    }

    // A track started without an embedding has a history size of 0; it
    // keeps the latest embedding only, so smoothing still works.
    const std::size_t cap = feature_history_size > 0 ? static_cast<std::size_t>(feature_history_size) : 1;
    while (feature_history.size() >= cap) feature_history.pop_front();
    feature_history.push_back(current_feature);

    // A blend of two unit vectors is usually shorter than 1, so it is scaled back to unit length.
    const float smooth_norm = smooth_feature->norm();
    if (smooth_norm > 0) *smooth_feature /= smooth_norm;
}

void Track::apply_camera_motion(const Eigen::Matrix<float, 3, 3>& H)
{
    Eigen::Matrix<float, 8, 8> m = Eigen::Matrix<float, 8, 8>::Identity();
    // Only the centre is transformed by the 2x2 part, and size is left alone. The shift is added
    // to the mean afterwards and does not enter the covariance, as a constant offset adds no
    // spread.
    m.topLeftCorner<2, 2>() = H.topLeftCorner<2, 2>();
    mean = (m * mean.transpose()).transpose();
    mean(0) += H(0, 2);
    mean(1) += H(1, 2);
    covariance = m * covariance * m.transpose();
}

void Track::multi_gmc(std::vector<std::shared_ptr<Track>>& tracks, const Eigen::Matrix<float, 3, 3>& H)
{
    for (auto& t : tracks) t->apply_camera_motion(H);
}
