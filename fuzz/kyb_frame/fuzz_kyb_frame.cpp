// Byte 0 picks the path. Even: the rest is one KYB datagram (with byte 0 bit
// 1 set its CRC is made right, so the dispatch behind the check is reached;
// a power-up opcode is turned into an unknown one, which must do nothing, so
// no worker thread starts). Odd: the rest is an overlay command, saved and
// drawn into a 64 x 48 RGBA frame for both outputs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kyb_control.h"

namespace {
KYBControl* control() {
  static KYBControl* k = new KYBControl(nullptr);  // the receiver is never started
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  KYBControl* k = control();
  const uint8_t sel = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  if (d.size() > KYB_RX_BUF) d.resize(KYB_RX_BUF);
  if ((sel & 1) == 0) {
    if (d.size() >= 3 && d[2] == KYB_OP_POWER_UP) d[2] = 0x30;
    if ((sel & 2) && d.size() >= 2) {
      const uint16_t crc = CalcCrc16kyb(d.data(), d.size() - 2);
      d[d.size() - 2] = static_cast<uint8_t>(crc >> 8);
      d[d.size() - 1] = static_cast<uint8_t>(crc);
    }
    std::vector<uint8_t> copy = d;
    const int ok = k->isMsgValid(copy.data(), static_cast<int>(copy.size()));
    if (ok) {
      uint16_t len;
      std::memcpy(&len, copy.data() + 3, 2);
      if (len < KYB_MIN_FRAME || len > copy.size()) std::abort();
    }
    if (d.size() < KYB_MIN_FRAME && ok) std::abort();
    k->handle_datagram(d.data(), static_cast<int>(d.size()), 0x7F000001u, 40000);
    if (k->powered()) std::abort();
    return 0;
  }
  KYBOverlay* ov = k->overlay();
  ov->saveLastOverlayCommand(d.data(), static_cast<int>(d.size()));
  const size_t n = ov->objects().size();
  if (n > 1 + (d.empty() ? 0 : (d.size() - 1) / sizeof(overlay_object_t))) std::abort();
  static std::vector<uint8_t> frame(64 * 48 * 4);
  ov->drawOverlay(1, frame.data(), 64, 48);
  ov->drawOverlay(2, frame.data(), 64, 48);
  return 0;
}
