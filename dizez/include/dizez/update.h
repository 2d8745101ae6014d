// Software update: full archives ("update-V…tar.bz2", written to the system
// partitions), RAM-system updates and partial archives ("partial-V…tar.bz2",
// copied over the unit root). Every archive is verified against its ".sig"
// before anything of it is unpacked or written.
#pragma once

#include <string>
#include <vector>

namespace dz {

constexpr const char* UPDATE_DIR = "/management/update_files";
constexpr const char* UPDATE_SD_DIR = "/sd1";
constexpr const char* UPDATE_FULL_PREFIX = "update-V";
constexpr const char* UPDATE_PARTIAL_PREFIX = "partial-V";
constexpr const char* UPDATE_SUFFIX = ".tar.bz2";
constexpr const char* UPDATE_ZCPIO = "imx8mp-initramfs.cpio.gz";
constexpr const char* UPDATE_KERNEL = "Image";
constexpr const char* UPDATE_DTB = "imx8mp-boot.dtb";
constexpr const char* UPDATE_BOOT_IMAGE = "flash.bin";
constexpr const char* UPDATE_MARK_P1 = "update_p1";
constexpr const char* UPDATE_MARK_P2 = "update_p2";
constexpr const char* UPDATE_OLD_SUFFIX = ".old";

// Boot sources (get_boot_source).
enum : int { BOOT_SRC_P1 = 0, BOOT_SRC_P2 = 1, BOOT_SRC_NFS = 2, BOOT_SRC_RAM = 3 };
// Partition flags.
enum : int { UPDATE_PART1 = 1, UPDATE_PART2 = 2 };

// Looks for an update and starts or performs it. 0 when it started an update
// thread, found nothing to do, or a RAM-system update did not reach its end;
// -1 when the chosen full archive is not at its path. Whenever it returns
// without having started a thread it clears the busy flag; the caller sets
// the flag before (one update at a time).
int update_version();

// Name (not path) of the first entry of `dir` (a unit path is made of it) in
// directory order that begins with `prefix` and ends with `suffix`; "" when none.
std::string get_update_file(const std::string& dir, const std::string& prefix, const std::string& suffix);
// Copies "/sd1/<name>" and its ".sig" into the update directory; 1 when the
// archive was copied (the card's file then gets ".old"), 0 otherwise.
int copy_update_file_from_sd(const std::string& name);
// Verifies, lists and unpacks the archive at `path` (a unit path) into the
// update directory; the archive and its ".sig" are deleted once tar
// succeeded. A refused archive gets ".rejected". 0 on success, -1 otherwise;
// `top` receives the archive's top-level entries.
int prepare_update_file(const std::string& path, std::vector<std::string>* top = nullptr);
// Partition flags from the markers in `dir` (never 0).
int get_update_part_flags(const std::string& dir);
// RAM-system source: the initramfs archive on the SD card, else in the update
// directory (unit paths; "" when neither exists).
std::string get_ram_update_file();
std::string get_ram_update_path();
// Applies an unpacked full update while the unit runs from p1, p2 or NFS.
void boot_mmc_update_rootfs(int boot_source, const std::string& archive);
// Body of the partial-update thread; the status of the step that ended it.
int partial_update();
// Body of the full-update thread.
void full_update(const std::string& archive, int boot_source, const std::string& zcpio);

// The SD card ("/sd1") stays mounted while an update thread uses it: threads
// hold it; the start-up asks for the unmount, which happens once no thread holds it.
void update_sd_hold();
void update_sd_release();
void update_sd_unmount_when_free();

// Restart after an update: "sync" and "reboot" through the command runner;
// does not return on the unit (returns only when commands are recorded, not run).
void update_restart();

}  // namespace dz
