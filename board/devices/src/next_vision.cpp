/*
 * Controls a camera over a serial line with fixed-size binary frames. A user command is packed
 * into a frame and placed in send_, which a writer thread transmits again and again until a newer
 * frame replaces it. A second thread, with its own port handle, gathers incoming bytes into
 * frames, decodes the valid status frames and keeps the latest result in status_. Both threads
 * start on first use: the writer when a command is set, the receiver when status is asked for.
 */
#include "devices/next_vision.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "systemlog.h"
#include "uart.h"
#include "os_thread.h"

using namespace nextvision;

next_vision_cam* g_next_viosio = nullptr;

static void* open_port(const std::string& device) {
  uart_params_t p{};
  p.index = 0;
  std::snprintf(p.device, sizeof p.device, "%s", device.c_str());
  p.speed = SPEED;
  p.data_bits = 8;
  p.parity = PARITY_EVEN;
  p.stop_bits = 1;
  p.flow_control = 0;
  return Uart_Open_Params(&p);
}

static unsigned char sum8(const unsigned char* b, int n) {
  unsigned s = 0;
  for (int i = 0; i < n; ++i) s += b[i];
  return static_cast<unsigned char>(s);
}

next_vision_cam::next_vision_cam() = default;

next_vision_cam::~next_vision_cam() {
  close_w();
  close_r();
}

void next_vision_cam::encode(const user_command_t& c, unsigned char f[FRAME_SIZE]) {
  std::memset(f, 0, FRAME_SIZE);
  f[0] = SYNC0;
  f[1] = SYNC1;
  f[2] = TYPE_STATUS;
  f[3] = static_cast<unsigned char>(c.command_code | (c.mode_select ? 0x40 : 0) | (c.high_flag ? 0x80 : 0));
  // The three clear_ fields work inverted: a zero in the field sets the bit, so a command with all
  // fields zero still sends 0x64 in this byte.
  f[4] = static_cast<unsigned char>(c.flags_byte | (c.clear_bit2 == 0 ? 0x04 : 0) | (c.clear_bit5 == 0 ? 0x20 : 0) |
                                    (c.clear_bit6 == 0 ? 0x40 : 0));
  f[5] = static_cast<unsigned char>((static_cast<uint32_t>(c.mode_value) ^ (c.toggle_flag ? 0x10u : 0u)) |
                                    ((c.range_code & 3u) << 6));
  f[7] = static_cast<unsigned char>((c.zoom_code & 7) << 5);
  f[9] = 1;
  // Each tilt value is cut to 12 bits and spread over three bytes: bits 4 to 11 go to f[15] or
  // f[16], bits 2 and 3 to f[14], bits 0 and 1 to f[18]. For tilt_x 0xABC the parts are 0xAB, 3
  // and 0. Higher bits are lost.
  const uint32_t x = static_cast<uint32_t>(c.tilt_x);
  const uint32_t y = static_cast<uint32_t>(c.tilt_y);
  f[14] = static_cast<unsigned char>((c.tilt_mode == 1 ? 0x80 : 0) | (c.tilt_mode == 2 ? 0x40 : 0) |
                                     (((x >> 2) & 3) << 4) | (((y >> 2) & 3) << 2));
  f[15] = static_cast<unsigned char>((x >> 4) & 0xFF);
  f[16] = static_cast<unsigned char>((y >> 4) & 0xFF);
  f[17] = 0x80;
  f[18] = static_cast<unsigned char>(((x & 3) << 4) | ((y & 3) << 2));
  // The checksum comes last because it covers the bytes before it.
  f[19] = sum8(f, FRAME_SIZE - 1);
}

bool next_vision_cam::is_valid_command(const unsigned char* f) { return f[FRAME_SIZE - 1] == sum8(f, FRAME_SIZE - 1); }

static double angle(unsigned raw) { return raw * 360.0 / 16384.0; }
// Brings an angle above 180 down by one turn: raw 12288 is 270 degrees and becomes -90. One
// subtraction is enough because the inputs here stay below 540.
static double norm(double a) { return a > 180.0 ? a - 360.0 : a; }

void next_vision_cam::decode_status(const unsigned char* b, nv_responce_t& r) {
  // Each angle is a 14-bit number: a full byte on top, then a nibble of a shared byte, then two
  // bits of b[4], which holds the lowest pair of all four angles.
  const unsigned A = (b[7] << 6) | ((b[9] >> 4) << 2) | ((b[4] >> 4) & 3);
  const unsigned B = (b[11] << 6) | ((b[12] & 0x0F) << 2) | (b[4] & 3);
  const unsigned C = (b[8] << 6) | ((b[9] & 0x0F) << 2) | (b[4] >> 6);
  const unsigned D = (b[10] << 6) | ((b[12] >> 4) << 2) | ((b[4] >> 2) & 3);
  r.mode = b[3] & 0x1F;
  r.flag = b[3] & 0x80;
  r.first_angle = norm(angle(A));
  r.second_angle = norm(angle(B));
  // Wrapping again gives the short way round: 350 minus 10 degrees is 340, stored as -20.
  r.first_difference = norm(angle(A) - r.second_angle);
  r.third_angle = norm(angle(C));
  r.fourth_angle = norm(angle(D));
  r.second_difference = norm(angle(C) - r.fourth_angle);
  // Each step of b[5] narrows the view by a factor of 1.03: 0 gives 100, 24 gives about 49.2.
  r.horizontal_view = 100.0 / std::pow(1.03, b[5]);
  r.vertical_view = r.horizontal_view * 9.0 / 16.0;
}

void next_vision_cam::convertToCmdProtocol(const user_command_t& cmd, int) {
  // The frame is built outside the lock, which covers just the copy, so the writer sees either the
  // old frame or the new one and never a mixture.
  encode(cmd, build_);
  std::lock_guard<std::mutex> lk(g_pages_mutex);
  std::memcpy(send_, build_, FRAME_SIZE);
}

void next_vision_cam::current_frame(unsigned char out[FRAME_SIZE]) {
  std::lock_guard<std::mutex> lk(g_pages_mutex);
  std::memcpy(out, send_, FRAME_SIZE);
}

bool next_vision_cam::open() {
  if (writer_.joinable()) return true;
  void* h = open_port(device_);
  if (!h) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d open %s failed: nothing is sent\n\r", __FUNCTION__, __LINE__,
                    device_.c_str());
    return false;
  }
  // Set before the thread starts, or its loop could end before the first frame.
  w_running_ = true;
  writer_ = OS_StartThread("nv_writer", [this, h] {
    pthread_setname_np(pthread_self(), "nv_writer");
    write_thread(h);
  });
  return true;
}

void next_vision_cam::write_thread(void* h) {
  unsigned char frame[FRAME_SIZE];
  std::unique_lock<std::mutex> lk(stop_mutex_);
  while (w_running_) {
    // The stop mutex is released during the serial write so that close_w() can set its flag
    // meanwhile.
    lk.unlock();
    {
      std::lock_guard<std::mutex> s(g_pages_mutex);
      std::memcpy(frame, send_, FRAME_SIZE);
    }
    UART_writeBuf(h, frame, FRAME_SIZE);
    lk.lock();
    stop_cv_.wait_for(lk, std::chrono::milliseconds(REPEAT_MS), [this] { return !w_running_; });
  }
  lk.unlock();
  UART_Close(h);
}

void next_vision_cam::building_user_struct(const user_command_t& cmd) {
  if (!built_) {
    std::memset(build_, 0, FRAME_SIZE);
    build_[0] = SYNC0;
    build_[1] = SYNC1;
    built_ = true;
  }
  // A writer started here gets one repeat period to send what send_ already holds before the new
  // command replaces it.
  if (!writer_.joinable() && open()) std::this_thread::sleep_for(std::chrono::milliseconds(REPEAT_MS));
  convertToCmdProtocol(cmd, 0);
}

bool next_vision_cam::start_recive() {
  if (receiver_.joinable()) return true;
  void* h = open_port(device_);
  if (!h) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d open %s failed: no status\n\r", __FUNCTION__, __LINE__, device_.c_str());
    return false;
  }
  std::printf("%s.%d nv_fd_r(%p)\n\r", __FUNCTION__, __LINE__, h);
  r_running_ = true;
  receiver_ = OS_StartThread("nv_receiver", [this, h] {
    pthread_setname_np(pthread_self(), "nv_receiver");
    receiver_task(h);
  });
  return true;
}

void next_vision_cam::receiver_task(void* h) {
  unsigned char frame[FRAME_SIZE];
  int have = 0;
  unsigned char buf[256];
  while (r_running_) {
    if (UART_isHaveChar_ms(h, 10) <= 0) continue;
    const int n = UART_readBuf(h, buf, sizeof buf);
    for (int i = 0; i < n; ++i) {
      const unsigned char b = buf[i];
      if (have == 0) {
        if (b == SYNC0) frame[have++] = b;
      } else if (have == 1) {
        // A repeated SYNC0 still counts as a possible frame start, so SYNC0 SYNC0 SYNC1 is
        // recognised from its second byte.
        if (b == SYNC1) frame[have++] = b;
        else have = (b == SYNC0) ? 1 : 0;
      } else {
        frame[have++] = b;
        if (have == FRAME_SIZE) {
          have = 0;
          if (is_valid_command(frame) && frame[2] == TYPE_STATUS) {
            nv_responce_t r{};
            decode_status(frame, r);
            std::lock_guard<std::mutex> lk(m_mutex_res_nv);
            status_ = r;
          }
        }
      }
    }
  }
  UART_Close(h);
}

void next_vision_cam::ret_info_nv_cam(nv_responce_t& out) {
  // A failed open is tried again on the next call. Until a first valid frame arrives, the caller
  // gets status_ as it was initialised.
  start_recive();
  std::lock_guard<std::mutex> lk(m_mutex_res_nv);
  out = status_;
}

void next_vision_cam::close_w() {
  {
    // Changing the flag under the mutex keeps the writer from missing the wakeup between its check
    // and its wait.
    std::lock_guard<std::mutex> lk(stop_mutex_);
    w_running_ = false;
  }
  stop_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void next_vision_cam::close_r() {
  r_running_ = false;
  if (receiver_.joinable()) receiver_.join();
}

// Creates the shared instance on demand or tears it down. After a call with 0, pointers returned
// earlier must not be used.
next_vision_cam* next_vision_enable(int on) {
  if (on) {
    if (!g_next_viosio) g_next_viosio = new next_vision_cam();
    return g_next_viosio;
  }
  if (g_next_viosio) {
    g_next_viosio->close_w();
    g_next_viosio->close_r();
    delete g_next_viosio;
    g_next_viosio = nullptr;
  }
  return nullptr;
}
