// Application, storage and logging records.
#include "application.h"

namespace {

// Ties each settings class to its group below "qbrx" through data rather than code. A key table
// binds key names to members and defaults, the descriptor after it adds the class name and group,
// the constructor hands that descriptor to cfg_record and calls init(), and
// cfg_register_application() offers class and descriptor to the registry. Reading and writing then
// go through the shared table code. Only log_params overrides both, because its mask has a
// different width in the file than in memory.
constexpr cfg_key app_in_board_keys[] = {
    k_int<&app_in_board::app>("app", 0),
};
// The group string, not the class name, is the path in the file: these values live under
// qbrx.application. Changing it would cut a unit off from the values it has already stored.
const cfg_class_desc app_in_board_desc{.class_name = "app_in_board", .group = "application", .keys = app_in_board_keys};

constexpr cfg_key zarn_param_keys[] = {
    k_int<&zarn_param::quality>("quality", 0),
    k_int<&zarn_param::vmd_mode>("vmd_mode", 0),
};
// Class name and group differ here, so look for "qmrb_param" in a configuration file, not
// "zarn_param".
const cfg_class_desc zarn_param_desc{.class_name = "zarn_param", .group = "qmrb_param", .keys = zarn_param_keys};

// The effective default is the one in this table: the header initialises the member to 0 and
// init() then replaces that with 60.
constexpr cfg_key quorril_params_keys[] = {
    k_int<&quorril_params::multy_player>("multy_player", 60),
};
const cfg_class_desc quorril_params_desc{
    .class_name = "quorril_params", .group = "quorril", .keys = quorril_params_keys};

using Q = quad_setup;
// Telemetry and audio default to the same multicast address, so only the ports, 7070 and 47777,
// keep the two apart by default.
constexpr cfg_key quad_setup_keys[] = {
    k_int<&Q::telemetry_port>("telemetry_port", 7070),
    k_str<&Q::telemetry_ip>("telemetry_ip", "224.100.3.8"),
    k_int<&Q::add_to_vid>("add_to_vid", 1),
    k_int<&Q::audio_port>("audio_port", 47777),
    k_str<&Q::audio_ip>("audio_ip", "224.100.3.8"),
    k_int<&Q::protocol>("protocol", 0),
    k_int<&Q::sample_rate>("sample_rate", 8000),
    k_int<&Q::TCP_server_port>("TCP_server_port", 5678),
    k_int<&Q::UDP_server_port>("UDP_server_port", 5679),
    k_int<&Q::camera_src>("camera_src", 0),
    k_int<&Q::deletion_threshold>("deletion_threshold", 20),
    k_int<&Q::auto_delete>("auto_delete", 1),
    k_int<&Q::eth_spd>("eth_spd", 0),
    k_int<&Q::new_tavin>("new_tavin", 1),
};
const cfg_class_desc quad_setup_desc{.class_name = "quad_setup", .group = "quad_setup", .keys = quad_setup_keys};

using T = tracking_setup;
// 1883 is the standard MQTT port; a broker that listens elsewhere needs "port" set in the file.
constexpr cfg_key tracking_setup_keys[] = {
    k_int<&T::display_filter>("display_filter", 1),
    k_int<&T::min_conf>("min_conf", 50),
    k_int<&T::selected_obj_color>("selected_obj_color", 1),
    k_int<&T::objs_color>("objs_color", 5),
    k_int<&T::port>("port", 1883),
    k_str<&T::user_name>("user_name", "drova2026"),
    k_str<&T::password>("password", "t4v9x1w8z"),
    k_str<&T::data_topic>("data_topic", "tracking/data"),
    k_str<&T::cmd_topic>("cmd_topic", "tracking/cmd"),
};
const cfg_class_desc tracking_setup_desc{
    .class_name = "tracking_setup", .group = "tracking", .keys = tracking_setup_keys};

using E = ai_encode_config;
// This table follows the order of the members. It and the write order below name the same 18 keys,
// matched by string, which the compiler does not check, so a key added or renamed here must be
// changed there too.
constexpr cfg_key ai_encode_config_keys[] = {
    k_int<&E::bg_mode>("bg_mode", 1),
    k_int<&E::bg_quality>("bg_quality", 50),
    k_int<&E::bg_start>("bg_start", 1),
    k_int<&E::fg_quality>("fg_quality", 50),
    k_int<&E::fg_frame_rate>("fg_frame_rate", 30),
    k_int<&E::bg_frame_rate>("bg_frame_rate", 30),
    k_int<&E::fg_bitrate>("fg_bitrate", 300),
    k_int<&E::bg_bitrate>("bg_bitrate", 5000),
    k_str<&E::model_name>("model_name", "all"),
    k_int<&E::mux>("mux", 0),
    k_int<&E::model_index>("model_index", 0),
    k_int<&E::track_fps>("track_fps", 0),
    k_int<&E::send_bg_duration_seconds>("send_bg_duration_seconds", 5),
    k_int<&E::send_bg_each_minute>("send_bg_each_minute", 5),
    k_int<&E::record_to_disk>("record_to_disk", 0),
    k_int<&E::enable_jitter_buffer>("enable_jitter_buffer", 0),
    k_int<&E::jitter_buffer_bitrate>("jitter_buffer_bitrate", 300),
    k_int<&E::jitter_buffer_delay>("jitter_buffer_delay", 30),
};
// The bit rates are stored ahead of the frame rates.
constexpr const char* ai_encode_config_write_order[] = {
    "bg_mode",
    "bg_quality",
    "bg_start",
    "fg_quality",
    "fg_bitrate",
    "bg_bitrate",
    "fg_frame_rate",
    "bg_frame_rate",
    "model_name",
    "mux",
    "model_index",
    "track_fps",
    "send_bg_duration_seconds",
    "send_bg_each_minute",
    "record_to_disk",
    "enable_jitter_buffer",
    "jitter_buffer_bitrate",
    "jitter_buffer_delay",
};
// The only descriptor here with a write_order: the table has fg_frame_rate in fifth place, where
// the file has fg_bitrate.
const cfg_class_desc ai_encode_config_desc{
    .class_name = "ai_encode_config",
    .group = "ai_encode",
    .keys = ai_encode_config_keys,
    .write_order = ai_encode_config_write_order,
};

constexpr cfg_key stream_file_path_keys[] = {
    k_str<&stream_file_path::file_path>("file_path", ""),
};
const cfg_class_desc stream_file_path_desc{
    .class_name = "stream_file_path", .group = "stream_file_path", .keys = stream_file_path_keys};

constexpr cfg_key test_mode_keys[] = {
    k_str<&test_mode::disp_fn>("disp_fn", "/disp.bmp"),
    k_str<&test_mode::stream_fn>("stream_fn", "/stream.bmp"),
};
const cfg_class_desc test_mode_desc{.class_name = "test_mode", .group = "test", .keys = test_mode_keys};

// With the defaults, 5 files of 400 KB bound the logs to about 2000 KB; raising either number
// multiplies with the other.
constexpr cfg_key log_setup_keys[] = {
    k_int<&log_setup::level>("level", 2),
    k_int<&log_setup::max_files_count>("max_files_count", 5),
    k_int<&log_setup::file_size_kb>("file_size_kb", 400),
};
const cfg_class_desc log_setup_desc{.class_name = "log_setup", .group = "log_setup", .keys = log_setup_keys};

// log_bits is handled by log_params' own Read()/Write().
constexpr cfg_key log_params_keys[] = {
    k_int<&log_params::send_log_flag>("send_log_flag", 0),
    k_str<&log_params::dest_ip>("dest_ip", "192.168.0.30"),
    k_int<&log_params::dest_port>("dest_port", 5656),
};
// log_bits has no entry in the key table, so no table default reaches it and the init hook sets it
// to 1, the lowest bit alone. The downcast holds because log_params is the class that passes this
// descriptor to its base.
const cfg_class_desc log_params_desc{
    .class_name = "log_params",
    .group = "log_params",
    .keys = log_params_keys,
    .init = [](cfg_record* r, int, int) { static_cast<log_params*>(r)->log_bits = 1; },
};

constexpr cfg_key mount_disc_keys[] = {
    k_int<&mount_disc::mount_internal_mem>("mount_internal_mem", 1),
};
const cfg_class_desc mount_disc_desc{.class_name = "mount_disc", .group = "mount", .keys = mount_disc_keys};

constexpr cfg_key usb_to_disk_keys[] = {
    k_int<&usb_to_disk::mode>("mode", 0),
};
const cfg_class_desc usb_to_disk_desc{.class_name = "usb_to_disk", .group = "usb_to_disk", .keys = usb_to_disk_keys};

// auto_delete here is a different setting from the key of the same name in quad_setup: this one
// starts at 0, that one at 1, and each is stored in its own group.
constexpr cfg_key disk_limit_keys[] = {
    k_int<&disk_limit::auto_delete>("auto_delete", 0),
    k_int<&disk_limit::limit_size>("limit_size", 0),
    k_int<&disk_limit::prefix_num>("prefix_num", 0),
};
const cfg_class_desc disk_limit_desc{.class_name = "disk_limit", .group = "disk_limit", .keys = disk_limit_keys};

constexpr cfg_key cfg_permission_keys[] = {
    k_int<&cfg_permission::permission>("permission", 0),
};
const cfg_class_desc cfg_permission_desc{
    .class_name = "cfg_permission", .group = "cfg_permission", .keys = cfg_permission_keys};

}  // namespace

// init() is called from the constructor body of the derived class because the header's member
// initialisers run after the base constructor. Defaults stored from within cfg_record's
// constructor would be overwritten with 0 again, and string members would not exist yet. The other
// constructors here follow the same rule.
app_in_board::app_in_board(libconfig::Config* cfg) : cfg_record(cfg, app_in_board_desc) { init(); }
zarn_param::zarn_param(libconfig::Config* cfg) : cfg_record(cfg, zarn_param_desc) { init(); }
quorril_params::quorril_params(libconfig::Config* cfg) : cfg_record(cfg, quorril_params_desc) { init(); }
quad_setup::quad_setup(libconfig::Config* cfg) : cfg_record(cfg, quad_setup_desc) { init(); }
tracking_setup::tracking_setup(libconfig::Config* cfg) : cfg_record(cfg, tracking_setup_desc) { init(); }
ai_encode_config::ai_encode_config(libconfig::Config* cfg) : cfg_record(cfg, ai_encode_config_desc) { init(); }
stream_file_path::stream_file_path(libconfig::Config* cfg) : cfg_record(cfg, stream_file_path_desc) { init(); }
test_mode::test_mode(libconfig::Config* cfg) : cfg_record(cfg, test_mode_desc) { init(); }
log_setup::log_setup(libconfig::Config* cfg) : cfg_record(cfg, log_setup_desc) { init(); }
// log_bits is 0 after the member initialisers and becomes 1 through the descriptor's hook.
log_params::log_params(libconfig::Config* cfg) : cfg_record(cfg, log_params_desc) { init(); }
mount_disc::mount_disc(libconfig::Config* cfg) : cfg_record(cfg, mount_disc_desc) { init(); }
usb_to_disk::usb_to_disk(libconfig::Config* cfg) : cfg_record(cfg, usb_to_disk_desc) { init(); }
disk_limit::disk_limit(libconfig::Config* cfg) : cfg_record(cfg, disk_limit_desc) { init(); }
cfg_permission::cfg_permission(libconfig::Config* cfg) : cfg_record(cfg, cfg_permission_desc) { init(); }

// A group without "log_bits" gives the mask 0, not the default: the value is
// read through a temporary that starts at 0. The stored int widens with its
// sign, so -1 in the file opens every class.
void log_params::Read() {
  // Without the group nothing is touched, so a new record keeps its mask of 1. That differs from a
  // group that is present but lacks the key, which yields 0.
  const libconfig::Setting* g = find_group();
  if (g == nullptr) return;
  int bits = 0;
  // The result needs no check: lookupValue() leaves bits at 0 when it finds no usable value.
  g->lookupValue("log_bits", bits);
  // A stored 6 sets bits 1 and 2. A negative number also sets bits 32 to 63: -2147483648, which is
  // bit 31 alone in the file, becomes 0xFFFFFFFF80000000.
  log_bits = static_cast<uint64_t>(static_cast<int64_t>(bits));
  read_keys(*g);
}

// The mask and the table's keys go out within one write_with() call, so they land in the same
// group, and its result is handed to the caller.
int log_params::Write() {
  return write_with([&](libconfig::Setting& g) {
    // Only the low 32 bits are stored: 0x100000005 goes out as 5. A mask of all ones goes out as
    // -1, which Read() widens back to all ones.
    field(g, "log_bits", static_cast<int>(static_cast<uint32_t>(log_bits)));
    write_keys(g);
  });
}

// Classes do not register themselves, so a new record class in this file needs a line here. The
// type and the descriptor must belong together, as the hooks cast the record to their own class.
void cfg_register_application(cfg_registry& r) {
  r.add<app_in_board>(app_in_board_desc);
  r.add<zarn_param>(zarn_param_desc);
  r.add<quorril_params>(quorril_params_desc);
  r.add<quad_setup>(quad_setup_desc);
  r.add<tracking_setup>(tracking_setup_desc);
  r.add<ai_encode_config>(ai_encode_config_desc);
  r.add<stream_file_path>(stream_file_path_desc);
  r.add<test_mode>(test_mode_desc);
  r.add<log_setup>(log_setup_desc);
  r.add<log_params>(log_params_desc);
  r.add<mount_disc>(mount_disc_desc);
  r.add<usb_to_disk>(usb_to_disk_desc);
  r.add<disk_limit>(disk_limit_desc);
  r.add<cfg_permission>(cfg_permission_desc);
}
