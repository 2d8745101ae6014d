// Shared set-up of the record tests: a holder over a temporary unit root whose
// main file holds a given text, and an independent libconfig reader of what
// the records wrote.
#pragma once

#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"

#include <gtest/gtest.h>
#include <libconfig.h++>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace rec_test {

constexpr const char* k_main = "/management/qbrx_1.cfg";

struct Unit {
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> cfg;
  std::string err;  // what the last start printed on the error stream

  explicit Unit(const std::string& main_text = "") {
    root.write(k_main, main_text);
    start();
  }
  // A fresh holder over the same files, as at the next program start.
  void start() {
    testing::internal::CaptureStderr();
    cfg = std::make_unique<qbxr_cfg>();
    cfg->read_cfg();
    err = testing::internal::GetCapturedStderr();
  }
  template <class T>
  T* at(int slot) const {
    T* r = cfg->at<T>(slot);
    EXPECT_NE(r, nullptr) << "slot " << slot;
    return r;
  }
  std::string main_text() const { return root.read(k_main); }
  // The main file as libconfig reads it, independent of the holder.
  std::unique_ptr<libconfig::Config> read_back() const {
    auto doc = std::make_unique<libconfig::Config>();
    doc->readFile(root.at(k_main).c_str());
    return doc;
  }
};

// Runs f with the error stream captured and returns what it printed.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Names of the members of a group, in file order.
inline std::vector<std::string> member_names(const libconfig::Setting& grp) {
  std::vector<std::string> out;
  for (int i = 0; i < grp.getLength(); ++i) out.emplace_back(grp[i].getName());
  return out;
}

}  // namespace rec_test
