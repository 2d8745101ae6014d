// The Merid video control in-process over the built libvexadvr.so with the
// simulated camera (tests/board/core/imp/imp_fixture.h) and the entry table
// journaled (tests/support/vexa_journal.h), recording onto a real medium:
// the device links "mmcblk1"/"mmcblk1p1" and a tmpfs on UNIT_ROOT/sd1 in a
// private mount namespace, watched by the manager's own storage watch. A
// journaling catalogue double takes the finished files.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_storage.h"
#include "imp_fixture.h"
#include "merid/merid_imp.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_video/merid_video.h"
#include "vexa_codes.h"
#include "vexa_journal.h"

namespace merid_rec_test {

namespace fs = std::filesystem;
using imp_test::kCamera;
using imp_test::run_peer;
using imp_test::wait_for;
using unit_test::vexa_call_t;
using unit_test::VexaJournal;

// The catalogue: every hand-off journaled; a deletion removes the medium's
// oldest file from before the double was made, or answers -1.
class CatalogueDouble : public MeridFilesManager {
 public:
  struct entry_t {
    int mux;
    std::string name;
    uint32_t seconds;
    uint64_t size;
  };
  explicit CatalogueDouble(std::string medium) : medium_(std::move(medium)) {}
  // A held load keeps the storage watch inside its first look at a new
  // medium until release_load() (or 10 s).
  int loadFiles() override {
    std::unique_lock<std::mutex> lk(mu_);
    if (hold_) {
      loading_ = true;
      load_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !hold_; });
      loading_ = false;
    }
    return 0;
  }
  void hold_load() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = true;
  }
  void release_load() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      hold_ = false;
    }
    load_cv_.notify_all();
  }
  bool loading() {
    std::lock_guard<std::mutex> lk(mu_);
    return loading_;
  }
  int clearFiles() override { return 0; }
  int appendFile(int mux, const std::string& name, uint32_t seconds, uint64_t size) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      files_.push_back({mux, name, seconds, size});
    }
    return real_ ? real_->appendFile(mux, name, seconds, size) : 0;
  }
  // Every later hand-off also goes to this catalogue (set before anything records).
  void forward(std::unique_ptr<::MeridFilesManager> real) { real_ = std::move(real); }
  int cyclicFileDeletion() override {
    deletions_++;
    std::error_code ec;
    fs::path oldest;
    fs::file_time_type when{};
    for (const auto& e : fs::recursive_directory_iterator(medium_, ec)) {
      if (!e.is_regular_file(ec)) continue;
      const auto t = e.last_write_time(ec);
      if (t >= made_) continue;
      if (oldest.empty() || t < when) {
        oldest = e.path();
        when = t;
      }
    }
    if (oldest.empty()) return -1;
    fs::remove(oldest, ec);
    return 0;
  }
  std::vector<entry_t> files() {
    std::lock_guard<std::mutex> lk(mu_);
    return files_;
  }
  // The hand-offs of one file name.
  std::vector<entry_t> of(const std::string& name) {
    std::vector<entry_t> out;
    for (const auto& f : files())
      if (f.name == name) out.push_back(f);
    return out;
  }
  int deletions() const { return deletions_.load(); }

 private:
  std::string medium_;
  fs::file_time_type made_ = fs::file_time_type::clock::now();
  std::mutex mu_;
  std::condition_variable load_cv_;
  bool hold_ = false, loading_ = false;
  std::vector<entry_t> files_;
  std::atomic<int> deletions_{0};
  std::unique_ptr<::MeridFilesManager> real_;
};

// The storage seam: fixed values, or (live_) the real device table with the
// tmpfs's own size as the partition size, as on the board the partition holds
// the file system.
struct StorageSeam {
  static inline std::atomic<bool> live{true};
  static inline std::atomic<int> status{STORAGE_STATUS_MOUNTED};
  static inline std::atomic<uint32_t> total_kb{0};
  static inline std::atomic<uint32_t> used_kb{0};
  static int info(int index, char name[8], int* st, int* fs_kind, uint32_t* size_kb, uint32_t* fs_total_kb,
                  uint32_t* fs_used_kb, uint32_t* fs_free_kb) {
    if (live.load()) {
      const int r = GetDeviceInfo(index, name, st, fs_kind, size_kb, fs_total_kb, fs_used_kb, fs_free_kb);
      if (size_kb && fs_total_kb) *size_kb = *fs_total_kb;
      return r;
    }
    if (name) std::snprintf(name, 8, "%s", "/sd1");
    if (st) *st = status.load();
    if (fs_kind) *fs_kind = 0;
    if (size_kb) *size_kb = total_kb.load();
    if (fs_total_kb) *fs_total_kb = total_kb.load();
    if (fs_used_kb) *fs_used_kb = used_kb.load();
    if (fs_free_kb) *fs_free_kb = total_kb.load() - used_kb.load();
    return status.load() == STORAGE_STATUS_MISSING ? -1 : 1;
  }
};

// Once per test program, before any thread: a private mount namespace.
inline const std::string& private_mounts() {
  static const std::string why = [] {
    if (!unit_test::is_root()) return std::string("mounting a tmpfs needs root");
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + std::strerror(errno);
    return std::string();
  }();
  return why;
}

class MeridRecording : public imp_test::Imp {
 protected:
  void SetUp() override {
    if (!private_mounts().empty()) GTEST_SKIP() << private_mounts();
    Imp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_.write("/dev/mmcblk1", "");
    root_.write("/dev/mmcblk1p1", "");
    fs::create_directories(root_.at("/sd1"));
    ASSERT_EQ(::mount("tmpfs", root_.at("/sd1").c_str(), "tmpfs", 0, "size=300m"), 0) << std::strerror(errno);
    mounted_ = true;
    catalogue_ = std::make_unique<CatalogueDouble>(root_.at("/sd1"));
    store_ = std::make_unique<MeridCFG>();
    store_->load();
    mgr_.m_cfg = store_.get();
    mgr_.m_files = catalogue_.get();
    for (int m = 0; m < merid_video::MUXES; ++m) {
      stream(m)->video_src = kCamera;
      video(m)->gop = 15;
      video(m)->codec = 0;  // H.264
    }
    StorageSeam::live = true;
    merid_set_device_info(&StorageSeam::info);
  }
  void TearDown() override {
    video_.reset();
    if (catalogue_) catalogue_->release_load();
    if (watch_.joinable()) {
      mgr_.m_storage_run = 0;
      watch_.join();
    }
    merid_set_device_info(nullptr);
    StorageSeam::live = true;
    merid_bind_board(nullptr);
    mgr_.m_files = nullptr;
    mgr_.m_cfg = nullptr;
    delete mgr_.m_imp;
    mgr_.m_imp = nullptr;
    VexaJournal::get().uninstall();
    if (mounted_) ::umount2(root_.at("/sd1").c_str(), MNT_DETACH);
    Imp::TearDown();
  }
  // Starts the storage watch and the board core and builds the video control
  // (Pyrrin: application 6, else Kolvet); waits for the medium.
  void make(bool pyrrin = false) {
    mgr_.m_storage_run = 1;
    watch_ = std::thread([this] { mgr_.manageStorageStatus(); });
    at<app_in_board>(SLOT_app_in_board)->app = pyrrin ? merid_video::APP_PYRRIN : 8;
    mgr_.m_imp = new MeridImp(&mgr_);
    start_imp();
    merid_bind_board(imp_.get());
    VexaJournal::get().install();
    video_ = std::make_unique<merid_video::MeridVideo>(&mgr_);
    ASSERT_TRUE(wait_for([&] { return mgr_.m_storage_status.load() == STORAGE_STATUS_MOUNTED; }, 5000))
        << "the storage watch never saw the medium";
  }
  // Fixed storage values through the seam; waits until the watch took them.
  void storage(int status, uint32_t total_kb, uint32_t used_kb) {
    StorageSeam::status = status;
    StorageSeam::total_kb = total_kb;
    StorageSeam::used_kb = used_kb;
    StorageSeam::live = false;
    ASSERT_TRUE(wait_for(
        [&] {
          return mgr_.m_storage_status.load() == status &&
                 (status != STORAGE_STATUS_MOUNTED ||
                  (mgr_.m_device_size.load() == total_kb && mgr_.m_used_space.load() == used_kb));
        },
        5000));
  }
  // A new size of the medium (its files stay).
  void resize_medium(const std::string& size) {
    ASSERT_EQ(::mount(nullptr, root_.at("/sd1").c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str()), 0)
        << std::strerror(errno);
  }
  // The video control's name clock pinned to a UTC time.
  void pin_clock(int y, int mo, int d, int h, int mi, int s) {
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    const time_t when = timegm(&t);
    video_->name_clock = [when] { return when; };
  }
  template <class T>
  T* group(const std::string& name) {
    CfgItem* item = nullptr;
    EXPECT_EQ(store_->getCFGGroupPTR(name, item), 0) << name;
    return dynamic_cast<T*>(item);
  }
  streamCfg* stream(int mux) { return group<streamCfg>("stream" + std::to_string(mux)); }
  videoCfg* video(int mux) { return group<videoCfg>("video" + std::to_string(mux)); }
  recordCfg* record() { return group<recordCfg>("record"); }
  imageCaptureCfg* stills() { return group<imageCaptureCfg>("image_capture"); }
  // The calls of one kind (and code) on a mux's channel.
  std::vector<vexa_call_t> calls(int mux, vexa_call_t::kind_t kind, int code = -1) {
    return VexaJournal::get().find(kind, code, video_->stream_id(mux));
  }
  // The masks of Control `code` sent to a mux.
  std::vector<uint32_t> masks(int mux, int code) {
    std::vector<uint32_t> out;
    for (const auto& c : calls(mux, vexa_call_t::CONTROL, code)) out.push_back(static_cast<uint32_t>(c.arg));
    return out;
  }
  int last_encoder_codec(int mux) {
    auto s = calls(mux, vexa_call_t::SET, VEXA_REC_VIDEO_ENCODER);
    return s.empty() ? -1 : s.back().as<video_encoder_params_t>().codec;
  }
  uint32_t active(int mux) {
    uint32_t a = 0;
    api_->Control(video_->stream_id(mux), LIVE_CTRL_GET_ACTIVE, &a);
    return a;
  }
  std::string medium(const std::string& rel) { return root_.at("/sd1/" + rel); }
  static int64_t size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  // Waits until a file exists and holds at least `bytes`.
  bool grows(const std::string& path, int64_t bytes, int ms = 30000) {
    return wait_for([&] { return size_of(path) >= bytes; }, ms);
  }
  // An RSA key pair made by openssl: the public half as
  // "/management/enryption_files/<name>", the private one returned.
  std::string make_key(const std::string& name) {
    const std::string dir = root_.at("/management/enryption_files");
    fs::create_directories(dir);
    const std::string priv = root_.at("/priv.pem");
    EXPECT_EQ(run_peer({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv}),
              0);
    EXPECT_EQ(run_peer({"openssl", "pkey", "-in", priv, "-pubout", "-out", dir + "/" + name}), 0);
    return priv;
  }

  std::unique_ptr<CatalogueDouble> catalogue_;
  std::unique_ptr<MeridCFG> store_;
  MeridManager mgr_;
  std::thread watch_;
  bool mounted_ = false;
  std::unique_ptr<merid_video::MeridVideo> video_;
};

}  // namespace merid_rec_test
