// The configuration holder: the single owner of all settings of a process.
// It picks the active main file, owns the ten libconfig documents, creates
// every record in its fixed slot and runs the read pass.
#pragma once

#include "cfg_list.h"

#include <libconfig.h++>

#include <cstdint>
#include <list>
#include <string>

constexpr int QBXR_SLOT_COUNT = 456;

// First slot of each family (channel/instance N is at first + N).
enum qbxr_slot : int {
  SLOT_streaming_channel = 0,
  SLOT_audio_source = 8,
  SLOT_quorril_params = 10,
  SLOT_zoom = 11,
  SLOT_video_encoding_quality = 19,
  SLOT_video_frame_rate = 27,
  SLOT_overlay_mode = 35,  // 35 + 4 * channel + item
  SLOT_camera_setup = 67,
  SLOT_ai_encode_config = 68,
  SLOT_mtu_params = 69,
  SLOT_ntp_params = 70,
  SLOT_camera_config = 71,
  SLOT_ai_mux_params = 72,
  SLOT_model_ai_config = 80,
  SLOT_generic_camera = 81,
  SLOT_panorama_setup = 89,
  SLOT_pelco_d_setup = 90,
  SLOT_uart_cmd_cfg = 151,
  SLOT_uart_config = 161,
  SLOT_uart_to_eth = 171,
  SLOT_data_source = 181,
  SLOT_pip_setup = 185,
  SLOT_virtual_video = 193,
  SLOT_zarn_param = 201,
  SLOT_playback_demux = 202,
  SLOT_audio_codec_config = 210,
  SLOT_video_codec_config = 220,
  SLOT_storage_config = 230,
  SLOT_delay_buffer = 240,
  SLOT_rtsp_setup = 248,
  SLOT_test_mode = 249,
  SLOT_usb_to_disk = 250,
  SLOT_microhard_board = 251,
  SLOT_microhard_lan = 252,
  SLOT_microhard_scan = 253,
  SLOT_app_in_board = 254,
  SLOT_video_extended_codec = 255,
  SLOT_vmd_params = 263,
  SLOT_deinterlaced = 271,
  SLOT_jitter_buffer = 279,
  SLOT_record_mode = 287,
  SLOT_split_setup = 295,
  SLOT_display_setup = 311,
  SLOT_display_params_cfg = 317,
  SLOT_mh_encoding_quality = 318,  // 318 + table * 6 + row (table 0: 8 MHz, 1: 4 MHz)
  SLOT_snapshot_params = 336,
  SLOT_fpga_setup = 344,
  SLOT_web_setup = 345,
  SLOT_disk_limit = 346,
  SLOT_cfg_permission = 347,
  SLOT_main_interface_name = 348,
  SLOT_networking_interface = 349,
  SLOT_cell_network_setup = 354,
  SLOT_time_source = 355,
  SLOT_gps_device = 356,
  SLOT_gps_osd = 357,
  SLOT_onvif_setup = 358,
  SLOT_pelco_d = 359,
  SLOT_gige_capture = 360,
  SLOT_sony_params = 361,
  SLOT_camera_lose = 362,
  SLOT_sensor_mode_setup = 370,
  SLOT_log_setup = 381,
  SLOT_log_params = 382,
  SLOT_quad_setup = 383,
  SLOT_stream_file_path = 384,
  SLOT_net_streaming = 385,
  SLOT_fake_Klv = 393,
  SLOT_src_stan_cam = 401,
  SLOT_gige_camera = 409,
  SLOT_stan_params = 417,
  SLOT_wifi_config = 425,
  SLOT_wifi_params = 427,
  SLOT_mount_disc = 428,
  SLOT_varnok_algo = 429,
  SLOT_capture2mem = 437,
  SLOT_camera_ip = 445,
  SLOT_web_rtc = 446,
  SLOT_web_rtc_per_mux = 447,
  SLOT_tracking_setup = 455,
};

// The ten documents, in reading order.
enum qbxr_doc : int {
  DOC_MAIN = 0,
  DOC_CAMERA,
  DOC_MODEL_AI,
  DOC_UART,
  DOC_AUDIO_CODEC,
  DOC_VIDEO_CODEC,
  DOC_STORAGE,
  DOC_ENC_8MH,
  DOC_ENC_4MH,
  DOC_WIFI,
  DOC_COUNT
};

// Read lists.
enum qbxr_list : int { LIST_MAIN = 0, LIST_UART, LIST_AUDIO_CODEC, LIST_VIDEO_CODEC, LIST_STORAGE, LIST_WIFI, LIST_NONE };

// One family of records: the holder's creation table.
struct qbxr_family {
  const char* class_name;
  int instances;
  int first_slot;  // -1: the discovery_mode member
  int items;       // items per instance (overlay_mode: 4), else 1
  qbxr_doc doc;
  qbxr_list list;
};

class qbxr_cfg {
 public:
  qbxr_cfg();
  ~qbxr_cfg();
  qbxr_cfg(const qbxr_cfg&) = delete;
  qbxr_cfg& operator=(const qbxr_cfg&) = delete;

  int setup_cfg();
  void read_cfg();
  // Reads the main file again from disk with every record of it back at its
  // defaults first, so a key the file lacks reads as its default (after the
  // main file was removed, the holder holds the defaults). Side files and
  // their records are left as they are.
  void reload_main();
  void read_configs_file(std::string main_path, std::string& last_file);
  void safe_read_cfg_file(libconfig::Config& doc, const std::string& path, std::string& last_file);
  void initialize_all_configs();
  static uint32_t calc_crc(std::string path);

  // Typed slot access: the record in `slot` as T, or nullptr (empty slot or other class).
  template <class T>
  T* at(int slot) const {
    return (slot >= 0 && slot < QBXR_SLOT_COUNT) ? dynamic_cast<T*>(slots[slot]) : nullptr;
  }

  // The creation table, in creation order.
  static const qbxr_family* families(int* count);
  // The unit path of a document's file (main: file_path).
  std::string doc_path(int doc) const;
  libconfig::Config& doc(int d) { return docs[d]; }

  int32_t file_index = 0;
  char file_path[52] = {};
  cfg_list* discovery_mode = nullptr;  // the discovery_boards_mode_cfg record (at<T>-style: dynamic_cast)
  cfg_list* slots[QBXR_SLOT_COUNT] = {};
  int32_t setup_result = 0;
  std::list<cfg_list*> lists[LIST_NONE];
  libconfig::Config docs[DOC_COUNT];
  uint32_t file_crc = 0;

 private:
  // Reads document d from path; a document that fails is emptied and its file moved aside.
  void read_document(int d, const std::string& path, std::string& last_file);
  std::list<cfg_list*> owned_;  // every record created, released by the destructor
};

extern qbxr_cfg* ex_qbrx_cfg;
extern int is_cfg_success;

// Main file names, index 0..3.
extern const char* const qbxr_main_files[4];
// Side-file names, by document (DOC_CAMERA .. DOC_WIFI); DOC_MAIN is nullptr.
extern const char* const qbxr_doc_files[DOC_COUNT];
