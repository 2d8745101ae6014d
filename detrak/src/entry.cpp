// Entry of the plug-in: hailo_demo_open, the handle's operations and the
// close that ends the single inference context.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "ai_link.h"
#include "block.h"
#include "context.h"
#include "socket_layer.h"
#include "systemlog.h"

namespace detrak {

hailo_imp_t* g_imp = nullptr;
std::mutex g_thread_mutex;
std::mutex g_update_mutex;
std::map<int, std::string> classMap;

namespace {

bool file_exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool valid_mux(int mux) { return mux >= 0 && mux < kMuxCount; }

hailo_imp_t* imp_of(hailo_demo_t* demo) { return demo ? static_cast<hailo_imp_t*>(demo->p_sys) : nullptr; }

void op_set_callback(hailo_demo_t* demo, int mux, hailo_result_cb_t cb, void* user) {
  std::lock_guard<std::mutex> lk(g_thread_mutex);
  hailo_imp_t* p = imp_of(demo);
  if (!p || !valid_mux(mux)) return;
  p->callbacks[mux] = std::make_unique<callback_reg_t>(callback_reg_t{cb, user});
}

void op_del_callback(hailo_demo_t* demo, int mux) {
  std::lock_guard<std::mutex> lk(g_thread_mutex);
  hailo_imp_t* p = imp_of(demo);
  if (!p) return;
  p->callbacks.erase(mux);
}

block_fifo_t* op_get_input_fifo(hailo_demo_t* demo) {
  std::lock_guard<std::mutex> lk(g_thread_mutex);
  hailo_imp_t* p = imp_of(demo);
  return p ? p->q_vin : nullptr;
}

void op_connect(hailo_demo_t* demo, int mux, block_fifo_t* fifo) {
  std::lock_guard<std::mutex> lk(g_thread_mutex);
  hailo_imp_t* p = imp_of(demo);
  if (!p || !valid_mux(mux)) return;
  p->out_fifos[mux] = fifo;
}

void op_disconnect(hailo_demo_t* demo, int mux) {
  std::lock_guard<std::mutex> lk(g_thread_mutex);
  hailo_imp_t* p = imp_of(demo);
  if (!p || !valid_mux(mux)) return;
  p->out_fifos[mux] = nullptr;
}

void drain(block_fifo_t* f) {
  if (!f) return;
  while (block_t* b = block_FifoGetTimeout(f, 0)) block_Release(b);
}

void destroy_context(hailo_imp_t* p) {
  drain(p->q_vin);
  drain(p->q_inflight);
  if (p->q_vin) block_FifoRelease(p->q_vin);
  if (p->q_inflight) block_FifoRelease(p->q_inflight);
  // Streams, then network groups, then the device.
  p->current_vstreams = nullptr;
  p->vstreams.clear();
  p->network_groups.clear();
  p->vdevice.reset();
  delete p;
}

void op_close(hailo_demo_t*& demo, int mux) {
  if (!demo) return;
  hailo_imp_t* p = imp_of(demo);
  if (!p) {
    delete demo;
    demo = nullptr;
    return;
  }
  int was = p->open_count--;
  if (was == 1) {
    p->run = 0;
    stop_threads(p);
    for (int i = 0; i < kMuxCount; ++i) {
      if (p->msg_socket[i] != 0) {
        Socket_Close(p->msg_socket[i]);
        p->msg_socket[i] = 0;
      }
    }
    std::printf("%s.%d exit stop \n\r", __FUNCTION__, __LINE__);
    close_tracking_link(p);
    std::lock_guard<std::mutex> lk(g_thread_mutex);
    g_imp = nullptr;
    destroy_context(p);
  } else {
    std::lock_guard<std::mutex> lk(g_thread_mutex);
    if (valid_mux(mux)) p->botsort_trackers[mux].reset();
  }
  delete demo;
  demo = nullptr;
}

const hailo_demo_t kOps = {op_set_callback, op_del_callback, op_close,        op_get_input_fifo, op_connect,
                           op_disconnect,   set_confidence,  set_ai_parameters, nullptr};

// First open: device, networks, streams, class names and FIFOs.
hailo_imp_t* create_context(const hailo_demo_open_params_t* op) {
  auto* p = new hailo_imp_t();
  g_imp = p;
  auto fail = [&]() -> hailo_imp_t* {
    g_imp = nullptr;
    destroy_context(p);
    return nullptr;
  };
  auto dev = create_vdevice();
  if (!dev) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Failed create vdevice, status = %d: %s\n\r", __FUNCTION__, __LINE__,
                    int(dev.status()), airt::status_text(dev.status()));
    return fail();
  }
  p->vdevice = dev.release();
  std::printf("%s.%d open_params.model_path (%s) \n\r", __FUNCTION__, __LINE__, op->model_path.c_str());
  std::vector<std::string> nets{op->model_path};
  if (file_exists(op->botsort_reIDModel_path)) nets.push_back(op->botsort_reIDModel_path);
  auto groups = configure_hefs(*p->vdevice, nets);
  if (!groups) {
    // The status, then the file at fault and what is wrong with it.
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Failed to configure HEFs, status = %d: %s: %s\n\r", __FUNCTION__,
                    __LINE__, int(groups.status()), airt::status_text(groups.status()), groups.why().c_str());
    return fail();
  }
  p->network_groups = groups.release();
  for (const auto& g : p->network_groups)
    std::cout << "Network group '" << g->name() << "' is " << (g->is_multi_context() ? "multi-context" : "single-context")
              << std::endl;
  auto streams = build_vstreams(p->network_groups);
  if (!streams) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Failed to create vstreams, status = %d: %s (network %s)\n\r",
                    __FUNCTION__, __LINE__, int(streams.status()), airt::status_text(streams.status()),
                    op->model_path.c_str());
    return fail();
  }
  p->vstreams = streams.release();
  p->current_vstreams = &p->vstreams[0];
  if (p->vstreams[0].first.empty() || p->vstreams[0].second.empty() ||
      p->vstreams[0].first[0].get_frame_size() != size_t(p->net_width) * p->net_height * p->net_channels) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Failed to create vstreams, status = %d: %s (network %s)\n\r",
                    __FUNCTION__, __LINE__, int(airt::AIRT_INVALID_FRAME_SIZE),
                    airt::status_text(airt::AIRT_INVALID_FRAME_SIZE), op->model_path.c_str());
    return fail();
  }
  if (loadClasses(op->model_path, op->class_number) != 0) {
    std::cerr << "Failed to load classes file" << std::endl;
    return fail();
  }
  p->q_vin = block_FifoNew();
  p->q_inflight = block_FifoNew();
  p->attach_results = op->attach_results;
  p->ai_enable_gpio = op->ai_enable_gpio;
  p->pin_number = op->pin_number;
  p->ai_gpio_on_period_ms = op->ai_gpio_on_period_ms;
  p->ai_gpio_ignore_sec = op->ai_gpio_ignore_sec;
  p->model_path = op->model_path;
  return p;
}

void store_mux_settings(hailo_imp_t* p, const hailo_demo_open_params_t* op) {
  const int m = op->mux;
  p->confidence[m] = op->ai_confidence;
  p->draw_rec[m] = op->draw_rec;
  p->ai_event_enable[m] = op->ai_event_enable;
  p->class_number[m] = op->class_number;
  p->class_mask1[m] = op->ai_class_mask1;
  p->class_mask2[m] = op->ai_class_mask2;
  p->send_msg[m] = op->send_msg;
  p->ai_ip[m] = op->ai_ip;
  p->ai_port[m] = op->ai_port;
  p->msg_type[m] = op->msg_type;
  tracker_settings_t& t = p->tracker_settings[m];
  t.tracker_enable = op->tracker_enable;
  t.tracker_type = op->tracker_type;
  t.frame_rate = op->frame_rate;
  t.track_buffer = op->track_frames_until_give_up;
  t.track_thresh = op->track_low_detection_conf;
  t.high_thresh = op->track_strong_detection_limit;
  t.match_thresh = op->track_matching_accuracy;
  t.draw_type = op->draw_type;
  p->stabilizer_settings[m] = {op->stabilizer_enable, op->stabilizer_frames_until_givesup,
                               op->stabilizer_matching_accurary, op->stabilizer_prev_weight};
  TrackerParams& b = p->botsort_params[m];
  b.enable_reid = op->botsort_reIdEnable != 0;
  b.track_high_thresh = op->track_strong_detection_limit;
  b.track_low_thresh = op->track_low_detection_conf;
  b.new_track_thresh = op->botsort_newTrackThresh;
  b.track_buffer = op->track_frames_until_give_up;
  b.match_thresh = 1.0f - op->track_matching_accuracy;
  b.proximity_thresh = op->botsort_minimumBoxOverlap;
  b.appearance_thresh = op->botsort_minimumVisualMatch;
  b.frame_rate = op->frame_rate;
  b.lambda = op->botsort_motionVsReIdWeight;
  b.display_after_lost = op->botsort_displayAfterLost;
}

}  // namespace

hailo_demo_t* demo_open(const hailo_demo_open_params_t* op) {
  if (!op) return nullptr;
  // This library's copy of the log client passes the classes the media
  // library passes.
  systemlog_set_mask(op->log_mask);
  std::lock_guard<std::mutex> lk(g_thread_mutex);
  if (!file_exists(op->model_path)) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d ERROR module not exist (%s) \n\r", __FUNCTION__, __LINE__,
                    op->model_path.c_str());
    return nullptr;
  }
  if (!valid_mux(op->mux)) {
    std::printf("%s.%d ERROR mux (%d) out of range \n\r", __FUNCTION__, __LINE__, op->mux);
    return nullptr;
  }
  hailo_imp_t* p = g_imp;
  if (!p) {
    p = create_context(op);
    if (!p) return nullptr;
  }
  store_mux_settings(p, op);
  std::printf("%s.%d ********************app (%d) ************************ \n\r", __FUNCTION__, __LINE__, op->app);
  if (op->app == 10) {
    std::printf("%s.%d open_params.app (%d) \n\r", __FUNCTION__, __LINE__, op->app);
    open_tracking_link(p);
  }
  auto* demo = new hailo_demo_t(kOps);
  demo->p_sys = p;
  if (p->open_count == 0) {
    const int m = op->mux;
    bool single = p->tracker_settings[m].tracker_enable && p->tracker_settings[m].tracker_type == 1 &&
                  p->botsort_params[m].enable_reid;
    p->run = 1;
    start_threads(p, single);
  }
  p->open_count++;
  return demo;
}

}  // namespace detrak

extern "C" __attribute__((visibility("default"))) hailo_demo_t* hailo_demo_open(const hailo_demo_open_params_t* params) {
  return detrak::demo_open(params);
}
