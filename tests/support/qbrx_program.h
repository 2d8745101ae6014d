// The whole board program as a test fixture: the real qbrx.out as a child
// of the test in the test's private network namespace and a temporary root,
// with the real media library (VEXADVR_PATH) behind the recording stand-in
// (QBRX_SHIM_PATH) that logs the calls of interest into the same file as the
// command runner (dry mode), so one log shows the order.
//
// UsbDiskProgram: the board program under the short root "/srv" with an ext4
// loop image mounted as the USB disk and the real media library.
//
// The including test defines QBRX_PATH and VEXADVR_PATH (QBRX_SHIM_PATH too
// for QbrxProgram and UsbDiskProgram) and links qbrx_cfg and platform_v4l2sim
// (unit_test_storage for UsbDiskProgram).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "qbxr_cfg.h"
#include "storage_test_util.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

namespace unit_test {

constexpr const char* kBoardName = "VX-Sandbox-Board-Name-Long";

// ffprobe of the first video stream of a file or URL: "codec,width,height"
// (its first line), or "" when ffprobe fails. A stream is read for up to 3 s
// before ffprobe decides.
inline std::string probe_video(const std::string& source, int timeout_ms = 60000) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  o.timeout_ms = timeout_ms;
  const int rc = cmdr_run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,width,height", "-of", "csv=p=0", "-analyzeduration", "3000000", source},
                          o);
  return rc == 0 ? out.substr(0, out.find('\n')) : "";
}

// The streams a log of the recording stand-in shows open at its last line
// equal to `until` (the last unmount of a shutdown, say): those
// opened ("lib StreamOpen ... -> 0 id N") and closed neither by their own
// StreamClose nor by a Term after them, as " N" each; "" when none. `found`
// tells whether such a line was there at all.
inline std::string streams_open_at(const std::string& log, const std::string& until, bool* found) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  size_t end = lines.size();
  while (end > 0 && lines[end - 1] != until) --end;
  *found = end > 0;
  std::vector<int> open;
  for (size_t i = 0; i + 1 < end; ++i) {
    const std::string& l = lines[i];
    int type = 0, param = 0, rc = -1, id = 0;
    if (std::sscanf(l.c_str(), "lib StreamOpen %d %d -> %d id %d", &type, &param, &rc, &id) == 4) {
      if (rc == 0 && id > 0) open.push_back(id);
    } else if (std::sscanf(l.c_str(), "lib StreamClose %d", &id) == 1) {
      open.erase(std::remove(open.begin(), open.end(), id), open.end());
    } else if (l == "lib Term") {
      open.clear();
    }
  }
  std::string r;
  for (int id : open) r += " " + std::to_string(id);
  return r;
}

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

#ifdef QBRX_SHIM_PATH
  // The recording stand-in at "/libvexadvr.so".
  void install_library() {
    std::filesystem::create_symlink(QBRX_SHIM_PATH, root_.at("/libvexadvr.so"));
  }
#endif

  void start(const std::vector<std::string>& args = {}) {
    write_cfg();
    spawn(args);
  }

  // The program's environment besides UNIT_ROOT ("NAME=value"): the command
  // runner dry with its log, the stand-in's log and real library, the frame
  // memory, then the test's extra_env_.
  std::vector<std::string> program_env() const {
    std::vector<std::string> env_kv = {
        "UNIT_CMD_LOG=" + log_,           "UNIT_CMD_DRY=1",
        "QBRX_SHIM_LOG=" + log_,          std::string("QBRX_SHIM_REAL=") + VEXADVR_PATH,
        "UNIT_FRAMEMEM=" + framemem_,
    };
    env_kv.insert(env_kv.end(), extra_env_.begin(), extra_env_.end());
    return env_kv;
  }

  // Starts qbrx.out on the settings files as they are; `address_space` > 0
  // limits the child's address space (bytes), as a board's memory does.
  void spawn(const std::vector<std::string>& args = {}, unsigned long long address_space = 0) {
    const std::vector<std::string> env_kv = program_env();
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

// qbrx.out under the short root "/srv" (a tmpfs in the test's private mount
// namespace) with a 1 GiB ext4 loop image mounted as the USB disk at "/sda1",
// channel 0 on the simulated camera at 4 frames a second, the other channels
// without a source, and the real media library at "/libvexadvr.so". The test
// starts the program its own way (program_env() is its environment) and ends
// it with stop_program(); TearDown removes the frame memory and the mounts.
// The library is loaded through the recording stand-in, which logs into the
// command runner's log "/srv/cmd.log".
class UsbDiskProgram : public testing::Test {
 protected:
  static constexpr const char* kDisk = "/srv/sda1";
  static constexpr int kDiskCamera = 8;  // the simulated camera /dev/video5 (1280x720)

  // Prepares the root: `app_run` is the run file's text (null: no run file,
  // no personality); `streaming_server` false keeps the RTSP server off.
  // Skips (IsSkipped()) where the machine lacks a tool or a privilege.
  void prepare_root(const char* app_run, bool streaming_server) {
    UNIT_REQUIRE_NETNS();
    std::string why;
    if (!st::have_tools({"losetup", "sfdisk", "mkfs.ext4", "blkid"}, &why)) GTEST_SKIP() << why;
    if (!st::private_mounts(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(::mount("tmpfs", "/srv", "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
    mounted_ = true;
    ::setenv("UNIT_ROOT", "/srv", 1);
    ASSERT_EQ(v4l2sim_make_default_set(), 0);
    st::link_unit("/etc/mtab", "/proc/self/mounts");
    img_ = std::make_unique<st::DiskImage>(1024, std::vector<std::pair<uint64_t, uint64_t>>{{2048, 2048 * 1020}});
    if (!img_->ok()) GTEST_SKIP() << img_->why();
    img_->link_disk("sda");
    cmdr_opts q{CMDR_QUIET};
    ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img_->part(1)}, q), 0);
    std::filesystem::create_directories(kDisk);
    ASSERT_EQ(cmdr_run({"mount", img_->part(1), kDisk}, q), 0);
    std::filesystem::remove_all(std::string(kDisk) + "/lost+found");
    std::filesystem::create_directories("/srv/management");
    if (app_run) std::ofstream("/srv/management/APP_RUN") << app_run;
    std::ofstream("/srv/management/qbrx_1.cfg") << "";
    {
      qbxr_cfg cfg;
      cfg.read_cfg();
      for (int m = 0; m < 8; ++m) {
        auto* ch = cfg.at<streaming_channel>(SLOT_streaming_channel + m);
        ch->video_uuid = m == 0 ? kDiskCamera : -1;
        ch->auto_activ = 0;
        ASSERT_EQ(ch->Write(), 0);
      }
      auto* fr = cfg.at<video_frame_rate>(SLOT_video_frame_rate);
      fr->frame_rate = 1;
      fr->time_laps = 4;
      ASSERT_EQ(fr->Write(), 0);
      if (!streaming_server) {
        auto* rtsp = cfg.at<rtsp_setup>(SLOT_rtsp_setup);
        rtsp->mode = 0;
        ASSERT_EQ(rtsp->Write(), 0);
      }
    }
    std::filesystem::create_symlink(QBRX_SHIM_PATH, "/srv/libvexadvr.so");
    framemem_ = "qbrx_disk_" + std::to_string(::getpid());
  }

  // The program's environment besides UNIT_ROOT.
  std::vector<std::string> program_env() const {
    return {"UNIT_CMD_LOG=/srv/cmd.log", "UNIT_CMD_DRY=1", "QBRX_SHIM_LOG=/srv/cmd.log",
            std::string("QBRX_SHIM_REAL=") + VEXADVR_PATH, "UNIT_FRAMEMEM=" + framemem_};
  }

  // SIGTERM to the program, then `exited(ms)` (its exit status, or -1 while it
  // still runs) must report 0 within a minute. `root` is the program's root
  // prefix. By the shutdown's unmount of the USB disk, its last command, every
  // stream the program opened in the media library has been closed: a
  // recording left running there writes on after its disk is gone and
  // through the program's exit.
  template <class Exited>
  void stop_program(pid_t pid, Exited&& exited, const std::string& root = "/srv") {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(exited(60000), 0);
    std::ifstream f("/srv/cmd.log");
    std::stringstream log;
    log << f.rdbuf();
    bool unmounted = false;
    const std::string open = streams_open_at(log.str(), "umount " + root + "/sda1", &unmounted);
    std::string calls;  // the library's calls and the unmounts, in order
    std::istringstream in(log.str());
    for (std::string l; std::getline(in, l);)
      if (l.rfind("lib ", 0) == 0 || l.rfind("umount ", 0) == 0) calls += l + "\n";
    EXPECT_TRUE(unmounted) << calls;
    EXPECT_EQ(open, "") << "streams still open at the unmount\n" << calls;
  }

  void TearDown() override {
    if (!framemem_.empty()) ::shm_unlink(("/" + framemem_).c_str());
    if (mounted_) st::unmount_below("/srv");
  }

  std::unique_ptr<st::DiskImage> img_;
  std::string framemem_;
  bool mounted_ = false;
};

}  // namespace unit_test
