// A live channel opened through the built libvexadvr.so, as the board program
// drives it, and what the tests of its video sources read back: decoded
// frames of its MPEG-TS output, thread and frame-memory counts.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cmd_runner.h"
#include "framemem.h"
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

// libvexadvr.so of the build tree of the running test program (a program of
// tests/media/<area>/).
inline std::string vexadvr_path() {
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../../../media/core/libvexadvr.so";
}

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

// Standard output of a command (stderr discarded).
inline std::string run_output(const std::vector<std::string>& argv, int timeout_ms) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  o.timeout_ms = timeout_ms;
  cmdr_run(argv, o);
  return out;
}

// The luma planes of `frames` decoded frames of width x height from an
// MPEG-TS over UDP on `port`; fewer when the stream did not deliver them.
inline std::vector<std::string> decode_luma(int port, int width, int height, int frames, int timeout_ms = 30000) {
  const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?timeout=5000000";
  std::string raw = run_output({"ffmpeg", "-v", "error", "-i", url, "-frames:v", std::to_string(frames), "-vsync",
                                "vfr", "-pix_fmt", "gray", "-f", "rawvideo", "-"},
                               timeout_ms);
  std::vector<std::string> out;
  const size_t fb = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t off = 0; fb > 0 && off + fb <= raw.size(); off += fb) out.push_back(raw.substr(off, fb));
  return out;
}

// Width and height of the first video stream of the MPEG-TS on `port`.
inline std::string probe_size(int port) {
  const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?timeout=5000000";
  return run_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                     "csv=p=0", url},
                    20000);
}

}  // namespace unit_test
