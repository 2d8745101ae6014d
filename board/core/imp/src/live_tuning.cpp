// Live tuning of a running mux: on-the-fly encoder changes and the radio
// quality tables, motion settings and the two motion callbacks, virtual
// frame, detection-algorithm, panorama and AI commands, and the overlay
// layout the live start sends.
//
// The motion callbacks run on the media library's threads: they only queue
// requests (each takes auto_task_sem for a moment) and read the library's
// state without holding any lock of this object.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ai_encode_cfg.h"
#include "cfg_side_records.h"
#include "imp_internal.h"
#include "live_tuning.h"
#include "qbrx_imp.h"

using imp::api;
using imp::rec;

namespace {

// These functions turn configuration records and caller parameters into commands for the media
// library. The usual path is the same: look up the mux's open stream, fill a zeroed parameter
// block from the record, and send it with a control code, while a mux without a stream is left
// alone. The motion callbacks come the other way, from library events to starting, stopping or
// marking a stream, recording or display. A mutex guards the last encoder setting, the list of
// re-record tasks and the overlay arrays, which have to outlive their use by the library.
bool mux_ok(int mux) { return mux >= 0 && mux < QBRX_MUX_COUNT; }

// The open live stream of a mux, 0 when there is none (or no library).
int open_stream(int mux) { return (mux_ok(mux) && api()) ? m_mux[mux].load() : 0; }

// Sends one command to the open stream and returns 0 both when there is no stream and when the
// library refuses it. Callers that need the library's own answer call Control themselves, as
// set_record_event does. With no stream, arg is not touched, so a "get" leaves the caller's
// structure as it was.
int control(int mux, int code, void* arg) {
  const int id = open_stream(mux);
  if (id == 0) return 0;
  api()->Control(id, code, arg);
  return 0;
}

// Motion events of the library's motion stage.
constexpr int VMD_EVENT_START = 1;
constexpr int VMD_EVENT_END = 2;
// auto_activ bits of a channel.
constexpr int AUTO_STREAM = 1, AUTO_RECORD = 2, AUTO_DISPLAY = 4;
// Re-record wait after a motion end in cycle mode.
constexpr int RERECORD_CHECKS = 20;
// Together with the 20 checks this bounds the wait for the old recording to about 2 seconds.
constexpr int RERECORD_STEP_MS = 100;

// Font scale of an overlay item by size code and picture width (-1: keep the previous one).
double overlay_scale(int font_size, int width) {
  // Rows are the size codes 0 to 2 and columns the width steps. Size 1 at width 1280 falls in the
  // third step and gives 0.8, while 1281 already moves to the fourth and gives 0.9.
  static const double k_scale[3][4] = {{0.2, 0.4, 0.6, 0.7}, {0.4, 0.6, 0.8, 0.9}, {0.6, 0.8, 1.0, 1.2}};
  if (font_size < 0 || font_size > 2) return -1.0;
  const int step = width <= 320 ? 0 : width <= 720 ? 1 : width <= 1280 ? 2 : 3;
  return k_scale[font_size][step];
}

// Whether the recording of a mux accepts event marks (status word 88 of Control 108).
bool record_accepts_events(int mux) {
  const int id = open_stream(mux);
  if (id == 0) return false;
  record_info_t ri{};
  if (api()->Control(id, LIVE_CTRL_RECORD_INFO, &ri) != 0) return false;
  return ri.accepting_events != 0;
}

// Allocated by the motion callback and owned by the task once that has been created, so the task
// deletes it. The run pointer refers to a member of the object behind me, so that object must stay
// alive until join_rerecord_tasks has returned.
struct rerecord_arg_t {
  qbrx_imp* me;
  int mux;
  std::atomic<int>* run;
};

}  // namespace

// ---------------------------------------------------------------------------
// Plain helpers

void dyn_enc_size(int width, int height, double res_div, int32_t* out_w, int32_t* out_h) {
  // A divisor of 1.0 or less, zero included, keeps the camera size, which also avoids dividing by
  // zero. The divided size is cut to whole pixels and then rounded up to a multiple of 8:
  // 1920x1080 with divisor 4 gives 480x270, which becomes 480x272. Either output pointer may be
  // null.
  double w = width, h = height;
  if (res_div > 1.0) {
    w = static_cast<int>(w / res_div);
    h = static_cast<int>(h / res_div);
  }
  if (out_w) *out_w = (static_cast<int32_t>(w) + 7) & ~7;
  if (out_h) *out_h = (static_cast<int32_t>(h) + 7) & ~7;
}

// Codes 1 to 6 pick an RGB value from the table; code 0 and anything out of range give black.
uint32_t overlay_color(int code) {
  static const uint32_t k_colors[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFFA500};
  return (code >= 1 && code <= 6) ? k_colors[code] : 0x000000;
}

// Works in two passes: the first packs the enabled items into out, measures their text and gives
// each a position of its own; the second moves items that share a corner so that they don't
// overlap. The result is the number of entries filled, and entries beyond it are not written.
// Indexes into out therefore differ from those into items as soon as a disabled item comes before
// an enabled one.
int overlay_layout(const overlay_request_t (&items)[QBRX_OVERLAY_ITEMS], int W, int H,
                   overlay_item_t (&out)[QBRX_OVERLAY_ITEMS]) {
  int n = 0;
  double scale = 0.4;  // a first item with an unknown size code takes size 0 at 720
  for (const overlay_request_t& it : items) {
    if (it.mode != 1) continue;
    overlay_item_t& e = out[n++];
    e.position = it.position;
    e.order_by = it.order_by;
    e.type = it.type;
    switch (it.type) {
      case 0: std::snprintf(e.text, sizeof e.text, "%s", it.text.c_str()); break;
      // The date and the counter are measured through placeholder text of a fixed length, so the
      // layout knows their width before real values exist.
      case 1: std::snprintf(e.text, sizeof e.text, "%s", "00/00/0000 00:00:00"); break;
      case 3: std::snprintf(e.text, sizeof e.text, "%s", "0000"); break;
      default: e.text[0] = '\0'; break;
    }
    const double s = overlay_scale(it.font_size, W);
    // An unknown size code inherits the scale of the enabled item before it, so the order of the
    // items matters here.
    if (s > 0) scale = s;
    e.font_scale = scale;
    int baseline = 0;
    // The height returned excludes the part of the letters below the baseline, which comes back
    // separately and isn't used.
    const cv::Size sz = cv::getTextSize(e.text, QBRX_OVERLAY_FONT_FACE, scale, QBRX_OVERLAY_THICKNESS, &baseline);
    e.text_width = sz.width;
    e.text_height = sz.height;
    e.color = overlay_color(it.color);
    // Codes 0 and 2 lie on the right, 1 and 3 on the left; 0 and 1 are the upper pair, 2 and 3 the
    // lower one.
    static const int k_pos[4][2] = {{70, 10}, {10, 10}, {70, 80}, {10, 80}};
    if (it.position >= 0 && it.position <= 3) {
      e.x_pct = k_pos[it.position][0];
      e.y_pct = k_pos[it.position][1];
    } else if (it.position == 4) {
      // Position 4 scales 0..255 over the full picture and then pulls the text back so that it
      // ends within the first half. With W 1280, h_pixel 128 and a text 100 wide, x is first 642
      // and then 540.
      int x = std::max(0, static_cast<int>(it.h_pixel / 255.0 * W));
      int y = std::max(0, static_cast<int>(it.v_pixel / 255.0 * H));
      if (x + e.text_width > W / 2) x = W / 2 - e.text_width;
      if (y + e.text_height > H / 2) y = H / 2 - e.text_height;
      e.x_pct = x;
      e.y_pct = y;
    }
  }
  // Items sharing a position code are stacked, in a row or a column as the
  // last of them says.
  for (int code = 0; code < 4; ++code) {
    int idx[QBRX_OVERLAY_ITEMS];
    int k = 0;
    for (int i = 0; i < n; ++i)
      if (out[i].position == code) idx[k++] = i;
    // A lone item keeps the position from the first pass.
    if (k < 2) continue;
    // The last enabled item with this code decides for the whole group; a value other than 0 or 1
    // leaves the group where it was.
    const int order = out[idx[k - 1]].order_by;
    if (order == 0) {
      int x = 20;
      for (int j = 0; j < k; ++j) {
        overlay_item_t& e = out[idx[j]];
        e.x_pct = x;
        x += e.text_width + 20;
      }
      const int end = out[idx[k - 1]].x_pct + out[idx[k - 1]].text_width;
      // A row on the right is built from the left and then shifted so that its end lands on W / 2.
      // For W 1280 and widths 100 and 60, the items start at 20 and 140 and end at 200; the shift
      // of 440 moves them to 460 and 580, ending at 640.
      if (code == 0 || code == 2)
        for (int j = 0; j < k; ++j) out[idx[j]].x_pct += W / 2 - end;
    } else if (order == 1) {
      int y = out[0].y_pct;
      for (int j = 0; j < k; ++j) {
        overlay_item_t& e = out[idx[j]];
        e.y_pct = y;
        y += e.text_height + 10;
      }
      const int end = out[idx[k - 1]].y_pct + out[idx[k - 1]].text_height;
      // The lower corners get the same treatment vertically: the whole column moves so that its
      // last item ends at H / 2.
      if (code == 2 || code == 3)
        for (int j = 0; j < k; ++j) out[idx[j]].y_pct += H / 2 - end;
    }
  }
  return n;
}

// ---------------------------------------------------------------------------
// Encoder

int qbrx_imp::set_fast_enc_params(int mux, enc_fast_params_t params) {
  return control(mux, LIVE_CTRL_SET_FAST_ENC, &params);
}

int qbrx_imp::get_fast_enc_params(int mux, enc_fast_params_t* params) {
  if (!params) return 0;
  return control(mux, LIVE_CTRL_GET_FAST_ENC, params);
}

// Applies one row of a quality table to a running stream. A bad table or mux is an error, but a
// bad quality only falls back to row 0, and a mux that isn't streaming returns 0 with nothing sent
// or remembered.
int qbrx_imp::set_dynamic_encoding(int table, int mux, int quality) {
  if (table < 0 || table >= QBRX_DYN_ENC_TABLES || !mux_ok(mux)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) no dynamic-encoding table %d\n\r", __FUNCTION__, __LINE__, mux,
                    table);
    return -1;
  }
  if (quality >= QBRX_DYN_ENC_ROWS || quality < 0) {
    std::fprintf(stderr, "%s.%d mux(%d) q(%d) > %d \n\r", __FUNCTION__, __LINE__, mux, quality, QBRX_DYN_ENC_ROWS);
    quality = 0;
  }
  if (!is_streaming(mux)) return 0;
  auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
  cam_info_t cam;
  // The row holds only a divisor, so the encoder size can't be computed without the camera's
  // current size.
  if (!ch || get_cam_info(ch->video_uuid, &cam) != 0) {
    std::fprintf(stderr, "%s.%d ERROR mux(%d) Get Info \n\r", __FUNCTION__, __LINE__, mux);
    return -1;
  }
  // The tables lie one after another in the slots, QBRX_DYN_ENC_ROWS rows each, so the range
  // checks above also keep this index from running into a neighbouring table.
  auto* row = rec<mh_encoding_quality>(SLOT_mh_encoding_quality + table * QBRX_DYN_ENC_ROWS + quality);
  if (!row) return -1;
  enc_fast_params_t p{};
  // The mask names the fields that are filled in below; a field added here needs its bit as well.
  p.mask = ENC_FAST_BITRATE | ENC_FAST_FRAME_RATE | ENC_FAST_SIZE;
  p.bitrate = row->bitrate;
  p.frame_rate = row->fps;
  dyn_enc_size(cam.width2, cam.height2, row->res_div, &p.width, &p.height);
  control(mux, LIVE_CTRL_SET_FAST_ENC, &p);
  {
    // The lock is taken after the library call, so a slow call doesn't hold up the motion
    // callbacks that need the same mutex.
    std::lock_guard<std::mutex> g(tuning_mu_);
    dyn_enc_last_ = p;
  }
  systemlog_print(SYSTEMLOG_MH_DYNAMIC_ENCODING, "%s.%d q(%d),btrt(%d),fps(%d),w(%d),h(%d)\n\r", __FUNCTION__,
                  __LINE__, quality, p.bitrate, p.frame_rate, p.width, p.height);
  return 0;
}

// The mux argument is ignored: one record is kept for all muxes, holding the last setting sent to
// any of them. The lock keeps a reader from seeing half of an update.
int qbrx_imp::get_dynamic_encoding(int, enc_fast_params_t* params) {
  if (!params) return 0;
  std::lock_guard<std::mutex> g(tuning_mu_);
  *params = dyn_enc_last_;
  return 0;
}

// ---------------------------------------------------------------------------
// Motion

int qbrx_imp::update_vmd(int mux) {
  // The mux is checked before the slot is computed, since a bad number would address another
  // record.
  auto* v = mux_ok(mux) ? rec<vmd_params>(SLOT_vmd_params + mux) : nullptr;
  if (!v) return 0;
  vmd_params_t p{};
  p.size_sensitivity = v->size_sensitivity;
  p.motion_sensitivity = v->motion_sensitivity;
  p.frame_distance = v->frame_distance;
  p.start_action_ms = v->start_action_ms;
  p.stop_action_sec = v->stop_action_sec;
  // The stored value goes out doubled, so 1 is sent as 2 and 3 as 6.
  p.event_flags = v->events_flag * 2;
  p.show_rect = v->show_rect;
  p.mux = mux;
  return control(mux, LIVE_CTRL_UPDATE_VMD, &p);
}

// Waits for the recording to stop, then starts the next one. The wait ends early when the
// recording has stopped or the run flag is cleared, and after the last check the start is tried
// even if the old recording still runs. Exceptions are caught here because nothing above a task
// function could handle them.
void* qbrx_imp::rerecord_task(void* arg) {
  auto* a = static_cast<rerecord_arg_t*>(arg);
  try {
    for (int i = 0; i < RERECORD_CHECKS && a->run->load() && a->me->is_recording(a->mux); ++i)
      OS_MSleep(RERECORD_STEP_MS);
    // The flag is read again because a shutdown may have ended the loop, and no new recording may
    // start then.
    if (a->run->load()) a->me->start_record(a->mux);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d re-record of mux(%d) failed\n\r", __FUNCTION__, __LINE__, a->mux);
  }
  delete a;
  return nullptr;
}

void qbrx_imp::join_rerecord_tasks() {
  std::vector<OS_TASK> tasks;
  {
    // Cleared under the lock the callback checks it under: no wait starts
    // after this point.
    std::lock_guard<std::mutex> g(tuning_mu_);
    rerecord_run_ = 0;
    tasks.swap(rerecord_tasks_);
  }
  // Joining happens outside the lock: a task may still be in its sleep or in start_record, and a
  // callback arriving meanwhile must be able to take the mutex and see the cleared flag.
  for (OS_TASK t : tasks) OS_TaskDelete(t);
}

// Turns a motion start or end into the actions chosen by the channel's auto_activ bits, which are
// tested independently, so one event can drive streaming, recording and display together. It
// returns 1 when the event is ignored for a bad mux, an unknown event or a missing channel record.
int qbrx_imp::vmd_trigger_callback(void* self, int mux, int event) {
  auto* me = static_cast<qbrx_imp*>(self);
  if (!me || !mux_ok(mux)) return 1;
  if (event != VMD_EVENT_START && event != VMD_EVENT_END) return 1;
  auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
  auto* rm = rec<record_mode>(SLOT_record_mode + mux);
  if (!ch) return 1;
  const int act = ch->auto_activ;
  const int cycle = rm ? rm->cycle_mode : 0;
  if (act & AUTO_STREAM) {
    if (event == VMD_EVENT_START)
      start_mux_callback(me, mux);
    else
      stop_mux_callback(me, mux);
  }
  if (act & AUTO_RECORD) {
    if (event == VMD_EVENT_START) {
      const bool recording = me->is_recording(mux) != 0;
      // A recording already under way gets an event mark instead of a second start. In cycle mode
      // a motion start opens no file, because there the motion end does that.
      if (recording && record_accepts_events(mux))
        me->set_record_event(mux, 1);
      else if (!recording && cycle == 0)
        me->start_record(mux);
    } else {
      me->stop_record(mux);
      if (cycle != 0) {
        // Each motion end closes the current file and a new one begins once
        // the recording has stopped.
        std::lock_guard<std::mutex> g(me->tuning_mu_);
        if (!me->rerecord_run_.load()) return 0;
        // Creation and the flag check share one lock section, so the new task is either in the
        // list that join_rerecord_tasks takes or is never created.
        auto* a = new rerecord_arg_t{me, mux, &me->rerecord_run_};
        // Finished waits are joined here so the list stays short.
        auto& list = me->rerecord_tasks_;
        for (auto it = list.begin(); it != list.end();) {
          // Only tasks that have ended are joined, so the callback doesn't wait for a running one
          // while it holds the lock.
          if (!OS_IsTaskRunning(*it)) {
            OS_TaskDelete(*it);
            it = list.erase(it);
          } else {
            ++it;
          }
        }
        OS_TASK t = OS_TaskCreate(4096, "vmd_rerecord", &qbrx_imp::rerecord_task, 0, a);
        // Without a task nobody else would free the argument, so the failure branch deletes it.
        if (t)
          list.push_back(t);
        else
          delete a;
      }
    }
  }
  if (act & AUTO_DISPLAY) {
    if (event == VMD_EVENT_START)
      me->start_display(mux);
    else
      me->stop_display(mux);
  }
  return 0;
}

// Returns 0 only for a motion start on a mux with automatic recording whose recording is running
// and takes event marks; every other case gives 1. It changes no state.
int qbrx_imp::vmd_alow_callback(void* self, int mux, int event) {
  static const char* const k_names[] = {"nonw", "start", "stop"};
  std::fprintf(stderr, "%s.%d mux(%d),event(%s) \n\r", __FUNCTION__, __LINE__, mux,
               (event >= 0 && event <= 2) ? k_names[event] : "?");
  auto* me = static_cast<qbrx_imp*>(self);
  if (!me || !mux_ok(mux) || event != VMD_EVENT_START) return 1;
  auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
  if (!ch || !(ch->auto_activ & AUTO_RECORD)) return 1;
  if (!me->is_recording(mux) || !record_accepts_events(mux)) return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Virtual frame, detection algorithm, panorama

int qbrx_imp::update_use_virtual_frame(int mux, int on) {
  return control(mux, LIVE_CTRL_USE_VIRTUAL_FRAME, imp::mask_arg(static_cast<uint32_t>(on)));
}

// Passes on the library's own return value, so 0 can also mean that the mux has no open stream.
int qbrx_imp::is_use_virtual_bitmap(int mux) {
  const int id = open_stream(mux);
  if (id == 0) return 0;
  return api()->Control(id, LIVE_CTRL_IS_VIRTUAL_FRAME, nullptr);
}

int qbrx_imp::virtual_frame_set(int mux, void* setup) {
  const int id = open_stream(mux);
  if (id == 0 || !setup) {
    std::printf("%s.%d ERROR set virtual network *************\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  api()->Control(id, LIVE_CTRL_SET_VIRTUAL_FRAME, setup);
  std::printf("%s.%d set virtual network *************\n\r", __FUNCTION__, __LINE__);
  return 0;
}

int qbrx_imp::update_varnok_enable_detect_params(int mux, int value) {
  return control(mux, LIVE_CTRL_VARNOK_DETECT, imp::mask_arg(static_cast<uint32_t>(value)));
}

int qbrx_imp::update_varnok_fps_params(int mux, int value) {
  return control(mux, LIVE_CTRL_VARNOK_FPS, imp::mask_arg(static_cast<uint32_t>(value)));
}

// The command goes to the stream of mux 0 whichever muxes the panorama combines. Null arrays leave
// their fields zero; otherwise cameras_position must hold four values, in the order x1, y1, x2,
// y2, and muxes at least as many bytes as the record's own array.
int qbrx_imp::update_panorama_params(int bg_width, int bg_hight, int bg_color, const int16_t* cameras_position,
                                     const uint8_t* muxes, int active) {
  // Canvas of Control 152 (the sub-picture offsets stay 0).
  panorama_setup_params_t c{};
  c.bg_width = bg_width;
  c.bg_hight = bg_hight;
  c.bg_color = bg_color;
  if (cameras_position) {
    c.x1 = cameras_position[0];
    c.y1 = cameras_position[1];
    c.x2 = cameras_position[2];
    c.y2 = cameras_position[3];
  }
  if (muxes) std::memcpy(c.muxes, muxes, sizeof c.muxes);
  c.active = static_cast<uint8_t>(active);
  return control(0, LIVE_CTRL_PANORAMA, &c);
}

// ---------------------------------------------------------------------------
// AI encoder and detector

int qbrx_imp::set_ai_enc_params(int mux) {
  auto* aic = rec<ai_encode_config>(SLOT_ai_encode_config);
  if (!aic) return 0;
  // The first 56 bytes of the AI encode record; the file name stays empty.
  ai_encode_stream_params_t ae{};
  ae.bg_quality = aic->bg_quality;
  ae.bg_mode = aic->bg_mode;
  ae.fg_quality = aic->fg_quality;
  ae.fg_frame_rate = aic->fg_frame_rate;
  ae.bg_frame_rate = aic->bg_frame_rate;
  ae.fg_bitrate = aic->fg_bitrate;
  ae.bg_bitrate = aic->bg_bitrate;
  ae.track_fps = aic->track_fps;
  ae.send_bg_duration_seconds = aic->send_bg_duration_seconds;
  ae.send_bg_each_minute = aic->send_bg_each_minute;
  ae.record_to_disk = aic->record_to_disk;
  ae.enable_jitter_buffer = aic->enable_jitter_buffer;
  ae.jitter_buffer_bitrate = aic->jitter_buffer_bitrate;
  ae.jitter_buffer_delay = aic->jitter_buffer_delay;
  return control(mux, LIVE_CTRL_AI_ENC_UPDATE, &ae);
}

int qbrx_imp::update_ai_enc_class(int mux, update_class_t* update) {
  if (!update) return 0;
  return control(mux, LIVE_CTRL_AI_CLASS_UPDATE, update);
}

int qbrx_imp::save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params) {
  if (!params) return 0;
  ai_encode_stills_params_t c{};
  c.stills_mode = params->stills_mode;
  // Both mode fields carry the caller's one value; mode2 of the caller's structure is not looked
  // at.
  c.mode2 = params->stills_mode;
  // The precision limits how far the source is read, so a path that fills its array without a
  // terminator is cut instead of read past its end.
  std::snprintf(c.path, sizeof c.path, "%.*s", static_cast<int>(sizeof c.path - 1), params->path);
  return control(mux, LIVE_CTRL_AI_STILLS, &c);
}

int qbrx_imp::set_region_ai_enc_cmd(int mux, unsigned value) {
  return control(mux, LIVE_CTRL_AI_REGION_POLYGON, imp::mask_arg(value));
}

int qbrx_imp::set_debug_ai_enc_cmd(int mux, unsigned value) {
  return control(mux, LIVE_CTRL_AI_DEBUG, imp::mask_arg(value));
}

int qbrx_imp::update_hailo_params(int mux) {
  auto* a = mux_ok(mux) ? rec<ai_mux_params>(SLOT_ai_mux_params + mux) : nullptr;
  if (!a) return 0;
  updateHailoParams_t p{};
  p.mux = mux;
  // Each slot holds either an int or a float in the same storage, and nothing in the block says
  // which. The index alone decides, so changing i to f for a slot would make the reader see a
  // different number. The f form converts without scaling: 80 becomes 80.0.
  auto i = [&](int k, int v) { p.values[k].i = v; };
  auto f = [&](int k, int v) { p.values[k].f = static_cast<float>(v); };
  i(0, a->stabilizer_enable);
  i(1, a->stabilizer_frames_until_givesup);
  f(2, a->stabilizer_matching_accurary);
  f(3, a->stabilizer_prev_weight);
  i(4, a->tracker_enable);
  i(5, a->tracker_type);
  i(6, a->track_frames_until_give_up);
  f(7, a->track_low_detection_conf);
  f(8, a->track_strong_detection_limit);
  f(9, a->track_matching_accuracy);
  i(10, a->botsort_reIdEnable);
  f(11, a->botsort_newTrackThresh);
  f(12, a->botsort_minimumBoxOverlap);
  f(13, a->botsort_minimumVisualMatch);
  f(14, a->botsort_motionVsReIdWeight);
  i(15, a->botsort_displayAfterLost);
  i(16, a->draw_type);
  return control(mux, LIVE_CTRL_AI_PARAMS, &p);
}

int qbrx_imp::set_record_event(int mux, int value) {
  const int id = open_stream(mux);
  if (id == 0) return 0;
  return api()->Control(id, LIVE_CTRL_RECORD_EVENT_MARK, imp::mask_arg(static_cast<uint32_t>(value)));
}

// ---------------------------------------------------------------------------
// Overlay

int qbrx_imp::set_overlay(int mux, void* capture_record) {
  const int id = open_stream(mux);
  if (id == 0 || !capture_record) return 0;
  const auto* vc = static_cast<const video_capture_params_t*>(capture_record);
  overlay_request_t req[QBRX_OVERLAY_ITEMS];
  for (int i = 0; i < QBRX_OVERLAY_ITEMS; ++i) {
    // Each mux owns a run of QBRX_OVERLAY_ITEMS consecutive records; mux is known to be in range
    // here because open_stream gave an id.
    auto* o = rec<overlay_mode>(SLOT_overlay_mode + QBRX_OVERLAY_ITEMS * mux + i);
    if (!o) continue;
    req[i].mode = o->mode;
    req[i].position = o->position;
    req[i].type = o->type;
    req[i].color = o->color;
    req[i].font_size = o->font_size;
    req[i].h_pixel = o->h_pixel;
    req[i].v_pixel = o->v_pixel;
    req[i].order_by = o->order_by;
    req[i].text = o->text;
  }
  auto* items = new overlay_item_t[QBRX_OVERLAY_ITEMS]();
  overlay_item_t(&arr)[QBRX_OVERLAY_ITEMS] = *reinterpret_cast<overlay_item_t(*)[QBRX_OVERLAY_ITEMS]>(items);
  const int n = overlay_layout(req, vc->width, vc->height, arr);
  // With no item enabled the library isn't called, so an earlier overlay and its array stay in
  // place.
  if (n == 0) {
    delete[] items;
    return 0;
  }
  overlay_params_t op{};
  op.font_face = QBRX_OVERLAY_FONT_FACE;
  op.thickness = QBRX_OVERLAY_THICKNESS;
  op.count = n;
  op.items = items;
  api()->Set(id, VEXA_REC_OVERLAY, &op);
  // The stream reads the array while it runs: the previous one of this mux
  // goes only now that the record names the new one.
  overlay_item_t* old = nullptr;
  {
    std::lock_guard<std::mutex> g(tuning_mu_);
    old = overlay_items_[mux];
    overlay_items_[mux] = items;
  }
  delete[] old;
  return n;
}
