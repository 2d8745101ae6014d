// AI-event recording of a live channel (start bit 0x20, record protocol 2):
// the channel's encoded video flows into a cyclic event-memory recorder, and
// the AI plug-in's per-mux result callback saves an event for frames with
// detections.
#pragma once

#include <cstdint>
#include <vector>

#include "hailo_demo.h"

struct block_t;

// The plug-in's result callback during an AI-event recording (ctx: the
// recording's state). Saves an event only for a frame whose result list is
// not empty, and at most once per `post` seconds of record 0 (at least one
// second), so a busy scene gives back-to-back recordings, not one per frame.
void ai_event_callback(void* ctx, int mux, std::vector<yolo_res_t>& results, block_t*& frame);
