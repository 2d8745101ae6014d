// GPIO through the kernel's sysfs interface (unit paths under
// "/sys/class/gpio"), the LED and switch tables, and the application
// register window.
#pragma once

#include <cstdint>

// Drives or reads one pin: export, direction, then "write" (value, unexport),
// "read" (returns the level; the pin stays exported) or anything else
// (unexport only). 0 for "write" and other operations, -1 on any failure
// after "Error configuring GPIO: <reason>" on standard error.
int configure_gpio(int pin, const char* direction, int value, const char* operation);

struct led_entry_t {
  int32_t state;
  int32_t param1;
  int32_t gpio;
  int32_t param2;
};

constexpr int LED_MAP_SIZE = 256;
extern led_entry_t leds_map[LED_MAP_SIZE];
extern int32_t switch_map[LED_MAP_SIZE];
extern int32_t polarty_map[LED_MAP_SIZE];
extern int32_t virtual_gpio[8];
extern int32_t gpio_state_ar[LED_MAP_SIZE];
extern int32_t sim_gpio;

// Indexes are not checked: callers pass 0..255 (0..7 for virtual switches).
void set_leds_map(int i, int param1, int gpio, int param2);
void get_leds_map(int i, int& param1, int& gpio, int& param2);
void get_leds_state(int i, int& state, int& param1, int& param2);
void set_sim_gpio(int i, int value);  // sets entry i's state
void set_map_state_by_gpio(int gpio, int state);
void set_led_by_gpio_num(int gpio, int state);
void set_led_by_map(int i, int state);
void set_switch_map(int i, int gpio, int polarity);
int get_switch_state(int i);
void set_virtual_switch(int i, int value);
int get_virtual_switch(int i);

// Application registers 0..33. A callback answering APP_REG_NOT_HANDLED
// leaves the register to the window's own 32-bit cell.
constexpr int APP_REG_COUNT = 34;
constexpr int APP_REG_NOT_HANDLED = 100;
typedef int (*app_reg_cb_t)(void* user, int reg, void* data, int length);
int init_app_regs(void* user, app_reg_cb_t write_cb, app_reg_cb_t read_cb);
int write_app_regs(int reg, void* data, int length);
int read_app_regs(int reg, void* data, int length);
void set_error(int bit);
void clear_error(uint32_t mask);
uint32_t get_app_reg_value(int reg);  // the stored word (0 outside 0..33)

// Keyboard injection: kept for boards with a keyboard device; no effect here.
extern unsigned char led_nam_array[255];
extern int g_key_board;
int init_keyboard();
int inject_key_value(int key, int value);
void term_keyboard();
void map_gpio_led(int index, int value);

class commLed {
 public:
  commLed() = default;
  int setGPIO(int) { return 0; }
  void on() {}
  void off() {}
  void blink() {}
};

class enigma {
 public:
  enigma() = default;
};
