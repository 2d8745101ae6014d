// The recording catalogue over a real settings store, user log and manager,
// on a temporary root whose storage device 0 is "/sd1" (the manager's device
// seam), with the Merid clock driven by the test (FastClock) and TZ pinned to
// UTC. Record files are read and written by an independent python3 script
// (merid_catalogue.py: struct and zlib.crc32).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board_storage.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_files/merid_files_manager.h"
#include "merid_test_util.h"
#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"

namespace merid_catalogue_test {

namespace fs = std::filesystem;
using merid_test::FastClock;

// 2024-06-15 12:00:00 UTC.
constexpr time_t kNow = 1718452800;

// State behind the two hooks below. They are installed as plain functions and cannot capture the
// fixture, so it lives at namespace scope; SetUp resets both values because an earlier test may
// have changed them.
inline std::atomic<bool> g_medium{true};
inline std::atomic<int> g_app{MERID_APP_ID_PYRRIN};

// Answers for any device index and accepts null for each output. A missing medium still reports
// the name "/sd1"; only the status and the return value (1 or -1) change. Sizes are given as 0.
inline int device_info(int, char name[8], int* st, int* fs_kind, uint32_t* size_kb, uint32_t* total_kb,
                       uint32_t* used_kb, uint32_t* free_kb) {
  if (name) {
    std::memset(name, 0, 8);
    std::memcpy(name, "/sd1", 4);
  }
  if (st) *st = g_medium ? STORAGE_STATUS_MOUNTED : STORAGE_STATUS_MISSING;
  for (uint32_t* p : {size_kb, total_kb, used_kb, free_kb})
    if (p) *p = 0;
  if (fs_kind) *fs_kind = 0;
  return g_medium ? 1 : -1;
}
inline int app_id() { return g_app.load(); }

// Returns the command's standard output. A failed start gives an empty string and the exit status
// is dropped, so a broken script shows up as missing lines in the caller's comparison.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class CatalogueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 is missing";
    root.write("/management/.keep", "");
    root.write("/etc/.keep", "");
    // Folder names count from 1 while the catalogue's indices count from 0: index 0 is "mux1" and
    // index 7 is "mux8".
    for (int i = 1; i <= 8; ++i) fs::create_directories(root.at("/sd1/mux" + std::to_string(i)));
    fs::create_directories(root.at("/sd1/gps"));
    g_medium = true;
    g_app = MERID_APP_ID_PYRRIN;
    merid_cfg_set_app_id_provider(app_id);
    testing::internal::CaptureStderr();
    qcfg = std::make_unique<qbxr_cfg>();
    qcfg->read_cfg();
    testing::internal::GetCapturedStderr();
    // The global only borrows the object that qcfg owns, so TearDown clears it before the
    // fixture's members are destroyed.
    ex_qbrx_cfg = qcfg.get();
    merid_set_device_info(device_info);
    // The wall time is set before the store, log and manager parts are created, so whatever they
    // read from the clock is already the fixed time.
    FastClock::wall = kNow;
    merid_set_clock(FastClock::clock());
    mgr.m_cfg = new MeridCFG();
    mgr.m_cfg->load();
    mgr.m_log = new MeridLog();
    mgr.m_log->init();
    mgr.m_imp = new MeridImp(&mgr);
  }
  void TearDown() override {
    // The catalogue goes first because it holds a pointer to mgr, then the parts of mgr in reverse
    // order of creation. The hooks are removed last, when nothing created here can call them any
    // more.
    files.reset();
    delete mgr.m_imp;
    mgr.m_imp = nullptr;
    delete mgr.m_log;
    mgr.m_log = nullptr;
    delete mgr.m_cfg;
    mgr.m_cfg = nullptr;
    merid_set_clock(nullptr);
    FastClock::wall = 0;
    merid_set_device_info(nullptr);
    ex_qbrx_cfg = nullptr;
    merid_cfg_set_app_id_provider(nullptr);
  }
  // A catalogue of the given edition (6 makes the object-store transfer).
  merid_files::MeridFilesManager& make(int app = MERID_APP_ID_PYRRIN) {
    g_app = app;
    // The edition is set in two places, the hook's value and the board settings, and both must
    // agree before the manager is constructed.
    qcfg->at<app_in_board>(SLOT_app_in_board)->app = app;
    // A second call replaces the catalogue, so a reference returned earlier is dangling
    // afterwards.
    files = std::make_unique<merid_files::MeridFilesManager>(&mgr);
    return *files;
  }
  template <class T>
  T* grp(const std::string& name) {
    CfgItem* it = nullptr;
    // Null means the group is missing or has another type. The store keeps ownership; callers hold
    // its guard while they change fields.
    if (mgr.m_cfg->getCFGGroupPTR(name, it) != 0) return nullptr;
    return dynamic_cast<T*>(it);
  }
  // A file of `size` bytes on the medium ("/sd1/...").
  void put(const std::string& unit_file, size_t size = 100) { root.write(unit_file, std::string(size, 'x')); }
  // The python reader's lines for one copy of a folder's record file.
  std::vector<std::string> py_read(const std::string& folder, int copy = 1) {
    // Each line reads index, lock, upload state, size, duration, name: "1 1 2 10 5 x.ts" is a
    // locked file of 10 bytes and 5 s in "mux2".
    return merid_test::lines_of(run("python3 " MERID_CATALOGUE_PY " read " +
                                    root.at("/sd1/" + folder + "/rec_data" + std::to_string(copy) + ".bin")));
  }
  void py_write(const std::string& folder, int copy, const std::string& args) {
    // The records in args use the same field order as the reader, separated by commas, with a
    // space between records.
    run("python3 " MERID_CATALOGUE_PY " write " + root.at("/sd1/" + folder + "/rec_data" + std::to_string(copy) + ".bin") +
        " " + args);
  }
  std::string py_hex(const std::string& folder, int copy) {
    // The line end is trimmed so that the result compares directly with a literal such as
    // "00000000".
    std::string h = run("python3 " MERID_CATALOGUE_PY " hex " +
                        root.at("/sd1/" + folder + "/rec_data" + std::to_string(copy) + ".bin"));
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    return h;
  }
  // The names of a folder's list, in list order.
  std::vector<std::string> names(int mux) {
    std::vector<file_data_t> page;
    int total = 0;
    // A page of 10000 covers the whole list in these tests. The return value is ignored, so the
    // caller judges by the names alone.
    files->getFilesList(mux, 0, 10000, total, page);
    std::vector<std::string> out;
    for (const auto& r : page) out.emplace_back(r.name);
    return out;
  }
  file_data_t record(int mux, const std::string& name) {
    std::vector<file_data_t> page;
    int total = 0;
    files->getFilesList(mux, 0, 10000, total, page);
    for (const auto& r : page)
      if (name == r.name) return r;
    // Marks the test as failed without ending it; the zeroed record lets the caller's remaining
    // checks run.
    ADD_FAILURE() << "no record " << name;
    return file_data_t{};
  }
  std::string user_log() {
    std::string all;
    // With the error code, a missing log folder gives an empty text instead of an exception. Files
    // come in no fixed order, so callers search for phrases and not for a sequence.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root.at("/management/log"), ec))
      if (e.is_regular_file()) all += merid_test::read_file(e.path().string());
    return all;
  }

  // Members are destroyed from the bottom up, so the time zone and the temporary root outlast
  // everything that uses them.
  merid_test::PinnedZone zone{"UTC0"};
  unit_test::TempRoot root;
  std::unique_ptr<qbxr_cfg> qcfg;
  MeridManager mgr;
  std::unique_ptr<merid_files::MeridFilesManager> files;
};

}  // namespace merid_catalogue_test
