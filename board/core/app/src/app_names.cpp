/*
 * Translates between application ids and names along two separate paths. get_app_id matches the
 * word in the APP_RUN file against AppNames, while get_app_name takes the id from the app_in_board
 * record and stores its reported name in g_app_name through set_app_name. Without a configuration,
 * a record or a name for the id, g_app_name stays unchanged.
 */
#include "app_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "unit_paths.h"

// The position is the id, so the order must not change.
const char* const AppNames[APP_NAMES_COUNT] = {
    "APP_NAME_NONE",  "APP_NAME_QUAD_DVR", "APP_NAME_TRVX",     "APP_NAME_NAS_CONTROL",
    "APP_NAME_QUORRIL", "APP_NAME_MICROHARD", "APP_NAME_PYRRIN", "APP_NAME_HVK",
    "APP_NAME_KOLVET", "APP_NAME_PANORAMA", "APP_NAME_TRACKING", "APP_NAME_COUNT",
};

char g_app_name[APP_NAME_LEN] = "QBRX";

int get_app_id() {
  const std::string path = unit_path("/management/APP_RUN");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[APP_RUN_MAX_BYTES] = {};
  ssize_t got = 0;
  while (got < APP_RUN_MAX_BYTES) {
    const ssize_t n = ::read(fd, buf + got, APP_RUN_MAX_BYTES - got);
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (got <= 0) return 0;
  const size_t len = ::strnlen(buf, static_cast<size_t>(got));
  std::string name("APP_NAME_");
  name.append(buf, len);
  for (int id = 0; id < APP_NAMES_COUNT; ++id) {
    // "PYRRIN" becomes "APP_NAME_PYRRIN" and gives 6. The word "COUNT" matches the end mark at 11,
    // above APP_ID_MAX, and gives 0.
    if (name == AppNames[id]) return id <= APP_ID_MAX ? id : 0;
  }
  return 0;
}

const char* app_report_name(int app) {
  switch (app) {
    case 0: return "QBRX";
    case 1: return "quad_dvr";
    case 2: return "trvx";
    case 3: return "nas_control";
    case 4: return "Quorril";
    case 6: return "Pyrrin";
    case 7: return "hvk";
    case 8: return "Kolvet";
    case 9: return "Panorama";
    default: return nullptr;
  }
}

void set_app_name(const char* name) {
  // Leaves room for the terminator; "nas_control" fills all 11 characters.
  const size_t n = ::strnlen(name, APP_NAME_LEN - 1);
  std::memcpy(g_app_name, name, n);
  std::memset(g_app_name + n, 0, APP_NAME_LEN - n);
}

void get_app_name() {
  if (!ex_qbrx_cfg) return;
  auto* a = ex_qbrx_cfg->at<app_in_board>(SLOT_app_in_board);
  if (!a) return;
  if (const char* n = app_report_name(a->app)) set_app_name(n);
}
