// HVK network display: status thread, camera scan, network-stream probe and
// the display rule.
#include "hvk/hvk_main.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "oslite.h"
#include "os_thread.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "qbrx_imp.h"  // QBRX_BRD_VERSION
#include "vexa_control.h"

hvk_main Hvk;

bool is_valid_ipv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The pattern "^(udp)://@?([\d\.]+):(\d+)$", then a real IPv4 address and a
// port of 1 to 65535.
hvk_url_t parse_udp_url(const std::string& url) {
  hvk_url_t out;
  const std::string scheme = "udp://";
  if (url.compare(0, scheme.size(), scheme) != 0) return out;
  size_t i = scheme.size();
  if (i < url.size() && url[i] == '@') ++i;
  const size_t colon = url.find(':', i);
  if (colon == std::string::npos || colon == i) return out;
  const std::string address = url.substr(i, colon - i);
  const std::string port = url.substr(colon + 1);
  if (address.find_first_not_of("0123456789.") != std::string::npos) return out;
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return out;
  out.protocol = "udp";
  out.address = address;
  // A port text too large for an int is invalid.
  if (port.size() > 9) return out;
  out.port = std::stoi(port);
  out.valid = is_valid_ipv4(out.address) && out.port >= 1 && out.port <= 65535;
  return out;
}

hvk_main::hvk_main(const hvk_board_ops_t* ops) : ops_(ops ? ops : hvk_board_ops()) {}

hvk_main::~hvk_main() { stop(); }

void hvk_main::start() {
  run.store(1);
  if (!status_thread.joinable()) status_thread = OS_StartThread("hvk_status", [this] { cam_active_task(); });
}

void hvk_main::stop() {
  run.store(0);
  if (status_thread.joinable()) status_thread.join();
  probe_run.store(0);
  if (probe_thread.joinable()) probe_thread.join();
}

void hvk_main::cam_active_task() {
  try {
    hvk_periodic_message_t m{};
    while (run.load()) {
      update_message(m);
      send_multicast(m);
      // Two seconds, ended early by a stop.
      for (int waited = 0; waited < HVK_PERIOD_MS && run.load(); waited += 100) OS_MSleep(100);
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d status task ended by an exception\n\r", __FUNCTION__, __LINE__);
  }
  if (send_socket > 0) {
    ::close(send_socket);
    systemlog_print(SYSTEMLOG_INFO, "%s.%d socket %d closed\n\r", __FUNCTION__, __LINE__, send_socket);
    send_socket = 0;
  }
}

int hvk_main::read_multiple_gpio() {
  int bits = 0;
  for (int i = 0; i < 3; ++i) {
    const int v = ops_->gpio_read(HVK_GPIO_PINS[i]);
    if (v < 0) {
      std::fprintf(stderr, "Failed to read GPIO %d\n", HVK_GPIO_PINS[i]);
      return -1;
    }
    if (v) bits |= 1 << i;
  }
  return bits;
}

void hvk_main::probe_task(std::string group, int port) {
  std::vector<uint8_t> buf(65536);
  int s = 0;
  while (probe_run.load()) {
    if (s <= 0) {
      s = Socket_MUDPServer(Socket_Str2Addr(group.c_str()), port);
      systemlog_print(SYSTEMLOG_INFO, "%s.%d create socket:%d with ip:%s and port:%d %s\n\r", __FUNCTION__, __LINE__, s,
                      group.c_str(), port, s > 0 ? "success" : "failed");
      if (s <= 0) {
        network_alive.store(0);
        OS_MSleep(HVK_PROBE_WAIT_MS);
        continue;
      }
    }
    if (Socket_IsRxPacketMS(s, HVK_PROBE_WAIT_MS) > 0) {
      uint32_t addr = 0;
      int from = 0;
      Socket_ReceiveFrom(s, buf.data(), static_cast<int>(buf.size()), &addr, &from);
      network_alive.store(1);
    } else {
      network_alive.store(0);
    }
  }
  if (s > 0) ::close(s);
}

void hvk_main::get_cameras_status(int8_t* camera0, int8_t* camera4, int8_t* network, int*) {
  cam_info_t info{};
  if (first_scan) {
    first_scan = 0;
    *camera0 = *camera4 = *network = 0;
    for (int mux = 0; mux < HVK_MUX_COUNT; ++mux) {
      info = cam_info_t{};
      if (ops_->cam_info(ops_->mux_camera(mux), &info) != 0 || info.kind != HVK_CAM_NETWORK) {
        std::printf("%s.%d Mux %d: not ethernet camera\n\r", __FUNCTION__, __LINE__, mux);
        continue;
      }
      const hvk_url_t u = parse_udp_url(ops_->mux_url(mux));
      if (!u.valid) {
        std::printf("%s.%d Mux %d: invalid UDP URL!\n\r", __FUNCTION__, __LINE__, mux);
        continue;
      }
      std::printf("Mux: %d is ethernet\nProtocol: %s\nIP: %s\nPort: %d\n", mux, u.protocol.c_str(), u.address.c_str(),
                  u.port);
      std::fflush(stdout);
      systemlog_print(SYSTEMLOG_INFO, "%s.%d Mux: %d is ethernet camera by protocol: %s, ip: %s, port: %d\n\r",
                      __FUNCTION__, __LINE__, mux, u.protocol.c_str(), u.address.c_str(), u.port);
      const uint32_t first = Socket_Str2Addr(u.address.c_str()) >> 24;
      if (first >= 224 && first <= 239) {
        std::printf("Mux: %d is multicast\n", mux);
        std::fflush(stdout);
        systemlog_print(SYSTEMLOG_INFO, "%s.%d Mux: %d is multicast \n\r", __FUNCTION__, __LINE__, mux);
        if (!probe_thread.joinable())
          probe_thread = OS_StartThread("hvk_probe", [this, g = u.address, p = u.port] {
            try {
              probe_task(g, p);
            } catch (...) {
              systemlog_print(SYSTEMLOG_ERROR, "%s.%d probe ended by an exception\n\r", "probe_task", __LINE__);
            }
          });
        break;
      }
      std::printf("%s.%d Mux %d: not multicast!\n\r", __FUNCTION__, __LINE__, mux);
    }
  }
  info = cam_info_t{};
  *camera0 = (ops_->cam_info(0, &info) == 0 && info.present) ? 1 : 0;
  info = cam_info_t{};
  *camera4 = (ops_->cam_info(4, &info) == 0 && info.present) ? 1 : 0;
  *network = network_alive.load() ? 1 : 0;
}

void hvk_main::update_message(hvk_periodic_message_t& m) {
  int id = 0;
  ops_->board_id(id);
  m.board_id = static_cast<uint8_t>(id & 0xFF);
  m.version = QBRX_BRD_VERSION;
  m.fixed = 2;
  int degrees = 0;
  if (ops_->temperature(degrees) != 0) {
    std::printf("%s.%d cannot get temperture \n\r", __FUNCTION__, __LINE__);
    degrees = 0;
  }
  m.temperature = static_cast<uint8_t>(degrees);
  const int gpio = read_multiple_gpio();
  m.inputs = gpio < 0 ? 0xFF : static_cast<uint8_t>(gpio);
  m.reserved = 0;
  m.cfg_crc = ops_->config_crc();
  int8_t c0 = 0, c4 = 0, net = 0;
  get_cameras_status(&c0, &c4, &net, nullptr);
  m.camera0 = static_cast<uint8_t>(c0);
  m.camera4 = static_cast<uint8_t>(c4);
  m.network = static_cast<uint8_t>(net);

  const bool n = net != 0, c = c0 != 0;
  const bool shows0 = (ops_->active_mux_action(0) & HVK_ACTION_DISPLAY) != 0;
  const bool shows1 = (ops_->active_mux_action(1) & HVK_ACTION_DISPLAY) != 0;
  if (c && !n) {
    if (shows0) ops_->stop_display(0);
    if (!shows1) ops_->start_display(1);
  } else if (n && !c) {
    if (!shows0) ops_->start_display(0);
    // The camera's picture gives way to the network stream's.
    if (shows1) ops_->stop_display(1);
  } else if (!n && !c) {
    if (shows0) ops_->stop_display(0);
    if (shows1) ops_->stop_display(1);
  }
}

void hvk_main::send_multicast(hvk_periodic_message_t& m) {
  if (send_socket <= 0) {
    const int s = Socket_UDPSocket();
    if (s > 0) {
      Socket_SetMulticast(s, HVK_TTL, 0, 0, nullptr);
      send_socket = s;
      systemlog_print(SYSTEMLOG_INFO, "%s.%d socket %d open\n\r", __FUNCTION__, __LINE__, s);
    }
  }
  if (send_socket <= 0) return;
  Socket_SendTo(send_socket, &m, sizeof m, Socket_Str2Addr(HVK_GROUP), HVK_PORT);
}

void start_hvk_app() {
  std::printf("%s.%d \n\r", __FUNCTION__, __LINE__);
  Hvk.start();
}

void stop_hvk_app() {
  std::printf("%s.%d \n\r", __FUNCTION__, __LINE__);
  Hvk.stop();
}
