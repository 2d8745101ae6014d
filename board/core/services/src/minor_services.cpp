#include "minor_services.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/watchdog.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "oslite.h"
#include "unit_paths.h"

// ---- media library binding ------------------------------------------------------

namespace {
std::atomic<const vexaapi_t*> g_media{nullptr};
}

void board_services_bind_media(const vexaapi_t* api) { g_media.store(api); }
const vexaapi_t* board_services_media() { return g_media.load(); }

// ---- levelled log output ------------------------------------------------------------

namespace {
std::atomic<int> g_log_level{LOG_MSG_DEFAULT_LEVEL};
std::atomic<FILE*> g_log_handle{nullptr};
}  // namespace

void log_msg(int level, const char* fmt, ...) {
  if (level > g_log_level.load()) return;
  FILE* out = g_log_handle.load();
  if (!out) out = stderr;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
}

int log_get_level() { return g_log_level.load(); }
void log_set_level(int level) { g_log_level.store(level); }
void log_set_handle(FILE* f) { g_log_handle.store(f); }
void log_flush() {
  if (FILE* f = g_log_handle.load()) std::fflush(f);
}

void log_syslog(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ::vsyslog(priority, fmt, ap);
  va_end(ap);
}

// ---- software update ------------------------------------------------------------------

namespace {
std::atomic<int> g_update_busy{0};
}

int sw_update_isbusy() { return g_update_busy.load(); }

int sw_update_start() {
  std::fprintf(stderr, "%s.%d no update from qbrx app but only from guard server app\n", __FUNCTION__, __LINE__);
  return -1;
}

// ---- hardware-utility layer ---------------------------------------------------------------

// Pin access goes through configure_gpio and the sysfs GPIO class; the layer
// is usable when that class can be written.
int gpio_init() {
  const std::string exp = unit_path("/sys/class/gpio/export");
  if (::access(exp.c_str(), W_OK) == 0) return 0;
  std::fprintf(stderr, "%s.%d no GPIO access (%s): %s\n\r", __FUNCTION__, __LINE__, exp.c_str(), std::strerror(errno));
  return -1;
}
void gpio_term() {}
int gpio_set(int, int) { return -1; }
int gpio_get(int, int&) { return -1; }
int get_usb_connection() { return 0; }
int i2c_write(int, unsigned int, int, int, unsigned char*, int, int) { return -1; }
int i2c_read(int, unsigned int, int, int, int) { return -1; }

// The hardware-error list of this board is empty: no entry to report.
int hwutils_get_errors_count() { return 0; }
int hwutils_get_error(int, int&, int&, char*) { return -1; }
int hwutils_reset_errors() { return 0; }

namespace {

constexpr int kSi7050Address = 0x40;
constexpr uint8_t kSi7050MeasureHold = 0xE3;  // measure temperature, hold master

// CRC-8 of the sensor's reply: polynomial x^8 + x^5 + x^4 + 1, initial value 0.
uint8_t si70xx_crc(const uint8_t* data, int n) {
  uint8_t c = 0;
  for (int i = 0; i < n; ++i) {
    c ^= data[i];
    for (int b = 0; b < 8; ++b) c = (c & 0x80) ? (uint8_t)((c << 1) ^ 0x31) : (uint8_t)(c << 1);
  }
  return c;
}

// The three reply bytes (MSB, LSB, CRC) of one measurement; false when the
// device cannot be reached. A regular file in place of the device holds the
// reply the sensor would give.
bool si7050_reply(int fd, uint8_t reply[3]) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return ::pread(fd, reply, 3, 0) == 3;
  if (::ioctl(fd, I2C_SLAVE, kSi7050Address) != 0) return false;
  if (::write(fd, &kSi7050MeasureHold, 1) != 1) return false;
  return ::read(fd, reply, 3) == 3;
}

}  // namespace

int read_si7050_tmp(int bus, int& value) {
  char dev[32];
  std::snprintf(dev, sizeof dev, "/dev/i2c-%d", bus);
  const int fd = ::open(unit_path(dev).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t reply[3] = {};
  const bool ok = si7050_reply(fd, reply);
  ::close(fd);
  if (!ok || si70xx_crc(reply, 2) != reply[2]) return -1;
  const int64_t code = ((int64_t)reply[0] << 8) | reply[1];
  value = (int)((175720 * code) / 65536 - 46850);
  return 0;
}

// ---- watchdog ---------------------------------------------------------------------------

namespace {

struct wdog_state {
  std::mutex m;             // serialises start and stop
  OS_TASK task = 0;
  std::atomic<int> timeout{3};
  std::atomic<int> active{0};
  std::atomic<int> test{0};
  std::atomic<uint64_t> test_start_us{0};
};
wdog_state& wdog() {
  static wdog_state s;
  return s;
}

void* wdog_task(void*) {
  auto& s = wdog();
  int fd = ::open(unit_path("/dev/watchdog").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("watchdog");
    s.active.store(0);
    return nullptr;
  }
  int t = s.timeout.load();
  std::fprintf(stderr, "%s.%d Start WDOG time(%d)\n\r", __FUNCTION__, __LINE__, t);
  ::ioctl(fd, WDIOC_SETTIMEOUT, &t);
  while (s.active.load()) {
    ::ioctl(fd, WDIOC_KEEPALIVE, 0);
    OS_MSleep(100);
  }
  ::ioctl(fd, WDIOC_KEEPALIVE, 0);
  int last = 127;
  ::ioctl(fd, WDIOC_SETTIMEOUT, &last);
  OS_MSleep(10);
  ::close(fd);
  std::fprintf(stderr, "%s.%d close \n\r", __FUNCTION__, __LINE__);
  return nullptr;
}

}  // namespace

int wdog_start(int timeout) {
  auto& s = wdog();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.task) return -1;
  if (timeout > 0) s.timeout.store(timeout);
  // Set before the task exists, so a stop right after the start is never lost.
  s.active.store(1);
  s.task = OS_TaskCreate(4096, "sw_update_task", wdog_task, 50, nullptr);
  if (!s.task) {
    s.active.store(0);
    return -1;
  }
  return 0;
}

int wdog_stop() {
  auto& s = wdog();
  std::lock_guard<std::mutex> lock(s.m);
  std::fprintf(stderr, "%s.%d call stop\n\r", __FUNCTION__, __LINE__);
  s.active.store(0);
  if (s.task) {
    OS_TaskDelete(s.task);
    s.task = 0;
  }
  return 0;
}

void wdog_start_test() {
  wdog().test.store(1);
  wdog().test_start_us.store(OS_GetMHClock());
}
void wdog_stop_test() { wdog().test.store(0); }

// ---- video filter bridge ---------------------------------------------------------------

namespace {

// The media library's event callback: slot, event, three values and a pointer-sized one.
int filter_event_cb(void* ctx, int event, ...) {
  va_list ap;
  va_start(ap, event);
  const int a = va_arg(ap, int);
  const int b = va_arg(ap, int);
  const int c = va_arg(ap, int);
  const intptr_t d = va_arg(ap, intptr_t);
  va_end(ap);
  return filter_bridge(static_cast<filter_slot_t*>(ctx), event, a, b, c, d);
}

filter_slot_t* slot_of(filter_t* f, int stream) {
  for (auto& s : f->slots)
    if (s.stream == stream) return &s;
  return nullptr;
}

void unregister(int stream) {
  const vexaapi_t* media = board_services_media();
  if (media && media->RegisterEvent && stream) media->RegisterEvent(stream, 0, nullptr, nullptr);
}

}  // namespace

filter_t* filter_load(const char* path, const char* symbol) {
  auto* f = static_cast<filter_t*>(std::calloc(1, sizeof(filter_t)));
  if (!f) return nullptr;
  if (path && symbol) f->lib = ::dlopen(unit_path(path).c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (f->lib) f->api = static_cast<const filter_api_t*>(::dlsym(f->lib, symbol));
  if (!f->lib || !f->api) {
    log_msg(16, "%s.%d error load filter\n\r", __FUNCTION__, __LINE__);
    if (f->lib) ::dlclose(f->lib);
    std::free(f);
    return nullptr;
  }
  return f;
}

int filter_open(filter_t* f, int stream, int p1, int p2, int p3, int p4, int p5, int p6, int mode) {
  const vexaapi_t* media = board_services_media();
  if (!media || stream == 0 || !f || !f->api) return 0;
  filter_slot_t* slot = nullptr;
  for (auto& s : f->slots)
    if (!s.in_use) {
      slot = &s;
      break;
    }
  if (!slot) {
    log_msg(16, "%s.%d error open filter\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  uint32_t params[15] = {};
  params[0] = (uint32_t)p1;
  params[1] = (uint32_t)p2;
  params[3] = (uint32_t)p6;
  params[4] = (uint32_t)p3;
  params[5] = (uint32_t)p5;
  params[6] = (uint32_t)p4;
  const uint32_t inst = f->api->open ? f->api->open(params) : 0;
  if (inst == 0) {
    log_msg(16, "%s.%d error open filter\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  int result = 0;
  if (f->api->set_mode) result = f->api->set_mode(inst, 1, mode);
  slot->instance = inst;
  slot->api = f->api;
  slot->param = p3;
  slot->stream = stream;
  slot->in_use = 1;
  if (media->RegisterEvent) media->RegisterEvent(stream, 16, filter_event_cb, slot);
  return result;
}

int filter_bridge(filter_slot_t* slot, int, int a, int b, int c, intptr_t d) {
  if (!slot || !slot->api || !slot->api->process) return 0;
  return slot->api->process(slot->instance, a, b, c, d);
}

void filter_set_mode(filter_t* f, int stream, int x, int y) {
  if (!f) return;
  filter_slot_t* s = slot_of(f, stream);
  if (s && s->in_use && s->instance && s->api && s->api->set_mode) s->api->set_mode(s->instance, x, y);
}

void filter_close(filter_t* f, int stream) {
  if (!f) return;
  filter_slot_t* s = slot_of(f, stream);
  if (!s) return;
  if (s->in_use) unregister(stream);
  if (s->api && s->api->close) {
    s->stream = 0;
    if (s->instance) {
      std::fprintf(stderr, "%s.%d hFilter(0x%x) \n\r", __FUNCTION__, __LINE__, s->instance);
      s->api->close(s->instance);
      s->in_use = 0;
      s->instance = 0;
    }
  }
}

void filter_free(filter_t* f) {
  if (!f) return;
  for (auto& s : f->slots) {
    if (!s.in_use) continue;
    // No event may reach a slot after its object is gone.
    unregister(s.stream);
    if (s.instance && s.api && s.api->close) s.api->close(s.instance);
    std::memset(&s, 0, sizeof s);
  }
  if (f->lib) ::dlclose(f->lib);
  std::free(f);
}
