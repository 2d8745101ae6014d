// The AI encode stage: frames of one channel go through the AI plug-in; the
// selected boxes are pasted onto a flat canvas and encoded (box image), the
// whole frame is scaled down and encoded on a schedule (background image),
// and both travel with the box list in one packet per frame (ai_packet.h),
// sent as UDP datagrams and optionally recorded to a ".ai" file.
//
// Lifetime: ai_encode_open -> (ai_cmd_update) -> start ... aiclose (which
// stops first). Five threads per stage (work, pack, write, read, send), all
// ended by clearing the one running flag and joined by their parent.
#pragma once

#include <cstdint>

#include "block.h"
#include "hailo_demo.h"
#include "vexa_control.h"
#include "vexa_records.h"

struct system_imp_t;

struct ai_encode_open_t {
  int32_t reserved;
  int32_t stream_id;    // live stream whose records the stage reads
  char dst_addr[32];    // dotted IPv4
  int32_t dst_port;
  char spare_text[64];
  int64_t spare[2];
  block_fifo_t* fifo_in;  // the channel's capture delivers here
};

struct ai_encode_setup_t {
  int32_t words[8];
};

struct ai_encode_status_t {
  int32_t zero;
  uint32_t sequence;
  block_fifo_t* fifo_in;
};

struct ai_encode_t {
  void* reserved;
  int (*setup)(ai_encode_t*, ai_encode_setup_t&);
  int (*start)(ai_encode_t*);
  int (*stop)(ai_encode_t*);
  int (*status)(ai_encode_t*, ai_encode_status_t&);
  int (*aiclose)(ai_encode_t*&);
  int (*is_running)(ai_encode_t*);
  int (*ai_cmd_update)(ai_encode_t*, ai_encode_params_t*);
  int (*ai_class_update)(ai_encode_t*, update_class_t*);
  int (*ai_cmd_stills)(ai_encode_t*, ai_encode_stills_params_t*);
  int (*ai_cmd_update_region_and_polygon)(ai_encode_t*, uint32_t);
  int (*set_debug)(ai_encode_t*, uint32_t);
  int (*update_hailo_params)(ai_encode_t*, updateHailoParams_t*);
  system_imp_t* p_sys;
};

// Null without an open record.
ai_encode_t* ai_encode_open(ai_encode_open_t* params);

// Counters of one stage (status and tests).
struct ai_encode_stats_t {
  uint32_t packets;          // packets queued for sending
  uint32_t packets_dropped;  // packets dropped because the send path was full or they could not fit
  uint32_t frames;           // frames returned by the plug-in
  uint64_t box_bytes;        // encoded box images
  uint64_t bg_bytes;         // encoded background images
  int32_t plugin_ready;      // 1 once the plug-in is bound for this stage
};
void ai_encode_get_stats(ai_encode_t* e, ai_encode_stats_t* out);

// Diagnostics (no channel path uses it): the file source. Plays the first
// video stream of the media file `path` into the stage's input FIFO, decoded
// by the video decoder, on the caller's thread: each packet waits until the
// decoder and the plug-in have taken the one before (50 ms without a
// plug-in), then at least 30 ms or one box-packet period. 0 at the end of
// the file; -1 without a stage or input FIFO, or when the file cannot be
// opened, has no video stream or cannot be decoded.
int ai_encode_file_source(ai_encode_t* e, const char* path);
