// qbrx_sandbox_setup: links the mount table of a local run under UNIT_ROOT
// and writes its main configuration through the configuration model. Mux 0 takes a simulated
// 1280x720 camera, runs the AI model of run.sh's catalogue and is served by the RTSP server on demand; mux 1 streams
// MPEG-TS over UDP to 127.0.0.1:5000 from start-up; discovery answers requests
// only. An existing main file is
// left as it is (the user's configuration).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "unit_paths.h"

namespace {

constexpr int kCameraMux0 = 8;   // sensor 2: the simulated camera /dev/video5
constexpr int kCameraMux1 = 9;   // sensor 3: the simulated camera /dev/video7
constexpr int kProtocolRtsp = 3;
constexpr int kProtocolUdpTs = 1;
constexpr int kAutoStream = 1;   // auto_activ bit 0: stream at start-up
constexpr int kCodecH264 = 1;

template <class T>
T* rec(qbxr_cfg& cfg, int slot) {
  T* r = cfg.at<T>(slot);
  if (!r) {
    std::fprintf(stderr, "qbrx_sandbox_setup: configuration slot %d missing\n", slot);
    std::exit(1);
  }
  return r;
}

}  // namespace

int main() {
  if (unit_root().empty()) {
    std::fprintf(stderr, "qbrx_sandbox_setup: UNIT_ROOT is not set\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(unit_path("/management"), ec);
  // The mount table, as on the board: the storage code's media list reads it
  // (the machine's own mounts outside the sandbox never reach the list).
  const std::string mtab = unit_path("/etc/mtab");
  if (!std::filesystem::exists(std::filesystem::symlink_status(mtab, ec))) {
    std::filesystem::create_directories(unit_path("/etc"), ec);
    std::filesystem::create_symlink("/proc/self/mounts", mtab, ec);
    if (ec) {
      std::fprintf(stderr, "qbrx_sandbox_setup: cannot link %s: %s\n", mtab.c_str(), ec.message().c_str());
      return 1;
    }
  }
  if (std::filesystem::exists(unit_path("/management/cfg.txt"))) {
    std::printf("qbrx_sandbox_setup: keeping the configuration under %s/management\n", unit_root().c_str());
    return 0;
  }
  qbxr_cfg cfg;
  cfg.read_cfg();
  for (int m = 0; m < 8; ++m) {
    auto* ch = rec<streaming_channel>(cfg, SLOT_streaming_channel + m);
    ch->video_uuid = -1;
    ch->audio_src = -1;
    ch->data_src = -1;
    ch->auto_activ = 0;
    ch->start_mode = 0;
  }
  for (int m = 0; m < 8; ++m) rec<video_extended_codec>(cfg, SLOT_video_extended_codec + m)->codec = kCodecH264;
  auto* ch0 = rec<streaming_channel>(cfg, SLOT_streaming_channel + 0);
  ch0->video_uuid = kCameraMux0;
  ch0->protocol = kProtocolRtsp;
  auto* ch1 = rec<streaming_channel>(cfg, SLOT_streaming_channel + 1);
  ch1->video_uuid = kCameraMux1;
  ch1->protocol = kProtocolUdpTs;
  ch1->ip = "127.0.0.1";
  ch1->port = 5000;
  ch1->ttl = 1;
  ch1->auto_activ = kAutoStream;
  // AI on mux 0: model 0 of the catalogue run.sh writes (faces), boxes above
  // a score of 0.5 drawn into the picture.
  auto* ai0 = rec<ai_mux_params>(cfg, SLOT_ai_mux_params + 0);
  ai0->enable = 1;
  ai0->ai_model = 0;
  ai0->level = 5;
  ai0->draw_rec = 1;
  auto* rtsp = rec<rtsp_setup>(cfg, SLOT_rtsp_setup);
  rtsp->mode = 1;
  rtsp->RTSP_port = 554;
  rtsp->RTMP_port = 556;
  rtsp->need_auth = 0;
  // Discovery answers requests only: nothing is broadcast unasked on the
  // machine's own interfaces.
  auto* discovery = dynamic_cast<discovery_boards_mode_cfg*>(cfg.discovery_mode);
  if (!discovery) {
    std::fprintf(stderr, "qbrx_sandbox_setup: discovery mode record missing\n");
    return 1;
  }
  discovery->mode = 0;
  // Write() stores one record into the main file.
  int rc = rtsp->Write();
  rc |= discovery->Write();
  rc |= ai0->Write();
  for (int m = 0; m < 8; ++m) {
    rc |= rec<streaming_channel>(cfg, SLOT_streaming_channel + m)->Write();
    rc |= rec<video_extended_codec>(cfg, SLOT_video_extended_codec + m)->Write();
  }
  if (rc != 0) {
    std::fprintf(stderr, "qbrx_sandbox_setup: cannot write %s\n", cfg.file_path);
    return 1;
  }
  std::printf("qbrx_sandbox_setup: wrote %s\n", unit_path(cfg.file_path).c_str());
  return 0;
}
