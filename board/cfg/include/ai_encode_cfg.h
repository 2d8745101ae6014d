// AI-encode settings kept by the board program for the media library's AI-ROI
// encoder: the per-model class list ("aiEncodeClassCfg.bin") and the region
// and polygon lists ("aiEncSetRegion.bin", "aiEncSetPolygon.bin"). The files
// are opened by these relative names, i.e. in the program's working directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct update_class_t;  // vexa_control.h (media library Control 146)
class model_ai_config;

// One object class of a model; handed to the media library in arrays with a
// stride of 68 bytes (record 35), so the layout is fixed.
struct class_data_t {
  int32_t class_id;
  char name[50];
  int32_t enabled;     // after a 2-byte gap
  int32_t quality;     // percent, -1 = skipped
  int32_t confidence;  // tenths
};
static_assert(sizeof(class_data_t) == 68);
static_assert(offsetof(class_data_t, name) == 4);
static_assert(offsetof(class_data_t, enabled) == 56);
static_assert(offsetof(class_data_t, quality) == 60);
static_assert(offsetof(class_data_t, confidence) == 64);

struct model_data_t {
  int32_t model_index = 0;
  char model_name[30] = {};
  std::vector<class_data_t> class_data_vect;
};

constexpr const char* AI_CLASS_FILE = "aiEncodeClassCfg.bin";
constexpr int AI_CLASS_DEFAULT_ENABLED = 0;
constexpr int AI_CLASS_DEFAULT_QUALITY = 80;
constexpr int AI_CLASS_DEFAULT_CONFIDENCE = 3;

extern std::vector<model_data_t> class_cfg_vect;

// The media library's Set entry (vexaapi_t::Set), used by set_classes_list.
using ai_media_set_fn = int (*)(int id, int code, ...);
void ai_encode_set_media(ai_media_set_fn set);

// Loads the file (creating it empty when missing) and aligns it with the
// model catalogue of ex_qbrx_cfg.
void start_ai_encode_cfg();
// Reads the file into class_cfg_vect. A file whose counts exceed what it
// holds is refused whole (list unchanged). 0 when loaded, -1 otherwise.
int loadFromFile();
// Writes class_cfg_vect to the file (temporary file, fsync, rename). 0 / -1.
int saveToFile();
// Appends every catalogue model not yet in the list, then writes the file.
void sync_cfg();
void sync_cfg(const model_ai_config& catalogue);
// Appends the model at catalogue position `index`, built from its label file.
void add_new_model(const std::string& model_name, int index);
void add_new_model(const model_ai_config& catalogue, const std::string& model_name, int index);
// The class, or nullptr when a position is outside the lists.
class_data_t* get_class(int model, int cls);
// Stores the three values and rewrites the file: 1; positions outside the
// lists change nothing: -1.
int update_class(update_class_t* upd);
// Hands one model's class array to the media library (Set code 35). Always -1
// (the caller relies on nothing); stream id 0 or a bad position sends nothing.
int set_classes_list(int stream_id, int model);

// Label-file path of a model file: everything from the last '.' becomes ".txt".
std::string ai_label_path(const std::string& model_file_path);

// --- regions and polygons --------------------------------------------------

struct position_t {
  int32_t x;
  int32_t y;
};
static_assert(sizeof(position_t) == 8);

struct ai_enc_reion_class_t {
  int32_t class_id;
  int32_t quality;
  int32_t confidence;
};
static_assert(sizeof(ai_enc_reion_class_t) == 12);

struct ai_enc_region_t {
  int32_t region_id = 0;
  std::vector<ai_enc_reion_class_t> classes;
};

struct ai_enc_polygon_t {
  int32_t polygon_id = 0;
  int32_t region_id = 0;
  std::vector<position_t> points;
};

constexpr const char* AI_REGION_FILE = "aiEncSetRegion.bin";
constexpr const char* AI_POLYGON_FILE = "aiEncSetPolygon.bin";

extern std::vector<ai_enc_region_t> region_list;
extern std::vector<ai_enc_polygon_t> polygon_list;

void process_received_region(ai_enc_region_t& region, bool save, bool clear);
void process_received_polygon(ai_enc_polygon_t& polygon, bool save);
// Write a list to its file under an exclusive flock; a successful save
// empties the list. 0 / -1.
int save_regions_to_file();
int save_polygons_to_file();
int delete_file(const std::string& path);
// Readers into the lists under a blocking shared lock (not used by the board
// program itself). 0 / -1.
int load_regions_from_file();
int load_polygons_from_file();
