// A unit root with a configuration read from it, the command runner in dry
// mode with its log, and a media library entry table that records the
// capture-device switches.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qbxr_cfg.h"
#include "unit_test_support.h"

namespace dev_test {

class Unit {
 public:
  // Files to place under the root before the configuration is read.
  explicit Unit(const std::vector<std::pair<std::string, std::string>>& files = {});
  ~Unit();
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
  // Lines of the command log since the last call.
  std::vector<std::string> take_cmds();
  // A value of the main configuration file as libconfig reads it back ("" when absent).
  std::string cfg_value(const std::string& path) const;

 private:
  size_t cmd_seen_ = 0;
};

// EnableCapDevice calls seen since the last call, as (device, on) pairs.
std::vector<std::pair<int, int>> take_cap_calls();

}  // namespace dev_test
