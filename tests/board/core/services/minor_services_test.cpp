// Levelled log, update refusal, the hardware-utility layer on stand-in devices,
// the watchdog task on a stand-in device file and the filter bridge with a real plug-in library.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "minor_services.h"
#include "services_test_util.h"

namespace {

std::string read_stream(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(LogMsg, LevelsAndHandle) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(log_get_level(), 32);
  log_set_handle(f);
  log_msg(16, "a%d|", 1);
  log_msg(32, "b|");
  log_msg(33, "c|");
  log_set_level(16);
  log_msg(32, "d|");
  log_msg(16, "e|");
  log_flush();
  EXPECT_EQ(read_stream(f), "a1|b|e|");
  log_set_handle(nullptr);
  log_set_level(32);
  testing::internal::CaptureStderr();
  log_msg(32, "to stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr");
  std::fclose(f);
}

TEST(MinorServices, UpdateIsRefusedAndStubsFail) {
  EXPECT_EQ(sw_update_isbusy(), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sw_update_start(), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no update from qbrx app but only from guard server app"),
            std::string::npos);
  int v = 42, a = 1, b = 2;
  EXPECT_EQ(gpio_set(3, 1), -1);
  EXPECT_EQ(gpio_get(3, v), -1);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(i2c_write(0, 0x40, 0, 1, nullptr, 0, 0), -1);
  EXPECT_EQ(i2c_read(0, 0x40, 0, 1, 2), -1);
  // The hardware-error list is empty: no entry is reported as read.
  EXPECT_EQ(hwutils_get_errors_count(), 0);
  char text[8] = "keep";
  EXPECT_EQ(hwutils_get_error(0, a, b, text), -1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_STREQ(text, "keep");
}

TEST(HardwareUtils, TemperatureSensorIsReadFromItsDevice) {
  // The sensor's reply bytes (MSB, LSB, CRC-8 with polynomial 0x31) and the
  // temperature in millidegrees, 175.72 * code / 65536 - 46.85 degrees.
  struct Case {
    const char* name;
    bool present;
    std::string reply;
    int rc;
    int value;
  } cases[] = {
      {"19.045 degrees", true, std::string("\x60\x00\x55", 3), 0, 19045},
      {"23.77 degrees", true, std::string("\x66\xe4\x0a", 3), 0, 23774},
      {"below zero", true, std::string("\x10\x00\x6e", 3), 0, -35868},
      {"top of the range", true, std::string("\xff\xfc\x7e", 3), 0, 128859},
      {"checksum wrong", true, std::string("\x60\x00\x54", 3), -1, 7},
      {"short reply", true, std::string("\x60\x00", 2), -1, 7},
      {"no device", false, "", -1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unit_test::TempRoot root;
    if (c.present) root.write("/dev/i2c-1", c.reply);
    int v = 7;
    EXPECT_EQ(read_si7050_tmp(1, v), c.rc);
    EXPECT_EQ(v, c.value);
    // Another bus is another device.
    int other = 7;
    EXPECT_EQ(read_si7050_tmp(2, other), -1);
    EXPECT_EQ(other, 7);
  }
}

TEST(HardwareUtils, GpioLayerNeedsTheGpioClass) {
  {
    unit_test::TempRoot root;
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpio_init(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no GPIO access"), std::string::npos);
  }
  unit_test::TempRoot root;
  root.write("/sys/class/gpio/export", "");
  EXPECT_EQ(gpio_init(), 0);
}

TEST(Watchdog, OneTaskAtATimeAndAlwaysStoppable) {
  unit_test::TempRoot root;
  root.write("/dev/watchdog", "");  // stand-in device: the ioctls fail, the task runs its course
  testing::internal::CaptureStderr();
  EXPECT_EQ(wdog_start(5), 0);
  EXPECT_EQ(wdog_start(5), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wdog_stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Start WDOG time(5)"), std::string::npos) << err;
  EXPECT_NE(err.find("close"), std::string::npos) << err;

  // A stop right after the start is never lost.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(wdog_start(0), 0);
    ASSERT_EQ(wdog_stop(), 0);
  }
  testing::internal::GetCapturedStderr();

  // Without the device the task ends by itself; the handle stays until stop.
  unit_test::TempRoot empty;
  testing::internal::CaptureStderr();
  EXPECT_EQ(wdog_start(3), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(wdog_start(3), -1);
  EXPECT_EQ(wdog_stop(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("watchdog"), std::string::npos);
  wdog_start_test();
  wdog_stop_test();
}

// The plug-in's own record of what the bridge handed it.
struct test_filter_state_t {
  uint32_t last_params[15];
  int opens;
  int closes;
  uint32_t last_closed;
  int set_mode_calls;
  int last_x, last_y;
  int last_a, last_b, last_c;
  intptr_t last_d;
  uint32_t next_instance;
  int fail_open;
};

// A media table whose RegisterEvent records the registrations.
struct Reg {
  int id, event;
  vexa_event_cb_t cb;
  void* ctx;
};
std::vector<Reg> g_regs;
int fake_register(int id, int event, vexa_event_cb_t cb, void* ctx) {
  g_regs.push_back({id, event, cb, ctx});
  return 0;
}

struct FilterBridge : ::testing::Test {
  svc_test::EnvGuard root_{"UNIT_ROOT"};  // the plug-in path is a build path, not a unit path
  void* self = nullptr;
  test_filter_state_t* st = nullptr;
  vexaapi_t media{};
  void SetUp() override {
    ::unsetenv("UNIT_ROOT");
    self = ::dlopen(TEST_FILTER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(self, nullptr) << ::dlerror();
    st = static_cast<test_filter_state_t*>(::dlsym(self, "test_filter_state"));
    ASSERT_NE(st, nullptr);
    *st = {};
    g_regs.clear();
    media.RegisterEvent = fake_register;
    media.version = "2.9.9.4";
    board_services_bind_media(&media);
  }
  void TearDown() override {
    board_services_bind_media(nullptr);
    if (self) ::dlclose(self);
  }
};

TEST_F(FilterBridge, OpenEventsModeAndClose) {
  filter_t* f = filter_load(TEST_FILTER_PLUGIN, "test_filter_api");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(filter_open(f, 11, 1, 2, 3, 4, 5, 6, 9), 7);  // set mode's result
  EXPECT_EQ(st->opens, 1);
  const uint32_t want[15] = {1, 2, 0, 6, 3, 5, 4, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(st->last_params[i], want[i]) << i;
  EXPECT_EQ(st->last_x, 1);
  EXPECT_EQ(st->last_y, 9);
  ASSERT_EQ(g_regs.size(), 1u);
  EXPECT_EQ(g_regs[0].id, 11);
  EXPECT_EQ(g_regs[0].event, 16);
  EXPECT_EQ(f->slots[0].param, 3);

  // An event of the stream reaches the plug-in's process entry.
  int frame = 0;
  EXPECT_EQ(g_regs[0].cb(g_regs[0].ctx, 16, 10, 20, 30, (intptr_t)&frame), 60);
  EXPECT_EQ(st->last_d, (intptr_t)&frame);

  filter_set_mode(f, 11, 4, 5);
  EXPECT_EQ(st->last_x, 4);
  EXPECT_EQ(st->last_y, 5);
  filter_set_mode(f, 99, 6, 6);  // no such stream
  EXPECT_EQ(st->last_x, 4);

  testing::internal::CaptureStderr();
  filter_close(f, 11);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(st->closes, 1);
  ASSERT_EQ(g_regs.size(), 2u);
  EXPECT_EQ(g_regs[1].id, 11);
  EXPECT_EQ(g_regs[1].event, 0);
  EXPECT_EQ(g_regs[1].cb, nullptr);
  EXPECT_EQ(f->slots[0].in_use, 0);
  filter_free(f);
}

TEST_F(FilterBridge, TwelveSlotsThenRefusalAndFreeClosesTheRest) {
  filter_t* f = filter_load(TEST_FILTER_PLUGIN, "test_filter_api");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < FILTER_SLOTS; ++i) EXPECT_EQ(filter_open(f, 100 + i, 0, 0, 0, 0, 0, 0, 0), 7) << i;
  testing::internal::CaptureStderr();
  EXPECT_EQ(filter_open(f, 200, 0, 0, 0, 0, 0, 0, 0), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error open filter"), std::string::npos);
  EXPECT_EQ(st->opens, FILTER_SLOTS);

  // A plug-in that refuses to open.
  filter_t* g = filter_load(TEST_FILTER_PLUGIN, "test_filter_api");
  st->fail_open = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(filter_open(g, 300, 0, 0, 0, 0, 0, 0, 0), -1);
  testing::internal::GetCapturedStderr();
  filter_free(g);

  const size_t regs = g_regs.size();
  filter_free(f);
  EXPECT_EQ(st->closes, FILTER_SLOTS);
  EXPECT_EQ(g_regs.size(), regs + FILTER_SLOTS);  // every stream unregistered
  for (size_t i = regs; i < g_regs.size(); ++i) EXPECT_EQ(g_regs[i].cb, nullptr);
}

TEST_F(FilterBridge, NothingWithoutMediaLibraryStreamOrEntryTable) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(filter_load(TEST_FILTER_PLUGIN, "no_such_symbol"), nullptr);
  EXPECT_EQ(filter_load("/no/such/filter.so", "test_filter_api"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error load filter"), std::string::npos);

  filter_t* f = filter_load(TEST_FILTER_PLUGIN, "test_filter_api");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(filter_open(f, 0, 1, 2, 3, 4, 5, 6, 0), 0);  // zero stream handle
  EXPECT_EQ(filter_open(nullptr, 5, 1, 2, 3, 4, 5, 6, 0), 0);
  board_services_bind_media(nullptr);
  EXPECT_EQ(filter_open(f, 5, 1, 2, 3, 4, 5, 6, 0), 0);
  EXPECT_EQ(st->opens, 0);
  EXPECT_TRUE(g_regs.empty());
  filter_free(f);
}

}  // namespace
