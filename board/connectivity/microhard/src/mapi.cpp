#include "microhard/mapi.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "gpio_leds.h"
#include "systemlog.h"

namespace {

// Registers read by one query, and the AT id of each.
struct reg_cmd {
  int reg;
  uint8_t id;
};
constexpr reg_cmd kReadTable[] = {
    {MAPI_REG_RADIO, MH_AT_RADIO},     {MAPI_REG_DISTANCE, MH_AT_DISTANCE}, {MAPI_REG_TXPOWER, MH_AT_TXPOWER},
    {MAPI_REG_BAND, MH_AT_BAND},       {MAPI_REG_FREQ, MH_AT_FREQ2400},     {MAPI_REG_MIMO, MH_AT_MIMO},
    {MAPI_REG_VMODE, MH_AT_VMODE},     {MAPI_REG_VRATE, MH_AT_VRATE},       {MAPI_REG_NETWORKID, MH_AT_NETWORKID},
    {MAPI_REG_SNR, MH_AT_SNR},         {MAPI_REG_RSSI, MH_AT_RSSI},         {MAPI_REG_NOISE, MH_AT_NOISEFLOOR},
};
// Registers written by one setting.
constexpr reg_cmd kWriteTable[] = {
    {8, MH_AT_FREQ2400},
    {MAPI_REG_FREQ, MH_AT_FREQ2400},   {MAPI_REG_RADIO, MH_AT_RADIO},       {MAPI_REG_DISTANCE, MH_AT_DISTANCE},
    {MAPI_REG_TXPOWER, MH_AT_TXPOWER}, {MAPI_REG_BAND, MH_AT_BAND},         {MAPI_REG_MIMO, MH_AT_MIMO},
    {MAPI_REG_VMODE, MH_AT_VMODE},     {MAPI_REG_VRATE, MH_AT_VRATE},       {MAPI_REG_NETWORKID, MH_AT_NETWORKID},
    {MAPI_REG_VRATEQ, MH_AT_VRATEQ},   {MAPI_REG_BANDQ, MH_AT_BANDQ},       {MAPI_REG_TXPOWERQ, MH_AT_TXPOWERQ},
    {MAPI_REG_SAVE, MH_AT_SAVE},
};

int find(const reg_cmd* table, size_t n, int reg) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].reg == reg) return table[i].id;
  return -1;
}

uint32_t first_word(const void* data, int length) {
  uint32_t w = 0;
  if (data && length > 0) std::memcpy(&w, data, length >= 4 ? 4 : (size_t)length);
  return w;
}

}  // namespace

int regs_r_imp(void* context, int reg, void* data, int length) {
  auto* h = static_cast<mapi_t*>(context);
  if (!h || !data) return -1;
  if (reg == MAPI_REG_STATUS) return microhardcmd_get_status(h->at, static_cast<char*>(data), length);
  const int id = find(kReadTable, sizeof kReadTable / sizeof kReadTable[0], reg);
  if (id < 0) return APP_REG_NOT_HANDLED;
  microhardcmd_t c{};
  c.id = (uint8_t)id;
  c.op = MH_OP_QUERY;
  const int r = microhardcmd_cmd(h->at, &c, 1);
  if (reg == MAPI_REG_NETWORKID) {
    if (length > 0) {
      char* out = static_cast<char*>(data);
      // String-copy semantics: a text of `length` characters fills the
      // buffer without a terminator (the caller's record holds one more).
      std::strncpy(out, c.text, (size_t)length);
    }
    return r;
  }
  int32_t value = c.v.first;
  if (reg == MAPI_REG_MIMO) value = (c.v.first & 0xFF) | (c.v.second & 0xFF) << 8;
  if (length > 0) std::memcpy(data, &value, length >= 4 ? 4 : (size_t)length);
  return r;
}

int regs_w_imp(void* context, int reg, void* data, int length) {
  auto* h = static_cast<mapi_t*>(context);
  if (!h || !data) return -1;
  switch (reg) {
    case 5: case 12: case 13:
      return 0;
    case MAPI_REG_SCAN: case MAPI_REG_SCAN2: {
      std::vector<microhardscan_item_t> items;
      const int r = microhardcmd_scan(h->at, items);
      const size_t room = length > 4 ? (size_t)(length - 4) / 4 : 0;
      const size_t n = std::min(room, items.size());
      auto* out = static_cast<uint8_t*>(data);
      const uint32_t count = (uint32_t)n;
      std::memcpy(out, &count, 4);
      if (n) std::memcpy(out + 4, items.data(), n * 4);
      return r;
    }
    case MAPI_REG_REBOOT:
      return microhardcmd_reboot(h->at) > 0 ? 0 : -1;
    default:
      break;
  }
  const int id = find(kWriteTable, sizeof kWriteTable / sizeof kWriteTable[0], reg);
  if (id < 0) return APP_REG_NOT_HANDLED;
  microhardcmd_t c{};
  c.id = (uint8_t)id;
  c.op = MH_OP_SET;
  if (reg == MAPI_REG_NETWORKID) {
    // 1-23 printable characters within `length`; anything else is refused
    // here and nothing is sent.
    const char* text = static_cast<const char*>(data);
    const int n = (int)strnlen(text, (size_t)(length > 0 ? length : 0));
    if (n < 1 || n > MH_TEXT_MAX) return -1;
    std::memcpy(c.text, text, (size_t)n);
    if (!microhard_valid_text(c.text, MH_TEXT_MAX)) return -1;
  } else {
    const uint32_t w = first_word(data, length);
    c.v.first = (int32_t)w;
    if (reg == MAPI_REG_MIMO) {
      c.v.first = (int32_t)(w & 1u);
      c.v.second = (int32_t)((w >> 8) & 1u);
    }
  }
  return microhardcmd_cmd(h->at, &c, 1);
}

void cmd_callback(void* context, int status, microhardcmd_t command, uint32_t milliseconds) {
  auto* h = static_cast<mapi_t*>(context);
  std::fprintf(stderr, "%s.%d status(%d) id(%d) ival(%d) ms(%d)\n\r", __FUNCTION__, __LINE__, status, command.id,
               command.v.first, (int)milliseconds);
  if (!h || status != 0) return;
  int32_t v = command.v.first;
  write_app_regs(MAPI_REG_VALUE, &v, 4);
  int32_t done = MAPI_DETACHED_DONE;
  write_app_regs(MAPI_REG_STATE, &done, 4);
  OS_WaitSemaphore(h->sem);
  OS_SetSignal(h->sig);
  OS_SetSemaphore(h->sem);
}

mapi_t* mapi_open(mapi_open_t* params) {
  if (!params || !params->address || !params->user || !params->password) return nullptr;
  auto* h = new mapi_t;
  h->address = params->address;
  h->user = params->user;
  h->password = params->password;
  h->device = params->device;
  h->sem = OS_AllocSemaphore();
  h->sig = OS_AllocSignal();
  h->fifo = block_FifoNew();
  h->run = 1;
  microhardcmd_open_t o{params->address, "", params->user, params->password, h, cmd_callback};
  h->at = microhardcmd_open(&o);
  init_app_regs(h, regs_w_imp, regs_r_imp);
  return h;
}

int mapi_get_reg(mapi_t*, int, int reg, uint32_t& value) {
  uint32_t word = value;
  const int r = read_app_regs(reg, &word, (int)sizeof word);
  value = word;
  return r;
}

int mapi_get_reg(mapi_t* h, int device, int reg, void* data, int length) {
  if (!h) return -1;
  if (device == h->device) return read_app_regs(reg, data, length);
  if (!h->client) return -1;
  return tcpclient_read(h->client, (uint32_t)reg * 4u, data, length);
}

int mapi_set_reg(mapi_t*, int, int reg, uint32_t value, int) {
  uint32_t word = value;
  return write_app_regs(reg, &word, (int)sizeof word);
}

int mapi_set_reg(mapi_t*, int, int reg, const void* data, int length) {
  return write_app_regs(reg, const_cast<void*>(data), length);
}

int mapi_remote_init(mapi_t* h, const char* address) {
  if (!h || !address || h->client) return -1;
  h->remote_address = address;
  tcpclient_init_t init{0, (uint32_t)(h->device != 0 ? TCPL_REMOTE_PORT : TCPL_REMOTE_PORT_DEV0), 0,
                        h->remote_address.c_str()};
  h->client = tcpclient_open(&init);
  return h->client ? 0 : -1;
}

int is_remote_init(mapi_t* h) { return h && h->client ? 1 : 0; }

void mapi_close(mapi_t*& h) {
  if (!h) return;
  if (h->server) stop_tcp_server(h->server);
  if (h->client) tcpclient_close(h->client);
  h->run = 0;
  if (h->worker) OS_TaskDelete(h->worker);
  microhardcmd_close(h->at);
  block_FifoRelease(h->fifo);
  OS_DeleteSignal(h->sig);
  OS_DeleteSemaphore(h->sem);
  delete h;
  h = nullptr;
}
