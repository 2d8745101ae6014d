// Pelco-D pan-tilt head on a serial line. Frames are queued and a writer
// sends one every 5 ms. A queued frame may carry a due time: timed moves and
// the homing sequence queue their stop frames for later, so no caller waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pelcod {
constexpr unsigned char SYNC = 0xFF;
constexpr int FRAME_SIZE = 7;
constexpr unsigned char CMD_STOP = 0x00;
constexpr unsigned char PAN_RIGHT = 0x02;
constexpr unsigned char PAN_LEFT = 0x04;
constexpr unsigned char TILT_UP = 0x08;
constexpr unsigned char TILT_DOWN = 0x10;
constexpr unsigned char ZOOM_IN = 0x20;
constexpr unsigned char ZOOM_OUT = 0x40;
constexpr unsigned char SET_PAN = 0x4B;
constexpr unsigned char SET_TILT = 0x4D;
constexpr int DEFAULT_SPEED = 0x20;
constexpr int PAN_SCALE = 18000;
constexpr int TILT_SCALE = 9000;
constexpr int SEND_SPACING_MS = 5;
constexpr int HOME_PAN_MS = 20000;
constexpr int HOME_TILT_MS = 10000;
constexpr size_t QUEUE_CAP = 256;
}  // namespace pelcod

#pragma pack(push, 1)
struct pelco_d_command_t {
  unsigned char sync;
  unsigned char address;
  unsigned char command1;
  unsigned char command2;
  unsigned char data1;
  unsigned char data2;
  unsigned char checksum;
};
#pragma pack(pop)
static_assert(sizeof(pelco_d_command_t) == pelcod::FRAME_SIZE);

class pelco_d_control {
 public:
  // Milliseconds of a monotonic clock; the default is OS_GetKHClock.
  using clock_fn = std::function<int64_t()>;

  pelco_d_control();
  explicit pelco_d_control(clock_fn clock);
  ~pelco_d_control();
  pelco_d_control(const pelco_d_control&) = delete;
  pelco_d_control& operator=(const pelco_d_control&) = delete;

  // Opens device (unit path) raw 8N1 and starts the writer; an earlier writer
  // is joined first. 1, or -1 when the port does not open.
  int start(std::string device, int speed, int address);
  // Joins the writer, which closes the port; unsent frames stay queued.
  void stop();

  unsigned char build_command(pelco_d_command_t* f, int command1, int command2, int data1, int data2);
  // Queues a copy of the bytes to be sent as soon as possible. len, or 0 when
  // nothing was queued (length 0, or the queue is full).
  int add_cmd_to_queue(const unsigned char* bytes, int len);
  void stop_moving();
  // Moves now; with duration_ms > 0 a stop frame follows after that time.
  void start_moving(int command2, int pan_speed, int tilt_speed, int duration_ms);
  // Homing: pan right for 20 s, then tilt up for 10 s, then stop. Returns at once.
  void reset();
  void control_pelco_d_cmd(int action, int command2, int pan_speed, int tilt_speed);
  void pelcod_set_preset(int command2, int preset);
  void set_abs_position(unsigned char command2, float fraction, int scale);
  void pelcod_set_pan(float fraction);
  void pelcod_set_tilt(float fraction);

  size_t queued();
  uint64_t dropped() const { return dropped_; }
  int address() const { return address_; }

 private:
  struct entry {
    int64_t due_ms;  // 0: at once
    int len;
    unsigned char bytes[16];
  };
  int add_at(int64_t due_ms, const unsigned char* bytes, int len);
  void queue_frame(int64_t due_ms, int command2, int data1, int data2);
  void writer(void* handle);

  clock_fn clock_;
  int address_ = 1;
  std::mutex queue_mutex_;
  std::deque<entry> queue_;
  // Due time of the last queued frame: a later frame never goes out earlier.
  int64_t last_due_ms_ = 0;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> running_{false};
  std::thread writer_;
};
