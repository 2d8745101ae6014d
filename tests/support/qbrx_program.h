// The whole board program as a test fixture: the real qbrx.out as a child
// of the test in the test's private network namespace and a temporary root,
// with the real media library (VEXADVR_PATH) behind the recording stand-in
// (QBRX_SHIM_PATH) that logs the calls of interest into the same file as the
// command runner (dry mode), so one log shows the order.
//
// The including test defines QBRX_PATH, VEXADVR_PATH and QBRX_SHIM_PATH and
// links qbrx_cfg and platform_v4l2sim.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

namespace unit_test {

constexpr const char* kBoardName = "VX-Sandbox-Board-Name-Long";

class QbrxProgram : public testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    log_ = root_.at("/cmd.log");
    framemem_ = "qbrx_test_" + std::to_string(::getpid()) + "_" + std::to_string(++seq_);
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    root_.write("/proc/device-tree/drova_board_info/board-name", std::string(kBoardName) + '\0');
    root_.write("/management/qbrx_1.cfg", "");
    cfg_ = std::make_unique<qbxr_cfg>();
    cfg_->read_cfg();
    for (int m = 0; m < 8; ++m) {
      auto* ch = cfg_->at<streaming_channel>(SLOT_streaming_channel + m);
      ch->video_uuid = -1;
      ch->audio_src = -1;
      ch->data_src = -1;
      ch->auto_activ = 0;
      cfg_->at<video_extended_codec>(SLOT_video_extended_codec + m)->codec = 1;  // H.264
    }
    auto* rtsp = cfg_->at<rtsp_setup>(SLOT_rtsp_setup);
    rtsp->mode = 1;
    rtsp->RTSP_port = 554;
    rtsp->RTMP_port = 556;
    rtsp->need_auth = 0;
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    ::shm_unlink(("/" + framemem_).c_str());
  }

  streaming_channel* channel(int mux) { return cfg_->at<streaming_channel>(SLOT_streaming_channel + mux); }
  // Write() stores one record: every record a test may have changed.
  void write_cfg() {
    for (int m = 0; m < 8; ++m) {
      ASSERT_EQ(channel(m)->Write(), 0);
      ASSERT_EQ(cfg_->at<video_extended_codec>(SLOT_video_extended_codec + m)->Write(), 0);
    }
    ASSERT_EQ(cfg_->at<rtsp_setup>(SLOT_rtsp_setup)->Write(), 0);
  }

  // The recording stand-in at "/libvexadvr.so".
  void install_library() {
    std::filesystem::create_symlink(QBRX_SHIM_PATH, root_.at("/libvexadvr.so"));
  }

  void start(const std::vector<std::string>& args = {}) {
    write_cfg();
    spawn(args);
  }

  // Starts qbrx.out on the settings files as they are; `address_space` > 0
  // limits the child's address space (bytes), as a board's memory does.
  void spawn(const std::vector<std::string>& args = {}, unsigned long long address_space = 0) {
    std::vector<std::string> env_kv = {
        "UNIT_CMD_LOG=" + log_,           "UNIT_CMD_DRY=1",
        "QBRX_SHIM_LOG=" + log_,          std::string("QBRX_SHIM_REAL=") + VEXADVR_PATH,
        "UNIT_FRAMEMEM=" + framemem_,
    };
    env_kv.insert(env_kv.end(), extra_env_.begin(), extra_env_.end());
    const std::string out = root_.at("/stdout.txt"), err = root_.at("/stderr.txt");
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      for (auto& kv : env_kv) ::putenv(const_cast<char*>(kv.c_str()));
      if (::chdir(root_.path().c_str()) != 0) ::_exit(127);
      if (address_space > 0) {
        rlimit lim{address_space, address_space};
        if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
      }
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(QBRX_PATH)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(QBRX_PATH, argv.data());
      ::_exit(127);
    }
  }

  // Waits for the child to end; its exit status, or -1 after ms.
  int wait_exit(int ms) {
    int st = 0;
    const bool done = wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, ms);
    if (!done) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  std::string log() { return root_.exists("/cmd.log") ? root_.read("/cmd.log") : ""; }
  std::string err() { return root_.exists("/stderr.txt") ? root_.read("/stderr.txt") : ""; }
  std::string out() { return root_.exists("/stdout.txt") ? root_.read("/stdout.txt") : ""; }
  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  std::vector<std::string> lines_with(const std::string& prefix) {
    std::vector<std::string> r;
    std::istringstream in(log());
    for (std::string l; std::getline(in, l);)
      if (l.rfind(prefix, 0) == 0) r.push_back(l);
    return r;
  }

  inline static int seq_ = 0;
  std::vector<std::string> extra_env_;  // more NAME=value for the program
  unit_test::TempRoot root_;
  std::string log_;
  std::string framemem_;
  std::unique_ptr<qbxr_cfg> cfg_;
  pid_t pid_ = -1;
};

}  // namespace unit_test
