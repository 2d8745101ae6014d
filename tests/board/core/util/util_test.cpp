// Board utilities: conversions, file look-up, boot-loader switching on an
// image file, the web-server password switch, frame-buffer failure paths and
// the signal-quality marks from canned uqmi reports.
#include "util/board_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "unit_test_support.h"
#include "util_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are skipped even between the two digits of a byte: " 8 1 0a " gives 81 0A. A tab or any
// other non-hex character rejects the whole text, so "81 0G" yields no bytes at all, not a lone
// 81. Callers cannot tell a rejected text from an empty one, as both give an empty vector.
TEST(BoardUtilConvert, Hex2ViscaTable) {
  struct Case {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"8101040002FF", {0x81, 0x01, 0x04, 0x00, 0x02, 0xFF}},
      {"81 01 04 00 02 ff", {0x81, 0x01, 0x04, 0x00, 0x02, 0xFF}},
      {" 8 1 0a ", {0x81, 0x0A}},
      {"8101040", {}},  // odd number of digits
      {"81 0G", {}},
      {"", {}},
      {"81-01", {}},
      {"81\t01", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hex2visca(c.text), c.bytes) << '"' << c.text << '"';
  // The check accepts lower and upper case and spaces, but not an empty text; "0x10" fails on its
  // x.
  EXPECT_TRUE(is_hex_string_local("aF 09"));
  EXPECT_FALSE(is_hex_string_local(""));
  EXPECT_FALSE(is_hex_string_local("0x10"));
}

TEST(BoardUtilConvert, AudioCodecMaps) {
  // Each pair is input, then expected result. Codes 1 to 4 and enum values 0 to 3 map back to each
  // other, such as 2 to 1 and 1 to 2. The other inputs tried fall to 4 in this direction and to 7
  // in the other.
  const int to_enum[][2] = {{0, 4}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 4}, {-1, 4}};
  for (const auto& c : to_enum) EXPECT_EQ(acodec2enum(c[0]), c[1]) << c[0];
  const int to_code[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 7}, {-1, 7}, {9, 7}};
  for (const auto& c : to_code) EXPECT_EQ(enum2acodec(c[0]), c[1]) << c[0];
}

TEST(BoardUtilFiles, FindFilePartNameGlobsUnderTheRoot) {
  unit_test::TempRoot root;
  root.write("/fw/modem_2.bin", "b");
  root.write("/fw/modem_1.bin", "a");
  root.write("/fw/other.txt", "c");
  std::string path = "unchanged";
  // The match comes back without the temporary root in front, and modem_1 wins although modem_2
  // was written first. A look-up without a match leaves path as it was.
  ASSERT_TRUE(find_file_part_name("/fw/modem_*.bin", path));
  EXPECT_EQ(path, "/fw/modem_1.bin");
  EXPECT_FALSE(find_file_part_name("/fw/none_*", path));
  EXPECT_EQ(path, "/fw/modem_1.bin");
}

// ---- boot loader ---------------------------------------------------------------

int g_reboots = 0;
// Installed as burn_uboot_reboot, so a test counts reboot requests and the machine running it
// stays up.
void count_reboot() { ++g_reboots; }

// The same seed gives the same bytes on each run, and different seeds give different images, so a
// byte comparison shows which image ended up where.
std::string pattern(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Each test gets a fresh root, disk image and reboot count. The 3 MiB disk is larger than the 32
// KiB offset plus the 2048 KiB boot-loader area, so a full save fits inside it.
struct UbootUnit {
  unit_test::TempRoot root;
  std::string disk = pattern(3u << 20, 1);
  UbootUnit() {
    root.write("/dev/mmcblk2", disk);
    root.write("/uboot/.keep", "");
    g_reboots = 0;
    burn_uboot_reboot = count_reboot;
    setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
  }
  ~UbootUnit() { unsetenv("UNIT_CMD_LOG"); }
  // A missing log reads as an empty string, which lets a test check that no command was run.
  std::string cmds() const { return root.exists("/cmd.log") ? root.read("/cmd.log") : ""; }
};

TEST(BoardUtilUboot, LowImageWithBothImagesBurnsAndReboots) {
  UbootUnit u;
  const std::string low = pattern(300 * 1024, 2);
  u.root.write("/uboot/uboot_low.bin", low);
  u.root.write("/uboot/uboot_normal.bin", pattern(1000, 3));
  // A normal image is already stored, so the low image can be written without saving the current
  // boot loader first.
  EXPECT_EQ(burn_uboot(1), 0);
  EXPECT_EQ(g_reboots, 1);
  const std::string now = u.root.read("/dev/mmcblk2");
  // dd truncates a regular file after the area it wrote.
  ASSERT_EQ(now.size(), 32u * 1024 + low.size());
  // With bs=1K, seek=32 skips 32 * 1024 = 32768 bytes; everything before that offset must survive
  // the burn. The 300 KiB image then ends the file at 332 KiB.
  EXPECT_EQ(now.substr(0, 32 * 1024), u.disk.substr(0, 32 * 1024));
  EXPECT_EQ(now.substr(32 * 1024), low);
  const std::string r = u.root.path();
  EXPECT_NE(u.cmds().find("dd if=" + r + "/uboot/uboot_low.bin of=" + r + "/dev/mmcblk2 bs=1K seek=32\nsync\n"),
            std::string::npos)
      << u.cmds();
}

TEST(BoardUtilUboot, LowImageAloneSavesTheCurrentBootLoaderFirst) {
  UbootUnit u;
  const std::string low = pattern(100 * 1024, 4);
  u.root.write("/uboot/uboot_low.bin", low);
  EXPECT_EQ(burn_uboot(1), 0);
  EXPECT_EQ(g_reboots, 1);
  // Without a stored normal image, the 2048 KiB that start at 32 KiB are saved before they are
  // overwritten; otherwise there would be no way back to the normal boot loader.
  EXPECT_EQ(u.root.read("/uboot/uboot_normal.bin"), u.disk.substr(32 * 1024, 2048 * 1024));
  EXPECT_EQ(u.root.read("/dev/mmcblk2").substr(32 * 1024), low);
  // Then back to normal: the saved image goes back in place.
  EXPECT_EQ(burn_uboot(0), 0);
  EXPECT_EQ(g_reboots, 2);
  // The restored file ends at 32 + 2048 = 2080 KiB instead of 3 MiB, because dd cuts a regular
  // file after its last written block.
  EXPECT_EQ(u.root.read("/dev/mmcblk2"), u.disk.substr(0, (32 + 2048) * 1024));
}

TEST(BoardUtilUboot, FailingDdIsReturnedWithoutReboot) {
  UbootUnit u;
  u.root.write("/uboot/uboot_normal.bin", "x");
  // The device path is a directory: dd cannot open it for writing.
  ::unlink(u.root.at("/dev/mmcblk2").c_str());
  ::mkdir(u.root.at("/dev/mmcblk2").c_str(), 0755);
  const int r = burn_uboot(0);
  EXPECT_NE(r, 0);
  EXPECT_GT(r, 0);
  EXPECT_EQ(g_reboots, 0);
  // A missing sync shows that the sequence stops at the failed dd.
  EXPECT_EQ(u.cmds().find("sync"), std::string::npos);
  // Saving fails the same way: nothing burnt, no reboot.
  ::unlink(u.root.at("/uboot/uboot_normal.bin").c_str());
  // With the normal image gone, mode 1 has to save first, and the device path is still a
  // directory, so that reading step is the one that fails.
  u.root.write("/uboot/uboot_low.bin", "y");
  EXPECT_GT(burn_uboot(1), 0);
  EXPECT_EQ(g_reboots, 0);
}

TEST(BoardUtilUboot, OtherModesAndMissingImagesOnlyReboot) {
  UbootUnit u;
  EXPECT_EQ(burn_uboot(2), 0);
  EXPECT_EQ(burn_uboot(0), 0);  // no normal image
  EXPECT_EQ(burn_uboot(1), 0);  // no low image
  // All three calls request a reboot although nothing was burnt, and all three return 0.
  EXPECT_EQ(g_reboots, 3);
  EXPECT_EQ(u.root.read("/dev/mmcblk2"), u.disk);
  EXPECT_EQ(u.cmds(), "");
}

// ---- web password switch and frame buffer ------------------------------------

TEST(BoardUtilWebPass, SwitchesConfigurationsAsArgumentVectors) {
  unit_test::TempRoot root;
  setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
  setenv("UNIT_CMD_DRY", "1", 1);
  const std::string r = root.path();
  EXPECT_EQ(create_web_pass(6), 0);  // an older root file system: only the restart
  EXPECT_EQ(root.read("/cmd.log"), "killall lighttpd\nlighttpd -f " + r + "/etc/lighttpd/lighttpd.conf -m /usr/lib/lighttpd\n");
  // This empty file is the one difference between the two calls with 6: its presence turns on the
  // removing and copying. The log is deleted between calls so that each comparison covers a single
  // call.
  root.write("/etc/lighttpd/lighttpd.conf_org", "");
  ::unlink(root.at("/cmd.log").c_str());
  EXPECT_EQ(create_web_pass(6), 0);
  EXPECT_EQ(root.read("/cmd.log"),
            "rm " + r + "/etc/lighttpd/lighttpd.conf\nrm " + r + "/etc/lighttpd/passwd\ncp " + r +
                "/etc/lighttpd/lighttpd.conf_pass " + r + "/etc/lighttpd/lighttpd.conf\ncp " + r +
                "/etc/lighttpd/passwd_pyrrin " + r + "/etc/lighttpd/passwd\nkillall lighttpd\nlighttpd -f " + r +
                "/etc/lighttpd/lighttpd.conf -m /usr/lib/lighttpd\n");
  ::unlink(root.at("/cmd.log").c_str());
  // Value 2 puts back the original server configuration and leaves passwd alone, whereas 6
  // replaces both files.
  EXPECT_EQ(create_web_pass(2), 0);
  EXPECT_EQ(root.read("/cmd.log"), "rm " + r + "/etc/lighttpd/lighttpd.conf\ncp " + r + "/etc/lighttpd/lighttpd.conf_org " +
                                       r + "/etc/lighttpd/lighttpd.conf\nkillall lighttpd\nlighttpd -f " + r +
                                       "/etc/lighttpd/lighttpd.conf -m /usr/lib/lighttpd\n");
  unsetenv("UNIT_CMD_LOG");
  unsetenv("UNIT_CMD_DRY");
}

TEST(BoardUtilFrameBuffer, MissingOrNonFrameBufferDevices) {
  unit_test::TempRoot root;
  fb_var_screeninfo info{};
  // The message is expected on standard output. Both calls run inside this capture, so the check
  // does not tell which of them printed it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_fb_var(0, &info), -1);
  clear_fb(0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("can't open dev " + root.at("/dev/fb0")), std::string::npos) << out;
  // A regular file is no frame buffer: the query fails and nothing is cleared.
  root.write("/dev/fb1", "keep");
  EXPECT_NE(get_fb_var(1, &info), 0);
  testing::internal::CaptureStdout();
  clear_fb(1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Failure: "), std::string::npos) << out;
  EXPECT_EQ(root.read("/dev/fb1"), "keep");
}

// ---- signal quality ------------------------------------------------------------

TEST(BoardUtilCellular, MarksOfCannedSignalReports) {
  unit_test::TempRoot root;
  util_test::StubUqmi uqmi(root);
  // The rows sit on both sides of each limit. For rssi, -70 gives 3, -71 to -85 gives 2, -86 to
  // -95 gives 1 and -96 gives 0; for ecio the steps fall between -14 and -15, -59 and -60, and -89
  // and -90. Status is 1 wherever an rssi entry is present, even one without a number, and a
  // missing value marks 0.
  struct Case {
    std::string report;
    int status, strength, ecio;
  } cases[] = {
      {"{\n\t\"type\": \"wcdma\",\n\t\"rssi\": -70,\n\t\"ecio\": -14\n}\n", 1, 3, 3},
      {"{\n\t\"type\": \"wcdma\",\n\t\"rssi\": -71,\n\t\"ecio\": -59\n}\n", 1, 2, 2},
      {"{\n\t\"type\": \"wcdma\",\n\t\"rssi\": -85,\n\t\"ecio\": -15\n}\n", 1, 2, 2},
      {"{\n\t\"type\": \"wcdma\",\n\t\"rssi\": -86,\n\t\"ecio\": -60\n}\n", 1, 1, 1},
      {"{\n\t\"type\": \"wcdma\",\n\t\"rssi\": -95,\n\t\"ecio\": -89\n}\n", 1, 1, 1},
      {"{\n\t\"type\": \"wcdma\",\n\t\"rssi\": -96,\n\t\"ecio\": -90\n}\n", 1, 0, 0},
      {"{\n\t\"type\": \"lte\",\n\t\"rssi\": -60,\n\t\"rsrq\": -9\n}\n", 1, 3, 0},  // no ecio
      {"{\n\t\"type\": \"lte\",\n\t\"rssi\": \"n/a\",\n\t\"ecio\": -5\n}\n", 1, 0, 3},  // rssi without a number
      {"{\n\t\"type\": \"lte\",\n\t\"rssi\": -60", 1, 3, 0},  // cut short
      {"{\n\t\"type\": \"lte\"\n}\n", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    uqmi.signal(c.report);
    // Starting from -1 exposes an output that is left unwritten, since 0 is a valid result.
    int status = -1, strength = -1, ecio = -1;
    testing::internal::CaptureStderr();
    // The return value is 0 even for an empty report; the absence of a signal shows in status
    // alone.
    EXPECT_EQ(get_cellular_net_status(&status, &strength, &ecio), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.report;
    EXPECT_EQ(strength, c.strength) << c.report;
    EXPECT_EQ(ecio, c.ecio) << c.report;
  }
  EXPECT_NE(uqmi.cmds().find("uqmi -d " + root.path() + "/dev/cdc-wdm0 --get-signal-info"), std::string::npos);
}

}  // namespace
