// Shared set-up of the Merid settings store tests: a temporary root with
// "/management", the time zone pinned, outside commands recorded only, and
// the application id chosen by the test.
#pragma once

#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "unit_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace merid_test {

extern int g_app_id;
int test_app_id();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// The reviewed default file with the build's two credentials filled in.
std::string defaults_fixture();
// What python3's json module writes for the file (an independent writer),
// or "" with *why set when python3 cannot run.
std::string python_rewrite(const std::string& path, std::string* why);
// Names of the top-level members of a JSON object text, in order.
std::vector<std::string> member_order(const std::string& text);
// Names of the keys of one group in the text, in order.
std::vector<std::string> key_order(const std::string& text, const std::string& group);
// Files of a folder whose names begin with `prefix`.
std::vector<std::string> files_starting(const std::string& dir, const std::string& prefix);

template <class T>
T* group(MeridCFG& cfg, const std::string& name) {
  CfgItem* it = nullptr;
  if (cfg.getCFGGroupPTR(name, it) != 0) return nullptr;
  return static_cast<T*>(it);
}

class MeridCfgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string cfg_path(int n = 1, const char* edition = "pyrrin") const {
    return root_.at("/management/" + std::string(edition) + std::to_string(n) + ".cfg");
  }
  std::string cmd_log() const { return read_file(root_.at("/cmd.log")); }

  unit_test::TempRoot root_;
};

}  // namespace merid_test
