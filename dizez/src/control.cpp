#include "dizez/control.h"

#include "dizez/config.h"
#include "dizez/hooks.h"
#include "dizez/mac.h"
#include "dizez/mac_store.h"
#include "dizez/network.h"
#include "dizez/supervisor.h"
#include "dizez/update.h"
#include "dizez/utils.h"

#include "cmd_runner.h"
#include "network.h"
#include "oslite.h"
#include "qbxr_cfg.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_paths.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace dz {

namespace {

bool act_board_running() { return proc_running(unit_path(BOARD_PROGRAM)); }
void act_mac_update(const char* text, int index) { mac_update(text, index); }
// "sync", then "reboot", both through the command runner (only recorded in a dry run).
void act_reboot() {
  OS_MSleep(100);
  cmdr_shell("sync");
  std::printf("%s.%d ********* Reboot *********\n\r", __FUNCTION__, __LINE__);
  std::fflush(stdout);
  OS_MSleep(200);
  cmdr_shell("reboot");
}

const ctl_actions_t k_default_actions = {
    .board_running = act_board_running,
    .factory_default = set_factory_default,
    .mac_update = act_mac_update,
    .update_interface = update_network_interface,
    .reboot = act_reboot,
    .update_version = update_version,
};

uint32_t addr_at(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

std::string mac_text_at(const uint8_t* p) { return mac_store::format(p); }

bool valid_mode(int mode) { return (mode & 0x7F) <= 2 && (mode & ~0xFF) == 0; }

networking_interface* record(int index) {
  qbxr_cfg* cfg = config();
  return cfg ? cfg->at<networking_interface>(SLOT_networking_interface + index) : nullptr;
}

// Stores a valid MAC text in the record and applies it.
void take_mac(const ctl_actions_t& acts, const uint8_t* octets, int index) {
  const std::string text = mac_text_at(octets);
  if (!mac_store::text_is_valid(text)) return;
  if (auto* r = record(index)) {
    std::lock_guard<std::mutex> lk(records_mutex());
    r->mac = text;
  }
  acts.mac_update(text.c_str(), index);
}

// Static addressing: the valid ones of address, netmask and gateway become the record's texts.
void take_addresses(networking_interface* r, const uint8_t* a, const uint8_t* m, const uint8_t* g) {
  if (is_valid_ip_i(addr_at(a))) r->ip = ipv4_text(addr_at(a));
  if (is_valid_mask_i(addr_at(m))) r->mask = ipv4_text(addr_at(m));
  if (is_valid_ip_i(addr_at(g))) r->gateway = ipv4_text(addr_at(g));
}

int status(uint8_t* reply, uint8_t st, uint8_t id) {
  reply[0] = st;
  reply[1] = id;
  reply[2] = 0;
  return 3;
}

}  // namespace

const ctl_actions_t& ctl_default_actions() { return k_default_actions; }

bool ctl_guard_ok(const uint8_t* payload) {
  uint8_t guard[4];
  std::memcpy(guard, CTL_GUARD_DEFAULT, sizeof guard);
  std::ifstream in(unit_path(CTL_GUARD_SETTING));
  std::string text;
  if (in >> text) {
    if (text.size() == 8 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      for (int i = 0; i < 4; ++i) guard[i] = (uint8_t)std::stoul(text.substr(2 * (size_t)i, 2), nullptr, 16);
    } else {
      systemlog_print(SYSTEMLOG_WARNING, "%s.%d guard setting ignored: not eight hexadecimal digits\n\r",
                      __FUNCTION__, __LINE__);
    }
  }
  unsigned diff = 0;
  for (int i = 0; i < 4; ++i) diff |= (unsigned)(payload[i] ^ guard[i]);
  return diff == 0;
}

int wrong_msg(const uint8_t* frame, int length) {
  if (!frame || length < CTL_HEADER || frame[0] != CTL_SYNC) return 1;
  if (length < CTL_HEADER + frame[3]) return 1;
  uint8_t sum = 0;
  for (int i = 0; i < length; ++i)
    if (i != 2) sum = (uint8_t)(sum + frame[i]);
  return sum != frame[2];
}

int ctl_frame(uint8_t id, const uint8_t* payload, int n, uint8_t* out) {
  out[0] = CTL_SYNC;
  out[1] = id;
  out[3] = (uint8_t)n;
  if (n > 0) std::memcpy(out + CTL_HEADER, payload, (size_t)n);
  uint8_t sum = 0;
  for (int i = 0; i < CTL_HEADER + n; ++i)
    if (i != 2) sum = (uint8_t)(sum + out[i]);
  out[2] = sum;
  return CTL_HEADER + n;
}

int callFunc(const uint8_t* frame, int length, const ctl_actions_t& acts, uint8_t* reply) {
  (void)length;
  const uint8_t id = frame[1];
  const int L = frame[3];
  const uint8_t* p = frame + CTL_HEADER;
  switch (id) {
    case CTL_FACTORY_DEFAULT: {
      if (L < CTL_LEN_FACTORY_DEFAULT) return status(reply, CTL_REFUSED, id);
      if (acts.board_running()) {
        std::memcpy(reply, p, CTL_LEN_FACTORY_DEFAULT);
        return CTL_LEN_FACTORY_DEFAULT;
      }
      if (!ctl_guard_ok(p)) {
        systemlog_print(SYSTEMLOG_WARNING, "%s.%d factory default without its guard refused\n", __FUNCTION__,
                        __LINE__);
        return status(reply, CTL_REFUSED, id);
      }
      acts.factory_default();
      return status(reply, CTL_REFUSED, id);
    }
    case CTL_SET_MAC: {
      if (L < CTL_LEN_SET_MAC || p[0] > CTL_MAC_INDEX_MAX) return status(reply, CTL_REFUSED, id);
      take_mac(acts, p + 1, p[0]);
      return status(reply, CTL_REFUSED, id);
    }
    case CTL_SET_ADDRESS: {
      if (L < CTL_LEN_ADDRESS_SHORT) return status(reply, CTL_REFUSED, id);
      const bool long_form = L >= CTL_LEN_ADDRESS_LONG;
      const uint8_t* a = long_form ? p + 6 : p + 1;
      int index = long_form ? p[19] : p[13];
      if (index != 0 && index != 1 && index != 3) index = 0;
      if (long_form) take_mac(acts, p, index);
      if (auto* r = record(index)) {
        std::lock_guard<std::mutex> lk(records_mutex());
        if (!valid_mode(r->mode)) r->mode = NET_MODE_STATIC;
        if ((r->mode & 0x7F) == NET_MODE_STATIC) take_addresses(r, a, a + 4, a + 8);
      }
      acts.update_interface(index);
      return status(reply, CTL_DONE, id);
    }
    case CTL_UPDATE_QUERY: return status(reply, CTL_REFUSED, id);
    case CTL_REBOOT: {
      if (get_update_state()) return status(reply, CTL_REFUSED, id);
      acts.reboot();
      return -1;
    }
    case CTL_UPDATE: {
      if (get_update_state()) return status(reply, CTL_REFUSED, id);
      set_update_state(1);
      const int r = acts.update_version();
      if (r != 0) set_update_state(0);  // nothing runs on: the next request may try again
      return status(reply, r == 0 ? CTL_DONE : CTL_REFUSED, id);
    }
    case QBRX_SET_NETWORKING_MODE_DIZEZ: {
      if (L < CTL_LEN_NETWORKING_MODE) return status(reply, CTL_REFUSED, id);
      take_mac(acts, p, 0);
      if (auto* r = record(0)) {
        std::lock_guard<std::mutex> lk(records_mutex());
        r->mode = p[6];
        if ((r->mode & 0x7F) == NET_MODE_STATIC) take_addresses(r, p + 7, p + 11, p + 15);
      }
      acts.update_interface(0);
      std::memcpy(reply, p, (size_t)L);
      return L;
    }
    case CTL_UPDATE_STATE:
      reply[0] = get_update_state() ? 1 : 0;
      return 1;
    default: return status(reply, CTL_REFUSED, id);
  }
}

int set_factory_default() {
  const std::string list = unit_path("/management/cfg.txt");
  std::ifstream in(list);
  if (!in) {
    std::printf("%s.%d %s is not exist", __FUNCTION__, __LINE__, "/management/cfg.txt");
    systemlog_print(0, "%s.%d %s is not exist", __FUNCTION__, __LINE__, "/management/cfg.txt");
    return -1;
  }
  std::string name;
  std::getline(in, name);
  while (!name.empty() && (name.back() == '\r' || name.back() == '\n' || name.back() == ' ')) name.pop_back();
  // Only one of the four main configuration files, as one file.
  bool known = false;
  for (int i = 1; i <= 4; ++i) known |= name == "/management/qbrx_" + std::to_string(i) + ".cfg";
  if (!known) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cfg.txt names no main configuration file, nothing removed\n",
                    __FUNCTION__, __LINE__);
    return -1;
  }
  const int r = ::unlink(unit_path(name).c_str());
  cmdr_shell("sync");
  systemlog_print(2, "%s.%d delete: %s ", __FUNCTION__, __LINE__, "/management/cfg.txt");
  return r == 0 ? 0 : -1;
}

// ---- servers ----

enum ctl_kind { CTL_KIND_DIRECT, CTL_KIND_OWN, CTL_KIND_BROADCAST };

bool wrong_msg_counter::note(uint32_t now_ms) {
  if (open && now_ms - since_ms < CTL_WRONG_MSG_LOG_MS) {
    ++held;
    return false;
  }
  open = true;
  since_ms = now_ms;
  held = 0;
  return true;
}

uint32_t wrong_msg_counter::due(uint32_t now_ms) {
  if (!open || now_ms - since_ms < CTL_WRONG_MSG_LOG_MS) return 0;
  open = false;
  const uint32_t n = held;
  held = 0;
  return n;
}

struct ctl_server_t {
  int reply_port = CTL_REPLY_PORT;
  int s = -1;
  uint32_t peer_addr = 0;
  uint16_t peer_port = 0;
  std::atomic<int> stop{0};
  OS_TASK task = 0;
  ctl_kind kind = CTL_KIND_DIRECT;
  wrong_msg_counter wrong;
};

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001u;

int send_reply(ctl_server_t* st, uint8_t id, const uint8_t* payload, int n) {
  if (n > CTL_MAX_REPLY) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ************************************* error tx size(%d)  resp_size(%d)\n\r",
                    __FUNCTION__, __LINE__, n, CTL_MAX_REPLY);
    return 0;
  }
  uint8_t out[CTL_HEADER + CTL_MAX_REPLY];
  const int len = ctl_frame(id, payload, n, out);
  uint32_t to = st->peer_addr;
  int port = st->peer_port;
  if (st->kind != CTL_KIND_OWN) {  // send_msg: port 3100, never to 127.0.0.1
    if (to == LOOPBACK) return 0;
    port = st->reply_port;
  }
  const int sent = Socket_SendTo(st->s, out, len, to, port);
  if (sent != len)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  error tx fail size(%d) != (%d)\n\r", __FUNCTION__, __LINE__, sent, len);
  return sent;
}

bool addressed_to_me(const uint8_t* d) {
  const uint32_t target = (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24;
  for (const auto& a : Socket_GetMyAddrList())
    if (std::strcmp(a.name, "lo") != 0 && a.addr == target) return true;
  return false;
}

void* control_task(void* arg) {
  auto* st = static_cast<ctl_server_t*>(arg);
  name_this_thread("ctl_task");
  while (!st->stop) {
    try {
      pollfd p{st->s, POLLIN, 0};
      const int ready = ::poll(&p, 1, CTL_WAIT_MS);
      if (const uint32_t held = st->wrong.due(OS_GetKHClock()))
        systemlog_print(SYSTEMLOG_WARNING, "%s.%d wrong msg: %u more in %u s\n", __FUNCTION__, __LINE__, held,
                        CTL_WRONG_MSG_LOG_MS / 1000);
      if (ready <= 0) continue;
      uint8_t buf[CTL_MAX_DATAGRAM];
      uint32_t addr = 0;
      int port = 0;
      const int n = Socket_ReceiveFrom(st->s, buf, sizeof buf, &addr, &port);
      if (n <= 0) continue;
      st->peer_addr = addr;
      st->peer_port = (uint16_t)port;
      const uint8_t* frame = buf;
      int len = n;
      if (st->kind == CTL_KIND_BROADCAST) {
        if (n < CTL_PREFIX || !addressed_to_me(buf)) continue;
        frame = buf + CTL_PREFIX;
        len = n - CTL_PREFIX;
      }
      if (wrong_msg(frame, len)) {
        if (st->wrong.note(OS_GetKHClock())) systemlog_print(SYSTEMLOG_WARNING, "%s.%d wrong msg\n", __FUNCTION__, __LINE__);
        continue;
      }
      uint8_t reply[CTL_MAX_REPLY];
      const int rn = callFunc(frame, len, ctl_default_actions(), reply);
      if (rn >= 0) send_reply(st, frame[1], reply, rn);
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s\n\r", __FUNCTION__, __LINE__, e.what());
    }
  }
  return nullptr;
}

ctl_server_t* init_server(int port, ctl_kind kind, const char* fn) {
  const int s = Socket_UDPServer(port);
  if (s <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d rx socket is Null\n", fn, __LINE__);
    return nullptr;
  }
  auto* st = new ctl_server_t;
  st->s = s;
  st->kind = kind;
  st->task = OS_TaskCreate(4096, "ctl_task", control_task, 1, st);
  if (!st->task) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d wait signal failed\n", fn, __LINE__);
    ::close(s);
    delete st;
    return nullptr;
  }
  return st;
}

void term_server(ctl_server_t* st) {
  if (!st) return;
  st->stop = 1;
  // Shutting the receiving side ends the task's wait at once (it reads as
  // ended, and the task sees the flag).
  ::shutdown(st->s, SHUT_RD);
  OS_TaskDelete(st->task);
  ::close(st->s);
  delete st;
}

}  // namespace

ctl_server_t* init_control_remote() { return init_server(CTL_PORT_DIRECT, CTL_KIND_DIRECT, __FUNCTION__); }
void term_control_remote(ctl_server_t* s) { term_server(s); }
ctl_server_t* init_control_remote2() { return init_server(CTL_PORT_OWN, CTL_KIND_OWN, __FUNCTION__); }
void term_control_remote2(ctl_server_t* s) { term_server(s); }
ctl_server_t* init_control_remote_broadcast() {
  return init_server(CTL_PORT_BROADCAST, CTL_KIND_BROADCAST, __FUNCTION__);
}
void term_control_remote_broadcast(ctl_server_t* s) { term_server(s); }

}  // namespace dz

namespace dz {
namespace {
ctl_server_t* g_ctl[3] = {};
}
void control_servers_start() {
  if (!g_ctl[0]) g_ctl[0] = init_control_remote();
  if (!g_ctl[1]) g_ctl[1] = init_control_remote2();
  if (!g_ctl[2]) g_ctl[2] = init_control_remote_broadcast();
}
void control_servers_stop() {
  term_control_remote(g_ctl[0]);
  term_control_remote2(g_ctl[1]);
  term_control_remote_broadcast(g_ctl[2]);
  for (auto& s : g_ctl) s = nullptr;
}
}  // namespace dz
