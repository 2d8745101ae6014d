// Input: one selector byte (bit 0: the 3300 form with its 4-byte address in
// front), then the datagram. Valid frames run through the command table with
// actions that only count; the reply is framed as the servers frame it.
#include "dizez/control.h"
#include "dizez/utils.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
int g_calls = 0;
bool rec_board_running() { return (++g_calls & 1) != 0; }
int rec_factory_default() { return ++g_calls, 0; }
void rec_mac_update(const char* text, int index) { g_calls += (int)std::strlen(text) + index; }
int rec_update_interface(int index) { return g_calls += index, 0; }
void rec_reboot() { ++g_calls; }
int rec_update_version() { return ++g_calls, -1; }
const dz::ctl_actions_t k_recording = {rec_board_running, rec_factory_default, rec_mac_update,
                                       rec_update_interface, rec_reboot, rec_update_version};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + (size_t)dz::CTL_MAX_DATAGRAM) return 0;
  const bool prefixed = data[0] & 1;
  const uint8_t* frame = data + 1;
  int len = (int)size - 1;
  if (prefixed) {
    if (len < dz::CTL_PREFIX) return 0;
    frame += dz::CTL_PREFIX;
    len -= dz::CTL_PREFIX;
  }
  // The server reads into a buffer of CTL_MAX_DATAGRAM; copy so reads past the
  // datagram show up.
  uint8_t* buf = new uint8_t[len > 0 ? len : 1];
  if (len > 0) std::memcpy(buf, frame, (size_t)len);
  if (!dz::wrong_msg(buf, len)) {
    uint8_t reply[dz::CTL_MAX_REPLY];
    const int n = dz::callFunc(buf, len, k_recording, reply);
    if (n >= 0 && n <= dz::CTL_MAX_REPLY) {
      uint8_t out[dz::CTL_HEADER + dz::CTL_MAX_REPLY];
      dz::ctl_frame(buf[1], reply, n, out);
    }
  }
  dz::set_update_state(0);
  delete[] buf;
  return 0;
}
