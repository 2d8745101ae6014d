#include "dizez/discovery.h"

#include "dizez/config.h"
#include "dizez/network.h"
#include "dizez/utils.h"

#include "aux_utils.h"
#include "qbxr_cfg.h"
#include "network.h"
#include "socket_layer.h"
#include "systemlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dz {

namespace {

struct socket_interface_t {
  int s = -1;
  int index = 0;
  std::string name;
};

// What the record needs of one interface's settings, copied under the records lock.
struct iface_view {
  int mode = 0;
  std::string mask, gateway;
};

iface_view read_iface(int index) {
  iface_view v;
  qbxr_cfg* cfg = config();
  auto* r = cfg ? cfg->at<networking_interface>(SLOT_networking_interface + index) : nullptr;
  if (!r) return v;
  std::lock_guard<std::mutex> lk(records_mutex());
  v.mode = r->mode;
  v.mask = r->mask;
  v.gateway = r->gateway;
  return v;
}

int discovery_mode_setting() {
  qbxr_cfg* cfg = config();
  auto* m = cfg ? dynamic_cast<discovery_boards_mode_cfg*>(cfg->discovery_mode) : nullptr;
  return m ? m->mode : 1;
}

// Dotted text -> octets in dotted order: an empty text gives 0.0.0.0, a text
// that is no address 255.255.255.255.
void put_addr(uint8_t out[4], const std::string& text) {
  uint32_t a = 0;
  if (text.empty())
    a = 0;
  else if (!parse_ipv4(text, &a))
    a = 0xFFFFFFFFu;
  out[0] = (uint8_t)(a >> 24);
  out[1] = (uint8_t)(a >> 16);
  out[2] = (uint8_t)(a >> 8);
  out[3] = (uint8_t)a;
}

void put_text(char* field, size_t width, const char* text, size_t max) {
  std::memset(field, 0, width);
  size_t n = 0;
  while (n < max && n < width && text[n]) ++n;
  std::memcpy(field, text, n);
}

bool wait_readable(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

int bind_device(int s, const std::string& name) {
  return ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), (socklen_t)name.size() + 1);
}

// The identity socket listens on the loopback address only: its one sender
// is the board program on this unit.
int loopback_server(int port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace

struct discovery_t {
  dizez_board_info_t rec{};
  std::vector<socket_interface_t> sockets;
  uint32_t failures = 0;
  int discover_socket = -1;
  int identity_socket = -1;
};

void mac_check_text(const char* mac_text, char out[12]) {
  std::memset(out, 0, 12);
  const uint32_t c = crc32(0, mac_text, std::strlen(mac_text));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", c);
  std::memcpy(out, buf, std::strlen(buf));
}

discovery_t* discovery_open() {
  const int ds = Socket_UDPServer(DISCOVERY_REQUEST_PORT);
  if (ds <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d error create discover_socket\n\r", __FUNCTION__, __LINE__);
    return nullptr;
  }
  const int is = loopback_server(IDENTITY_PORT);
  if (is < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d error socket create error\n\r", __FUNCTION__, __LINE__);
    ::close(ds);
    return nullptr;
  }
  auto* d = new discovery_t;
  d->discover_socket = ds;
  d->identity_socket = is;
  dizez_board_info_t& r = d->rec;
  r.magic = DISCOVERY_MAGIC;
  r.kind = DISCOVERY_KIND;
  r.version = SOFTWARE_VERSION;
  put_text(r.cpu, sizeof r.cpu, DISCOVERY_CPU, sizeof r.cpu);
  put_text(r.short_app, sizeof r.short_app, "XQBRX", sizeof r.short_app);
  put_text(r.app, sizeof r.app, "QBRX", sizeof r.app);
  put_text(r.board, sizeof r.board, DISCOVERY_CPU, sizeof r.board);
  char mac[32] = {};
  Socket_GetMacAddr("eth0", mac);
  mac_check_text(mac, r.mac_check);
  return d;
}

namespace {

void add_interfaces(std::vector<socket_interface_t>& list) {
  for (int index; pop_enabled_interface(&index);) {
    socket_interface_t e;
    e.index = index;
    e.name = get_interface_string(index);
    e.s = Socket_UDPSocket();
    if (e.s > 0) bind_device(e.s, e.name);
    if (e.s <= 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d socket udp failed\n", __FUNCTION__, __LINE__);
      continue;
    }
    Socket_SetBrodcast(e.s);
    list.push_back(e);
  }
}

void add_bridge(std::vector<socket_interface_t>& list) {
  socket_interface_t e;
  e.index = 0;
  e.name = "br0";
  e.s = Socket_UDPSocket();
  if (e.s <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d socket udp failed\n", __FUNCTION__, __LINE__);
    return;
  }
  bind_device(e.s, e.name);
  Socket_SetBrodcast(e.s);
  list.push_back(e);
}

int send_discovery_msg(std::vector<socket_interface_t>& list, dizez_board_info_t& rec, uint32_t& failures) {
  int sent_records = 0;
  for (auto& e : list) {
    if (e.name.empty() || !Socket_isInterfaceUp(e.name.c_str())) continue;
    const iface_view v = read_iface(e.index >= 0 && e.index < NET_IF_COUNT ? e.index : 0);
    rec.mode = (uint8_t)(v.mode & 0x7F);
    put_addr(rec.mask, v.mask);
    put_addr(rec.gateway, v.gateway);
    char mac[32] = {};
    Socket_GetMacAddr(e.name.c_str(), mac);
    mac_check_text(mac, rec.mac_check);
    bind_device(e.s, e.name);
    const int n = Socket_SendTo(e.s, &rec, (int)sizeof rec, 0xFFFFFFFFu, DISCOVERY_RECORD_PORT);
    if (n == (int)sizeof rec) {
      failures = 0;
      ++sent_records;
    } else {
      if (failures < DISCOVERY_FAIL_LOG_MAX)
        systemlog_print(SYSTEMLOG_ERROR,
                        "%s.%d send udp failed ret(%d) != %d socket(%d) Interface(%s) gw(%s) \n", __FUNCTION__,
                        __LINE__, n, (int)sizeof rec, e.s, e.name.c_str(), v.gateway.c_str());
      ++failures;
    }
  }
  return sent_records;
}

}  // namespace

int discovery_turn(discovery_t* d, bool (*watch)()) {
  if (!d) return 0;
  dizez_board_info_t& r = d->rec;
  bool announce = discovery_mode_setting() != 0;
  if (!announce && wait_readable(d->discover_socket, DISCOVERY_WAIT_MS)) {
    std::vector<char> buf(DISCOVERY_REQUEST_MAX + 1, 0);
    const ssize_t n = ::recv(d->discover_socket, buf.data(), DISCOVERY_REQUEST_MAX, 0);
    if (n > 0) {
      buf[(size_t)n] = 0;
      announce = std::strstr(buf.data(), "discover") != nullptr;
    }
  }
  r.magic = DISCOVERY_MAGIC;
  r.one = DISCOVERY_ONE;

  const bool board_up = watch ? watch() : true;
  if (!board_up) put_text(r.short_app, sizeof r.short_app, "No App", sizeof r.short_app);

  if (wait_readable(d->identity_socket, DISCOVERY_WAIT_MS)) {
    // Cleared before each read: a short datagram gives empty names, never
    // the bytes of an earlier one.
    board_identity_t id;
    std::memset(&id, 0, sizeof id);
    const ssize_t n = ::recv(d->identity_socket, &id, sizeof id, 0);
    if (n < 4 || id.magic != DISCOVERY_MAGIC) return 0;
    put_text(r.board, sizeof r.board, id.board, sizeof id.board);
    put_text(r.app, sizeof r.app, id.app, sizeof id.app);
    put_text(r.short_app, sizeof r.short_app, id.app, sizeof r.short_app);
  }

  std::memset(r.update, 0, sizeof r.update);
  if (get_update_state()) put_text(r.update, sizeof r.update, "update", sizeof r.update);

  const int mode0 = read_iface(0).mode;
  if (mode0 < NET_MODE_BRIDGE || is_nfs())
    add_interfaces(d->sockets);
  else if (d->sockets.empty())
    add_bridge(d->sockets);

  return announce ? send_discovery_msg(d->sockets, r, d->failures) : 0;
}

void discovery_wake(discovery_t* d) {
  if (!d) return;
  if (d->discover_socket >= 0) ::shutdown(d->discover_socket, SHUT_RD);
  if (d->identity_socket >= 0) ::shutdown(d->identity_socket, SHUT_RD);
}

void discovery_close(discovery_t* d) {
  if (!d) return;
  for (auto& e : d->sockets)
    if (e.s > 0) ::close(e.s);
  if (d->identity_socket >= 0) ::close(d->identity_socket);
  if (d->discover_socket > 0) ::close(d->discover_socket);
  delete d;
}

dizez_board_info_t discovery_record(const discovery_t* d) { return d ? d->rec : dizez_board_info_t{}; }

}  // namespace dz
