// Records shared between the media library and the AI plug-in
// ("/libdetrak.so", entry "hailo_demo_open").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vexa_records.h"

struct block_t;
struct block_fifo_t;

extern "C" {

// One detection.
struct yolo_res_t {
  int32_t class_id;
  float confidence;  // 0..1
  int32_t x;
  int32_t y;
  int32_t w;
  int32_t h;
};
static_assert(sizeof(yolo_res_t) == 24);

// Runtime detection and tracking settings handed to set_ai_parameters:
// eighteen 32-bit words; word 6 is reserved and not read.
struct updateParams_t {
  int32_t stabilizer_enable;                // 0
  int32_t stabilizer_frames_until_givesup;  // 1
  float stabilizer_matching_accurary;       // 2
  float stabilizer_prev_weight;             // 3
  int32_t tracker_enable;                   // 4
  int32_t tracker_type;                     // 5
  int32_t reserved6;                        // 6
  int32_t track_frames_until_give_up;       // 7
  float track_low_detection_conf;           // 8
  float track_strong_detection_limit;       // 9
  float track_matching_accuracy;            // 10
  int32_t botsort_reIdEnable;               // 11
  float botsort_newTrackThresh;             // 12
  float botsort_minimumBoxOverlap;          // 13
  float botsort_minimumVisualMatch;         // 14
  float botsort_motionVsReIdWeight;         // 15
  int32_t botsort_displayAfterLost;         // 16
  int32_t draw_type;                        // 17
};
static_assert(sizeof(updateParams_t) == 72);
VEXA_AT(updateParams_t, reserved6, 24);
VEXA_AT(updateParams_t, track_frames_until_give_up, 28);
VEXA_AT(updateParams_t, botsort_reIdEnable, 44);
VEXA_AT(updateParams_t, draw_type, 68);

}  // extern "C"

// Open record of hailo_demo_open, filled member by member by the media
// library. Holds two std::string members: both libraries share one layout.
struct hailo_demo_open_params_t {
  int32_t mux;                        // 1
  float ai_confidence;                // 2
  int32_t send_msg;                   // 3
  uint32_t ai_ip;                     // 4
  int32_t ai_port;                    // 5
  int32_t msg_type;                   // 6
  int32_t Detect_info_flag;           // 7
  int32_t draw_rec;                   // 8
  int32_t ai_event_enable;            // 9
  int32_t draw_type;                  // 10
  int32_t ai_enable_gpio;             // 11
  int32_t pin_number;                 // 12
  int32_t ai_gpio_on_period_ms;       // 13
  int32_t tracker_enable;             // 14
  int32_t tracker_type;               // 15
  int32_t frame_rate;                 // 16
  int32_t track_frames_until_give_up; // 17
  float track_low_detection_conf;     // 18
  float track_strong_detection_limit; // 19
  float track_matching_accuracy;      // 20
  int32_t botsort_reIdEnable;         // 21
  std::string botsort_reIDModel_path; // 22
  float botsort_newTrackThresh;       // 23
  float botsort_minimumBoxOverlap;    // 24
  float botsort_minimumVisualMatch;   // 25
  float botsort_motionVsReIdWeight;   // 26
  int32_t botsort_displayAfterLost;   // 27
  int32_t ai_gpio_ignore_sec;         // 28
  int32_t class_number;               // 29
  uint64_t ai_class_mask1;            // 30
  uint64_t ai_class_mask2;
  std::string model_path;             // 31
  int32_t attach_results;             // 32
  int32_t stabilizer_enable;          // 33
  int32_t stabilizer_frames_until_givesup;  // 34
  float stabilizer_matching_accurary; // 35
  float stabilizer_prev_weight;       // 36
  int32_t app;                        // 37: 10 tracking application
  // 38: the media library's log class mask. The plug-in's copy of the log
  // client has a mask of its own; it takes this one, so its lines reach the
  // system log under the classes the board program chose.
  uint64_t log_mask;
};

// Per-mux result callback: (user, mux, results, frame).
typedef void (*hailo_result_cb_t)(void* user, int mux, std::vector<yolo_res_t>& results, block_t*& frame);

// Handle returned by hailo_demo_open: eight operations then the context.
struct hailo_demo_t {
  void (*set_callback)(hailo_demo_t* demo, int mux, hailo_result_cb_t cb, void* user);
  void (*del_callback)(hailo_demo_t* demo, int mux);
  void (*hailo_close)(hailo_demo_t*& demo, int mux);
  block_fifo_t* (*get_input_fifo)(hailo_demo_t* demo);
  void (*hailo_connect)(hailo_demo_t* demo, int mux, block_fifo_t* fifo);
  void (*hailo_disconnect)(hailo_demo_t* demo, int mux);
  int (*set_confidence)(hailo_demo_t* demo, float level, int mux);
  int (*set_ai_parameters)(hailo_demo_t* demo, updateParams_t* params, int mux);
  void* p_sys;
};
static_assert(sizeof(hailo_demo_t) == 9 * sizeof(void*));

typedef hailo_demo_t* (*hailo_demo_open_t)(const hailo_demo_open_params_t* params);

#define HAILO_DEMO_OPEN_SYM "hailo_demo_open"
#define HAILO_DEMO_LIB_PATH "/libdetrak.so"
