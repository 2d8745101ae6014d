// Power services of the Merid manager: sleep, reboot, periodic reset and the
// battery gauge.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cmd_runner.h"
#include "i2c_bus.h"
#include "merid/merid_components.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid/merid_stm.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "oslite.h"
#include "os_thread.h"
#include "systemlog.h"

namespace {

constexpr const char* kGaugeDevice = "/dev/i2c-0";
constexpr int kGaugeAddress = 0x63;
enum gauge_reg : uint8_t {
  REG_CONTROL = 1,
  REG_ACR = 3,  // 3..6, most significant first
  REG_VOLTAGE = 15,
  REG_CURRENT = 25,
};
// Gauge scale: capacity x 1e6 / kCountUAh = accumulator counts of a full battery.
constexpr double kCountUAh = 214.91935483870967;
constexpr double kVoltLsb = 0.000955;
constexpr double kCurrentLsb = 2.975e-06;
constexpr double kSenseOhm = 0.124;

int i2c_read_reg(i2c_bus_t* bus, unsigned char reg, unsigned char* value) {
  if (i2c_bus_write(bus, &reg, 1) != 1) {
    std::printf("%s.%d write reg address failed \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (i2c_bus_read(bus, value, 1) != 1) {
    std::printf("%s.%dread reg value failed \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return 0;
}

int i2c_write_reg(i2c_bus_t* bus, unsigned char reg, unsigned char value) {
  const unsigned char d[2] = {reg, value};
  if (i2c_bus_write(bus, d, 2) != 2) {
    std::printf("%s.%d i2c write reg failed \n\r", "i2c_write_reg", __LINE__);
    return -1;
  }
  return 0;
}

i2c_bus_t* open_gauge(const char* fn) {
  i2c_bus_t* bus = i2c_bus_open(kGaugeDevice);
  if (!bus) {
    std::printf("%s.%d open /dev/i2c-0 failed \n\r", fn, __LINE__);
    return nullptr;
  }
  if (i2c_bus_select(bus, kGaugeAddress) != 0) {
    std::printf("%s.%d ioctl I2C_SLAVE failed \n\r", fn, __LINE__);
    i2c_bus_close(bus);
    return nullptr;
  }
  return bus;
}

int read_acr(i2c_bus_t* bus, uint32_t& acr) {
  unsigned char r[4] = {};
  for (int i = 0; i < 4; ++i)
    if (i2c_read_reg(bus, static_cast<unsigned char>(REG_ACR + i), &r[i]) != 0) return -1;
  acr = static_cast<uint32_t>(r[0]) << 24 | static_cast<uint32_t>(r[1]) << 16 | static_cast<uint32_t>(r[2]) << 8 | r[3];
  std::printf("%s.%d ACR bytes: D=0x%02X E=0x%02X F=0x%02X G=0x%02X\n", "getBatteryACRReg", __LINE__, r[0], r[1], r[2],
              r[3]);
  return 0;
}

int read_u16(i2c_bus_t* bus, unsigned char reg, uint16_t& v) {
  unsigned char hi = 0, lo = 0;
  if (i2c_read_reg(bus, reg, &hi) != 0 || i2c_read_reg(bus, static_cast<unsigned char>(reg + 1), &lo) != 0) return -1;
  v = static_cast<uint16_t>(hi << 8 | lo);
  return 0;
}

}  // namespace

void MeridManager::goToSleep(int mode) {
  std::fprintf(stderr, "%s.%d System go to sleep mode(%d)\n\r", __FUNCTION__, __LINE__, mode);
  std::thread t = OS_StartThread("merid_sleep", [this, mode] {
    try {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Preparing the system for sleep\n\r", "goToSleep", __LINE__);
      if (m_log) m_log->write(merid_log::INFO, "Preparing the system for sleep");
      if (m_imp) {
        m_imp->stop();
        m_imp->updateLogStatus();
      }
      if (m_events) {
        OS_MSleep(100);
        m_events->stop();
      }
      if (m_events_new) {
        OS_MSleep(100);
        m_events_new->stop();
      }
      OS_MSleep(1000);
      cmdr_run({"sync"});
      if (m_modem) m_modem->powerOff();
      if (m_stm) {
        if (mode != 0) {
          systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d system go to deep sleep\n\r", "goToSleep", __LINE__);
          if (m_log) m_log->write(merid_log::INFO, "system go to deep sleep");
          m_stm->deepShutdownIMX8();
        } else {
          systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d system go to sleep\n\r", "goToSleep", __LINE__);
          if (m_log) m_log->write(merid_log::INFO, "system go to sleep");
          m_stm->shutdownIMX8();
        }
      } else {
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d system failed go to sleep\n\r", "goToSleep", __LINE__);
        if (m_log) m_log->write(merid_log::ERROR, "system failed go to sleep");
      }
    } catch (...) {
      std::fprintf(stderr, "%s.%d sleep ended by an exception\n\r", "goToSleep", __LINE__);
    }
  });
  std::lock_guard<std::mutex> lk(sleep_mu_);
  sleep_threads_.push_back(std::move(t));
}

void MeridManager::reboot() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Preparing the system for reboot\n\r", __FUNCTION__, __LINE__);
  if (m_log) m_log->write(merid_log::INFO, "Preparing the system for reboot");
  if (m_imp) {
    std::fprintf(stderr, "%s.%d stop all active actions\n\r", __FUNCTION__, __LINE__);
    m_imp->stop();
    std::fprintf(stderr, "%s.%d update user-log state\n\r", __FUNCTION__, __LINE__);
    m_imp->updateLogStatus();
  }
  if (m_log) m_log->write(merid_log::INFO, "reboot");
  std::fprintf(stderr, "%s.%d call OS Reboot\n\r", __FUNCTION__, __LINE__);
  merid_call_reboot();
}

void MeridManager::manageResetSystem() {
  int hours = 0;
  {
    rebootTimeoutCfg* g = nullptr;
    std::unique_lock<std::recursive_mutex> lk;
    if (m_cfg) {
      lk = m_cfg->guard();
      CfgItem* item = nullptr;
      if (m_cfg->getCFGGroupPTR("reset_timeout", item) == 0) g = dynamic_cast<rebootTimeoutCfg*>(item);
    }
    if (!g) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d read reset system time from cfg failed", __FUNCTION__, __LINE__);
      std::printf("%s.%d ERROR config ***************************************\n\r", __FUNCTION__, __LINE__);
      return;
    }
    hours = g->reset_timeout_h;
    g->write();
  }
  const merid_clock_t& clock = merid_clock();
  const uint32_t start = clock.mono_ms();
  if (hours <= 0) return;
  const uint32_t limit = static_cast<uint32_t>(hours) * 3600000u;
  uint32_t total = 0, prev = start;
  while (clock.sleep(stop_waker_, 1000)) {
    const uint32_t now = clock.mono_ms();
    const uint32_t step = now - prev;
    total += step < 2001 ? step : 1000;
    prev = now;
    if (total < limit) continue;
    std::printf("%s.%d reset system every  hours(%d) CurT(%d) start(%d) passms(%d) \n\r", __FUNCTION__, __LINE__,
                hours, static_cast<int>(now), static_cast<int>(start), static_cast<int>(limit));
    if (!clock.sleep(stop_waker_, 2000)) return;
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d reset system every %d hours", __FUNCTION__, __LINE__, hours);
    if (m_log) m_log->write(merid_log::INFO, "reset system every %d hours", hours);
    if (m_imp && m_imp->m_vpn) m_imp->m_vpn->stop_vpn();
    if (!clock.sleep(stop_waker_, 2000)) return;
    if (m_imp) m_imp->reboot();
    prev = clock.mono_ms();
  }
}

int MeridManager::getBatteryACRReg(unsigned& value) {
  i2c_bus_t* bus = open_gauge(__FUNCTION__);
  if (!bus) return -1;
  unsigned char control = 0;
  if (i2c_read_reg(bus, REG_CONTROL, &control) == 0) i2c_write_reg(bus, REG_CONTROL, control | 0x02);
  OS_MSleep(100);
  uint32_t acr = 0;
  if (read_acr(bus, acr) != 0) {
    std::fprintf(stderr, "Failed to read ACR registers\n");
    i2c_bus_close(bus);
    return -1;
  }
  std::printf("%s.%d ACR value (hex): 0x%08X\n", __FUNCTION__, __LINE__, acr);
  std::printf("%s.%d ACR value (dec): %u\n", __FUNCTION__, __LINE__, acr);
  value = acr;
  i2c_bus_close(bus);
  return 0;
}

int MeridManager::getBatteryStatus(double& percent, double& voltage, double& current, int capacity,
                                   unsigned fullRegister) {
  // The formula divides by the capacity: an unset capacity gives no reading.
  if (capacity <= 0) {
    std::printf("%s.%d battery capacity %d not set \n\r", __FUNCTION__, __LINE__, capacity);
    return -1;
  }
  i2c_bus_t* bus = open_gauge(__FUNCTION__);
  if (!bus) return -1;
  auto fail = [bus](const char* what, int line) {
    if (what) std::printf("%s.%d %s \n\r", "getBatteryStatus", line, what);
    i2c_bus_close(bus);
    return -1;
  };
  unsigned char control = 0;
  if (i2c_read_reg(bus, REG_CONTROL, &control) != 0) return fail("read CONTROL failed", __LINE__);
  if (i2c_write_reg(bus, REG_CONTROL, static_cast<unsigned char>((control & 0x1F) | 0xC0)) != 0)
    return fail("write CONTROL failed", __LINE__);
  i2c_read_reg(bus, REG_CONTROL, &control);
  uint32_t acr = 0;
  uint16_t v = 0, c = 0;
  if (read_acr(bus, acr) != 0 || read_u16(bus, REG_VOLTAGE, v) != 0 || read_u16(bus, REG_CURRENT, c) != 0)
    return fail(nullptr, __LINE__);
  const double counts = capacity * 1000000.0 / kCountUAh;
  const double empty_d = static_cast<double>(fullRegister) - counts;
  const uint32_t empty = empty_d <= 0 ? 0u : static_cast<uint32_t>(empty_d);
  const int64_t diff = static_cast<int64_t>(acr) - static_cast<int64_t>(empty);
  double pct = static_cast<double>(diff) * kCountUAh / (capacity * 1000000.0) * 100.0;
  if (pct < 0) pct = 0;
  if (pct > 100) pct = 100;
  voltage = v * kVoltLsb;
  current = std::fabs(static_cast<int16_t>(c) * kCurrentLsb / kSenseOhm * 1000.0);
  percent = pct;
  i2c_bus_close(bus);
  return 0;
}
