#include "services_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "net_utils.h"

namespace svc_test {

EnvGuard::EnvGuard(const char* name) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
}

EnvGuard::~EnvGuard() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

CmdLog::CmdLog(const std::string& dir, bool dry) : path_(dir + "/commands.log") {
  ::setenv("UNIT_CMD_LOG", path_.c_str(), 1);
  if (dry)
    ::setenv("UNIT_CMD_DRY", "1", 1);
  else
    ::unsetenv("UNIT_CMD_DRY");
  std::remove(path_.c_str());
}

std::vector<std::string> CmdLog::lines() const {
  std::vector<std::string> out;
  std::ifstream f(path_);
  std::string l;
  while (std::getline(f, l)) out.push_back(l);
  return out;
}

void CmdLog::clear() const { std::remove(path_.c_str()); }

CfgUnit::CfgUnit(const std::string& main_text) {
  root.write("/management/qbrx_1.cfg", main_text);
  testing::internal::CaptureStderr();
  cfg = std::make_unique<qbxr_cfg>();
  cfg->read_cfg();
  testing::internal::GetCapturedStderr();
  ex_qbrx_cfg = cfg.get();
  is_valid_mac_addr = 0;
}

CfgUnit::~CfgUnit() {
  ex_qbrx_cfg = nullptr;
  is_valid_mac_addr = 0;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) return "<missing>";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace svc_test
