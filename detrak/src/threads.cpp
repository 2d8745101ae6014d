// Inference threads: the write/read pair and the single-thread model, and the
// processing of one frame.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <typeinfo>

#include "ai_link.h"
#include "block.h"
#include "context.h"
#include "ipu.h"
#include "oslite.h"
#include "os_thread.h"

namespace detrak {

namespace {

// Working storage of one inference thread.
struct thread_state_t {
  bool single = false;
  detections_t det{};
  detect_msg_t msgs[kMuxCount] = {};
  int raise_cnt[kMuxCount] = {};
  int clear_cnt[kMuxCount] = {};
  std::unique_ptr<AiEventRuntime> events;  // two-thread model: made when the read thread starts
  reid_crop_t crop;
};

struct surfaces_t {
  void* ipu = nullptr;
  ipu_buff_t* surf[kSurfaceCount] = {};
  bool ok = false;

  surfaces_t() {
    ipu = ipu_open();
    if (!ipu) {
      std::printf("%s.%d ERROR ipu_open failed \n\r", __FUNCTION__, __LINE__);
      return;
    }
    for (auto& s : surf) {
      s = ipu_alloc(kSurfaceBytes, 1);
      if (!s) {
        std::printf("%s.%d ERROR ipu_alloc(%d) failed \n\r", __FUNCTION__, __LINE__, kSurfaceBytes);
        return;
      }
    }
    ok = true;
  }
  ~surfaces_t() {
    for (auto& s : surf)
      if (s) ipu_free(s);
    if (ipu) ipu_close(ipu);
  }
};

bool scale_into(void* ipu, block_t* b, ipu_buff_t* surf) {
  ipu_dim_t src{b->fourcc, uint32_t(b->width), uint32_t(b->height), 0, 0, uint32_t(b->width), uint32_t(b->height)};
  ipu_dim_t dst{ipu_fourcc('R', 'G', 'B', '3'), kNetSize, kNetSize, 0, 0, kNetSize, kNetSize};
  if (b->width <= 0 || b->height <= 0 || b->phys_addr == 0 || b->phys_addr > 0xffffffffu) return false;
  return ipu_resize(ipu, uint32_t(b->phys_addr), &src, surf->buf_paddr, &dst, 0) == 0;
}

// A tracker failure ends only the frame's tracks; each kind is logged once.
void tracker_failed(const char* kind, const char* what) {
  static std::set<std::string> seen;
  static std::mutex seen_mutex;
  std::lock_guard<std::mutex> lk(seen_mutex);
  if (seen.insert(kind).second)
    std::printf("%s.%d tracker failed (%s): %s; frames go on without tracks \n\r", __FUNCTION__, __LINE__, kind, what);
}

// Processes one frame of mux m with the open mutex held. Returns the block
// when it is still owned by the caller (no output took it), else null.
block_t* process_frame(hailo_imp_t* p, thread_state_t& ts, block_t* b, float* out, size_t out_floats) {
  const int m = b->mux_id;
  {
    std::lock_guard<std::mutex> lk(g_update_mutex);
    if (p->muxUpdateParamsFlag != -1) {
      std::printf("%s.%d ******************************* \n\r", __FUNCTION__, __LINE__);
      int um = p->muxUpdateParamsFlag;
      update_params(p, (um >= 0 && um < kMuxCount) ? p->byte_trackers[um] : nullptr);
    }
  }
  detections_t& d = ts.det;
  const float level = p->confidence[m];
  int n = fill_boxes(level, out, out_floats, d.boxes, d.class_ids, d.scores, p->class_number[m]);
  if (n > 0) fix_overlap_boxes(n, d.scores, d.boxes, d.class_ids);

  const tracker_settings_t& t = p->tracker_settings[m];
  if (t.tracker_enable) {
    try {
      if (t.tracker_type == 0) {
        if (!p->byte_trackers[m])
          p->byte_trackers[m] = std::make_shared<byte_track::BYTETracker>(t.frame_rate, t.track_buffer, t.track_thresh,
                                                                          t.high_thresh, t.match_thresh);
        n = run_tracking(*p->byte_trackers[m], n, d.track_ids, d.class_ids, d.boxes, d.scores, p->class_mask1[m],
                         p->class_mask2[m], level);
      } else if (t.tracker_type == 1) {
        if (!p->botsort_trackers[m]) {
          std::printf("%s.%d initilize botsort \n\r", __FUNCTION__, __LINE__);
          p->botsort_trackers[m] = std::make_shared<BoTSORT>(m, p->botsort_params[m], p->reid_params[m]);
        }
        n = run_botsort(p, ts.single ? &ts.crop : nullptr, b, *p->botsort_trackers[m], n, d.track_ids, level,
                        d.class_ids, d.boxes, d.scores, p->class_mask1[m], p->class_mask2[m], m, ts.single ? 1 : 0);
      }
    } catch (const std::exception& e) {
      tracker_failed(typeid(e).name(), e.what());
      n = 0;
    } catch (...) {
      tracker_failed("unknown", "");
      n = 0;
    }
    p->current_vstreams = &p->vstreams[0];
  }

  const stabilizer_settings_t& st = p->stabilizer_settings[m];
  if (st.enable)
    n = stabilizer(n, st.max_age, d.class_ids, d.boxes, d.scores, int(level), st.match_iou, st.prev_weight, m);

  if (!ts.single && n > 0 && p->ai_event_enable[m] == 1 && ts.events) raise_ai_event(*ts.events, m, d, n);

  if (p->draw_rec[m] != 0) {
    if (t.draw_type == 1 && t.tracker_enable)
      draw_track_id(n, b, d.class_ids, d.track_ids, d.boxes, d.scores, level);
    else
      draw_detact_objects(n, b, d.class_ids, d.boxes, d.scores, level);
  }

  bool step7 = false;
  if (!ts.single && p->tracking_manager && n > 0) {
    step7 = true;
    send_objects_update(p, m, b, d, n);
  }

  auto cb_it = p->callbacks.find(m);
  const bool have_cb = cb_it != p->callbacks.end() && cb_it->second && cb_it->second->fn;
  const bool for_list = !ts.single && p->msg_type[m] == 1 && !(step7 && p->attach_results == 0);
  std::vector<yolo_res_t> results;
  if (p->attach_results || for_list || have_cb)
    results = fill_user_detact_regions(n, b->width, b->height, d.class_ids, d.boxes, d.scores, level);

  if (!ts.single && for_list && p->send_msg[m] && p->ai_port[m] && p->ai_ip[m]) send_detect_list(p, m, b, results);

  if (p->send_msg[m] != 0 && p->msg_type[m] == 0) {
    if (n > 0) {
      ts.raise_cnt[m]++;
      ts.clear_cnt[m] = 0;
    } else {
      ts.clear_cnt[m]++;
      ts.raise_cnt[m] = 0;
    }
    Worn(p, m, ts.raise_cnt[m], ts.clear_cnt[m], ts.msgs[m]);
  }

  if (ts.single && n > 0) gpio_trigger(p);

  if (have_cb) {
    cb_it->second->fn(cb_it->second->user, m, results, b);
    if (!b) return nullptr;  // the callback kept the block
  }

  b->frame_count = 0;
  b->p_attach = nullptr;
  auto f_it = p->out_fifos.find(m);
  block_fifo_t* out_fifo = f_it != p->out_fifos.end() ? f_it->second : nullptr;
  if (!out_fifo) return b;
  if (block_FifoCount(out_fifo) == 0) {
    if (p->attach_results && !results.empty()) {
      // The receiver frees the copy with free().
      auto* copy = static_cast<yolo_res_t*>(std::malloc(results.size() * sizeof(yolo_res_t)));
      if (copy) {
        std::memcpy(copy, results.data(), results.size() * sizeof(yolo_res_t));
        b->p_attach = copy;
        b->frame_count = int32_t(results.size());
      }
    }
    block_FifoPut(out_fifo, b);
    return nullptr;
  }
  block_Release(b);
  return nullptr;
}

void read_thread(hailo_imp_t* p) {
  pthread_setname_np(pthread_self(), "detrak_read");
  auto ts = std::make_unique<thread_state_t>();
  ts->events = std::make_unique<AiEventRuntime>();
  std::vector<float> buffer(kReadBufferFloats);
  airt::OutputVStream& out = p->vstreams[0].second[0];
  const size_t frame_size = out.get_frame_size();
  if (frame_size > buffer.size() * sizeof(float)) {
    std::printf("%s.%d ERROR output frame (%zu) larger than the buffer \n\r", __FUNCTION__, __LINE__, frame_size);
    return;
  }
  block_t* kept = nullptr;
  while (p->run) {
    airt::Status st = out.read(buffer.data(), frame_size);
    // No frame within the stream's timeout is an idle channel, not a fault:
    // wait again rather than end the thread for good.
    if (st == airt::AIRT_TIMEOUT) continue;
    if (st != airt::AIRT_SUCCESS) {
      if (p->run) std::printf("Failed reading output frame from device\n\r");
      break;
    }
    // Every output has its frame: the write thread queues the frame right
    // after the write that made the output returns, so outputs and frames
    // pair in order. A frame that comes late is waited for (until the stop);
    // giving up on it would pair every later output with the frame before.
    block_t* b = nullptr;
    while (p->run && !(b = block_FifoGetTimeout(p->q_inflight, 100))) {
    }
    if (!b) break;
    std::lock_guard<std::mutex> lk(g_thread_mutex);
    if (kept) {
      block_Release(kept);
      kept = nullptr;
    }
    if (b->mux_id < 0 || b->mux_id >= kMuxCount) {
      kept = b;
      continue;
    }
    kept = process_frame(p, *ts, b, buffer.data(), frame_size / sizeof(float));
  }
  block_Release(kept);
}

void write_thread(hailo_imp_t* p) {
  pthread_setname_np(pthread_self(), "detrak_write");
  std::thread listener;
  if (p->msg_type[0] == 0) listener = OS_StartThread("ai_confidence", ai_confidence_thread, p);
  std::thread reader;
  {
    surfaces_t s;
    std::map<int, priority_block_t> table;
    for (int i = 0; i < 16; ++i) table[i] = priority_block_t{};
    uint32_t counter = 0;
    int k = 0;
    while (p->run && s.ok) {
      block_t* b = block_FifoGetTimeout(p->q_vin, 100);
      if (!b) continue;
      // The drain takes what waits when it begins, no more: a mux that pushes
      // faster than this loop takes would otherwise hold the thread here and
      // no frame of any mux would be inferred.
      for (int waiting = block_FifoCount(p->q_vin);;) {
        auto& e = table[b->mux_id];
        if (e.block) block_Release(e.block);
        e.block = b;
        if (waiting <= 0 || (b = block_FifoGetTimeout(p->q_vin, 100)) == nullptr) break;
        --waiting;
      }
      b = get_highest_priority(table);
      if (!b) continue;
      if (!reader.joinable()) reader = OS_StartThread("detrak_read", read_thread, p);
      b->capture_time = int64_t(OS_GetMHClock());
      if (!scale_into(s.ipu, b, s.surf[k])) {
        std::printf("%s.%d resize fail phys(%x) \n\r", __FUNCTION__, __LINE__, unsigned(b->phys_addr));
        block_Release(b);
        continue;
      }
      airt::Status st = p->vstreams[0].first[0].write(s.surf[k]->buf_vaddr, size_t(kNetSize) * kNetSize * 3);
      if (st != airt::AIRT_SUCCESS) {
        std::printf("%s.%d ERROR  hailo_vstream_write_raw_buffer fail(%d)\n\r", __FUNCTION__, __LINE__, int(st));
        block_Release(b);
        continue;
      }
      b->stream_type = 0;
      b->frame_id = int32_t(counter++);
      block_FifoPut(p->q_inflight, b);
      k = (k + 1) % kSurfaceCount;
    }
    for (auto& e : table) block_Release(e.second.block);
    // The read thread may wait in its blocking read: end that read.
    if (reader.joinable()) {
      p->vstreams[0].second[0].abort();
      reader.join();
    }
  }
  if (listener.joinable()) listener.join();
}

void single_thread(hailo_imp_t* p) {
  pthread_setname_np(pthread_self(), "detrak_single");
  std::thread listener;
  if (p->send_msg[0] != 0 && p->msg_type[0] == 0) listener = OS_StartThread("ai_confidence", ai_confidence_thread, p);
  {
    surfaces_t s;
    auto ts = std::make_unique<thread_state_t>();
    ts->single = true;
    int k = 0;
    ts->crop.ipu = s.ipu;
    ts->crop.surfaces = reinterpret_cast<void**>(s.surf);
    ts->crop.surface_index = &k;
    while (p->run && s.ok) {
      block_t* b = block_FifoGetTimeout(p->q_vin, 100);
      if (!b) continue;
      if (b->mux_id < 0 || b->mux_id >= kMuxCount) {
        block_Release(b);
        continue;
      }
      p->current_vstreams = &p->vstreams[0];
      airt::InputVStream& in = p->current_vstreams->first[0];
      airt::OutputVStream& out = p->current_vstreams->second[0];
      std::vector<float> buffer(out.get_frame_size() / sizeof(float));
      if (!scale_into(s.ipu, b, s.surf[k])) {
        std::printf("resize failed\n\r");
        block_Release(b);
        continue;
      }
      if (in.write(s.surf[k]->buf_vaddr, size_t(kNetSize) * kNetSize * 3) != airt::AIRT_SUCCESS) {
        std::printf("write failed\n\r");
        block_Release(b);
        continue;
      }
      if (out.read(buffer.data(), buffer.size() * sizeof(float)) != airt::AIRT_SUCCESS) {
        std::printf("read failed\n\r");
        block_Release(b);
        continue;
      }
      k = (k + 1) % kSurfaceCount;
      std::lock_guard<std::mutex> lk(g_thread_mutex);
      block_Release(process_frame(p, *ts, b, buffer.data(), buffer.size()));
    }
  }
  if (listener.joinable()) listener.join();
}

}  // namespace

block_t* get_highest_priority(std::map<int, priority_block_t>& table) {
  auto best = table.end();
  for (auto it = table.begin(); it != table.end(); ++it)
    if (it->second.block && (best == table.end() || it->second.priority > best->second.priority)) best = it;
  if (best == table.end()) return nullptr;
  if (best->second.priority > 0) best->second.priority--;
  block_t* b = best->second.block;
  best->second.block = nullptr;
  for (auto& e : table) {
    if (!e.second.block) continue;
    block_Release(e.second.block);
    e.second.block = nullptr;
    e.second.priority++;
  }
  return b;
}

void start_threads(hailo_imp_t* p, bool single_threaded) {
  p->single_threaded = single_threaded;
  if (single_threaded) {
    std::printf("%s.%d ************ hailo_task_single_threaded ************* \n\r", __FUNCTION__, __LINE__);
    p->worker = OS_StartThread("detrak_single", single_thread, p);
  } else {
    std::printf("%s.%d ******** write_thread ******** \n\r", __FUNCTION__, __LINE__);
    p->worker = OS_StartThread("detrak_write", write_thread, p);
  }
}

void stop_threads(hailo_imp_t* p) {
  p->run = 0;
  if (p->worker.joinable()) p->worker.join();
}

}  // namespace detrak
