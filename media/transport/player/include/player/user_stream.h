// User stream: re-multiplexes the packets of an opened media input into an
// MPEG-TS byte stream on a thread of its own and hands the muxed bytes to the
// caller's write callback (on that thread).
//
// Lifetime: stream_open -> stream_puts ... -> stream_close (joins the thread,
// releases whatever is still queued).
#pragma once

#include <cstdint>

struct AVFormatContext;

// 0: real timing (time stamps follow the packets' own); other: paced timing
// (video only, one frame at 30 frames/s per packet).
typedef int stream_speed_mode_t;
enum : int { STREAM_SPEED_REAL = 0, STREAM_SPEED_PACED = 1 };

typedef void (*stream_write_cb_t)(void* ctx, unsigned char* data, int len);

// Handle (opaque). Carries input streams whose bit is set in stream_mask
// (bit i = stream i): video and data always, audio above 1000 Hz.
void* stream_open(AVFormatContext* input, stream_write_cb_t cb, void* ctx, uint32_t stream_mask);
// Queues a copy of the packet (an AVPacket*); 0, or -1 when it cannot be queued.
int stream_puts(void* handle, void* packet, stream_speed_mode_t mode);
// Queues raw bytes as one block; 0 or -1.
int stream_puts(void* handle, unsigned char* data, int len, stream_speed_mode_t mode);
void stream_close(void*& handle);

// Packets waiting for the muxing thread beyond this many are dropped.
constexpr int USER_STREAM_QUEUE_CAP = 1024;
