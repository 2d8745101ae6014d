// Packet fields, the module's CRC-8 and the pacing arithmetic.
#include "ai_encode/ai_packet.h"

#include <cmath>

namespace aienc {

namespace {
constexpr uint8_t kTail[96] = {
    0xF0, 0xF7, 0xFE, 0xF9, 0xEC, 0xEB, 0xE2, 0xE5, 0x88, 0x8F, 0x86, 0x81, 0x94, 0x93, 0x9A, 0x9D,
    0xA8, 0xAF, 0xA6, 0xA1, 0xB4, 0xB3, 0xBA, 0xBD, 0x78, 0x7F, 0x76, 0x71, 0x64, 0x63, 0x6A, 0x6D,
    0x58, 0x5F, 0x56, 0x51, 0x44, 0x43, 0x4A, 0x4D, 0x30, 0x37, 0x3E, 0x39, 0x2C, 0x2B, 0x22, 0x25,
    0x10, 0x17, 0x1E, 0x19, 0x0C, 0x0B, 0x02, 0x05, 0x60, 0x67, 0x6E, 0x69, 0x7C, 0x7B, 0x72, 0x75,
    0x48, 0x4F, 0x46, 0x41, 0x54, 0x53, 0x5A, 0x5D, 0xE0, 0xE7, 0xEE, 0xE9, 0xFC, 0xFB, 0xF2, 0xF5,
    0xD8, 0xDF, 0xD6, 0xD1, 0xC4, 0xC3, 0xCA, 0xCD, 0x90, 0x97, 0x9E, 0x99, 0x8C, 0x8B, 0x82, 0x85,
};

// Entries 0..159 are the MSB-first table of polynomial 0x07; the rest is the
// module's own.
struct table_maker {
  uint8_t t[256];
  constexpr table_maker() : t{} {
    for (int i = 0; i < 160; ++i) {
      uint8_t c = static_cast<uint8_t>(i);
      for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
      t[i] = c;
    }
    for (int i = 160; i < 256; ++i) t[i] = kTail[i - 160];
  }
};
constexpr table_maker kTable{};
}  // namespace

const uint8_t crc8_table[256] = {
#define R16(b) kTable.t[b], kTable.t[b + 1], kTable.t[b + 2], kTable.t[b + 3], kTable.t[b + 4], kTable.t[b + 5], \
               kTable.t[b + 6], kTable.t[b + 7], kTable.t[b + 8], kTable.t[b + 9], kTable.t[b + 10],           \
               kTable.t[b + 11], kTable.t[b + 12], kTable.t[b + 13], kTable.t[b + 14], kTable.t[b + 15]
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
};

uint8_t crc8(const uint8_t* data, size_t len, uint8_t crc) {
  for (size_t i = 0; i < len; ++i) crc = crc8_table[crc ^ data[i]];
  return crc;
}

void put_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, v);
  put_u16(p + 2, v >> 16);
}

void finish_packet(uint8_t* pkt, uint32_t total_len, uint32_t ms) {
  put_u32(pkt + kOffLength, total_len);
  put_u32(pkt + kOffMs, ms);
  pkt[kOffPayloadCrc] = crc8(pkt + kHeaderBytes, total_len - kHeaderBytes);
  pkt[kOffHeaderCrc] = 0;
  pkt[kOffHeaderCrc] = crc8(pkt, kHeaderBytes);
}

void put_box_entry(uint8_t* p, int class_id, int index, int x, int y, int w, int h, int drawn_w, int drawn_h) {
  p[0] = static_cast<uint8_t>(class_id);
  p[1] = static_cast<uint8_t>(index);
  put_u16(p + 2, static_cast<uint32_t>(x));
  put_u16(p + 4, static_cast<uint32_t>(y));
  put_u16(p + 6, static_cast<uint32_t>(w));
  put_u16(p + 8, static_cast<uint32_t>(h));
  put_u16(p + 10, static_cast<uint32_t>(drawn_w));
  put_u16(p + 12, static_cast<uint32_t>(drawn_h));
}

void put_image_head(uint8_t* p, const uint8_t* data, uint32_t len, uint8_t key, int w, int h) {
  p[0] = crc8(data, len);
  p[1] = key;
  put_u16(p + 2, static_cast<uint32_t>(w));
  put_u16(p + 4, static_cast<uint32_t>(h));
  put_u32(p + 6, len);
}

bool rate_gate_due(uint32_t now, uint32_t& deadline, uint32_t period) {
  if (period == 0) return true;
  const int32_t ahead = static_cast<int32_t>(deadline - now);
  // A deadline more than a second behind means the frames come slower than
  // the gate's window: pulled to now, this frame is due (judged against the
  // pulled deadline no frame ever would be, and a stream slower than one
  // frame a second would pass none). One ahead is pulled to now, not due.
  if (ahead < -1000) {
    deadline = now + period;
    return true;
  }
  if (ahead > 1000) deadline = now;
  if (static_cast<int32_t>(now - 5 - deadline) >= 0) {
    deadline += period;
    return true;
  }
  return false;
}

void background_size(int frame_w, int frame_h, int quality, int& w, int& h) {
  const double q = quality / 100.0;
  w = static_cast<int>(std::round(frame_w * q / 16.0)) * 16;
  h = static_cast<int>(std::round(frame_h * q / 8.0)) * 8;
}

int jitter_chunk_size(int mode, int bg_kbps, int bg_fps, int fg_kbps, int fg_fps, int current) {
  // Rates come from the board's settings: a rate of -1 or less gives no size.
  const double box = fg_fps + 1 > 0 ? static_cast<double>(int64_t(fg_kbps) * 125 / (fg_fps + 1)) * 1.5 : 0;
  const int64_t bg = bg_fps + 1 > 0 ? int64_t(bg_kbps) * 125 / (bg_fps + 1) + 22 : 0;
  const bool box_ok = box > 0 && box < kChunkBytes;
  const bool bg_ok = bg > 0 && bg <= kChunkBytes - 1;
  switch (mode) {
    case 0:
    case 3:
      if (fg_kbps < bg_kbps) return box_ok ? static_cast<int>(box) : current;
      return bg_ok ? static_cast<int>(bg) : current;
    case 1: return bg_ok ? static_cast<int>(bg) : current;
    case 2: return box_ok ? static_cast<int>(box) : current;
    default: return current;
  }
}

uint8_t background_schedule(int mode, uint32_t now, int pause_ms, int window_ms, bg_schedule_t& s, bool& on) {
  switch (mode) {
    case 2: on = false; return 1;
    case 3: on = false; return 0;
    case 1: on = true; return 0;
    case 0: {
      if (!s.started) {
        s.window_start = now - static_cast<uint32_t>(pause_ms);
        s.started = true;
      }
      const int64_t since = static_cast<int32_t>(now - s.window_start);
      if (since <= pause_ms) {
        on = false;
        return 1;
      }
      if (since <= int64_t(pause_ms) + window_ms) {
        on = true;
        return 0;
      }
      on = false;
      s.window_start = now;
      return 0;
    }
    default: return 0;
  }
}

}  // namespace aienc
