// Shared helpers of the board services tests: environment guards, a dry
// command log and a configuration holder over a temporary unit root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qbxr_cfg.h"
#include "unit_test_support.h"

namespace svc_test {

// Restores one environment variable on destruction.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Records every command of the runner into a file below dir; dry = nothing runs.
class CmdLog {
 public:
  CmdLog(const std::string& dir, bool dry);
  std::vector<std::string> lines() const;
  void clear() const;

 private:
  EnvGuard g_log_{"UNIT_CMD_LOG"}, g_dry_{"UNIT_CMD_DRY"};
  std::string path_;
};

// A temporary unit root with a main configuration file and a holder over it,
// published as ex_qbrx_cfg. MAC load state starts empty.
struct CfgUnit {
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
  explicit CfgUnit(const std::string& main_text = "");
  ~CfgUnit();
};

// The content of a file (binary), or "<missing>".
std::string slurp(const std::string& path);

}  // namespace svc_test
