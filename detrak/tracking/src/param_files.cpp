// INI loaders of the tracker parameter records.
#include <INIReader.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "botsort/GMC_Params.h"
#include "botsort/TrackerParams.h"

namespace {

// A file that cannot be opened or parsed is reported to the caller; a
// syntax error further down (positive result) keeps what was parsed.
INIReader open_ini(const std::string& path)
{
    INIReader reader(path);
    if (reader.ParseError() < 0) {
        std::printf("Can't load %s\n", path.c_str());
        throw std::runtime_error("Can't load " + path);
    }
    return reader;
}

float get_float(const INIReader& r, const char* section, const char* key, float def)
{
    const std::string text = r.Get(section, key, "");
    if (text.empty()) return def;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    return end == text.c_str() ? def : v;
}

double get_double(const INIReader& r, const char* section, const char* key, double def)
{
    return r.GetReal(section, key, def);
}

int64_t get_int(const INIReader& r, const char* section, const char* key, int64_t def)
{
    return r.GetInteger(section, key, static_cast<long>(def));
}

OrbParams load_orb_config(const INIReader& r)
{
    OrbParams p;
    const char* s = "orb";
    p.downscale = get_float(r, s, "downscale", p.downscale);
    p.inlier_ratio = get_float(r, s, "inlier_ratio", p.inlier_ratio);
    p.ransac_conf = get_float(r, s, "ransac_conf", p.ransac_conf);
    p.ransac_max_iters = get_int(r, s, "ransac_max_iters", p.ransac_max_iters);
    return p;
}

EccParams load_ecc_config(const INIReader& r)
{
    EccParams p;
    const char* s = "ecc";
    p.downscale = get_float(r, s, "downscale", p.downscale);
    p.max_iterations = get_int(r, s, "max_iterations", p.max_iterations);
    p.termination_eps = get_float(r, s, "termination_eps", p.termination_eps);
    return p;
}

SparseOptFlowParams load_sparce_config(const INIReader& r)
{
    SparseOptFlowParams p;
    const char* s = "sparseOptFlow";
    p.use_harris_detector = r.GetBoolean(s, "use_harris_detector", p.use_harris_detector);
    p.max_corners = get_int(r, s, "max_corners", p.max_corners);
    p.block_size = get_int(r, s, "block_size", p.block_size);
    p.ransac_max_iters = get_int(r, s, "ransac_max_iters", p.ransac_max_iters);
    p.quality_level = get_double(r, s, "quality_level", p.quality_level);
    p.k = get_double(r, s, "k", p.k);
    p.min_distance = get_double(r, s, "min_distance", p.min_distance);
    p.downscale = get_float(r, s, "downscale", p.downscale);
    p.inlier_ratio = get_float(r, s, "inlier_ratio", p.inlier_ratio);
    p.ransac_conf = get_float(r, s, "ransac_conf", p.ransac_conf);
    return p;
}

OptFlowModifiedParams load_opt_config(const INIReader& r)
{
    OptFlowModifiedParams p;
    p.downscale = get_float(r, "OptFlowModified", "downscale", p.downscale);
    return p;
}

VideoStabParams load_videostab_config(const INIReader& r)
{
    VideoStabParams p;
    const char* s = "OptFlowModified";
    p.downscale = get_float(r, s, "downscale", p.downscale);
    p.num_features = get_float(r, s, "num_features", p.num_features);
    p.detections_masking = r.GetBoolean(s, "detections_masking", p.detections_masking);
    return p;
}

using MethodParams = decltype(GMC_Params::method_params);
using MethodLoader = MethodParams (*)(const INIReader&);

const MethodLoader method_loaders[] = {
    [](const INIReader& r) -> MethodParams { return load_orb_config(r); },
    [](const INIReader& r) -> MethodParams { return load_ecc_config(r); },
    [](const INIReader& r) -> MethodParams { return load_sparce_config(r); },
    [](const INIReader& r) -> MethodParams { return load_opt_config(r); },
    [](const INIReader& r) -> MethodParams { return load_videostab_config(r); },
};

}  // namespace

TrackerParams TrackerParams::load_config(const std::string& config_path)
{
    TrackerParams p;
    const INIReader r = open_ini(config_path);
    const char* s = "BoTSORT";
    p.enable_reid = r.GetBoolean(s, "enable_reid", p.enable_reid);
    p.track_high_thresh = get_float(r, s, "track_high_thresh", p.track_high_thresh);
    p.track_low_thresh = get_float(r, s, "track_low_thresh", p.track_low_thresh);
    p.new_track_thresh = get_float(r, s, "new_track_thresh", p.new_track_thresh);
    p.track_buffer = get_int(r, s, "track_buffer", p.track_buffer);
    p.match_thresh = get_float(r, s, "match_thresh", p.match_thresh);
    p.proximity_thresh = get_float(r, s, "proximity_thresh", p.proximity_thresh);
    p.display_after_lost = get_int(r, s, "display_after_lost", p.display_after_lost);
    p.appearance_thresh = get_float(r, s, "appearance_thresh", p.appearance_thresh);
    p.frame_rate = get_int(r, s, "frame_rate", p.frame_rate);
    p.lambda = get_float(r, s, "lambda", p.lambda);
    return p;
}

ReIDParams ReIDParams::load_config(const std::string& config_path)
{
    ReIDParams p;
    const INIReader r = open_ini(config_path);
    p.distance_metric = r.Get("ReID", "distance_metric", p.distance_metric);
    return p;
}

GMC_Params GMC_Params::load_config(GMC_Method method, const std::string& config_path)
{
    const auto index = static_cast<uint32_t>(method);
    if (index > 4)
        throw std::runtime_error("Unknown global motion compensation method: " + std::to_string(index));
    GMC_Params p(method);
    const INIReader r = open_ini(config_path);
    p.method_params = method_loaders[index](r);
    return p;
}
