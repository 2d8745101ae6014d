// Control codes 101..156 of a live channel.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "block.h"
#include "liveimp.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace {

unsigned as_u32(void* arg) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)); }
int as_i32(void* arg) { return static_cast<int>(as_u32(arg)); }

// The path component after the first '/' found past the path's first
// character, up to the next '/': "/sd1/mux0/a.yuv" gives "mux0".
void copy_component(const char* path, char* out, size_t out_size) {
  out[0] = '\0';
  if (!path[0]) return;
  const char* p = strchr(path + 1, '/');
  if (!p) return;
  p++;
  size_t n = strcspn(p, "/");
  if (n >= out_size) n = out_size - 1;
  memcpy(out, p, n);
  out[n] = '\0';
}

}  // namespace

void live_convert_ai_params(const updateHailoParams_t& in, updateParams_t& out) {
  auto v = [&](int n) { return in.values[n - 1]; };  // values are numbered 1..17
  auto tenth = [&](int n) { return v(n).f / 10.0f; };
  out.stabilizer_enable = v(1).i;
  out.stabilizer_frames_until_givesup = v(2).i;
  out.stabilizer_matching_accurary = tenth(3);
  out.stabilizer_prev_weight = tenth(4);
  out.tracker_enable = v(5).i;
  out.tracker_type = v(6).i;
  // word 6 is reserved and left as it is
  out.track_frames_until_give_up = v(7).i;
  out.track_low_detection_conf = tenth(8);
  out.track_strong_detection_limit = tenth(9);
  out.track_matching_accuracy = tenth(10);
  out.botsort_reIdEnable = v(11).i;
  out.botsort_newTrackThresh = tenth(12);
  out.botsort_minimumBoxOverlap = tenth(13);
  out.botsort_minimumVisualMatch = tenth(14);
  out.botsort_motionVsReIdWeight = tenth(15);
  out.botsort_displayAfterLost = v(16).i;
  out.draw_type = v(17).i;
}

int liveimp::control(int code, void* arg) {
  switch (code) {
    case LIVE_CTRL_START:
      return start(as_u32(arg));
    case LIVE_CTRL_STOP:
      return stop(as_u32(arg));
    case LIVE_CTRL_UPDATE:
      return update(as_u32(arg));
    case LIVE_CTRL_GET_ACTIVE:
      if (!arg) return -1;
      *static_cast<uint32_t*>(arg) = get_active();
      return 0;
    case LIVE_CTRL_RECORD_INFO:
      return 0;
    case LIVE_CTRL_USER_DATA: {
      auto* ud = static_cast<const user_data_t*>(arg);
      if (!ud || ud->size < 0 || (ud->size > 0 && !ud->data)) return 0;
      block_fifo_t* fifo = live_stage_input(this, LIVE_STAGE_DATA_ENCODER);
      if (!fifo || !stage_exists(LIVE_STAGE_DATA_ENCODER) || block_FifoCount(fifo) != 0) return 0;
      block_t* b = block_Alloc(ud->size);
      if (!b) return 0;
      if (ud->size > 0) memcpy(b->p_buffer, ud->data, static_cast<size_t>(ud->size));
      b->pts = ud->pts;
      b->stream_id = ud->stream_id;
      block_FifoPut(fifo, b);
      return 0;
    }
    case LIVE_CTRL_DISPLAY_FRAME: {
      auto* b = static_cast<block_t*>(arg);
      if (!b) return 0;
      block_fifo_t* fifo = live_stage_input(this, LIVE_STAGE_DISPLAY);
      if (fifo && stage_exists(LIVE_STAGE_DISPLAY) && block_FifoCount(fifo) == 0) {
        block_FifoPut(fifo, b);
      } else {
        block_Release(b);
      }
      return 0;
    }
    case LIVE_CTRL_GET_ZERO:
      if (arg) *static_cast<int32_t*>(arg) = 0;
      return 0;
    case LIVE_CTRL_SET_FAST_ENC:
      set_fast_enc(static_cast<enc_fast_params_t*>(arg));
      return 0;
    case LIVE_CTRL_GET_FAST_ENC:
      get_fast_enc(static_cast<enc_fast_params_t*>(arg));
      return 0;
    case LIVE_CTRL_UPDATE_VMD:
      if (arg && stage_exists(LIVE_STAGE_VMD)) stage_control(LIVE_STAGE_VMD, code, arg);
      return 0;
    case LIVE_CTRL_SET_VIRTUAL_FRAME:
      return set_virtual_frame(static_cast<virtual_frame_setup_t*>(arg));
    case LIVE_CTRL_IS_VIRTUAL_FRAME:
      return is_virtual_frame();
    case LIVE_CTRL_STREAM_STATUS:
      return get_stream_status(static_cast<stream_status_t*>(arg));
    case LIVE_CTRL_RAW_EVENT: {
      auto* ev = static_cast<const raw_event_params_t*>(arg);
      if (!ev || !stage_exists(LIVE_STAGE_RAW_RECORDER)) return 0;
      video_capture_params_t vc;
      read_record(VEXA_REC_VIDEO_CAPTURE, &vc);
      int rate = vc.interval_ms > 0 ? 1000 / vc.interval_ms : vc.fps;
      char dir[sizeof(ev->dir) + 1];
      memcpy(dir, ev->dir, sizeof(ev->dir));
      dir[sizeof(ev->dir)] = '\0';
      live_raw_event_t e{ev->event_id, dir, rate * ev->seconds};
      stage_control(LIVE_STAGE_RAW_RECORDER, code, &e);
      return 0;
    }
    case LIVE_CTRL_RAW_MULTI_PLAYER:
    case LIVE_CTRL_RAW_GET_STATE:
    case LIVE_CTRL_RAW_BUSY_FILES:
    case LIVE_CTRL_RAW_ONLINE_COPY:
    case LIVE_CTRL_RAW_OFFLINE_COPY:
    case LIVE_CTRL_RAW_COPY_STATUS: {
      // These work on a channel that never recorded raw video: the recorder
      // is opened with an all-zero record first.
      if (!stage_exists(LIVE_STAGE_RAW_RECORDER)) {
        const live_stage_ops_t* ops = live_stage(LIVE_STAGE_RAW_RECORDER);
        if (!ops || !ops->start || start_stage(LIVE_STAGE_RAW_RECORDER, 0) != 0) return 0;
      }
      if (code == LIVE_CTRL_RAW_COPY_STATUS) {
        auto* reply = static_cast<raw_copy_status_reply_t*>(arg);
        if (!reply) return 0;
        live_raw_copy_status_t st{};
        stage_control(LIVE_STAGE_RAW_RECORDER, code, &st);
        st.path[sizeof(st.path) - 1] = '\0';
        reply->words[0] = st.words[0];
        reply->words[1] = st.words[1];
        // The component is taken from the unit's own path: a root prefix
        // would otherwise name the disk instead of the folder.
        copy_component(unit_board_path(st.path).c_str(), reply->text, sizeof(reply->text));
        return 0;
      }
      if (code == LIVE_CTRL_RAW_GET_STATE && !arg) return 0;
      stage_control(LIVE_STAGE_RAW_RECORDER, code, arg);
      return 0;
    }
    case LIVE_CTRL_CAMERA_INFO: {
      auto* info = static_cast<cam_info_t*>(arg);
      if (!info) return -1;
      return get_camera_info(info->id, *info);
    }
    case LIVE_CTRL_SENSOR_INFO: {
      auto* info = static_cast<sensor_info_t*>(arg);
      if (!info) return -1;
      return get_sensor_info(info->index, *info);
    }
    case LIVE_CTRL_SENSOR_COUNT: {
      int count = 0;
      get_sensors_count(count);
      return count;
    }
    case LIVE_CTRL_GIGE:
      if (as_i32(arg) == 0) {
        stop_stage(LIVE_STAGE_GIGE_CAMERA);
      } else if (vexa_services().gige_acquire) {
        vexa_services().gige_acquire();
      } else {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d GigE camera service is not built\n\r", __FUNCTION__, __LINE__);
      }
      return 0;
    case LIVE_CTRL_MONITOR_INFO:
      get_monitor_info(static_cast<monitor_info_t*>(arg));
      return 0;
    case LIVE_CTRL_AI_ENC_UPDATE:
    case LIVE_CTRL_AI_CLASS_UPDATE:
    case LIVE_CTRL_AI_STILLS:
    case LIVE_CTRL_AI_REGION_POLYGON:
    case LIVE_CTRL_AI_DEBUG:
      if (stage_exists(LIVE_STAGE_AI_ENCODE)) stage_control(LIVE_STAGE_AI_ENCODE, code, arg);
      return 0;
    case LIVE_CTRL_AI_PARAMS: {
      auto* hp = static_cast<const updateHailoParams_t*>(arg);
      if (!hp) return 0;
      printf("%s.%d \n\r", __FUNCTION__, __LINE__);
      if (stage_exists(LIVE_STAGE_AI_ENCODE)) {
        stage_control(LIVE_STAGE_AI_ENCODE, code, arg);
      } else if (stage_exists(LIVE_STAGE_HAILO)) {
        updateParams_t params{};
        live_convert_ai_params(*hp, params);
        live_ai_params_t req{hp, &params, hp->mux};
        stage_control(LIVE_STAGE_HAILO, LIVE_REQ_AI_PARAMS, &req);
      }
      printf("%s.%d \n\r", __FUNCTION__, __LINE__);
      return 0;
    }
    case LIVE_CTRL_NET_CAMERA_ACTIVE:
      if (arg) *static_cast<int32_t*>(arg) = is_net_camera_active();
      return 0;
    case LIVE_CTRL_PANORAMA:
      if (arg && stage_exists(LIVE_STAGE_PANORAMA)) stage_control(LIVE_STAGE_PANORAMA, code, arg);
      return 0;
    case LIVE_CTRL_ENCRYPT_START: {
      const live_stage_ops_t* ops = live_stage(LIVE_STAGE_ENCRYPT_RECORD);
      if (!arg) return 0;
      if (!ops || !ops->control) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) encrypted recording is not built\n\r", __FUNCTION__, __LINE__,
                        mux_id);
        return 0;
      }
      stage_control(LIVE_STAGE_ENCRYPT_RECORD, code, arg);
      return 0;
    }
    case LIVE_CTRL_ENCRYPT_STOP:
      stage_control(LIVE_STAGE_ENCRYPT_RECORD, code, nullptr);
      return 0;
    case LIVE_CTRL_VARNOK_DETECT:
    case LIVE_CTRL_VARNOK_FPS: {
      int v = as_i32(arg);
      if (code == LIVE_CTRL_VARNOK_DETECT) {
        printf("%s.%d  enable_detect (%d)\n\r", __FUNCTION__, __LINE__, v);
      } else {
        printf("%s.%d  fps (%d)\n\r", __FUNCTION__, __LINE__, v);
      }
      if (stage_exists(LIVE_STAGE_VARNOK)) stage_control(LIVE_STAGE_VARNOK, code, arg);
      return 0;
    }
    default:
      return 0;
  }
}
