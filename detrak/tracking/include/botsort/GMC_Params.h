// Parameter records of the global motion compensation methods.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

// Describes which motion compensation method to run and with what settings. GMC_Params pairs a
// method number with a variant whose alternatives stand in the same order as the enumerators, so
// ECC, value 1, corresponds to variant index 1. Keep both orders in step when adding a method.
enum GMC_Method : int32_t {
    ORB = 0,
    ECC = 1,
    SparseOptFlow = 2,
    OptFlowModified = 3,
    OpenCV_VideoStab = 4,
};

struct OrbParams {
    float downscale = 2.0f;
    float inlier_ratio = 0.5f;
    float ransac_conf = 0.99f;
    int64_t ransac_max_iters = 500;
};

struct EccParams {
    float downscale = 5.0f;
    int64_t max_iterations = 100;
    float termination_eps = 1e-6f;
};

struct SparseOptFlowParams {
    int64_t max_corners = 1000;
    int64_t block_size = 3;
    int64_t ransac_max_iters = 500;
    double quality_level = 0.01;
    double k = 0.04;
    double min_distance = 1.0;
    float downscale = 2.0f;
    float inlier_ratio = 0.5f;
    float ransac_conf = 0.99f;
    bool use_harris_detector = false;
};

struct OptFlowModifiedParams {
    float downscale = 2.0f;
};

struct VideoStabParams {
    float downscale = 2.0f;
    float num_features = 4000.0f;
    bool detections_masking = true;
};

struct GMC_Params {
    GMC_Method method;
    std::variant<OrbParams, EccParams, SparseOptFlowParams, OptFlowModifiedParams, VideoStabParams> method_params;

    // The variant starts as OrbParams whatever method_ is: GMC_Params(ECC) has method 1 but
    // variant index 0 until method_params is assigned. Until then std::get<EccParams> throws
    // std::bad_variant_access.
    explicit GMC_Params(GMC_Method method_ = ORB) : method(method_), method_params(OrbParams{}) {}

    // Throws std::runtime_error for a method above 4 (before the file is
    // touched) and when the file cannot be read.
    static GMC_Params load_config(GMC_Method method, const std::string& config_path);
};
