// Per-channel records of recording, snapshots, capture to memory and the
// action on camera loss (group qbrx.mux_N.<group>).
#pragma once

#include "cfg_table.h"

#include <cstdint>

// qbrx.mux_N.record_mode: recording kind, file, split, cycle and event timing.
class record_mode : public cfg_record {
 public:
  record_mode(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t index_mode = 0;
  int32_t encryption_mode = 0;
  int32_t split_mode = 0;
  int32_t split_time_min = 0;
  int32_t split_naming = 0;
  int32_t disc_sync = 0;
  int32_t sync_cycle_ms = 0;
  int32_t cycle_mode = 0;
  int32_t cycle_sec = 0;
  int32_t protocol = 0;
  int32_t before_event = 0;
  int32_t after_event = 0;
  int32_t space_between_event = 0;
  int32_t delete_auto = 0;
};

// qbrx.mux_N.snapshot_quality
class snapshot_params : public cfg_record {
 public:
  snapshot_params(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t quality = 0;
};

// qbrx.mux_N.cap2mem: capture-to-memory output.
class capture2mem : public cfg_record {
 public:
  capture2mem(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t mode = 0;
  int32_t dest_w = 0;
  int32_t dest_h = 0;
  int32_t dest_fmt = 0;
  int32_t is_return = 0;
  int32_t wait_return_ms = 0;
};

// qbrx.mux_N.camera_lose: what the channel does while its camera has no signal.
class camera_lose : public cfg_record {
 public:
  camera_lose(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t action = 0;
};

// qbrx.mux_N.virtual_video
class virtual_video : public cfg_record {
 public:
  virtual_video(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t resolution = 0;
  int32_t fps = 0;
};

// qbrx.mux_N.encryption: complete, but the holder creates no instance.
class encryption : public cfg_record {
 public:
  encryption(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t encryption_mode = 0;
};
