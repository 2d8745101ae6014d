// System, network, serial and time commands.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_id.h"
#include "cfg_records.h"
#include "cfg_side_records.h"
#include "cmd_runner.h"
#include "control_board.h"
#include "ctl_internal.h"
#include "ctl_commands.h"
#include "media_binding.h"
#include "minor_services.h"
#include "net_utils.h"
#include "qbxr_cfg.h"
#include "qbrx_imp.h"
#include "sys_info.h"
#include "uart.h"
#include "systemlog.h"
#include "web_login_seam.h"

namespace {

// Handlers for the system, logging, web login, network, serial, time and application commands of
// the control protocol. A handler takes its arguments from the payload c.p at fixed byte offsets
// and finishes in one of three ways: c.ok(), c.fail(), or c.data(n) after placing n reply bytes in
// c.out. Settings live in records of ex_qbrx_cfg, reached by slot number through rec and saved
// with Write(), with ctl_cfg_lock() guarding the record updates. Hardware actions go through the
// table from control_board(), which may be null and is tested before use. Set and get commands for
// the same record mirror each other's byte layout, so an offset changed in one must change in the
// other.
template <class T>
T* rec(int slot) {
  // Null comes back while no configuration object exists, so callers test the result before
  // touching a field.
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

// Serial speed codes of the control ports and of the bridges.
const int* const kSpeedA = UART_SPEED_TABLE_A;
// The position in this table is the code sent on the wire, so entries must keep their order: code
// 4 means 38400 and code 6 means 115200. cmd_set_uart_bridge accepts codes up to 15 and
// cmd_get_uart_bridge searches 16 entries, so both limits follow the table's length.
const int kSpeedB[] = {2400,   4800,    9600,    19200,   38400,   57600,   115200,  230400,
                       921600, 1000000, 1152000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Turns a stored baud rate back into its wire code by linear search; n must not exceed the table's
// length. With kSpeedB, 115200 gives 6, and a rate that is not listed gives the caller's fallback.
int speed_code(const int* table, int n, int speed, int otherwise) {
  for (int i = 0; i < n; ++i)
    if (table[i] == speed) return i;
  return otherwise;
}

// Indexed by log class number, so the order must match the SYSTEMLOG_ numbering. If
// SYSTEMLOG_COUNT grows without a new name here, the missing entries become null pointers, which
// cmd_get_log_class_name would pass on as text.
const char* const kLogClassNames[SYSTEMLOG_COUNT] = {
    "SYSTEMLOG_ERROR",          "SYSTEMLOG_WARNING",     "SYSTEMLOG_INFO",          "SYSTEMLOG_LOWLEVEL_INFO",
    "SYSTEMLOG_LOWLEVEL_DEBUG", "SYSTEMLOG_FULL_DEBUG",  "SYSTEMLOG_MH_DYNAMIC_ENCODING",
    "SYSTEMLOG_MH_SNR",         "SYSTEMLOG_MH_QUALITY",  "SYSTEMLOG_DEBUG",         "SYSTEMLOG_RTSP_LOG",
    "SYSTEMLOG_MH_UDP_BRIDGE",  "SYSTEMLOG_MH_INFO",     "SYSTEMLOG_MH_TEMERATURE", "SYSTEMLOG_QMRB_INFO",
    "SYSTEMLOG_QUAD_DVR_ERROR", "SYSTEMLOG_QUAD_DVR_INFO", "SYSTEMLOG_QUAD_DVR_DEBUG", "SYSTEMLOG_QUAD_DVR_STATUS",
    "SYSTEMLOG_TRVX_ERROR",     "SYSTEMLOG_TRVX_INFO",   "SYSTEMLOG_MERID_ERROR",   "SYSTEMLOG_MERID_INFO",
    "SYSTEMLOG_MERID_DEBUG"};

std::string dotted(uint32_t host) {
  char t[16];
  return ipv4_to_text(host, t);
}

}  // namespace

// ---- power, reboot, factory default, date, version, configuration file -----

void cmd_power_off(ctl_ctx& c) {
  // The guard check on the payload comes first, so a request that does not pass it never reaches
  // the board; reboot and factory default follow the same pattern.
  const ctl_board_ops* b = control_board();
  if (!control_guard_ok(c.p) || !b) return c.fail();
  b->power_off();
  c.ok();
}

void cmd_reboot(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!control_guard_ok(c.p) || !b) return c.fail();
  fprintf(stderr, "%s.%d Call Reboot\n\r", __FUNCTION__, __LINE__);
  b->reboot_system();
  c.ok();
}

void cmd_factory_default(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!control_guard_ok(c.p) || !b) return c.fail();
  // Only -1 counts as failure; any other return value is answered as success.
  if (b->set_factory_default() == -1) return c.fail();
  c.ok();
}

void cmd_set_date_time(ctl_ctx& c) {
  const int h = c.p[0], mi = c.p[1], s = c.p[2], d = c.p[3], mo = c.p[4], y = c.p[5];
  // The fields are unsigned bytes, so hours, minutes, seconds and year need only an upper limit,
  // while day and month also exclude 0. The day limit is 31 for every month.
  if (h > 23 || mi > 59 || s > 59 || d < 1 || d > 31 || mo < 1 || mo > 12 || y > 99) return c.fail();
  char when[32];
  // The year byte counts from 2000: the payload 14, 30, 5, 9, 7, 24 becomes "2024.07.09-14:30:05".
  snprintf(when, sizeof when, "20%02d.%02d.%02d-%02d:%02d:%02d", y, mo, d, h, mi, s);
  if (cmdr_run({"date", "-s", when}, {CMDR_QUIET}) != 0) return c.fail();
  // The system clock must be set first because hwclock -w copies it to the hardware clock. If this
  // step fails, the command reports failure although the system clock has already changed.
  if (cmdr_run({"hwclock", "-w"}, {CMDR_QUIET}) != 0) return c.fail();
  c.ok();
}

void cmd_get_date_time(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!b) return c.fail();
  // The board writes its six bytes straight into the reply buffer, so their order is decided there
  // and not in this handler.
  b->get_time_and_date(c.out);
  c.data(6);
}

void cmd_get_version(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  int v = 0;
  if (!b) return c.fail();
  b->get_version(&v);
  ctl_put32(c.out, static_cast<uint32_t>(v));
  c.data(4);
}

void cmd_select_cfg_file(ctl_ctx& c) {
  if (!ex_qbrx_cfg || c.p[0] > 3) return c.fail();
  // Choosing the file, setting up and reading it back form one step under the lock, so code that
  // takes the same lock cannot see the new index paired with the old contents. The index must be
  // set before the two calls that follow it.
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  ex_qbrx_cfg->file_index = c.p[0];
  ex_qbrx_cfg->setup_cfg();
  ex_qbrx_cfg->read_cfg();
  c.ok();
}

void cmd_get_cfg_file(ctl_ctx& c) {
  if (!ex_qbrx_cfg) return c.fail();
  c.out[0] = static_cast<uint8_t>(ex_qbrx_cfg->file_index);
  c.data(1);
}

void cmd_get_cfg_crc(ctl_ctx& c) {
  if (!ex_qbrx_cfg) return c.fail();
  // The checksum is read as a signed 32-bit number and its magnitude is sent: 0xFFFFFFFF is -1 and
  // goes out as 1. The 64-bit variable matters for 0x80000000, whose negation does not fit in 32
  // bits.
  const int64_t v = static_cast<int32_t>(ex_qbrx_cfg->file_crc);
  ctl_put32(c.out, static_cast<uint32_t>(v < 0 ? -v : v));
  c.data(4);
}

// ---- logging ----------------------------------------------------------------

void cmd_set_log_params(ctl_ctx& c) {
  // Payload layout: mask in bytes 0 to 3, send flag in 4, destination address in 5 to 8, port in 9
  // and 10. cmd_get_log_params answers with the same 11 bytes.
  auto* lp = rec<log_params>(SLOT_log_params);
  if (!lp) return c.fail();
  const int32_t mask = ctl_i32(c.p);
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    lp->log_bits = static_cast<uint32_t>(mask);
    lp->send_log_flag = c.p[4];
    lp->dest_ip = dotted(ctl_ip(c.p + 5));
    lp->dest_port = ctl_u16(c.p + 9);
    lp->Write();
  }
  // The stored record alone does not change what is being logged now, so the mask is also handed
  // to the running logger and, when present, the media library. Both calls come after the lock has
  // been released.
  systemlog_set_mask(static_cast<uint32_t>(mask));
  if (const vexaapi_t* api = board_services_media())
    if (api->SetSystemMask) api->SetSystemMask(static_cast<unsigned>(mask));
  c.ok();
}

void cmd_get_log_params(ctl_ctx& c) {
  auto* lp = rec<log_params>(SLOT_log_params);
  if (!lp) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  ctl_put32(c.out, static_cast<uint32_t>(lp->log_bits));
  c.out[4] = static_cast<uint8_t>(lp->send_log_flag);
  ctl_put_ip_text(c.out + 5, lp->dest_ip.c_str());
  ctl_put16(c.out + 9, static_cast<uint32_t>(lp->dest_port));
  c.data(11);
}

void cmd_delete_logs(ctl_ctx& c) {
  systemlog_delete();
  c.ok();
}

void cmd_get_log_class_name(ctl_ctx& c) {
  const int i = c.p[0];
  // The index is an unsigned byte, so this upper limit is enough to keep the table access in
  // range.
  if (i >= SYSTEMLOG_COUNT) return c.fail();
  c.out[0] = static_cast<uint8_t>(i);
  // The longest name, SYSTEMLOG_MH_DYNAMIC_ENCODING, has exactly 29 characters; a longer one needs
  // a larger limit here and a longer reply.
  ctl_put_text(c.out + 1, kLogClassNames[i], 29);
  c.data(31);
}

// ---- web login ----------------------------------------------------------------

namespace {
// "user\0password\0" from the payload; false when the two texts do not both end
// inside the payload.
bool user_and_password(const uint8_t* p, std::string& user, std::string& password) {
  const char* t = reinterpret_cast<const char*>(p);
  // strnlen stops at the payload's end, so a missing terminator is noticed without reading past
  // it. For "ab\0cd\0", u is 2, the password starts at offset 3 and w is 2; its terminator at
  // offset 5 must still lie below CTL_PAYLOAD_MAX.
  const size_t u = strnlen(t, CTL_PAYLOAD_MAX);
  if (u >= CTL_PAYLOAD_MAX) return false;
  const size_t w = strnlen(t + u + 1, CTL_PAYLOAD_MAX - u - 1);
  if (u + 1 + w >= CTL_PAYLOAD_MAX) return false;
  user.assign(t, u);
  password.assign(t + u + 1, w);
  return true;
}
}  // namespace

void cmd_set_web_login_enable(ctl_ctx& c) {
  // Any nonzero byte means enable, and only a return value of 1 counts as success.
  if (web_login_set_enable(c.p[0] != 0) != 1) return c.fail();
  c.ok();
}

void cmd_get_web_login_enable(ctl_ctx& c) {
  c.out[0] = static_cast<uint8_t>(web_login_get_enable());
  c.data(1);
}

void cmd_set_web_password(ctl_ctx& c) {
  std::string user, password;
  // The result travels as a data byte and not as a failure status. If the payload cannot be split,
  // r keeps -1 and the client reads 255; cmd_check_web_login does the same.
  int r = -1;
  if (user_and_password(c.p, user, password)) r = web_login_set_password(user, password);
  password.assign(password.size(), '\0');
  c.out[0] = static_cast<uint8_t>(r);
  c.data(1);
}

void cmd_check_web_login(ctl_ctx& c) {
  std::string user, password;
  int r = -1;
  if (user_and_password(c.p, user, password)) r = web_login_check(user, password);
  password.assign(password.size(), '\0');
  c.out[0] = static_cast<uint8_t>(r);
  c.data(1);
}

// ---- network interfaces -------------------------------------------------------

void cmd_set_net_interface(ctl_ctx& c) {
  const int i = c.p[0];
  if (!is_valid_net_interface(i)) return c.fail();
  auto* n = rec<networking_interface>(SLOT_networking_interface + i);
  if (!n) return c.fail();
  int type = c.p[1], enabled = c.p[2], mode = c.p[3];
  // From here on, bad values are replaced and not refused: an unknown type becomes 0, an unknown
  // mode becomes 1, and bad addresses take the defaults of interface i. Only a bad interface
  // number or a missing record fails the command.
  if (!is_valid_net_type(type)) type = 0;
  // Interface 0 stays enabled whatever the client asks for.
  if (i == 0) enabled = 1;
  if (!is_valid_net_mode(mode)) mode = 1;
  // Bytes 16 to 19 are skipped because that is where cmd_get_net_interface reports the subnet,
  // which is derived below and not accepted from the client.
  uint32_t a = ctl_ip(c.p + 4), m = ctl_ip(c.p + 8), g = ctl_ip(c.p + 12), s = ctl_ip(c.p + 20), e = ctl_ip(c.p + 24);
  if (!is_valid_ip_i(a)) a = get_default_ip_i(i);
  if (!is_valid_mask_i(m)) m = get_default_mask_i(i);
  if (!is_valid_ip_i(g)) g = get_default_gw_i(i);
  if (!is_valid_ip_i(s)) s = get_default_ip_i(i);
  if (!is_valid_ip_i(e)) e = get_default_ip_i(i);
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  n->type = type;
  n->is_enabled = enabled;
  n->mode = mode;
  n->ip = dotted(a);
  n->mask = dotted(m);
  n->gateway = dotted(g);
  n->subnet = dotted(a & m);
  n->range_min = dotted(s);
  n->range_max = dotted(e);
  n->Write();
  c.ok();
}

void cmd_get_net_interface(ctl_ctx& c) {
  const int i = c.p[0];
  // The slot is computed from a client byte, so the limit must be tested before rec is called; the
  // serial and data source handlers do this too.
  auto* n = i <= 4 ? rec<networking_interface>(SLOT_networking_interface + i) : nullptr;
  if (!n) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  c.out[0] = static_cast<uint8_t>(i);
  c.out[1] = static_cast<uint8_t>(n->type);
  c.out[2] = static_cast<uint8_t>(n->is_enabled);
  c.out[3] = static_cast<uint8_t>(n->mode);
  ctl_put_ip_text(c.out + 4, n->ip.c_str());
  ctl_put_ip_text(c.out + 8, n->mask.c_str());
  ctl_put_ip_text(c.out + 12, n->gateway.c_str());
  ctl_put_ip_text(c.out + 16, n->subnet.c_str());
  ctl_put_ip_text(c.out + 20, n->range_min.c_str());
  ctl_put_ip_text(c.out + 24, n->range_max.c_str());
  c.data(28);
}

void cmd_get_interface_address(ctl_ctx& c) {
  const int i = c.p[0];
  if (i > 4) return c.fail();
  c.out[0] = static_cast<uint8_t>(i);
  // These values come from the live interface and not from its configuration record. The presence
  // flag, the MAC at 2 and the address at 8 are filled in only when the interface exists, while
  // the reply is 12 bytes either way.
  if (is_net_interface_exist(i) == 1) {
    char mac[64] = {}, ip[64] = {};
    get_mac_interface(i, mac);
    get_ip_interface(i, ip);
    c.out[1] = 1;
    str2mac(mac, c.out + 2);
    ctl_put_ip_text(c.out + 8, ip);
  }
  c.data(12);
}

namespace {
// The MAC text of six payload bytes becomes interface i's in-memory MAC text when valid.
void set_mac_text(int i, const uint8_t* m) {
  char text[24];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  if (!is_valid_mac(text)) return;
  if (auto* n = rec<networking_interface>(SLOT_networking_interface + i)) {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    n->mac = text;
  }
}

// Shared by 247 and 252: the static-address part of interface i from payload offset s.
void set_static_address(int i, const uint8_t* p) {
  // Takes the lock itself, like set_mac_text, so the two are called one after the other and never
  // nested. p points at twelve bytes: address, mask and gateway. An invalid one leaves its stored
  // value alone, unlike cmd_set_net_interface, which falls back to defaults.
  auto* n = rec<networking_interface>(SLOT_networking_interface + i);
  if (!n) return;
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  if (is_valid_net_mode(n->mode)) {
    // Bit 0x80 is ignored in the comparison, so modes 1 and 0x81 both accept the addresses. In any
    // other valid mode they are left unchanged.
    if ((n->mode & ~0x80) == 1) {
      const uint32_t a = ctl_ip(p), m = ctl_ip(p + 4), g = ctl_ip(p + 8);
      if (is_valid_ip_i(a)) n->ip = dotted(a);
      if (is_valid_mask_i(m)) n->mask = dotted(m);
      if (is_valid_ip_i(g)) n->gateway = dotted(g);
    }
  } else {
    // An invalid stored mode is first repaired to 1, the mode in which the addresses apply.
    n->mode = 1;
    const uint32_t a = ctl_ip(p), m = ctl_ip(p + 4), g = ctl_ip(p + 8);
    if (is_valid_ip_i(a)) n->ip = dotted(a);
    if (is_valid_mask_i(m)) n->mask = dotted(m);
    if (is_valid_ip_i(g)) n->gateway = dotted(g);
  }
  n->Write();
}
}  // namespace

void cmd_set_mac(ctl_ctx& c) {
  const int i = c.p[0];
  if (i <= 4) set_mac_text(i, c.p + 1);
  c.fail();  // the supervisor's clients read no success from it
}

void cmd_set_net_address_dizez(ctl_ctx& c) {
  int i;
  const uint8_t* addr;
  // The payload length selects the layout. Below 20 bytes there is no MAC: addresses start at 1
  // and the interface number is at 13. Otherwise the MAC fills 0 to 5, addresses start at 6 and
  // the interface number is at 19.
  if (c.len < 20) {
    i = c.p[13];
    addr = c.p + 1;
  } else {
    i = c.p[19];
    addr = c.p + 6;
  }
  // An unusable interface number falls back to interface 0 and does not stop the command.
  if (!is_valid_net_interface(i)) i = 0;
  // This must run before set_static_address, whose Write() then finds the new MAC already in the
  // same record.
  if (c.len >= 20) set_mac_text(i, c.p);
  set_static_address(i, addr);
  c.fail();
}

void cmd_set_networking_mode_dizez(ctl_ctx& c) {
  fprintf(stderr, "%s.%d  ##### QBRX QBRX_SET_NETWORKING_MODE_DIZEZ \n\r", __FUNCTION__, __LINE__);
  // Always interface 0: the MAC is in bytes 0 to 5, byte 6 is not used, and the addresses start at
  // 7. The failure status is the answer even when the settings were applied.
  set_mac_text(0, c.p);
  set_static_address(0, c.p + 7);
  c.fail();
}

// ---- serial ports, bridges and data sources ------------------------------------

void cmd_set_uart(ctl_ctx& c) {
  const int n = c.p[0];
  auto* u = n <= 9 ? rec<uart_cmd_cfg>(SLOT_uart_cmd_cfg + n) : nullptr;
  if (!u) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  u->state = c.p[1];
  // The record holds the baud rate itself, not the code. Codes of 8 and above select 115200.
  u->speed = c.p[2] < 8 ? kSpeedA[c.p[2]] : 115200;
  u->flow_control = c.p[3];
  u->parity = c.p[4];
  u->data_size = c.p[5];
  u->Write();
  c.ok();
}

void cmd_get_uart(ctl_ctx& c) {
  const int n = c.p[0];
  auto* u = n <= 9 ? rec<uart_cmd_cfg>(SLOT_uart_cmd_cfg + n) : nullptr;
  if (!u) {
    log_msg(32, "%s.%d uart not available \n\r", __FUNCTION__, __LINE__);
    return c.fail();
  }
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  c.out[0] = static_cast<uint8_t>(n);
  c.out[1] = static_cast<uint8_t>(u->state);
  // A stored rate missing from the table is reported as code 6.
  c.out[2] = static_cast<uint8_t>(speed_code(kSpeedA, 8, u->speed, 6));
  c.out[3] = static_cast<uint8_t>(u->flow_control);
  c.out[4] = static_cast<uint8_t>(u->parity);
  c.out[5] = static_cast<uint8_t>(u->data_size);
  c.data(12);
}

void cmd_get_uart_name(ctl_ctx& c) {
  const int n = c.p[0];
  auto* u = n <= 9 ? rec<uart_config>(SLOT_uart_config + n) : nullptr;
  if (!u || !u->valid) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  ctl_put_text(c.out + 1, u->uart_name.c_str(), 19);
  c.data(21);
}

void cmd_set_uart_bridge(ctl_ctx& c) {
  const int n = c.p[0];
  auto* u = n <= 9 ? rec<uart_to_eth>(SLOT_uart_to_eth + n) : nullptr;
  if (!u) return c.fail();
  int state;
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    u->index = n;
    // The state is copied to a local so that the task can be started or stopped after the lock is
    // released.
    u->state = state = c.p[1];
    // An unknown speed code keeps the stored rate, and likewise a size code other than 0 (7 bits)
    // or 1 (8 bits) keeps the stored size.
    if (c.p[2] <= 15) u->baud_rate = kSpeedB[c.p[2]];
    u->flow_control = c.p[3];
    u->delay = c.p[4];
    if (c.p[5] == 0) u->data_size = 7;
    if (c.p[5] == 1) u->data_size = 8;
    u->parity = c.p[6];
    u->net_protocol = c.p[7];
    u->server_client = c.p[8];
    u->addr_type = c.p[9];
    u->port = ctl_u16(c.p + 10);
    u->ip = dotted(ctl_ip(c.p + 12));
    u->Write();
  }
  // The task is touched only after the record has been updated and written. Without a board table
  // the settings are still saved and the command succeeds.
  if (const ctl_board_ops* b = control_board()) state ? b->start_uart_task(n) : b->stop_uart_task(n);
  c.ok();
}

void cmd_get_uart_bridge(ctl_ctx& c) {
  const int n = c.p[0];
  auto* u = n <= 9 ? rec<uart_to_eth>(SLOT_uart_to_eth + n) : nullptr;
  auto* present = n <= 9 ? rec<uart_config>(SLOT_uart_config + n) : nullptr;
  if (!u || !present || !present->valid) {
    printf("%s.%d uart(%d) not available\n\r", __FUNCTION__, __LINE__, n);
    return c.fail();
  }
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  uint8_t* o = c.out;
  o[0] = static_cast<uint8_t>(n);
  o[1] = static_cast<uint8_t>(u->state);
  o[2] = static_cast<uint8_t>(speed_code(kSpeedB, 16, u->baud_rate, 0));
  o[3] = static_cast<uint8_t>(u->flow_control);
  o[4] = static_cast<uint8_t>(u->delay);
  int k = 5;
  // The size byte is sent only for 7 or 8 data bits. With it k becomes 6 and the reply is 16 bytes
  // in the layout cmd_set_uart_bridge reads; without it the later fields move down by one and the
  // reply is 15 bytes.
  if (u->data_size == 7 || u->data_size == 8) o[k++] = u->data_size == 8 ? 1 : 0;
  o[k] = static_cast<uint8_t>(u->parity);
  o[k + 1] = static_cast<uint8_t>(u->net_protocol);
  o[k + 2] = static_cast<uint8_t>(u->server_client);
  o[k + 3] = static_cast<uint8_t>(u->addr_type);
  ctl_put16(o + k + 4, static_cast<uint32_t>(u->port));
  ctl_put_ip_text(o + k + 6, u->ip.c_str());
  c.data(k + 10);
}

void cmd_set_data_source(ctl_ctx& c) {
  const int n = c.p[0];
  auto* d = n <= 3 ? rec<data_source>(SLOT_data_source + n) : nullptr;
  if (!d) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  d->index = n;
  d->source_type = c.p[1];
  d->ip = dotted(ctl_ip(c.p + 2));
  d->port = ctl_u16(c.p + 6);
  d->net_protocol = c.p[8];
  d->uart_number = c.p[9];
  // Stored as the raw code byte, with no table conversion, and returned unchanged by
  // cmd_get_data_source.
  d->buad_rate = c.p[10];
  d->flow_ctl = c.p[11];
  d->record_opt = c.p[12];
  d->Write();
  c.ok();
}

void cmd_get_data_source(ctl_ctx& c) {
  const int n = c.p[0];
  auto* d = n <= 3 ? rec<data_source>(SLOT_data_source + n) : nullptr;
  if (!d) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  c.out[0] = static_cast<uint8_t>(n);
  c.out[1] = static_cast<uint8_t>(d->source_type);
  ctl_put_ip_text(c.out + 2, d->ip.c_str());
  ctl_put16(c.out + 6, static_cast<uint32_t>(d->port));
  c.out[8] = static_cast<uint8_t>(d->net_protocol);
  c.out[9] = static_cast<uint8_t>(d->uart_number);
  c.out[10] = static_cast<uint8_t>(d->buad_rate);
  c.out[11] = static_cast<uint8_t>(d->flow_ctl);
  c.out[12] = static_cast<uint8_t>(d->record_opt);
  c.data(13);
}

// ---- time source, board information, application ---------------------------------

void cmd_set_time_source(ctl_ctx& c) {
  auto* t = rec<time_source>(SLOT_time_source);
  if (!t) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  t->src = c.p[0];
  // Bytes up to 12 are positive offsets and larger ones are read as negative: 254 becomes -2. The
  // cast in cmd_get_time_source turns -2 back into 254.
  t->offset = c.p[1] <= 12 ? c.p[1] : c.p[1] - 256;
  t->Write();
  c.ok();
}

void cmd_get_time_source(ctl_ctx& c) {
  auto* t = rec<time_source>(SLOT_time_source);
  if (!t) return c.fail();
  std::lock_guard<std::mutex> lock(ctl_cfg_lock());
  c.out[0] = static_cast<uint8_t>(t->src);
  c.out[1] = static_cast<uint8_t>(t->offset);
  c.data(2);
}

void cmd_get_hw_error_count(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!b) return c.fail();
  c.out[0] = static_cast<uint8_t>(b->get_hw_error_count());
  c.data(1);
}

void cmd_get_hw_error_info(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  const int i = c.p[0];
  // The index is checked against the current count, so valid indexes run from 0 to count - 1 and
  // an empty list always fails.
  if (!b || i >= b->get_hw_error_count()) return c.fail();
  int a = 0, bb = 0;
  char text[256] = {};
  b->get_hw_error_info(i, a, bb, text);
  c.out[0] = static_cast<uint8_t>(i);
  c.out[1] = static_cast<uint8_t>(a);
  c.out[2] = static_cast<uint8_t>(bb);
  ctl_put_text(c.out + 3, text, 59);
  c.data(63);
}

void cmd_reset_hw_errors(ctl_ctx& c) {
  if (const ctl_board_ops* b = control_board()) b->reset_hw_errors();
  // The answer is the failure status whether or not the counters were reset.
  c.fail();
}

void cmd_get_temperature(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  int deg = 0;
  if (!b || b->get_temperture(deg) == -1) {
    log_msg(32, "%s.%d cannot get temperture\n\r", __FUNCTION__, __LINE__);
    return c.fail();
  }
  const int n = snprintf(reinterpret_cast<char*>(c.out), 16, "%d", deg);
  // The temperature is sent as text including its terminating zero: 25 degrees takes 3 bytes.
  c.data(n + 1);
}

void cmd_get_system_info(ctl_ctx& c) {
  const ctl_board_ops* b = control_board();
  if (!b) return c.fail();
  system_info_t info{};
  int version = 0;
  b->get_sys_info(&info);
  b->get_version(&version);
  uint8_t* o = c.out;
  // Each field has a fixed offset, so a short text does not move the ones after it. Widening a
  // field means shifting the later offsets and the total length.
  ctl_put_text(o + 0, info.board_version, 19);
  ctl_put_text(o + 20, info.soc_id, 9);
  o[30] = static_cast<uint8_t>(info.cpu_count);
  ctl_put16(o + 31, static_cast<uint32_t>(info.cpu_mhz));
  ctl_put_text(o + 33, info.build_date, 29);
  ctl_put_text(o + 63, info.lib_version, 9);
  ctl_put32(o + 73, static_cast<uint32_t>(version));
  ctl_put_text(o + 78, info.ip_addr, 19);
  ctl_put_text(o + 98, info.mac_addr, 19);
  ctl_put_text(o + 119, info.board_name, 30);
  c.data(149);
}

void cmd_get_led_state(ctl_ctx& c) {
  // No per-LED records exist in the configuration, so there is nothing to answer.
  c.fail();
}

void cmd_get_app_name(ctl_ctx& c) {
  const int id = c.p[0];
  if (id > 10) return c.fail();
  ctl_put_text(c.out + 1, AppNames[id], 24);
  c.data(26);
}

void cmd_set_application(ctl_ctx& c) {
  const int id = c.p[0];
  auto* a = rec<app_in_board>(SLOT_app_in_board);
  const ctl_board_ops* b = control_board();
  // All conditions are checked before anything changes, so a refused id leaves both the record and
  // the board as they were.
  if (id > APP_NAMES_COUNT - 1 || !a || !b) return c.fail();
  {
    std::lock_guard<std::mutex> lock(ctl_cfg_lock());
    a->app = id;
  }
  b->set_application(id);
  // sync asks the system to flush file data to storage; its result is ignored, so the reply still
  // echoes the id if it fails.
  cmdr_run({"sync"}, {CMDR_QUIET});
  c.out[0] = static_cast<uint8_t>(id);
  c.data(1);
}

void cmd_get_application(ctl_ctx& c) {
  auto* a = rec<app_in_board>(SLOT_app_in_board);
  if (!a) return c.fail();
  c.out[0] = static_cast<uint8_t>(a->app);
  c.data(1);
}

// ---- commands for the supervisor (local part) -----------------------------------

void cmd_reboot_dizez(ctl_ctx& c) {
  if (const ctl_board_ops* b = control_board()) b->reboot_system();
  c.fail();
}

void cmd_sw_update(ctl_ctx& c) {
  // A running update is refused here, before a second start is tried. Success means only that the
  // start call returned 0; clients can follow progress through cmd_get_update_busy.
  if (sw_update_isbusy()) return c.fail();
  if (sw_update_start() != 0) return c.fail();
  c.ok();
}

void cmd_get_update_busy(ctl_ctx& c) {
  c.out[0] = sw_update_isbusy() ? 1 : 0;
  c.data(1);
}
