// Hostile command payloads on "tracker/cmd": the input is cut into frames by
// a leading length byte each (so one input can drive the state machine through
// several commands), each handed to the receiver as the MQTT client would, then
// an objects update is built from the resulting state. Checks: a frame that
// fails the header test changes nothing; the update's header and CRC hold.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tracking_link.h"

using namespace detrak;

namespace {
bool same(const TrackingState& a, const TrackingState& b) {
  return a.active == b.active && a.reserved == b.reserved && a.display_filter == b.display_filter &&
         std::memcmp(a.settings, b.settings, sizeof a.settings) == 0 && a.object_selected == b.object_selected &&
         a.selected_track_id == b.selected_track_id;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TrackingManager tm;
  TrackerMqttCommandReceiver rx(nullptr, &tm, "tracker/cmd");
  size_t at = 0;
  while (at < size) {
    const size_t len = std::min<size_t>(data[at], size - at - 1);
    // A copy of exactly the frame, so reading past it is caught.
    std::vector<uint8_t> frame(data + at + 1, data + at + 1 + len);
    at += 1 + len;
    const TrackingState before = tm.getState();
    const bool valid = TrackerMqttCommandReceiver::validateHeader(frame.data(), int(frame.size()));
    MqttMessage m{"tracker/cmd", frame.empty() ? nullptr : frame.data(), int(frame.size())};
    rx.handleMessage(&m);
    const TrackingState after = tm.getState();
    if (!valid && !same(before, after)) std::abort();
    if (after.object_selected && !after.active) std::abort();
  }
  const uint32_t ids[2] = {7, 70000};
  const uint32_t cls[2] = {1, 2};
  const float boxes[2][4] = {{10, 20, 300, 400}, {-5, -5, 700, 700}};
  const float scores[2] = {0.9f, 0.8f};
  int out = 0;
  uint8_t* f = tm.buildObjectsUpdateMsg(2, 1920, 1080, ids, cls, boxes, scores, 5.0f, &out);
  if (!f || out != TrackingManager::calcObjectsUpdateMsgSize(f[15])) std::abort();
  if (!TrackerMqttCommandReceiver::validateHeader(f, out)) std::abort();
  TrackingManager::freeObjectsUpdateMsg(f);
  return 0;
}
