// Channel capture and encoder records.
#include "channel_encoder.h"

namespace {

using Q = video_encoding_quality;
// Describes nine channel records as key tables and descriptors, from which cfg_record fills the
// fields when a constructor calls init. Five of the classes are also handed to the registry at the
// end; the other four can be constructed but are not registered. Two classes go beyond the plain
// pattern: encoder_tune_setup can return to its defaults after construction, and quality_mux has
// an init hook because its default depends on the channel number.
constexpr cfg_key video_encoding_quality_keys[] = {
    k_int<&Q::encodemode>("encodemode", 1),
    k_int<&Q::bitrate>("bitrate", 5000),
    k_int<&Q::gop>("gop", 30),
    k_int<&Q::qFrame>("qFrame", 26),
    k_int<&Q::ForceIOnGop>("ForceIOnGop", 1),
    k_int<&Q::hrdCpbSize>("hrdCpbSize", 0),
    k_int<&Q::PBQpMax>("PBQpMax", 50),
    k_int<&Q::PBQpMin>("PBQpMin", 10),
    k_int<&Q::RcIntraQp>("RcIntraQp", 26),
    k_int<&Q::IfreshCyclic>("IfreshCyclic", 30),
    k_int<&Q::low_latency_enable>("low_latency_enable", 0),
};
// The group says encode where the class says encoding, so the two strings are not interchangeable.
// The key table carries names and defaults but no limits: that RcIntraQp at 26 lies between
// PBQpMin at 10 and PBQpMax at 50 is a property of the defaults, not a rule applied in this file.
const cfg_class_desc video_encoding_quality_desc{
    .class_name = "video_encoding_quality",
    .path = cfg_path::mux,
    .group = "video_encode_quality",
    .keys = video_encoding_quality_keys,
    .instance = f_int<&Q::channel>(),
};

using X = video_extended_codec;
constexpr cfg_key video_extended_codec_keys[] = {
    k_int<&X::codec>("codec", 4),
    k_int<&X::file_format>("file_format", 0),
    k_int<&X::color>("color", 0),
    k_int<&X::ts_flush>("ts_flush", 1),
    k_int<&X::mirror>("mirror", 0),
    k_int<&X::rotate>("rotate", 0),
};
// The stored group is video_codec_ext, which shortens and reorders the words of the class name. A
// search for settings by class name will not find it.
const cfg_class_desc video_extended_codec_desc{
    .class_name = "video_extended_codec",
    .path = cfg_path::mux,
    .group = "video_codec_ext",
    .keys = video_extended_codec_keys,
    .instance = f_int<&X::channel>(),
};

// The deinterlace key here and the level key of the deinterlaced record lie in different groups.
// Changing one does not change the other.
constexpr cfg_key video_frame_rate_keys[] = {
    k_int<&video_frame_rate::frame_rate>("frame_rate", 0),
    k_int<&video_frame_rate::time_laps>("time_laps", 30),
    k_int<&video_frame_rate::deinterlace>("deinterlace", 0),
};
const cfg_class_desc video_frame_rate_desc{
    .class_name = "video_frame_rate",
    .path = cfg_path::mux,
    .group = "video_frame_rate",
    .keys = video_frame_rate_keys,
    .instance = f_int<&video_frame_rate::channel>(),
};

constexpr cfg_key deinterlaced_keys[] = {
    k_int<&deinterlaced::level>("level", 0),
};
const cfg_class_desc deinterlaced_desc{
    .class_name = "deinterlaced",
    .path = cfg_path::mux,
    .group = "video_deinterlaced",
    .keys = deinterlaced_keys,
    .instance = f_int<&deinterlaced::channel>(),
};

// The default source rectangle starts at 0,0 and has the same size as the output, 720 by 480, so
// the ratio is 1 both ways. Halving just the source to 360 by 240 would make the output twice its
// size in each direction, so change the two sizes with each other in mind.
constexpr cfg_key zoom_keys[] = {
    k_int<&zoom::mode>("mode", 0),
    k_int<&zoom::source_width>("source_width", 720),
    k_int<&zoom::source_height>("source_height", 480),
    k_int<&zoom::source_x>("source_x", 0),
    k_int<&zoom::source_y>("source_y", 0),
    k_int<&zoom::dist_width>("dist_width", 720),
    k_int<&zoom::dist_height>("dist_height", 480),
};
// The record called zoom is stored under roi, so its keys are at qbrx.mux_N.roi.
const cfg_class_desc zoom_desc{
    .class_name = "zoom",
    .path = cfg_path::mux,
    .group = "roi",
    .keys = zoom_keys,
    .instance = f_int<&zoom::channel>(),
};

using T = encoder_tune_setup;
// Each quantiser limit is a pair of keys, a number and an enable. The numbers have defaults, 20
// for the minimum and 33 for the maximum, while both enables are 0, so editing a number leaves its
// enable as it was.
constexpr cfg_key encoder_tune_setup_keys[] = {
    k_int<&T::constrained_intra_pred>("constrained_intra_pred", 0),
    k_int<&T::disabled_deblock>("disabled_deblock", 0),
    k_int<&T::filter_offset_alpha>("filter_offset_alpha", 0),
    k_int<&T::filter_offset_beta>("filter_offset_beta", 0),
    k_int<&T::chroma_qp_offset>("chroma_qp_offset", 10),
    k_int<&T::aud_rbsp>("aud_rbsp", 0),
    k_int<&T::interview>("interview", 0),
    k_int<&T::psp_pps>("psp_pps", 0),
    k_int<&T::intra_refresh>("intra_refresh", 0),
    k_int<&T::intra_refresh_size>("intra_refresh_size", 0),
    k_int<&T::initial_delay>("initial_delay", 0),
    k_int<&T::vbv_buffer_size>("vbv_buffer_size", 0),
    k_int<&T::user_qp_min_enable>("user_qp_min_enable", 0),
    k_int<&T::user_qp_min>("user_qp_min", 20),
    k_int<&T::user_qp_max_enable>("user_qp_max_enable", 0),
    k_int<&T::user_qp_max>("user_qp_max", 33),
    k_int<&T::user_gamma>("user_gamma", 75),
    k_int<&T::rc_interval_mode>("rc_interval_mode", 1),
    k_int<&T::mb_interval>("mb_interval", 2),
    k_int<&T::intra_16x16_enable>("intra_16x16_enable", 0),
    k_int<&T::me_search_range>("me_search_range", 3),
    k_int<&T::me_use_zero_pmv>("me_use_zero_pmv", 0),
    k_int<&T::intra_cost_weight>("intra_cost_weight", 0),
    k_int<&T::enable_auto_skip>("enable_auto_skip", 1),
    k_int<&T::slice_mode>("slice_mode", 0),
    k_int<&T::slice_size_mode>("slice_size_mode", 1),
    k_int<&T::slice_size>("slice_size", 0),
};
// Construction and every later Reset both go through init with this descriptor, so a default
// changed in the table applies to both.
const cfg_class_desc encoder_tune_setup_desc{
    .class_name = "encoder_tune_setup",
    .path = cfg_path::mux,
    .group = "encoder_tune_setup",
    .keys = encoder_tune_setup_keys,
    .instance = f_int<&T::channel>(),
};

constexpr cfg_key automatic_mode_keys[] = {
    k_int<&automatic_mode::mode>("mode", 0),
    k_int<&automatic_mode::frame_rate>("frame_rate", 0),
    k_int<&automatic_mode::bitrate>("bitrate", 0),
};
// The instance member names the field for the number passed to init, which is why the constructor
// of this class does not assign channel itself.
const cfg_class_desc automatic_mode_desc{
    .class_name = "automatic_mode",
    .path = cfg_path::mux,
    .group = "automatic_mode",
    .keys = automatic_mode_keys,
    .instance = f_int<&automatic_mode::channel>(),
};

constexpr cfg_key stabilizer_keys[] = {
    k_int<&stabilizer::mode>("mode", 0),
    k_int<&stabilizer::center>("center", 60),
};
// This group is separate from the stabilizer_ keys in ai_params. The two records share no fields,
// so their modes and enables are set independently.
const cfg_class_desc stabilizer_desc{
    .class_name = "stabilizer",
    .path = cfg_path::mux,
    .group = "video_stabilizer",
    .keys = stabilizer_keys,
    .instance = f_int<&stabilizer::channel>(),
};

// The 0 here stands for channels other than 0; the hook in the descriptor decides the value for
// channel 0.
constexpr cfg_key quality_mux_keys[] = {
    k_int<&quality_mux::enable>("enable", 0),
};
// A table default with a channel step can only rise or fall evenly, which cannot give 1 for
// channel 0 and 0 for the rest, so a hook computes it: instance 0 gives 1, instances 1 and 5 give
// 0. The static_cast is valid because this descriptor is passed only by the quality_mux
// constructor; do not reuse the hook for another class.
const cfg_class_desc quality_mux_desc{
    .class_name = "quality_mux",
    .path = cfg_path::mux,
    .group = "quality",
    .keys = quality_mux_keys,
    .instance = f_int<&quality_mux::channel>(),
    .init = [](cfg_record* r, int instance, int) { static_cast<quality_mux*>(r)->enable = instance == 0 ? 1 : 0; },
};

}  // namespace

// The fields already hold their in-class zeros when the body starts, and init replaces them with
// the table values, for example bitrate 0 with 5000. The zeros in the header are therefore not the
// defaults of the settings.
video_encoding_quality::video_encoding_quality(libconfig::Config* cfg, int ch)
    : cfg_record(cfg, video_encoding_quality_desc) {
  init(ch);
}
video_extended_codec::video_extended_codec(libconfig::Config* cfg, int ch) : cfg_record(cfg, video_extended_codec_desc) {
  init(ch);
}
video_frame_rate::video_frame_rate(libconfig::Config* cfg, int ch) : cfg_record(cfg, video_frame_rate_desc) { init(ch); }
deinterlaced::deinterlaced(libconfig::Config* cfg, int ch) : cfg_record(cfg, deinterlaced_desc) { init(ch); }
zoom::zoom(libconfig::Config* cfg, int ch) : cfg_record(cfg, zoom_desc) { init(ch); }

encoder_tune_setup::encoder_tune_setup(libconfig::Config* cfg, int ch) : cfg_record(cfg, encoder_tune_setup_desc) {
  // channel has to be set before Reset, which takes no argument and reads this field. Without this
  // line the record for channel 2 would be initialised as channel 0, the in-class value.
  channel = ch;
  Reset();
}
// Passes the record's own channel back to init, so the keys return to their defaults while the
// record stays on the same channel. Values changed since construction are lost.
void encoder_tune_setup::Reset() { init(channel); }

automatic_mode::automatic_mode(libconfig::Config* cfg, int ch) : cfg_record(cfg, automatic_mode_desc) { init(ch); }
stabilizer::stabilizer(libconfig::Config* cfg, int ch) : cfg_record(cfg, stabilizer_desc) { init(ch); }
quality_mux::quality_mux(libconfig::Config* cfg, int ch) : cfg_record(cfg, quality_mux_desc) { init(ch); }

// Only the classes the holder creates are registered; the four others are
// constructed directly where needed (nothing in the unit does so today).
void cfg_register_channel_encoder(cfg_registry& r) {
  // A class moved into use by the holder needs its own line here; having a descriptor and a
  // constructor does not register it.
  r.add<video_encoding_quality>(video_encoding_quality_desc);
  r.add<video_extended_codec>(video_extended_codec_desc);
  r.add<video_frame_rate>(video_frame_rate_desc);
  r.add<deinterlaced>(deinterlaced_desc);
  r.add<zoom>(zoom_desc);
}
