// The stages and services of libvexadvr.so. Each stage's source file defines
// its constant operations table under the name declared here; a listed stage
// whose code is not linked in fails the library's link. An id off the list
// is logged as not built when the channel is asked to start it.
#include "capture/capture.h"
#include "display/display.h"
#include "gige/gige_service.h"
#include "live_stage.h"
#include "player/player.h"
#include "raw_record/dma_ringbuf.h"
#include "record/index_repair.h"

extern const live_stage_ops_t live_stage_display_ops;
extern const live_stage_ops_t live_stage_vmd_ops;
extern const live_stage_ops_t live_stage_stream_ops;
extern const live_stage_ops_t live_stage_ai_encode_ops;
extern const live_stage_ops_t live_stage_stan_ops;
extern const live_stage_ops_t live_stage_snapshot_ops;
extern const live_stage_ops_t live_stage_record_ops;
extern const live_stage_ops_t live_stage_raw_record_ops;
extern const live_stage_ops_t live_stage_ai_event_record_ops;
extern const live_stage_ops_t live_stage_encrypt_record_ops;
extern const live_stage_ops_t live_stage_raw_recorder_ops;
extern const live_stage_ops_t live_stage_hailo_ops;
extern const live_stage_ops_t live_stage_capture_ops;
extern const live_stage_ops_t live_stage_net_camera_ops;
extern const live_stage_ops_t live_stage_encoder_ops;
extern const live_stage_ops_t live_stage_audio_capture_ops;
extern const live_stage_ops_t live_stage_audio_encoder_ops;
extern const live_stage_ops_t live_stage_data_encoder_ops;
extern const live_stage_ops_t live_stage_panorama_ops;
extern const live_stage_ops_t live_stage_varnok_ops;
extern const live_stage_ops_t live_stage_overlay_ops;
extern const live_stage_ops_t live_stage_pip_ops;
extern const live_stage_ops_t live_stage_gige_camera_ops;
extern const live_stage_ops_t live_stage_gige_sim_ops;

namespace {

struct listed_stage_t {
  live_stage_id id;
  const live_stage_ops_t* ops;
};

constexpr listed_stage_t kStages[] = {
    {LIVE_STAGE_DISPLAY, &live_stage_display_ops},                  // display/display_stage.cpp
    {LIVE_STAGE_VMD, &live_stage_vmd_ops},                          // vmd/vmd_stage.cpp
    {LIVE_STAGE_STREAM, &live_stage_stream_ops},                    // video_path/video_path.cpp
    {LIVE_STAGE_AI_ENCODE, &live_stage_ai_encode_ops},              // ai_encode/ai_encode_stage.cpp
    {LIVE_STAGE_STAN, &live_stage_stan_ops},                        // video_path/stan_stage.cpp
    {LIVE_STAGE_SNAPSHOT, &live_stage_snapshot_ops},                // record/snapshot_stage.cpp
    {LIVE_STAGE_RECORD, &live_stage_record_ops},                    // record/record_stage.cpp
    {LIVE_STAGE_RAW_RECORD, &live_stage_raw_record_ops},            // raw_record/raw_record_stage.cpp
    {LIVE_STAGE_AI_EVENT_RECORD, &live_stage_ai_event_record_ops},  // ai_bind/ai_event_record.cpp
    {LIVE_STAGE_ENCRYPT_RECORD, &live_stage_encrypt_record_ops},    // record/record_stage.cpp
    {LIVE_STAGE_RAW_RECORDER, &live_stage_raw_recorder_ops},        // raw_record/raw_record_stage.cpp
    {LIVE_STAGE_HAILO, &live_stage_hailo_ops},                      // ai_bind/hailo_bind.cpp
    {LIVE_STAGE_CAPTURE, &live_stage_capture_ops},                  // capture/capture_stage.cpp
    {LIVE_STAGE_NET_CAMERA, &live_stage_net_camera_ops},            // video_path/net_camera.cpp
    {LIVE_STAGE_ENCODER, &live_stage_encoder_ops},                  // encoder/encoder_stage.cpp
    {LIVE_STAGE_AUDIO_CAPTURE, &live_stage_audio_capture_ops},      // audio/audio_path.cpp
    {LIVE_STAGE_AUDIO_ENCODER, &live_stage_audio_encoder_ops},      // audio/audio_path.cpp
    {LIVE_STAGE_DATA_ENCODER, &live_stage_data_encoder_ops},        // data_enc/data_stage.cpp
    {LIVE_STAGE_PANORAMA, &live_stage_panorama_ops},                // panorama/panorama_stage.cpp
    {LIVE_STAGE_VARNOK, &live_stage_varnok_ops},                    // varnok/varnok_stage.cpp
    {LIVE_STAGE_OVERLAY, &live_stage_overlay_ops},                  // overlay/overlay_stage.cpp
    {LIVE_STAGE_PIP, &live_stage_pip_ops},                          // pip/pip_stage.cpp
    {LIVE_STAGE_GIGE_CAMERA, &live_stage_gige_camera_ops},          // gige/gige_stage.cpp
    {LIVE_STAGE_GIGE_SIM, &live_stage_gige_sim_ops},                // gige_sim/gige_sim_stage.cpp
};

constexpr vexa_services_t kServices = {
    .demuxer_open = demuxer_open,
    .start_vcapture_info_task = start_vcapture_info_task,
    .stop_vcapture_info_task = stop_vcapture_info_task,
    .enable_cap_device = enable_cap_device,
    .capture_get_sensor_info = capture_get_sensor_info,
    .capture_get_sensor_count = capture_get_sensor_count,
    .gige_camera_info = gige_service_camera_info,
    .gige_acquire = gige_service_acquire,
    .disp_get_display_list = display_list_service,
    .disp_set_display_index = disp_set_display_index,
    .make_index_file_from_ts = make_index_file_from_ts,
    .make_index_fix_enable = make_index_fix_enable,
    .dma_ringbuff_get_copy_busy = dma_ringbuff_get_copy_busy,
};

// Built at compile time: an id listed twice does not compile.
consteval live_stage_list_t build_list() {
  live_stage_list_t l{};
  for (const listed_stage_t& s : kStages) {
    if (s.id < 0 || s.id >= LIVE_STAGE_COUNT || l.stages[s.id] != nullptr) throw "stage id listed twice or out of range";
    l.stages[s.id] = s.ops;
  }
  l.services = kServices;
  return l;
}

}  // namespace

constinit const live_stage_list_t live_stage_list = build_list();
