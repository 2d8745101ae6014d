// Network and service records.
#include "network.h"

#include "aux_utils.h"

#include <cstring>

namespace {

// ---- networking_interface ---------------------------------------------------

constexpr const char* net_names[] = {"net_0", "net_1", "net_2", "net_3", ""};

using I = networking_interface;
// These defaults are common to all instances. The init hook below replaces type, is_enabled and
// the address texts for the four named interfaces, while mode and mask come from this table alone.
// The separate write order names each of the nine keys at least once, so a new key belongs in both
// lists.
constexpr cfg_key networking_interface_keys[] = {
    k_int<&I::type>("type", 0),
    k_int<&I::is_enabled>("is_enabled", 0),
    k_int<&I::mode>("mode", 1),
    k_str<&I::ip>("ip", ""),
    k_str<&I::mask>("mask", "255.255.255.0"),
    k_str<&I::subnet>("subnet", ""),
    k_str<&I::gateway>("gateway", ""),
    k_str<&I::range_min>("range_min", ""),
    k_str<&I::range_max>("range_max", ""),
};
// "type" is stored twice, and the gateway ahead of the subnet.
constexpr const char* networking_interface_write_order[] = {
    "type", "is_enabled", "mode", "type", "ip", "mask", "gateway", "subnet", "range_min", "range_max",
};

// Built-in addressing of the four named interfaces; the fifth keeps empty texts.
void networking_interface_defaults(cfg_record* r, int index, int) {
  auto* self = static_cast<I*>(r);
  // Besides leaving the fifth instance alone, this keeps the index inside the four-element types
  // table.
  if (index < 0 || index > 3) return;
  static constexpr int32_t types[4] = {0, 1, 1, 1};
  // The index becomes the third number of the address, which gives each interface its own network
  // under the default mask. For index 2 the board is host 30, the gateway host 1, and the range
  // runs from host 31 to host 200 of network 2, so the board's own address lies just outside the
  // range.
  const std::string net = "192.168." + std::to_string(index) + ".";
  self->type = types[index];
  // Only interface 0 starts enabled; the other three have complete addressing but stay off until
  // the configuration enables them.
  self->is_enabled = index == 0 ? 1 : 0;
  self->ip = net + "30";
  self->subnet = net + "0";
  self->gateway = net + "1";
  self->range_min = net + "31";
  self->range_max = net + "200";
}

// The index picks a name from net_names, so interface 3 is net_interface.net_3. The names, the
// types table and the range check in the init hook all rely on the same numbering.
const cfg_class_desc networking_interface_desc{
    .class_name = "networking_interface",
    .path = cfg_path::group_names,
    .group = "net_interface",
    .names = net_names,
    .keys = networking_interface_keys,
    .write_order = networking_interface_write_order,
    .instance = f_int<&I::index>(),
    .init = networking_interface_defaults,
};

// ---- board-wide records -----------------------------------------------------

constexpr cfg_key mtu_params_keys[] = {
    k_int<&mtu_params::mtu_enable>("mtu_enable", 0),
    k_int<&mtu_params::mtu>("mtu", 1500),
};
// Like the other board-wide records below, this has neither names nor an instance member: a single
// group serves the whole board.
const cfg_class_desc mtu_params_desc{.class_name = "mtu_params", .group = "mtu_params", .keys = mtu_params_keys};

constexpr cfg_key main_interface_name_keys[] = {
    k_str<&main_interface_name::name>("name", "eth0"),
};
// The misspelt group name is what configuration files contain. Correcting it here would make the
// stored interface name go unnoticed, and the record would stay at its default.
const cfg_class_desc main_interface_name_desc{
    .class_name = "main_interface_name", .group = "main_intarface", .keys = main_interface_name_keys};

constexpr cfg_key discovery_keys[] = {
    k_int<&discovery_boards_mode_cfg::mode>("mode", 1),
};
// The group name differs from the class name, so the stored settings are to be looked for under
// "discovery_mode".
const cfg_class_desc discovery_boards_mode_cfg_desc{
    .class_name = "discovery_boards_mode_cfg", .group = "discovery_mode", .keys = discovery_keys};

constexpr cfg_key cell_network_setup_keys[] = {
    k_int<&cell_network_setup::mode>("mode", 0),
    k_str<&cell_network_setup::apn>("apn", "internet"),
};
const cfg_class_desc cell_network_setup_desc{
    .class_name = "cell_network_setup", .group = "cell_network", .keys = cell_network_setup_keys};

constexpr cfg_key wifi_params_keys[] = {
    k_int<&wifi_params::driver_idx>("driver_idx", 0),
};
const cfg_class_desc wifi_params_desc{.class_name = "wifi_params", .group = "wifi_params", .keys = wifi_params_keys};

// The password is not a generic key: it is scrambled in the file. Listing it
// here (neither read nor stored generically) gives it its default.
constexpr cfg_key microhard_lan_keys[] = {
    k_int<&microhard_lan::mux>("mux", 0),
    k_str<&microhard_lan::microhard_ip>("microhard_ip", "192.168.0.81"),
    k_str<&microhard_lan::user>("user", "admin"),
    k_str<&microhard_lan::pass>("pass", "plonk", CFG_KEY_NO_READ | CFG_KEY_NO_WRITE),
};
// No hooks are set for the password. The class overrides Read() and Write() instead, and both call
// the generic key functions for the remaining members.
const cfg_class_desc microhard_lan_desc{
    .class_name = "microhard_lan", .group = "microhard_lan", .keys = microhard_lan_keys};

constexpr cfg_key microhard_board_keys[] = {
    k_int<&microhard_board::board>("board", 1),
};
const cfg_class_desc microhard_board_desc{
    .class_name = "microhard_board", .group = "microhard_board", .keys = microhard_board_keys};

constexpr cfg_key microhard_scan_keys[] = {
    k_int<&microhard_scan::scan_mode>("scan_mode", 0),
};
const cfg_class_desc microhard_scan_desc{
    .class_name = "microhard_scan", .group = "microhard_scan", .keys = microhard_scan_keys};

// The camera_port is the port on the camera's side and board_port the one on this unit. The
// latter's default of 553 stays clear of the streaming server's defaults, 554 and 556.
constexpr cfg_key camera_ip_keys[] = {
    k_int<&camera_ip::mode>("mode", 0),
    k_str<&camera_ip::ip_camera>("ip_camera", "192.168.0.1"),
    k_int<&camera_ip::camera_port>("camera_port", 80),
    k_int<&camera_ip::board_port>("board_port", 553),
};
const cfg_class_desc camera_ip_desc{.class_name = "camera_ip", .group = "camera_ip", .keys = camera_ip_keys};

constexpr cfg_key time_source_keys[] = {
    k_int<&time_source::src>("src", 0),
    k_int<&time_source::offset>("offset", 0),
};
const cfg_class_desc time_source_desc{.class_name = "time_source", .group = "time_source", .keys = time_source_keys};

constexpr cfg_key ntp_params_keys[] = {
    k_int<&ntp_params::ntp_enable>("ntp_enable", 0),
    k_str<&ntp_params::ip>("ip", "192.168.0.1"),
};
const cfg_class_desc ntp_params_desc{.class_name = "ntp_params", .group = "ntp_params", .keys = ntp_params_keys};

// Authentication is off by default, in keeping with the empty user name and password. Switching
// need_auth on therefore calls for setting both texts too.
constexpr cfg_key rtsp_setup_keys[] = {
    k_int<&rtsp_setup::mode>("mode", 1),
    k_int<&rtsp_setup::RTSP_port>("RTSP_port", 554),
    k_int<&rtsp_setup::need_auth>("need_auth", 0),
    k_str<&rtsp_setup::user_name>("user_name", ""),
    k_str<&rtsp_setup::password>("password", ""),
    k_int<&rtsp_setup::RTMP_port>("RTMP_port", 556),
};
const cfg_class_desc rtsp_setup_desc{.class_name = "rtsp_setup", .group = "rtsp_setup", .keys = rtsp_setup_keys};

constexpr cfg_key web_rtc_keys[] = {
    k_int<&web_rtc::mode>("mode", 0),
    k_int<&web_rtc::port>("port", 8889),
};
const cfg_class_desc web_rtc_desc{.class_name = "web_rtc", .group = "web_rtc", .keys = web_rtc_keys};

constexpr cfg_key onvif_setup_keys[] = {
    k_int<&onvif_setup::enable>("enable", 0),
    k_int<&onvif_setup::tx_protocol_type>("tx_protocol_type", 0),
    k_int<&onvif_setup::forward_port>("forward_port", 2030),
    // --- ONVIF fixed administrator ---
    // Set by the integrator in the file; never written back, so the built-in
    // pair is not copied into every configuration file.
    k_str<&onvif_setup::admin_user>("admin_user", "admin", CFG_KEY_NO_WRITE),
    k_str<&onvif_setup::admin_password>("admin_password", "vesto", CFG_KEY_NO_WRITE),
};
// The group is "onvif", shorter than the class name; the class name is not part of the path.
const cfg_class_desc onvif_setup_desc{.class_name = "onvif_setup", .group = "onvif", .keys = onvif_setup_keys};

constexpr cfg_key web_setup_keys[] = {
    k_int<&web_setup::mode>("mode", 1),
    // --- web login default user ---
    // Set by the integrator in the file; never written back.
    k_str<&web_setup::login_user>("login_user", "admin", CFG_KEY_NO_WRITE),
    k_str<&web_setup::login_password>("login_password", "6839", CFG_KEY_NO_WRITE),
};
const cfg_class_desc web_setup_desc{.class_name = "web_setup", .group = "web_setup", .keys = web_setup_keys};

// Size of the scrambling buffer: a stored password holds at most 255 bytes.
constexpr size_t k_pass_buf = 256;

}  // namespace

// The index chooses both the group name and the built-in addressing, because init() hands it on to
// networking_interface_defaults.
networking_interface::networking_interface(libconfig::Config* cfg, int idx) : cfg_record(cfg, networking_interface_desc) {
  init(idx);
}
mtu_params::mtu_params(libconfig::Config* cfg) : cfg_record(cfg, mtu_params_desc) { init(); }
main_interface_name::main_interface_name(libconfig::Config* cfg) : cfg_record(cfg, main_interface_name_desc) { init(); }
discovery_boards_mode_cfg::discovery_boards_mode_cfg(libconfig::Config* cfg)
    : cfg_record(cfg, discovery_boards_mode_cfg_desc) {
  init();
}
cell_network_setup::cell_network_setup(libconfig::Config* cfg) : cfg_record(cfg, cell_network_setup_desc) { init(); }
wifi_params::wifi_params(libconfig::Config* cfg) : cfg_record(cfg, wifi_params_desc) { init(); }
microhard_lan::microhard_lan(libconfig::Config* cfg) : cfg_record(cfg, microhard_lan_desc) { init(); }
microhard_board::microhard_board(libconfig::Config* cfg) : cfg_record(cfg, microhard_board_desc) { init(); }
microhard_scan::microhard_scan(libconfig::Config* cfg) : cfg_record(cfg, microhard_scan_desc) { init(); }
camera_ip::camera_ip(libconfig::Config* cfg) : cfg_record(cfg, camera_ip_desc) { init(); }
time_source::time_source(libconfig::Config* cfg) : cfg_record(cfg, time_source_desc) { init(); }
ntp_params::ntp_params(libconfig::Config* cfg) : cfg_record(cfg, ntp_params_desc) { init(); }
rtsp_setup::rtsp_setup(libconfig::Config* cfg) : cfg_record(cfg, rtsp_setup_desc) { init(); }
web_rtc::web_rtc(libconfig::Config* cfg) : cfg_record(cfg, web_rtc_desc) { init(); }
onvif_setup::onvif_setup(libconfig::Config* cfg) : cfg_record(cfg, onvif_setup_desc) { init(); }
web_setup::web_setup(libconfig::Config* cfg) : cfg_record(cfg, web_setup_desc) { init(); }

// A group without "pass" empties the password; a missing group keeps it.
void microhard_lan::Read() {
  const libconfig::Setting* g = find_group();
  if (g == nullptr) return;
  // Fills mux, address and user only. The password key is flagged as not read, so the scrambled
  // text never lands in pass on its way through here.
  read_keys(*g);
  // The zeroed buffer and the copy limit of 255 bytes together guarantee a terminator, even when
  // the stored text is longer and gets cut.
  char buf[k_pass_buf] = {};
  std::string stored;
  // If "pass" is missing or is not a text, the buffer stays empty, the loop below does not run and
  // the password is cleared.
  if (g->lookupValue("pass", stored)) std::strncpy(buf, stored.c_str(), sizeof buf - 1);
  // A stored text that does not unscramble whole (a byte would turn into the
  // end of the text) keeps the part before that byte.
  for (size_t len = std::strlen(buf); len > 0; --len) {
    // Each attempt needs a fresh copy because decrypt_string works in place and a failed call may
    // leave the buffer altered. The zero fill also ends the shortened text at len.
    char probe[k_pass_buf] = {};
    std::memcpy(probe, buf, len);
    // Zero means success. If the sixth byte of an eight-byte text is the one that fails, lengths
    // 8, 7 and 6 are rejected and length 5 is accepted, leaving a five-character password.
    if (decrypt_string(probe) == 0) {
      pass.assign(probe, len);
      return;
    }
  }
  // Reached when nothing was stored, or when not even the first byte could be unscrambled.
  pass.clear();
}

int microhard_lan::Write() {
  char buf[k_pass_buf] = {};
  // Three conditions are checked before the configuration is touched. The text must leave room for
  // a terminator, so 255 bytes pass and 256 do not. It must hold no zero byte, which would make
  // strlen shorter than size(). Finally, the scrambler must be able to handle it, which is asked
  // last because that call sees only a C string.
  if (pass.size() >= sizeof buf || std::strlen(pass.c_str()) != pass.size() || !can_scramble_string(pass.c_str())) {
    report_write_error("microhard_lan", __LINE__);
    return -1;
  }
  // Copying without the terminator is enough, since the buffer is zeroed and the length check left
  // at least one byte free.
  std::memcpy(buf, pass.data(), pass.size());
  // Scrambling happens in the local buffer, so the pass member stays in clear text after a write.
  encrypt_string(buf);
  return write_with([&](libconfig::Setting& g) {
    write_keys(g);
    // write_keys skips the password because of its flag, so it is added here within the same
    // write. The buffer is read as a C string, which relies on the scrambled text containing no
    // zero byte.
    field(g, "pass", std::string(buf));
  });
}

// Each record class of this file is registered with the descriptor its constructor uses. A class
// added above needs an entry here as well.
void cfg_register_network(cfg_registry& r) {
  r.add<networking_interface>(networking_interface_desc);
  r.add<mtu_params>(mtu_params_desc);
  r.add<main_interface_name>(main_interface_name_desc);
  r.add<discovery_boards_mode_cfg>(discovery_boards_mode_cfg_desc);
  r.add<cell_network_setup>(cell_network_setup_desc);
  r.add<wifi_params>(wifi_params_desc);
  r.add<microhard_lan>(microhard_lan_desc);
  r.add<microhard_board>(microhard_board_desc);
  r.add<microhard_scan>(microhard_scan_desc);
  r.add<camera_ip>(camera_ip_desc);
  r.add<time_source>(time_source_desc);
  r.add<ntp_params>(ntp_params_desc);
  r.add<rtsp_setup>(rtsp_setup_desc);
  r.add<web_rtc>(web_rtc_desc);
  r.add<onvif_setup>(onvif_setup_desc);
  r.add<web_setup>(web_setup_desc);
}
