// Video capture element: open, views, start/stop, close, bridge query.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "capture/capture.h"
#include "systemlog.h"
#include "v4l2sim.h"

namespace {

// Shares one capture device among several views. capture_open finds or creates the handle for a
// device id, adds a view to it and fills in the function pointers through which callers start,
// stop, connect FIFOs and close. The device mutex guards the map of handles, starting and
// stopping; the task-list mutex guards the view lists and the views' FIFOs, which the fan-out
// walks for a frame. Code that needs both takes the device mutex first. The handle lives until its
// last view is closed, and a view closes only once its FIFOs are disconnected.
pthread_mutex_t g_device_mutex_obj = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_task_list_mutex_obj = PTHREAD_MUTEX_INITIALIZER;

std::map<int32_t, capture_handle_t*> g_v4l_device;
// One generated picture per channel, 0 to 15. op_close leaves it in place, so a reopened channel
// finds it again.
virtual_frame_t* g_vframe[16] = {};

// Unlocks on every early return. The mutexes are plain pthread ones, so a thread must not take one
// that it already holds.
struct lock_t {
  explicit lock_t(OS_SEMAPHORE m) : m_(m) { pthread_mutex_lock(m_); }
  ~lock_t() { pthread_mutex_unlock(m_); }
  lock_t(const lock_t&) = delete;
  lock_t& operator=(const lock_t&) = delete;
  OS_SEMAPHORE m_;
};

// --- operations of a view ---

void op_inc_use_count(video_capture_t* v) {
  if (v && v->p_sys) v->p_sys->use_count++;
}

int op_get_use_count(video_capture_t* v) { return v && v->p_sys ? v->p_sys->use_count : 0; }

void op_get_counters(video_capture_t* v, capture_counters_t* out) {
  if (!v || !v->p_sys || !out) return;
  capture_handle_t* p = v->p_sys;
  {
    lock_t g(capture_task_list_mutex());
    p->out_fifo_count = static_cast<uint32_t>(v->out_fifos.size());
  }
  out->in_count = p->in_count;
  out->out_count = p->out_count;
  out->out_fifo_count = p->out_fifo_count;
}

// Only the first start of a view reaches v4l_capture_start; further ones raise start_count alone
// and return 0.
int op_start(video_capture_t* v) {
  lock_t g(capture_device_mutex());
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d start  \n\r", __FUNCTION__, __LINE__);
  int r = 0;
  if (v->start_count == 0) r = v4l_capture_start(v->p_sys);
  v->start_count++;
  return r;
}

// While the view is on the handle's list, v4l_capture_stop only lowers use_count, not below zero.
// The capture task therefore outlives a stop and ends in op_close, after the view has left the
// list.
void op_stop(video_capture_t* v) {
  lock_t g(capture_device_mutex());
  v4l_capture_stop(v->p_sys);
  if (v->start_count > 0) v->start_count--;
  if (v->start_count == 0) v4l_capture_stop(v->p_sys);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Capture stop mux_id(%d) is_start(%d) \n\r", __FUNCTION__, __LINE__,
                  v->mux_id, 0);
}

void op_connect(video_capture_t* v, block_fifo_t* f) {
  if (!v) return;
  lock_t g(capture_task_list_mutex());
  // Removing first keeps a FIFO in the list once even when it is connected twice; a second entry
  // would get each frame twice.
  v->out_fifos.remove(f);
  v->out_fifos.push_back(f);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux_id(%d) mch_id(%d) size(%d)\n\r", __FUNCTION__, __LINE__, v->mux_id,
                  v->mch_id, static_cast<int>(v->out_fifos.size()));
}

void op_disconnect(video_capture_t* v, block_fifo_t* f) {
  if (!v) return;
  lock_t g(capture_task_list_mutex());
  int prev = static_cast<int>(v->out_fifos.size());
  v->out_fifos.remove(f);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux_id(%d) prev_fsize(%d) cur_fsize(%d)\n\r", __FUNCTION__, __LINE__,
                  v->mux_id, prev, static_cast<int>(v->out_fifos.size()));
}

int op_get_buff_count(video_capture_t* v) { return v && v->p_sys ? v->p_sys->buf_count : 0; }
int op_is_running(video_capture_t* v) { return v && v->p_sys ? v->p_sys->is_running : 0; }

void op_set_virtual_frame(video_capture_t* v, uint32_t back, uint32_t text_color, const char* text) {
  if (!v || !v->p_sys) return;
  capture_handle_t* p = v->p_sys;
  if (!p->p_vframe) return;
  update_virtual_frame(p->p_vframe, p->fourcc, VIDEOBMP_TEXT, p->frame_width, p->frame_height, p->fps, back,
                       text_color, text ? text : "");
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux(%d) w(%d),h(%d),format(0x%x),p_bmp(0x%x)\n\r", __FUNCTION__,
                  __LINE__, v->mux_id, p->frame_width, p->frame_height, p->fourcc,
                  p->p_vframe->bitmap ? p->p_vframe->bitmap->buf_paddr : 0u);
}

// A null fifo or vmd leaves the earlier one in place, so on and draw can change without passing
// them again. The pointers themselves are kept, so what they point at must outlive its use by the
// view.
void op_set_vmd(video_capture_t* v, int on, int draw, block_fifo_t* fifo, const capture_vmd_ops_t* vmd) {
  if (!v) return;
  lock_t g(capture_task_list_mutex());
  v->vmd_draw = draw;
  if (fifo) v->vmd_fifo = fifo;
  if (vmd) v->vmd = vmd;
  v->vmd_on = on;
}

// Changes only what mask selects: 1 the interval, 2 the output size, 3 both. Fit follows the size:
// 720x576 turns it on, 720x0 turns it off.
int op_set_fast_params(video_capture_t* v, int mask, int interval, int width, int height) {
  if (!v) return 0;
  lock_t g(capture_task_list_mutex());
  if (mask & 1) v->interval_ms = interval;
  if (mask & 2) {
    v->out_width = width;
    v->out_height = height;
    v->fit = (width > 0 && height > 0) ? 1 : 0;
  }
  return 0;
}

// Runs last, with the task ended and the handle out of the map, because free_buff_pool frees
// memory that delivered blocks may point at.
void free_handle(capture_handle_t* p) {
  free_buff_pool(p);
  delete[] p->buffers;
  p->buffers = nullptr;
  delete p;
}

// The caller's pointer becomes null only when the close went through. If it is still set, a FIFO
// is connected and has to be disconnected before closing again.
void op_close(video_capture_t*& v) {
  if (!v) return;
  video_capture_t* view = v;
  capture_handle_t* p = view->p_sys;
  size_t fifos;
  {
    lock_t g(capture_task_list_mutex());
    fifos = view->out_fifos.size();
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d list_size(%d) mux_id(%d) \n\r", __FUNCTION__, __LINE__,
                  static_cast<int>(fifos), view->mux_id);
  if (fifos > 0) {
    // Still feeding somebody: the view stays open.
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux_id(%d) mch_id(%d)", __FUNCTION__, __LINE__, view->mux_id,
                    view->mch_id);
    return;
  }
  // Called before the device mutex is taken below, because op_stop takes that mutex itself.
  op_stop(view);
  {
    lock_t g(capture_device_mutex());
    {
      lock_t t(capture_task_list_mutex());
      // The fan-out walks this list under the same mutex, so after the removal no frame reaches
      // the view.
      p->views.remove(view);
    }
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d  size(%d) fd(%d) id(%d) dev_fd(%d)\n\r", __FUNCTION__, __LINE__,
                    static_cast<int>(p->views.size()), p->fd, p->devid, p->fd);
    v4l_capture_stop(p);
    if (p->views.empty()) {
      // Nobody is left: the tasks must be gone before the handle goes, even
      // when extra use counts were taken without matching stops.
      if (p->monitor_task) {
        capture_monitor_stop(p);
        p->monitor_task = 0;
        p->is_running = 0;
        p->use_count = 0;
      }
      // Without this a later capture_open of the same id would find the freed handle.
      auto it = g_v4l_device.find(p->devid);
      if (it != g_v4l_device.end() && it->second == p) g_v4l_device.erase(it);
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d capture close frr all \n\r", __FUNCTION__, __LINE__);
      const int devid = p->devid;
      free_handle(p);
      p = nullptr;
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d stop running id(%d) mux_id(%d) mch_id(%d)", __FUNCTION__,
                      __LINE__, devid, view->mux_id, view->mch_id);
    } else {
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d stop running id(%d) mux_id(%d) mch_id(%d)", __FUNCTION__,
                      __LINE__, p->devid, view->mux_id, view->mch_id);
    }
  }
  view->p_sys = nullptr;
  v = nullptr;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux_id(%d) mch_id(%d)", __FUNCTION__, __LINE__, view->mux_id,
                  view->mch_id);
}

}  // namespace

OS_SEMAPHORE capture_device_mutex() { return &g_device_mutex_obj; }
OS_SEMAPHORE capture_task_list_mutex() { return &g_task_list_mutex_obj; }

// Reads the code from its lowest byte up: 0x56595559 gives YUYV. Bytes outside printable ASCII
// become dots, so the text can go into a log. The result is the caller's own buf.
const char* format2char(uint32_t fourcc, char (&buf)[5]) {
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    buf[i] = (c >= 32 && c < 127) ? c : '.';
  }
  buf[4] = '\0';
  return buf;
}

// Takes no lock. The map changes under the device mutex, so the caller has to hold it for the
// lookup and while it uses the handle.
capture_handle_t* capture_find_handle(int devid) {
  auto it = g_v4l_device.find(devid);
  return it == g_v4l_device.end() ? nullptr : it->second;
}

virtual_frame_t* capture_channel_vframe(int mux_id) {
  if (mux_id < 0 || mux_id >= 16) return nullptr;
  return g_vframe[mux_id];
}

// Accepts ids 3 and 4 only, which map to /dev/v4l_bridge0 and /dev/v4l_bridge1. On failure info is
// left untouched, so a caller keeps the values it had put there.
int get_bridge_info(int devid, v4l_bridge_info_t& info) {
  if (devid != 3 && devid != 4) {
    std::fprintf(stderr, "%s.%d ERROR bridge_dev_id(%d)\n\r", __FUNCTION__, __LINE__, devid);
    return -1;
  }
  char path[32];
  std::snprintf(path, sizeof(path), "/dev/v4l_bridge%d", devid - 3);
  int fd = vdev_open(path, O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "%s.%d ERROR open afilure %s\n\r", __FUNCTION__, __LINE__, path);
    return -1;
  }
  v4l_bridge_info_t tmp{};
  int r = vdev_ioctl(fd, VDEV_BRIDGE_GET_INFO, &tmp);
  vdev_close(fd);
  if (r == 0) {
    // Without a lock each zero gets a default, so 0x0 at 0 fps becomes 720x576 at 30, while values
    // already set stay. With a lock the report passes unchanged, zeros included.
    if (tmp.lock == 0) {
      if (tmp.width == 0) tmp.width = 720;
      if (tmp.height == 0) tmp.height = 576;
      if (tmp.out_width == 0) tmp.out_width = 720;
      if (tmp.out_height == 0) tmp.out_height = 576;
      if (tmp.fps == 0) tmp.fps = 30;
    }
    info = tmp;
  }
  return r;
}

// For a device already in the map only a view is added: size, format, rate and buffer count of the
// request count only when the handle is created. Each failure returns null before anything is
// added to the map.
video_capture_t* capture_open(capture_video_open_t* req) {
  if (!req) return nullptr;
  lock_t g(capture_device_mutex());
  v4l_bridge_info_t binfo{};
  // The result is not checked: for an id that is no bridge, or after a failed query, binfo stays
  // zero and the channel mask with it.
  get_bridge_info(req->devid, binfo);
  const uint32_t channel_mask = binfo.channel_mask;

  capture_handle_t* p = nullptr;
  auto it = g_v4l_device.find(req->devid);
  if (it != g_v4l_device.end() && it->second) {
    p = it->second;
  } else {
    if (req->devid == 12) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d Error, open capture dev(%d) failed\n\r", __FUNCTION__, __LINE__,
                      req->devid);
      return nullptr;
    }
    if (req->width <= 0 || req->height <= 0) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d mux(%d) Error capture values are invalid width(%d) height(%d)\n\r",
                      __FUNCTION__, __LINE__, req->mux_id, req->width, req->height);
      return nullptr;
    }
    p = new capture_handle_t();
    p->buf_count = req->buf_count;
    p->devid = req->devid;
    p->mch_id = req->mch_id;
    p->mux_id = req->mux_id;
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d id(%d) mux_id(%d) mch_id(%d)", __FUNCTION__, __LINE__, p->devid,
                    p->mux_id, p->mch_id);
    char path[32];
    std::snprintf(path, sizeof(path), "/dev/video%d", req->devid);
    int fd = vdev_open(path, O_RDWR);
    if (fd <= 0) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d Unable to open /dev/video%d\n\r", __FUNCTION__, __LINE__, req->devid);
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, mux_id(%d) open capture dev(%d) failed", __FUNCTION__, __LINE__,
                      req->mux_id, req->devid);
      delete p;
      return nullptr;
    }
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d open fd(%d)", __FUNCTION__, __LINE__, fd);
    v4l2_capability cap{};
    if (vdev_ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d VIDIOC_QUERYCAP failed, exit error\n\r", __FUNCTION__, __LINE__);
      vdev_close(fd);
      delete p;
      return nullptr;
    }
    p->cap_width = p->frame_width = req->width;
    p->cap_height = p->frame_height = req->height;
    p->fps = req->fps;
    p->fourcc = req->fourcc;
    p->ext = req->ext;
    // Only a bridge input ever sends the generated picture (no signal lock,
    // an input outside the channel mask): a channel opened on another camera
    // draws no frame buffer for a picture it cannot show; its first bridge
    // open makes it.
    if (req->mux_id >= 0 && req->mux_id < 16 && !g_vframe[req->mux_id] && capture_is_bridge_input(req->devid)) {
      g_vframe[req->mux_id] = create_virtual_frame(req->fourcc, VIDEOBMP_TEXT, req->width, req->height, req->fps,
                                                   req->vf_back_color, req->vf_text_color, req->vf_text);
    }
    // Looked up for each device, so a camera that is no bridge also gets the picture if a bridge
    // open has already made one for the channel.
    p->p_vframe = capture_channel_vframe(req->mux_id);
    char sf[5];
    const char* driver = reinterpret_cast<const char*>(cap.driver);
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO,
                    "%s.%d p_sys(0x%x) driver(%s) type(%d)  /dev/video%d  type(%d) fmt(%s) N(%d) w(%d),h(%d),wc(%d),hc(%d),fps(%d)",
                    __FUNCTION__, __LINE__, static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)), driver, p->buf_type,
                    p->devid, p->buf_type, format2char(p->fourcc, sf), p->buf_count, p->frame_width, p->frame_height,
                    p->cap_width, p->cap_height, p->fps);
    if (p->p_vframe) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d mux(%d) w(%d),h(%d),format(0x%x),p_bmp(0x%x)\n\r", __FUNCTION__,
                      __LINE__, p->mux_id, p->p_vframe->width, p->p_vframe->height, p->p_vframe->fourcc,
                      p->p_vframe->bitmap ? p->p_vframe->bitmap->buf_paddr : 0u);
    }
    if (std::strstr(driver, "uvcvideo")) {
      p->buf_type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    } else if (std::strstr(driver, "mxc-isi-cap")) {
      p->buf_type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
      // On a bridge the captured size and the size of a finished picture can differ: the
      // demultiplexer reads rows by cap_height and writes them by frame_height. If the query
      // fails, the requested size and rate stay.
      int r = get_bridge_info(p->devid, p->bridge_info);
      if (r == 0) {
        p->cap_width = p->bridge_info.width;
        p->cap_height = p->bridge_info.height;
        p->frame_width = p->bridge_info.out_width;
        p->frame_height = p->bridge_info.out_height;
        p->fps = p->bridge_info.fps;
      } else {
        systemlog_event(SYSTEMLOG_ERROR, "%s.%d ERROR ret(%d) ID(%d)\n\r", __FUNCTION__, __LINE__, r, p->devid);
      }
    } else {
      p->buf_type = 0;
    }
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d success %d", __FUNCTION__, __LINE__, p->devid);
    vdev_close(fd);
    p->fd = 0;  // the capture task opens the device again
    p->channel_mask = channel_mask;
    // Registered only past the last failing exit, so the map never holds a handle that was deleted
    // on the way.
    g_v4l_device[p->devid] = p;
  }

  // Belongs to the shared handle, so the latest open sets the queue depth for the views already
  // there too.
  p->fifo_depth = req->fifo_depth;
  auto* v = new video_capture_t();
  v->inc_use_count = op_inc_use_count;
  v->get_use_count = op_get_use_count;
  v->get_counters = op_get_counters;
  v->capture_close = op_close;
  v->capture_start = op_start;
  v->capture_stop = op_stop;
  v->capture_connect = op_connect;
  v->capture_disconnect = op_disconnect;
  v->capture_get_buff_count = op_get_buff_count;
  v->capture_is_running = op_is_running;
  v->reserved_slot = nullptr;
  v->set_virtual_frame = op_set_virtual_frame;
  v->set_vmd = op_set_vmd;
  v->set_fast_params = op_set_fast_params;
  v->p_sys = p;
  v->mch_id = req->mch_id;
  v->mux_id = req->mux_id;
  v->interval_ms = req->interval_ms;
  v->resize = req->resize;
  v->fit = req->fit;
  v->out_width = req->out_width;
  v->out_height = req->out_height;
  {
    lock_t t(capture_task_list_mutex());
    // Added only when it is completely filled in: if the task already runs, the fan-out may use
    // the view for the very next frame.
    p->views.push_back(v);
  }
  return v;
}

int v4l_capture_start(capture_handle_t* p) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d p_sys(0x%x) count(%d) mux_id(%d),mch_id(%d)  devid(%d) start flag (%d) task(%d)",
                  __FUNCTION__, __LINE__, static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)), p->use_count,
                  p->mux_id, p->mch_id, p->devid, p->is_running, p->monitor_task ? 1 : 0);
  p->is_running = 1;
  p->use_count++;
  if (!p->monitor_task) {
    // Both flags are set before the task exists. Clearing task_started afterwards could wipe out
    // the task's own report, and the wait below would not end.
    p->monitor_run = 1;
    p->task_started = 0;
    // After this the caller polls until the task sets task_started. op_start holds the device
    // mutex meanwhile, so the task must not ask for that mutex before it has reported.
    p->monitor_task = OS_TaskCreate(4096, "capture_task", capture_task_monitor, 1, p);
    if (!p->monitor_task) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d monitor task not created devid(%d)", __FUNCTION__, __LINE__, p->devid);
      p->monitor_run = 0;
      p->is_running = 0;
      return -1;
    }
    while (!p->task_started) OS_MSleep(1);
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d exit task mux_id(%d), devid(%d)", __FUNCTION__, __LINE__, p->mux_id,
                  p->devid);
  return 0;
}

// Takes the task-list mutex itself, so the caller must not hold it. A view on the list, started or
// not, keeps the task alive; only with an empty list can this end it.
void v4l_capture_stop(capture_handle_t* p) {
  size_t views;
  {
    lock_t t(capture_task_list_mutex());
    views = p->views.size();
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d *** STOP ****  count(%d) start(%d) mux_id(%d) devid(%d) list_size(%d) \n\r",
                  __FUNCTION__, __LINE__, p->use_count, p->is_running, p->mux_id, p->devid, static_cast<int>(views));
  if (p->use_count > 0) p->use_count--;
  if (views > 0) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d List Size(%d) >0 \n\r", __FUNCTION__, __LINE__,
                    static_cast<int>(views));
    return;
  }
  // With no open descriptor the remaining uses do not matter: the task is stopped and the state
  // cleared, so a later start creates a new task.
  if (p->fd <= 0) {
    if (p->monitor_task) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Worning fd is zero mux_id(%d) use_count(%d) sf(%d) monitor(%d)\n\r",
                      __FUNCTION__, __LINE__, p->mux_id, p->use_count, p->frames_since_start, 1);
      capture_monitor_stop(p);
    }
    p->is_running = 0;
    p->monitor_task = 0;
    p->monitor_run = 0;
    p->use_count = 0;
    return;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d *** STOP ****  count %d start(%d) mux_id(%d) devid(%d)", __FUNCTION__,
                  __LINE__, p->use_count, p->is_running, p->mux_id, p->devid);
  // With the device open, uses left over keep the task running here; op_close then ends it before
  // it frees the handle.
  if (p->use_count > 0) return;
  if (!p->is_running) systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d start flag is 0", __FUNCTION__, __LINE__);
  capture_monitor_stop(p);
  p->is_running = 0;
  p->monitor_task = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d stop ", __FUNCTION__, __LINE__);
}
