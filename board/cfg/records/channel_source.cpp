// Channel source and stream-output records: plain per-channel groups.
#include "channel_source.h"

namespace {

using S = streaming_channel;
// Describes nine channel records for sources and stream outputs, all by the same route: a key
// table, a descriptor for the group under the channel, and a constructor that passes the
// descriptor to cfg_record and calls init. The registration function at the end covers all nine.
// The defaults are the same for each channel except port in the first table, whose third argument
// adds 1 per channel, so channel 0 gets 1235 and channel 3 gets 1238.
constexpr cfg_key streaming_channel_keys[] = {
    k_int<&S::auto_activ>("auto_activ", 0),
    k_int<&S::start_mode>("start_mode", 0),
    k_int<&S::video_uuid>("video_uuid", 0),
    k_int<&S::audio_src>("audio_src", -1),
    k_int<&S::data_src>("data_src", -1),
    k_int<&S::interface>("interface", 0),
    k_int<&S::netmode>("netmode", 0),
    k_int<&S::protocol>("protocol", 1),
    k_str<&S::ip>("ip", "192.168.0.1"),
    k_int<&S::port>("port", 1235, 1),  // 1235 + channel
    k_int<&S::uart_no>("uart_no", 0),
    k_int<&S::pretend_auto>("pretend_auto", 0),
    k_int<&S::display>("display", -1),
    k_int<&S::ttl>("ttl", 4),
};
// The stored group is mux_setup, which does not resemble the class name. In the table behind it
// audio_src, data_src and display default to -1, not to the 0 that the header gives the fields, so
// a record shows the real defaults only after init.
const cfg_class_desc streaming_channel_desc{
    .class_name = "streaming_channel",
    .path = cfg_path::mux,
    .group = "mux_setup",
    .keys = streaming_channel_keys,
    .instance = f_int<&S::channel>(),
};

// The port inside url is part of the text and has no channel step. It equals the default port of
// streaming_channel for channel 0, but channel 2 has 1237 there and still 1235 here.
constexpr cfg_key net_streaming_keys[] = {
    k_int<&net_streaming::convert>("convert", 1),
    k_str<&net_streaming::url>("url", "udp://@:1235"),
};
const cfg_class_desc net_streaming_desc{
    .class_name = "net_streaming",
    .path = cfg_path::mux,
    .group = "net_streaming",
    .keys = net_streaming_keys,
    .instance = f_int<&net_streaming::channel>(),
};

constexpr cfg_key src_stan_cam_keys[] = {
    k_str<&src_stan_cam::src_cam_name>("src_cam_name", ""),
};
// The group holds a single text key, read into a std::string field through k_str; an integer field
// would need k_int instead.
const cfg_class_desc src_stan_cam_desc{
    .class_name = "src_stan_cam",
    .path = cfg_path::mux,
    .group = "src_stan_cam",
    .keys = src_stan_cam_keys,
    .instance = f_int<&src_stan_cam::channel>(),
};

// The default is the multicast address assigned to session announcements, and it is the same for
// each channel.
constexpr cfg_key stan_params_keys[] = {
    k_str<&stan_params::tx_sap_ip>("tx_sap_ip", "224.2.127.254"),
};
const cfg_class_desc stan_params_desc{
    .class_name = "stan_params",
    .path = cfg_path::mux,
    .group = "stan_params",
    .keys = stan_params_keys,
    .instance = f_int<&stan_params::channel>(),
};

constexpr cfg_key gige_camera_keys[] = {
    k_int<&gige_camera::no_control>("no_control", 0),
    k_int<&gige_camera::packet_size>("packet_size", 1400),
    k_int<&gige_camera::net_interface>("net_interface", 0),
};
// Class name and group are the same text here, but they are separate members, and the group is the
// part that appears under qbrx.mux_N.
const cfg_class_desc gige_camera_desc{
    .class_name = "gige_camera",
    .path = cfg_path::mux,
    .group = "gige_camera",
    .keys = gige_camera_keys,
    .instance = f_int<&gige_camera::channel>(),
};

constexpr cfg_key fake_Klv_keys[] = {
    k_int<&fake_Klv::fake_klv_mode>("fake_klv_mode", 0),
};
// The capital K belongs to the group name, while the key fake_klv_mode is written in lower case.
// Keep both spellings as they are, since existing settings use them.
const cfg_class_desc fake_Klv_desc{
    .class_name = "fake_Klv",
    .path = cfg_path::mux,
    .group = "fake_Klv",
    .keys = fake_Klv_keys,
    .instance = f_int<&fake_Klv::channel>(),
};

// buff_size_ms starts at 30 and bitrate at 2000 even though mode is 0, so a change of mode alone
// leaves usable numbers in the other two keys.
constexpr cfg_key jitter_buffer_keys[] = {
    k_int<&jitter_buffer::mode>("mode", 0),
    k_int<&jitter_buffer::bitrate>("bitrate", 2000),
    k_int<&jitter_buffer::buff_size_ms>("buff_size_ms", 30),
};
const cfg_class_desc jitter_buffer_desc{
    .class_name = "jitter_buffer",
    .path = cfg_path::mux,
    .group = "jitter_buffer",
    .keys = jitter_buffer_keys,
    .instance = f_int<&jitter_buffer::channel>(),
};

constexpr cfg_key delay_buffer_keys[] = {
    k_int<&delay_buffer::delay>("delay", 0),
};
// This group is independent of jitter_buffer: the delay here and buff_size_ms there are stored in
// different records and neither is derived from the other in this file.
const cfg_class_desc delay_buffer_desc{
    .class_name = "delay_buffer",
    .path = cfg_path::mux,
    .group = "delay_buffer",
    .keys = delay_buffer_keys,
    .instance = f_int<&delay_buffer::channel>(),
};

constexpr cfg_key web_rtc_per_mux_keys[] = {
    k_int<&web_rtc_per_mux::mode>("mode", 0),
};
const cfg_class_desc web_rtc_per_mux_desc{
    .class_name = "web_rtc_per_mux",
    .path = cfg_path::mux,
    .group = "web_rtc_per_mux",
    .keys = web_rtc_per_mux_keys,
    .instance = f_int<&web_rtc_per_mux::channel>(),
};

}  // namespace

// init needs the channel for more than storing it, because the default of port is computed from
// it: with ch 2 the field becomes 1235 + 2, or 1237. The call stays in the body so that the
// in-class initialisers, which run before it, cannot undo the result.
streaming_channel::streaming_channel(libconfig::Config* cfg, int ch) : cfg_record(cfg, streaming_channel_desc) { init(ch); }
net_streaming::net_streaming(libconfig::Config* cfg, int ch) : cfg_record(cfg, net_streaming_desc) { init(ch); }
src_stan_cam::src_stan_cam(libconfig::Config* cfg, int ch) : cfg_record(cfg, src_stan_cam_desc) { init(ch); }
stan_params::stan_params(libconfig::Config* cfg, int ch) : cfg_record(cfg, stan_params_desc) { init(ch); }
gige_camera::gige_camera(libconfig::Config* cfg, int ch) : cfg_record(cfg, gige_camera_desc) { init(ch); }
fake_Klv::fake_Klv(libconfig::Config* cfg, int ch) : cfg_record(cfg, fake_Klv_desc) { init(ch); }
jitter_buffer::jitter_buffer(libconfig::Config* cfg, int ch) : cfg_record(cfg, jitter_buffer_desc) { init(ch); }
delay_buffer::delay_buffer(libconfig::Config* cfg, int ch) : cfg_record(cfg, delay_buffer_desc) { init(ch); }
web_rtc_per_mux::web_rtc_per_mux(libconfig::Config* cfg, int ch) : cfg_record(cfg, web_rtc_per_mux_desc) { init(ch); }

void cfg_register_channel_source(cfg_registry& r) {
  // A new source record needs a line here as well as its table, descriptor and constructor;
  // nothing in this file collects the descriptors automatically.
  r.add<streaming_channel>(streaming_channel_desc);
  r.add<net_streaming>(net_streaming_desc);
  r.add<src_stan_cam>(src_stan_cam_desc);
  r.add<stan_params>(stan_params_desc);
  r.add<gige_camera>(gige_camera_desc);
  r.add<fake_Klv>(fake_Klv_desc);
  r.add<jitter_buffer>(jitter_buffer_desc);
  r.add<delay_buffer>(delay_buffer_desc);
  r.add<web_rtc_per_mux>(web_rtc_per_mux_desc);
}
