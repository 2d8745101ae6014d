#include "gpio_leds.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "minor_services.h"
#include "unit_paths.h"

led_entry_t leds_map[LED_MAP_SIZE] = {};
int32_t switch_map[LED_MAP_SIZE] = {};
int32_t polarty_map[LED_MAP_SIZE] = {};
int32_t virtual_gpio[8] = {};
int32_t gpio_state_ar[LED_MAP_SIZE] = {-1};
int32_t sim_gpio = 0;
unsigned char led_nam_array[255] = {};
int g_key_board = 0;

namespace {

int gpio_fail(const char* why) {
  std::fprintf(stderr, "Error configuring GPIO: %s\n", why);
  std::fflush(stderr);
  return -1;
}

// Writes text to a sysfs file; false when it cannot be opened. The result of
// the write itself is not judged (the kernel refuses a second export at close).
bool write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return true;
}

struct app_regs_state {
  std::mutex m;
  void* user = nullptr;
  app_reg_cb_t write_cb = nullptr;
  app_reg_cb_t read_cb = nullptr;
  uint32_t value[APP_REG_COUNT] = {};
};
// Bytes of the register word a caller's buffer holds (a short buffer is never overrun).
size_t word_bytes(int length) { return length >= 4 ? 4 : (length > 0 ? (size_t)length : 0); }

app_regs_state& regs() {
  static app_regs_state s;
  return s;
}

}  // namespace

int configure_gpio(int pin, const char* direction, int value, const char* operation) {
  const std::string base = unit_path("/sys/class/gpio");
  const std::string num = std::to_string(pin);
  if (!write_file(base + "/export", num)) return gpio_fail("Unable to open export file");
  const std::string dir = base + "/gpio" + num;
  if (!write_file(dir + "/direction", direction ? direction : "")) return gpio_fail("Unable to set direction");
  const std::string op = operation ? operation : "";
  if (op == "write") {
    if (!write_file(dir + "/value", std::to_string(value))) return gpio_fail("Unable to set value");
  } else if (op == "read") {
    FILE* f = std::fopen((dir + "/value").c_str(), "r");
    if (!f) return gpio_fail("Unable to read value");
    int v = 0;
    if (std::fscanf(f, "%d", &v) != 1) v = 0;
    std::fclose(f);
    return v;
  }
  if (!write_file(base + "/unexport", num)) return gpio_fail("Unable to open unexport file");
  return 0;
}

void set_leds_map(int i, int param1, int gpio, int param2) {
  leds_map[i].param1 = param1;
  leds_map[i].gpio = gpio;
  leds_map[i].param2 = param2;
}

void get_leds_map(int i, int& param1, int& gpio, int& param2) {
  param1 = leds_map[i].param1;
  gpio = leds_map[i].gpio;
  param2 = leds_map[i].param2;
}

void get_leds_state(int i, int& state, int& param1, int& param2) {
  state = leds_map[i].state;
  param1 = leds_map[i].param1;
  param2 = leds_map[i].param2;
}

void set_sim_gpio(int i, int value) { leds_map[i].state = value; }

void set_map_state_by_gpio(int gpio, int state) {
  for (auto& e : leds_map)
    if (e.gpio == gpio) e.state = state;
}

void set_led_by_gpio_num(int gpio, int state) {
  if (gpio_state_ar[gpio] == state) return;
  if (sim_gpio == 0) gpio_set(gpio, state);
  set_map_state_by_gpio(gpio, state);
  gpio_state_ar[gpio] = state;
}

void set_led_by_map(int i, int state) { set_led_by_gpio_num(leds_map[i].gpio, state); }

void set_switch_map(int i, int gpio, int polarity) {
  switch_map[i] = gpio;
  polarty_map[i] = polarity;
}

int get_switch_state(int i) {
  int v = 0;
  gpio_get(switch_map[i], v);
  return polarty_map[i] == 1 ? (~v & 1) : v;
}

void set_virtual_switch(int i, int value) { virtual_gpio[i] = value; }
int get_virtual_switch(int i) { return virtual_gpio[i]; }

int init_app_regs(void* user, app_reg_cb_t write_cb, app_reg_cb_t read_cb) {
  auto& s = regs();
  std::lock_guard<std::mutex> lock(s.m);
  s.user = user;
  s.write_cb = write_cb;
  s.read_cb = read_cb;
  return 0;
}

int write_app_regs(int reg, void* data, int length) {
  if (reg < 0 || reg >= APP_REG_COUNT) return -1;
  auto& s = regs();
  app_reg_cb_t cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(s.m);
    cb = s.write_cb;
    user = s.user;
  }
  if (!cb) return 0;
  const int r = cb(user, reg, data, length);
  if (r == APP_REG_NOT_HANDLED && data) {
    uint32_t w = 0;
    std::memcpy(&w, data, word_bytes(length));
    std::lock_guard<std::mutex> lock(s.m);
    s.value[reg] = w;
  }
  return r;
}

int read_app_regs(int reg, void* data, int length) {
  if (reg < 0 || reg >= APP_REG_COUNT) return 0;
  auto& s = regs();
  app_reg_cb_t cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(s.m);
    cb = s.read_cb;
    user = s.user;
  }
  if (!cb) return 0;
  const int r = cb(user, reg, data, length);
  if (r == APP_REG_NOT_HANDLED && data) {
    std::lock_guard<std::mutex> lock(s.m);
    std::memcpy(data, &s.value[reg], word_bytes(length));
  }
  return r;
}

void set_error(int bit) {
  auto& s = regs();
  std::lock_guard<std::mutex> lock(s.m);
  s.value[2] |= 1u << (unsigned(bit) % 32);
}

void clear_error(uint32_t mask) {
  auto& s = regs();
  std::lock_guard<std::mutex> lock(s.m);
  s.value[2] &= ~mask;
}

uint32_t get_app_reg_value(int reg) {
  if (reg < 0 || reg >= APP_REG_COUNT) return 0;
  auto& s = regs();
  std::lock_guard<std::mutex> lock(s.m);
  return s.value[reg];
}

int init_keyboard() { return 0; }
int inject_key_value(int, int) { return 0; }
void term_keyboard() {
  if (g_key_board > 0) ::close(g_key_board);
  g_key_board = 0;
}
void map_gpio_led(int index, int value) { led_nam_array[index] = (unsigned char)(value & 0xFF); }
