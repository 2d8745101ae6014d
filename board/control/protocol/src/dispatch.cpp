// The frame rules and the dispatcher callFunc.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "control_board.h"
#include "ctl_internal.h"
#include "systemlog.h"
#include "unit_paths.h"

uint8_t ctl_checksum(const uint8_t* frame, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i)
    if (i != 2) sum += frame[i];
  return static_cast<uint8_t>(sum);
}

bool ctl_frame_ok(const uint8_t* frame, size_t n) {
  return n >= CTL_HEADER_SIZE && frame[0] == CTL_SYNC && ctl_checksum(frame, n) == frame[2];
}

size_t ctl_build_frame(uint8_t id, const uint8_t* payload, size_t len, uint8_t* out) {
  out[0] = CTL_SYNC;
  out[1] = id;
  out[2] = 0;
  out[3] = static_cast<uint8_t>(len);
  if (len) memcpy(out + CTL_HEADER_SIZE, payload, len);
  out[2] = ctl_checksum(out, len + CTL_HEADER_SIZE);
  return len + CTL_HEADER_SIZE;
}

void ctl_status_reply(uint8_t status, uint8_t id, uint8_t* reply, int* reply_len, int* reply_id) {
  reply[0] = status;
  reply[1] = id;
  reply[2] = 0;
  *reply_len = 3;
  *reply_id = CTL_STATUS_ID;
}

std::mutex& ctl_cfg_lock() {
  static std::mutex mu;
  return mu;
}

void ctl_put_ip_text(uint8_t* p, const char* text) {
  if (!text || !*text) {
    memset(p, 0, 4);
    return;
  }
  const in_addr_t a = inet_addr(text);  // INADDR_NONE (255.255.255.255) when it does not parse
  memcpy(p, &a, 4);                     // network order: first octet first
}

// ---- board binding ---------------------------------------------------------

namespace {
std::atomic<const ctl_board_ops*> g_board{nullptr};

std::mutex g_guard_mu;
uint8_t g_guard[4] = {0x4C, 0x7D, 0x1B, 0x3C};
}  // namespace

void control_set_board_ops(const ctl_board_ops* ops) { g_board.store(ops); }
const ctl_board_ops* control_board() { return g_board.load(); }

void control_load_guard() {
  std::ifstream in(unit_path("/management/control_guard"));
  std::string text;
  if (!in.is_open() || !(in >> text)) return;
  if (text.size() != 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d guard setting ignored: not eight hexadecimal digits\n\r", __FUNCTION__, __LINE__);
    return;
  }
  std::lock_guard<std::mutex> lock(g_guard_mu);
  for (int i = 0; i < 4; ++i) g_guard[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
}

bool control_guard_ok(const uint8_t* payload) {
  std::lock_guard<std::mutex> lock(g_guard_mu);
  unsigned diff = 0;
  for (int i = 0; i < 4; ++i) diff |= static_cast<unsigned>(payload[i] ^ g_guard[i]);
  return diff == 0;
}

// ---- dispatcher ------------------------------------------------------------

namespace {
ctl_handler find_handler(uint8_t id) {
  int n = 0;
  const ctl_row* rows = ctl_rows(&n);
  for (int i = 0; i < n; ++i)
    if (rows[i].id == id) return rows[i].fn;
  return nullptr;
}

// Id 3: the 16-bit sub-id in payload bytes 0-1 selects the extended command.
void ext_command(ctl_ctx& c) {
  const uint16_t sub = ctl_u16(c.p);
  int n = 0;
  const ctl_ext_row* rows = ctl_ext_rows(&n);
  for (int i = 0; i < n; ++i)
    if (rows[i].sub == sub) {
      rows[i].fn(c);
      return;
    }
  c.fail();
}
}  // namespace

namespace {
int dispatch(const uint8_t* frame, int received, uint8_t* reply, int* reply_len, int* reply_id) {
  ctl_ctx c{frame[1], frame[3], frame + CTL_HEADER_SIZE, reply, reply_len, reply_id, received};
  memset(reply, 0, CTL_REPLY_ROOM);
  *reply_id = c.id;
  *reply_len = 1;
  systemlog_print(SYSTEMLOG_FULL_DEBUG, "Call Func ID(%d)", c.id);
  // Extended commands run under the same guard as the others.
  if (ctl_handler fn = c.id == QBRX_EXT_CMD ? ext_command : find_handler(c.id)) {
    try {
      fn(c);
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d command %d failed: %s\n\r", __FUNCTION__, __LINE__, c.id, e.what());
      c.fail();
    } catch (...) {
      c.fail();
    }
    return 0;
  }
  c.fail();  // not a command (yet)
  return 0;
}
}  // namespace

int callFunc(const uint8_t* frame, uint8_t* reply, int* reply_len, int* reply_id) {
  return dispatch(frame, CTL_PAYLOAD_MAX, reply, reply_len, reply_id);
}

int callFunc_received(const uint8_t* frame, size_t frame_bytes, uint8_t* reply, int* reply_len, int* reply_id) {
  const int received = frame_bytes > CTL_HEADER_SIZE ? static_cast<int>(frame_bytes) - CTL_HEADER_SIZE : 0;
  return dispatch(frame, received, reply, reply_len, reply_id);
}

// ---- small operations ------------------------------------------------------

std::atomic<uint32_t> m_qbrx_last_ip{0};

uint32_t get_last_ip() {
  const uint32_t a = m_qbrx_last_ip.load();
  const uint32_t o1 = a >> 24, o4 = a & 0xFF;
  if (o1 == 0 || o1 == 127 || o1 >= 224 || o4 == 0 || o4 == 255) return 0;
  return a;
}

char* hex_to_str(const uint8_t* data, int len, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  out[2 * (len > 0 ? len : 0)] = 0;
  return out;
}

int cli_ctl(const uint8_t* frame, int len) {
  if (len < CTL_HEADER_SIZE || !ctl_frame_ok(frame, static_cast<size_t>(len))) return -1;
  uint8_t req[CTL_HEADER_SIZE + CTL_PAYLOAD_MAX + 1] = {};
  memcpy(req, frame, static_cast<size_t>(len) < sizeof req ? static_cast<size_t>(len) : sizeof req);
  uint8_t reply[CTL_REPLY_ROOM];
  int rl = 0, rid = 0;
  return callFunc(req, reply, &rl, &rid);
}

int set_drova_api_cmd(const uint8_t* frame, uint8_t* out, int* out_len) {
  uint8_t req[CTL_HEADER_SIZE + CTL_PAYLOAD_MAX + 1] = {};
  memcpy(req, frame, CTL_HEADER_SIZE + static_cast<size_t>(frame[3]));
  uint8_t reply[CTL_REPLY_ROOM];
  int rl = 0, rid = 0;
  callFunc(req, reply, &rl, &rid);
  *out_len = static_cast<int>(ctl_build_frame(static_cast<uint8_t>(rid), reply, static_cast<size_t>(rl), out));
  return 0;
}
