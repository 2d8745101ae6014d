// Board-wide records of the applications and the unit's housekeeping: the
// application id, recorder options, tracking link, AI encoder, stream source
// file, test images, logging, the record partition, USB disk mode, disk limit
// and the configuration permission flag.
#pragma once

#include "cfg_table.h"

#include <cstdint>
#include <string>

// qbrx.application: the personality the unit runs.
class app_in_board : public cfg_record {
 public:
  explicit app_in_board(libconfig::Config* cfg);
  int32_t app = 0;
};

// qbrx.qmrb_param
class zarn_param : public cfg_record {
 public:
  explicit zarn_param(libconfig::Config* cfg);
  int32_t quality = 0;
  int32_t vmd_mode = 0;
};

// qbrx.quorril
class quorril_params : public cfg_record {
 public:
  explicit quorril_params(libconfig::Config* cfg);
  int32_t multy_player = 0;
};

// qbrx.quad_setup: options of the quad recorder.
class quad_setup : public cfg_record {
 public:
  explicit quad_setup(libconfig::Config* cfg);
  int32_t telemetry_port = 0;
  std::string telemetry_ip;
  int32_t add_to_vid = 0;
  int32_t audio_port = 0;
  std::string audio_ip;
  int32_t protocol = 0;
  int32_t sample_rate = 0;
  int32_t TCP_server_port = 0;
  int32_t UDP_server_port = 0;
  int32_t camera_src = 0;
  int32_t deletion_threshold = 0;  // MB
  int32_t auto_delete = 0;
  int32_t eth_spd = 0;
  int32_t new_tavin = 0;
};

// qbrx.tracking: tracking display and MQTT link.
class tracking_setup : public cfg_record {
 public:
  explicit tracking_setup(libconfig::Config* cfg);
  int32_t display_filter = 0;
  int32_t min_conf = 0;
  int32_t selected_obj_color = 0;
  int32_t objs_color = 0;
  int32_t port = 0;
  std::string user_name;
  std::string password;
  std::string data_topic;
  std::string cmd_topic;
};

// qbrx.ai_encode: the AI-driven encoder.
class ai_encode_config : public cfg_record {
 public:
  explicit ai_encode_config(libconfig::Config* cfg);
  int32_t bg_mode = 0;
  int32_t bg_quality = 0;
  int32_t bg_start = 0;
  int32_t fg_quality = 0;
  int32_t fg_frame_rate = 0;
  int32_t bg_frame_rate = 0;
  int32_t fg_bitrate = 0;
  int32_t bg_bitrate = 0;
  std::string model_name;
  int32_t mux = 0;
  int32_t model_index = 0;
  int32_t track_fps = 0;
  int32_t send_bg_duration_seconds = 0;
  int32_t send_bg_each_minute = 0;
  int32_t record_to_disk = 0;
  int32_t enable_jitter_buffer = 0;
  int32_t jitter_buffer_bitrate = 0;
  int32_t jitter_buffer_delay = 0;
};

// qbrx.stream_file_path
class stream_file_path : public cfg_record {
 public:
  explicit stream_file_path(libconfig::Config* cfg);
  std::string file_path;
};

// qbrx.test: test images.
class test_mode : public cfg_record {
 public:
  explicit test_mode(libconfig::Config* cfg);
  std::string disp_fn;
  std::string stream_fn;
};

// qbrx.log_setup: log level and rotation of the log files.
class log_setup : public cfg_record {
 public:
  explicit log_setup(libconfig::Config* cfg);
  int32_t level = 0;
  int32_t max_files_count = 0;
  int32_t file_size_kb = 0;
};

// qbrx.log_params: log class mask and forwarding of log lines. The mask is
// 64 bits in memory and a 32-bit int in the file.
class log_params : public cfg_record {
 public:
  explicit log_params(libconfig::Config* cfg);
  void Read() override;
  int Write() override;
  uint64_t log_bits = 0;
  int32_t send_log_flag = 0;
  std::string dest_ip;
  int32_t dest_port = 0;
};

// qbrx.mount: use of the internal record partition.
class mount_disc : public cfg_record {
 public:
  explicit mount_disc(libconfig::Config* cfg);
  int32_t mount_internal_mem = 0;
};

// qbrx.usb_to_disk
class usb_to_disk : public cfg_record {
 public:
  explicit usb_to_disk(libconfig::Config* cfg);
  int32_t mode = 0;
};

// qbrx.disk_limit: behaviour when the recording disk fills.
class disk_limit : public cfg_record {
 public:
  explicit disk_limit(libconfig::Config* cfg);
  int32_t auto_delete = 0;
  int32_t limit_size = 0;  // MB
  int32_t prefix_num = 0;
};

// qbrx.cfg_permission
class cfg_permission : public cfg_record {
 public:
  explicit cfg_permission(libconfig::Config* cfg);
  int32_t permission = 0;
};
