// Per-channel records that shape a channel's video between capture and
// encoder (group qbrx.mux_N.<group>).
#pragma once

#include "cfg_table.h"

#include <cstdint>

// qbrx.mux_N.video_encode_quality: rate control of the channel's encoder.
class video_encoding_quality : public cfg_record {
 public:
  video_encoding_quality(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t encodemode = 0;
  int32_t bitrate = 0;
  int32_t gop = 0;
  int32_t qFrame = 0;
  int32_t ForceIOnGop = 0;
  int32_t hrdCpbSize = 0;
  int32_t PBQpMax = 0;
  int32_t PBQpMin = 0;
  int32_t RcIntraQp = 0;
  int32_t IfreshCyclic = 0;
  int32_t low_latency_enable = 0;
};

// qbrx.mux_N.video_codec_ext: codec and orientation.
class video_extended_codec : public cfg_record {
 public:
  video_extended_codec(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t codec = 0;
  int32_t file_format = 0;
  int32_t color = 0;
  int32_t ts_flush = 0;
  int32_t mirror = 0;
  int32_t rotate = 0;
};

// qbrx.mux_N.video_frame_rate: capture frame-rate limit.
class video_frame_rate : public cfg_record {
 public:
  video_frame_rate(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t frame_rate = 0;
  int32_t time_laps = 0;
  int32_t deinterlace = 0;
};

// qbrx.mux_N.video_deinterlaced: deinterlacing level of the capture.
class deinterlaced : public cfg_record {
 public:
  deinterlaced(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t level = 0;
};

// qbrx.mux_N.roi: region of interest and output size.
class zoom : public cfg_record {
 public:
  zoom(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t mode = 0;
  int32_t source_width = 0;
  int32_t source_height = 0;
  int32_t source_x = 0;
  int32_t source_y = 0;
  int32_t dist_width = 0;
  int32_t dist_height = 0;
};

// The classes below are complete records, but the holder creates none of
// them: a file may carry their groups and nothing reads or writes them.

// qbrx.mux_N.encoder_tune_setup: fine tuning of the encoder.
class encoder_tune_setup : public cfg_record {
 public:
  encoder_tune_setup(libconfig::Config* cfg, int channel);
  // Puts every key back to its default.
  void Reset();
  int32_t channel = 0;
  int32_t constrained_intra_pred = 0;
  int32_t disabled_deblock = 0;
  int32_t filter_offset_alpha = 0;
  int32_t filter_offset_beta = 0;
  int32_t chroma_qp_offset = 0;
  int32_t aud_rbsp = 0;
  int32_t interview = 0;
  int32_t psp_pps = 0;
  int32_t intra_refresh = 0;
  int32_t intra_refresh_size = 0;
  int32_t initial_delay = 0;
  int32_t vbv_buffer_size = 0;
  int32_t user_qp_min_enable = 0;
  int32_t user_qp_min = 0;
  int32_t user_qp_max_enable = 0;
  int32_t user_qp_max = 0;
  int32_t user_gamma = 0;
  int32_t rc_interval_mode = 0;
  int32_t mb_interval = 0;
  int32_t intra_16x16_enable = 0;
  int32_t me_search_range = 0;
  int32_t me_use_zero_pmv = 0;
  int32_t intra_cost_weight = 0;
  int32_t enable_auto_skip = 0;
  int32_t slice_mode = 0;
  int32_t slice_size_mode = 0;
  int32_t slice_size = 0;
};

// qbrx.mux_N.automatic_mode
class automatic_mode : public cfg_record {
 public:
  automatic_mode(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t mode = 0;
  int32_t frame_rate = 0;
  int32_t bitrate = 0;
};

// qbrx.mux_N.video_stabilizer
class stabilizer : public cfg_record {
 public:
  stabilizer(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t mode = 0;
  int32_t center = 0;
};

// qbrx.mux_N.quality: on by default for channel 0 only.
class quality_mux : public cfg_record {
 public:
  quality_mux(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t enable = 0;
};
