// Runtime AI parameters and the confidence listener on UDP 8989.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "context.h"
#include "socket_layer.h"

namespace detrak {

int set_confidence(hailo_demo_t* demo, float level, int mux) {
  std::lock_guard<std::mutex> lk(g_thread_mutex);
  auto* p = demo ? static_cast<hailo_imp_t*>(demo->p_sys) : nullptr;
  if (p && mux >= 0 && mux < kMuxCount) p->confidence[mux] = level;
  return 0;
}

int set_ai_parameters(hailo_demo_t* demo, updateParams_t* params, int mux) {
  auto* p = demo ? static_cast<hailo_imp_t*>(demo->p_sys) : nullptr;
  if (!p || !params || mux < 0 || mux >= kMuxCount) return 0;
  std::lock_guard<std::mutex> lk(g_update_mutex);
  p->pending_params = *params;
  p->muxUpdateParamsFlag = mux;
  return 0;
}

int update_params(hailo_imp_t* p, const std::shared_ptr<byte_track::BYTETracker>& bt) {
  const int m = p->muxUpdateParamsFlag;
  std::printf("%s.%d p_sys->muxUpdateParamsFlag (%d) \n\r", __FUNCTION__, __LINE__, m);
  if (m < 0 || m >= kMuxCount) {
    p->muxUpdateParamsFlag = -1;
    return -1;
  }
  const updateParams_t& u = p->pending_params;
  p->stabilizer_settings[m] = {u.stabilizer_enable, u.stabilizer_frames_until_givesup, u.stabilizer_matching_accurary,
                               u.stabilizer_prev_weight};
  tracker_settings_t& t = p->tracker_settings[m];
  t.tracker_enable = u.tracker_enable;
  t.tracker_type = u.tracker_type;
  t.track_buffer = u.track_frames_until_give_up;
  t.track_thresh = u.track_low_detection_conf;
  t.high_thresh = u.track_strong_detection_limit;
  t.match_thresh = u.track_matching_accuracy;
  t.draw_type = u.draw_type;
  TrackerParams& b = p->botsort_params[m];
  b.enable_reid = u.botsort_reIdEnable != 0;
  b.track_high_thresh = u.track_strong_detection_limit;
  b.track_low_thresh = u.track_low_detection_conf;
  b.new_track_thresh = u.botsort_newTrackThresh;
  b.track_buffer = u.track_frames_until_give_up;
  b.match_thresh = 1.0f - u.track_matching_accuracy;
  b.proximity_thresh = u.botsort_minimumBoxOverlap;
  b.appearance_thresh = u.botsort_minimumVisualMatch;
  b.lambda = u.botsort_motionVsReIdWeight;
  b.display_after_lost = u.botsort_displayAfterLost;
  if (p->botsort_trackers[m])
    p->botsort_trackers[m]->update_runtime_params(u.botsort_reIdEnable != 0, u.botsort_newTrackThresh,
                                                  u.botsort_minimumBoxOverlap, u.botsort_minimumVisualMatch,
                                                  u.botsort_motionVsReIdWeight, u.botsort_displayAfterLost,
                                                  u.track_strong_detection_limit, u.track_low_detection_conf,
                                                  1.0f - u.track_matching_accuracy);
  if (bt) {
    bt->setTrackThresh(u.track_low_detection_conf);
    bt->setHighThresh(u.track_strong_detection_limit);
    bt->setMatchThresh(u.track_matching_accuracy);
    bt->setTrackBuffer(u.track_frames_until_give_up);
  }
  std::printf("%s.%d \n\r", __FUNCTION__, __LINE__);
  p->muxUpdateParamsFlag = -1;
  return -1;
}

void ai_confidence_thread(hailo_imp_t* p) {
  pthread_setname_np(pthread_self(), "detrak_conf");
  int s = Socket_UDPServer(kConfidencePort);
  if (s <= 0) {
    std::fprintf(stderr, "%s.%d ERROR QBRX FROM GARD Socket FAIL  socket(%d)\n\r", __FUNCTION__, __LINE__, s);
    return;
  }
  while (p->run) {
    if (Socket_IsRxPacketMS(s, 1000) <= 0) continue;
    // A larger buffer than the command, so a longer datagram is seen as such.
    uint8_t buf[64];
    int n = Socket_ReceiveFrom(s, buf, int(sizeof buf), nullptr, nullptr);
    if (n != 4 || buf[0] != kConfSync0 || buf[1] != kConfSync1 || buf[2] >= kMuxCount || buf[3] < 1 || buf[3] > 10)
      continue;
    std::lock_guard<std::mutex> lk(g_thread_mutex);
    p->confidence[buf[2]] = float(buf[3]);
    std::fprintf(stderr, "%s.%d confidence(%f) \n\r", __FUNCTION__, __LINE__, double(buf[3]));
  }
  Socket_Close(s);
}

}  // namespace detrak
