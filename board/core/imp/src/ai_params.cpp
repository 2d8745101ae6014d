// The AI detector record of a mux (see imp_ai_params.h).
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "ai_encode_cfg.h"
#include "cfg_side_records.h"
#include "imp_ai_params.h"
#include "imp_internal.h"
#include "unit_paths.h"

namespace imp {

namespace {

bool file_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(unit_path(path).c_str(), &st) == 0;
}

template <size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
  std::snprintf(dst, N, "%s", src.c_str());
}

float tenths(int v) { return static_cast<float>(v) / 10.0f; }

}  // namespace

void fill_hailo_param(int mux, int app, hailo_ai_param_t* ha, bool report) {
  *ha = hailo_ai_param_t{};
  auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
  auto* aic = rec<ai_encode_config>(SLOT_ai_encode_config);
  auto* aip = rec<ai_mux_params>(SLOT_ai_mux_params + mux);
  auto* models = rec<model_ai_config>(SLOT_model_ai_config);
  ha->mux = mux;
  if (!ch || !aic || !aip || !models) return;
  const bool ai_encode = ch->protocol == QBRX_STREAM_AI_ENCODE;
  const int model_no = ai_encode ? aic->model_index : aip->ai_model;
  const model_ai_t* model = (model_no >= 0 && model_no < static_cast<int>(models->ai_models.size()))
                                ? &models->ai_models[static_cast<size_t>(model_no)]
                                : nullptr;
  const bool model_ok = model && file_exists(model->model_file_path);
  ha->enable = model_ok ? aip->enable : 0;
  ha->level = ai_encode ? 0.0f : static_cast<float>(aip->level);
  ha->send_msg = aip->send_msg;
  ha->ai_ip = ipv4_host(aip->ai_ip);
  ha->ai_port = aip->ai_port;
  ha->msg_type = aip->msg_type;
  ha->Detect_info_flag = aip->Detect_info_flag;
  ha->draw_rec = aip->draw_rec;
  ha->draw_type = aip->draw_type;
  ha->ai_enable_gpio = aip->ai_enable_gpio;
  ha->pin_number = aip->pin_number;
  ha->ai_gpio_on_period_ms = aip->ai_gpio_on_period_ms;
  ha->ai_gpio_ignore_sec = aip->ai_gpio_ignore_sec;
  ha->stabilizer_enable = aip->stabilizer_enable;
  ha->stabilizer_frames_until_givesup = aip->stabilizer_frames_until_givesup;
  ha->stabilizer_matching_accurary = tenths(aip->stabilizer_matching_accurary);
  ha->stabilizer_prev_weight = tenths(aip->stabilizer_prev_weight);
  ha->tracker_enable = aip->tracker_enable;
  ha->tracker_type = aip->tracker_type;
  ha->botsort_reIdEnable = aip->botsort_reIdEnable;
  if (report) std::fprintf(stderr, "%s.%d reId_model_index (%d) \n\r", __FUNCTION__, __LINE__, aip->botsort_reIDModel);
  if (aip->botsort_reIDModel >= 0 && aip->botsort_reIDModel < static_cast<int>(models->reid_models.size())) {
    const std::string& p = models->reid_models[static_cast<size_t>(aip->botsort_reIDModel)].model_file_path;
    if (file_exists(p)) {
      copy_text(ha->botsort_reIDModel_path, unit_path(p));
      if (report)
        std::fprintf(stderr, "%s.%d hailo_ai_param.botsort_reIDModel_path (%s) \n\r", __FUNCTION__, __LINE__,
                     ha->botsort_reIDModel_path);
    }
  }
  ha->botsort_newTrackThresh = tenths(aip->botsort_newTrackThresh);
  ha->botsort_minimumBoxOverlap = tenths(aip->botsort_minimumBoxOverlap);
  ha->botsort_minimumVisualMatch = tenths(aip->botsort_minimumVisualMatch);
  ha->botsort_motionVsReIdWeight = tenths(aip->botsort_motionVsReIdWeight);
  ha->botsort_displayAfterLost = aip->botsort_displayAfterLost;
  ha->app = app;
  ha->track_frames_until_give_up = aip->track_frames_until_give_up;
  ha->track_low_detection_conf = tenths(aip->track_low_detection_conf);
  ha->track_strong_detection_limit = tenths(aip->track_strong_detection_limit);
  ha->track_matching_accuracy = tenths(aip->track_matching_accuracy);
  if (model) {
    ha->class_number = model->class_number;
    ha->ai_class_mask1 = static_cast<uint64_t>(model->ai_class_mask1);
    ha->ai_class_mask2 = static_cast<uint64_t>(model->ai_class_mask2);
    // The catalogue names the file as the board sees it; the plug-in opens
    // what it is given.
    copy_text(ha->model_path, unit_path(model->model_file_path));
  }
}

}  // namespace imp
