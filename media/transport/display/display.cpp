// Display output over the DRM device interface (platform/drmsim).
#include "display/display.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "block.h"
#include "framemem.h"
#include "ipu.h"
#include "systemlog.h"

namespace {

// Shows pictures from a block FIFO on a DRM output by page flipping. op_start creates disp_task,
// which opens the card, builds the buffers and requests a first flip; from then on the flip events
// drive the work. For each event draw_page_flip_event takes a block, has draw_frame scale it into
// a buffer through the 2D engine and requests the next flip, whose event starts the next round.
// The buffers and the engine handle belong to that task, while callers only clear run, wake the
// input and wait for the next start to apply a new mode index.
constexpr const char* kCard = "/dev/dri/card1";
constexpr uint32_t kBGR4 = ipu_fourcc('B', 'G', 'R', '4');
constexpr int kWaitMs = 100;

// Guards g_disp, the one display of the process. g_disp_index is accessed atomically instead, so
// the display task reads it without this lock.
std::mutex g_disp_mutex;
display_t* g_disp = nullptr;
int g_disp_index = 0;

// --- set-up and teardown of the card (display task only) ---

void destroy_buffer(int fd, display_buffer_t& b) {
  // Copes with a half-built buffer: each part is released only if present and then reset. A second
  // call therefore does nothing, which matters because create_buffer cleans up after its own
  // failure and close_drm later goes over the same buffers again.
  if (b.stage) {
    ipu_free(b.stage);
    b.stage = nullptr;
  }
  if (b.map) drmdev_unmap(b.map, b.size);
  b.map = nullptr;
  if (b.fb_id) drmdev_rm_fb(fd, b.fb_id);
  b.fb_id = 0;
  if (b.handle) drmdev_destroy_dumb(fd, b.handle);
  b.handle = 0;
}

// Builds one screen buffer: dumb buffer, framebuffer, mapping and, where needed, a 2D buffer, and
// then puts it on the CRTC. A failure after the dumb buffer exists undoes the steps done so far.
bool create_buffer(display_sys_t* p, display_buffer_t& b, const drmdev_mode_t& mode) {
  drmdev_dumb_t d{};
  d.width = mode.width;
  d.height = mode.height;
  d.bpp = 32;
  if (drmdev_create_dumb(p->fd, &d) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR cannot create dumb buffer (%d): \n\r", __FUNCTION__, __LINE__, errno);
    return false;
  }
  b.width = d.width;
  b.height = d.height;
  b.stride = d.pitch;
  b.size = static_cast<uint32_t>(d.size);
  b.handle = d.handle;
  b.phys = d.phys;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d w(%d),H(%d) pitch(%d) size(%d) bpp(%d) phys(0x%llx)\n\r",
                  __FUNCTION__, __LINE__, b.width, b.height, b.stride, b.size, 32,
                  static_cast<unsigned long long>(b.phys));
  if (drmdev_add_fb(p->fd, d, &b.fb_id) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR cannot create framebuffer (%d): \n\r", __FUNCTION__, __LINE__, errno);
    // Keeps destroy_buffer from removing a framebuffer that was never added.
    b.fb_id = 0;
    destroy_buffer(p->fd, b);
    return false;
  }
  b.map = drmdev_map_dumb(p->fd, d);
  if (!b.map) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  ERROR cannot map dumb buffer (%d):\n\r", __FUNCTION__, __LINE__, errno);
    destroy_buffer(p->fd, b);
    return false;
  }
  // The 2D engine draws by physical address with stride = width. A buffer
  // without an address in frame memory, or with padded lines, is drawn into
  // a 2D buffer first and copied line by line.
  const bool direct = b.phys != 0 && b.stride == b.width * 4 && b.phys <= 0xFFFFFFFFull &&
                      framemem_range_valid(static_cast<uint32_t>(b.phys), static_cast<size_t>(b.width) * b.height * 4);
  // For a 1920 pixel wide mode the engine can draw directly only if the pitch is 1920 * 4 = 7680;
  // a pitch of 7808, for instance, calls for the 2D buffer. That buffer has no padding, so at
  // 1920x1080 it takes 8294400 bytes.
  if (!direct) {
    b.stage = ipu_alloc(static_cast<int>(b.width * b.height * 4), 1);
    if (!b.stage) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR no 2D buffer for %ux%u\n\r", __FUNCTION__, __LINE__, b.width,
                      b.height);
      destroy_buffer(p->fd, b);
      return false;
    }
  }
  // Runs for each buffer in turn, so the one created last stays on the screen until the first
  // flip.
  if (drmdev_set_crtc(p->fd, p->fb.crtc_id, b.fb_id, p->fb.connector_id, mode) != 0) {
    std::printf("%s.%d  Failed to set CRTC (%d):\n\r", __FUNCTION__, __LINE__, errno);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Failed to set CRTC (%d):\n\r", __FUNCTION__, __LINE__, errno);
    std::perror("Failed to set CRTC");
    destroy_buffer(p->fd, b);
    return false;
  }
  return true;
}

// Also used after a failed open_drm, when only some of these members are set.
void close_drm(display_sys_t* p) {
  for (display_buffer_t& b : p->fb.buf) destroy_buffer(p->fd, b);
  delete p->connector;
  p->connector = nullptr;
  delete p->resources;
  p->resources = nullptr;
  // Points into the resources deleted above, so it must not outlive them.
  p->encoder = nullptr;
  if (p->fd > 0) drmdev_close(p->fd);
  p->fd = -1;
}

// Leaves partial results in p when it fails; disp_task then calls close_drm to release them.
bool open_drm(display_sys_t* p) {
  p->fd = drmdev_open(kCard);
  if (p->fd < 0) {
    std::fprintf(stderr, "ERROR cannot open '%s' \n", kCard);
    return false;
  }
  if (!drmdev_has_dumb_buffers(p->fd)) {
    systemlog_event(SYSTEMLOG_ERROR, "ERROR drm device '%s' does not support dumb buffers\n", kCard);
    return false;
  }
  auto* out = new drmdev_output_t;
  // Stored at once, so that close_drm frees it if one of the checks below fails.
  p->resources = out;
  const int r = drmdev_get_output(p->fd, out);
  if (r == DRMDEV_NO_RESOURCES) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Failed to get DRM resources: %s\n\r", __FUNCTION__, __LINE__,
                    std::strerror(errno));
    return false;
  }
  if (r == DRMDEV_NO_CONNECTOR) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d No connected connector found\n\r", __FUNCTION__, __LINE__);
    return false;
  }
  if (r == DRMDEV_NO_ENCODER) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d No encoder found for connector\n\r", __FUNCTION__, __LINE__);
    return false;
  }
  p->encoder = &out->encoder_id;
  p->fb.connector_id = out->connector_id;
  p->fb.crtc_id = out->crtc_id;
  const int index = disp_get_display_index();
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d index(%d)  count(%d)\n\r", __FUNCTION__, __LINE__, index,
                  static_cast<int>(out->modes.size()));
  // The display index is a position in the connector's mode list. With three modes, 0 to 2 are
  // valid and anything else fails the start.
  if (index < 0 || index >= static_cast<int>(out->modes.size())) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Desired mode not found\n\r", __FUNCTION__, __LINE__);
    return false;
  }
  // Despite its name, connector holds a copy of the chosen mode.
  p->connector = new drmdev_mode_t(out->modes[static_cast<size_t>(index)]);
  for (display_buffer_t& b : p->fb.buf) {
    if (!create_buffer(p, b, *p->connector)) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d cannot create framebuffer for connector %u\n", __FUNCTION__, __LINE__,
                      p->fb.connector_id);
      return false;
    }
  }
  return true;
}

// The frame's picture as a physical address the 2D engine can read: its own
// when it lies in frame memory, else a copy into the display's 2D buffer.
uint32_t source_address(display_sys_t* p, block_t* b, uint64_t bytes) {
  // The engine takes 32-bit addresses, so a picture above 4 GiB has to be copied even if it has a
  // physical address.
  if (b->phys_addr && b->phys_addr <= 0xFFFFFFFFull &&
      framemem_range_valid(static_cast<uint32_t>(b->phys_addr), static_cast<size_t>(bytes)))
    return static_cast<uint32_t>(b->phys_addr);
  // Without this check the copy below could read past the end of a block that holds less than its
  // format and size call for. The result 0 means that there is no usable picture.
  if (!b->p_buffer || b->i_buffer < static_cast<int64_t>(bytes)) return 0;
  if (p->src_stage && p->src_stage->buf_size < static_cast<int32_t>(bytes)) ipu_free(p->src_stage);
  if (!p->src_stage) p->src_stage = ipu_alloc(static_cast<int>(bytes), 1);
  if (!p->src_stage) return 0;
  std::memcpy(p->src_stage->buf_vaddr, b->p_buffer, static_cast<size_t>(bytes));
  return p->src_stage->buf_paddr;
}

// Scales the whole picture to the whole buffer without keeping its proportions: 640x480 on
// 1920x1080 is stretched 3 times in width and 2.25 times in height. A frame that cannot be drawn
// leaves the buffer as it was.
void draw_frame(display_sys_t* p, display_buffer_t& dst, block_t* b) {
  const uint64_t bytes = ipu_frame_bytes(b->fourcc, b->width, b->height);
  const uint32_t src = bytes ? source_address(p, b, bytes) : 0;
  if (!src) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d frame %dx%d fourcc(0x%x) not drawable\n\r", __FUNCTION__,
                    __LINE__, b->width, b->height, b->fourcc);
    return;
  }
  ipu_dim_t sd{b->fourcc, static_cast<uint32_t>(b->width), static_cast<uint32_t>(b->height), 0, 0,
               static_cast<uint32_t>(b->width), static_cast<uint32_t>(b->height)};
  ipu_dim_t dd{kBGR4, dst.width, dst.height, 0, 0, dst.width, dst.height};
  // The cast loses nothing, because create_buffer gives a stage to any buffer whose address does
  // not fit 32 bits.
  const uint32_t target = dst.stage ? dst.stage->buf_paddr : static_cast<uint32_t>(dst.phys);
  if (ipu_resize(p->h_ipu, src, &sd, target, &dd, 0) != 0) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d resize failed\n\r", __FUNCTION__, __LINE__);
    return;
  }
  if (dst.stage) {
    const auto* s = static_cast<const uint8_t*>(dst.stage->buf_vaddr);
    auto* d = static_cast<uint8_t*>(dst.map);
    // Line by line, because the mapped buffer may have padding: source lines are width * 4 bytes
    // apart, target lines stride bytes.
    for (uint32_t y = 0; y < dst.height; ++y)
      std::memcpy(d + static_cast<size_t>(y) * dst.stride, s + static_cast<size_t>(y) * dst.width * 4, dst.width * 4);
  }
}

void request_flip(display_fb_t* fb, int index) {
  display_sys_t* p = fb->sys;
  // Stays 1 until the flip's event arrives. If the request fails it returns to 0, which tells the
  // loop in disp_task that no event is on its way. fb goes along as the pointer that
  // draw_page_flip_event receives as data.
  fb->pending = 1;
  if (drmdev_page_flip(p->fd, fb->crtc_id, fb->buf[index].fb_id, fb) != 0) {
    fb->pending = 0;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d page flip failed (%d)\n\r", __FUNCTION__, __LINE__, errno);
  }
}

void* disp_task(void* arg) {
  auto* p = static_cast<display_sys_t*>(arg);
  try {
    p->drawn = 0;
    p->flipped = 0;
    // A stopped display can be started again, so the buffers and the front index begin from zero
    // on each run.
    p->fb = display_fb_t{};
    p->fb.sys = p;
    if (!open_drm(p)) {
      close_drm(p);
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR Open DRM Error\n\r", __FUNCTION__, __LINE__);
      return nullptr;
    }
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Display Start OK\n\r", __FUNCTION__, __LINE__);
    p->h_ipu = ipu_open();
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d start display task\n\r", __FUNCTION__, __LINE__);
    // Starts the chain: without a first flip there would be no event, and so no drawing.
    request_flip(&p->fb, p->fb.front);
    while (p->run) {
      if (!is_vsync(p->fd, kWaitMs)) {
        // A flip that failed to be requested is asked for again.
        if (!p->fb.pending && p->run) request_flip(&p->fb, 0);
        continue;
      }
      drmdev_handle_event(p->fd, draw_page_flip_event);
    }
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d disp task Exit LOOP\n\r", __FUNCTION__, __LINE__);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d display task failed: %s\n\r", __FUNCTION__, __LINE__, e.what());
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d display task failed\n\r", __FUNCTION__, __LINE__);
  }
  // Reached after a normal stop and after an exception alike. It runs on this task, so the card is
  // closed by the task that opened it.
  close_drm(p);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d 1. exit display Task \n\r", __FUNCTION__, __LINE__);
  if (p->h_ipu) ipu_close(p->h_ipu);
  if (p->src_stage) ipu_free(p->src_stage);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d 2 exit display Task \n\r", __FUNCTION__, __LINE__);
  return nullptr;
}

// --- operations ---

int op_setup(display_t*, display_setup_t&) { return 0; }

int op_start(display_t* d) {
  if (!d) return 0;
  display_sys_t* p = d->p_sys;
  p->run = 1;
  // The handle is cleared only by op_stop, so a repeated start does not create a second task.
  if (!p->task) p->task = OS_TaskCreate(4096, "disp_task", disp_task, 0, p);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d Start Display task\n\r", __FUNCTION__, __LINE__);
  return 0;
}

void op_stop(display_t* d) {
  if (!d) return;
  display_sys_t* p = d->p_sys;
  p->run = 0;
  // The task may be waiting for a frame in draw_page_flip_event. run is cleared before the
  // wake-up, so that the woken task finds it 0 when it next tests it.
  if (p->input) block_FifoWake(p->input);
  if (p->task) OS_TaskDelete(p->task);
  p->task = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d out Stop Display task\n\r", __FUNCTION__, __LINE__);
}

int op_status(display_t* d, display_status_t& s) {
  s.w0 = 0;
  s.w1 = 0;
  s.input = d ? d->p_sys->input : nullptr;
  return 0;
}

void op_close(display_t*& d) {
  if (!d) return;
  // The task uses p_sys, so it is stopped before p_sys is deleted. This happens before the lock is
  // taken, which keeps g_disp_mutex free during the stop.
  op_stop(d);
  {
    std::lock_guard<std::mutex> g(g_disp_mutex);
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d 1 Close Display g_disp(%p)\n\r", __FUNCTION__, __LINE__,
                    static_cast<void*>(g_disp));
    delete d->p_sys;
    delete d;
    if (g_disp == d) g_disp = nullptr;
    d = nullptr;
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d 2 Close Display g_disp(%p)\n\r", __FUNCTION__, __LINE__,
                    static_cast<void*>(g_disp));
  }
}

int op_is_running(display_t* d) { return d ? d->p_sys->run : 0; }

void op_get_counters(display_t* d, void* out) {
  if (!d || !out) return;
  // Writes three 32-bit words, so out must have room for 12 bytes.
  const uint32_t w[3] = {d->p_sys->drawn, d->p_sys->flipped, 0};
  std::memcpy(out, w, sizeof w);
}

// The element's operations, copied into each instance at open.
const display_t kOps = {
    .setup = op_setup,
    .start = op_start,
    .stop = op_stop,
    .status = op_status,
    .close = op_close,
    .is_running = op_is_running,
    .get_counters = op_get_counters,
};

}  // namespace

display_t* display_open(display_open_t* req) {
  std::lock_guard<std::mutex> g(g_disp_mutex);
  // Only one display can exist at a time; op_close clears g_disp and so makes room for the next.
  if (g_disp) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR Display allrady Open  \n\r", __FUNCTION__, __LINE__);
    return nullptr;
  }
  auto* p = new display_sys_t{};
  p->fd = -1;
  // Without a request there is no input, and the display then just keeps flipping to buffer 0.
  if (req) p->input = req->input;
  auto* d = new display_t(kOps);
  d->p_sys = p;
  g_disp = d;
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d ret(%d) w(%d)xh(%d) \n\r", __FUNCTION__, __LINE__, 0, 0, 0);
  return d;
}

// Read by open_drm only, so a change takes effect when the display is next started. The value is
// checked there against the mode list, not here.
void disp_set_display_index(int index) { __atomic_store_n(&g_disp_index, index, __ATOMIC_RELAXED); }
int disp_get_display_index() { return __atomic_load_n(&g_disp_index, __ATOMIC_RELAXED); }

// True when an event of the card is ready within the timeout; false makes disp_task check for a
// lost flip request.
bool is_vsync(int fd, int timeout_ms) { return drmdev_wait_event(fd, timeout_ms); }

// Called through drmdev_handle_event on the display task. While run is set, each path through here
// requests another flip, since the next call depends on its event.
void draw_page_flip_event(int /*fd*/, unsigned /*frame*/, unsigned /*sec*/, unsigned /*usec*/, void* data) {
  auto* fb = static_cast<display_fb_t*>(data);
  if (!fb || !fb->sys) return;
  display_sys_t* p = fb->sys;
  fb->pending = 0;
  // Requests no further flip, which ends the chain at a stop.
  if (!p->run) return;
  // Waits up to 100 ms for a frame, and the task handles no other event during that time.
  block_t* b = p->input ? block_FifoGetTimeout(p->input, kWaitMs) : nullptr;
  if (!b) {
    fb->front = 0;
    request_flip(fb, 0);
    return;
  }
  const int index = fb->front;
  if (b->width > 0 && b->height > 0) {
    p->drawn = p->drawn + 1;
    draw_frame(p, fb->buf[index], b);
  }
  request_flip(fb, index);
  // Alternates between 0 and 1, so consecutive frames go to different buffers.
  fb->front ^= 1;
  p->flipped = p->flipped + 1;
  // Released only after drawing, because the engine may read the picture straight from the block's
  // own memory.
  block_Release(b);
}

// Lists the modes in the order that disp_set_display_index counts them, using a descriptor of its
// own. On failure it returns -1 and leaves the caller's list unchanged.
int disp_get_display_list(std::list<std::string>& list) {
  const int fd = drmdev_open(kCard);
  if (fd < 0) {
    std::printf("%s.%d ERROR cannot open '%s' \n\r", __FUNCTION__, __LINE__, kCard);
    return -1;
  }
  int result = -1;
  drmdev_output_t out;
  if (!drmdev_has_dumb_buffers(fd)) {
    std::printf("%s.%d ERROR drm device '%s' does not support dumb buffers\n\r", __FUNCTION__, __LINE__, kCard);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR drm device '%s' does not support dumb buffers\n\r", __FUNCTION__,
                    __LINE__, kCard);
  } else {
    const int r = drmdev_get_output(fd, &out);
    if (r == DRMDEV_NO_RESOURCES) {
      std::printf("%s.%d Failed to get DRM resources \n\r", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed to get DRM resources \n\r", __FUNCTION__, __LINE__);
    } else if (r == DRMDEV_NO_CONNECTOR) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d No connected connector found\n\r", __FUNCTION__, __LINE__);
    } else {
      // The mode list needs only the connector, not its encoder.
      list.clear();
      // A mode named 1920x1080 with a refresh rate of 60 becomes "1920x1080 @ 60 Hz".
      for (const drmdev_mode_t& m : out.modes) list.push_back(m.name + " @ " + std::to_string(m.vrefresh) + " Hz");
      result = 0;
    }
  }
  drmdev_close(fd);
  return result;
}
