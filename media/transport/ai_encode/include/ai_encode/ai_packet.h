// Packets of the AI encode stage (also the record format of its ".ai" file):
// a 21-byte header, then the box list, the box image record and the
// background image record, each only when present. Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aienc {

constexpr uint8_t kSync = 0xA5;            // bytes 0 and 1
constexpr size_t kHeaderBytes = 21;
constexpr size_t kBoxEntryBytes = 14;
constexpr size_t kImageHeadBytes = 10;
// Header fields (byte offsets).
constexpr size_t kOffHeaderCrc = 2, kOffPayloadCrc = 3, kOffSeq = 4, kOffLength = 5, kOffWidth = 9, kOffHeight = 11,
                 kOffFlags = 13, kOffTrackFps = 14, kOffBoxesCleared = 15, kOffBgHeld = 16, kOffMs = 17;
// Content flags (byte 13).
constexpr uint8_t kFlagBoxList = 0x01, kFlagBoxImage = 0x02, kFlagBackground = 0x04, kFlagStill = 0x08;
// Content mask of the stage: bit 0 box list allowed, bit 1 box image allowed,
// bit 2 background images being sent.
constexpr uint32_t kMaskBoxList = 0x1, kMaskBoxImage = 0x2, kMaskBackground = 0x4;

constexpr size_t kPacketBufferBytes = 5242880;
constexpr int kCanvasW = 1920, kCanvasH = 1080;
constexpr size_t kCanvasBytes = size_t(kCanvasW) * kCanvasH * 2;
constexpr uint8_t kCanvasFill = 0x55;
constexpr unsigned kRingBytes = 4194304;
constexpr int kChunkBytes = 65280;
constexpr int kBlockWriterUnit = 65536;

// The module's CRC-8: start 0, crc = T[crc ^ byte], no final XOR.
uint8_t crc8(const uint8_t* data, size_t len, uint8_t crc = 0);
extern const uint8_t crc8_table[256];

void put_u16(uint8_t* p, uint32_t v);
void put_u32(uint8_t* p, uint32_t v);

// Writes the total length, the milliseconds, the payload check and last the
// header check (computed with byte 2 zero and byte 3 set) of a whole packet.
void finish_packet(uint8_t* pkt, uint32_t total_len, uint32_t ms);

// One entry of the box list.
void put_box_entry(uint8_t* p, int class_id, int index, int x, int y, int w, int h, int drawn_w, int drawn_h);
// The 10-byte head of an image record for `len` data bytes that follow it.
void put_image_head(uint8_t* p, const uint8_t* data, uint32_t len, uint8_t key, int w, int h);

// Rate gate: `deadline` in monotonic milliseconds; period 0 is always due.
bool rate_gate_due(uint32_t now, uint32_t& deadline, uint32_t period);

// Background size for a quality in percent: width a multiple of 16, height
// of 8, rounded half away from zero.
void background_size(int frame_w, int frame_h, int quality, int& w, int& h);

// Chunk size of the jitter buffer for a background mode; `current` when the
// mode or the values give none.
int jitter_chunk_size(int mode, int bg_kbps, int bg_fps, int fg_kbps, int fg_fps, int current);

// Background schedule of one packed frame. mode: 0 periodic (a pause of
// pause_ms with the last background held, then a window of window_ms with
// backgrounds), 1 always, 2 off and held, 3 off; other modes change nothing.
// `on` is the background state (content-mask bit 2); returns byte 16.
struct bg_schedule_t {
  uint32_t window_start = 0;
  bool started = false;
};
uint8_t background_schedule(int mode, uint32_t now, int pause_ms, int window_ms, bg_schedule_t& s, bool& on);

}  // namespace aienc
