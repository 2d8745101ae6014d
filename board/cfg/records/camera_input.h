// Board-wide records that choose and describe the video inputs: the cameras
// of the two CSI ports, the generic CSI camera, the remembered capture modes,
// GigE capture, the Sony camera's control and the FPGA mode.
#pragma once

#include "cfg_table.h"

#include <cstdint>

// qbrx.camera_setup: camera position in the catalogue list of each CSI port.
class camera_setup : public cfg_record {
 public:
  explicit camera_setup(libconfig::Config* cfg);
  int32_t csi1 = 0;  // CSI port 0
  int32_t csi2 = 0;  // CSI port 1
};

// qbrx.generic_camera.csi0 / csi1: a CSI camera that is not in the catalogue.
// The "csi" key is the record's port number and names its sub-group; a stored
// value other than 0 or 1 is not taken (the port stays the record's own).
class generic_camera : public cfg_record {
 public:
  generic_camera(libconfig::Config* cfg, int port);
  int32_t csi = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t cap_width = 0;
  int32_t cap_height = 0;
  int32_t fps = 0;
  int32_t lanes = 0;
  int32_t mode = 0;
  int32_t interface = 0;
  int32_t toshiba_reg4 = 0;
  int32_t reset_gpio = 0;
  int32_t power_gpio = 0;
  int32_t switch_gpio = 0;
  int32_t created_port = 0;  // the port the holder created the record for
};

// qbrx.cam_mode.camdevN: one of ten remembered capture modes, one per capture
// device. "camera_no" is the entry number and names the sub-group. Read()
// adds the entry's missing sub-group to the document.
class sensor_mode_setup : public cfg_record {
 public:
  sensor_mode_setup(libconfig::Config* cfg, int entry);
  void Read() override;
  int Write() override;
  int32_t video_uuid = 0;
  int32_t res_width = 0;
  int32_t res_height = 0;
  int32_t color_type = 0;
  int32_t format = 0;
  int32_t fps = 0;
  int32_t camera_no = 0;
  int32_t mode_no = 0;
  int32_t device_no = 0;
  int32_t touched = 0;  // set by Read() and Write(); nothing reads it
};

// qbrx.gige_capture
class gige_capture : public cfg_record {
 public:
  explicit gige_capture(libconfig::Config* cfg);
  int32_t mode = 0;
};

// qbrx.sony_params
class sony_params : public cfg_record {
 public:
  explicit sony_params(libconfig::Config* cfg);
  int32_t external_control = 0;
};

// qbrx.fpga_setup
class fpga_setup : public cfg_record {
 public:
  explicit fpga_setup(libconfig::Config* cfg);
  int32_t mode = 0;
};
