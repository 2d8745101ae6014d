// Records of the read-only side files: the board and camera catalogue, the AI
// model catalogue, the name tables and the dynamic encoding tables.
#pragma once

#include "cfg_table.h"

#include <cstdint>
#include <string>
#include <vector>

// One camera of the board catalogue.
struct cam_driver_t {
  std::string name;
  std::string driver_name;
  int32_t type = 0;
};

// "/camera2.cfg": the cameras of the two CSI ports of this board. Each read
// pass replaces the list of every port it read completely, so a second pass
// does not duplicate entries; a failed read leaves the lists as they were.
class camera_config : public cfg_list {
 public:
  explicit camera_config(libconfig::Config* cfg) : cfg_list(cfg) {}
  void Read() override;
  int Write() override { return -1; }

  int32_t valid = 0;
  std::vector<cam_driver_t> cameras[2];
};

// One model of the AI model catalogue.
struct model_ai_t {
  std::string model_name;
  std::string model_description;
  std::string model_file_path;
  std::string resolution;
  int32_t class_number = 0;
  int64_t ai_class_mask1 = 0;
  int64_t ai_class_mask2 = 0;
};

// "/model_ai.cfg": installed detection and re-identification models; each
// read pass rebuilds both lists.
class model_ai_config : public cfg_list {
 public:
  explicit model_ai_config(libconfig::Config* cfg) : cfg_list(cfg) {}
  void Read() override;
  int Write() override { return -1; }

  int32_t valid = 0;
  std::vector<model_ai_t> ai_models;
  std::vector<model_ai_t> reid_models;
};

// "/uart.cfg" entry uart.uart_N.
class uart_config : public cfg_record {
 public:
  uart_config(libconfig::Config* cfg, int index);
  int32_t entry_index = 0;
  int32_t valid = 0;
  std::string uart_name;
  std::string device_name;
};

// "/codec.cfg" entry audio_codec.codec_N.
class audio_codec_config : public cfg_record {
 public:
  audio_codec_config(libconfig::Config* cfg, int index);
  int32_t entry_index = 0;
  int32_t valid = 0;
  std::string codec_name;
};

// "/vcodec.cfg" entry video_codec.codec_N.
class video_codec_config : public cfg_record {
 public:
  video_codec_config(libconfig::Config* cfg, int index);
  int32_t entry_index = 0;
  int32_t valid = 0;
  std::string codec_name;
};

// "/storage.cfg" entry storage.storage_N.
class storage_config : public cfg_record {
 public:
  storage_config(libconfig::Config* cfg, int index);
  int32_t entry_index = 0;
  int32_t valid = 0;
  std::string storage_name;
};

// "/wifi.cfg" entry wifi.wifi_N (never read by the read pass).
class wifi_config : public cfg_record {
 public:
  wifi_config(libconfig::Config* cfg, int index);
  int32_t entry_index = 0;
  int32_t valid = 0;
  std::string driver_name;
  std::string wifi_name;
};

// One row of a dynamic encoding table (dyn_enc_tbl.id_N).
class mh_encoding_quality : public cfg_record {
 public:
  mh_encoding_quality(libconfig::Config* cfg, int row);
  int32_t row = 0;
  int32_t value = 0;
  int32_t bitrate = 0;
  int32_t fps = 0;
  double res_div = 1.0;
  int32_t snr = 0;
  int32_t tx_rate = 0;
  int32_t bandwidth = 0;
};
