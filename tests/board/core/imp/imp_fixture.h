// The board core in-process over the built libvexadvr.so: a temporary unit
// root with a small simulated camera on /dev/video5 (camera id 8) and a
// simulated display card, the configuration written through qbxr_cfg, the
// command runner in dry mode, and the library bound into g_board_media as
// the start-up binds it.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <vector>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "framemem.h"
#include "media_binding.h"
#include "qbrx_imp.h"
#include "qbxr_cfg.h"
#include "test_peer.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "v4l2sim.h"

// One test program per fixture user (this is included by one file each).
// libx265, loaded with the media library, keeps encoder allocations it never
// frees.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace imp_test {

constexpr uint32_t kYUYV = 0x56595559u;
constexpr int kCamera = 8;  // sensor 2: /dev/video5
constexpr const char* kImage = "/var/run/display/card1.png";

// Polls `cond` every 10 ms for at most `ms`.
inline bool wait_for(const std::function<bool()>& cond, int ms) { return unit_test::wait_until(cond, ms); }

// Runs a peer program for real (the command runner is in dry mode in these
// tests), as a peer that dies with the test: standard output into *out when
// given, standard error discarded. The exit status, or -1 when it could not
// be started or ran past timeout_ms.
inline int run_peer(const std::vector<std::string>& argv, std::string* out = nullptr, int timeout_ms = 60000) {
  unit_test::RunOptions o;
  o.timeout_ms = timeout_ms;
  o.discard_err = true;
  std::string dropped;
  return unit_test::run_peer(argv, out ? out : &dropped, o);
}

// RTSP clients whose connection may still reach the board through the
// server's callbacks: connections of port 554 in this namespace's TCP tables
// (established, or closed by the client and not yet by the server) and the
// server's session threads in this process. A client that resets its
// connection right after its last request (ffmpeg sends TEARDOWN and closes
// without reading the answer) is gone from the tables at once, while the
// session thread still serves that request and reports the client leaving.
inline int rtsp_clients_open() {
  int n = unit_test::threads_named("rtsp_session");
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream ss(line);
      std::string slot, local, remote, state;
      ss >> slot >> local >> remote >> state;
      if (local.size() > 5 && local.substr(local.size() - 5) == ":022A" && (state == "01" || state == "08")) ++n;
    }
  }
  return n;
}

inline bool have_tool(const char* name) {
  return run_peer({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}) == 0;
}

inline void write_camera() {
  v4l2sim_camera_desc_t d;
  d.modes = {{kYUYV, 320, 240, 15}, {kYUYV, 640, 480, 15}};
  ASSERT_EQ(v4l2sim_write_camera(5, d), 0);
}

class Imp : public testing::Test {
 protected:
  void SetUp() override {
    UNIT_REQUIRE_NETNS();
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
    ASSERT_EQ(::chdir(root_.path().c_str()), 0);  // the AI class file lives in the working directory
    ::setenv("UNIT_CMD_LOG", root_.at("/cmd.log").c_str(), 1);
    ::setenv("UNIT_CMD_DRY", "1", 1);
    write_camera();
    root_.write("/dev/dri/card1", std::string("connected = 1\nmode = 640x480 60\noutput = ") + kImage +
                                      "\nwrite_ms = 0\n");
    root_.write("/management/qbrx_1.cfg", "");
    cfg_ = std::make_unique<qbxr_cfg>();
    cfg_->read_cfg();
    ex_qbrx_cfg = cfg_.get();
    for (int m = 0; m < QBRX_MUX_COUNT; ++m) {
      auto* ch = at<streaming_channel>(SLOT_streaming_channel + m);
      ch->video_uuid = -1;  // no camera unless a test gives one
      ch->audio_src = -1;
      ch->data_src = -1;
    }
    handle_ = dlopen(VEXADVR_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(handle_, nullptr) << dlerror();
    g_board_media.api = static_cast<const vexaapi_t*>(dlsym(handle_, VEXA_SYM_API));
    g_board_media.rtsp = static_cast<const rtspserver_api_t*>(dlsym(handle_, VEXA_SYM_RTSPSERVER));
    g_board_media.sdx_get = reinterpret_cast<board_sdx_get_fn>(dlsym(handle_, VEXA_SYM_SDX_GET));
    g_board_media.sdx_remove = reinterpret_cast<board_sdx_remove_fn>(dlsym(handle_, VEXA_SYM_SDX_REMOVE));
    api_ = g_board_media.api;
    ASSERT_NE(api_, nullptr);
    api_->Term();
    api_->SetDisplayIndex(0);
    api_->InitVexaApi(1);
  }
  void TearDown() override {
    imp_.reset();
    if (api_) {
      api_->InitVexaApi(0);
      api_->Term();
    }
    g_board_media = board_media_t{};
    ex_qbrx_cfg = nullptr;
    cfg_.reset();
    ::unsetenv("UNIT_CMD_LOG");
    ::unsetenv("UNIT_CMD_DRY");
    if (!old_cwd_.empty()) (void)::chdir(old_cwd_.c_str());
    framemem_remove();
  }

  template <class T>
  T* at(int slot) {
    T* r = cfg_->at<T>(slot);
    EXPECT_NE(r, nullptr) << slot;
    return r;
  }
  // A channel on the simulated camera streaming with `protocol`.
  streaming_channel* channel(int mux, int protocol, int port = 5000) {
    auto* ch = at<streaming_channel>(SLOT_streaming_channel + mux);
    ch->video_uuid = kCamera;
    ch->protocol = protocol;
    ch->ip = "127.0.0.1";
    ch->port = port;
    ch->ttl = 1;
    EXPECT_EQ(ch->Write(), 0);
    return ch;
  }
  // Creates and starts the board core; waits until the camera reports a signal.
  void start_imp() {
    imp_ = std::make_unique<qbrx_imp>();
    ASSERT_EQ(imp_->start(), 0);
    ASSERT_TRUE(wait_for([&] { return camera_locked(); }, 10000)) << "the simulated camera never showed up";
  }
  bool camera_locked() {
    cam_info_t info;
    return imp_->get_cam_info(kCamera, &info) == 0 && info.present != 0;
  }
  uint32_t active_raw(int mux) {
    const int id = m_mux[mux].load();
    uint32_t a = 0;
    if (id == 0 || api_->Control(id, LIVE_CTRL_GET_ACTIVE, &a) != 0) return 0;
    return a;
  }

  unit_test::TempRoot root_;
  std::string old_cwd_;
  std::unique_ptr<qbxr_cfg> cfg_;
  void* handle_ = nullptr;
  const vexaapi_t* api_ = nullptr;
  std::unique_ptr<qbrx_imp> imp_;
};

}  // namespace imp_test
