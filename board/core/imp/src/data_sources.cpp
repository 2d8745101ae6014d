// Data sources injected into the muxes: the bytes of a UDP, TCP, multicast
// or serial source are pushed with Control 112 to every mux that uses the
// source and whose stream is open.
//
// Each of the four sources has a user mask (bit n = mux n) and at most one
// transmit thread, which runs while the mask is not 0. The live start adds
// its mux; the live stop removes it, and the last user's stop joins the
// thread (every wait of the thread is short, so the join is quick).
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "data_receive.h"
#include "imp_internal.h"
#include "qbrx_imp.h"
#include "socket_layer.h"
#include "uart.h"

using imp::api;
using imp::rec;

namespace {

constexpr int DATA_SOURCE_COUNT = 4;
// Source kinds of a data_source record.
constexpr int SRC_NETWORK = 0, SRC_MULTICAST = 1, SRC_SERIAL = 2, SRC_GPS = 5;
constexpr int NET_BUFFER = 64 * 1024;
constexpr int SERIAL_BUFFER = 4096;
constexpr int RETRY_MS = 30;
constexpr int REJOIN_MS = 1000;
constexpr int ACCEPT_POLL_MS = 100;
// Kind word of a user-data push.
constexpr int32_t USER_DATA_KIND = 2;
// Serial speed codes of a data source (code & 7).
const int k_serial_speeds[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

struct data_source_state_t {
  std::mutex mu;                 // guards task
  std::atomic<uint32_t> users{0};
  OS_TASK task = 0;
};
data_source_state_t g_sources[DATA_SOURCE_COUNT];

// The settings of one run of a source's thread.
struct source_cfg_t {
  int source_type = 0;
  std::string ip;
  int port = 0;
  int net_protocol = 0;
  int uart_number = 0;
  int buad_rate = 0;
  int flow_ctl = 0;
};

bool in_use(int src) { return g_sources[src].users.load() != 0; }

// The board core whose GPS receiver a GPS source's thread reads.
std::atomic<qbrx_imp*> g_gps_core[DATA_SOURCE_COUNT];

void* gps_source_task(void* arg) {
  const int src = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  try {
    if (qbrx_imp* core = g_gps_core[src].load()) core->tx_gps_info_task(src);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d data source %d: GPS task failed\n\r", __FUNCTION__, __LINE__, src);
  }
  return nullptr;
}

// Pushes one chunk to every user mux with an open stream.
void push_chunk(int src, const uint8_t* data, int size) {
  const vexaapi_t* a = api();
  if (!a || size <= 0) return;
  user_data_t d{};
  d.size = size;
  d.data = data;
  d.stream_id = USER_DATA_KIND;  // the low word of the 64-bit kind; the high word stays 0
  d.pts = static_cast<int64_t>(OS_GetMHClock());
  const uint32_t users = g_sources[src].users.load();
  for (int mux = 0; mux < QBRX_MUX_COUNT; ++mux) {
    if (!(users & (1u << mux))) continue;
    const int id = m_mux[mux].load();
    if (id != 0) a->Control(id, LIVE_CTRL_USER_DATA, &d);
  }
}

// Sleeps up to ms while the source is in use.
void nap(int src, int ms) {
  for (int left = ms; left > 0 && in_use(src); left -= 10) OS_MSleep(left < 10 ? left : 10);
}

void close_fd(int& s) {
  if (s > 0) Socket_Close(s);
  s = -1;
}

void udp_source(int src, const source_cfg_t& ds, uint8_t* buf) {
  data_udp_receive(ds.source_type == SRC_MULTICAST, ds.ip, ds.port, buf, NET_BUFFER, [src] { return in_use(src); },
                   [src](const uint8_t* data, int size) { push_chunk(src, data, size); });
}

void tcp_source(int src, const source_cfg_t& ds, uint8_t* buf) {
  while (in_use(src)) {
    int ls = Socket_TCPServer(ds.port);
    if (ls < 0) {
      nap(src, RETRY_MS);
      continue;
    }
    int c = -1;
    while (in_use(src) && c < 0) {
      const int r = Socket_IsRxPacketMS(ls, ACCEPT_POLL_MS);
      if (r < 0) break;
      if (r == 0) continue;
      c = Socket_Accept(ls);
      if (c < 0) break;
    }
    if (c < 0) {
      close_fd(ls);
      if (in_use(src))
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d data source %d: accept failed, source ends\n\r", __FUNCTION__,
                        __LINE__, src);
      return;
    }
    while (in_use(src)) {
      const int r = Socket_IsRxPacketMS(c, 10);
      if (r == 0) continue;
      const int n = r > 0 ? Socket_Recv(c, buf, NET_BUFFER) : -1;
      if (n > 0) {
        push_chunk(src, buf, n);
        continue;
      }
      std::fprintf(stderr, "%s.%d Client disconnected.\n\r", __FUNCTION__, __LINE__);
      break;
    }
    close_fd(c);
    close_fd(ls);
  }
}

void serial_source(int src, const source_cfg_t& ds, uint8_t* buf) {
  uart_params_t p{};
  p.index = ds.uart_number;
  std::snprintf(p.device, sizeof p.device, "/dev/ttymxc%d", ds.uart_number);
  p.speed = k_serial_speeds[ds.buad_rate & 7];
  p.data_bits = 8;
  p.parity = 0;
  p.stop_bits = 1;
  p.flow_control = ds.flow_ctl;
  void* h = nullptr;
  while (in_use(src) && !(h = Uart_Open_Params(&p))) nap(src, RETRY_MS);
  if (!h) return;
  while (in_use(src)) {
    if (UART_isHaveChar_ms(h, RETRY_MS) <= 0) continue;
    const int n = UART_readBuf(h, buf, SERIAL_BUFFER);
    if (n <= 0) continue;
    std::fprintf(stderr, "%s.%d read_size(%d)\n", __FUNCTION__, __LINE__, n);
    push_chunk(src, buf, n);
  }
  UART_Close(h);
}

}  // namespace

void data_udp_receive(bool multicast, const std::string& ip, int port, uint8_t* buf, int buf_size,
                      const std::function<bool()>& running,
                      const std::function<void(const uint8_t*, int)>& sink) {
  const uint32_t group = Socket_Str2Addr(ip.c_str());
  bool joined = false;
  auto nap_ms = [&](int ms) {
    for (int left = ms; left > 0 && running(); left -= 10) OS_MSleep(left < 10 ? left : 10);
  };
  while (running()) {
    int s = multicast ? Socket_MUDPServer(group, port) : Socket_UDPServer(port);
    if (s <= 0) {
      nap_ms(RETRY_MS);
      continue;
    }
    const uint32_t opened = OS_GetKHClock();
    while (running()) {
      // Until the first datagram arrives, a multicast membership is renewed
      // once a second.
      if (multicast && !joined && OS_GetKHClock() - opened >= REJOIN_MS) break;
      if (Socket_IsRxPacketMS(s, 1) <= 0) continue;
      const int n = Socket_Recv(s, buf, buf_size);
      if (n > 0) {
        joined = true;
        sink(buf, n);
      }
    }
    close_fd(s);
  }
}

void* qbrx_imp::tx_data_task(void* arg) {
  const int src = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  try {
    auto* rec_ds = rec<data_source>(SLOT_data_source + src);
    if (!rec_ds) return nullptr;
    source_cfg_t ds;
    ds.source_type = rec_ds->source_type;
    ds.ip = rec_ds->ip;
    ds.port = rec_ds->port;
    ds.net_protocol = rec_ds->net_protocol;
    ds.uart_number = rec_ds->uart_number;
    ds.buad_rate = rec_ds->buad_rate;
    ds.flow_ctl = rec_ds->flow_ctl;
    std::vector<uint8_t> buf(NET_BUFFER);
    if (ds.source_type == SRC_SERIAL)
      serial_source(src, ds, buf.data());
    else if (ds.source_type == SRC_NETWORK && ds.net_protocol == QBRX_DATA_NET_TCP)
      tcp_source(src, ds, buf.data());
    else
      udp_source(src, ds, buf.data());
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d data source %d failed\n\r", __FUNCTION__, __LINE__, src);
  }
  return nullptr;
}

int qbrx_imp::start_tx_data(int mux) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT) return -1;
  auto* ch = rec<streaming_channel>(SLOT_streaming_channel + mux);
  if (!ch || ch->data_src < 0 || ch->data_src >= DATA_SOURCE_COUNT) return -1;
  const int src = ch->data_src;
  auto* ds = rec<data_source>(SLOT_data_source + src);
  if (!ds) return -1;
  data_source_state_t& st = g_sources[src];
  std::lock_guard<std::mutex> g(st.mu);
  st.users.fetch_or(1u << mux);
  // A network task that ended by itself (its accept failed) is started again.
  if (st.task && !OS_IsTaskRunning(st.task)) {
    OS_TaskDelete(st.task);
    st.task = 0;
  }
  if (st.task) return 0;
  switch (ds->source_type) {
    case SRC_NETWORK:
    case SRC_MULTICAST:
    case SRC_SERIAL:
      st.task = OS_TaskCreate(4096, "tx_data", &qbrx_imp::tx_data_task, 0,
                              reinterpret_cast<void*>(static_cast<intptr_t>(src)));
      if (!st.task)
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d data source %d: task not created\n\r", __FUNCTION__, __LINE__, src);
      break;
    case SRC_GPS:
      g_gps_core[src] = this;
      st.task = OS_TaskCreate(4096, "tx_gps", &gps_source_task, 0, reinterpret_cast<void*>(static_cast<intptr_t>(src)));
      if (!st.task)
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d data source %d: task not created\n\r", __FUNCTION__, __LINE__, src);
      break;
    default:
      break;
  }
  return 0;
}

uint32_t imp::data_source_users(int src) {
  return (src >= 0 && src < DATA_SOURCE_COUNT) ? g_sources[src].users.load() : 0;
}

void qbrx_imp::stop_tx_data(int mux) {
  if (mux < 0 || mux >= QBRX_MUX_COUNT) return;
  for (data_source_state_t& st : g_sources) {
    // Joined under the source's lock, so a new user cannot start a second
    // thread on the same port meanwhile (the thread never takes this lock).
    std::lock_guard<std::mutex> g(st.mu);
    if (!(st.users.fetch_and(~(1u << mux)) & (1u << mux))) continue;
    if (st.users.load() != 0 || !st.task) continue;
    OS_TaskDelete(st.task);
    st.task = 0;
  }
}
