// Minor board services: levelled log output, the refused software update,
// the hardware-utility layer, the watchdog task and the video filter bridge;
// also the binding of the media library's entry table that these services
// consult.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vexaapi.h"

// ---- media library binding --------------------------------------------------
// The start-up binds "m_vexaapi" and hands the table here (null = not loaded).
void board_services_bind_media(const vexaapi_t* api);
const vexaapi_t* board_services_media();

// ---- levelled log output ------------------------------------------------------
constexpr int LOG_MSG_DEFAULT_LEVEL = 32;
void log_msg(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int log_get_level();
void log_set_level(int level);
void log_set_handle(FILE* f);  // null: standard error
void log_flush();
void log_syslog(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- software update (belongs to the supervisor) --------------------------------
int sw_update_isbusy();
int sw_update_start();  // always -1

// ---- hardware-utility layer ------------------------------------------------------
// 0 when the sysfs GPIO class ("/sys/class/gpio", unit path) can be written, else -1.
int gpio_init();
void gpio_term();
int gpio_set(int pin, int value);   // -1: pins are driven through configure_gpio
int gpio_get(int pin, int& value);  // -1, value untouched
int get_usb_connection();
int i2c_write(int bus, unsigned int addr, int reg, int reg_len, unsigned char* data, int len, int flags);  // -1
int i2c_read(int bus, unsigned int addr, int reg, int reg_len, int len);                                 // -1
// The hardware-error list is empty on this board: count 0, every entry -1
// (outputs untouched), a reset 0.
int hwutils_get_errors_count();
int hwutils_get_error(int index, int& code, int& param, char* text);
int hwutils_reset_errors();
// One temperature measurement of the Si7050 sensor (address 0x40) on I2C bus
// `bus` ("/dev/i2c-<bus>", unit path): 0 with `value` in millidegrees Celsius;
// -1 with `value` untouched when the device is absent or the reply fails its
// checksum. A regular file in place of the device holds the sensor's three
// reply bytes (MSB, LSB, CRC).
int read_si7050_tmp(int bus, int& value);

// ---- watchdog ("/dev/watchdog", unit path) ----------------------------------------
// Starts the keep-alive task with the given device timeout in seconds
// (<= 0 keeps the stored one, initially 3); -1 when it already runs.
int wdog_start(int timeout);
// Ends the task; the device is left with a 127-second timeout and closed.
int wdog_stop();
void wdog_start_test();
void wdog_stop_test();

// ---- video filter bridge ------------------------------------------------------------
// Entry table a filter plug-in exports under a name given to filter_load.
struct filter_api_t {
  uint32_t (*open)(const uint32_t params[15]);  // instance handle, 0 = failure
  void (*close)(uint32_t instance);
  int (*process)(uint32_t instance, int a, int b, int c, intptr_t d);
  int (*set_mode)(uint32_t instance, int x, int y);
};

constexpr int FILTER_SLOTS = 12;
struct filter_slot_t {
  int32_t in_use;
  int32_t param;     // the third open parameter, kept
  int32_t stream;    // media stream handle
  uint32_t instance;  // 0 = none
  const filter_api_t* api;
};

struct filter_t {
  void* lib;
  const filter_api_t* api;
  filter_slot_t slots[FILTER_SLOTS];
};

filter_t* filter_load(const char* path, const char* symbol);
int filter_open(filter_t* f, int stream, int p1, int p2, int p3, int p4, int p5, int p6, int mode);
void filter_set_mode(filter_t* f, int stream, int x, int y);
void filter_close(filter_t* f, int stream);
void filter_free(filter_t* f);
// Event callback of one slot: the slot's process entry, or 0.
int filter_bridge(filter_slot_t* slot, int event, int a, int b, int c, intptr_t d);
