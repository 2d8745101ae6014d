// One track of the BoT-SORT tracker; also the form in which a detection is
// handed to it.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "botsort/KalmanFilter.h"

// Holds what is known about one object: its box, filter state, life-cycle state, class votes and
// appearance vectors. A detection takes the same form and is passed as new_track to update or
// re_activate on the track it belongs to. The Kalman filter is handed in at each step and not
// stored, so many tracks can use one filter while each keeps its own mean and covariance.
constexpr int kFeatureDim = 512;
using FeatureVector = Eigen::Matrix<float, 1, kFeatureDim>;

enum TrackState : int32_t {
    New = 0,
    Tracked = 1,
    Lost = 2,
    LongLost = 3,
    Removed = 4,
};

class Track {
public:
    static constexpr int kMuxCount = 8;

    Track(std::vector<float> tlwh, float score, uint8_t class_id, int mux,
          std::optional<FeatureVector> feat = std::nullopt, int feat_history_size = 50);

    static int next_id(int mux);
    static void reset_id(int mux);

    // The three mark functions change only the state; moving the track from one tracker list to
    // another is left to the caller.
    void mark_lost() { state = Lost; }
    void mark_long_lost() { state = LongLost; }
    void mark_removed() { state = Removed; }
    uint32_t end_frame() const { return last_frame; }

    std::vector<float> get_tlwh() const { return tlwh; }
    // The reference follows later changes to the box and dies with the track, so use get_tlwh for
    // values that must be kept.
    const std::vector<float>& tlwh_ref() const { return tlwh; }  // without a copy
    float get_score() const { return score; }
    uint8_t get_class_id() const { return class_id; }

    void predict(bot_kalman::KalmanFilter& kalman_filter);
    static void multi_predict(std::vector<std::shared_ptr<Track>>& tracks, bot_kalman::KalmanFilter& kalman_filter);
    void activate(bot_kalman::KalmanFilter& kalman_filter, uint32_t frame_id);
    void re_activate(bot_kalman::KalmanFilter& kalman_filter, Track& new_track, uint32_t frame_id, bool new_id = false);
    void update(bot_kalman::KalmanFilter& kalman_filter, Track& new_track, uint32_t frame_id);

    void apply_camera_motion(const Eigen::Matrix<float, 3, 3>& H);
    static void multi_gmc(std::vector<std::shared_ptr<Track>>& tracks, const Eigen::Matrix<float, 3, 3>& H);

    static void _populate_DetVec_xywh(bot_kalman::MeasVec& xywh, const std::vector<float>& tlwh);

    bool is_activated;
    int track_id;
    TrackState state;
    uint32_t last_frame;
    uint32_t start_frame;
    std::vector<float> det_tlwh;
    // Has the same pointer type as the feature_history entries, so one vector of 512 floats, 2048
    // bytes, can sit in both without being copied.
    std::shared_ptr<FeatureVector> current_feature;
    std::unique_ptr<FeatureVector> smooth_feature;
    bot_kalman::StateVec mean;
    bot_kalman::StateMat covariance;

private:
    void _update_tracklet_tlwh_inplace();
    void _update_class_id(uint8_t class_id, float score);
    void _update_features(const std::shared_ptr<FeatureVector>& feat);

    std::vector<float> tlwh;
    std::vector<std::pair<uint8_t, float>> class_votes;
    float score;
    uint8_t class_id;
    int mux;
    int feature_history_size;
    std::deque<std::shared_ptr<FeatureVector>> feature_history;

    // Static, so the counters are shared by all tracks in the process and outlive any single
    // tracker. Valid indices are 0 to 7.
    static int _count[kMuxCount];

public:
    const std::vector<std::pair<uint8_t, float>>& votes() const { return class_votes; }
    std::size_t history_length() const { return feature_history.size(); }
    int history_size() const { return feature_history_size; }

    // The fixed-size Eigen members can need stricter alignment than plain new provides, so the
    // class brings its own operator new.
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
