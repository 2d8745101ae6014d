// BoT-SORT multi-object tracker of one channel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "botsort/KalmanFilter.h"
#include "botsort/Track.h"
#include "botsort/TrackerParams.h"
#include "botsort/lapjv.h"

// Keeps the state of one tracker between frames: the tracked and lost lists, the frame counter,
// the thresholds, one Kalman filter and a ReID model that may be null. Detections enter track2
// already wrapped as Track objects, and its result has the same form. association_cost supplies
// the matrix for pairing tracks with detections, while the static list helpers work on the vectors
// passed to them and need no tracker instance.
class BoTSORT {
public:
    // A default-constructed variant holds its first alternative, so passing {} means a record of
    // default values, with enable_reid true. To say that nothing is configured, pass
    // std::monostate.
    BoTSORT(int mux, std::variant<TrackerParams, std::string, std::monostate> const& tracker_config,
            std::variant<ReIDParams, std::string, std::monostate> const& reid_config);
    ~BoTSORT();
    // A copy would share the Track objects behind the shared pointers, so two trackers would
    // change the same tracks.
    BoTSORT(const BoTSORT&) = delete;
    BoTSORT& operator=(const BoTSORT&) = delete;

    std::vector<std::shared_ptr<Track>> track2(const std::vector<std::shared_ptr<Track>>& detections);

    void update_runtime_params(bool enable_reid, float new_track_thresh, float proximity_thresh,
                               float appearance_thresh, float lambda, int display_after_lost,
                               float track_high_thresh, float track_low_thresh, float match_thresh);
    void update_runtime_frame_rate(int frame_rate, int track_buffer);

    // Read-only views for diagnostics and tests.
    bool reid_enabled() const { return enable_reid; }
    bool has_reid_model() const { return reid_model != nullptr; }
    uint8_t lost_limit() const { return lost_frame_limit; }
    uint32_t frame() const { return frame_id; }
    // The reference shows the live list, so copy it to keep one frame's result. Only the list is
    // const; the tracks it points to can still be changed.
    const std::vector<std::shared_ptr<Track>>& tracked() const { return tracked_list; }
    const std::vector<std::shared_ptr<Track>>& lost() const { return lost_list; }

    static std::vector<std::shared_ptr<Track>> _merge_track_lists(std::vector<std::shared_ptr<Track>>& a,
                                                                  std::vector<std::shared_ptr<Track>>& b);
    static std::vector<std::shared_ptr<Track>> _remove_from_list(std::vector<std::shared_ptr<Track>>& a,
                                                                 std::vector<std::shared_ptr<Track>>& b);
    static void _remove_duplicate_tracks(std::vector<std::shared_ptr<Track>>& out_tracked,
                                         std::vector<std::shared_ptr<Track>>& out_lost,
                                         std::vector<std::shared_ptr<Track>>& tracked,
                                         std::vector<std::shared_ptr<Track>>& lost);

private:
    void _load_params_from_config(TrackerParams const& config);
    void compute_lost_limit();
    // Both parts are tested so that a true result also means reid_model can be dereferenced.
    bool use_appearance() const { return enable_reid && reid_model; }
    // Box costs fused with scores, and appearance when in use.
    CostMatrix association_cost(std::vector<std::shared_ptr<Track>>& tracks,
                                std::vector<std::shared_ptr<Track>>& detections);

    bool enable_reid = false;
    uint8_t track_buffer = 0;
    uint8_t frame_rate = 0;
    uint8_t lost_frame_limit = 0;
    float track_high_thresh = 0, track_low_thresh = 0, new_track_thresh = 0, match_thresh = 0;
    float proximity_thresh = 0, appearance_thresh = 0, lambda = 0;
    uint32_t frame_id = 0;
    int32_t display_after_lost = 0;
    int32_t mux;

    std::vector<std::shared_ptr<Track>> tracked_list;
    std::vector<std::shared_ptr<Track>> lost_list;
    std::unique_ptr<bot_kalman::KalmanFilter> kalman_filter;
    std::unique_ptr<ReIDModel> reid_model;
};
