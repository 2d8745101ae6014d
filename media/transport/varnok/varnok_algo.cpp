// Thermal detection stage (see varnok/varnok_algo.h).
#include "varnok/varnok_algo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <opencv2/core.hpp>

#include "hotspot/hotspot_detect.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "vexa_codes.h"

namespace {

constexpr uint32_t kFourccUYVY = VEXA_PIXFMT_UYVY;
constexpr int kGateWindowMs = 1000;
constexpr uint32_t kGateSlackMs = 5;
constexpr uint8_t kCounterWrap = 59;
constexpr uint32_t kRecordGapMs = 1000;
constexpr float kPeakContrast = 1.0f;
constexpr int kOutputLimit = 8;  // frames waiting for the next stage
constexpr size_t kIoAlign = 512;

}  // namespace

// --- vector routines, portable ---

void find_min_max(const uint16_t* data, int count, uint16_t* min, uint16_t* max) {
  uint16_t lo = 65535, hi = 0;
  for (int i = 0; i < count; ++i) {
    lo = std::min(lo, data[i]);
    hi = std::max(hi, data[i]);
  }
  *min = lo;
  *max = hi;
}

void gray16_to_8_window(const uint16_t* src, uint16_t* dst, int count, uint16_t min, uint16_t max) {
  if (min >= max) return;
  const uint32_t scale = (255u * 65536u) / static_cast<uint32_t>(max - min);
  for (int i = 0; i < count; ++i) {
    const uint32_t c = static_cast<uint32_t>(std::clamp(src[i], min, max) - min);
    const uint32_t y = (c * scale + 0x8000u) >> 16;
    dst[i] = static_cast<uint16_t>((y << 8) | 0x80u);
  }
}

void draw_rect_yuyv_neon(uint8_t* buffer, int width, int height, int stride, int x, int y, int w, int h,
                         uint32_t colour) {
  if (!buffer) return;
  const int left = std::max(x & ~1, 0);
  const int right = std::min((x + w) & ~1, width & ~1);
  const int top = std::max(y, 0);
  const int bottom = std::min(height, y + h);
  for (int row = top; row < bottom; ++row) {
    uint8_t* p = buffer + static_cast<size_t>(row) * static_cast<size_t>(stride);
    for (int col = left; col < right; col += 2) std::memcpy(p + col * 2, &colour, 4);
  }
}

void draw_rect_frame_yuyv_neon(uint8_t* buffer, int width, int height, int stride, int x, int y, int w, int h, int t,
                               uint32_t colour) {
  draw_rect_yuyv_neon(buffer, width, height, stride, x - t, y - t, w + 2 * t, t, colour);
  draw_rect_yuyv_neon(buffer, width, height, stride, x - t, y + h, w + 2 * t, t, colour);
  draw_rect_yuyv_neon(buffer, width, height, stride, x - t, y - t, t, h + 2 * t, colour);
  draw_rect_yuyv_neon(buffer, width, height, stride, x + w, y, t, h, colour);
}

uint32_t varnok_uyvy_colour(int r, int g, int b) {
  const uint32_t y = static_cast<uint32_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16) & 0xFF;
  const uint32_t u = static_cast<uint32_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128) & 0xFF;
  const uint32_t v = static_cast<uint32_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128) & 0xFF;
  return u | (y << 8) | (v << 16) | (y << 24);
}

int varnok_build_datagram(uint8_t counter, uint32_t time, const std::vector<tx_detact_rect_t>& list,
                          std::vector<uint8_t>& out) {
  const int n = std::min(static_cast<int>(list.size()), VARNOK_DGRAM_MAX_BOXES);
  const int len = VARNOK_DGRAM_HEADER + VARNOK_DGRAM_BOX * n + VARNOK_DGRAM_TAIL;
  out.assign(static_cast<size_t>(len), 0);
  auto put16 = [&](int off, int32_t v) {
    out[static_cast<size_t>(off)] = static_cast<uint8_t>(v & 0xFF);
    out[static_cast<size_t>(off) + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  };
  out[0] = counter;
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(1 + i)] = static_cast<uint8_t>((time >> (8 * i)) & 0xFF);
  out[5] = static_cast<uint8_t>(n);
  for (int i = 0; i < n; ++i) {
    const tx_detact_rect_t& r = list[static_cast<size_t>(i)];
    const int o = VARNOK_DGRAM_HEADER + VARNOK_DGRAM_BOX * i;
    put16(o, r.x);
    put16(o + 2, r.y);
    put16(o + 4, r.w);
    put16(o + 6, r.h);
    out[static_cast<size_t>(o + 8)] = static_cast<uint8_t>(r.id & 0xFF);
  }
  return len;
}

int udp_send_frame_detections(int socket, uint32_t ip, int port, uint8_t counter, uint32_t time,
                              const std::vector<tx_detact_rect_t>& list) {
  if (socket < 0) return -1;
  std::vector<uint8_t> d;
  const int len = varnok_build_datagram(counter, time, list, d);
  return Socket_SendTo(socket, d.data(), len, ip, port);
}

// --- the stage ---

varnok_algo::varnok_algo() = default;

varnok_algo::varnok_algo(int enable_detect, int draw_rec_flag, int send_rect_list_flag, int port, uint32_t ip, int fps,
                         int r, int g, int b, int thickness, const char* rec_path, int mux)
    : m_draw_rec_flag(draw_rec_flag),
      m_send_rect_list_flag(send_rect_list_flag),
      m_port(port),
      m_ip(ip),
      m_r(r),
      m_g(g),
      m_b(b),
      m_thickness(thickness),
      m_mux(mux) {
  m_enable_detect = enable_detect;
  m_pending_enable_detect = enable_detect;
  m_fps = fps;
  m_interval_ms = fps > 0 ? static_cast<uint32_t>(1000 / fps) : 0;
  if (rec_path) {
    const std::string path(rec_path, strnlen(rec_path, 256));
    const size_t cut = path.find_last_of("/\\");
    if (cut != std::string::npos) m_rec_dir = path.substr(0, cut + 1);
  }
}

varnok_algo::~varnok_algo() {
  stop();
  close_record_file();
  if (m_sock >= 0) Socket_Close(m_sock);
}

void varnok_algo::setInputFifo(block_fifo_t* f) {
  if (m_q_input || running) {
    std::printf("%s.%d ERROR system active m_q_input(%p) ,running(%d)\n\r", __FUNCTION__, __LINE__,
                static_cast<void*>(m_q_input), running ? 1 : 0);
    return;
  }
  m_q_input = f;
}

void varnok_algo::setOutputFifo(block_fifo_t* f) {
  if (m_q_output || running) {
    std::printf("%s.%d ERROR system active m_q_output(0x%p) ,running(%d)\n\r", __FUNCTION__, __LINE__,
                static_cast<void*>(m_q_output), running ? 1 : 0);
    return;
  }
  m_q_output = f;
}

void* varnok_algo::thread_entry(void* arg) {
  try {
    static_cast<varnok_algo*>(arg)->varnok_algo_thread();
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d varnok_algo thread failed\n\r", __FUNCTION__, __LINE__);
  }
  return nullptr;
}

int varnok_algo::start() {
  if (m_task) return 0;
  running = true;
  m_task = OS_TaskCreate(0, "varnok_algo", thread_entry, 0, this);
  if (!m_task) {
    running = false;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d varnok_algo task not started mux(%d)\n\r", __FUNCTION__, __LINE__, m_mux);
    return -1;
  }
  return 0;
}

void varnok_algo::stop() {
  running = false;
  if (m_q_input) block_FifoWake(m_q_input);
  if (m_task) OS_TaskDelete(m_task);
  m_task = 0;
}

void varnok_algo::request_fps(int fps) {
  m_fps = fps;
  m_update = true;
}

void varnok_algo::request_enable_detect(int enable) {
  m_pending_enable_detect = enable;
  m_update = true;
}

void varnok_algo::updateParams() {
  m_enable_detect = m_pending_enable_detect.load();
  const int fps = m_fps.load();
  m_interval_ms = fps > 0 ? static_cast<uint32_t>(1000 / fps) : 0;
}

bool varnok_algo::rate_gate(uint32_t now) {
  if (m_interval_ms == 0) return true;
  const int32_t ahead = static_cast<int32_t>(m_deadline - now);
  // Frames slower than the window pull the deadline to now and pass (judged
  // against the pulled deadline none would); one far ahead is pulled, not due.
  if (ahead < -kGateWindowMs) {
    m_deadline = now + m_interval_ms;
    return true;
  }
  if (ahead > kGateWindowMs) m_deadline = now;
  if (static_cast<uint32_t>(now - kGateSlackMs) >= m_deadline) {
    m_deadline += m_interval_ms;
    return true;
  }
  return false;
}

void varnok_algo::process_frame(block_t* frame, uint8_t* buffer) {
  const int w = frame->width, h = frame->height;
  const int count = w * h;
  m_has_detections = false;
  std::vector<tx_detact_rect_t> list;
  if (m_enable_detect) {
    const cv::Mat img(h, w, CV_16UC1, buffer);
    for (const cv::Rect& r : hotspot::detect(img, kPeakContrast, hotspot::kThermalStageOffset))
      list.push_back(tx_detact_rect_t{0, 0.0f, r.x, r.y, r.width, r.height});
    m_has_detections = !list.empty();
  }
  const uint8_t before = m_counter++;
  if (before == kCounterWrap) {
    m_counter = 0;
    m_wrap_time = OS_GetKHClock();
  }
  if (m_send_rect_list_flag) {
    bool created = false;
    if (m_sock < 0) {
      m_sock = Socket_UDPSocket();
      created = m_sock >= 0;
      // The board program's default receiver is a broadcast address.
      if (created && (m_ip & 0xFFu) == 0xFFu) Socket_SetBrodcast(m_sock);
    }
    if (created || !list.empty()) {
      const int len = VARNOK_DGRAM_HEADER + VARNOK_DGRAM_BOX * std::min<int>(static_cast<int>(list.size()), VARNOK_DGRAM_MAX_BOXES) +
                      VARNOK_DGRAM_TAIL;
      const int sent = udp_send_frame_detections(m_sock, m_ip, m_port, m_counter,
                                                 static_cast<uint32_t>(static_cast<uint64_t>(frame->pts)), list);
      if (sent != len)
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) detections not sent (%d)\n\r", __FUNCTION__, __LINE__, m_mux, sent);
    }
  }
  auto* words = reinterpret_cast<uint16_t*>(buffer);
  uint16_t lo = 0, hi = 0;
  find_min_max(words, count, &lo, &hi);
  if (lo < hi) {
    gray16_to_8_window(words, words, count, lo, hi);
  } else {
    // One value everywhere: the minimum maps to black, as in any other frame.
    for (int i = 0; i < count; ++i) words[i] = 0x0080;
  }
  if (m_draw_rec_flag) {
    m_thickness = (m_thickness + 1) & ~1;
    const uint32_t colour = varnok_uyvy_colour(m_r, m_g, m_b);
    for (const tx_detact_rect_t& r : list)
      draw_rect_frame_yuyv_neon(buffer, w, h, w * 2, r.x, r.y, r.w, r.h, m_thickness, colour);
  }
  frame->fourcc = kFourccUYVY;
}

void varnok_algo::record_raw(const uint8_t* buffer, int size, uint32_t now) {
  // Without a directory there is nowhere on the unit's media to record to
  // (a bare name would land in the process's working directory).
  if (m_rec_dir.empty()) return;
  if (m_has_detections) {
    m_last_detect = now;
    if (m_rec_file < 0) {
      if (open_record_file() != 0) {
        if (m_name_logged) return;
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed open record file \n\r", "record_raw", __LINE__);
        std::printf("%s.%d Error! \n\r", __FUNCTION__, __LINE__);
        return;
      }
      if (write_frame(buffer, size) != 0)
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed write frame (%d) \n\r", __FUNCTION__, __LINE__, size);
      m_last_write = now;
      m_recording = true;
      return;
    }
  }
  if (m_rec_file < 0) return;
  if (now - m_last_write >= kRecordGapMs) {
    if (write_frame(buffer, size) != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed write frame (%d) \n\r", __FUNCTION__, __LINE__, size);
      std::printf("%s.%d  Error! \n\r", __FUNCTION__, __LINE__);
    }
    m_last_write = now;
  }
  if (now - m_last_detect > kRecordGapMs) {
    close_record_file();
    m_recording = false;
  }
}

int varnok_algo::open_record_file() {
  time_t t = time(nullptr);
  struct tm lt {};
  if (!localtime_r(&t, &lt)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed create file name (%s) \n\r", __FUNCTION__, __LINE__, m_rec_dir.c_str());
    std::printf("%s.%d Error create file name \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  char name[VARNOK_MAX_NAME + 1];
  const int n = std::snprintf(name, sizeof(name), "%sD%04d_%02d_%02dT%02d_%02d_%02d_mux%d.yuv", m_rec_dir.c_str(),
                              lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, m_mux);
  if (n < 0 || n > VARNOK_MAX_NAME) {
    if (m_name_logged) return -1;
    m_name_logged = true;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d record file name longer than %d characters (%s) \n\r", __FUNCTION__, __LINE__,
                    VARNOK_MAX_NAME, m_rec_dir.c_str());
    return -1;
  }
  const std::string path = unit_path(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_SYNC | O_DIRECT | O_CLOEXEC, 0640);
  if (fd < 0 && errno == EINVAL) {
    // A file system without direct I/O: synchronous writes still reach the medium.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_SYNC | O_CLOEXEC, 0640);
  }
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed open (%s) \n\r", __FUNCTION__, __LINE__, name);
    std::printf("%s.%d failed (%s) \n\r", __FUNCTION__, __LINE__, name);
    return -1;
  }
  m_rec_file = fd;
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Open file (%s) \n\r", __FUNCTION__, __LINE__, m_rec_dir.c_str());
  return 0;
}

void varnok_algo::close_record_file() {
  if (m_rec_file < 0) return;
  ::close(m_rec_file);
  m_rec_file = -1;
  m_recording = false;
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Close Varnok record \n\r", __FUNCTION__, __LINE__);
}

int varnok_algo::write_frame(const uint8_t* data, int length) {
  // Direct I/O writes whole 512-byte units; a frame of another size goes
  // through a plain synchronous write so no byte of it is lost.
  if (length % static_cast<int>(kIoAlign) != 0) {
    const int fl = fcntl(m_rec_file, F_GETFL);
    if (fl >= 0 && (fl & O_DIRECT)) fcntl(m_rec_file, F_SETFL, fl & ~O_DIRECT);
  }
  const ssize_t ret = ::write(m_rec_file, data, static_cast<size_t>(length));
  if (ret != length) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed write frame (%d) \n\r", "write_frame", __LINE__, length);
    std::printf("%s.%d error ret(%d) size (%d) m_rec_file (%d) \n\r", __FUNCTION__, __LINE__, static_cast<int>(ret),
                length, m_rec_file);
    return -1;
  }
  return 0;
}

void varnok_algo::varnok_algo_thread() {
  auto* buf = static_cast<uint8_t*>(std::aligned_alloc(kIoAlign, VARNOK_WORK_BYTES));
  if (!buf) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d no working buffer mux(%d)\n\r", __FUNCTION__, __LINE__, m_mux);
    return;
  }
  if (!m_q_input) {
    std::printf("%s.%d ERROR system not sets m_q_input(0x%p) ,running(%d)\n\r", "varnok_algo_thread", __LINE__,
                static_cast<void*>(m_q_input), running ? 1 : 0);
    std::free(buf);
    return;
  }
  bool told_size = false;
  while (running) {
    block_t* b = block_FifoGetTimeout(m_q_input, 100);
    if (!b) continue;
    if (m_update.exchange(false)) updateParams();
    if (!rate_gate(OS_GetKHClock())) {
      block_Release(b);
      continue;
    }
    const int64_t need = static_cast<int64_t>(b->width) * b->height * 2;
    if (b->width > 0 && b->height > 0 && b->p_buffer && need <= VARNOK_WORK_BYTES && need <= b->i_buffer) {
      std::memcpy(buf, b->p_buffer, static_cast<size_t>(need));
      process_frame(b, buf);
      if (m_enable_detect) record_raw(buf, static_cast<int>(need), OS_GetKHClock());
      std::memcpy(b->p_buffer, buf, static_cast<size_t>(need));
    } else if (!told_size) {
      // Frames the working buffer cannot hold pass on unprocessed.
      told_size = true;
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) frame %dx%d (%d bytes) passes unprocessed\n\r", __FUNCTION__,
                      __LINE__, m_mux, b->width, b->height, b->i_buffer);
    }
    if (m_q_output && block_FifoCount(m_q_output) < kOutputLimit) {
      block_FifoPut(m_q_output, b);
    } else {
      if (m_q_output) m_dropped++;
      block_Release(b);
    }
  }
  close_record_file();
  std::free(buf);
}
