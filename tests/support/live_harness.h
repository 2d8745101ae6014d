// A live channel opened through the built libvexadvr.so, as the board program
// drives it, and what the tests of its video sources read back: decoded
// frames of its MPEG-TS output, thread and frame-memory counts.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "framemem.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "vexa_records.h"
#include "vexaapi.h"

namespace unit_test {

// The records of a test channel: a simulated camera's capture (eight
// buffers) and an H.264 encoder with rate control.
inline video_capture_params_t camera_record(int devid, int width, int height, int fps, uint32_t fourcc) {
  video_capture_params_t vc{};
  vc.devid = devid;
  vc.width = width;
  vc.height = height;
  vc.fps = fps;
  vc.fourcc = fourcc;
  vc.buf_count = 8;
  return vc;
}
inline video_encoder_params_t h264_record(int width, int height, int fps, int kbps, int gop, int intra_qp, int qp_min,
                                          int qp_max) {
  video_encoder_params_t ve{};
  ve.codec = 1;
  ve.width = width;
  ve.height = height;
  ve.frame_rate = fps;
  ve.bitrate = kbps;
  ve.gop = gop;
  ve.intra_qp = intra_qp;
  ve.qp_min = qp_min;
  ve.qp_max = qp_max;
  ve.cpb_size = 10;
  ve.rc_enable = 1;
  return ve;
}

// The build tree of the running test program (a program of tests/media/<area>/).
inline std::string build_dir() {
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../../..";
}

// libvexadvr.so of that build tree.
inline std::string vexadvr_path() { return build_dir() + "/media/core/libvexadvr.so"; }

// The library's entry table (the library stays loaded), or null with *why.
inline const vexaapi_t* vexadvr_api(std::string* why) {
  void* h = dlopen(vexadvr_path().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    if (why) *why = dlerror();
    return nullptr;
  }
  return static_cast<const vexaapi_t*>(dlsym(h, "m_vexaapi"));
}

inline void* vexadvr_symbol(const char* name) {
  void* h = dlopen(vexadvr_path().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  return h ? dlsym(h, name) : nullptr;
}

inline int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

inline uint32_t framemem_buffer_count() {
  framemem_info_t i{};
  framemem_info(&i);
  return i.buffers;
}

// Standard output of a command (stderr discarded, or merged into it).
inline std::string run_output(const std::vector<std::string>& argv, int timeout_ms, bool with_errors = false) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | (with_errors ? CMDR_MERGE_ERR : CMDR_DISCARD_ERR);
  o.out = &out;
  o.timeout_ms = timeout_ms;
  cmdr_run(argv, o);
  return out;
}

// The luma planes of `frames` decoded frames of width x height from an
// MPEG-TS over UDP on `port`; fewer when the stream did not deliver them.
// The reader gives up after `silence_ms` without a datagram (a reader started
// before its channel waits for the channel's start too) or after `timeout_ms`
// in all. On a loaded machine ffmpeg's own start, the wait for the stream's
// next key frame and the frames themselves take tens of seconds; the bounds
// end a read early only when the stream really stopped.
inline std::vector<std::string> decode_luma(int port, int width, int height, int frames, int timeout_ms = 60000,
                                            int silence_ms = 10000) {
  const std::string url =
      "udp://127.0.0.1:" + std::to_string(port) + "?timeout=" + std::to_string(int64_t{silence_ms} * 1000);
  std::string raw = run_output({"ffmpeg", "-v", "error", "-i", url, "-frames:v", std::to_string(frames), "-vsync",
                                "vfr", "-pix_fmt", "gray", "-f", "rawvideo", "-"},
                               timeout_ms);
  std::vector<std::string> out;
  const size_t fb = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t off = 0; fb > 0 && off + fb <= raw.size(); off += fb) out.push_back(raw.substr(off, fb));
  return out;
}

// Width and height of the first video stream of the MPEG-TS on `port`. A
// probe right after a start waits for the channel's first datagram (encoder
// open, first key frame): up to 20 s of silence, 60 s in all, on a loaded machine.
inline std::string probe_size(int port) {
  const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?timeout=20000000";
  return run_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                     "csv=p=0", url},
                    60000);
}

// A stream output record: MPEG-TS over UDP (protocol 0) to dest_ip:port with
// a TTL of 1; `mcast_loop` sends a multicast stream back to local members.
inline stream_params_t udp_stream_record(uint32_t dest_ip, int port, int protocol = 0, bool mcast_loop = false) {
  stream_params_t sp{};
  sp.dest_ip = dest_ip;
  sp.dest_port = static_cast<uint32_t>(port);
  sp.protocol = protocol;
  sp.ttl = 1;
  sp.mcast_loop = mcast_loop ? 1 : 0;
  return sp;
}

// Decoded frames' luma planes as one string (width*height bytes each) of
// ffmpeg reading `input` (input options and -i ...).
inline std::string decode_gray(const std::vector<std::string>& input, int frames, int timeout_ms = 30000) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  argv.insert(argv.end(), input.begin(), input.end());
  for (const char* a : {"-frames:v", "", "-vsync", "vfr", "-pix_fmt", "gray", "-f", "rawvideo", "-"})
    argv.push_back(*a ? std::string(a) : std::to_string(frames));
  return run_output(argv, timeout_ms);
}

// The test fixture of a live channel opened through the library: a fresh
// UNIT_ROOT, the library's entry table (every channel a previous test left is
// closed first) and, at the end, every channel closed and the frame memory
// removed. A derived fixture calls load_library() from its SetUp once its
// stand-ins (cameras, sound card) are in place.
class LiveChannelTest : public ::testing::Test {
 protected:
  void load_library() {
    std::string why;
    api_ = vexadvr_api(&why);
    ASSERT_NE(api_, nullptr) << why;
    api_->Term();
  }
  void TearDown() override {
    if (api_) api_->Term();
    framemem_remove();
  }

  // A live stream of `mux`; its id, or -1.
  int open_live(int mux) {
    stream_open_params_t p{VEXA_STREAM_LIVE, mux};
    int id = -1;
    EXPECT_EQ(api_->StreamOpen(&p, &id), 0);
    return id;
  }
  int start(int id, uint32_t stages) {
    return api_->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{stages}));
  }
  int stop(int id, uint32_t stages) {
    return api_->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(uintptr_t{stages}));
  }
  // The channel's active word (the stages running).
  uint32_t active(int id) {
    uint32_t a = 0;
    api_->Control(id, LIVE_CTRL_GET_ACTIVE, &a);
    return a;
  }
  // Waits up to `ms` until every bit of `bits` is set (on) or clear (!on).
  bool wait_active(int id, uint32_t bits, bool on, int ms) {
    return wait_until([&] { return on ? (active(id) & bits) == bits : (active(id) & bits) == 0; }, ms);
  }
  // The channel's counters after they satisfy `pred`, or as they are after `ms`.
  template <class Pred>
  monitor_info_t wait_counters(int id, Pred pred, int ms = 10000) {
    monitor_info_t m{};
    wait_until([&] {
      m = monitor_info_t{};
      return api_->Control(id, LIVE_CTRL_MONITOR_INFO, &m) == 0 && pred(m);
    }, ms, 50);
    return m;
  }

  TempRoot root_;
  const vexaapi_t* api_ = nullptr;
};

}  // namespace unit_test
