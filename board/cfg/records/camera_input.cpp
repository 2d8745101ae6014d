// Camera and video input records.
#include "camera_input.h"

#include "systemlog.h"

#include <cstdio>

namespace {

// Describes the video input records as key tables and descriptors, which the constructors pass to
// cfg_record and cfg_register_camera_input() passes to the registry. Two classes exist once per
// port or entry, and a member that is itself a stored key picks their sub-group. generic_camera
// therefore checks that member after a read, and sensor_mode_setup has its own Read(), which may
// add groups to the document under the writer lock. Mind the names: "csi1" in camera_setup is port
// 0, but in generic_camera it is port 1.
constexpr cfg_key camera_setup_keys[] = {
    k_int<&camera_setup::csi1>("csi1", -1),
    k_int<&camera_setup::csi2>("csi2", -1),
};
const cfg_class_desc camera_setup_desc{
    .class_name = "camera_setup", .group = "camera_setup", .keys = camera_setup_keys};

// ---- generic_camera ---------------------------------------------------------

constexpr const char* csi_names[] = {"csi0", "csi1"};

using G = generic_camera;
constexpr cfg_key generic_camera_keys[] = {
    k_int<&G::csi>("csi", 0, 1),  // the port itself
    k_int<&G::width>("width", 1920),
    k_int<&G::height>("height", 1080),
    k_int<&G::cap_width>("cap_width", 1920),
    k_int<&G::cap_height>("cap_height", 1080),
    k_int<&G::fps>("fps", 60),
    k_int<&G::lanes>("lanes", 4),
    k_int<&G::mode>("mode", 0),
    k_int<&G::interface>("interface", 1),
    k_int<&G::toshiba_reg4>("toshiba_reg4", 323),
    k_int<&G::reset_gpio>("reset_gpio", 0),
    k_int<&G::power_gpio>("power_gpio", 0),
    k_int<&G::switch_gpio>("switch_gpio", 0),
};

// created_port is not in the key table, so a read cannot overwrite it and the hook below can fall
// back on it.
void generic_camera_init(cfg_record* r, int port, int) { static_cast<G*>(r)->created_port = port; }

// The stored port selects one of two sub-groups: any other value would leave
// the record without a group for good, so it is not taken.
void generic_camera_after_read(cfg_record* r, const libconfig::Setting&) {
  auto* self = static_cast<G*>(r);
  // The stored value is already in csi at this point. Both 0 and 1 pass, whichever port the record
  // was created for.
  if (self->csi == 0 || self->csi == 1) return;
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d generic camera csi(%d) out of range, port %d kept \n\r", __FUNCTION__,
                  __LINE__, self->csi, self->created_port);
  // Done after the warning so that the log shows the rejected number. With a stored 7, the record
  // of port 1 returns to 1; the document itself is not changed here.
  self->csi = self->created_port;
}

// csi is the index into csi_names, so port 1 maps to qbrx.generic_camera.csi1.
const cfg_class_desc generic_camera_desc{
    .class_name = "generic_camera",
    .path = cfg_path::group_names,
    .group = "generic_camera",
    .names = csi_names,
    .keys = generic_camera_keys,
    .instance = f_int<&G::csi>(),
    .init = generic_camera_init,
    .after_read = generic_camera_after_read,
};

// ---- sensor_mode_setup ------------------------------------------------------

using M = sensor_mode_setup;
constexpr cfg_key sensor_mode_setup_keys[] = {
    k_int<&M::video_uuid>("video_uuid", 0),
    k_int<&M::res_width>("res_width", 0),
    k_int<&M::res_height>("res_height", 0),
    k_int<&M::color_type>("color_type", 0),
    k_int<&M::format>("format", 0),
    k_int<&M::fps>("fps", 0),
    k_int<&M::camera_no>("camera_no", 0, 1),  // the entry itself
    k_int<&M::mode_no>("mode_no", 0),
    k_int<&M::device_no>("device_no", 0),
};
// camera_no fills in the format: entry 3 lives in qbrx.cam_mode.camdev3. Read() builds the same
// name by hand, so the two formats must stay equal.
const cfg_class_desc sensor_mode_setup_desc{
    .class_name = "sensor_mode_setup",
    .path = cfg_path::group_format,
    .group = "cam_mode",
    .format = "camdev%d",
    .keys = sensor_mode_setup_keys,
    .instance = f_int<&M::camera_no>(),
};

constexpr cfg_key gige_capture_keys[] = {
    k_int<&gige_capture::mode>("mode", 0),
};
const cfg_class_desc gige_capture_desc{
    .class_name = "gige_capture", .group = "gige_capture", .keys = gige_capture_keys};

constexpr cfg_key sony_params_keys[] = {
    k_int<&sony_params::external_control>("external_control", 0),
};
const cfg_class_desc sony_params_desc{.class_name = "sony_params", .group = "sony_params", .keys = sony_params_keys};

constexpr cfg_key fpga_setup_keys[] = {
    k_int<&fpga_setup::mode>("mode", 0),
};
const cfg_class_desc fpga_setup_desc{.class_name = "fpga_setup", .group = "fpga_setup", .keys = fpga_setup_keys};

}  // namespace

camera_setup::camera_setup(libconfig::Config* cfg) : cfg_record(cfg, camera_setup_desc) { init(); }
generic_camera::generic_camera(libconfig::Config* cfg, int port) : cfg_record(cfg, generic_camera_desc) { init(port); }
sensor_mode_setup::sensor_mode_setup(libconfig::Config* cfg, int entry) : cfg_record(cfg, sensor_mode_setup_desc) {
  init(entry);
}
gige_capture::gige_capture(libconfig::Config* cfg) : cfg_record(cfg, gige_capture_desc) { init(); }
sony_params::sony_params(libconfig::Config* cfg) : cfg_record(cfg, sony_params_desc) { init(); }
fpga_setup::fpga_setup(libconfig::Config* cfg) : cfg_record(cfg, fpga_setup_desc) { init(); }

// Below "qbrx" both levels are taken with the group operation, so a missing
// "cam_mode" or entry group is added to the document (empty) and reaches the
// file with the next Write() of any record.
void sensor_mode_setup::Read() {
  libconfig::Config* doc = GetCfg();
  if (doc == nullptr) return;
  lock_writer();  // the document changes: one writer at a time
  try {
    libconfig::Setting& root = doc->getRoot();
    // The test comes first because indexing a missing setting throws in libconfig. A document
    // without "qbrx" is left as it is.
    if (root.exists("qbrx") && root["qbrx"].isGroup()) {
      char name[32];
      // The longest result is 17 characters, six letters and an int of up to 11, so 32 bytes hold
      // it. The name is built before read_keys() can replace camera_no with the stored number.
      std::snprintf(name, sizeof name, "camdev%d", camera_no);
      libconfig::Setting& modes = group(root["qbrx"], "cam_mode");
      // A setting of this name may exist with another type; the fields then keep their values.
      if (modes.isGroup()) {
        libconfig::Setting& entry = group(modes, name);
        if (entry.isGroup()) {
          read_keys(entry);
          touched = 1;
        }
      }
    }
  } catch (...) {
    // Settings calls can throw, and leaving without this would keep the writer lock held.
    unlock_writer();
    throw;
  }
  // The try block has no return, so every path that does not throw releases the lock here.
  unlock_writer();
}

int sensor_mode_setup::Write() {
  // Set before the write, so it is 1 even when the write fails.
  touched = 1;
  return cfg_record::Write();
}

// A class missing from this list is unknown to the registry, even if its table and constructor
// exist.
void cfg_register_camera_input(cfg_registry& r) {
  r.add<camera_setup>(camera_setup_desc);
  r.add<generic_camera>(generic_camera_desc);
  r.add<sensor_mode_setup>(sensor_mode_setup_desc);
  r.add<gige_capture>(gige_capture_desc);
  r.add<sony_params>(sony_params_desc);
  r.add<fpga_setup>(fpga_setup_desc);
}
