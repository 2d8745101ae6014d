// Box selection of the AI encode stage and the settings it reads from the
// board program's files: per-class settings ("aiEncodeClassCfg.bin"), regions
// ("aiEncSetRegion.bin") and polygons ("aiEncSetPolygon.bin"), all relative to
// the working directory. One copy per process, shared by every stage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hailo_demo.h"

struct update_class_t;

namespace aienc {

constexpr const char* kClassFile = "aiEncodeClassCfg.bin";
constexpr const char* kRegionFile = "aiEncSetRegion.bin";
constexpr const char* kPolygonFile = "aiEncSetPolygon.bin";
constexpr int kLockWaitMs = 5000;
// Boxes are valid inside this frame area.
constexpr int kMaxFrameW = 1920;
constexpr int kMaxFrameH = 1080;
// A box is shrunk only while both sides stay at least this long.
constexpr int kMinScaledSide = 20;

// File record sizes.
constexpr size_t kModelNameLen = 30;
constexpr size_t kClassNameLen = 50;
constexpr size_t kModelHeadBytes = 4 + kModelNameLen + 8;
constexpr size_t kClassBytes = 4 + kClassNameLen + 12;

struct class_data_t {
  int32_t class_id = 0;
  char name[kClassNameLen] = {};
  int32_t enabled = 0;
  int32_t quality = 0;         // percent
  int32_t min_confidence = 0;  // tenths
};

struct model_data_t {
  int32_t model_index = 0;
  char model_name[kModelNameLen] = {};
  std::vector<class_data_t> classes;
};

struct ai_enc_reion_class_t {
  int32_t class_id;
  int32_t quality;     // percent
  int32_t confidence;  // percent
};

struct ai_enc_region_t {
  int32_t region_id = 0;
  std::vector<ai_enc_reion_class_t> classes;
};

struct position_t {
  int32_t x;
  int32_t y;
};

struct ai_enc_polygon_t {
  int32_t polygon_id = 0;
  int32_t region_id = 0;
  std::vector<position_t> points;
};

struct settings_t {
  std::vector<model_data_t> class_cfg_vect;
  std::map<int32_t, ai_enc_region_t> region_map;
  std::vector<ai_enc_polygon_t> polygon_list;
};

// --- parsers of the file contents (no I/O) ---
// Class file: false (and `out` untouched) when a count promises more than the
// bytes hold or a record is cut short.
bool parse_class_cfg(const uint8_t* data, size_t size, std::vector<model_data_t>& out);
// Region and polygon files: false when not even the count can be read (the
// settings stay); otherwise `out` holds every entry read completely, in file
// order, up to the count.
bool parse_regions(const uint8_t* data, size_t size, std::map<int32_t, ai_enc_region_t>& out);
bool parse_polygons(const uint8_t* data, size_t size, std::vector<ai_enc_polygon_t>& out);

// --- module-wide settings ---
// The settings and the mutex that guards them (readers take a copy or hold it).
std::mutex& settings_mutex();
settings_t& settings();
extern std::atomic<int32_t> is_region;
extern std::atomic<int32_t> update_region_polygon_lists_flag;

// Reads the class file into the class settings; 0 loaded, -1 kept.
int loadFromFile();
// Read the region / polygon file under the file-lock protocol; 0 loaded,
// -1 kept (the reason goes to standard error).
int load_regions_from_file();
int load_polygons_from_file();
// True when the file opens and no other descriptor holds a lock on it; waits
// in 100 ms steps up to timeout_ms.
bool wait_for_file_unlock(const std::string& path, int timeout_ms);
// Stores enabled / quality / min_confidence of one class; 0, or -1 when the
// model or class index is outside the loaded settings.
int class_update(const update_class_t& upd);
void print_ai_encoder_data();

// --- selection of one detection ---
bool is_valid_box(const yolo_res_t& d);
// Even-odd rule for the point (cx, cy).
bool point_in_polygon(const std::vector<position_t>& pts, int cx, int cy);
// Whether the detection is sent, and its sent size. region_mode: is_region.
bool select_box(const settings_t& s, bool region_mode, const yolo_res_t& d, int& out_w, int& out_h);

}  // namespace aienc
