// The Merid settings groups: one class per kind of group, one public field per
// key, named after the key. Defaults, key order and types are described once in
// src/merid_cfg_groups.cpp; the constructor sets the defaults and does not touch
// the document.
#pragma once

#include "merid_cfg/merid_cfg.h"

#include <cstdint>

#define MERID_CFG_SINGLE(C)                       \
 public:                                          \
  explicit C(std::shared_ptr<MeridDocument> doc); \
  void read() override;                           \
  void write() override

#define MERID_CFG_NUMBERED(C)                                 \
 public:                                                      \
  C(std::shared_ptr<MeridDocument> doc, int number);          \
  void read() override;                                       \
  void write() override

// ---- video, streaming and recording ----

class videoCfg final : public CfgItem {  // video0 .. video7
  MERID_CFG_NUMBERED(videoCfg);
  int framerate, fps, encode_mode, bitrate, gop, codec, mode_scale, dest_w, dest_h, jb_mode, jb_bitrate,
      jb_size, cap2mem_enable, cap2mem_wait, cap2mem_wait_ms;
};

class streamCfg final : public CfgItem {  // stream0 .. stream7
  MERID_CFG_NUMBERED(streamCfg);
  int auto_operation;
  std::string dstip;
  int dstport, protocol, mode;
  std::string url;
  int video_src, audio, data;
};

class MtuMuxCfg final : public CfgItem {  // mtu_mux_params0 .. mtu_mux_params7
  MERID_CFG_NUMBERED(MtuMuxCfg);
  int enable_mtu, mtu;
};

class recordCfg final : public CfgItem {  // "record"
  MERID_CFG_SINGLE(recordCfg);
  int enable_low_record, enable_encrypt_record, enable_to_delete_file, days_to_del_file, disk_full_option,
      split_mode, split_time_min, split_size_mb;
};

class audioSetupCfg final : public CfgItem {  // "audioSetup"
  MERID_CFG_SINGLE(audioSetupCfg);
  int codec_format, sample_rate, bitrate, channel_mode, bit_depth, analog_gain, digital_gain, mixer_gain, input;
};

class AIEncodeCfg final : public CfgItem {  // "ai_encode"
  MERID_CFG_SINGLE(AIEncodeCfg);
  int bg_quality, bg_mode, bg_start, fg_quality, fg_frame_rate, bg_frame_rate, fg_bitrate, bg_bitrate, mux,
      model_index, track_fps, send_bg_duration_seconds, send_bg_each_minute, record_to_disk,
      enable_jitter_buffer, jitter_buffer_bitrate, jitter_buffer_delay;
  std::string model_name;
};

class overlayCfg final : public CfgItem {  // "overlay"
  MERID_CFG_SINGLE(overlayCfg);
  int enable, position, color, font_size;
};

class imageCaptureCfg final : public CfgItem {  // "image_capture"
  MERID_CFG_SINGLE(imageCaptureCfg);
  int mode, interval, quality;
};

class VMDCfg final : public CfgItem {  // "vmd"
  MERID_CFG_SINGLE(VMDCfg);
  int enable, size_sens, motion_sens, frm_distance, start_act, stop_act, show_rect;
};

class convertCfg final : public CfgItem {  // "convert"
  MERID_CFG_SINGLE(convertCfg);
  int enable;
};

class DynBitrateCellCfg final : public CfgItem {  // "DynBitrateCell"
  MERID_CFG_SINGLE(DynBitrateCellCfg);
  int mode;
};

class onvifCfg final : public CfgItem {  // "onvif"
  MERID_CFG_SINGLE(onvifCfg);
  int enable;
};

class publicKeyCfg final : public CfgItem {  // "publickey"
  MERID_CFG_SINGLE(publicKeyCfg);
  std::string file_name;
};

class rtspParamsCfg final : public CfgItem {  // "rtsp"
  MERID_CFG_SINGLE(rtspParamsCfg);
  int mode, port, auth;
  std::string user, pass;
};

// ---- network and connectivity ----

class networkCfg final : public CfgItem {  // network_setup0 .. network_setup4
  MERID_CFG_NUMBERED(networkCfg);
  int bridge, net_interface, net_type, net_enable, net_mode;
  std::string ip_address, mask_address, gateway_address, subnet, range_min, range_max;
};

class mtuCfg final : public CfgItem {  // "mtu"
  MERID_CFG_SINGLE(mtuCfg);
  int enable, mtu;
};

class cellularCfg final : public CfgItem {  // "cellular"
  MERID_CFG_SINGLE(cellularCfg);
  int enable, select_cel_net, is_disable_eth, is_select_bands, enable_all_bands_if_fail;
};

class wifiCfg final : public CfgItem {  // "wifi"
  MERID_CFG_SINGLE(wifiCfg);
  int mode, enable;
  std::string ip, mask, gateway, ssid, password, hotspot_range_min, hotspot_range_max, hotspot_password;
  // The hotspot's own address: in memory only, never in the file.
  std::string hotspot_ip, hotspot_mask, hotspot_gateway;
};

class vpnSetupCfg final : public CfgItem {  // "vpnsetup"
  MERID_CFG_SINGLE(vpnSetupCfg);
  int mode, reset_enabled, reset_min;
  std::string filename, server_ip, username, password;
};

class cameraIpCfg final : public CfgItem {  // "camera_ip"
  MERID_CFG_SINGLE(cameraIpCfg);
  int mode;
  std::string ip_camera;
  int camera_port, board_port;
};

class s3SetupCfg final : public CfgItem {  // "s3setup"
  MERID_CFG_SINGLE(s3SetupCfg);
  std::string url, access_key, secret_key, bucket_name, ip;
  int port;
  std::string vhost, user_name, password, notif_ex_name, data_ex_name, exchange_type, vid_notif_route_key,
      loc_notif_route_key, loc_route_key;
  int device_id;
};

// ---- system and devices ----

class eventCfg final : public CfgItem {  // "event"
  MERID_CFG_SINGLE(eventCfg);
  int working_mode, mode, wait_time;
};

class timeCfg final : public CfgItem {  // "time"
  MERID_CFG_SINGLE(timeCfg);
  int src, offset;
};

class rebootTimeoutCfg final : public CfgItem {  // "reset_timeout"
  MERID_CFG_SINGLE(rebootTimeoutCfg);
  int reset_timeout_h;
};

class loginCfg final : public CfgItem {  // "login"
  MERID_CFG_SINGLE(loginCfg);
  int enable;
};

class ledCfg final : public CfgItem {  // "led"
  MERID_CFG_SINGLE(ledCfg);
  int mode;
};

class powerCfg final : public CfgItem {  // "power"
  MERID_CFG_SINGLE(powerCfg);
  int cam1_val, cam2_val, usb1, usb2;
};

class powerKolvatCfg final : public CfgItem {  // "kolvat_power"
  MERID_CFG_SINGLE(powerKolvatCfg);
  int vcam1, v_pass, vmezz, vo_pass2, hailo_pon, usb1;
};

class BatteryCfg final : public CfgItem {  // "Battery"
  MERID_CFG_SINGLE(BatteryCfg);
  int battery_capacity;
  uint32_t acr_register_full;
  double battery_voltage;
};

class accelerometerCfg final : public CfgItem {  // "acc_setup"
  MERID_CFG_SINGLE(accelerometerCfg);
  int full_scale, am_treshold;
};

class GPIOCfg final : public CfgItem {  // gpio1, gpio2
  MERID_CFG_NUMBERED(GPIOCfg);
  int direction, input_pull_mode, output_init_value, output_trigger_value;
};

class gpsCfg final : public CfgItem {  // "gps"
  MERID_CFG_SINGLE(gpsCfg);
  int state;
  std::string device;
  int delay, baud_rate, parity, size, flow_control, enable_record, sampling_rate, saved_files_count;
};

class pelcoDCfg final : public CfgItem {  // "pelcodsetup"
  MERID_CFG_SINGLE(pelcoDCfg);
  int enabled_flag;
  std::string dev_name;
  int baud_rate, address;
};

class NextVisionCfg final : public CfgItem {  // "nVisionParams"
  MERID_CFG_SINGLE(NextVisionCfg);
  int dev_index;
};

class AccessBoardCfg final : public CfgItem {  // "access_board"
  MERID_CFG_SINGLE(AccessBoardCfg);
  int acc_board;
};

#undef MERID_CFG_SINGLE
#undef MERID_CFG_NUMBERED
