// HVK network display: every 2 s a 59-byte status datagram to
// 228.10.10.10:4441 and the local display switched between mux 0 (network
// stream alive, camera 0 not locked) and mux 1 (camera 0 locked, network
// stream not alive).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

struct cam_info_t;
class qbrx_imp;

constexpr const char* HVK_GROUP = "228.10.10.10";
constexpr int HVK_PORT = 4441;
constexpr int HVK_TTL = 4;
constexpr int HVK_PERIOD_MS = 2000;
constexpr int HVK_PROBE_WAIT_MS = 200;
constexpr int HVK_MUX_COUNT = 8;
constexpr int HVK_CAM_NETWORK = 6;  // camera type of a network camera
constexpr uint32_t HVK_ACTION_DISPLAY = 8;
constexpr int HVK_GPIO_PINS[3] = {120, 121, 151};

#pragma pack(push, 1)
struct hvk_periodic_message_t {
  uint8_t board_id;
  uint32_t version;
  uint32_t fixed;  // 2
  uint8_t temperature;
  uint8_t inputs;
  uint32_t reserved;
  uint32_t cfg_crc;
  uint8_t camera0;
  uint8_t camera4;
  uint8_t network;
  uint8_t zero[37];
};
#pragma pack(pop)
static_assert(sizeof(hvk_periodic_message_t) == 59);
static_assert(offsetof(hvk_periodic_message_t, temperature) == 9);
static_assert(offsetof(hvk_periodic_message_t, cfg_crc) == 15);
static_assert(offsetof(hvk_periodic_message_t, network) == 21);

// What the personality uses of the board: the board core, GPIO, board
// identity and configuration. The board's own table unless tests give another.
struct hvk_board_ops_t {
  int (*board_id)(int& id);
  int (*temperature)(int& degrees);  // -1: unreadable
  int (*gpio_read)(int pin);         // -1: unreadable
  uint32_t (*config_crc)();
  int (*cam_info)(int camera, cam_info_t* info);  // 0 on success
  uint32_t (*active_mux_action)(int mux);
  int (*start_display)(int mux);
  int (*stop_display)(int mux);
  int (*mux_camera)(int mux);        // the camera id of a mux (video_uuid)
  std::string (*mux_url)(int mux);   // the mux's network-stream url
};
// The board's table; hvk_bind_board gives it the board core.
const hvk_board_ops_t* hvk_board_ops();
void hvk_bind_board(qbrx_imp* imp);

struct hvk_url_t {
  std::string protocol;
  std::string address;
  int port = 0;
  bool valid = false;
};
hvk_url_t parse_udp_url(const std::string& url);
bool is_valid_ipv4(const std::string& text);

class hvk_main {
 public:
  explicit hvk_main(const hvk_board_ops_t* ops = nullptr);
  ~hvk_main();
  hvk_main(const hvk_main&) = delete;
  hvk_main& operator=(const hvk_main&) = delete;

  void start();
  void stop();
  void cam_active_task();
  void update_message(hvk_periodic_message_t& m);
  void send_multicast(hvk_periodic_message_t& m);
  int read_multiple_gpio();
  void get_cameras_status(int8_t* camera0, int8_t* camera4, int8_t* network, int* unused);

  int send_socket = 0;
  std::atomic<int> run{0};
  std::thread status_thread;
  int first_scan = 1;
  std::atomic<int> probe_run{1};
  std::atomic<int> network_alive{0};
  std::thread probe_thread;

 private:
  void probe_task(std::string group, int port);
  const hvk_board_ops_t* ops_;
};

extern hvk_main Hvk;

void start_hvk_app();
void stop_hvk_app();
