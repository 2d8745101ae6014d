// Display device interface: kernel DRM through libdrm for character devices,
// a simulated card with one monitor otherwise.
#include "drmdev.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <thread>

#include "framemem.h"
#include "oslite.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace {

struct sim_dumb {
  framemem_buf_t mem{};
  uint32_t width = 0, height = 0, pitch = 0;
};

struct sim_flip {
  uint32_t due_ms;
  uint32_t fb_id;
  void* data;
};

// m guards the fields below it. desc is filled in before drmdev_open publishes the card and is
// only read afterwards, so reading it needs no lock.
struct sim_card {
  drmsim_card_desc_t desc;
  std::mutex m;
  std::map<uint32_t, sim_dumb> dumbs;  // by handle
  std::map<uint32_t, uint32_t> fbs;    // frame buffer id -> dumb handle
  std::deque<sim_flip> flips;
  uint32_t next_handle = 1;
  uint32_t next_fb = 100;
  uint32_t shown_fb = 0;
  uint32_t period_ms = 16;
  uint32_t last_write_ms = 0;
  bool written_once = false;
  unsigned frame = 0;
};

std::mutex g_mutex;
std::map<int, std::shared_ptr<sim_card>> g_cards;

// Null means the descriptor is not a simulated card, and the drmdev functions then take the kernel
// path. The returned reference keeps the card alive even if another thread closes the descriptor
// meanwhile.
std::shared_ptr<sim_card> card_of(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = g_cards.find(fd);
  return it == g_cards.end() ? nullptr : it->second;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// "1920x1080 60" gives n = 3 and the name "1920x1080"; a third word replaces that name, cut at 63
// characters. m is untouched when the text is rejected, as it is for zero values or sides above
// 8192.
bool parse_mode(const std::string& v, drmdev_mode_t& m) {
  unsigned w = 0, h = 0, hz = 0;
  char name[64] = {};
  int n = std::sscanf(v.c_str(), "%ux%u %u %63s", &w, &h, &hz, name);
  if (n < 3 || w == 0 || h == 0 || hz == 0 || w > 8192 || h > 8192) return false;
  m.width = w;
  m.height = h;
  m.vrefresh = hz;
  m.name = n == 4 ? std::string(name) : std::to_string(w) + "x" + std::to_string(h);
  return true;
}

// Writes the picture of frame buffer `fb` to the card's image file; the
// caller holds the card's mutex.
void write_image(sim_card& c, uint32_t fb) {
  auto f = c.fbs.find(fb);
  if (f == c.fbs.end()) return;
  auto d = c.dumbs.find(f->second);
  if (d == c.dumbs.end() || !d->second.mem.virt) return;
  const sim_dumb& b = d->second;
  const std::string out = unit_path(c.desc.output);
  // imwrite picks the encoder from the extension, so the temporary name must end in .png too.
  // Being in the same directory lets rename replace the old image in one step.
  const std::string tmp = out + ".part.png";
  try {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(out).parent_path(), ec);
    // Wraps the buffer without copying it, so the card's mutex must stay held until the conversion
    // is done, or drmdev_destroy_dumb could free the memory under it.
    cv::Mat bgra(static_cast<int>(b.height), static_cast<int>(b.width), CV_8UC4, b.mem.virt, b.pitch);
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    if (!cv::imwrite(tmp, bgr, {cv::IMWRITE_PNG_COMPRESSION, 1})) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot write %s\n\r", __FUNCTION__, __LINE__, tmp.c_str());
      return;
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot rename %s\n\r", __FUNCTION__, __LINE__, tmp.c_str());
      std::remove(tmp.c_str());
      return;
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d image write failed: %s\n\r", __FUNCTION__, __LINE__, e.what());
    return;
  }
  // Reached only after the rename, so a failed periodic write stays due and the next completed
  // flip tries again.
  c.last_write_ms = OS_GetKHClock();
  c.written_once = true;
}

// After a completed flip: writes the shown picture when due or requested.
void maybe_write(sim_card& c) {
  const std::string req = unit_path(c.desc.output) + ".req";
  struct stat st{};
  const bool requested = ::stat(req.c_str(), &st) == 0;
  const uint32_t now = OS_GetKHClock();
  // Unsigned subtraction stays right when the clock wraps: with write_ms 500, a last write at
  // 0xFFFFFF00 and now 0xF4 are 500 apart, so the image is due.
  const bool due = c.desc.write_ms > 0 &&
                   (!c.written_once || now - c.last_write_ms >= static_cast<uint32_t>(c.desc.write_ms));
  if (!requested && !due) return;
  write_image(c, c.shown_fb);
  if (requested) std::remove(req.c_str());
}

}  // namespace

// --- description files ---

drmsim_card_desc_t drmsim_default_card() {
  drmsim_card_desc_t d;
  drmdev_mode_t a, b;
  parse_mode("1920x1080 60", a);
  parse_mode("1280x720 60", b);
  d.modes = {a, b};
  return d;
}

// Works on a local description, so out is unchanged on failure. One unknown key or malformed line
// rejects the whole text. Mode lines add up, other keys keep their last value, and empty text
// gives the struct defaults with no modes.
bool drmsim_parse_card(const std::string& text, drmsim_card_desc_t& out) {
  drmsim_card_desc_t d;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    if (k == "connected") {
      d.connected = std::atoi(v.c_str()) != 0;
    } else if (k == "dumb") {
      d.dumb = std::atoi(v.c_str()) != 0;
    } else if (k == "mode") {
      drmdev_mode_t m;
      if (!parse_mode(v, m)) return false;
      d.modes.push_back(m);
    } else if (k == "output") {
      if (v.empty() || v[0] != '/' || v.find("..") != std::string::npos) return false;
      d.output = v;
    } else if (k == "write_ms") {
      d.write_ms = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  out = d;
  return true;
}

// Writes lines drmsim_parse_card can read back, such as "mode = 1280x720 60 1280x720". With an
// empty name the parser builds one from the size.
std::string drmsim_format_card(const drmsim_card_desc_t& d) {
  std::ostringstream o;
  o << "connected = " << (d.connected ? 1 : 0) << "\n";
  o << "dumb = " << (d.dumb ? 1 : 0) << "\n";
  for (const drmdev_mode_t& m : d.modes) o << "mode = " << m.width << "x" << m.height << " " << m.vrefresh << " " << m.name << "\n";
  o << "output = " << d.output << "\n";
  o << "write_ms = " << d.write_ms << "\n";
  return o.str();
}

int drmsim_write_card(int card, const drmsim_card_desc_t& d) {
  const std::string path = unit_path("/dev/dri/card" + std::to_string(card));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return -1;
    f << drmsim_format_card(d);
    if (!f.flush()) return -1;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : -1;
}

// --- device interface ---

int drmdev_open(const char* dev_path) {
  if (!dev_path) {
    errno = EINVAL;
    return -1;
  }
  const std::string path = unit_path(dev_path);
  struct stat st{};
  drmsim_card_desc_t desc;
  if (::stat(path.c_str(), &st) == 0) {
    // A kernel descriptor is not entered in g_cards, so card_of returns null for it and later
    // calls reach libdrm.
    if (S_ISCHR(st.st_mode)) return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    if (!f || !drmsim_parse_card(text.str(), desc)) {
      errno = EINVAL;
      return -1;
    }
  } else {
    const char* root = std::getenv("UNIT_ROOT");
    if (!root || !*root) {
      errno = ENOENT;
      return -1;
    }
    desc = drmsim_default_card();
  }
  // The eventfd only supplies a real, unique descriptor number. Nothing here signals it:
  // drmdev_wait_event works out readiness from the clock, so polling the descriptor directly would
  // not show a completed flip.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  auto c = std::make_shared<sim_card>();
  c->desc = desc;
  std::lock_guard<std::mutex> g(g_mutex);
  g_cards[fd] = c;
  return fd;
}

int drmdev_close(int fd) {
  std::shared_ptr<sim_card> c;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_cards.find(fd);
    if (it != g_cards.end()) {
      c = it->second;
      // Erased before ::close, because the system may give the same number to another open at
      // once, and that caller must not find this card.
      g_cards.erase(it);
    }
  }
  if (!c) return ::close(fd);
  {
    std::lock_guard<std::mutex> g(c->m);
    // Must come before the buffers are freed, since the image is read from their memory.
    if (c->shown_fb) write_image(*c, c->shown_fb);
    for (auto& [h, d] : c->dumbs) framemem_free(d.mem.phys);
    c->dumbs.clear();
    c->fbs.clear();
  }
  return ::close(fd);
}

bool drmdev_is_simulated(int fd) { return card_of(fd) != nullptr; }

bool drmdev_has_dumb_buffers(int fd) {
  if (auto c = card_of(fd)) return c->desc.dumb;
  uint64_t has = 0;
  return drmGetCap(fd, DRM_CAP_DUMB_BUFFER, &has) == 0 && has != 0;
}

int drmdev_get_output(int fd, drmdev_output_t* out) {
  if (!out) return DRMDEV_NO_RESOURCES;
  *out = drmdev_output_t{};
  if (auto c = card_of(fd)) {
    if (!c->desc.connected) return DRMDEV_NO_CONNECTOR;
    out->connector_id = 31;
    out->encoder_id = 30;
    out->crtc_id = 29;
    out->modes = c->desc.modes;
    return 0;
  }
  drmModeRes* res = drmModeGetResources(fd);
  if (!res) return DRMDEV_NO_RESOURCES;
  drmModeConnector* conn = nullptr;
  for (int i = 0; i < res->count_connectors; ++i) {
    conn = drmModeGetConnector(fd, res->connectors[i]);
    if (conn && conn->connection == DRM_MODE_CONNECTED) break;
    if (conn) drmModeFreeConnector(conn);
    // Reset so that a null conn after the loop means no connector is connected. A connected one is
    // still owned here and must be freed on every later return.
    conn = nullptr;
  }
  if (!conn) {
    drmModeFreeResources(res);
    return DRMDEV_NO_CONNECTOR;
  }
  out->connector_id = conn->connector_id;
  for (int i = 0; i < conn->count_modes; ++i) {
    const drmModeModeInfo& mi = conn->modes[i];
    drmdev_mode_t m;
    m.width = mi.hdisplay;
    m.height = mi.vdisplay;
    m.vrefresh = mi.vrefresh;
    m.name = std::string(mi.name, ::strnlen(mi.name, sizeof mi.name));
    // The kernel mode is kept byte for byte because drmdev_set_crtc must hand back its full
    // timings, which size and refresh rate alone do not give.
    m.raw.assign(reinterpret_cast<const uint8_t*>(&mi), reinterpret_cast<const uint8_t*>(&mi) + sizeof mi);
    out->modes.push_back(m);
  }
  drmModeEncoder* enc = conn->encoder_id ? drmModeGetEncoder(fd, conn->encoder_id) : nullptr;
  if (!enc) {
    drmModeFreeConnector(conn);
    drmModeFreeResources(res);
    return DRMDEV_NO_ENCODER;
  }
  out->encoder_id = enc->encoder_id;
  out->crtc_id = enc->crtc_id;
  drmModeFreeEncoder(enc);
  drmModeFreeConnector(conn);
  drmModeFreeResources(res);
  return 0;
}

int drmdev_create_dumb(int fd, drmdev_dumb_t* d) {
  if (!d || d->width == 0 || d->height == 0 || d->bpp == 0) return -1;
  if (auto c = card_of(fd)) {
    if (!c->desc.dumb) return -1;
    sim_dumb b;
    b.width = d->width;
    b.height = d->height;
    // Bits are rounded up to whole bytes: 1920 pixels at 32 bpp give 1920 * 4 = 7680 bytes a row,
    // and 1080 rows give a size of 8294400.
    b.pitch = d->width * ((d->bpp + 7) / 8);
    const size_t size = static_cast<size_t>(b.pitch) * d->height;
    // Allocated and cleared before the lock is taken: no other thread can reach the buffer until
    // it is in dumbs, so the lock covers only the numbering and the insert.
    if (framemem_alloc(size, &b.mem) != 0) return -1;
    std::memset(b.mem.virt, 0, size);
    std::lock_guard<std::mutex> g(c->m);
    d->handle = c->next_handle++;
    d->pitch = b.pitch;
    d->size = size;
    d->phys = b.mem.phys;
    c->dumbs[d->handle] = b;
    return 0;
  }
  // The board's driver fills the physical address of the extended request;
  // a standard driver reads the first 32 bytes and leaves it 0.
  d->handle = 0;
  d->pitch = 0;
  d->size = 0;
  d->phys = 0;
  return drmIoctl(fd, DRMDEV_IOCTL_CREATE_DUMB, d) == 0 ? 0 : -1;
}

// Frame buffers over the handle stay registered. Call drmdev_rm_fb first if the shown picture is
// to be saved, since it cannot be read once the buffer is gone.
int drmdev_destroy_dumb(int fd, uint32_t handle) {
  if (auto c = card_of(fd)) {
    std::lock_guard<std::mutex> g(c->m);
    auto it = c->dumbs.find(handle);
    if (it == c->dumbs.end()) return -1;
    framemem_free(it->second.mem.phys);
    c->dumbs.erase(it);
    return 0;
  }
  drm_mode_destroy_dumb req{};
  req.handle = handle;
  return drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &req) == 0 ? 0 : -1;
}

int drmdev_add_fb(int fd, const drmdev_dumb_t& d, uint32_t* fb_id) {
  if (!fb_id) return -1;
  if (auto c = card_of(fd)) {
    std::lock_guard<std::mutex> g(c->m);
    if (!c->dumbs.count(d.handle)) return -1;
    *fb_id = c->next_fb++;
    c->fbs[*fb_id] = d.handle;
    return 0;
  }
  return drmModeAddFB(fd, d.width, d.height, 24, 32, d.pitch, d.handle, fb_id) == 0 ? 0 : -1;
}

int drmdev_rm_fb(int fd, uint32_t fb_id) {
  if (auto c = card_of(fd)) {
    std::lock_guard<std::mutex> g(c->m);
    if (c->shown_fb == fb_id) {
      // The picture leaves the screen: keep its last state in the file.
      write_image(*c, fb_id);
      c->shown_fb = 0;
    }
    return c->fbs.erase(fb_id) ? 0 : -1;
  }
  return drmModeRmFB(fd, fb_id) == 0 ? 0 : -1;
}

void* drmdev_map_dumb(int fd, const drmdev_dumb_t& d) {
  if (auto c = card_of(fd)) {
    std::lock_guard<std::mutex> g(c->m);
    auto it = c->dumbs.find(d.handle);
    return it == c->dumbs.end() ? nullptr : it->second.mem.virt;
  }
  drm_mode_map_dumb req{};
  req.handle = d.handle;
  if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &req) != 0) return nullptr;
  void* p = ::mmap(nullptr, d.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(req.offset));
  return p == MAP_FAILED ? nullptr : p;
}

// Decides by the address alone: framemem_virt_to_phys gives 0 outside frame memory and at least
// 0x40000000 inside it, so simulated buffers never reach munmap.
void drmdev_unmap(void* addr, size_t size) {
  // Simulated buffers live in frame memory and go with the dumb buffer.
  if (!addr || framemem_virt_to_phys(addr) != 0) return;
  ::munmap(addr, size);
}

int drmdev_set_crtc(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t connector_id, const drmdev_mode_t& mode) {
  if (auto c = card_of(fd)) {
    std::lock_guard<std::mutex> g(c->m);
    if (!c->fbs.count(fb_id)) return -1;
    c->shown_fb = fb_id;
    // Integer division: 60 Hz gives 16 ms and 75 Hz gives 13; an unknown rate of 0 also counts as
    // 16 ms.
    c->period_ms = mode.vrefresh ? 1000 / mode.vrefresh : 16;
    return 0;
  }
  if (mode.raw.size() != sizeof(drmModeModeInfo)) return -1;
  drmModeModeInfo mi;
  std::memcpy(&mi, mode.raw.data(), sizeof mi);
  uint32_t conn = connector_id;
  return drmModeSetCrtc(fd, crtc_id, fb_id, 0, 0, &conn, 1, &mi) == 0 ? 0 : -1;
}

int drmdev_page_flip(int fd, uint32_t crtc_id, uint32_t fb_id, void* data) {
  if (auto c = card_of(fd)) {
    std::lock_guard<std::mutex> g(c->m);
    // Only one flip may be outstanding. An unknown frame buffer reports EINVAL even while a flip
    // is pending; a known one reports EBUSY until drmdev_handle_event has taken the pending flip.
    if (!c->fbs.count(fb_id) || !c->flips.empty()) {
      errno = c->fbs.count(fb_id) ? EBUSY : EINVAL;
      return -1;
    }
    c->flips.push_back({OS_GetKHClock() + c->period_ms, fb_id, data});
    return 0;
  }
  return drmModePageFlip(fd, crtc_id, fb_id, DRM_MODE_PAGE_FLIP_EVENT, data) == 0 ? 0 : -1;
}

bool drmdev_wait_event(int fd, int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  if (auto c = card_of(fd)) {
    int32_t wait = timeout_ms;
    bool ready = false;
    {
      std::lock_guard<std::mutex> g(c->m);
      if (!c->flips.empty()) {
        // The signed difference is negative for an overdue flip and survives a clock wrap. Due at
        // 1016 and now 1010 leaves 6: a timeout of 10 sleeps 6 ms and returns true, a timeout of 5
        // sleeps 5 ms and returns false.
        const int32_t left = static_cast<int32_t>(c->flips.front().due_ms - OS_GetKHClock());
        if (left <= timeout_ms) {
          wait = left > 0 ? left : 0;
          ready = true;
        }
      }
    }
    // Sleeps without the mutex so other threads can use the card. The flip stays queued until
    // drmdev_handle_event takes it.
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    return ready;
  }
  pollfd p{fd, POLLIN, 0};
  timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  return ::ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & POLLIN);
}

// Takes due flips off the queue and updates the shown picture under the card's mutex, then runs
// the handlers after releasing it. A handler may call drmdev_page_flip, which locks the same
// non-recursive mutex and would otherwise deadlock. When nothing is due it returns 0 without
// calling the handler.
int drmdev_handle_event(int fd, drmdev_flip_handler_t handler) {
  if (auto c = card_of(fd)) {
    std::deque<sim_flip> done;
    unsigned frame = 0;
    {
      std::lock_guard<std::mutex> g(c->m);
      const uint32_t now = OS_GetKHClock();
      while (!c->flips.empty() && static_cast<int32_t>(c->flips.front().due_ms - now) <= 0) {
        const sim_flip f = c->flips.front();
        c->flips.pop_front();
        // If the frame buffer was removed while its flip was pending, the shown picture stays as
        // it was, but the flip still completes and its data reaches the handler.
        if (c->fbs.count(f.fb_id)) c->shown_fb = f.fb_id;
        done.push_back(f);
        frame = ++c->frame;
      }
      if (!done.empty()) maybe_write(*c);
    }
    const uint64_t us = OS_GetMHClock();
    for (const sim_flip& f : done)
      if (handler) handler(fd, frame, static_cast<unsigned>(us / 1000000), static_cast<unsigned>(us % 1000000), f.data);
    return 0;
  }
  drmEventContext ev{};
  // page_flip_handler2, which libdrm prefers from version 3 on, stays null in the zeroed struct,
  // so libdrm falls back to page_flip_handler.
  ev.version = 4;
  ev.page_flip_handler = handler;
  return drmHandleEvent(fd, &ev) == 0 ? 0 : -1;
}
