/*
 * Writes a boot-loader image to the eMMC device and then reboots through a function pointer.
 * burn_uboot picks the image by mode, and run_dd does the copying; a zero status leads to the
 * reboot, while any other status goes back to the caller without one. When the image to be written
 * is missing, the reboot comes without any write.
 */
#include <sys/stat.h>

#include <string>

#include "cmd_runner.h"
#include "oslite.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "util/board_util.h"

namespace {

constexpr const char* k_normal_image = "/uboot/uboot_normal.bin";
constexpr const char* k_low_image = "/uboot/uboot_low.bin";
constexpr const char* k_emmc = "/dev/mmcblk2";
constexpr const char* k_offset_blocks = "32";     // 1 KiB blocks: the boot loader starts at 32 KiB
// 2048 blocks of 1 KiB are 2 MiB, so a saved copy covers the device from 32 KiB to 2080 KiB.
constexpr const char* k_copy_blocks = "2048";     // one copy of the boot-loader area

void reboot_now() { OS_Reboot(); }

bool exists(const char* abs) {
  struct stat st {};
  return ::stat(unit_path(abs).c_str(), &st) == 0;
}

// dd, then sync only after dd succeeded; the status of the first failing one.
int run_dd(std::vector<std::string> argv) {
  int r = cmdr_run(argv);
  if (r == 0) r = cmdr_run({"sync"});
  systemlog_print(r == 0 ? SYSTEMLOG_INFO : SYSTEMLOG_ERROR, "%s.%d %s status(%d)\n\r", __FUNCTION__, __LINE__,
                  cmdr_quote(argv).c_str(), r);
  return r;
}

int burn(const char* image) {
  return run_dd({"dd", "if=" + unit_path(image), "of=" + unit_path(k_emmc), "bs=1K", std::string("seek=") + k_offset_blocks});
}

int save_normal() {
  return run_dd({"dd", "if=" + unit_path(k_emmc), "of=" + unit_path(k_normal_image), "bs=1K",
                 std::string("skip=") + k_offset_blocks, std::string("count=") + k_copy_blocks});
}

int reboot_and_return() {
  burn_uboot_reboot();
  return 0;
}

}  // namespace

void (*burn_uboot_reboot)() = reboot_now;

int burn_uboot(int mode) {
  if (mode == 0) {
    if (!exists(k_normal_image)) return reboot_and_return();
    const int r = burn(k_normal_image);
    return r == 0 ? reboot_and_return() : r;
  }
  if (mode == 1) {
    if (!exists(k_low_image)) return reboot_and_return();
    // Saved only when no normal image exists: after an earlier low burn the device holds the low
    // image, and saving again would overwrite the normal one.
    if (!exists(k_normal_image)) {
      const int s = save_normal();
      if (s != 0) return s;
    }
    const int r = burn(k_low_image);
    return r == 0 ? reboot_and_return() : r;
  }
  return reboot_and_return();
}
