// GPIO alarm output through the sysfs GPIO files (under the root prefix).
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "context.h"
#include "oslite.h"
#include "unit_paths.h"
#include "os_thread.h"

namespace detrak {

int configure_gpio(int pin, const char* direction, int value, const char* operation) {
  const std::string base = unit_path("/sys/class/gpio");
  const std::string pin_dir = base + "/gpio" + std::to_string(pin);
  const char* error = nullptr;
  int result = 0;
  do {
    FILE* f = std::fopen((base + "/export").c_str(), "w");
    if (!f) {
      error = "Unable to open export file";
      break;
    }
    std::fprintf(f, "%d", pin);
    std::fclose(f);
    f = std::fopen((pin_dir + "/direction").c_str(), "w");
    if (!f) {
      error = "Unable to set direction";
      break;
    }
    std::fputs(direction, f);
    std::fclose(f);
    const std::string op = operation ? operation : "";
    if (op == "write") {
      f = std::fopen((pin_dir + "/value").c_str(), "w");
      if (!f) {
        error = "Unable to set value";
        break;
      }
      std::fprintf(f, "%d", value);
      std::fclose(f);
    } else if (op == "read") {
      f = std::fopen((pin_dir + "/value").c_str(), "r");
      if (!f) {
        error = "Unable to read value";
        break;
      }
      if (std::fscanf(f, "%d", &result) != 1) result = 0;
      std::fclose(f);
    }
  } while (false);
  if (error) {
    std::fprintf(stderr, "Error configuring GPIO: %s\n", error);
    return -1;
  }
  return result;
}

void activatePin(int ms, int pin) {
  configure_gpio(pin, "out", 1, "write");
  if (ms > 0) {
    timespec req{ms / 1000, long(ms % 1000) * 1000000L}, rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }
  configure_gpio(pin, "out", 0, "write");
}

namespace {
uint32_t g_last_pulse = 0;
bool g_pulse_armed = false;
}  // namespace

void gpio_trigger(hailo_imp_t* p) {
  if (p->ai_enable_gpio == 0) return;
  if (!g_pulse_armed) {
    g_pulse_armed = true;
    g_last_pulse = OS_GetKHClock();
  }
  uint32_t now = OS_GetKHClock();
  if (uint32_t(now - g_last_pulse) > uint32_t(p->ai_gpio_ignore_sec) * 1000u) {
    const int ms = p->ai_gpio_on_period_ms, pin = p->pin_number;
    OS_StartThread("detrak_gpio", [ms, pin] {
      pthread_setname_np(pthread_self(), "detrak_gpio");
      activatePin(ms, pin);
    }).detach();
    g_last_pulse = now;
  }
}

}  // namespace detrak
