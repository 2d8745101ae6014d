// Records that the holder never creates (see uninstanced.h).
#include "uninstanced.h"

#include <cstdio>
#include <stdexcept>

namespace {

// --- main file ---

constexpr cfg_key passes_through_keys[] = {
    k_int<&passes_through::mode>("mode", 0),
    k_int<&passes_through::vin2vselect>("vin2vselect", 1),
    k_int<&passes_through::vselect>("vselect", 0),
};
// With no .root or .path given, the descriptor falls back to its defaults, which place this record
// at qbrx.passes_through in the main file. The other main-file records with only a .group work the
// same way.
const cfg_class_desc passes_through_desc{
    .class_name = "passes_through", .group = "passes_through", .keys = passes_through_keys};

constexpr cfg_key mode_cfg_keys[] = {k_int<&mode_cfg::mode>("mode", 1)};
// The group is named qbrx_mode, not after the class, so a search of the files for "mode_cfg" finds
// nothing.
const cfg_class_desc mode_cfg_desc{.class_name = "mode_cfg", .group = "qbrx_mode", .keys = mode_cfg_keys};

constexpr cfg_key streaming_state_keys[] = {k_int<&streaming_state::channel>("channel", 0)};
const cfg_class_desc streaming_state_desc{
    .class_name = "streaming_state", .group = "streaming_state", .keys = streaming_state_keys};

// Shared by the tw9910, camera_ext and camera_driver descriptors as their .names list: instance 0
// goes with csi_0 and instance 1 with csi_1. Reordering or renaming an entry moves the groups of
// all three records at once.
constexpr const char* csi_names[] = {"csi_0", "csi_1"};

using TW = tw9910_driver_setup;
constexpr cfg_key tw9910_keys[] = {
    k_int<&TW::mode>("mode", 0),         k_int<&TW::x_delay>("x_delay", 0), k_int<&TW::x_active>("x_active", 0),
    k_int<&TW::y_delay>("y_delay", 0),   k_int<&TW::y_active>("y_active", 0),
};
// Gives a two-level path: the group first, then one entry of .names picked by the instance, so
// instance 1 is qbrx.tw9910_setup.csi_1. The instance member holds that number and is not itself a
// key in the file.
const cfg_class_desc tw9910_desc{
    .class_name = "tw9910_driver_setup",
    .path = cfg_path::group_names,
    .group = "tw9910_setup",
    .names = csi_names,
    .keys = tw9910_keys,
    .instance = f_int<&TW::instance>(),
};

constexpr cfg_key spi_cam_keys[] = {k_int<&spi_cam::mode>("mode", 0)};
const cfg_class_desc spi_cam_desc{.class_name = "spi_cam", .group = "spi_cam", .keys = spi_cam_keys};

using CE = camera_ext_setup;
constexpr cfg_key camera_ext_keys[] = {
    k_int<&CE::enable>("enable", 0),         k_int<&CE::sync_mode>("sync_mode", 0),
    k_int<&CE::frame_mode>("frame_mode", 0), k_int<&CE::frame_type>("frame_type", 0),
    k_int<&CE::fps>("fps", 30),
};
const cfg_class_desc camera_ext_desc{
    .class_name = "camera_ext_setup",
    .path = cfg_path::group_names,
    .group = "camera_ext_setup",
    .names = csi_names,
    .keys = camera_ext_keys,
    .instance = f_int<&CE::instance>(),
};

using CD = camera_driver_setup;
// Keys listed without a default depend on the camera type, which a constant table cannot express.
// The constructor fills them in after init(), apart from y_ofs, which is the same for every type.
// Only fps has its default here.
constexpr cfg_key camera_driver_keys[] = {
    k_int<&CD::x_ofs>("x_ofs"),
    k_int<&CD::y_ofs>("y_ofs"),
    k_int<&CD::width>("width"),
    k_int<&CD::height>("height"),
    k_int<&CD::filed_mode>("filed_mode"),
    k_int<&CD::interface_type>("interface_type"),
    k_int<&CD::bus_witdh>("bus_witdh"),
    k_int<&CD::pixel_format>("pixel_format"),
    k_int<&CD::fps>("fps", 30),
};
const cfg_class_desc camera_driver_desc{
    .class_name = "camera_driver_setup",
    .path = cfg_path::group_names,
    .group = "camera_driver",
    .names = csi_names,
    .keys = camera_driver_keys,
    .instance = f_int<&CD::instance>(),
};

using MH = mh_dynamic_encoding;
constexpr cfg_key mh_dynamic_keys[] = {
    k_int<&MH::dynamic_encoding_mode>("dynamic_encoding_mode", 0),
    k_int<&MH::manual_val>("manual_val", 0),
};
// The group and its first key carry the same name, so the mode is stored at
// qbrx.dynamic_encoding_mode.dynamic_encoding_mode.
const cfg_class_desc mh_dynamic_desc{
    .class_name = "mh_dynamic_encoding", .group = "dynamic_encoding_mode", .keys = mh_dynamic_keys};

constexpr cfg_key telmo_keys[] = {k_int<&telmo_setup::mode>("mode", 0), k_str<&telmo_setup::filter>("filter", "*.*")};
const cfg_class_desc telmo_desc{.class_name = "telmo_setup", .group = "telmo_setup", .keys = telmo_keys};

// Defaults only: the keys read and stored depend on feedback_mode.
using FB = feedback_param;
// Marks keys that the table-driven read and write must leave alone. Such entries still tie a
// member to its key and default, while the record's own Read() and Write() choose which keys
// apply. Without the flags, keys of an inactive mode would be handled as well.
constexpr uint8_t kManual = CFG_KEY_NO_READ | CFG_KEY_NO_WRITE;
constexpr cfg_key feedback_keys[] = {
    k_int<&FB::feedback_mode>("feedback_mode", 0, 0, kManual),
    k_int<&FB::port>("port", 1234, 0, kManual),
    k_str<&FB::ip>("ip", "192.168.0.8", kManual),
    k_int<&FB::uart_number>("uart_number", 0, 0, kManual),
    k_int<&FB::speed>("speed", 6, 0, kManual),
    k_int<&FB::delay>("delay", 0, 0, kManual),
    k_int<&FB::stop_bit>("stop_bit", 1, 0, kManual),
    k_int<&FB::parity>("parity", 0, 0, kManual),
    k_int<&FB::flow_control>("flow_control", 0, 0, kManual),
};
const cfg_class_desc feedback_desc{.class_name = "feedback_param", .group = "feedback_params", .keys = feedback_keys};

using G2 = gpio2_config;
// The key "led_ms" appears twice, for led_ms with default 1 and for out_led_ms with default 10000.
// That works only because the entries are kManual: Read() and Write() pick the member by io_mode,
// whereas a plain table pass would run both members through one key.
constexpr cfg_key gpio2_keys[] = {
    k_int<&G2::io_mode>("io_mode", 0, 0, kManual),
    k_int<&G2::number>("number", 0, 0, kManual),
    k_str<&G2::name>("name", "Enter name", kManual),
    k_int<&G2::events>("events", 0, 0, kManual),
    k_int<&G2::action>("action", 0, 0, kManual),
    k_int<&G2::mux_event>("mux_event", 0, 0, kManual),
    k_int<&G2::demux_event>("demux_event", 0, 0, kManual),
    k_int<&G2::led_ms>("led_ms", 1, 0, kManual),
    k_int<&G2::click_value>("click_value", 1, 0, kManual),
    k_int<&G2::click_ms>("click_ms", 0, 0, kManual),
    k_int<&G2::trigger>("trigger", 0, 0, kManual),
    k_int<&G2::trigger_id>("trigger_id", 0, 0, kManual),
    k_int<&G2::pulse_mode>("pulse_mode", 0, 0, kManual),
    k_int<&G2::blink_on>("blink_on", 0, 0, kManual),
    k_int<&G2::blink_off>("blink_off", 0, 0, kManual),
    k_int<&G2::pulse_value>("pulse_value", 1, 0, kManual),
    k_int<&G2::long_mode>("long_mode", 0, 0, kManual),
    k_int<&G2::out_led_ms>("led_ms", 10000, 0, kManual),
};
// The item number goes into .format, so item 3 is qbrx.gpio2_setup.gpio2_3. remove() builds the
// same name by hand, so a change of .group or .format has to be made there too.
const cfg_class_desc gpio2_desc{
    .class_name = "gpio2_config",
    .path = cfg_path::group_format,
    .group = "gpio2_setup",
    .format = "gpio2_%d",
    .keys = gpio2_keys,
    .instance = f_int<&G2::item>(),
    .found = f_int<&G2::found>(),
};

using GP = gpio_params_cfg;
constexpr cfg_key gpio_params_keys[] = {
    k_int<&GP::number>("number", 0),
    k_int<&GP::time>("time", 10),
    k_int<&GP::function_id>("function_id", 0),
    k_int<&GP::exist>("exist", 0),
};
// These are the gpio_N groups under qbrx.gpio in the main file. gpio_func_config uses the same
// name pattern in the side document "gpio", and the two records share no data.
const cfg_class_desc gpio_params_desc{
    .class_name = "gpio_params_cfg",
    .path = cfg_path::group_format,
    .group = "gpio",
    .format = "gpio_%d",
    .keys = gpio_params_keys,
    .instance = f_int<&GP::instance>(),
};

// --- side documents ---

constexpr const char* fb_key_names[DISPLAY_FB_NAMES] = {"disp1", "disp2", "disp3", "disp4", "disp5", "", "", "", "", ""};

constexpr cfg_key display_driver_keys[] = {k_str<&display_driver::board_name>("board_name")};
// .root selects the side document "display", and top_format puts the group directly at its top
// level: instance 2 is display.board_2. The record is read-only, so changes to its members are not
// meant to reach the file.
const cfg_class_desc display_driver_desc{
    .class_name = "display_driver",
    .root = "display",
    .path = cfg_path::top_format,
    .format = "board_%d",
    .keys = display_driver_keys,
    .instance = f_int<&display_driver::instance>(),
    .read_only = true,
};

using DP = display_driver_params;
constexpr cfg_key display_params_keys[] = {
    k_str<&DP::driver_name>("driver_name"),
    k_int<&DP::count>("count", 0),
    k_str<&DP::default_mode>("default"),
};
// A fixed list in place of a format, so the names cover driver_0 to driver_9 and no more. Position
// in the list is the instance number, and the order must stay as it is.
constexpr const char* driver_names[] = {"driver_0", "driver_1", "driver_2", "driver_3", "driver_4",
                                        "driver_5", "driver_6", "driver_7", "driver_8", "driver_9"};
const cfg_class_desc display_params_desc{
    .class_name = "display_driver_params",
    .root = "display",
    .path = cfg_path::top_names,
    .names = driver_names,
    .keys = display_params_keys,
    .instance = f_int<&DP::instance>(),
    .read_only = true,
};

constexpr cfg_key gpio_func_keys[] = {k_str<&gpio_func_config::func_name>("func_name")};
const cfg_class_desc gpio_func_desc{
    .class_name = "gpio_func_config",
    .root = "gpio",
    .path = cfg_path::top_format,
    .format = "gpio_%d",
    .keys = gpio_func_keys,
    .instance = f_int<&gpio_func_config::instance>(),
    .found = f_int<&gpio_func_config::found>(),
    .read_only = true,
};

using KK = keyboard_key;
constexpr cfg_key keyboard_key_keys[] = {
    k_int<&KK::num>("num", 0),           k_str<&KK::text>("text"),
    k_int<&KK::type>("type", 0),         k_int<&KK::gpio_num>("gpio_num", 0),
    k_int<&KK::polarity>("polarity", 0),
};
// The starting text contains the item number, so it cannot be a constant in the key table, and the
// .init hook builds it instead: item 3 gets "key_3".
const cfg_class_desc keyboard_key_desc{
    .class_name = "keyboard_key",
    .root = "keyboard",
    .path = cfg_path::group_format,
    .group = "keys_list",
    .format = "key_%d",
    .keys = keyboard_key_keys,
    .instance = f_int<&KK::instance>(),
    .found = f_int<&KK::found>(),
    .read_only = true,
    .init = [](cfg_record* r, int n, int) {
      // Large enough for any int: the prefix of 4 characters, at most 11 for the number and the
      // terminating zero make 16.
      char t[32];
      std::snprintf(t, sizeof t, "key_%d", n);
      // The cast down from cfg_record is valid because only keyboard_key's constructor passes this
      // descriptor. Using the descriptor for another class would break it.
      static_cast<keyboard_key*>(r)->text = t;
    },
};

using KL = keyboard_led;
constexpr cfg_key keyboard_led_keys[] = {
    k_int<&KL::gpio_num>("gpio_num", 0),
    k_int<&KL::index>("index", 0, 1),  // default: the item number
    k_int<&KL::color>("color", 0),
    k_str<&KL::text>("text"),
};
// Built like keyboard_key_desc, with leds_list and led_N. The item number is used twice here: in
// the starting text, "led_4" for item 4, and as the default of the index key.
const cfg_class_desc keyboard_led_desc{
    .class_name = "keyboard_led",
    .root = "keyboard",
    .path = cfg_path::group_format,
    .group = "leds_list",
    .format = "led_%d",
    .keys = keyboard_led_keys,
    .instance = f_int<&KL::instance>(),
    .found = f_int<&KL::found>(),
    .read_only = true,
    .init = [](cfg_record* r, int n, int) {
      char t[32];
      std::snprintf(t, sizeof t, "led_%d", n);
      static_cast<keyboard_led*>(r)->text = t;
    },
};

// lookupValue leaves v as it was when the key is missing or has another type, and it does not
// throw. Read() functions built on it therefore keep the default or the earlier value of each key
// that the file lacks.
template <class T>
void get(const libconfig::Setting& g, const char* key, T& v) {
  g.lookupValue(key, v);
}

}  // namespace

// Each constructor calls init() from its own body, not through the base constructor. The members'
// initialisers run after cfg_record's constructor, so values stored any earlier would be reset to
// 0 or to an empty string.
passes_through::passes_through(libconfig::Config* cfg) : cfg_record(cfg, passes_through_desc) { init(); }
mode_cfg::mode_cfg(libconfig::Config* cfg) : cfg_record(cfg, mode_cfg_desc) { init(); }
streaming_state::streaming_state(libconfig::Config* cfg) : cfg_record(cfg, streaming_state_desc) { init(); }
tw9910_driver_setup::tw9910_driver_setup(libconfig::Config* cfg, int n) : cfg_record(cfg, tw9910_desc) { init(n); }
spi_cam::spi_cam(libconfig::Config* cfg) : cfg_record(cfg, spi_cam_desc) { init(); }
camera_ext_setup::camera_ext_setup(libconfig::Config* cfg, int n) : cfg_record(cfg, camera_ext_desc) { init(n); }
mh_dynamic_encoding::mh_dynamic_encoding(libconfig::Config* cfg) : cfg_record(cfg, mh_dynamic_desc) { init(); }
telmo_setup::telmo_setup(libconfig::Config* cfg) : cfg_record(cfg, telmo_desc) { init(); }
gpio_params_cfg::gpio_params_cfg(libconfig::Config* cfg, int n) : cfg_record(cfg, gpio_params_desc) { init(n); }

// The type-dependent values are set after init(n) and replace what it left in those fields. Type 1
// gives 1920x1080 with bus_witdh 16, and type 2 the same size with 20. Type 0 gives 640x480 with
// x_ofs 3, filed_mode 1 and bus_witdh 8. Any other type also gets 640x480 and bus_witdh 8, but
// x_ofs 0, interface_type 1 and pixel_format 3.
camera_driver_setup::camera_driver_setup(libconfig::Config* cfg, int t, int n) : cfg_record(cfg, camera_driver_desc) {
  init(n);
  type = t;
  const bool hd = t == 1 || t == 2;
  x_ofs = t == 0 ? 3 : 0;
  width = hd ? 1920 : 640;
  height = hd ? 1080 : 480;
  filed_mode = t == 0 ? 1 : 0;
  interface_type = t == 0 ? 0 : 1;
  bus_witdh = t == 1 ? 16 : t == 2 ? 20 : 8;
  pixel_format = t == 0 ? 0 : 3;
}

feedback_param::feedback_param(libconfig::Config* cfg) : cfg_record(cfg, feedback_desc) { init(); }

// Replaces the table-driven read, since the kManual keys are not taken by it. feedback_mode must
// be read first because it selects the remaining keys. Without the group, all members stay as they
// are.
void feedback_param::Read() {
  const libconfig::Setting* g = find_group();
  if (!g) return;
  get(*g, "feedback_mode", feedback_mode);
  get(*g, "port", port);
  switch (feedback_mode) {
    case 0: break;
    case 1:
      get(*g, "ip", ip);
      get(*g, "port", port);
      break;
    case 2:
      get(*g, "uart_number", uart_number);
      get(*g, "speed", speed);
      get(*g, "delay", delay);
      get(*g, "stop_bit", stop_bit);
      get(*g, "parity", parity);
      get(*g, "flow_control", flow_control);
      break;
    // An unknown mode is reported but kept in feedback_mode. A later Write() then stores that
    // number and none of the mode's own keys.
    default: std::fprintf(stderr, "%s.%d error feedback_mode=%d.\n\r", __FUNCTION__, __LINE__, feedback_mode);
  }
}

// Mirrors the mode selection of Read(): mode 1 stores the network keys, mode 2 the serial keys,
// and other modes only feedback_mode. A key added to one function has to be added to the other.
int feedback_param::Write() {
  return write_with([&](libconfig::Setting& g) {
    field(g, "feedback_mode", static_cast<int>(feedback_mode));
    if (feedback_mode == 1) {
      field(g, "ip", ip);
      field(g, "port", static_cast<int>(port));
    } else if (feedback_mode == 2) {
      field(g, "uart_number", static_cast<int>(uart_number));
      field(g, "speed", static_cast<int>(speed));
      field(g, "delay", static_cast<int>(delay));
      field(g, "stop_bit", static_cast<int>(stop_bit));
      field(g, "parity", static_cast<int>(parity));
      field(g, "flow_control", static_cast<int>(flow_control));
    }
  });
}

gpio2_config::gpio2_config(libconfig::Config* cfg, int n) : cfg_record(cfg, gpio2_desc) { init(n); }

// Reads the three common keys, then those of the pin's direction. An io_mode other than 0 or 1
// gets only the common ones. If the group is missing, nothing is changed, not even found.
void gpio2_config::Read() {
  const libconfig::Setting* g = find_group();
  if (!g) return;
  get(*g, "io_mode", io_mode);
  get(*g, "number", number);
  get(*g, "name", name);
  if (io_mode == 0) {
    get(*g, "events", events);
    get(*g, "action", action);
    get(*g, "mux_event", mux_event);
    get(*g, "demux_event", demux_event);
    get(*g, "led_ms", led_ms);
    get(*g, "click_value", click_value);
    get(*g, "click_ms", click_ms);
  } else if (io_mode == 1) {
    get(*g, "trigger", trigger);
    // Depends on trigger having just been read. With trigger 0 the id is not looked up, and
    // trigger_id keeps its earlier value.
    if (trigger != 0) get(*g, "trigger_id", trigger_id);
    get(*g, "pulse_mode", pulse_mode);
    get(*g, "blink_on", blink_on);
    get(*g, "blink_off", blink_off);
    get(*g, "pulse_value", pulse_value);
    get(*g, "long_mode", long_mode);
    get(*g, "led_ms", out_led_ms);
  }
  // Reached for each group that exists, whatever its io_mode, so found says that the item is
  // present and not that its mode is known.
  found = 1;
}

// Every value Read() takes is stored again, so a round trip keeps the item;
// an input item also carries its led_ms under "click_mode", as readers of
// the file expect.
int gpio2_config::Write() {
  return write_with([&](libconfig::Setting& g) {
    field(g, "io_mode", static_cast<int>(io_mode));
    field(g, "number", static_cast<int>(number));
    field(g, "name", name);
    if (io_mode == 0) {
      field(g, "click_mode", static_cast<int>(led_ms));
      field(g, "mux_event", static_cast<int>(mux_event));
      field(g, "action", static_cast<int>(action));
      field(g, "events", static_cast<int>(events));
      field(g, "demux_event", static_cast<int>(demux_event));
      field(g, "led_ms", static_cast<int>(led_ms));
      field(g, "click_value", static_cast<int>(click_value));
      field(g, "click_ms", static_cast<int>(click_ms));
    } else if (io_mode == 1) {
      field(g, "trigger", static_cast<int>(trigger));
      if (trigger != 0) field(g, "trigger_id", static_cast<int>(trigger_id));
      field(g, "pulse_mode", static_cast<int>(pulse_mode));
      field(g, "blink_on", static_cast<int>(blink_on));
      field(g, "blink_off", static_cast<int>(blink_off));
      field(g, "pulse_value", static_cast<int>(pulse_value));
      field(g, "long_mode", static_cast<int>(long_mode));
      // Output items keep this value in out_led_ms but store it under the same key that input
      // items use for led_ms. Switching io_mode therefore changes which member the key belongs to.
      field(g, "led_ms", static_cast<int>(out_led_ms));
    }
  });
}

// Works on the document in memory inside write_guarded, which yields the result code. An item that
// has no group is no error: the callback then simply deletes nothing. Members other than found
// keep their values, so a later Write() could store the item again.
int gpio2_config::remove() {
  const int rc = write_guarded("gpio2_config", __LINE__, [&] {
    if (!GetCfg()) throw std::runtime_error("record without document");
    libconfig::Setting& root = GetCfg()->getRoot();
    // Each level is tested before it is indexed, because operator[] of a libconfig setting throws
    // when the name does not exist.
    if (root.exists("qbrx") && root["qbrx"].exists("gpio2_setup")) {
      libconfig::Setting& setup = root["qbrx"]["gpio2_setup"];
      char n[32];
      std::snprintf(n, sizeof n, "gpio2_%d", item);
      if (setup.isGroup() && setup.exists(n)) setup.remove(n);
    }
  });
  found = 0;
  return rc;
}

display_driver::display_driver(libconfig::Config* cfg, int n) : cfg_record(cfg, display_driver_desc) { init(n); }

// Overrides the table read because the names sit one level deeper, in the subgroups fb0 and fb1.
// read_keys() still handles board_name. A subgroup that is missing or is not a group is skipped,
// leaving that output's count and names unchanged.
void display_driver::Read() {
  const libconfig::Setting* g = find_group();
  if (!g) return;
  read_keys(*g);
  static const char* const fbs[2] = {"fb0", "fb1"};
  for (int f = 0; f < 2; ++f) {
    if (!g->exists(fbs[f]) || !(*g)[fbs[f]].isGroup()) continue;
    const libconfig::Setting& fb = (*g)[fbs[f]];
    get(fb, "count", fb_count[f]);
    // The count comes from the file, so the second limit keeps the index inside both name arrays.
    // fb_count itself is not cut: with a count of 12 it stays 12, and code that walks fb_names
    // needs the same limit.
    for (int i = 0; i < fb_count[f] && i < DISPLAY_FB_NAMES; ++i)
      if (fb_key_names[i][0] != '\0') get(fb, fb_key_names[i], fb_names[f][i]);
  }
}

display_driver_params::display_driver_params(libconfig::Config* cfg, int n) : cfg_record(cfg, display_params_desc) {
  init(n);
}

// read_keys() has to come first, since it supplies the count that bounds the loop.
void display_driver_params::Read() {
  const libconfig::Setting* g = find_group();
  if (!g) return;
  read_keys(*g);
  // Keys in the file count from 1 and the arrays from 0: a count of 2 reads mode1_name and
  // mode1_setting into element 0, then mode2_name and mode2_setting into element 1. A count above
  // DISPLAY_MODE_NAMES stops at mode9.
  for (int i = 0; i < count && i < DISPLAY_MODE_NAMES; ++i) {
    const std::string base = "mode" + std::to_string(i + 1);
    get(*g, (base + "_name").c_str(), mode_name[i]);
    get(*g, (base + "_setting").c_str(), mode_setting[i]);
  }
}

gpio_func_config::gpio_func_config(libconfig::Config* cfg, int n) : cfg_record(cfg, gpio_func_desc) { init(n); }
keyboard_key::keyboard_key(libconfig::Config* cfg, int n) : cfg_record(cfg, keyboard_key_desc) { init(n); }
keyboard_led::keyboard_led(libconfig::Config* cfg, int n) : cfg_record(cfg, keyboard_led_desc) { init(n); }

// The holder creates none of these classes: nothing is registered.
void cfg_register_uninstanced(cfg_registry&) {}
