/*
 * Relays bytes both ways between a UART and a UDP or TCP socket, with one thread per bridge.
 * uart2eth_start copies the configuration records into a bridge_settings, so a changed
 * configuration reaches a bridge only after a stop and a new start. bridge_thread then enters
 * udp_bridge or tcp_bridge, whose loops run until the running flag is cleared. uart2eth_stop
 * clears that flag and joins the thread, which relies on the loops waiting in short steps. The
 * mutex guards the bridge table and the thread objects, while the two atomic flags connect a
 * thread with its callers.
 */
#include "uart2eth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfg_records.h"
#include "cfg_side_records.h"
#include "qbxr_cfg.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "uart.h"
#include "os_thread.h"

using namespace uart2eth;

namespace {

// What one bridge thread runs with, copied from the configuration at start.
struct bridge_settings {
  int index = 0;
  std::string device;
  int baud_rate = 0;
  int flow_control = 0;
  int data_size = 8;
  int parity = 0;
  int net_protocol = 0;
  int server_client = 0;
  int port = 0;
  uint32_t addr = 0;  // host order
  std::string ip;
};

// `running` is the request made by start and stop; `finished` is the thread's own report that it
// has ended, stopped or failed. A finished thread stays joinable until a start or a stop joins it.
struct BridgeConfig {
  std::atomic<bool> running{false};
  std::atomic<bool> finished{true};
  std::thread thread;
  int index = 0;
};

// uart2eth_stop holds this while joining, so calls for other bridges wait meanwhile. The bridge
// threads must not take it, or that join would deadlock.
std::mutex g_bridge_mutex;
// The unique_ptr keeps each entry at a fixed address, so the raw pointer held by a thread stays
// good when other bridges are added.
std::map<int, std::unique_ptr<BridgeConfig>> g_bridgle_list;

bool is_multicast(uint32_t addr) { return addr >= 0xE0000000u && addr <= 0xEFFFFFFFu; }

void* open_uart(const bridge_settings& s) {
  uart_params_t p{};
  p.index = s.index;
  std::snprintf(p.device, sizeof p.device, "%s", s.device.c_str());
  p.speed = s.baud_rate;
  p.data_bits = s.data_size;
  p.parity = s.parity;
  p.stop_bits = 1;
  p.flow_control = s.flow_control;
  return Uart_Open_Params(&p);
}

// A hang-up or an error counts as readable too, so that the receive that follows gets to report
// it.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Writes all bytes to the serial line (a short write is continued).
void write_uart(void* uart, const unsigned char* data, int len) {
  int done = 0;
  while (done < len) {
    const int n = UART_writeBuf(uart, data + done, len - done);
    // A result of zero or less drops the rest of the block; retrying here would keep the thread
    // from noticing a stop.
    if (n <= 0) return;
    done += n;
  }
}

// Sends all bytes on a stream socket while the bridge runs. False when the
// connection failed.
bool send_all(int sock, const unsigned char* data, int len, const std::atomic<bool>& running) {
  int done = 0;
  // When `running` is cleared the loop ends with true even if bytes are left, so a stop is not
  // taken for a lost connection.
  while (done < len && running) {
    // MSG_DONTWAIT keeps a full send buffer from blocking the thread, and MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE.
    const ssize_t n = ::send(sock, data + done, static_cast<size_t>(len - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{sock, POLLOUT, 0};
      ::poll(&p, 1, WAIT_MS);
      continue;
    }
    return false;
  }
  return true;
}

void udp_bridge(BridgeConfig* b, bridge_settings s) {
  void* uart = open_uart(s);
  int sock = -1;
  // Any role other than ROLE_SERVER acts as a client here, whereas tcp_bridge refuses unknown
  // roles.
  const bool client = s.server_client != ROLE_SERVER;
  if (client) {
    sock = Socket_UDPSocket();
    // A unicast peer is the only sender we take datagrams from.
    if (sock >= 0 && !is_multicast(s.addr)) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(s.addr);
      sa.sin_port = htons(static_cast<uint16_t>(s.port));
      if (::connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        ::close(sock);
        sock = -1;
      }
    }
  } else if (is_multicast(s.addr)) {
    sock = Socket_MUDPServer(s.addr, s.port);
  } else {
    sock = Socket_UDPServer(s.port);
  }
  if (sock == 0) sock = -1;
  // Returning after a failed open lets bridge_thread mark the bridge finished, so a later start
  // can try again.
  if (!uart || sock < 0) {
    if (!uart) systemlog_print(SYSTEMLOG_ERROR, "%s.%d Fail Open UART (%s)\n", __FUNCTION__, __LINE__, s.device.c_str());
    else systemlog_print(SYSTEMLOG_ERROR, "%s.%d Fail Open UDP port(%d)\n", __FUNCTION__, __LINE__, s.port);
    if (uart) UART_Close(uart);
    if (sock >= 0) ::close(sock);
    return;
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Serial2UDP Start Task\n\r", __FUNCTION__, __LINE__);
  std::vector<unsigned char> buf(BUFFER_SIZE);
  sockaddr_in peer{};
  bool have_peer = false;
  while (b->running) {
    if (UART_isHaveChar_ms(uart, WAIT_MS) > 0) {
      const int n = UART_readBuf(uart, buf.data(), BUFFER_SIZE);
      // In the server role, serial bytes read before the first datagram arrives are dropped, since
      // there is no peer to send them to.
      if (n > 0) {
        if (client && !is_multicast(s.addr)) {
          ::send(sock, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
        } else if (client) {
          Socket_SendTo(sock, buf.data(), n, s.addr, s.port);
        } else if (have_peer) {
          ::sendto(sock, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer),
                   sizeof peer);
        }
      }
    }
    if (readable(sock, WAIT_MS)) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(sock, buf.data(), BUFFER_SIZE, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        // A server answers whoever sent last.
        peer = from;
        have_peer = true;
        write_uart(uart, buf.data(), static_cast<int>(n));
      }
    }
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Serial2UDP Exit Task\n\r", __FUNCTION__, __LINE__);
  UART_Close(uart);
  ::close(sock);
}

// Connects to the configured peer without blocking a stop: a peer that never
// answers costs at most CONNECT_WAIT_MS per attempt, checked every WAIT_MS.
int connect_while_running(const bridge_settings& s, const std::atomic<bool>& running) {
  // With steps of 10 ms this allows at most 300 polls, and `running` is tested after each one that
  // brings no event.
  constexpr int CONNECT_WAIT_MS = 3000;
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(s.addr);
  sa.sin_port = htons(static_cast<uint16_t>(s.port));
  if (::connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      ::close(sock);
      return -1;
    }
    int waited = 0;
    for (;;) {
      pollfd p{sock, POLLOUT, 0};
      if (::poll(&p, 1, WAIT_MS) > 0) break;
      waited += WAIT_MS;
      if (!running || waited >= CONNECT_WAIT_MS) {
        ::close(sock);
        return -1;
      }
    }
    int err = 0;
    socklen_t len = sizeof err;
    // The socket also becomes ready when the connection was refused, so only SO_ERROR tells
    // success from failure.
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(sock);
      return -1;
    }
  }
  // Back to blocking: the relay waits with poll and sends with MSG_DONTWAIT.
  const int fl = ::fcntl(sock, F_GETFL);
  ::fcntl(sock, F_SETFL, fl & ~O_NONBLOCK);
  return sock;
}

void tcp_bridge(BridgeConfig* b, bridge_settings s) {
  void* uart = open_uart(s);
  if (!uart) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Fail Open UART (%s)\n\r", __FUNCTION__, __LINE__, s.device.c_str());
    return;
  }
  // Stays -1 in the client role; the loop below tests this to choose between accepting and
  // connecting.
  int listener = -1;
  if (s.server_client == ROLE_SERVER) {
    listener = Socket_TCPServer(s.port);
    if (listener < 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Fail Open UDP port(%d)\n\r", __FUNCTION__, __LINE__, s.port);
      UART_Close(uart);
      return;
    }
  } else if (s.server_client != ROLE_CLIENT) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Fail Open UDP port(%d)\n\r", __FUNCTION__, __LINE__, s.port);
    UART_Close(uart);
    return;
  }
  std::vector<unsigned char> buf(BUFFER_SIZE);
  int conn = -1;
  while (b->running) {
    // The UART is not read until a peer is connected. While conn is open no further client is
    // accepted, so one is served at a time.
    if (conn < 0) {
      if (listener >= 0) {
        // Waiting for a client stays stoppable.
        if (!readable(listener, RECONNECT_MS)) continue;
        conn = Socket_Accept(listener);
        if (conn < 0) {
          systemlog_event(SYSTEMLOG_INFO, "%s.%d TCP Server accept Fail  port(%d): %s\n\r", __FUNCTION__, __LINE__,
                          s.port, std::strerror(errno));
          continue;
        }
        systemlog_print(SYSTEMLOG_INFO, "%s.%d TCP Server connect  port(%d)\n\r", __FUNCTION__, __LINE__, s.port);
      } else {
        conn = connect_while_running(s, b->running);
        if (conn < 0) {
          // The pause is cut into ten naps of 10 ms, so a stop does not have to wait for all of
          // it.
          for (int waited = 0; waited < RECONNECT_MS && b->running; waited += WAIT_MS) ::usleep(WAIT_MS * 1000);
          continue;
        }
        systemlog_print(SYSTEMLOG_INFO, "%s.%d TCP Client Conneted  IP(0x%x) port(%d)\n\r", __FUNCTION__, __LINE__,
                        s.addr, s.port);
      }
    }
    bool lost = false;
    if (UART_isHaveChar_ms(uart, WAIT_MS) > 0) {
      const int n = UART_readBuf(uart, buf.data(), BUFFER_SIZE);
      if (n > 0 && !send_all(conn, buf.data(), n, b->running)) lost = true;
    }
    // This poll does not wait, because the UART wait above already paces the loop. A receive of 0
    // means the peer has closed, while the listed errno values are temporary and keep the
    // connection.
    if (!lost && readable(conn, 0)) {
      // Everything waiting, not one byte per pass.
      const ssize_t n = ::recv(conn, buf.data(), BUFFER_SIZE, MSG_DONTWAIT);
      if (n > 0) write_uart(uart, buf.data(), static_cast<int>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) lost = true;
    }
    // Only the connection is dropped; the UART and the listener stay open, so the next pass
    // accepts or connects again.
    if (lost) {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d TCP peer closed port(%d)\n\r", __FUNCTION__, __LINE__, s.port);
      ::close(conn);
      conn = -1;
    }
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d TCP Exit Task\n\r", __FUNCTION__, __LINE__);
  UART_Close(uart);
  if (conn >= 0) ::close(conn);
  if (listener >= 0) ::close(listener);
}

void bridge_thread(BridgeConfig* b, bridge_settings s) {
  // A Linux thread name is limited to 15 characters and a terminator; "udp2uart_9" needs 10.
  char name[16];
  std::snprintf(name, sizeof name, "%s2uart_%d", s.net_protocol == PROTO_UDP ? "udp" : "tcp", s.index);
  pthread_setname_np(pthread_self(), name);
  // An exception leaving the thread function would end the whole process; caught here, it also
  // lets `finished` be set.
  try {
    if (s.net_protocol == PROTO_UDP) udp_bridge(b, s);
    else tcp_bridge(b, s);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d bridge %d ended by an exception\n\r", __FUNCTION__, __LINE__, s.index);
  }
  // Set last, because uart2eth_start takes it as leave to join the thread and start a new one.
  b->finished = true;
}

}  // namespace

int uart2eth_start(int index) {
  if (index < 0 || index >= UART2ETH_COUNT) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Incorrect device\n", __FUNCTION__, __LINE__);
    return -1;
  }
  qbxr_cfg* cfg = ex_qbrx_cfg;
  // Each UART has its own consecutive slot in both groups: index 3 reads SLOT_uart_config + 3 and
  // SLOT_uart_to_eth + 3.
  const uart_config* uc = cfg ? cfg->at<uart_config>(SLOT_uart_config + index) : nullptr;
  const uart_to_eth* ue = cfg ? cfg->at<uart_to_eth>(SLOT_uart_to_eth + index) : nullptr;
  if (!uc || !uc->valid || !ue) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d device not exist\n", __FUNCTION__, __LINE__);
    return -1;
  }
  bridge_settings s;
  s.index = index;
  s.device = uc->device_name;
  s.baud_rate = ue->baud_rate;
  s.flow_control = ue->flow_control;
  s.data_size = ue->data_size;
  s.parity = ue->parity;
  s.net_protocol = ue->net_protocol;
  s.server_client = ue->server_client;
  s.port = ue->port;
  s.ip = ue->ip;
  s.addr = Socket_Str2Addr(ue->ip.c_str());
  systemlog_print(SYSTEMLOG_INFO, "%s.%d index(%d) protocol(%d) server_client(%d) ip(0x%x),port(%d)\n\r",
                  __FUNCTION__, __LINE__, index, s.net_protocol, s.server_client, s.addr, s.port);

  std::lock_guard<std::mutex> lk(g_bridge_mutex);
  auto& slot = g_bridgle_list[index];
  if (!slot) {
    slot = std::make_unique<BridgeConfig>();
    slot->index = index;
  }
  BridgeConfig* b = slot.get();
  if (s.net_protocol != PROTO_UDP && s.net_protocol != PROTO_TCP) return 0;
  if (b->thread.joinable()) {
    if (!b->finished) {
      b->running = true;  // a running bridge stays as it is
      return 0;
    }
    b->thread.join();  // it ended on its own (open failure): start anew
  }
  // Both flags are set before the thread exists: with `running` still false it would leave its
  // loop at once, and a `finished` cleared later could wipe out the report of a quick failure.
  b->running = true;
  b->finished = false;
  b->thread = OS_StartThread("uart2eth", bridge_thread, b, std::move(s));
  return 0;
}

void uart2eth_stop(int index) {
  if (index < 0 || index >= UART2ETH_COUNT) return;
  std::lock_guard<std::mutex> lk(g_bridge_mutex);
  auto it = g_bridgle_list.find(index);
  if (it == g_bridgle_list.end()) return;
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Stop index(%d) \n\r", __FUNCTION__, __LINE__, index);
  // Must come before the join, which would otherwise wait for a thread that has no reason to end.
  // The entry stays in the table for the next start.
  it->second->running = false;
  if (it->second->thread.joinable()) it->second->thread.join();
}

// uart2eth_start returns without waiting for the ports to open, so an open failure shows here: the
// thread ends and the result turns 0.
int uart2eth_is_running(int index) {
  std::lock_guard<std::mutex> lk(g_bridge_mutex);
  auto it = g_bridgle_list.find(index);
  return it != g_bridgle_list.end() && it->second->thread.joinable() && !it->second->finished ? 1 : 0;
}
