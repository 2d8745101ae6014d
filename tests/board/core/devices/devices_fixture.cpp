#include "devices_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <libconfig.h++>
#include <mutex>
#include <sstream>

#include "media_binding.h"

namespace dev_test {
namespace {
std::mutex g_mu;
std::vector<std::pair<int, int>> g_cap;

int rec_enable_cap(int device, int on) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_cap.emplace_back(device, on);
  return 0;
}

vexaapi_t make_api() {
  vexaapi_t a{};
  a.EnableCapDevice = rec_enable_cap;
  return a;
}
const vexaapi_t kApi = make_api();
}  // namespace

std::vector<std::pair<int, int>> take_cap_calls() {
  std::lock_guard<std::mutex> lk(g_mu);
  auto out = std::move(g_cap);
  g_cap.clear();
  return out;
}

Unit::Unit(const std::vector<std::pair<std::string, std::string>>& files) {
  root.write("/management/.keep", "");
  for (const auto& f : files) root.write(f.first, f.second);
  setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
  setenv("UNIT_CMD_DRY", "1", 1);
  ex_qbrx_cfg = nullptr;
  testing::internal::CaptureStderr();
  cfg = std::make_unique<qbxr_cfg>();
  cfg->read_cfg();
  testing::internal::GetCapturedStderr();
  ex_qbrx_cfg = cfg.get();
  g_board_media.api = &kApi;
  take_cap_calls();
}

Unit::~Unit() {
  g_board_media.api = nullptr;
  ex_qbrx_cfg = nullptr;
  cfg.reset();
  unsetenv("UNIT_CMD_LOG");
  unsetenv("UNIT_CMD_DRY");
}

std::vector<std::string> Unit::take_cmds() {
  std::ifstream f(root.at("/cmd.log"));
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(f, l)) lines.push_back(l);
  std::vector<std::string> out;
  for (size_t i = cmd_seen_; i < lines.size(); ++i) out.push_back(lines[i]);
  cmd_seen_ = lines.size();
  return out;
}

std::string Unit::cfg_value(const std::string& path) const {
  libconfig::Config c;
  try {
    c.readFile(root.at(std::string(cfg->file_path)).c_str());
    const libconfig::Setting& s = c.lookup(path);
    if (s.getType() == libconfig::Setting::TypeString) return s.c_str();
    if (s.getType() == libconfig::Setting::TypeInt) return std::to_string(static_cast<int>(s));
    return "?";
  } catch (...) {
    return "";
  }
}

}  // namespace dev_test
