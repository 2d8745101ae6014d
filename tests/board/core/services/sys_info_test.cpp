// Device-tree identity, the system summary's static part, the USB inventory
// from a sysfs fixture, and the small parsers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "minor_services.h"
#include "services_test_util.h"
#include "sys_info.h"

namespace {

void write_dt(const unit_test::TempRoot& r, const std::string& name, const std::string& bytes) {
  r.write("/proc/device-tree/drova_board_info/" + name, bytes);
}

TEST(SysInfo, BoardIdAndLowPowerFromTheDeviceTree) {
  unit_test::TempRoot root;
  int id = -5, flag = -5;
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_board_id(id), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("not exit"), std::string::npos);
  EXPECT_EQ(id, -5);
  EXPECT_EQ(is_low_power(flag), 0);
  EXPECT_EQ(flag, 0);

  write_dt(root, "board-id", std::string("\0\0\0\x09", 4));
  write_dt(root, "low_power_uboot", std::string("\0\0\0\x01", 4));
  EXPECT_EQ(get_board_id(id), 0);
  EXPECT_EQ(id, 9);
  EXPECT_EQ(is_low_power(flag), 0);
  EXPECT_EQ(flag, 1);

  write_dt(root, "board-id", std::string("\x01\x02", 2));  // short: id untouched
  write_dt(root, "low_power_uboot", std::string("\x01", 1));
  EXPECT_EQ(get_board_id(id), 0);
  EXPECT_EQ(id, 9);
  EXPECT_EQ(is_low_power(flag), 0);
  EXPECT_EQ(flag, 0);
}

TEST(SysInfo, StaticPartIsGatheredUntilTheMediaLibraryIsBound) {
  unit_test::TempRoot root;
  board_services_bind_media(nullptr);
  reset_system_info();

  // Without the device-tree node.
  system_info_t info{};
  ASSERT_EQ(get_system_info(info), 0);
  EXPECT_STREQ(info.board_name, "");
  EXPECT_STREQ(info.board_version, "Unknown");
  EXPECT_STREQ(info.soc_id, "Unknown");
  EXPECT_EQ(info.cpu_count, 0);
  EXPECT_EQ(info.cpu_mhz, 1800);
  EXPECT_STREQ(info.lib_version, "");

  write_dt(root, "board-name", std::string("QBX-8MP-CARRIER-BOARD-WITH-A-VERY-LONG-NAME") + '\0');
  write_dt(root, "board-version", std::string("1.2") + '\0');
  root.write("/sys/devices/soc0/soc_id", "i.MX8MP\n");
  root.write("/sys/devices/system/cpu/present", "0-3\n");
  ASSERT_EQ(get_system_info(info), 0);  // read again: the library is not bound
  EXPECT_STREQ(info.board_name, "QBX-8MP-CARRIER-BOARD-WITH-A-VE");  // cut to 31
  EXPECT_STREQ(info.board_version, "1.2");
  EXPECT_STREQ(info.soc_id, "i.MX8MP");
  EXPECT_EQ(info.cpu_count, 4);
  if (::access("/usr/bin/uname", X_OK) == 0 || ::access("/bin/uname", X_OK) == 0) {
    // The program's build date and time, as the compiler spells them.
    // "Mmm dd yyyy : hh:mm:ss": A letter, a digit (or blank), a colon, as marked.
    const std::string shape = "Aaa 99 9999 : 99:99:99";
    const std::string got = info.build_date;
    ASSERT_EQ(got.size(), shape.size()) << got;
    for (size_t i = 0; i < shape.size(); ++i) {
      const unsigned char c = (unsigned char)got[i];
      bool ok = shape[i] == 'A'   ? std::isupper(c) != 0
                : shape[i] == 'a' ? std::islower(c) != 0
                : shape[i] == '9' ? (std::isdigit(c) != 0 || (i == 4 && c == ' '))
                                  : c == (unsigned char)shape[i];
      EXPECT_TRUE(ok) << got << " at " << i;
    }
  }

  vexaapi_t media{};
  media.version = "2.9.9.4-extended";
  board_services_bind_media(&media);
  root.write("/sys/devices/system/cpu/present", "0\n");
  ASSERT_EQ(get_system_info(info), 0);
  EXPECT_STREQ(info.lib_version, "2.9.9.4-e");
  EXPECT_EQ(info.cpu_count, 1);

  // Gathered once the library is bound: later changes are not seen.
  write_dt(root, "board-version", std::string("2.0") + '\0');
  ASSERT_EQ(get_system_info(info), 0);
  EXPECT_STREQ(info.board_version, "1.2");
  board_services_bind_media(nullptr);
  reset_system_info();
}

TEST(SysInfo, UsbInventoryFromSysfs) {
  unit_test::TempRoot root;
  const std::string ctl0 = "/sys/devices/platform/soc@0/32f10100.usb/38100000.usb/xhci-hcd.0.auto";
  const std::string ctl1 = "/sys/devices/platform/soc@0/32F10108.usb/38200000.usb/xhci-hcd.1.auto";
  struct Dev {
    const char* dir;
    const char* link;
    const char* vendor;
    const char* product;
  } devs[] = {
      {"/usb1/1-1", "1-1", "0bda\n", "Hub\r\n"},
      {"/usb1/1-1/1-1.2", "1-1.2", "046d\n", "Webcam\n"},
      {"/usb1/1-1/1-1:1.0", "1-1:1.0", "x", "interface"},  // an interface, not a device
  };
  root.write(ctl0 + "/usb1/idVendor", "1d6b\n");
  for (const auto& d : devs) {
    root.write(ctl0 + d.dir + "/idVendor", d.vendor);
    root.write(ctl0 + d.dir + "/product", d.product);
  }
  root.write(ctl1 + "/usb2/idVendor", "1d6b\n");
  root.write("/sys/devices/virtual/2-9/idVendor", "ffff\n");
  root.write("/sys/bus/usb/devices/.keep", "");
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(root.at(target).c_str(), root.at("/sys/bus/usb/devices/" + name).c_str()), 0);
  };
  link(ctl0 + "/usb1", "usb1");
  link(ctl1 + "/usb2", "usb2");
  for (const auto& d : devs) link(ctl0 + d.dir, d.link);
  link("/sys/devices/virtual/2-9", "2-9");

  const auto all = get_usb_inventory();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "32F10108.usb");  // byte-wise order: upper case first
  EXPECT_TRUE(all[0].devices.empty());
  EXPECT_EQ(all[1].name, "32f10100.usb");
  EXPECT_EQ(all[2].name, "unknown");
  ASSERT_EQ(all[2].devices.size(), 1u);
  EXPECT_EQ(all[2].devices[0].name, "2-9");

  const auto c0 = get_usb_controllers(USB_DEVICE_32F10100);
  ASSERT_EQ(c0.size(), 1u);
  ASSERT_EQ(c0[0].devices.size(), 2u);
  EXPECT_EQ(c0[0].devices[0].name, "1-1");
  EXPECT_EQ(c0[0].devices[0].id_vendor, "0bda");
  EXPECT_EQ(c0[0].devices[0].product, "Hub");
  EXPECT_EQ(c0[0].devices[0].manufacturer, "");
  EXPECT_EQ(c0[0].devices[1].name, "1-1.2");
  EXPECT_EQ(c0[0].devices[1].product, "Webcam");
  EXPECT_TRUE(get_usb_controllers(USB_DEVICE_32F10108).empty());  // only 32F10108 (upper case) exists
  EXPECT_TRUE(get_usb_controllers(static_cast<USB_DEVICE_t>(2)).empty());
}

TEST(SysInfo, SmallParsers) {
  struct Path {
    const char* path;
    const char* ctl;
  } paths[] = {
      {"/sys/devices/platform/soc@0/32f10100.usb/38100000.usb/xhci/usb1", "32f10100.usb"},
      {"/x/ABCDEF01.usb", "ABCDEF01.usb"},
      {"/x/ghijklmn.usb/1234567.usb", "unknown"},
      {"12345678.usb", "12345678.usb"},
      {"1234567.usb", "unknown"},  // needs eight characters before it
      {"/12345678.usb", "12345678.usb"},
      {"", "unknown"},
  };
  for (const auto& p : paths) EXPECT_EQ(usb_controller_of(p.path), p.ctl) << p.path;

  EXPECT_DOUBLE_EQ(cpu_load_of("cpu  10 0 10 80 0 0 0 0 0 0"), 20.0);
  EXPECT_DOUBLE_EQ(cpu_load_of("cpu  1 1 1 1 1 1 1 1 50 50"), 87.5);  // guest counters not summed
  EXPECT_DOUBLE_EQ(cpu_load_of("cpu"), 0.0);

  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(month2number(months[i]), i + 1);
  for (const char* bad : {"jan", "JAN", "January", "", "Dez"}) EXPECT_EQ(month2number(bad), -1) << bad;
}

TEST(SysInfo, CpuPercentOverOneSecond) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int p = get_cpu_percent();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(p, -100);
  EXPECT_LE(p, 100);
  EXPECT_NE(out.find("CPU usage during sleep period: " + std::to_string(p) + "%"), std::string::npos) << out;
  EXPECT_NE(err.find("initial_cpu_usage("), std::string::npos);
  EXPECT_NE(err.find("final_cpu_usage("), std::string::npos);
}

}  // namespace
