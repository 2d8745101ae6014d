// Power of the cellular module and its firmware update.
#include "cellular/modem_power.h"

#include <cstdio>
#include <cstring>

#include "board_id.h"
#include "cmd_runner.h"
#include "i2c_bus.h"
#include "systemlog.h"
#include "unit_clock.h"
#include "unit_paths.h"
#include "util/board_util.h"

namespace cellular {
namespace {

// A pause of the firmware steps on the unit clock (not ended by a stop: the
// module must not be left half flashed).
void pause_ms(int ms) {
  UnitWaker w;
  unit_clock().sleep(w, ms);
}

int i2c_write2(i2c_bus_t* bus, uint8_t reg, uint8_t value) {
  const uint8_t b[2] = {reg, value};
  return i2c_bus_write(bus, b, 2) == 2 ? 0 : -1;
}

}  // namespace

std::string qmi_device() { return unit_path(kQmiDevice); }

int i2c_read_byte(i2c_bus_t* bus, uint8_t reg) {
  if (i2c_bus_write(bus, &reg, 1) != 1) {
    std::perror("Failed to write register address");
    return -1;
  }
  uint8_t v = 0;
  if (i2c_bus_read(bus, &v, 1) != 1) {
    std::perror("Failed to read from the I2C device");
    return -1;
  }
  return v;
}

int tca6408a_gpio(int pin, int value) {
  const char* dev = kExpanderDevice;
  i2c_bus_t* bus = i2c_bus_open(dev);
  if (!bus) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Failed to open the I2C bus dev(%s) \n\r", __FUNCTION__, __LINE__, dev);
    std::printf("%s.%d Failed to open the I2C bus dev(%s) \n\r", __FUNCTION__, __LINE__, dev);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR dev (%s) addr(0x%x) \n\r", __FUNCTION__, __LINE__, dev,
                    kExpanderAddress);
    return -1;
  }
  auto fail = [&](const char* what, int line) {
    i2c_bus_close(bus);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR %sdev (%s) addr(0x%x) \n\r", "tca6408a_gpio", line, what, dev,
                    kExpanderAddress);
    return -1;
  };
  if (i2c_bus_select(bus, kExpanderAddress) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Failed to acquire bus access and/or talk to slave 0x%d\n\r",
                    __FUNCTION__, __LINE__, kExpanderAddress);
    std::printf("%s.%d Failed to acquire bus access and/or talk to slave 0x%d\n\r", __FUNCTION__, __LINE__,
                kExpanderAddress);
    return fail("", __LINE__);
  }
  const int levels = i2c_read_byte(bus, kExpanderInputReg);
  if (levels < 0) return fail("i2c_read_byte ", __LINE__);
  const uint8_t bit = static_cast<uint8_t>(1u << pin);
  const uint8_t out = value == 1 ? static_cast<uint8_t>(levels | bit) : static_cast<uint8_t>(levels & ~bit);
  if (i2c_write2(bus, kExpanderOutputReg, out) != 0) {
    std::perror("Failed to write to the I2C device");
    return fail("i2c_write_byte ", __LINE__);
  }
  const int config = i2c_read_byte(bus, kExpanderConfigReg);
  if (config < 0) return fail("i2c_read_byte ", __LINE__);
  if (i2c_write2(bus, kExpanderConfigReg, static_cast<uint8_t>(config & ~bit)) != 0)
    std::perror("Failed to write to the I2C device");
  i2c_bus_close(bus);
  return 0;
}

bool run_firmware_update(const std::string& path) {
  const std::string dev = qmi_device();
  if (cmdr_run({"qmicli", "-d", dev, "--dms-set-operating-mode=offline"}) < 0) {
    std::printf("%s.%d ERROR qmicli -d /dev/cdc-wdm0 --dms-set-operating-mode=offline fail\n\r", __FUNCTION__,
                __LINE__);
    return false;
  }
  pause_ms(kFirmwarePauseMs);
  // The file name is one argument of the tool: no shell ever sees it.
  const int rc = cmdr_run({"qmi-firmware-update", "--update", "--cdc-wdm", dev, unit_path(path)});
  const bool ok = rc == 0;
  if (ok) std::printf("[FW] Firmware update finished successfully\n");
  pause_ms(kFirmwarePauseMs);
  const int reset = cmdr_run({"qmicli", "-d", dev, "--dms-set-operating-mode=reset"});
  if (reset < 0) {
    std::printf("%s.%d ERROR qmicli -d /dev/cdc-wdm0 --dms-set-operating-mode=reset fail\n\r", __FUNCTION__, __LINE__);
    return false;
  }
  std::printf("%s.%d  Update finish error(%d) status(%d)\n\r", __FUNCTION__, __LINE__, reset, ok ? 1 : 0);
  return ok;
}

int check_and_update_rc7620_firmware(std::set<std::string>* tried) {
  std::string path;
  if (!find_file_part_name(kFirmwarePattern, path)) return 0;
  if (tried && tried->count(path)) return 0;
  std::printf("%s.%d [Cellular FW] Found firmware:(%s) \n\r", __FUNCTION__, __LINE__, path.c_str());
  systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d [Cellular FW] Found firmware:(%s) \n\r", __FUNCTION__, __LINE__,
                  path.c_str());
  if (run_firmware_update(path)) {
    std::remove(unit_path(path).c_str());
    std::printf("%s.%d [Cellular FW] Update success - firmware removed (%s) \n\r", __FUNCTION__, __LINE__, path.c_str());
    systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d [Cellular FW] Update success - firmware removed (%s)\n\r",
                    __FUNCTION__, __LINE__, path.c_str());
    return 1;
  }
  if (tried) tried->insert(path);
  std::printf("%s.%d [Cellular FW] Update failed - firmware NOT removed (%s) \n\r", __FUNCTION__, __LINE__,
              path.c_str());
  systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d [Cellular FW] Update failed - firmware NOT removed (%s) \n\r",
                  __FUNCTION__, __LINE__, path.c_str());
  return -1;
}

}  // namespace cellular
