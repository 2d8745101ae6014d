// NextVision gimbal camera: fixed 20-byte frames both ways over one serial
// line. A writer repeats the current command frame every 50 ms; a receiver
// checks the gimbal's frames and decodes its status frame.
//
// One instance per process, made and destroyed by next_vision_enable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace nextvision {
constexpr int FRAME_SIZE = 20;
constexpr unsigned char SYNC0 = 0xB0;
constexpr unsigned char SYNC1 = 0x3B;
constexpr unsigned char TYPE_STATUS = 0x77;  // 'w': command and status frames
constexpr int REPEAT_MS = 50;
constexpr int SPEED = 19200;
constexpr int PARITY_EVEN = 2;
constexpr const char* DEFAULT_DEVICE = "/dev/ttymxc0";
}  // namespace nextvision

class next_vision_cam {
 public:
#pragma pack(push, 1)
  struct user_command_t {
    int32_t mode_select;
    int32_t unused0;
    uint8_t zoom_code;
    uint8_t command_code;
    int32_t tilt_x;
    int32_t tilt_y;
    int32_t unused1;
    uint8_t flags_byte;
    int32_t tilt_mode;
    uint8_t high_flag;
    uint8_t toggle_flag;
    int32_t mode_value;
    uint8_t range_code;
    uint8_t clear_bit6;
    uint8_t clear_bit5;
    int32_t clear_bit2;
    int32_t unused2;
  };
#pragma pack(pop)

  struct nv_responce_t {
    int32_t mode;
    int32_t flag;
    double first_angle;
    double first_difference;
    double second_angle;
    double third_angle;
    double second_difference;
    double fourth_angle;
    double horizontal_view;
    double vertical_view;
  };

  next_vision_cam();
  ~next_vision_cam();
  next_vision_cam(const next_vision_cam&) = delete;
  next_vision_cam& operator=(const next_vision_cam&) = delete;

  // The device of both directions; set before the first command.
  void set_device(const std::string& path) { device_ = path; }
  const std::string& device() const { return device_; }

  // Builds the command frame; the writer repeats it from now on.
  void building_user_struct(const user_command_t& cmd);
  void convertToCmdProtocol(const user_command_t& cmd, int unused = 0);
  // Starts the receiver on first use and copies the status (zeros until the
  // first status frame).
  void ret_info_nv_cam(nv_responce_t& out);

  // Frame rules, public for the tests and the fuzzer.
  static void encode(const user_command_t& cmd, unsigned char frame[nextvision::FRAME_SIZE]);
  static bool is_valid_command(const unsigned char* frame);
  static void decode_status(const unsigned char* frame, nv_responce_t& out);

  // The frame the writer sends now.
  void current_frame(unsigned char out[nextvision::FRAME_SIZE]);

  void close_w();
  void close_r();

 private:
  bool open();
  void write_thread(void* handle);
  bool start_recive();
  void receiver_task(void* handle);

  std::string device_ = nextvision::DEFAULT_DEVICE;
  unsigned char build_[nextvision::FRAME_SIZE] = {};
  bool built_ = false;

  std::mutex g_pages_mutex;  // send frame
  unsigned char send_[nextvision::FRAME_SIZE] = {};

  std::mutex m_mutex_res_nv;  // status record
  nv_responce_t status_{};

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::atomic<bool> w_running_{false};
  std::thread writer_;
  std::atomic<bool> r_running_{false};
  std::thread receiver_;
};
static_assert(sizeof(next_vision_cam::user_command_t) == 44);
static_assert(sizeof(next_vision_cam::nv_responce_t) == 72);

// on != 0: the instance, created when missing. on == 0: stop and delete it; null.
next_vision_cam* next_vision_enable(int on);
extern next_vision_cam* g_next_viosio;
