// Channel analysis and composition records.
#include "channel_analysis.h"

namespace {

using A = ai_mux_params;
// Binds five channel records to their setting groups through data instead of separate reading code
// for each class. A key table pairs each stored field with a key name and a default, and a
// descriptor adds the path, the group and the field that holds the channel number. The
// constructors pass their descriptor to cfg_record and then call init for the given channel, and
// the function at the end hands the same descriptors to the registry. The tables have internal
// linkage, so the constructors have to be defined here rather than in the header.
constexpr cfg_key ai_mux_params_keys[] = {
    k_int<&A::enable>("enable", 0),
    k_int<&A::level>("level", 3),
    k_int<&A::ai_model>("ai_model", 1),
    k_int<&A::draw_rec>("draw_rec", 1),
    k_int<&A::draw_type>("draw_type", 0),
    k_int<&A::send_msg>("send_msg", 0),
    k_int<&A::ai_port>("ai_port", 6767),
    k_str<&A::ai_ip>("ai_ip", "192.168.0.255"),
    k_int<&A::msg_type>("msg_type", 0),
    k_int<&A::Detect_info_flag>("Detect_info_flag", 0),
    k_int<&A::ai_enable_gpio>("ai_enable_gpio", 0),
    k_int<&A::pin_number>("pin_number", 120),
    k_int<&A::ai_gpio_on_period_ms>("ai_gpio_on_period_ms", 50),
    k_int<&A::ai_gpio_ignore_sec>("ai_gpio_ignore_sec", 2),
    k_int<&A::stabilizer_enable>("stabilizer_enable", 0),
    k_int<&A::stabilizer_frames_until_givesup>("stabilizer_frames_until_givesup", 5),
    k_int<&A::stabilizer_matching_accurary>("stabilizer_matching_accurary", 3),
    k_int<&A::stabilizer_prev_weight>("stabilizer_prev_weight", 10),
    k_int<&A::tracker_enable>("tracker_enable", 0),
    k_int<&A::track_frames_until_give_up>("track_frames_until_give_up", 45),
    k_int<&A::track_low_detection_conf>("track_low_detection_conf", 5),
    k_int<&A::track_strong_detection_limit>("track_strong_detection_limit", 6),
    k_int<&A::track_matching_accuracy>("track_matching_accuracy", 8),
    k_int<&A::tracker_type>("tracker_type", 0),
    k_int<&A::botsort_reIdEnable>("botsort_reIdEnable", 0),
    k_int<&A::botsort_reIDModel>("botsort_reIDModel", 0),
    k_int<&A::botsort_newTrackThresh>("botsort_newTrackThresh", 7),
    k_int<&A::botsort_minimumBoxOverlap>("botsort_minimumBoxOverlap", 5),
    k_int<&A::botsort_minimumVisualMatch>("botsort_minimumVisualMatch", 2),
    k_int<&A::botsort_motionVsReIdWeight>("botsort_motionVsReIdWeight", 9),
    k_int<&A::botsort_displayAfterLost>("botsort_displayAfterLost", 3),
};
// The frame count of the stabiliser is stored after its two weights.
constexpr const char* ai_mux_params_write_order[] = {
    "enable",
    "level",
    "ai_model",
    "draw_rec",
    "draw_type",
    "send_msg",
    "ai_port",
    "ai_ip",
    "msg_type",
    "Detect_info_flag",
    "ai_enable_gpio",
    "pin_number",
    "ai_gpio_on_period_ms",
    "ai_gpio_ignore_sec",
    "stabilizer_enable",
    "stabilizer_matching_accurary",
    "stabilizer_prev_weight",
    "stabilizer_frames_until_givesup",
    "tracker_enable",
    "track_frames_until_give_up",
    "track_low_detection_conf",
    "track_strong_detection_limit",
    "track_matching_accuracy",
    "tracker_type",
    "botsort_reIdEnable",
    "botsort_reIDModel",
    "botsort_newTrackThresh",
    "botsort_minimumBoxOverlap",
    "botsort_minimumVisualMatch",
    "botsort_motionVsReIdWeight",
    "botsort_displayAfterLost",
};
// The group is ai_params, not the class name, and existing settings are found under that string.
// The write order repeats all 31 key names as plain strings, so a new key has to go into both
// lists; the compiler does not compare them. model_lists has no entry in the key table and so is
// not part of the stored group.
const cfg_class_desc ai_mux_params_desc{
    .class_name = "ai_mux_params",
    .path = cfg_path::mux,
    .group = "ai_params",
    .keys = ai_mux_params_keys,
    .write_order = ai_mux_params_write_order,
    .instance = f_int<&A::channel>(),
};

using V = vmd_params;
// Neighbouring times use different units, going by their suffixes: start_action_ms is 30
// milliseconds, while stop_action_sec is 60 seconds, or 60000 milliseconds. Convert before
// comparing them or copying one to the other.
constexpr cfg_key vmd_params_keys[] = {
    k_int<&V::size_sensitivity>("size_sensitivity", 10),
    k_int<&V::motion_sensitivity>("motion_sensitivity", 15),
    k_int<&V::frame_distance>("frame_distance", 5),
    k_int<&V::start_action_ms>("start_action_ms", 30),
    k_int<&V::stop_action_sec>("stop_action_sec", 60),
    k_int<&V::events_flag>("events_flag", 3),
    k_int<&V::show_rect>("show_rect", 0),
};
// C++ requires designated initialisers to follow the order in which cfg_class_desc declares its
// members, so keep that order when adding one. A member left out, such as write_order here, takes
// the default of the struct.
const cfg_class_desc vmd_params_desc{
    .class_name = "vmd_params",
    .path = cfg_path::mux,
    .group = "vmd_params",
    .keys = vmd_params_keys,
    .instance = f_int<&V::channel>(),
};

using N = varnok_algo;
// The table follows the field order of the class. The port default has no channel step, so channel
// 0 and channel 3 both start with 6767, the same number as ai_port above.
constexpr cfg_key varnok_algo_keys[] = {
    k_int<&N::enable>("enable", 0),
    k_int<&N::draw_rec_flag>("draw_rec_flag", 1),
    k_int<&N::enable_detect>("enable_detect", 0),
    k_int<&N::send_rect_list_flag>("send_rect_list_flag", 0),
    k_int<&N::port>("port", 6767),
    k_str<&N::ip>("ip", "192.168.0.255"),
    k_int<&N::fps>("fps", 10),
    k_int<&N::r>("r", 255),
    k_int<&N::g>("g", 0),
    k_int<&N::b>("b", 0),
    k_int<&N::thickness>("thickness", 2),
};
// enable_detect is stored ahead of draw_rec_flag.
constexpr const char* varnok_algo_write_order[] = {
    "enable", "enable_detect", "draw_rec_flag", "send_rect_list_flag", "port", "ip",
    "fps",    "r",             "g",             "b",                   "thickness",
};
// Both lists hold the same 11 names and differ just in the swap of enable_detect and
// draw_rec_flag. Without the separate write order, that swap would have to be made in the key
// table itself.
const cfg_class_desc varnok_algo_desc{
    .class_name = "varnok_algo",
    .path = cfg_path::mux,
    .group = "varnok_algo",
    .keys = varnok_algo_keys,
    .write_order = varnok_algo_write_order,
    .instance = f_int<&N::channel>(),
};

constexpr cfg_key pip_setup_keys[] = {
    k_int<&pip_setup::mode>("mode", 0),
    k_int<&pip_setup::pip_mux_mask>("pip_mux_mask", 0),
    k_int<&pip_setup::width>("width", 720),
    k_int<&pip_setup::height>("height", 576),
    k_int<&pip_setup::fps>("fps", 30),
};
// The stored group is the short name pip; class_name is a separate member and does not have to
// match it.
const cfg_class_desc pip_setup_desc{
    .class_name = "pip_setup",
    .path = cfg_path::mux,
    .group = "pip",
    .keys = pip_setup_keys,
    .instance = f_int<&pip_setup::channel>(),
};

constexpr cfg_key split_setup_keys[] = {
    k_int<&split_setup::x_overlay>("x_overlay", 8),
    k_int<&split_setup::y_overlay>("y_overlay", 8),
    k_int<&split_setup::w_count>("w_count", 2),
    k_int<&split_setup::h_count>("h_count", 2),
    k_int<&split_setup::net_protocol>("net_protocol", 0),
};
const cfg_class_desc split_setup_desc{
    .class_name = "split_setup",
    .path = cfg_path::mux,
    .group = "split_setup",
    .keys = split_setup_keys,
    .instance = f_int<&split_setup::channel>(),
};

}  // namespace

// init has to be called from the constructor body. The base cfg_record is built first and the
// field initialisers run after it, so values set during base construction would be overwritten:
// ai_port is 0 at first and becomes 6767 in init.
ai_mux_params::ai_mux_params(libconfig::Config* cfg, int ch) : cfg_record(cfg, ai_mux_params_desc) { init(ch); }
vmd_params::vmd_params(libconfig::Config* cfg, int ch) : cfg_record(cfg, vmd_params_desc) { init(ch); }
varnok_algo::varnok_algo(libconfig::Config* cfg, int ch) : cfg_record(cfg, varnok_algo_desc) { init(ch); }
pip_setup::pip_setup(libconfig::Config* cfg, int ch) : cfg_record(cfg, pip_setup_desc) { init(ch); }
split_setup::split_setup(libconfig::Config* cfg, int ch) : cfg_record(cfg, split_setup_desc) { init(ch); }

void cfg_register_channel_analysis(cfg_registry& r) {
  // The type argument and the descriptor are given separately, so a line copied for a new class
  // must be changed in both places. The descriptor has to be the one that the class passes to
  // cfg_record in its constructor.
  r.add<ai_mux_params>(ai_mux_params_desc);
  r.add<vmd_params>(vmd_params_desc);
  r.add<varnok_algo>(varnok_algo_desc);
  r.add<pip_setup>(pip_setup_desc);
  r.add<split_setup>(split_setup_desc);
}
