/*
 * Puts update data on the unit's storage: an archive becomes the content of a freshly formatted
 * ext4 partition, while a boot image or a run of zeros goes straight to the eMMC device at a fixed
 * offset. The archive is stripped of its header, decompressed and checked on a RAM file system
 * first, so one that fails there leaves the partition as it was. A boot image found in the
 * extracted tree is written while the partition is still mounted. Archive updates share two fixed
 * working directories, so two of them must not run at once.
 */
#include "dizez/part_writer.h"

#include "dizez/update_archive.h"
#include "dizez/utils.h"

#include "cmd_runner.h"
#include "systemlog.h"
#include "unit_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace dz {

namespace {

namespace fs = std::filesystem;

constexpr int UMOUNT_TRIES = 8;  // stacked leftovers of earlier calls

// The tool's own output is discarded, so the printed status and quoted command are the trace of a
// failed step.
int run(const std::vector<std::string>& argv, const char* cwd = nullptr) {
  cmdr_opts o;
  o.flags = CMDR_DISCARD_OUT;
  o.cwd = cwd;
  const int st = cmdr_run(argv, o);
  std::printf("%s.%d [%d] %s\n\r", __FUNCTION__, __LINE__, st, cmdr_quote(argv).c_str());
  return st;
}

// Uses lstat, so a symbolic link counts even when its target does not resolve. An init link that
// is valid only once the partition is the root is therefore still found.
bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Unmounts `dir` until it is no mount point any more (bounded).
void unmount_all(const std::string& dir) {
  // One umount takes off only the topmost mount, so three stacked mounts need three rounds. A
  // failed umount ends the loop early, which is why callers ask is_mounted again afterwards.
  for (int i = 0; i < UMOUNT_TRIES && is_mounted(dir); ++i)
    if (run({"umount", dir}) != 0) break;
}

// Copies `from` past its first `skip` bytes to a new file `to`.
bool copy_tail(const std::string& from, const std::string& to, long long skip) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // Seeking past the end is legal, so a source shorter than skip gives an empty output file and
  // still counts as success here.
  bool ok = ::lseek(in, skip, SEEK_SET) == skip;
  std::vector<char> buf(1 << 16);
  while (ok) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    // A write may take fewer bytes than offered: if 40000 of 65536 are taken, the next round
    // starts at offset 40000 with 25536 left.
    for (ssize_t off = 0; ok && off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, (size_t)(n - off));
      if (w <= 0) ok = false;
      off += w;
    }
  }
  ::close(in);
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(out) != 0) ok = false;
  // A partial copy is removed so that a later step cannot take it for a whole one.
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// Works at explicit offsets and leaves the descriptor's own position alone. A write of zero bytes
// counts as failure, which also keeps the loop from spinning.
bool pwrite_all(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w <= 0) return false;
    p += w, n -= (size_t)w, at += w;
  }
  return true;
}

// True means the buffer is completely filled; reaching the end of the file before n bytes is a
// failure.
bool pread_all(int fd, char* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, at);
    if (r <= 0) return false;
    p += r, n -= (size_t)r, at += r;
  }
  return true;
}

// A failed call leaves no mount behind: the next call and the caller's
// removals never meet a leftover partition or RAM file system.
int remove_unmounted(const std::string& dir) { return is_mounted(dir) ? -1 : remove_tree_no_mounts(dir); }

// Unmounting comes first because remove_unmounted refuses a directory that is still mounted. The
// result is always -1, so a caller can clean up and report failure in one return.
int fail(const std::string& fs_dir, const std::string& ramdisk) {
  unmount_all(fs_dir);
  unmount_all(ramdisk);
  remove_unmounted(fs_dir);
  remove_unmounted(ramdisk);
  return -1;
}

}  // namespace

// Returns 0 when the path is gone, including when it never existed. After -1 from a failed
// removal, part of the tree may already be deleted.
int remove_tree_no_mounts(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return 0;
  // remove_all would descend into a mounted file system and delete its files, so a mount on the
  // path itself or deeper down stops the removal.
  if (is_mounted(path) || has_mount_below(path)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s is or holds a mount point, not removed\n\r", __FUNCTION__, __LINE__,
                    path.c_str());
    return -1;
  }
  fs::remove_all(path, ec);
  if (ec) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot remove %s: %s\n\r", __FUNCTION__, __LINE__, path.c_str(),
                    ec.message().c_str());
    return -1;
  }
  return 0;
}

// The count must not be negative, as it is cast to size_t to size the buffer.
int zero_boot_env(int bytes) {
  const std::string dev = unit_path(EMMC_DEVICE);
  const int fd = ::open(dev.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot open %s, environment not zeroed\n\r", __FUNCTION__, __LINE__,
                    dev.c_str());
    return -1;
  }
  const std::vector<char> zero((size_t)bytes, 0);
  // fsync forces the zeros out to the device before success is logged; it is skipped if the write
  // already failed.
  bool ok = pwrite_all(fd, zero.data(), zero.size(), BOOT_ENV_OFFSET) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  systemlog_print(ok ? SYSTEMLOG_INFO : SYSTEMLOG_ERROR, "%s.%d zero %d bytes at %lld of %s: %s\n\r", __FUNCTION__,
                  __LINE__, bytes, BOOT_ENV_OFFSET, EMMC_DEVICE, ok ? "done" : "FAILED");
  return ok ? 0 : -1;
}

// Returns 0 only after the device content has matched the image. The file is deleted only then, so
// after a failure it is still there for another try.
int write_boot_image(const std::string& image) {
  systemlog_print(SYSTEMLOG_INFO, "%s.%d  %s \n\r", __FUNCTION__, __LINE__, image.c_str());
  struct stat st;
  if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d Not exist %s\n\r", __FUNCTION__, __LINE__, image.c_str());
    return -1;
  }
  // Keeps the write inside the boot area: exactly BOOT_IMAGE_MAX bytes pass, one more is refused,
  // and so is an empty file.
  if (st.st_size <= 0 || st.st_size > BOOT_IMAGE_MAX) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s has %lld bytes, the boot area holds 1 to %lld: not written, kept\n\r",
                    __FUNCTION__, __LINE__, image.c_str(), (long long)st.st_size, BOOT_IMAGE_MAX);
    return -1;
  }
  std::vector<char> data((size_t)st.st_size), back((size_t)st.st_size);
  // The whole image is in memory before the device is opened, so an unreadable file cannot leave a
  // half-written boot area.
  const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0 && pread_all(in, data.data(), data.size(), 0);
  if (in >= 0) ::close(in);
  if (!ok) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot read %s: not written, kept\n\r", __FUNCTION__, __LINE__,
                    image.c_str());
    return -1;
  }
  const std::string dev = unit_path(EMMC_DEVICE);
  const int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot open %s: %s not written, kept\n\r", __FUNCTION__, __LINE__,
                    dev.c_str(), image.c_str());
    return -1;
  }
  // The order matters: write, flush, read the same range back into a second buffer, then compare.
  // The first step that fails skips the rest.
  ok = pwrite_all(fd, data.data(), data.size(), BOOT_IMAGE_OFFSET) && ::fsync(fd) == 0 &&
       pread_all(fd, back.data(), back.size(), BOOT_IMAGE_OFFSET) && back == data;
  ::close(fd);
  if (!ok) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR boot area does not read back as %s: file kept\n\r", __FUNCTION__,
                    __LINE__, image.c_str());
    return -1;
  }
  ::unlink(image.c_str());
  systemlog_print(SYSTEMLOG_INFO, "%s.%d update uboot success remove %s\n\r", __FUNCTION__, __LINE__, image.c_str());
  return 0;
}

void update_uboot(const std::string& image) { write_boot_image(image); }

int update_from_zcpio(const std::string& partition, const std::string& archive) {
  return update_from_zcpio_ex(partition, archive, true);
}

// With boot_allowed false the partition is still filled, but its flash.bin stays there unwritten.
int update_from_zcpio_ex(const std::string& partition, const std::string& archive, bool boot_allowed) {
  const std::string part = unit_path(partition);
  const std::string ramdisk = unit_path(WRITER_RAMDISK);
  const std::string fs_dir = unit_path(WRITER_FS);
  const std::string gz = ramdisk + "/initramfs.cpio.gz";
  const std::string cpio = ramdisk + "/initramfs.cpio";
  std::error_code ec;

  // 1-2: a RAM file system for the archive.
  fs::create_directories(ramdisk, ec);
  if (!fs::is_directory(ramdisk, ec)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d fail create ram_disk(%s) \n\r", __FUNCTION__, __LINE__, ramdisk.c_str());
    return -1;
  }
  const std::vector<std::string> mount_ram = {"mount", "-t", "tmpfs", "-o", WRITER_RAMDISK_SIZE, "tmpfs", ramdisk};
  run(mount_ram);
  // Without this mount, the archive would be unpacked onto the storage beneath the directory.
  if (!is_mounted(ramdisk)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mount ram disk fail ram_disk_cmd(%s) \n\r", __FUNCTION__, __LINE__,
                    cmdr_quote(mount_ram).c_str());
    return fail(fs_dir, ramdisk);
  }
  // 3: the archive without its header.
  if (!copy_tail(archive, gz, ZCPIO_HEADER) || !entry_exists(gz)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d dd extruct cpio fail cmd(%s) zcpio_file(%s)\n\r", __FUNCTION__, __LINE__,
                    ("copy " + archive + " from byte 64").c_str(), gz.c_str());
    return fail(fs_dir, ramdisk);
  }
  // 4: decompressed.
  const std::vector<std::string> gunzip = {"gunzip", gz};
  // gunzip replaces the .gz file with one lacking that suffix, so the name in gz must end in .gz
  // for cpio to be found next.
  run(gunzip);
  if (!entry_exists(cpio)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d unzip cpio fail cmd(%s) cpio_file(%s)\n\r", __FUNCTION__, __LINE__,
                    cmdr_quote(gunzip).c_str(), cpio.c_str());
    return fail(fs_dir, ramdisk);
  }
  // Every member must land inside the partition; checked before it is formatted.
  std::string why;
  // Last check before formatting; from mkfs on, the partition's old content is lost.
  if (check_cpio_file(cpio, nullptr, &why) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR archive %s refused: %s\n\r", __FUNCTION__, __LINE__,
                    archive.c_str(), why.c_str());
    return fail(fs_dir, ramdisk);
  }
  // 5: format.
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Start update partition part(%s) \n\r", __FUNCTION__, __LINE__,
                  partition.c_str());
  const std::vector<std::string> mkfs = {"mkfs.ext4", "-F", part};
  run(mkfs);
  // 6: an empty mount point; a leftover mount is taken away first, and the
  // removal never reaches into a mounted file system.
  unmount_all(fs_dir);
  if (remove_tree_no_mounts(fs_dir) != 0) return fail(fs_dir, ramdisk);
  fs::create_directories(fs_dir, ec);
  if (!fs::is_directory(fs_dir, ec)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d tmp file not exist cmd(%s) file(%s)\n\r", __FUNCTION__, __LINE__,
                    cmdr_quote(mkfs).c_str(), fs_dir.c_str());
    return fail(fs_dir, ramdisk);
  }
  // 7: mount the new file system.
  const std::vector<std::string> mount_part = {"mount", part, fs_dir};
  run(mount_part);
  // If nothing were mounted here, cpio would extract into the plain directory instead of the
  // partition.
  if (!is_mounted(fs_dir)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mount partition fail cmd(%s) \n\r", __FUNCTION__, __LINE__,
                    cmdr_quote(mount_part).c_str());
    return fail(fs_dir, ramdisk);
  }
  // 8: extract, in the partition's own directory (not the process's).
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Start CPIO command update partition\n\r", __FUNCTION__, __LINE__);
  run({"cpio", "-i", "--no-absolute-filenames", "--quiet", "-F", cpio}, fs_dir.c_str());
  // 9: a root file system it is.
  const std::string init = fs_dir + "/init", image = fs_dir + "/Image";
  if (!entry_exists(init) || !entry_exists(image)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d extruct to partition fail %s file or %s file not found\n\r", __FUNCTION__,
                    __LINE__, init.c_str(), image.c_str());
    return fail(fs_dir, ramdisk);
  }
  // 10: the new system's boot loader.
  const std::string flash = fs_dir + "/flash.bin";
  // Has to run before the unmount, since flash.bin lives on the new partition. A successful write
  // also deletes it from there.
  if (entry_exists(flash)) {
    if (boot_allowed)
      update_uboot(flash);
    else
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s not written: an earlier partition write failed\n\r", __FUNCTION__,
                      __LINE__, flash.c_str());
  }
  // 11-12: leave nothing mounted.
  ::sync();
  unmount_all(fs_dir);
  // Plain remove deletes only an empty directory, so it cannot take extracted files with it.
  if (!is_mounted(fs_dir)) fs::remove(fs_dir, ec);
  unmount_all(ramdisk);
  remove_unmounted(ramdisk);
  return 0;
}

}  // namespace dz
