// The facade's time, power and device operations: the board clock, the
// microcontroller clock and the network time; power-off and the low-power
// boot setting; the external power rails of both editions; accelerometer,
// microcontroller GPIOs, battery gauge and LEDs.
#include <cstdio>
#include <ctime>
#include <string>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "gpio_leds.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid/merid_stm.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "qbxr_cfg.h"
#include "sys_info.h"
#include "systemlog.h"

namespace {

using merid_detail::get_group;
using merid_detail::group;
using merid_detail::set_group;

// Two-digit years the clocks take (a product limit), and the network's.
constexpr int kYearMin = 25, kYearMax = 40;
constexpr int kNetYearMin = 2024, kNetYearMax = 2040;
// powerOff() compares the modem's reported state with this value; a different state makes it
// choose sleep mode 0 instead of 1.
constexpr int kModemStateOff = 6;  // the modem state in which the board powers down deeply

// Sysfs pins of the rails.
enum rail_gpio : int {
  GPIO_KOLVET_IN1 = 1,
  GPIO_USB2 = 7,
  GPIO_CAM1_EN = 10,
  GPIO_KOLVET_IN2 = 11,
  GPIO_CAM1_SEL_B = 14,
  GPIO_CAM1_SEL_A = 15,
  GPIO_VMEZZ = 114,
  GPIO_CAM2_SEL_A = 119,
  // Both editions drive this pin: the Pyrrin rails use it as the enable of camera 2, the Kolvat
  // rails switch it by hailo_pon. A change of the number touches both apply methods.
  GPIO_CAM2_EN_HAILO = 123,
  GPIO_CAM2_SEL_B = 125,
};
// The text relies on shell redirection into sysfs, so it has to go through cmdr_shell();
// cmdr_run() with an argument list would not open the file. "1-0050" is the Linux name of the
// device at address 0x50 on I2C bus 1.
constexpr const char* kTcpciBind = "echo \"1-0050\" > /sys/bus/i2c/drivers/tcpci/bind";
constexpr const char* kTcpciUnbind = "echo \"1-0050\" > /sys/bus/i2c/drivers/tcpci/unbind";

int gpio_write(int pin, int value) { return configure_gpio(pin, "out", value, "write"); }

// The camera selector pins of value 1..4: 1 gives 0/0, 2 gives 1/0, 3 gives 0/1, 4 gives 1/1.
void select_camera(int value, int pin_a, int pin_b) {
  // A value of 0 means the camera is off: the selector pins then keep their last levels, and the
  // caller leaves the enable pin low.
  if (value < 1 || value > 4) return;
  // The pins carry value - 1 in binary, low bit on pin_a and high bit on pin_b. For value 3 that
  // is 2, binary 10, so pin_a gets 0 and pin_b gets 1.
  gpio_write(pin_a, (value - 1) & 1);
  gpio_write(pin_b, ((value - 1) >> 1) & 1);
}

void bind_usb_controller(int on) { cmdr_shell(on ? kTcpciBind : kTcpciUnbind); }

// Stores one variable of the boot environment, which outlives a restart. With out set, the tool's
// normal and error output are both captured into it, so a failure message can be traced; without
// it the default options are used.
int fw_setenv(const char* name, const char* value, std::string* out = nullptr) {
  cmdr_opts o;
  if (out) {
    o.flags = CMDR_CAPTURE | CMDR_MERGE_ERR;
    o.out = out;
  }
  return cmdr_run({"fw_setenv", name, value}, o);
}

// Gregorian rule for a full four-digit year: 2100 is not a leap year, 2000 and 2400 are.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The year matters only for February. Month numbers outside 1..12 fall into the default and give
// 31, so callers have to keep the month in range themselves.
int month_days(int month, int year) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return leap(year) ? 29 : 28;
    default: return 31;
  }
}

}  // namespace

// Shifts a date by a number of hours, in place. At most one day is carried in either direction, so
// hour + offset has to stay within -24..47. Example: 22 h on 31 December 2024 with offset 3 gives
// 25, so hour 1, day 32, which rolls to 1 January 2025.
void calculateLocalTime(int offset, int& hour, int& day, int& month, int& year) {
  hour += offset;
  if (hour >= 24) {
    hour -= 24;
    ++day;
    // The day is checked against the length of the old month, before the month is advanced; the
    // year is advanced last, after month 13 has shown up.
    if (month >= 1 && month <= 12 && day > month_days(month, year)) {
      day = 1;
      ++month;
    }
    if (month > 12) {
      month = 1;
      ++year;
    }
  } else if (hour < 0) {
    // Backward case: 1 h on 1 March 2024 with offset -2 gives -1, so hour 23 and day 0. The month
    // steps back to February first, and only then is its length asked for, which gives day 29.
    hour += 24;
    --day;
    if (day < 1) {
      --month;
      if (month < 1) {
        month = 12;
        --year;
      }
      // Month and year have to be final here, since the length of February depends on both.
      day = month_days(month, year);
    }
  }
}

// ---- time ----

int MeridImp::loadTime() {
  // The microcontroller object is taken from the manager again at this point, because
  // updateTimeFromSTM32() works on m_stm. If it is null that method returns 0 and the loop below
  // ends without waiting.
  if (m_manager) m_stm = m_manager->m_stm;
  const merid_clock_t& clock = merid_clock();
  MeridWaker w;
  const uint32_t start = clock.mono_ms();
  while (updateTimeFromSTM32() != 0) {
    // The limit is tested after a failed attempt, so the clock is read at least once. The unsigned
    // difference stays right when the millisecond counter wraps: a start of 0xFFFFFFF0 and a now
    // of 0x10 give 32.
    if (clock.mono_ms() - start >= static_cast<uint32_t>(load_time_limit_ms)) return -1;
    clock.sleep(w, load_time_period_ms);
  }
  return 0;
}

// Copies the microcontroller's clock to the board. A failed read and a year outside 25..40 both
// return -1, which makes loadTime() try again; no microcontroller counts as nothing to do and
// returns 0.
int MeridImp::updateTimeFromSTM32() {
  if (!m_stm) return 0;
  int h = 0, mi = 0, s = 0, d = 0, mo = 0, y = 0;
  if (m_stm->getRTC(h, mi, s, d, mo, y) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d stm get time fail\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (y >= kYearMin && y <= kYearMax) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d stm time h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d)\n\r",
                    __FUNCTION__, __LINE__, h, mi, s, d, mo, y);
    updateIMX8Time(h, mi, s, d, mo, y);
    return 0;
  }
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d stm worng time h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d)\n\r",
                  __FUNCTION__, __LINE__, h, mi, s, d, mo, y);
  return -1;
}

// Sets the system clock, then the board's hardware clock. The year has two digits here, so 2026 is
// passed as 26. A month of zero or less is replaced by January, while a year out of range is
// refused with -1 and leaves both clocks alone. The exit codes of the two commands are not looked
// at.
int MeridImp::updateIMX8Time(int hour, int minute, int second, int day, int month, int year) {
  if (month <= 0) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d worng month h(%d),min(%d),sec(%d),d(%d),mon(%d),y(%d)\n\r",
                    __FUNCTION__, __LINE__, hour, minute, second, day, month, year);
    month = 1;
  }
  if (year < kYearMin || year > kYearMax) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d worng time h(%d),min(%d),sec(%d),d(%d),mon(%d),y(%d)\n\r",
                    __FUNCTION__, __LINE__, hour, minute, second, day, month, year);
    return -1;
  }
  char when[64];
  std::snprintf(when, sizeof when, "20%02d.%02d.%02d-%02d:%02d:%02d", year, month, day, hour, minute, second);
  // The order matters: hwclock -w copies the system time into the hardware clock, so date has to
  // have set the new time before it runs.
  cmdr_run({"date", "-s", when});
  cmdr_run({"hwclock", "-w"});
  return 0;
}

// Takes a time given by the user, with a two-digit year. Without a microcontroller the board clock
// is still set, but the result is -1. When the stored time source is 1, the given values are
// dropped and the modem is flagged to fetch the network time; that time comes in through
// onCellularTimeReady().
int MeridImp::setRTCTime(int hour, int minute, int second, int day, int month, int year) {
  if (!m_stm) {
    updateIMX8Time(hour, minute, second, day, month, year);
    return -1;
  }
  int src = 0;
  const bool have_time = get_group<timeCfg>(m_cfg, "time", [&](timeCfg& g) { src = g.src; }) == 0;
  if (have_time && src == 1) {
    std::fprintf(stderr, "%s.%d requestTimeFromCellular\n\r", __FUNCTION__, __LINE__);
    if (m_modem) m_modem->m_update_time_flag = 1;
    return 0;
  }
  // The user's time is in force now, so a pending request for the network time is withdrawn;
  // otherwise it could overwrite the value set below.
  if (m_modem) m_modem->m_update_time_flag = 0;
  if (year < kYearMin) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d user update time failed  - bad time\n\r", __FUNCTION__, __LINE__);
    if (m_log) m_log->write(merid_log::ERROR, "user update time failed - bad time");
    return 0;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d user update time h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d) \n\r",
                  __FUNCTION__, __LINE__, hour, minute, second, day, month, year);
  if (m_log)
    m_log->write(merid_log::INFO, "user update time h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d)", hour, minute, second,
                 day, month, year);
  // The microcontroller goes first and the board follows only if it took the time. This keeps the
  // two clocks in step, as loadTime() copies the microcontroller's value to the board again.
  if (m_stm->safeUpdateRTC(hour, minute, second, day, month, year) == 0)
    updateIMX8Time(hour, minute, second, day, month, year);
  return 0;
}

// Takes the network time with a four-digit year, shifts it by the configured offset in hours and
// sets both clocks. If the time group cannot be read the time is used unshifted.
void MeridImp::onCellularTimeReady(int hour, int minute, int second, int day, int month, int year) {
  if (year < kNetYearMin || year > kNetYearMax) {
    std::fprintf(stderr, "%s.%d bad time from cellular h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d) \n\r", __FUNCTION__,
                 __LINE__, hour, minute, second, day, month, year);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d bad time from cellular h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d) \n\r",
                    __FUNCTION__, __LINE__, hour, minute, second, day, month, year);
    return;
  }
  int offset = 0;
  if (get_group<timeCfg>(m_cfg, "time", [&](timeCfg& g) { offset = g.offset; }) == 0)
    calculateLocalTime(offset, hour, day, month, year);
  // Must come after calculateLocalTime(), which works on the full year and may itself change it at
  // New Year. The clock setters below take two digits: 2026 becomes 26.
  year -= 2000;
  std::fprintf(stderr, "%s.%d update time from cellular h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d) \n\r", __FUNCTION__,
               __LINE__, hour, minute, second, day, month, year);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d update time from cellular h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d) \n\r",
                  __FUNCTION__, __LINE__, hour, minute, second, day, month, year);
  if (m_log)
    m_log->write(merid_log::INFO, "update time from cellular h(%d) min(%d) sec(%d) d(%d) mon(%d) y(%d)", hour, minute,
                 second, day, month, year);
  // A microcontroller that refuses the time stops the update, so the board clock does not run
  // ahead of it. With no microcontroller the board clock is set alone.
  if (m_stm && m_stm->safeUpdateRTC(hour, minute, second, day, month, year) != 0) return;
  updateIMX8Time(hour, minute, second, day, month, year);
}

// Only stores the choice. The source is looked at by the next setRTCTime(), the offset by the next
// onCellularTimeReady(); no clock changes here.
int MeridImp::setTimeParams(int src, int offset) {
  return set_group<timeCfg>(m_cfg, "time", [&](timeCfg& g) {
    g.src = src;
    g.offset = offset;
  });
}

int MeridImp::getTimeParams(int& src, int& offset) {
  return get_group<timeCfg>(m_cfg, "time", [&](timeCfg& g) {
    src = g.src;
    offset = g.offset;
  });
}

// ---- power ----

int MeridImp::powerOff() {
  if (!m_cfg) return -1;
  // Mode 1 is the starting choice. It drops to 0 only when cellular is enabled in the
  // configuration, a modem object exists and its state is not kModemStateOff. With cellular
  // disabled the modem is not asked at all.
  int mode = 1, enable = 0;
  if (get_group<cellularCfg>(m_cfg, "cellular", [&](cellularCfg& g) { enable = g.enable; }) == 0 && enable != 0 &&
      m_modem) {
    int state = 0, changed = 0;
    m_modem->getStatus(state, changed);
    if (state != kModemStateOff) mode = 0;
  }
  std::fprintf(stderr, "%s.%d goToSleep mode(%d)\n\r", __FUNCTION__, __LINE__, mode);
  if (m_manager) m_manager->goToSleep(mode);
  return 0;
}

// Asks for mode 1 without looking at the cellular setting or the modem state, unlike powerOff().
int MeridImp::deepPowerOff() {
  std::fprintf(stderr, "%s.%d goToSleep\n\r", __FUNCTION__, __LINE__);
  if (m_manager) m_manager->goToSleep(1);
  return 0;
}

// Writes the power choice to the boot environment and restarts the board, since the variable is
// meant for the next start. If the write fails there is no restart and the tool's exit code is
// returned to the caller.
int MeridImp::setSystemPower(int low) {
  std::string text;
  int ret;
  if (low) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d set low power\n\r", __FUNCTION__, __LINE__);
    ret = fw_setenv("is_dtb_low_power", "1", &text);
  } else {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d set high power\n\r", __FUNCTION__, __LINE__);
    ret = fw_setenv("is_dtb_low_power", "0", &text);
  }
  std::fprintf(stderr, "%s.%d ret(%d) is_system_low_power(%s)\n\r", __FUNCTION__, __LINE__, ret, text.c_str());
  if (ret == 0) merid_call_reboot();
  return ret;
}

int MeridImp::getSystemPower(int& low) { return is_low_power(low); }

int MeridImp::cellular_power_off() {
  if (!m_modem) return -1;
  m_modem->powerOff();
  return 0;
}

// ---- rails ----

int MeridImp::getExternalPowerPyrrin(int& cam1_val, int& cam2_val, int& usb1, int& usb2) {
  return get_group<powerCfg>(m_cfg, "power", [&](powerCfg& g) {
    cam1_val = g.cam1_val;
    cam2_val = g.cam2_val;
    usb1 = g.usb1;
    usb2 = g.usb2;
  });
}

// Refuses the call unless the running application is Pyrrin, because the rails of the other
// edition share pins with this one. The values go to the configuration first and are read back
// from there by the apply step, so a failed store leaves the pins untouched.
int MeridImp::setExternalPowerPyrrin(int cam1_val, int cam2_val, int usb1, int usb2) {
  int app = 0;
  if (getCurrApplication(app) != 0 || app != MERID_APP_ID_PYRRIN) {
    std::fprintf(stderr, "%s.%d application is not pyrrin\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  std::fprintf(stderr, "%s.%d cam1(%d) cam2(%d)\n\r", __FUNCTION__, __LINE__, cam1_val, cam2_val);
  if (set_group<powerCfg>(m_cfg, "power", [&](powerCfg& g) {
        g.cam1_val = cam1_val;
        g.cam2_val = cam2_val;
        g.usb1 = usb1;
        g.usb2 = usb2;
      }) != 0) {
    std::fprintf(stderr, "%s.%d cfg not init!\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return applyExternalPowerPyrrin();
}

// Brings the pins to the stored settings and can be called without a preceding set. The result is
// that of the last pin write only.
int MeridImp::applyExternalPowerPyrrin() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d apply external pyrrin\n\r", __FUNCTION__, __LINE__);
  if (m_log) m_log->write(merid_log::INFO, "apply external pyrrin");
  int cam1 = 0, cam2 = 0, usb1 = 0, usb2 = 0;
  if (getExternalPowerPyrrin(cam1, cam2, usb1, usb2) != 0) return -1;
  // Both cameras are disabled before the selectors move, and enabled again after them, so that a
  // camera is not powered while its selector pins pass through an intermediate combination. From 2
  // (1/0) to 3 (0/1), for example, pin A changes before pin B and gives 0/0 for a moment.
  gpio_write(GPIO_CAM1_EN, 0);
  gpio_write(GPIO_CAM2_EN_HAILO, 0);
  select_camera(cam1, GPIO_CAM1_SEL_A, GPIO_CAM1_SEL_B);
  select_camera(cam2, GPIO_CAM2_SEL_A, GPIO_CAM2_SEL_B);
  if (cam1) gpio_write(GPIO_CAM1_EN, 1);
  if (cam2) gpio_write(GPIO_CAM2_EN_HAILO, 1);
  bind_usb_controller(usb1);
  return gpio_write(GPIO_USB2, usb2 ? 1 : 0);
}

// The outputs are written only when the group could be read; on -1 the caller's variables keep
// what they held.
int MeridImp::getExternalPowerKolvat(int& vcam1, int& v_pass, int& vmezz, int& vo_pass2, int& hailo_pon, int& usb1) {
  if (!m_cfg) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d p_cfg is null\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (get_group<powerKolvatCfg>(m_cfg, "kolvat_power", [&](powerKolvatCfg& g) {
        vcam1 = g.vcam1;
        v_pass = g.v_pass;
        vmezz = g.vmezz;
        vo_pass2 = g.vo_pass2;
        hailo_pon = g.hailo_pon;
        usb1 = g.usb1;
      }) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get power config failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO,
                  "%s.%d vcam1(%d) v_pass(%d) vmezz(%d) vo_pass2(%d) hailo_pon(%d) usb1_enable(%d)\n\r", __FUNCTION__,
                  __LINE__, vcam1, v_pass, vmezz, vo_pass2, hailo_pon, usb1);
  return 0;
}

// Stores all six values first, then lets applyExternalPowerKolvat() read them back and act on
// them. Nothing is switched if the store fails.
int MeridImp::setExternalPowerKolvat(int vcam1, int v_pass, int vmezz, int vo_pass2, int hailo_pon, int usb1) {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d vcam1(%d) v_pass(%d) vmezz(%d) vo_pass2(%d) hailo_pon(%d) usb1(%d)\n\r",
                  __FUNCTION__, __LINE__, vcam1, v_pass, vmezz, vo_pass2, hailo_pon, usb1);
  if (set_group<powerKolvatCfg>(m_cfg, "kolvat_power", [&](powerKolvatCfg& g) {
        g.vcam1 = vcam1;
        g.v_pass = v_pass;
        g.vmezz = vmezz;
        g.vo_pass2 = vo_pass2;
        g.hailo_pon = hailo_pon;
        g.usb1 = usb1;
      }) != 0) {
    std::fprintf(stderr, "%s.%d cfg not init!\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return applyExternalPowerKolvat();
}

// Spreads the stored settings over three places: board pins, boot variables and the
// microcontroller. The results of the single steps are not collected, so 0 means that the settings
// could be read and the steps were run.
int MeridImp::applyExternalPowerKolvat() {
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d apply external power\n\r", __FUNCTION__, __LINE__);
  if (m_log) m_log->write(merid_log::INFO, "apply external power");
  int vcam1 = 0, v_pass = 0, vmezz = 0, vo_pass2 = 0, hailo_pon = 0, usb1 = 0;
  if (getExternalPowerKolvat(vcam1, v_pass, vmezz, vo_pass2, hailo_pon, usb1) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d apply external power failed\n\r", __FUNCTION__, __LINE__);
    if (m_log) m_log->write(merid_log::ERROR, "apply external power failed");
    return -1;
  }
  configure_gpio(GPIO_KOLVET_IN1, "in", 0, "read");
  configure_gpio(GPIO_KOLVET_IN2, "in", 0, "read");
  // Switching on only records the boot variable and does not drive the pin here; switching off
  // drives the pin low at once and records it too.
  if (vmezz) {
    fw_setenv("kolvat_vmezz", "1");
  } else {
    gpio_write(GPIO_VMEZZ, 0);
    fw_setenv("kolvat_vmezz", "0");
  }
  if (hailo_pon) {
    gpio_write(GPIO_CAM2_EN_HAILO, 1);
    fw_setenv("kolvat_hailo_pon", "1");
  } else {
    gpio_write(GPIO_CAM2_EN_HAILO, 0);
    fw_setenv("kolvat_hailo_pon", "0");
  }
  bind_usb_controller(usb1);
  // These three rails hang on the microcontroller, not on board pins. Without it their values stay
  // in the configuration only.
  if (m_stm) m_stm->setExtPower(vcam1, v_pass, vo_pass2);
  return 0;
}

// ---- accelerometer and microcontroller GPIOs ----

int MeridImp::setAccelerometerParams(int full_scale, int am_treshold) {
  // Configuration first: if it cannot be stored, the sensor keeps its old settings and the two do
  // not drift apart. A missing microcontroller is no error, as the values are stored by then.
  if (set_group<accelerometerCfg>(m_cfg, "acc_setup", [&](accelerometerCfg& g) {
        g.full_scale = full_scale;
        g.am_treshold = am_treshold;
      }) != 0)
    return -1;
  if (m_stm) m_stm->setAccelerometer(full_scale, am_treshold);
  return 0;
}

// Each pin has its own group, named by its number: gpio 3 uses "gpio3". After the store the setup
// is read back and sent by applyGPIOSetup().
int MeridImp::setGPIOParams(int gpio, int direction, int input_pull_mode, int output_init_value,
                            int output_trigger_value) {
  if (set_group<GPIOCfg>(m_cfg, "gpio" + std::to_string(gpio), [&](GPIOCfg& g) {
        g.direction = direction;
        g.input_pull_mode = input_pull_mode;
        g.output_init_value = output_init_value;
        g.output_trigger_value = output_trigger_value;
      }) != 0)
    return -1;
  return applyGPIOSetup(gpio);
}

int MeridImp::getGPIOParams(int gpio, int& direction, int& input_pull_mode, int& output_init_value,
                            int& output_trigger_value) {
  return get_group<GPIOCfg>(m_cfg, "gpio" + std::to_string(gpio), [&](GPIOCfg& g) {
    direction = g.direction;
    input_pull_mode = g.input_pull_mode;
    output_init_value = g.output_init_value;
    output_trigger_value = g.output_trigger_value;
  });
}

// Sends direction, pull mode and initial level to the microcontroller. The trigger value is read
// along with them but not sent; it is only kept in the configuration.
int MeridImp::applyGPIOSetup(int gpio) {
  int direction = 0, pull = 0, init = 0, trigger = 0;
  if (getGPIOParams(gpio, direction, pull, init, trigger) != 0) return -1;
  if (m_stm) m_stm->setGPIO(gpio, direction, pull, init);
  return 0;
}

// ---- battery ----

int MeridImp::getBatteryStatus(double& percent, double& voltage, double& current) {
  int capacity = 0;
  unsigned full = 0;
  if (get_group<BatteryCfg>(m_cfg, "Battery", [&](BatteryCfg& g) {
        capacity = g.battery_capacity;
        full = g.acr_register_full;
      }) != 0)
    return -1;
  // Both the capacity and the full mark have to be non-zero, so setBatterySetup() and
  // setBatteryCalibFull() must have filled the group before a status can be given. The outputs are
  // not touched on this path.
  if (capacity == 0 || full == 0 || !m_manager) return -1;
  return m_manager->getBatteryStatus(percent, voltage, current, capacity, full);
}

// Leaves acr_register_full alone, so a new capacity does not discard the calibration.
int MeridImp::setBatterySetup(int battery_capacity, double battery_voltage) {
  return set_group<BatteryCfg>(m_cfg, "Battery", [&](BatteryCfg& g) {
    g.battery_capacity = battery_capacity;
    g.battery_voltage = battery_voltage;
  });
}

int MeridImp::getBatterySetup(int& battery_capacity, double& battery_voltage) {
  return get_group<BatteryCfg>(m_cfg, "Battery", [&](BatteryCfg& g) {
    battery_capacity = g.battery_capacity;
    battery_voltage = g.battery_voltage;
  });
}

// Takes the gauge's present register value as the full mark that getBatteryStatus() later passes
// on. It is therefore meant to be called with the battery fully charged; the charge is not checked
// here.
int MeridImp::setBatteryCalibFull() {
  unsigned acr = 0;
  if (!m_manager || m_manager->getBatteryACRReg(acr) != 0) {
    std::fprintf(stderr, "%s.%d failed to get the acr \n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d failed to get the acr \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (set_group<BatteryCfg>(m_cfg, "Battery", [&](BatteryCfg& g) { g.acr_register_full = acr; }) != 0) {
    std::fprintf(stderr, "%s.%d errrrrrrorrrrrr \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return 0;
}

// ---- LEDs ----

int MeridImp::setLed(int on) {
  // Any non-zero value starts the LEDs. A board without an LED object accepts the call and does
  // nothing.
  if (m_led) {
    if (on)
      m_led->start();
    else
      m_led->stop();
  }
  return 0;
}

// The mode is stored as given, but the LEDs see only zero or non-zero: modes 1 and 2 both call
// start().
int MeridImp::setLedParams(int mode) {
  if (set_group<ledCfg>(m_cfg, "led", [&](ledCfg& g) { g.mode = mode; }) != 0) return -1;
  setLed(mode);
  return 0;
}

int MeridImp::getLedParams(int& mode) {
  return get_group<ledCfg>(m_cfg, "led", [&](ledCfg& g) { mode = g.mode; });
}
