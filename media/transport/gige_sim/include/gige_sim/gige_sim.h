// GigE camera simulator output: the channel's frames published as a GigE
// Vision camera (platform/gigesim). The feed task takes frames from the
// input FIFO, makes a simulated camera of the first frame's size (a new one
// when the size changes), converts each frame to the camera's current pixel
// format and hands it over. In no-control mode the stream channel is set up
// directly (destination, port, packet size), for receivers that do not run
// the control protocol.
#pragma once

#include <cstdint>

#include "block.h"

constexpr int GIGE_SIM_DEFAULT_PACKET = 1500;  // packet sizes below GIGE_SIM_MIN_PACKET become this
constexpr int GIGE_SIM_MIN_PACKET = 100;
constexpr int GIGE_SIM_CONV_BYTES = 4147200;  // conversion buffer (1920 x 1080 x 2), grown for larger frames
constexpr int GIGE_SIM_TAKE_MS = 100;
constexpr int GIGE_SIM_TASK_STACK = 16384;
// Identity and addresses of the published camera (factory settings).
constexpr const char* GIGE_SIM_VENDOR = "Drova Tech";
constexpr const char* GIGE_SIM_MODEL = "Gige Camera";
constexpr const char* GIGE_SIM_VERSION = "2.0";
constexpr const char* GIGE_SIM_MAC = "02-56-58-41-00-01";
constexpr const char* GIGE_SIM_STATIC_IP = "192.168.10.200";
constexpr const char* GIGE_SIM_STATIC_MASK = "255.255.255.0";
constexpr const char* GIGE_SIM_STATIC_GW = "192.168.10.1";

struct gige_sim_open_t {
  block_fifo_t* input;
  int32_t width;
  int32_t height;
  int32_t frame_rate;  // not read
  int32_t channel;     // not read
  int32_t no_control;
  char dest_ip[16];
  int32_t dest_port;
  int32_t packet_size;
};

struct system_imp_t;

struct gige_sim_t {
  int (*start)(gige_sim_t* s);
  void (*stop)(gige_sim_t* s);
  void (*close)(gige_sim_t*& s);
  int (*is_running)(gige_sim_t* s);
  block_fifo_t* (*get_input_fifo)(gige_sim_t* s);
  system_imp_t* p_sys;
};

// A new element (the camera is made by the first frame); null on failure.
gige_sim_t* gige_sim_open(gige_sim_open_t* p);

// FourCC and bytes per pixel the frames take for a camera pixel format value.
struct gige_sim_target_t {
  uint32_t fourcc;
  int bytes_per_pixel;
};
gige_sim_target_t gige_sim_target(uint32_t pixel_format);

// Frames handed to the simulator and frames it sent (tests).
uint64_t gige_sim_frames_handed(gige_sim_t* s);
