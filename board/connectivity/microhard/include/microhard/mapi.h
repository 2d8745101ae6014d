// Register API of the Microhard radio: the radio's settings as numbered
// application registers. Opening it installs this module's pair of callbacks
// in the board's register window; each register read or write of the board
// then becomes one AT command. A remote unit's registers are reached over the
// framed TCP link.
#pragma once

#include <cstdint>
#include <string>

#include "block.h"
#include "microhard/microhard_at.h"
#include "microhard/tcp_link.h"
#include "oslite.h"

// Radio registers of the window.
enum mapi_reg : int {
  MAPI_REG_STATE = 6,      // written 3 by a detached command's callback
  MAPI_REG_VALUE = 7,      // the detached command's first value
  MAPI_REG_RADIO = 14,
  MAPI_REG_DISTANCE = 15,
  MAPI_REG_TXPOWER = 16,
  MAPI_REG_BAND = 17,
  MAPI_REG_FREQ = 18,
  MAPI_REG_MIMO = 19,
  MAPI_REG_SCAN = 20,
  MAPI_REG_VMODE = 21,
  MAPI_REG_VRATE = 22,
  MAPI_REG_NETWORKID = 23,
  MAPI_REG_SNR = 24,
  MAPI_REG_RSSI = 25,
  MAPI_REG_NOISE = 26,
  MAPI_REG_STATUS = 27,
  MAPI_REG_VRATEQ = 28,
  MAPI_REG_BANDQ = 29,
  MAPI_REG_TXPOWERQ = 30,
  MAPI_REG_SCAN2 = 31,
  MAPI_REG_SAVE = 32,
  MAPI_REG_REBOOT = 33,
};
constexpr int MAPI_DETACHED_DONE = 3;

struct mapi_open_t {
  int32_t device;  // the local device number
  const char* address;
  const char* user;
  const char* password;
};

struct mapi_t {
  std::string address, user, password;
  microhardcmd_ctx_t* at = nullptr;
  int32_t device = 0;
  int32_t run = 0;
  block_fifo_t* fifo = nullptr;
  OS_TASK worker = 0;
  uint64_t server = 0;
  tcpclient_imp_t* client = nullptr;
  OS_SEMAPHORE sem = nullptr;
  OS_SIGNAL sig = nullptr;
  std::string remote_address;
};

mapi_t* mapi_open(mapi_open_t* params);
int mapi_get_reg(mapi_t* h, int device, int reg, uint32_t& value);
int mapi_get_reg(mapi_t* h, int device, int reg, void* data, int length);
int mapi_set_reg(mapi_t* h, int device, int reg, uint32_t value, int length);
int mapi_set_reg(mapi_t* h, int device, int reg, const void* data, int length);
int mapi_remote_init(mapi_t* h, const char* address);
int is_remote_init(mapi_t* h);
void mapi_close(mapi_t*& h);

int regs_r_imp(void* context, int reg, void* data, int length);
int regs_w_imp(void* context, int reg, void* data, int length);
void cmd_callback(void* context, int status, microhardcmd_t command, uint32_t milliseconds);
