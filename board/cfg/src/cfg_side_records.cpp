// Side-file records: catalogues, name tables and dynamic encoding tables.
#include "cfg_side_records.h"

#include "aux_utils.h"
#include "board_id.h"
#include "unit_paths.h"

#include <string>

// ---------------------------------------------------------------------------
// Board and camera catalogue

void camera_config::Read() {
  int board_id = 0;
  // When the board id cannot be read, the record stays as it was, including valid and both lists
  // from an earlier pass.
  if (get_board_id(board_id) != 0) return;
  // valid returns to 1 only at the very end, so an early return or a thrown look-up leaves it at
  // 0.
  valid = 0;
  const libconfig::Setting& root = cfg_->getRoot();
  if (!root.exists("camera")) return;
  const libconfig::Setting& camera = root["camera"];
  // A missing board or camera group throws (the read pass logs it); the
  // lists then keep what the previous pass gave them.
  const libconfig::Setting& board = camera[("board" + std::to_string(board_id)).c_str()];
  std::string board_name;
  int board_no = 0;
  board.lookupValue("board_name", board_name);
  board.lookupValue("board_id", board_no);

  // Cameras are collected in locals first, so a look-up that throws halfway leaves the cameras
  // lists untouched.
  std::vector<cam_driver_t> found[2];
  for (int k = 0; k < 2; ++k) {
    const std::string port = "csi" + std::to_string(k);
    if (!board.exists(port)) {
      // The ports read so far replace their lists; the catalogue is not valid.
      for (int j = 0; j < k; ++j) cameras[j] = std::move(found[j]);
      return;
    }
    const libconfig::Setting& csi = board[port.c_str()];
    int count = 0;
    csi.lookupValue("count", count);
    // A port group cannot list more cameras than it has settings; beyond
    // that every name is missing, which fails the look-up below anyway.
    if (count > csi.getLength()) count = csi.getLength();
    std::vector<std::string> names;
    // Camera keys are numbered from 1: a count of 2 reads cam1 and cam2. A missing key leaves an
    // empty name in the list, and a count of zero or less gives an empty list.
    for (int i = 1; i <= count; ++i) {
      std::string name;
      csi.lookupValue("cam" + std::to_string(i), name);
      names.push_back(name);
    }
    for (const std::string& name : names) {
      // An empty name is treated like a camera without a group: both throw and end the pass before
      // any list is replaced.
      if (name.empty()) throw libconfig::SettingNotFoundException(camera, "");
      const libconfig::Setting& cam = camera[name.c_str()];
      cam_driver_t d;
      d.name = name;
      cam.lookupValue("driver_name", d.driver_name);
      cam.lookupValue("type", d.type);
      found[k].push_back(std::move(d));
    }
  }
  // Both ports are replaced together, once every camera of both has been found.
  cameras[0] = std::move(found[0]);
  cameras[1] = std::move(found[1]);
  valid = 1;
}

// ---------------------------------------------------------------------------
// AI model catalogue

static void read_models(const libconfig::Setting& root, const char* group, std::vector<model_ai_t>& out) {
  // Cleared before the group check, so a missing group gives an empty list and not the models of
  // an earlier pass.
  out.clear();
  if (!root.exists(group)) return;
  const libconfig::Setting& g = root[group];
  // Gaps in the numbering are allowed. If only model_0 and model_3 qualify, they land at positions
  // 0 and 1, so a position in the list is not the number in the setting name.
  for (int d = 0; d <= 9; ++d) {
    const std::string name = "model_" + std::to_string(d);
    if (!g.exists(name)) continue;
    const libconfig::Setting& m = g[name.c_str()];
    std::string file;
    m.lookupValue("model_file_path", file);
    // Models whose file is absent are left out. The check uses the path mapped by unit_path, while
    // the entry below stores the path as the configuration gives it.
    if (file.empty() || !is_path_exist(unit_path(file))) continue;
    model_ai_t e;
    m.lookupValue("model_name", e.model_name);
    m.lookupValue("model_description", e.model_description);
    m.lookupValue("model_file_path", e.model_file_path);
    m.lookupValue("resolution", e.resolution);
    m.lookupValue("class_number", e.class_number);
    int mask = 0;
    // The field is assigned only when the look-up succeeds, so a missing mask keeps the value a
    // new entry starts with.
    if (m.lookupValue("ai_class_mask1", mask)) e.ai_class_mask1 = mask;
    mask = 0;
    if (m.lookupValue("ai_class_mask2", mask)) e.ai_class_mask2 = mask;
    out.push_back(std::move(e));
  }
}

void model_ai_config::Read() {
  valid = 0;
  const libconfig::Setting& root = cfg_->getRoot();
  read_models(root, "ai_models", ai_models);
  read_models(root, "reid_models", reid_models);
  // Set even when both lists are empty: it says that the pass ran to its end, not that a model was
  // found.
  valid = 1;
}

// ---------------------------------------------------------------------------
// Name tables

namespace {
// The index given to a record's constructor picks a name from these tables. An index outside its
// table gives an empty name, so Read() finds no group and the fields keep their defaults.
constexpr const char* uart_names[] = {"uart_0", "uart_1", "uart_2", "uart_3", "uart_4",
                                      "uart_5", "uart_6", "uart_7", "uart_8", "uart_9"};
constexpr const char* codec_names[] = {"codec_0", "codec_1", "codec_2", "codec_3", "codec_4",
                                       "codec_5", "codec_6", "codec_7", "codec_8", "codec_9"};
constexpr const char* storage_names[] = {"storage_0", "storage_1", "storage_2", "storage_3", "storage_4",
                                         "storage_5", "storage_6", "storage_7", "storage_8", "storage_9"};
constexpr const char* wifi_names[] = {"wifi_0", "wifi_1"};
constexpr const char* row_names[] = {"id_0", "id_1", "id_2", "id_3", "id_4", "id_5", "id_6", "id_7"};

constexpr cfg_key uart_keys[] = {
    k_str<&uart_config::uart_name>("uart_name"),
    k_str<&uart_config::device_name>("device_name"),
};
// With top_names the group lies directly under the root: index 3 reads uart.uart_3. A found group
// sets valid to 1, and read_only makes Write() return -1.
const cfg_class_desc uart_desc{
    .class_name = "uart_config",
    .root = "uart",
    .path = cfg_path::top_names,
    .names = uart_names,
    .keys = uart_keys,
    .instance = f_int<&uart_config::entry_index>(),
    .found = f_int<&uart_config::valid>(),
    .read_only = true,
};

constexpr cfg_key acodec_keys[] = {k_str<&audio_codec_config::codec_name>("codec_name")};
// Audio and video codecs share one name table and differ by root, so index 2 means
// audio_codec.codec_2 here and video_codec.codec_2 in the next description.
const cfg_class_desc acodec_desc{
    .class_name = "audio_codec_config",
    .root = "audio_codec",
    .path = cfg_path::top_names,
    .names = codec_names,
    .keys = acodec_keys,
    .instance = f_int<&audio_codec_config::entry_index>(),
    .found = f_int<&audio_codec_config::valid>(),
    .read_only = true,
};

constexpr cfg_key vcodec_keys[] = {k_str<&video_codec_config::codec_name>("codec_name")};
const cfg_class_desc vcodec_desc{
    .class_name = "video_codec_config",
    .root = "video_codec",
    .path = cfg_path::top_names,
    .names = codec_names,
    .keys = vcodec_keys,
    .instance = f_int<&video_codec_config::entry_index>(),
    .found = f_int<&video_codec_config::valid>(),
    .read_only = true,
};

// One key per storage entry; the group name itself comes from storage_names.
constexpr cfg_key storage_keys[] = {k_str<&storage_config::storage_name>("storage_name")};
const cfg_class_desc storage_desc{
    .class_name = "storage_config",
    .root = "storage",
    .path = cfg_path::top_names,
    .names = storage_names,
    .keys = storage_keys,
    .instance = f_int<&storage_config::entry_index>(),
    .found = f_int<&storage_config::valid>(),
    .read_only = true,
};

constexpr cfg_key wifi_keys[] = {
    k_str<&wifi_config::driver_name>("driver_name"),
    k_str<&wifi_config::wifi_name>("wifi_name"),
};
// The name table has two entries, so index 2 or above finds no group and valid stays 0.
const cfg_class_desc wifi_desc{
    .class_name = "wifi_config",
    .root = "wifi",
    .path = cfg_path::top_names,
    .names = wifi_names,
    .keys = wifi_keys,
    .instance = f_int<&wifi_config::entry_index>(),
    .found = f_int<&wifi_config::valid>(),
    .read_only = true,
};

// res_div: an int of 1 or more is taken as it is, anything else is read as
// a float (a missing key keeps the field).
void read_res_div(cfg_record* r, const libconfig::Setting& grp) {
  // The cast holds because only row_desc names this hook, and that description belongs to
  // mh_encoding_quality records.
  auto* self = static_cast<mh_encoding_quality*>(r);
  // Stays 0 when the int look-up fails, which sends the value on to the float look-up: a stored 2
  // is taken as 2.0 by the first branch, while 0.5 is read by the second.
  int as_int = 0;
  grp.lookupValue("res_div", as_int);
  if (as_int >= 1)
    self->res_div = as_int;
  else
    grp.lookupValue("res_div", self->res_div);
}

// res_div carries CFG_KEY_NO_READ so that read_keys() skips it. That pass knows just one type per
// key, whereas read_res_div accepts both an int and a float.
constexpr cfg_key row_keys[] = {
    k_int<&mh_encoding_quality::value>("value", 0, 1),
    k_int<&mh_encoding_quality::bitrate>("bitrate", 3000),
    k_int<&mh_encoding_quality::fps>("fps", 30),
    k_dbl<&mh_encoding_quality::res_div>("res_div", 1.0, CFG_KEY_NO_READ),
    k_int<&mh_encoding_quality::snr>("snr", 30),
    k_int<&mh_encoding_quality::tx_rate>("tx_rate", 5),
    k_int<&mh_encoding_quality::bandwidth>("bandwidth", 8),
};
// There is no found field, so a missing row is not flagged: Read() returns before the hook and the
// row keeps its defaults.
const cfg_class_desc row_desc{
    .class_name = "mh_encoding_quality",
    .root = "dyn_enc_tbl",
    .path = cfg_path::top_names,
    .names = row_names,
    .keys = row_keys,
    .instance = f_int<&mh_encoding_quality::row>(),
    .read_only = true,
    .after_read = &read_res_div,
};
}  // namespace

// init() must run in the body of the derived constructor. It writes through the key table into
// members of the derived class, and during the base constructor those strings would not exist yet.
// The same holds for the constructors below.
uart_config::uart_config(libconfig::Config* cfg, int index) : cfg_record(cfg, uart_desc) { init(index); }
audio_codec_config::audio_codec_config(libconfig::Config* cfg, int index) : cfg_record(cfg, acodec_desc) {
  init(index);
}
video_codec_config::video_codec_config(libconfig::Config* cfg, int index) : cfg_record(cfg, vcodec_desc) {
  init(index);
}
storage_config::storage_config(libconfig::Config* cfg, int index) : cfg_record(cfg, storage_desc) { init(index); }
wifi_config::wifi_config(libconfig::Config* cfg, int index) : cfg_record(cfg, wifi_desc) { init(index); }
mh_encoding_quality::mh_encoding_quality(libconfig::Config* cfg, int r) : cfg_record(cfg, row_desc) { init(r); }

// The first two classes have their own Read() and no key table, so they are added by factory
// alone; the rest are added with their description. cfg_registry::get() calls this before the
// other registration function.
void cfg_register_builtin_records(cfg_registry& r) {
  r.add("camera_config", &cfg_make<camera_config>);
  r.add("model_ai_config", &cfg_make<model_ai_config>);
  r.add<uart_config>(uart_desc);
  r.add<audio_codec_config>(acodec_desc);
  r.add<video_codec_config>(vcodec_desc);
  r.add<storage_config>(storage_desc);
  r.add<wifi_config>(wifi_desc);
  r.add<mh_encoding_quality>(row_desc);
}
