// How a pipeline stage plugs into the live channel and how the library's
// process-wide services plug into the entry table.
//
// The channel never names a stage function. A stage defines one constant
// live_stage_ops_t under its own name, and the program's stage list names it
// against its id (for libvexadvr.so: media/core/src/live_stage_list.cpp):
//
//   extern const live_stage_ops_t live_stage_display_ops = {"display", start_display, stop_display, nullptr, nullptr};
//
// A stage keeps its per-channel handle in live_stage_state(ch, id): the slot
// is non-null exactly while the stage exists on that channel. An id that is
// not on the list fails to start; the channel logs it ("not built") and its
// active bit stays clear.
#pragma once

#include <cstdint>
#include <string>

#include "hailo_demo.h"
#include "vexa_control.h"

class liveimp;
struct block_fifo_t;

enum live_stage_id : int {
  LIVE_STAGE_DISPLAY = 0,     // start bit 0x8
  LIVE_STAGE_VMD,             // start bit 0x4000; control 125
  LIVE_STAGE_STREAM,          // start bit 0x10, protocols other than 6, 8, 9 (arg: tmp_flags)
  LIVE_STAGE_GIGE_SIM,        // start bit 0x10, protocol 8; stopped with every stream stop; control 143 (0)
  LIVE_STAGE_AI_ENCODE,       // start bit 0x10, protocol 9 (arg 1); controls 145-150
  LIVE_STAGE_STAN,            // start bit 0x10, protocol 6
  LIVE_STAGE_SNAPSHOT,        // start bit 0x1000
  LIVE_STAGE_RECORD,          // start bit 0x20, protocol 0 (arg: tmp_flags)
  LIVE_STAGE_RAW_RECORD,      // start bit 0x20, protocol 1
  LIVE_STAGE_AI_EVENT_RECORD, // start bit 0x20, protocol 2 (arg: tmp_flags)
  LIVE_STAGE_ENCRYPT_RECORD,  // controls 153, 154
  LIVE_STAGE_RAW_RECORDER,    // controls 132-134, 139-142; counters
  LIVE_STAGE_HAILO,           // AI plug-in binding; LIVE_REQ_AI_PARAMS
  LIVE_STAGE_CAPTURE,         // capture element; LIVE_REQ_CAPTURE_*; counters
  LIVE_STAGE_NET_CAMERA,      // network camera input; LIVE_REQ_NET_CAMERA_ACTIVE; counters
  LIVE_STAGE_ENCODER,         // hardware encoder; LIVE_REQ_ENCODER_BITRATE; counters
  LIVE_STAGE_AUDIO_CAPTURE,   // counters
  LIVE_STAGE_AUDIO_ENCODER,   // counters
  LIVE_STAGE_DATA_ENCODER,    // counters
  LIVE_STAGE_PANORAMA,        // control 152
  LIVE_STAGE_VARNOK,          // controls 155, 156
  LIVE_STAGE_OVERLAY,
  LIVE_STAGE_PIP,
  LIVE_STAGE_GIGE_CAMERA,     // GigE camera input (capture type 3); control 143 with 0 stops it
  LIVE_STAGE_COUNT
};

// Requests the channel itself sends to a stage's control operation
// (public control codes are 101..156; these never collide).
enum : int {
  LIVE_REQ_COUNTERS = 1000,          // arg: monitor_counter_t*; fill the stage's three counters
  LIVE_REQ_CAPTURE_FAST_PARAMS,      // arg: live_fast_params_t*; result passed back
  LIVE_REQ_CAPTURE_VIRTUAL_FRAME,    // arg: live_virtual_frame_t*
  LIVE_REQ_ENCODER_BITRATE,          // arg: int* (kbit/s)
  LIVE_REQ_NET_CAMERA_ACTIVE,        // arg: null; result: activity (0 / 1)
  LIVE_REQ_AI_PARAMS,                // arg: live_ai_params_t*
  // --- ai_bind ---
  LIVE_REQ_AI_CONNECT,               // arg: block_fifo_t** capture's output; the plug-in takes it and
                                     // the plug-in's input FIFO comes back in its place
  // --- GigE camera source ---
  LIVE_REQ_GIGE_CONNECT,             // arg: live_gige_connect_t*; one consumer's use of the camera
  LIVE_REQ_GIGE_DISCONNECT,          // arg: block_fifo_t* (null: the latest); gives that use back
};

// One consumer of a channel's GigE camera (record 5's camera index).
struct live_gige_connect_t {
  block_fifo_t* out;
  int camera;
};

struct live_fast_params_t {
  int flags;        // bit 0 frame interval, bit 1 size
  int interval_ms;
  int width;
  int height;
};

struct live_virtual_frame_t {
  uint32_t word16;
  uint32_t word20;
  const char* text;
};

struct live_ai_params_t {
  const updateHailoParams_t* hailo;  // as the board sent it
  updateParams_t* params;            // converted form for the plug-in
  int mux;
};

// Control 132: the event handed to the raw recorder.
struct live_raw_event_t {
  int event_id;
  const char* dir;
  int frame_count;
};

// Control 142: the raw recorder's copy status as the recorder reports it.
struct live_raw_copy_status_t {
  int32_t words[2];
  char path[256];
};

// What the GigE camera service reports for one camera.
struct live_gige_info_t {
  std::string name;
  int pixel_format;
  int width;
  int height;
  int status;
};

struct live_stage_ops_t {
  const char* name;
  // Starts the stage on the channel; 0 or -1. Runs under the global
  // start/stop mutex. The stage sets its own active bit when it runs.
  int (*start)(liveimp* ch, unsigned arg);
  // Stops the stage (may be called when it does not run).
  int (*stop)(liveimp* ch);
  // Stage-owned control codes and LIVE_REQ_* requests.
  int (*control)(liveimp* ch, int code, void* arg);
  // Frees the stage's per-channel state when the channel is destroyed.
  void (*destroy)(liveimp* ch);
};

// The stage of an id (as listed, unless replaced) or null.
const live_stage_ops_t* live_stage(live_stage_id id);
// Replaces the stage of an id in this process (tests put stand-ins in);
// null leaves the id without a stage.
void live_register_stage(live_stage_id id, const live_stage_ops_t* ops);

// A stage task that refers to the channel after its start returned holds
// the channel: the channel's destruction waits until every hold is released.
void live_task_hold(liveimp* ch);
void live_task_release(liveimp* ch);

// Process-wide services reached by the entry table and the queries, as the
// program's stage list names them; a null member means the service is not
// built.
struct vexa_services_t {
  // Player (StreamOpen type 1).
  int (*demuxer_open)(int id, int index);
  // Capture-device watch.
  int (*start_vcapture_info_task)();
  void (*stop_vcapture_info_task)();
  int (*enable_cap_device)(int device, int enable);
  int (*capture_get_sensor_info)(int index, sensor_info_t& info);
  int (*capture_get_sensor_count)(int& count);
  // GigE camera service (null while the service is not acquired):
  // 0 and the camera's description, or -1. gige_acquire: Control 143 != 0.
  int (*gige_camera_info)(int index, live_gige_info_t& info);
  void (*gige_acquire)();
  // Display output.
  int (*disp_get_display_list)(char*** names, int* count);  // malloc'ed texts; <0 on failure
  void (*disp_set_display_index)(int index);
  // Recording index.
  int (*make_index_file_from_ts)(const char* ts_path);
  void (*make_index_fix_enable)(int enable);
  // Raw recordings.
  int (*dma_ringbuff_get_copy_busy)();
};

// The services in use: the listed ones until something is replaced (tests).
vexa_services_t& vexa_services();

// The stages and services a program is built with: one constant list per
// program, read by the channel on first use. libvexadvr.so links
// media/core/src/live_stage_list.cpp, where a listed stage whose code is
// missing fails the link; a program that links the channel without the
// library's stages (the core's own tests) links an empty list.
struct live_stage_list_t {
  const live_stage_ops_t* stages[LIVE_STAGE_COUNT];
  vexa_services_t services;
};
extern const live_stage_list_t live_stage_list;

// --- ai encode ---
// Set while the AI encode stage (stream protocol 9) starts capture: the
// channel's own plug-in binding then stays off, the stage binds the plug-in
// itself. One switch per library copy.
#include <atomic>
inline std::atomic<int>& live_disable_hailo() {
  static std::atomic<int> disabled{0};
  return disabled;
}
