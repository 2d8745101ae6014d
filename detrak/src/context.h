// The plug-in's single inference context and the per-frame steps that the
// inference threads call. Internal to libdetrak.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "airt/airt.h"
#include "botsort/BoTSORT.h"
#include "byte_track/BYTETracker.h"
#include "hailo_demo.h"
#include "tracking_link.h"

struct block_t;
struct block_fifo_t;

namespace detrak {

constexpr int kMuxCount = 8;
constexpr int kMaxDetections = 1000;
constexpr int kNetSize = 640;  // detection network input is kNetSize x kNetSize x 3
constexpr int kReadBufferFloats = 200000;
constexpr int kSurfaceCount = 8;
constexpr int kSurfaceBytes = 8294400;
constexpr int kConfidencePort = 8989;
constexpr int kReidFeatureFloats = 512;
constexpr int kFeatureHistory = 50;
constexpr uint16_t kDetectSync = 0x12A5;
constexpr uint8_t kConfSync0 = 0xA5, kConfSync1 = 0x12;

struct tracker_settings_t {
  int32_t tracker_enable = 0;
  int32_t tracker_type = 0;  // 0 ByteTrack, 1 BoT-SORT
  int32_t frame_rate = 0;
  int32_t track_buffer = 0;
  float track_thresh = 0;
  float high_thresh = 0;
  float match_thresh = 0;
  int32_t draw_type = 0;
};

struct stabilizer_settings_t {
  int32_t enable = 0;
  int32_t max_age = 0;
  float match_iou = 0;
  float prev_weight = 0;
};

struct callback_reg_t {
  hailo_result_cb_t fn;
  void* user;
};

using vstream_pair_t = std::pair<std::vector<airt::InputVStream>, std::vector<airt::OutputVStream>>;

// The frame's detection arrays: boxes (top, left, bottom, right) in network
// input pixels, class ids (0 = removed), scores and track ids.
struct detections_t {
  float boxes[kMaxDetections][4];
  uint32_t class_ids[kMaxDetections];
  float scores[kMaxDetections];
  uint32_t track_ids[kMaxDetections];
};

struct hailo_imp_t {
  std::map<int, block_fifo_t*> out_fifos;
  std::map<int, std::unique_ptr<callback_reg_t>> callbacks;
  float confidence[kMuxCount];
  int32_t open_count = 0;
  block_fifo_t* q_vin = nullptr;
  block_fifo_t* q_inflight = nullptr;
  std::atomic<int32_t> run{0};
  std::thread worker;
  bool single_threaded = false;
  int32_t net_width = kNetSize, net_height = kNetSize, net_channels = 3;
  int32_t msg_socket[kMuxCount] = {};
  int32_t send_msg[kMuxCount] = {};
  int32_t ai_port[kMuxCount] = {};
  uint32_t ai_ip[kMuxCount] = {};
  int32_t msg_type[kMuxCount] = {};
  int32_t raise_count = 2, clear_count = 4;
  int32_t draw_rec[kMuxCount];
  int32_t ai_enable_gpio = 0, pin_number = 120, ai_gpio_on_period_ms = 50, ai_gpio_ignore_sec = 2;
  std::string model_path;
  uint64_t class_mask1[kMuxCount] = {};
  uint64_t class_mask2[kMuxCount] = {};
  int32_t class_number[kMuxCount];
  std::unique_ptr<airt::VDevice> vdevice;
  std::vector<std::shared_ptr<airt::ConfiguredNetworkGroup>> network_groups;
  std::vector<vstream_pair_t> vstreams;
  vstream_pair_t* current_vstreams = nullptr;
  int32_t attach_results = 0;
  int32_t ai_event_enable[kMuxCount];
  tracker_settings_t tracker_settings[kMuxCount];
  TrackerParams botsort_params[kMuxCount];
  ReIDParams reid_params[kMuxCount];
  stabilizer_settings_t stabilizer_settings[kMuxCount];
  updateParams_t pending_params{};
  int32_t muxUpdateParamsFlag = -1;
  std::shared_ptr<byte_track::BYTETracker> byte_trackers[kMuxCount];
  std::shared_ptr<BoTSORT> botsort_trackers[kMuxCount];
  std::shared_ptr<TrackingManager> tracking_manager;  // the tracking application's link

  hailo_imp_t() {
    for (int i = 0; i < kMuxCount; ++i) {
      confidence[i] = 5.0f;
      draw_rec[i] = 1;
      class_number[i] = 1;
      ai_event_enable[i] = -1;
    }
  }
};

// Process-wide state.
extern hailo_imp_t* g_imp;
extern std::mutex g_thread_mutex;  // the open mutex
extern std::mutex g_update_mutex;  // pending runtime parameters
extern std::map<int, std::string> classMap;

// ---- set-up (device.cpp)
airt::Expected<std::unique_ptr<airt::VDevice>> create_vdevice();
airt::Expected<std::vector<std::shared_ptr<airt::ConfiguredNetworkGroup>>> configure_hefs(
    airt::VDevice& dev, const std::vector<std::string>& paths);
airt::Expected<std::vector<vstream_pair_t>> build_vstreams(
    std::vector<std::shared_ptr<airt::ConfiguredNetworkGroup>>& groups);
int loadClasses(const std::string& model_path, int class_number);

// ---- post-processing (postproc.cpp)
// Reads the NMS-by-class output (out_floats long), clears what it read.
int fill_boxes(float level, float* output, size_t out_floats, float boxes[][4], uint32_t* class_ids, float* scores,
               int class_count);
float iou_calc_c(const float* a, const float* b);
void fix_overlap_boxes(int n, float* scores, float boxes[][4], uint32_t* class_ids);
int stabilizer(int n, int max_age, uint32_t* class_ids, float boxes[][4], float* scores, int level, float match_iou,
               float prev_weight, int mux);
void stabilizer_reset();  // forget every mux's memory (tests)
std::vector<yolo_res_t> fill_user_detact_regions(int n, int W, int H, const uint32_t* class_ids, float boxes[][4],
                                                 const float* scores, float level);

struct detect_msg_t {
  uint8_t sync[2];
  uint8_t mux;
  uint8_t state;
  uint8_t zero;
};
static_assert(sizeof(detect_msg_t) == 5);

int Worn(hailo_imp_t* p, int mux, int& raise_cnt, int& clear_cnt, detect_msg_t& msg);
// Builds the detection-list datagram.
std::vector<uint8_t> build_detect_list(uint32_t frame_number, int64_t pts, const std::vector<yolo_res_t>& res);
void send_detect_list(hailo_imp_t* p, int mux, const block_t* b, const std::vector<yolo_res_t>& res);

// ---- drawing (draw.cpp)
void Draw(block_t* b, const std::string& label, const float* box);
void draw_track_id(int n, block_t* b, const uint32_t* class_ids, const uint32_t* track_ids, float boxes[][4],
                   const float* scores, float level);
void draw_detact_objects(int n, block_t* b, const uint32_t* class_ids, float boxes[][4], const float* scores,
                         float level);

// ---- runtime parameters (params.cpp)
int update_params(hailo_imp_t* p, const std::shared_ptr<byte_track::BYTETracker>& bt);
void ai_confidence_thread(hailo_imp_t* p);
int set_confidence(hailo_demo_t* demo, float level, int mux);
int set_ai_parameters(hailo_demo_t* demo, updateParams_t* params, int mux);

// ---- tracker glue (glue.cpp)
bool class_passes(uint32_t class_id, uint64_t mask1, uint64_t mask2);
int run_tracking(byte_track::BYTETracker& tracker, int n, uint32_t* track_ids, uint32_t* class_ids, float boxes[][4],
                 float* scores, uint64_t mask1, uint64_t mask2, float level);
struct reid_crop_t {  // what the single-thread model lends the glue
  void* ipu = nullptr;
  void** surfaces = nullptr;  // ipu_buff_t* [kSurfaceCount]
  int* surface_index = nullptr;
};
int run_botsort(hailo_imp_t* p, const reid_crop_t* crop, block_t* b, BoTSORT& tracker, int n, uint32_t* track_ids,
                float level, uint32_t* class_ids, float boxes[][4], float* scores, uint64_t mask1, uint64_t mask2,
                int mux, int features);

// ---- GPIO alarm (gpio.cpp)
int configure_gpio(int pin, const char* direction, int value, const char* operation);
void activatePin(int ms, int pin);
void gpio_trigger(hailo_imp_t* p);

// ---- inference threads (threads.cpp)
void start_threads(hailo_imp_t* p, bool single_threaded);
void stop_threads(hailo_imp_t* p);

struct priority_block_t {
  int32_t priority = 0;
  block_t* block = nullptr;
};
block_t* get_highest_priority(std::map<int, priority_block_t>& table);

}  // namespace detrak
