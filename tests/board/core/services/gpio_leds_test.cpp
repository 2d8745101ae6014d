// GPIO over a temporary sysfs tree, the LED and switch tables and the
// application register window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpio_leds.h"
#include "services_test_util.h"

namespace {

// A sysfs GPIO class with the pin directories the kernel would create.
struct GpioTree {
  unit_test::TempRoot root;
  explicit GpioTree(std::initializer_list<int> pins) {
    root.write("/sys/class/gpio/export", "");
    root.write("/sys/class/gpio/unexport", "");
    for (int p : pins) {
      root.write("/sys/class/gpio/gpio" + std::to_string(p) + "/direction", "in");
      root.write("/sys/class/gpio/gpio" + std::to_string(p) + "/value", "0");
    }
  }
  std::string f(const std::string& rel) const { return root.read("/sys/class/gpio/" + rel); }
};

TEST(Gpio, WriteReadAndOtherOperations) {
  struct Case {
    int pin;
    const char* dir;
    int value;
    const char* op;
    const char* value_file;  // initial content of the value file
    int rc;
    const char* want_value;
    const char* want_unexport;
  } cases[] = {
      {12, "out", 1, "write", "0", 0, "1", "12"},
      {121, "in", 0, "read", "1\n", 1, "1\n", ""},  // stays exported
      {121, "in", 0, "read", "", 0, "", ""},         // no number: 0
      {12, "out", 1, "Write", "0", 0, "0", "12"},    // not "write": direction only
      {-3, "out", 7, "write", "0", 0, "7", "-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.pin));
    GpioTree t({c.pin});
    const std::string pin = "gpio" + std::to_string(c.pin);
    t.root.write("/sys/class/gpio/" + pin + "/value", c.value_file);
    EXPECT_EQ(configure_gpio(c.pin, c.dir, c.value, c.op), c.rc);
    EXPECT_EQ(t.f("export"), std::to_string(c.pin));
    EXPECT_EQ(t.f(pin + "/direction"), c.dir);
    EXPECT_EQ(t.f(pin + "/value"), c.want_value);
    EXPECT_EQ(t.f("unexport"), c.want_unexport);
  }
}

TEST(Gpio, FailuresAreReportedAndNothingIsUndone) {
  struct Case {
    const char* name;
    bool has_class;
    bool has_pin;
    bool has_value;
    const char* op;
    const char* why;
  } cases[] = {
      {"no class", false, false, false, "write", "Unable to open export file"},
      {"no pin directory", true, false, false, "write", "Unable to set direction"},
      {"no value to write", true, true, false, "write", "Unable to set value"},
      {"no value to read", true, true, false, "read", "Unable to read value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unit_test::TempRoot root;
    if (c.has_class) {
      root.write("/sys/class/gpio/export", "");
      root.write("/sys/class/gpio/unexport", "");
    }
    if (c.has_pin) root.write("/sys/class/gpio/gpio40/direction", "in");
    // A value file that cannot be opened for writing (a directory in its place).
    if (c.has_pin && !c.has_value && std::string(c.op) == "write") root.write("/sys/class/gpio/gpio40/value/.keep", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(configure_gpio(40, "out", 1, c.op), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Error configuring GPIO: ") + c.why + "\n");
    if (c.has_class) {
      EXPECT_EQ(root.read("/sys/class/gpio/export"), "40");  // left exported
      EXPECT_EQ(root.read("/sys/class/gpio/unexport"), "");
    }
  }
}

TEST(Leds, LevelCacheMapEntriesAndSwitches) {
  // Fresh tables: pin 0's cache starts at -1, all others at 0.
  EXPECT_EQ(gpio_state_ar[0], -1);
  set_leds_map(3, 7, 40, 9);
  set_leds_map(4, 1, 40, 2);
  set_leds_map(5, 0, 41, 0);
  int p1 = 0, g = 0, p2 = 0, st = 0;
  get_leds_map(3, p1, g, p2);
  EXPECT_EQ(p1, 7);
  EXPECT_EQ(g, 40);
  EXPECT_EQ(p2, 9);

  set_led_by_gpio_num(40, 1);
  get_leds_state(3, st, p1, p2);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(p1, 7);
  EXPECT_EQ(p2, 9);
  get_leds_state(4, st, p1, p2);
  EXPECT_EQ(st, 1);
  get_leds_state(5, st, p1, p2);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(gpio_state_ar[40], 1);

  // Same level as cached: the map is not touched.
  set_sim_gpio(3, 5);
  set_led_by_gpio_num(40, 1);
  get_leds_state(3, st, p1, p2);
  EXPECT_EQ(st, 5);

  set_led_by_map(5, 1);
  EXPECT_EQ(gpio_state_ar[41], 1);
  get_leds_state(5, st, p1, p2);
  EXPECT_EQ(st, 1);

  set_led_by_gpio_num(0, 0);  // pin 0 does change: its cache held -1
  EXPECT_EQ(gpio_state_ar[0], 0);

  set_switch_map(1, 50, 1);
  set_switch_map(2, 51, 0);
  EXPECT_EQ(get_switch_state(1), 1);  // active low while pin reads fail
  EXPECT_EQ(get_switch_state(2), 0);
  set_virtual_switch(6, 9);
  EXPECT_EQ(get_virtual_switch(6), 9);
  map_gpio_led(254, 0x1234);
  EXPECT_EQ(led_nam_array[254], 0x34);
}

struct RegLog {
  int calls = 0;
  int last_reg = -1;
};

int handles_only_5(void* user, int reg, void* data, int) {
  auto* l = static_cast<RegLog*>(user);
  ++l->calls;
  l->last_reg = reg;
  if (reg == 5) {
    std::memset(data, 0xAB, 4);
    return 0;
  }
  return APP_REG_NOT_HANDLED;
}

TEST(AppRegs, CallbacksAndPlainCells) {
  uint32_t v = 0x11223344;
  // Nothing registered yet: no effect.
  EXPECT_EQ(write_app_regs(20, &v, 4), 0);
  EXPECT_EQ(read_app_regs(20, &v, 4), 0);
  EXPECT_EQ(v, 0x11223344u);

  RegLog log;
  EXPECT_EQ(init_app_regs(&log, handles_only_5, handles_only_5), 0);
  // Register 20 is left to the window: what was written reads back.
  v = 0xCAFEBABE;
  EXPECT_EQ(write_app_regs(20, &v, 4), APP_REG_NOT_HANDLED);
  uint32_t r = 0;
  EXPECT_EQ(read_app_regs(20, &r, 4), APP_REG_NOT_HANDLED);
  EXPECT_EQ(r, 0xCAFEBABEu);
  // Register 5 is the client's own.
  EXPECT_EQ(read_app_regs(5, &r, 4), 0);
  EXPECT_EQ(r, 0xABABABABu);
  // Outside 0..33: no callback.
  const int calls = log.calls;
  EXPECT_EQ(write_app_regs(34, &v, 4), -1);
  EXPECT_EQ(read_app_regs(34, &r, 4), 0);
  EXPECT_EQ(log.calls, calls);
  // A short buffer is never overrun.
  unsigned char one[1] = {0x5A};
  EXPECT_EQ(write_app_regs(21, one, 1), APP_REG_NOT_HANDLED);
  EXPECT_EQ(get_app_reg_value(21), 0x5Au);

  set_error(33);
  set_error(4);
  EXPECT_EQ(get_app_reg_value(2) & 0x12u, 0x12u);
  clear_error(0x2);
  EXPECT_EQ(get_app_reg_value(2) & 0x12u, 0x10u);
  init_app_regs(nullptr, nullptr, nullptr);
}

}  // namespace
