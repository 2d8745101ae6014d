// Power of the cellular module (the GPIO expander on board 9) and its
// firmware update from "/management/RC76xx_Release*" with the libqmi tools.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct i2c_bus_t;

namespace cellular {

constexpr const char* kExpanderDevice = "/dev/i2c-3";
constexpr int kExpanderAddress = 0x21;
constexpr int kExpanderInputReg = 0;
constexpr int kExpanderOutputReg = 1;
constexpr int kExpanderConfigReg = 3;
constexpr int kModemEnablePin = 0;  // driven low when the module is switched on
constexpr int kModemSupplyPin = 5;  // 1 on, 0 off
constexpr int kBoardExpander = 9;   // the supply through the expander
constexpr int kBoardMicro = 10;     // the supply through the microcontroller
constexpr const char* kFirmwarePattern = "/management/RC76xx_Release*";
constexpr const char* kQmiDevice = "/dev/cdc-wdm0";
constexpr int kFirmwarePauseMs = 2000;

// The QMI control device as a unit path.
std::string qmi_device();
// One register of the expander: 0..255, or -1 (reported).
int i2c_read_byte(i2c_bus_t* bus, uint8_t reg);
// Sets one expander pin as an output at value (1 high, other values low),
// the other outputs as read from the input register; 0 or -1 (logged).
int tca6408a_gpio(int pin, int value);
// Flashes one firmware file: operating mode offline, qmi-firmware-update with
// the file as one argument, operating mode reset. True when the update tool
// exited with status 0.
bool run_firmware_update(const std::string& path);
// The first firmware file (glob order): 0 none, 1 flashed and removed, -1
// failed (the file stays). A file in `tried` counts as none; a failed file is
// added to it, so one failing file is tried once per start of the modem.
int check_and_update_rc7620_firmware(std::set<std::string>* tried = nullptr);

}  // namespace cellular
