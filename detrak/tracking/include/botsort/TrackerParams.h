// Construction records of the BoT-SORT tracker.
#pragma once

#include <cstdint>
#include <string>

struct TrackerParams {
    bool enable_reid = true;
    float track_high_thresh = 0.6f;
    float track_low_thresh = 0.1f;
    float new_track_thresh = 0.7f;
    int64_t track_buffer = 1100;
    float match_thresh = 0.7f;
    float proximity_thresh = 0.5f;
    float appearance_thresh = 0.25f;
    int64_t frame_rate = 30;
    float lambda = 1.0f;
    int64_t display_after_lost = 2;

    // Reads section "BoTSORT" of an INI file; missing keys and values that do
    // not parse keep the defaults. Throws std::runtime_error when the file
    // cannot be read.
    static TrackerParams load_config(const std::string& config_path);
};

struct ReIDParams {
    std::string distance_metric = "euclidean";

    // Reads section "ReID" of an INI file, as TrackerParams::load_config.
    static ReIDParams load_config(const std::string& config_path);
};

// Carries the appearance distance metric of a tracker.
class ReIDModel {
public:
    explicit ReIDModel(ReIDParams const& params) { _load_params_from_config(params); }

    const std::string& metric() const { return _distance_metric; }

private:
    void _load_params_from_config(ReIDParams const& params) { _distance_metric = params.distance_metric; }

    std::string _distance_metric;
};
