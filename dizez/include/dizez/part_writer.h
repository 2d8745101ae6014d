// System partition writer: an initramfs archive (64-byte header, then a gzip
// of a newc cpio) becomes a freshly formatted ext4 system partition, and a
// boot-loader image goes to the boot area of the eMMC. Every path goes
// through the root prefix; the tools run through the command runner.
#pragma once

#include <string>

namespace dz {

// eMMC layout.
constexpr const char* EMMC_DEVICE = "/dev/mmcblk2";
constexpr const char* EMMC_PART1 = "/dev/mmcblk2p1";
constexpr const char* EMMC_PART2 = "/dev/mmcblk2p2";
constexpr long long BOOT_IMAGE_OFFSET = 32768;                        // boot-loader image
constexpr long long BOOT_ENV_OFFSET = 4194304;                        // boot-loader environment
constexpr long long BOOT_IMAGE_MAX = BOOT_ENV_OFFSET - BOOT_IMAGE_OFFSET;  // largest image that fits
constexpr int BOOT_ENV_ZERO_HANDOVER = 16384;  // zeroed before a hand-over to the RAM system
constexpr int BOOT_ENV_ZERO_RAM = 65536;       // zeroed at the end of a RAM-system update
constexpr int ZCPIO_HEADER = 64;               // boot-loader image header in front of the gzip

// Working locations.
constexpr const char* WRITER_RAMDISK = "/ramdisk";
constexpr const char* WRITER_FS = "/fs";
constexpr const char* WRITER_RAMDISK_SIZE = "size=1024m";

// Writes the root file system of `archive` into `partition` ("/dev/mmcblk2p1"
// or "/dev/mmcblk2p2"). 0 when it was extracted and holds "init" and "Image";
// -1 when a step failed (the partition's old content is gone once formatting
// began). Members that would land outside the partition refuse the archive
// before anything is formatted. The archive must already be verified.
int update_from_zcpio(const std::string& partition, const std::string& archive);
// The same; the new system's "flash.bin" is written to the boot area only
// when `boot_allowed` (no earlier partition write of this update failed).
int update_from_zcpio_ex(const std::string& partition, const std::string& archive, bool boot_allowed);

// Writes a boot-loader image at byte 32768 of the eMMC when it fits below the
// environment, reads it back and deletes the image file only when the two
// are equal (otherwise the file is kept and the fault logged).
void update_uboot(const std::string& image);
// The same, reporting: 0 written and equal, -1 otherwise.
int write_boot_image(const std::string& image);
// Zeroes `bytes` of the boot-loader environment; 0 when written.
int zero_boot_env(int bytes);

// Removes a directory tree, but never through a mount: -1 (nothing removed)
// when `path` is or holds a mount point. A missing path is not an error.
int remove_tree_no_mounts(const std::string& path);

}  // namespace dz
