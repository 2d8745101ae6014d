// GigE Vision cameras through aravis (see include/gige/gige.h).
#include "gige/gige.h"

#include <arv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "oslite.h"
#include "os_thread.h"
#include "systemlog.h"

struct gige_buf_entry {
  ipu_buff_t* buf;
  void* vaddr;
  uint64_t paddr;
  int32_t size;
};

struct gige_buf_pool {
  int32_t count;
  int32_t next;
  std::vector<gige_buf_entry> entries;
};

namespace {

constexpr uint32_t kRegStreamPort = 0x0D00;  // stream channel host port

std::mutex g_pool_lock;  // every pool's entries and next index

const char* text_or_empty(const char* s) { return s ? s : ""; }

void clear_error(GError*& e) {
  if (e) g_clear_error(&e);
}

// The stream thread asks for real-time scheduling, else high priority.
void stream_cb(void*, ArvStreamCallbackType type, ArvBuffer*) {
  if (type != ARV_STREAM_CALLBACK_TYPE_INIT) return;
  if (!arv_make_thread_realtime(10) && !arv_make_thread_high_priority(-10))
    std::printf("%s.%d GIGE: failed to make stream thread high priority\n", __FUNCTION__, __LINE__);
}

bool has_id(const std::list<std::string>& l, const std::string& id) {
  return std::find(l.begin(), l.end(), id) != l.end();
}

}  // namespace

uint32_t getFormat(uint32_t pixel_format) {
  switch (pixel_format) {
    case GIGE_PF_YUV422_YUYV_PACKED:
    case GIGE_PF_YUYV_ALT: return ipu_fourcc('Y', 'U', 'Y', 'V');
    case GIGE_PF_MONO8: return ipu_fourcc('G', 'R', 'E', 'Y');
    default: return ipu_fourcc('U', 'Y', 'V', 'Y');
  }
}

std::shared_ptr<gige> getGigeInstance1() {
  // Made once, thread-safe; released at process exit.
  static std::shared_ptr<gige> instance = std::make_shared<gige>();
  return instance;
}

gige::gige() {
  run_ = 1;
  std::printf("%s.%d new gige\n\r", __FUNCTION__, __LINE__);
  refresh_thread_ = OS_StartThread("gige_refresh", [this] { updateCamerasList(); });
}

gige::~gige() {
  run_ = 0;
  {
    std::lock_guard<std::mutex> g(wake_lock_);
    wake_.notify_all();
  }
  if (refresh_thread_.joinable()) refresh_thread_.join();
  for (int i = 0; i < GIGE_SLOT_COUNT; i++) {
    reading_[i] = 0;
    if (read_threads_[i].joinable()) read_threads_[i].join();
    closeDevice(i);
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    known_.clear();
  }
  arv_shutdown();
}

int gige::getCamerasList(std::list<std::string>& ids) {
  std::lock_guard<std::mutex> g(lock_);
  ids = known_;
  return 0;
}

int gige::getCamerasCount() {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (const GIGE_Camera_Info_t& c : cams_) n += c.state != GIGE_SLOT_FREE;
  return n;
}

int gige::getCameraInfo(int slot, GIGE_Camera_Info_t& info) {
  if (slot < 0 || slot >= GIGE_SLOT_COUNT) return -1;
  std::lock_guard<std::mutex> g(lock_);
  if (cams_[slot].state == GIGE_SLOT_FREE) return -1;
  info = cams_[slot];
  return 0;
}

uint64_t gige::frames_delivered(int slot) const {
  return slot >= 0 && slot < GIGE_SLOT_COUNT ? delivered_[slot].load() : 0;
}
uint64_t gige::frames_received(int slot) const {
  return slot >= 0 && slot < GIGE_SLOT_COUNT ? received_[slot].load() : 0;
}

void gige::connect(int slot, block_fifo_t* fifo) {
  if (slot < 0 || slot >= GIGE_SLOT_COUNT || !fifo) return;
  bool first;
  {
    std::lock_guard<std::mutex> g(fifo_lock_);
    out_fifos_[slot].push_back(fifo);
    first = out_fifos_[slot].size() == 1;
  }
  if (first) start(slot);
}

void gige::disconnect(int slot, block_fifo_t* fifo) {
  if (slot < 0 || slot >= GIGE_SLOT_COUNT) return;
  bool last;
  {
    std::lock_guard<std::mutex> g(fifo_lock_);
    const size_t before = out_fifos_[slot].size();
    out_fifos_[slot].remove(fifo);
    last = before > 0 && out_fifos_[slot].empty();
  }
  if (last) stop(slot);
}

int gige::start(int slot) {
  if (slot < 0 || slot >= GIGE_SLOT_COUNT) return -1;
  // A read thread that ended on its own (camera gone, no pool) is collected.
  if (reading_[slot] && read_done_[slot]) {
    reading_[slot] = 0;
    if (read_threads_[slot].joinable()) read_threads_[slot].join();
    closeDevice(slot);
  }
  if (reading_[slot]) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error: gige camera busy", __FUNCTION__, __LINE__);
    std::printf("%s.%d Error: gige camera busy\n", __FUNCTION__, __LINE__);
    return -1;
  }
  char id[GIGE_DEVICE_ID_SIZE];
  {
    std::lock_guard<std::mutex> g(lock_);
    if (cams_[slot].state != GIGE_SLOT_FOUND) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d gige cam not available", __FUNCTION__, __LINE__);
      std::printf("%s.%d gige cam not available\n", __FUNCTION__, __LINE__);
      return -1;
    }
    std::memcpy(id, cams_[slot].device_id, sizeof id);
  }
  if (openDevice(id, slot) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d open device [%s] failed", __FUNCTION__, __LINE__, id);
    std::printf("%s.%d open device [%s] failed\n", __FUNCTION__, __LINE__, id);
    return -1;
  }
  if (read_threads_[slot].joinable()) read_threads_[slot].join();
  read_done_[slot] = 0;
  reading_[slot] = 1;
  read_threads_[slot] = OS_StartThread("gige_read", [this, slot] { readCamera(slot); });
  return 0;
}

void gige::stop(int slot) {
  if (slot < 0 || slot >= GIGE_SLOT_COUNT) return;
  reading_[slot] = 0;
  if (read_threads_[slot].joinable()) read_threads_[slot].join();
  {
    std::lock_guard<std::mutex> g(lock_);
    // A slot freed meanwhile (camera gone) stays free.
    if (cams_[slot].state == GIGE_SLOT_STREAMING) cams_[slot].state = GIGE_SLOT_FOUND;
  }
  closeDevice(slot);
}

void gige::closeDevice(int slot) {
  ArvStream* s;
  ArvCamera* c;
  {
    std::lock_guard<std::mutex> g(lock_);
    s = static_cast<ArvStream*>(streams_[slot]);
    c = static_cast<ArvCamera*>(cameras_[slot]);
    streams_[slot] = devices_[slot] = cameras_[slot] = nullptr;
  }
  if (!s && !c) return;
  if (c) {
    // The camera stops sending before the stream's socket goes.
    GError* e = nullptr;
    arv_camera_stop_acquisition(c, &e);
    clear_error(e);
  }
  if (s) g_object_unref(s);
  if (c) g_object_unref(c);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d  dev_idx(%d) ", __FUNCTION__, __LINE__, slot);
}

void gige::updateCamerasList() {
  try {
    std::printf("%s.%d Start search for devices\n", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_INFO, "%s.%d Start search for devices\n", __FUNCTION__, __LINE__);
    while (run_) {
      std::vector<std::string> ids;
      unsigned n;
      {
        std::lock_guard<std::mutex> g(arv_lock_);
        arv_update_device_list();
        n = arv_get_n_devices();
        for (unsigned i = 0; i < n; i++) ids.emplace_back(text_or_empty(arv_get_device_id(i)));
      }
      if (n != n_devices_) {
        std::printf("%s.%d Number of found Devices: (%u)\n", __FUNCTION__, __LINE__, n);
        systemlog_print(SYSTEMLOG_INFO, "%s.%d Number of found Devices:(%u)", __FUNCTION__, __LINE__, n);
        n_devices_ = n;
      }
      check_camera_disconnection();
      for (const std::string& id : ids) {
        if (!run_) break;
        int slot = -1;
        {
          std::lock_guard<std::mutex> g(lock_);
          if (id.empty() || id.size() >= GIGE_DEVICE_ID_SIZE || has_id(known_, id)) continue;
          for (int i = 0; i < GIGE_SLOT_COUNT && slot < 0; i++)
            if (!slot_used_[i]) slot = i;
        }
        if (slot < 0) continue;  // every slot is held
        if (getDeviceInfo(id.c_str(), slot) == 0) {
          std::lock_guard<std::mutex> g(lock_);
          slot_used_[slot] = 1;
          known_.push_back(id);
        }
      }
      {
        std::lock_guard<std::mutex> g(lock_);
        known_.remove_if([&](const std::string& k) { return std::find(ids.begin(), ids.end(), k) == ids.end(); });
      }
      std::unique_lock<std::mutex> w(wake_lock_);
      wake_.wait_for(w, std::chrono::milliseconds(GIGE_REFRESH_MS), [this] { return !run_; });
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d list refresh ended: %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
}

void gige::check_camera_disconnection() {
  for (int slot = 0; slot < GIGE_SLOT_COUNT; slot++) {
    char id[GIGE_DEVICE_ID_SIZE];
    {
      std::lock_guard<std::mutex> g(lock_);
      if (cams_[slot].state != GIGE_SLOT_FOUND) continue;
      std::memcpy(id, cams_[slot].device_id, sizeof id);
    }
    GError* e = nullptr;
    ArvDevice* d;
    {
      std::lock_guard<std::mutex> g(arv_lock_);
      d = arv_open_device(id, &e);
    }
    clear_error(e);
    if (!d) {
      {
        std::lock_guard<std::mutex> g(lock_);
        // Only when nobody opened the slot for streaming meanwhile.
        if (cams_[slot].state == GIGE_SLOT_FOUND) {
          cams_[slot].state = GIGE_SLOT_FREE;
          slot_used_[slot] = 0;
          known_.remove(id);
        }
      }
      std::printf("%s.%d #### Camera disconnected ####\n\r", __FUNCTION__, __LINE__);
    } else {
      g_object_unref(d);
    }
  }
}

namespace {

// Switches a camera that offers YUV422_YUYV_Packed to it.
void update_pixel_format(ArvCamera* cam) {
  GError* e = nullptr;
  guint n_formats = 0;
  guint n_names = 0;
  gint64* formats = arv_camera_dup_available_pixel_formats(cam, &n_formats, &e);
  clear_error(e);
  const char** names = arv_camera_dup_available_pixel_formats_as_strings(cam, &n_names, &e);
  clear_error(e);
  if (n_formats != n_names) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d n_pixel_formats(%u) != n_pixel_format_strings(%u)\n\r", __FUNCTION__,
                    __LINE__, n_formats, n_names);
  } else {
    const char* current = arv_camera_get_pixel_format_as_string(cam, &e);
    clear_error(e);
    std::printf("%s.%d current_pixel_format = %s\n\r", __FUNCTION__, __LINE__, text_or_empty(current));
    for (guint i = 0; i < n_names && names; i++) {
      std::printf("%s.%d pixel_format(%s)\n\r", __FUNCTION__, __LINE__, text_or_empty(names[i]));
      if (names[i] && std::strcmp(names[i], GIGE_PF_YUYV_NAME) == 0) {
        arv_camera_set_pixel_format_from_string(cam, names[i], &e);
        clear_error(e);
        std::printf("%s.%d updated pixel format to: %s\n\r", __FUNCTION__, __LINE__, names[i]);
      }
    }
  }
  g_free(formats);
  g_free(names);
}

int64_t int_feature(ArvDevice* d, const char* name) {
  GError* e = nullptr;
  const int64_t v = arv_device_get_integer_feature_value(d, name, &e);
  clear_error(e);
  return v;
}

const char* string_feature(ArvDevice* d, const char* name) {
  GError* e = nullptr;
  const char* v = arv_device_get_string_feature_value(d, name, &e);
  clear_error(e);
  return text_or_empty(v);
}

}  // namespace

int gige::getDeviceInfo(const char* id, int slot) {
  if (slot < 0 || slot >= GIGE_SLOT_COUNT) return -1;
  GError* e = nullptr;
  ArvCamera* cam;
  {
    std::lock_guard<std::mutex> g(arv_lock_);
    cam = arv_camera_new(id, &e);
  }
  clear_error(e);
  if (!cam) {
    std::printf("%s.%d arv_camera_new failed for [%s]\n", __FUNCTION__, __LINE__, id);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d arv_camera_new failed for [%s]", __FUNCTION__, __LINE__, id);
    return -1;
  }
  ArvDevice* dev = arv_camera_get_device(cam);
  if (!dev) {
    std::printf("%s.%d cannot open device [%s]\n", __FUNCTION__, __LINE__, id);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot open device [%s]", __FUNCTION__, __LINE__, id);
    g_object_unref(cam);
    return -1;
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d device[%s] dev_idx(%d) ", __FUNCTION__, __LINE__, id, slot);
  const int64_t w = int_feature(dev, "Width");
  const int64_t h = int_feature(dev, "Height");
  std::printf("vendor     = %s\n", string_feature(dev, "DeviceVendorName"));
  std::printf("model      = %s\n", string_feature(dev, "DeviceModelName"));
  std::printf("device id  = %s\n", string_feature(dev, "DeviceID"));
  std::printf("params: w(%d) h(%d) fmt(0x%x)\n", static_cast<int>(w), static_cast<int>(h),
              static_cast<unsigned>(int_feature(dev, "PixelFormat")));
  update_pixel_format(cam);
  // The format the camera sends from now on (after a switch to YUYV).
  const auto fmt = static_cast<uint32_t>(int_feature(dev, "PixelFormat"));
  {
    std::lock_guard<std::mutex> g(lock_);
    GIGE_Camera_Info_t& c = cams_[slot];
    std::snprintf(c.device_id, sizeof c.device_id, "%s", id);
    c.state = GIGE_SLOT_FOUND;
    c.fps = 0;
    c.width = static_cast<int32_t>(w);
    c.height = static_cast<int32_t>(h);
    c.pixel_format = fmt;
  }
  g_object_unref(cam);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d exit ok device[%s] dev_idx(%d) ", __FUNCTION__, __LINE__, id, slot);
  return 0;
}

int gige::openDevice(const char* id, int slot) {
  systemlog_print(SYSTEMLOG_INFO, "%s.%d device[%s] dev_idx(%d) ", __FUNCTION__, __LINE__, id, slot);
  GError* e = nullptr;
  ArvCamera* cam;
  {
    std::lock_guard<std::mutex> g(arv_lock_);
    cam = arv_camera_new(id, &e);
  }
  clear_error(e);
  if (!cam) {
    std::printf("%s.%d arv_camera_new failed for [%s]\n", __FUNCTION__, __LINE__, id);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d arv_camera_new failed for [%s]", __FUNCTION__, __LINE__, id);
    return -1;
  }
  ArvDevice* dev = arv_camera_get_device(cam);
  if (!dev) {
    std::printf("%s.%d cannot open device [%s]\n", __FUNCTION__, __LINE__, id);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot open device [%s]", __FUNCTION__, __LINE__, id);
    g_object_unref(cam);
    return -1;
  }
  ArvStream* s = arv_camera_create_stream(cam, stream_cb, this, &e);
  if (!s) {
    std::printf("%s.%d stream error[%s]\n", __FUNCTION__, __LINE__, e ? e->message : "");
    clear_error(e);
    g_object_unref(cam);
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    streams_[slot] = s;
    devices_[slot] = dev;
    cameras_[slot] = cam;
  }
  const int64_t payload = int_feature(dev, "PayloadSize");
  std::printf("payload size = %d (0x%x)\n", static_cast<int>(payload), static_cast<unsigned>(payload));
  for (int i = 0; i < GIGE_STREAM_BUFFERS && payload > 0; i++)
    arv_stream_push_buffer(s, arv_buffer_new(static_cast<size_t>(payload), nullptr));
  if (ARV_IS_GV_DEVICE(dev)) {
    guint32 port = 0;
    arv_device_read_register(dev, kRegStreamPort, &port, &e);
    clear_error(e);
    const guint16 local = ARV_IS_GV_STREAM(s) ? arv_gv_stream_get_port(ARV_GV_STREAM(s)) : 0;
    std::printf("stream port = %u (%u)\n", port, static_cast<unsigned>(local));
  }
  arv_device_execute_command(dev, "AcquisitionStart", &e);
  clear_error(e);
  {
    std::lock_guard<std::mutex> g(lock_);
    std::snprintf(cams_[slot].device_id, sizeof cams_[slot].device_id, "%s", id);
    cams_[slot].state = GIGE_SLOT_STREAMING;
  }
  received_[slot] = 0;
  delivered_[slot] = 0;
  systemlog_print(SYSTEMLOG_INFO, "%s.%d exit ok device[%s] dev_idx(%d) ", __FUNCTION__, __LINE__, id, slot);
  return 0;
}

void gige::readCamera(int slot) {
  gige_buf_pool* pool = nullptr;
  try {
    GIGE_Camera_Info_t c;
    ArvStream* s;
    {
      std::lock_guard<std::mutex> g(lock_);
      c = cams_[slot];
      s = static_cast<ArvStream*>(streams_[slot]);
    }
    systemlog_print(SYSTEMLOG_INFO, "%s.%d start thread dev_idx(%d) w(%d) h(%d)\n\r", __FUNCTION__, __LINE__, slot,
                    c.width, c.height);
    pool = buf_pool_alloc(GIGE_POOL_BUFFERS, c.width, c.height, 16);
    if (!pool || !s) {
      // The slot fails: the camera goes back to "found", nothing streams.
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d dev_idx(%d) no frame pool for w(%d) h(%d)\n\r", __FUNCTION__, __LINE__,
                      slot, c.width, c.height);
      {
        std::lock_guard<std::mutex> g(lock_);
        if (cams_[slot].state == GIGE_SLOT_STREAMING) cams_[slot].state = GIGE_SLOT_FOUND;
      }
      closeDevice(slot);
      buf_pool_free(pool);
      read_done_[slot] = 1;
      return;
    }
    const frame_desc d{getFormat(c.pixel_format), c.width, c.height};
    uint64_t last_frame = OS_GetKHClock();
    uint64_t second_start = last_frame;
    uint32_t count = 0;
    bool first = true;
    while (run_ && reading_[slot]) {
      ArvBuffer* b = arv_stream_timeout_pop_buffer(s, GIGE_POP_WAIT_US);
      const uint64_t now = OS_GetKHClock();
      if (!b) {
        if (now - last_frame >= GIGE_NO_FRAME_MS) {
          {
            std::lock_guard<std::mutex> g(lock_);
            cams_[slot].state = GIGE_SLOT_FREE;
            slot_used_[slot] = 0;
            known_.remove(c.device_id);
          }
          systemlog_print(SYSTEMLOG_INFO, "%s.%d Disconnect camera", __FUNCTION__, __LINE__);
          break;
        }
        continue;
      }
      last_frame = now;
      count++;
      received_[slot]++;
      if (now - second_start >= 1000) {
        std::lock_guard<std::mutex> g(lock_);
        cams_[slot].fps = count;
        count = 0;
        second_start = now;
      }
      if (arv_buffer_get_status(b) == ARV_BUFFER_STATUS_SUCCESS) {
        size_t size = 0;
        const void* data = arv_buffer_get_data(b, &size);
        if (first) {
          systemlog_print(SYSTEMLOG_INFO, "%s.%d read from camera data size(0x%x)", __FUNCTION__, __LINE__,
                          static_cast<unsigned>(size));
          first = false;
        }
        deliver(slot, pool, d, data, size);
      }
      arv_stream_push_buffer(s, b);
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d dev_idx(%d) read thread ended: %s\n\r", __FUNCTION__, __LINE__, slot,
                    e.what());
  }
  buf_pool_free(pool);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d exit thread dev_idx(%d) \n\r", __FUNCTION__, __LINE__, slot);
  read_done_[slot] = 1;
}

void gige::deliver(int slot, gige_buf_pool* pool, const frame_desc& d, const void* data, size_t size) {
  std::lock_guard<std::mutex> g(fifo_lock_);
  if (deliver_to(out_fifos_[slot], pool, d, data, size)) delivered_[slot]++;
}

bool gige::deliver_to(const std::list<block_fifo_t*>& fifos, gige_buf_pool* pool, const frame_desc& d,
                      const void* data, size_t size) {
  if (!data || size == 0) return false;
  auto* e = static_cast<gige_buf_entry*>(buf_get(pool));
  if (!e || !e->vaddr || e->size <= 0) {
    std::printf("%s.%d buf_get returned null, skipping frame\n\r", __FUNCTION__, __LINE__);
    return false;
  }
  const size_t copied = std::min(size, static_cast<size_t>(e->size));
  const int64_t now = static_cast<int64_t>(OS_GetMHClock());
  bool copied_once = false;
  bool handed = false;
  for (block_fifo_t* f : fifos) {
    if (block_FifoCount(f) != 0) {
      std::fprintf(stderr, "%s.%d gige fifo not empty\n", __FUNCTION__, __LINE__);
      continue;
    }
    block_t* b = block_Alloc(0);
    if (!b) continue;
    if (!copied_once) {
      std::memcpy(e->vaddr, data, copied);
      copied_once = true;
    }
    b->width = d.width;
    b->height = d.height;
    b->fourcc = d.fourcc;
    b->phys_addr = e->paddr;
    b->p_buffer = static_cast<uint8_t*>(e->vaddr);
    b->p_attach = e->buf;
    b->i_buffer = static_cast<int32_t>(copied);
    b->pts = now;
    b->capture_time = now;
    b->stream_id = 0;
    block_FifoPut(f, b);
    handed = true;
  }
  return handed;
}

gige_buf_pool* gige::buf_pool_alloc(int count, int width, int height, int bits) {
  const int64_t bytes = int64_t{width} * height * bits / 8;
  if (count <= 0 || width <= 0 || height <= 0 || bits <= 0 || bytes <= 0 || bytes > INT32_MAX) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d GIGE Exit Error\n\r", __FUNCTION__, __LINE__);
    return nullptr;
  }
  auto* p = new (std::nothrow) gige_buf_pool{count, 0, {}};
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(g_pool_lock);
  for (int i = 0; i < count; i++) {
    ipu_buff_t* b = ipu_alloc(static_cast<int>(bytes), 0);
    if (!b || !b->buf_vaddr) {
      std::printf("%s.%d GIGE ERROR i(%d) alloc_size(0x%x)\n\r", __FUNCTION__, __LINE__, i,
                  static_cast<unsigned>(bytes));
      std::printf("%s.%d exit error\n\r", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_INFO, "%s.%d GIGE Exit Error\n\r", __FUNCTION__, __LINE__);
      if (b) ipu_free(b);
      for (gige_buf_entry& en : p->entries) ipu_free(en.buf);
      delete p;
      return nullptr;
    }
    p->entries.push_back({b, b->buf_vaddr, b->buf_paddr, b->buf_size});
  }
  return p;
}

void* gige::buf_get(gige_buf_pool* pool) {
  if (!pool || pool->count <= 0) return nullptr;
  std::lock_guard<std::mutex> g(g_pool_lock);
  gige_buf_entry* e = &pool->entries[static_cast<size_t>(pool->next)];
  pool->next = (pool->next + 1) % pool->count;
  return e;
}

void gige::buf_pool_free(gige_buf_pool* pool) {
  if (!pool) return;
  std::lock_guard<std::mutex> g(g_pool_lock);
  for (gige_buf_entry& e : pool->entries) ipu_free(e.buf);
  delete pool;
}
