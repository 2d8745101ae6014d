// Log client: formats a line, drops CR/LF and sends it as one datagram to
// the supervisor's log collector on 127.0.0.1:4100.
#include "systemlog.h"

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "socket_layer.h"

const char* const systemlog_class_names[SYSTEMLOG_COUNT] = {
    "SYSTEMLOG_ERROR",         "SYSTEMLOG_WARNING",          "SYSTEMLOG_INFO",
    "SYSTEMLOG_LOWLEVEL_INFO", "SYSTEMLOG_LOWLEVEL_DEBUG",   "SYSTEMLOG_FULL_DEBUG",
    "SYSTEMLOG_MH_DYNAMIC_ENCODING", "SYSTEMLOG_MH_SNR",     "SYSTEMLOG_MH_QUALITY",
    "SYSTEMLOG_DEBUG",         "SYSTEMLOG_RTSP_LOG",         "SYSTEMLOG_MH_UDP_BRIDGE",
    "SYSTEMLOG_MH_INFO",       "SYSTEMLOG_MH_TEMERATURE",    "SYSTEMLOG_QMRB_INFO",
    "SYSTEMLOG_QUAD_DVR_ERROR", "SYSTEMLOG_QUAD_DVR_INFO",   "SYSTEMLOG_QUAD_DVR_DEBUG",
    "SYSTEMLOG_QUAD_DVR_STATUS", "SYSTEMLOG_TRVX_ERROR",     "SYSTEMLOG_TRVX_INFO",
    "SYSTEMLOG_MERID_ERROR",   "SYSTEMLOG_MERID_INFO",       "SYSTEMLOG_MERID_DEBUG",
};

namespace {

// 0 stands for no socket yet. Once init_log has stored a socket, nothing here clears it, not even
// systemlog_term.
std::atomic<int> log_socket{0};
// Starts at 0, so until systemlog_set_mask is called only SYSTEMLOG_FORCED lines are sent.
std::atomic<uint64_t> syslog_mask{0};
std::mutex init_lock;

constexpr uint32_t kLoopback = 0x7F000001u;

// Creates the process's log socket once, even when the first prints of
// several threads overlap, with its local port taken before any thread sends
// through it. Returns the socket or 0.
int init_log() {
  int s = log_socket.load(std::memory_order_acquire);
  if (s > 0) return s;
  std::lock_guard<std::mutex> g(init_lock);
  // A second look under the lock: a thread that waited here finds the socket the first one made
  // instead of creating another.
  s = log_socket.load(std::memory_order_acquire);
  if (s > 0) return s;
  s = Socket_UDPSocketBound();
  if (s <= 0) {
    std::fprintf(stderr, "%s.%d log socket falied!!!! socket(%d) \n\r", "init_log", __LINE__, 0);
    // The failure is not stored, so the next print tries again.
    return 0;
  }
  log_socket.store(s, std::memory_order_release);
  return s;
}

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

void systemlog_print(int cls, const char* fmt, ...) {
  int s = init_log();
  if (s <= 0) return;

  uint8_t kind = SYSTEMLOG_KIND_TEXT;
  uint8_t cls_byte;
  const uint64_t mask = syslog_mask.load(std::memory_order_relaxed);
  if (cls == SYSTEMLOG_DEFAULT) {
    // SYSTEMLOG_DEFAULT is governed by bit 2 of the mask and goes out as class 2.
    if ((mask & 4u) == 0) return;
    cls_byte = 2;
  } else if (cls == SYSTEMLOG_FORCED) {
    // Forced lines skip the mask test and are marked by their own kind and class byte.
    kind = SYSTEMLOG_KIND_COPY;
    cls_byte = 0xFE;
  } else {
    // A 32-bit shift sign-extended to 64 bits: class 31 passes on any of the
    // bits 31..63, classes from 32 on test bit (c - 32).
    const int32_t bit = (int32_t)(1u << ((unsigned)cls % 32u));
    // Class 33 gives 33 % 32 = 1 and tests mask bit 1; class 31 gives 0x80000000, which widens to
    // 0xFFFFFFFF80000000.
    const uint64_t test = (uint64_t)(int64_t)bit;
    if ((test & mask) == 0) return;
    cls_byte = (uint8_t)cls;
  }

  // The extra byte holds the terminator written by vsnprintf; it is not counted in the length
  // sent.
  uint8_t msg[SYSTEMLOG_HEADER_SIZE + SYSTEMLOG_MAX_TEXT + 1];
  char* text = reinterpret_cast<char*>(msg + SYSTEMLOG_HEADER_SIZE);
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut at SYSTEMLOG_MAX_TEXT characters. The result r is used only to detect
  // failure, because the loop below finds the length from the terminator.
  int r = std::vsnprintf(text, SYSTEMLOG_MAX_TEXT + 1, fmt, ap);
  va_end(ap);
  if (r < 0) text[0] = 0;

  size_t n = 0;
  // Compacts the text in place, which works because n never passes i: "ab\n\rc" becomes "abc" with
  // n = 3.
  for (size_t i = 0; text[i]; ++i) {
    if (text[i] == '\n' || text[i] == '\r') continue;
    text[n++] = text[i];
  }

  timeval tv;
  gettimeofday(&tv, nullptr);
  msg[0] = 0xA5;
  msg[1] = kind;
  msg[2] = cls_byte;
  // Multi-byte fields are little-endian on every host: text length at 3, seconds at 5,
  // milliseconds (0 to 999) at 13.
  put_le16(msg + 3, (uint16_t)n);
  put_le64(msg + 5, (uint64_t)(int64_t)tv.tv_sec);
  put_le16(msg + 13, (uint16_t)(tv.tv_usec / 1000));
  int ret = Socket_SendTo(s, msg, (int)(SYSTEMLOG_HEADER_SIZE + n), kLoopback, SYSTEMLOG_PORT);
  if (mask == 0xFFFFu) std::printf("%s.%d ret(%d)\n\r", "systemlog_print", __LINE__, ret);
}

void systemlog_set_mask(uint64_t mask) { syslog_mask.store(mask, std::memory_order_relaxed); }

uint64_t systemlog_get_mask() { return syslog_mask.load(std::memory_order_relaxed); }

int systemlog_delete() {
  // Reads the socket without calling init_log, so a process that has not logged yet gets -1 rather
  // than a new socket.
  int s = log_socket.load(std::memory_order_acquire);
  if (s <= 0) {
    std::fprintf(stderr, "%s.%d no socket\n\r", "systemlog_delete", __LINE__);
    return -1;
  }
  // The bytes after the first two are zero, and all 16 are sent.
  uint8_t msg[16] = {0xA5, SYSTEMLOG_KIND_DELETE};
  return Socket_SendTo(s, msg, sizeof msg, kLoopback, SYSTEMLOG_PORT);
}

void systemlog_term() {
  int s = log_socket.load(std::memory_order_acquire);
  if (s <= 0) {
    std::fprintf(stderr, "%s.%d no socket\n\r", "systemlog_term", __LINE__);
    return;
  }
  // This message is the kind byte alone, without the 0xA5 lead. The socket stays open, so later
  // prints still go through it.
  uint8_t b = SYSTEMLOG_KIND_CLOSE;
  Socket_SendTo(s, &b, 1, kLoopback, SYSTEMLOG_PORT);
}

// --- one call per event ---
void systemlog_event(int cls, const char* fmt, ...) {
  char text[SYSTEMLOG_MAX_TEXT + 1];
  va_list ap;
  va_start(ap, fmt);
  int r = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (r < 0) text[0] = 0;
  // stderr gets the text with its line breaks and whatever the mask says; only the datagram below
  // is filtered.
  std::fputs(text, stderr);
  // Passing the finished text through "%s" keeps a percent sign in it from being read as a format
  // again.
  systemlog_print(cls, "%s", text);
}
// --- end one call per event ---
