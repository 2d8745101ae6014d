/*
 * Keeps the application name the heartbeat sends in one fixed buffer, which get_app_name refreshes
 * from the configured id; with no configuration, no record or an unlisted id the old name stays.
 */
#include "app_names.h"

#include <cstring>
#include <string>

#include "cfg_records.h"
#include "qbxr_cfg.h"

char g_app_name[APP_NAME_LEN] = "QBRX";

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
  // "nas_control" fills all 11 usable bytes, and the memset still leaves a terminator.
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
