// The control server tasks.
#include "control_remote.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cfg_records.h"
#include "control_board.h"
#include "control_protocol.h"
#include "ctl_internal.h"
#include "json_codec.h"
#include "minor_services.h"
#include "qbxr_cfg.h"
#include "serial_frame_parser.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "uart.h"

extern std::atomic<uint32_t> m_qbrx_last_ip;

namespace {

constexpr unsigned kTaskStack = 256 * 1024;
constexpr int kTaskPriority = 10;
constexpr int kSerialWaitMs = 100;
constexpr int kUdpBuf = 1024;
constexpr int kJsonBuf = 4096;
constexpr uint32_t kLoopback = 0x7F000001;

void signal_ready(ctl_server_t* h, int state) {
  std::lock_guard<std::mutex> lock(h->ready_mu);
  h->ready = state;
  if (state == 1) h->stop = 0;
  h->ready_cv.notify_all();
}

// Creates the task and waits for its ready signal; null when it could not start.
ctl_server_t* start(ctl_server_t* h, OS_TASK_ENTRY entry) {
  h->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  h->task = OS_TaskCreate(kTaskStack, "ctl_task", entry, kTaskPriority, h);
  if (!h->task) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d task not created\n\r", __FUNCTION__, __LINE__);
    delete h;
    return nullptr;
  }
  int state;
  {
    std::unique_lock<std::mutex> lock(h->ready_mu);
    h->ready_cv.wait(lock, [h] { return h->ready != 0; });
    state = h->ready;
  }
  if (state != 1) {
    OS_TaskDelete(h->task);  // joins the task, which has ended
    if (h->wake_fd >= 0) ::close(h->wake_fd);
    delete h;
    return nullptr;
  }
  return h;
}

void stop(ctl_server_t* h) {
  if (!h) return;
  h->stop = 1;
  if (h->wake_fd >= 0) ::eventfd_write(h->wake_fd, 1);
  OS_TaskDelete(h->task);  // joins
  if (h->wake_fd >= 0) ::close(h->wake_fd);
  delete h;
  ctl_jobs_stop();  // deferred board work of the commands
}

// Waits, without a time limit, for a datagram or the stop: true when one can
// be read. The task wakes only for a request or its stop.
bool wait_datagram(ctl_server_t* h) {
  pollfd p[2] = {{h->sock, POLLIN, 0}, {h->wake_fd, POLLIN, 0}};
  const int n = h->wake_fd >= 0 ? 2 : 1;
  const int r = ::poll(p, static_cast<nfds_t>(n), h->wake_fd >= 0 ? -1 : 1000);
  if (r <= 0 || h->stop) return false;
  // An error state is read (and so cleared) by the receive, like a datagram.
  return p[0].revents != 0;
}

// Runs the body of one request; what a request throws is logged and the
// server goes on with the next one. False when the body did not finish.
template <class F>
bool one_request(const char* name, F&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s request failed: %s\n\r", __FUNCTION__, __LINE__, name, e.what());
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s request failed\n\r", __FUNCTION__, __LINE__, name);
  }
  return false;
}

// Returns true when the task may go on (catches what a command throws).
template <class F>
void guarded(const char* name, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s ended: %s\n\r", __FUNCTION__, __LINE__, name, e.what());
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s ended\n\r", __FUNCTION__, __LINE__, name);
  }
}

// ---- UDP 3100 ---------------------------------------------------------------

void udp_serve(ctl_server_t* h) {
  std::vector<uint8_t> rx(kUdpBuf), reply(CTL_REPLY_ROOM);
  while (!h->stop) {
    if (!wait_datagram(h)) continue;
    std::fill(rx.begin(), rx.end(), 0);
    uint32_t addr = 0;
    int port = 0;
    const int n = Socket_ReceiveFrom(h->sock, rx.data(), CTL_UDP_RX_MAX, &addr, &port);
    if (n <= 0) continue;
    h->peer_addr = addr;
    h->peer_port = static_cast<uint16_t>(port);
    m_qbrx_last_ip = addr;
    if (!ctl_frame_ok(rx.data(), static_cast<size_t>(n))) {
      fprintf(stderr, "%s.%d wrong msg\n", __FUNCTION__, __LINE__);
      continue;
    }
    const uint8_t cmd = rx[1];
    int len = 0, id = 0;
    if (!one_request("ctl_task", [&] { callFunc_received(rx.data(), static_cast<size_t>(n), reply.data(), &len, &id); }))
      ctl_status_reply(CTL_STATUS_FAIL, cmd, reply.data(), &len, &id);
    one_request("ctl_task", [&] {
      if (cmd <= QBRX_SET_MAC || cmd == QBRX_GET_CFG_CRC)
        send_msg(static_cast<char>(id), h, reply.data(), static_cast<unsigned>(len));
      else
        Socket_SendTo(h->sock, rx.data(), n, kLoopback, CTL_DIZEZ_PORT);  // the supervisor's commands
    });
  }
}

void* udp_task(void* arg) {
  pthread_setname_np(pthread_self(), "ctl_task");
  auto* h = static_cast<ctl_server_t*>(arg);
  h->sock = Socket_UDPServer(CTL_UDP_PORT);
  if (h->sock <= 0) {
    log_msg(16, "%s.%d rx socket is Null type(%d)\n", __FUNCTION__, __LINE__, h->type);
    signal_ready(h, -1);
    return nullptr;
  }
  signal_ready(h, 1);
  guarded("ctl_task", [h] { udp_serve(h); });
  Socket_Close(h->sock);
  return nullptr;
}

// ---- UDP 3030 (JSON) ------------------------------------------------------------

// One JSON request: decoded, run, answered as JSON text to its sender.
void json_request(ctl_server_t* h, const uint8_t* text, uint32_t addr, int port, cmdmsg_t& req,
                  std::vector<uint8_t>& reply, std::vector<uint8_t>& reply_rec, std::vector<char>& out) {
  std::memset(&req, 0, sizeof req);
  int len = 0, id = 0;
  bool decoded = false;
  if (!one_request("ctl_task", [&] { decoded = decode_msg(&req, const_cast<uint8_t*>(text)) == 0; })) decoded = false;
  if (!decoded || !one_request("ctl_task", [&] { callFunc(reinterpret_cast<const uint8_t*>(&req), reply.data(), &len, &id); })) {
    // Not run (or failed): the failure status.
    ctl_status_reply(CTL_STATUS_FAIL, req.id, reply.data(), &len, &id);
  }
  // 3/293 answers its two bytes without the sub-id; its JSON form is laid
  // out after the sub-id, so the JSON reply carries it in front.
  if (id == QBRX_EXT_CMD && req.id == QBRX_EXT_CMD && len == 2 &&
      (req.payload[0] | (req.payload[1] << 8)) == QBRX_GET_VARNOK_DETECT) {
    std::memmove(reply.data() + 2, reply.data(), 2);
    reply[0] = req.payload[0], reply[1] = req.payload[1];
    len = 4;
  }
  std::fill(reply_rec.begin(), reply_rec.end(), 0);
  auto* rec = reinterpret_cast<cmdmsg_t*>(reply_rec.data());
  rec->id = static_cast<uint8_t>(id);
  rec->length = static_cast<uint8_t>(len);
  std::memcpy(reply_rec.data() + CTL_HEADER_SIZE, reply.data(),
              static_cast<size_t>(len < CTL_JSON_REPLY_MAX ? len : CTL_JSON_REPLY_MAX));
  std::fill(out.begin(), out.end(), 0);
  if (!one_request("ctl_task", [&] { encode_msg(rec, out.data()); })) out[0] = 0;  // no JSON form: empty reply
  jason_send_msg(h, out.data(), addr, static_cast<uint16_t>(port));
}

void json_serve(ctl_server_t* h) {
  std::vector<uint8_t> rx(kJsonBuf + 1), reply(kJsonBuf), reply_rec(CTL_JSON_REPLY_RECORD);
  std::vector<char> out(CTL_JSON_OUT_SIZE);
  cmdmsg_t req{};
  while (!h->stop) {
    if (!wait_datagram(h)) continue;
    std::fill(rx.begin(), rx.end(), 0);
    uint32_t addr = 0;
    int port = 0;
    const int n = Socket_ReceiveFrom(h->sock, rx.data(), kJsonBuf, &addr, &port);
    if (n <= 0 || n > CTL_JSON_RX_MAX) continue;
    h->peer_addr = addr;
    h->peer_port = static_cast<uint16_t>(port);
    rx[static_cast<size_t>(n)] = 0;
    one_request("ctl_task", [&] { json_request(h, rx.data(), addr, port, req, reply, reply_rec, out); });
  }
}

void* json_task(void* arg) {
  pthread_setname_np(pthread_self(), "ctl_task");
  auto* h = static_cast<ctl_server_t*>(arg);
  h->sock = Socket_UDPServer(CTL_JSON_PORT);
  if (h->sock <= 0) {
    log_msg(16, "%s.%d rx socket is Null\n", __FUNCTION__, __LINE__);
    signal_ready(h, -1);
    return nullptr;
  }
  signal_ready(h, 1);
  guarded("ctl_task", [h] { json_serve(h); });
  Socket_Close(h->sock);
  return nullptr;
}

// ---- serial ports ------------------------------------------------------------------

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void serial_serve(ctl_server_t* h, int speed) {
  serial_frame_parser parser(speed);
  std::vector<uint8_t> reply(CTL_REPLY_ROOM);
  parser.last_ms = now_ms();
  while (!h->stop) {
    const int state = parser.state;
    if (parser.timed_out(now_ms())) log_msg(16, "%s.%d big timeout return idle state(%d)\n", __FUNCTION__, __LINE__, state);
    if (UART_isHaveChar_ms(h->serial, kSerialWaitMs) <= 0) continue;
    uint8_t b;
    while (!h->stop && UART_readBuf(h->serial, &b, 1) == 1) {
      if (!parser.feed(b, now_ms())) continue;
      int len = 0, id = 0;
      callFunc(parser.frame, reply.data(), &len, &id);
      serial_send_msg(static_cast<char>(id), h, reply.data(), static_cast<unsigned>(len));
    }
  }
}

void* serial_task(void* arg) {
  pthread_setname_np(pthread_self(), "ctl_task");
  auto* h = static_cast<ctl_server_t*>(arg);
  uart_params_t p{};
  p.index = h->port_index;
  snprintf(p.device, sizeof p.device, "/dev/ttymxc%d", h->port_index);
  p.stop_bits = 1;
  p.speed = 115200;
  if (uart_cmd_cfg* u = ex_qbrx_cfg ? ex_qbrx_cfg->at<uart_cmd_cfg>(SLOT_uart_cmd_cfg + h->port_index) : nullptr) {
    p.speed = u->speed;
    p.data_bits = u->data_size;
    p.parity = u->parity;
    p.flow_control = u->flow_control;
  }
  h->serial = Uart_Open_Params(&p);
  if (!h->serial) {
    fprintf(stderr, "%s.%d open uart fail\n\r", __FUNCTION__, __LINE__);
    signal_ready(h, -1);
    return nullptr;
  }
  signal_ready(h, 1);
  const int speed = p.speed;
  guarded("ctl_task", [h, speed] { serial_serve(h, speed); });
  UART_Close(h->serial);
  return nullptr;
}

}  // namespace

ctl_server_t* init_control_remote(int type) {
  control_load_guard();
  auto* h = new ctl_server_t;
  h->type = type;
  return start(h, udp_task);
}

ctl_server_t* init_jason_control_remote() {
  control_load_guard();
  return start(new ctl_server_t, json_task);
}

ctl_server_t* init_serial_control_remote(int n) {
  if (n < 0 || n >= CTL_SERIAL_COUNT) return nullptr;
  control_load_guard();
  auto* h = new ctl_server_t;
  h->port_index = n;
  return start(h, serial_task);
}

void term_control_remote(ctl_server_t* h) { stop(h); }
void term_jason_control_remote(ctl_server_t* h) { stop(h); }
void term_serial_control_remote(ctl_server_t* h) { stop(h); }

int send_msg(char reply_id, ctl_server_t* h, const uint8_t* payload, unsigned len) {
  std::vector<uint8_t> f(len + CTL_HEADER_SIZE);
  const size_t n = ctl_build_frame(static_cast<uint8_t>(reply_id), payload, len, f.data());
  if (n > CTL_TX_WARN_SIZE)
    fprintf(stderr, "%s.%d ************************************* error tx size(%d)  resp_size(%d)\n\r", __FUNCTION__,
            __LINE__, static_cast<int>(n), static_cast<int>(len));
  return Socket_SendTo(h->sock, f.data(), static_cast<int>(n), h->peer_addr, h->peer_port);
}

int serial_send_msg(char reply_id, ctl_server_t* h, const uint8_t* payload, unsigned len) {
  std::vector<uint8_t> f(len + CTL_HEADER_SIZE);
  const size_t n = ctl_build_frame(static_cast<uint8_t>(reply_id), payload, len, f.data());
  return UART_writeBuf(h->serial, f.data(), static_cast<int>(n));
}

int jason_send_msg(ctl_server_t* h, const char* text, uint32_t addr, uint16_t port) {
  const int n = static_cast<int>(std::strlen(text));
  if (n == 0) {  // an empty datagram: the reply has no JSON form
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return ::sendto(h->sock, "", 0, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
  }
  return Socket_SendTo(h->sock, text, n, addr, port);
}
