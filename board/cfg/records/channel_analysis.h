// Per-channel records of what a channel computes on its video besides
// encoding it: AI detection, motion detection, the thermal algorithm and the
// composition settings (group qbrx.mux_N.<group>).
#pragma once

#include "cfg_side_records.h"
#include "cfg_table.h"

#include <cstdint>
#include <list>
#include <string>

// qbrx.mux_N.ai_params: AI detection, tracking and stabilisation. Keys marked
// "tenths" in the users hold ten times the fraction they stand for.
class ai_mux_params : public cfg_record {
 public:
  ai_mux_params(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t enable = 0;
  int32_t level = 0;
  int32_t ai_model = 0;
  int32_t draw_rec = 0;
  int32_t draw_type = 0;
  int32_t send_msg = 0;
  int32_t ai_port = 0;
  std::string ai_ip;
  int32_t msg_type = 0;
  int32_t Detect_info_flag = 0;
  int32_t ai_enable_gpio = 0;
  int32_t pin_number = 0;
  int32_t ai_gpio_on_period_ms = 0;
  int32_t ai_gpio_ignore_sec = 0;
  int32_t stabilizer_enable = 0;
  int32_t stabilizer_frames_until_givesup = 0;
  int32_t stabilizer_matching_accurary = 0;  // key spelled so in the file
  int32_t stabilizer_prev_weight = 0;
  int32_t tracker_enable = 0;
  int32_t track_frames_until_give_up = 0;
  int32_t track_low_detection_conf = 0;
  int32_t track_strong_detection_limit = 0;
  int32_t track_matching_accuracy = 0;
  int32_t tracker_type = 0;
  int32_t botsort_reIdEnable = 0;
  int32_t botsort_reIDModel = 0;
  int32_t botsort_newTrackThresh = 0;
  int32_t botsort_minimumBoxOverlap = 0;
  int32_t botsort_minimumVisualMatch = 0;
  int32_t botsort_motionVsReIdWeight = 0;
  int32_t botsort_displayAfterLost = 0;
  // Ten model lists owned by the record; nothing fills them.
  std::list<model_ai_t> model_lists[10];
};

// qbrx.mux_N.vmd_params: motion detection.
class vmd_params : public cfg_record {
 public:
  vmd_params(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t size_sensitivity = 0;
  int32_t motion_sensitivity = 0;
  int32_t frame_distance = 0;
  int32_t start_action_ms = 0;
  int32_t stop_action_sec = 0;
  int32_t events_flag = 0;
  int32_t show_rect = 0;
};

// qbrx.mux_N.varnok_algo: thermal (gray16) detection algorithm.
class varnok_algo : public cfg_record {
 public:
  varnok_algo(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t enable = 0;
  int32_t draw_rec_flag = 0;
  int32_t enable_detect = 0;
  int32_t send_rect_list_flag = 0;
  int32_t port = 0;
  std::string ip;
  int32_t fps = 0;
  int32_t r = 0;
  int32_t g = 0;
  int32_t b = 0;
  int32_t thickness = 0;
};

// qbrx.mux_N.pip: picture-in-picture.
class pip_setup : public cfg_record {
 public:
  pip_setup(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t mode = 0;
  int32_t pip_mux_mask = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
};

// qbrx.mux_N.split_setup: split-screen layout.
class split_setup : public cfg_record {
 public:
  split_setup(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t x_overlay = 0;
  int32_t y_overlay = 0;
  int32_t w_count = 0;
  int32_t h_count = 0;
  int32_t net_protocol = 0;
};
