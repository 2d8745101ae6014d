// Per-channel records of where a channel's video comes from and how its
// stream leaves the unit (group qbrx.mux_N.<group>).
#pragma once

#include "cfg_table.h"

#include <cstdint>
#include <string>

// qbrx.mux_N.mux_setup: the live set-up of a channel.
class streaming_channel : public cfg_record {
 public:
  streaming_channel(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t auto_activ = 0;
  int32_t start_mode = 0;
  int32_t video_uuid = 0;
  int32_t audio_src = 0;
  int32_t data_src = 0;
  int32_t interface = 0;
  int32_t netmode = 0;
  int32_t protocol = 0;
  std::string ip;
  int32_t port = 0;
  int32_t uart_no = 0;
  int32_t pretend_auto = 0;
  int32_t display = 0;
  int32_t ttl = 0;
};
// --- stream protocol word ---
// streaming_channel.protocol: the kind of stream output. The board core maps
// it to the stream record's protocol word; any value not named here is an
// MPEG-TS stream over UDP.
enum qbrx_stream_protocol : int32_t {
  QBRX_STREAM_TS_UDP = 1,
  QBRX_STREAM_RTP = 2,
  QBRX_STREAM_SERVER = 3,  // served by the streaming server when a client asks
  QBRX_STREAM_GIGE_SIM = 4,
  QBRX_STREAM_AI_ENCODE = 5,
  QBRX_STREAM_DEF_STAN = 6,
};
// --- end stream protocol word ---

// qbrx.mux_N.net_streaming: network stream input (video_uuid 14).
class net_streaming : public cfg_record {
 public:
  net_streaming(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t convert = 0;
  std::string url;
};

// qbrx.mux_N.src_stan_cam: DEF STAN 00-82 input (video_uuid 20).
class src_stan_cam : public cfg_record {
 public:
  src_stan_cam(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  std::string src_cam_name;
};

// qbrx.mux_N.stan_params: DEF STAN 00-82 output announcement.
class stan_params : public cfg_record {
 public:
  stan_params(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  std::string tx_sap_ip;
};

// qbrx.mux_N.gige_camera: emulated GigE Vision camera output.
class gige_camera : public cfg_record {
 public:
  gige_camera(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t no_control = 0;
  int32_t packet_size = 0;
  int32_t net_interface = 0;
};

// qbrx.mux_N.fake_Klv: synthetic KLV metadata mode.
class fake_Klv : public cfg_record {
 public:
  fake_Klv(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t fake_klv_mode = 0;
};

// qbrx.mux_N.jitter_buffer: paced output buffer of the stream.
class jitter_buffer : public cfg_record {
 public:
  jitter_buffer(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t mode = 0;
  int32_t bitrate = 0;
  int32_t buff_size_ms = 0;
};

// qbrx.mux_N.delay_buffer: output delay of the stream.
class delay_buffer : public cfg_record {
 public:
  delay_buffer(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t delay = 0;
};

// qbrx.mux_N.web_rtc_per_mux: WebRTC publication of the channel.
class web_rtc_per_mux : public cfg_record {
 public:
  web_rtc_per_mux(libconfig::Config* cfg, int channel);
  int32_t channel = 0;
  int32_t mode = 0;
};
