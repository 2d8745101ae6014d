/*
 * Finds signed update archives in the update directory or on the SD card, installs them and
 * restarts the unit. update_version chooses the route from the boot source: a RAM boot writes the
 * partitions at once in the caller's thread, while other boots start a detached thread for a full
 * or a partial archive. A full update writes only a partition the unit is not running from, and
 * leaves the running one to the RAM system after a restart. The update threads hold the SD card
 * through a shared counter, so a requested unmount waits for the last holder.
 */
#include "dizez/update.h"

#include "dizez/hooks.h"
#include "dizez/part_writer.h"
#include "dizez/update_archive.h"
#include "dizez/utils.h"

#include "cmd_runner.h"
#include "oslite.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "os_thread.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

namespace dz {

namespace {

namespace fs = std::filesystem;

// Guards the count and the request flag together, so a release and an unmount request arriving at
// the same moment cannot each leave the unmount to the other.
std::mutex g_sd_mu;
int g_sd_users = 0;
// An unmount was asked for while the card was held; the release that brings the count to zero
// carries it out.
bool g_sd_unmount = false;

// lstat does not follow links, so a symbolic link counts as present even when its target is
// missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string in_dir(const std::string& dir, const std::string& name) { return unit_path(dir) + "/" + name; }

// Returns the command's status, which callers compare with 0 for success. The quoted text is built
// for the log alone; the command receives the argument list.
int run_logged(const std::vector<std::string>& argv) {
  const int st = cmdr_run(argv, cmdr_opts{.flags = CMDR_DISCARD_OUT});
  systemlog_print(SYSTEMLOG_INFO, "%s.%d ret = [%d][%s]\n\r", __FUNCTION__, __LINE__, st, cmdr_quote(argv).c_str());
  return st;
}

void remove_update_dir() { remove_tree_no_mounts(unit_path(UPDATE_DIR)); }

bool ensure_update_dir() {
  const std::string dir = unit_path(UPDATE_DIR);
  if (fs::is_directory(dir)) return true;
  std::error_code ec;
  fs::create_directories(dir, ec);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d ret(%d) directory %s not exsit Do: Create it \n\r", __FUNCTION__, __LINE__,
                  ec ? -1 : 0, UPDATE_DIR);
  // The answer comes from looking again and not from ec, so a directory that something else
  // created in the meantime still counts as success.
  return fs::is_directory(dir);
}

// A refused archive keeps its bytes under another name, so the next check
// finds the next archive.
void reject(const std::string& path, const std::string& why) {
  // The suffix goes after the whole name. get_update_file matches on the end of a name, so the
  // renamed file drops out of the search as long as this suffix does not itself end in
  // UPDATE_SUFFIX.
  const std::string to = path + UPDATE_REJECTED_SUFFIX;
  const int r = ::rename(path.c_str(), to.c_str());
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR update archive %s refused (%s); %s %s\n\r", __FUNCTION__, __LINE__,
                  path.c_str(), why.c_str(), r == 0 ? "renamed to" : "could not rename to", to.c_str());
}

// Runs `body` on a detached, named thread that holds the SD card; the busy
// flag is cleared when the body ends.
template <class F>
void start_update_thread(const char* name, F body) {
  // Taken in the caller's thread, before the new thread exists. Taken inside the thread, an
  // unmount request could slip in between the start and the first use of the card.
  update_sd_hold();
  // Captured by value because the caller returns while the thread still runs. Only the pointer of
  // name is copied, so it must outlive the thread, as a string literal does.
  OS_StartThread("sw_update", [name, body]() {
    name_this_thread(name);
    // An exception leaving a detached thread would end the whole process. The filesystem calls
    // used by the bodies can throw, for example fs::is_directory on an unreadable path.
    try {
      body();
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s\n\r", __FUNCTION__, __LINE__, e.what());
    }
    // Placed after the handler so that a body ending in an exception also clears the state and
    // gives up its hold.
    set_update_state(0);
    update_sd_release();
  }).detach();
}

// Runs when the unit has booted from RAM, so neither eMMC partition is in use and both may be
// written. It needs a verified zcpio, writes the marked partitions, then retires the archive and
// restarts.
void update_from_ram() {
  const std::string file = get_ram_update_file();
  const std::string dir = get_ram_update_path();
  const int flags = dir.empty() ? UPDATE_PART1 : get_update_part_flags(dir);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Start Ram update Ram update flags(0x%x)\n\r", "update_from_ram", __LINE__,
                  flags);
  std::string why;
  const bool found = !file.empty() && exists(file);
  if (found && verify_update_file(file, &why) != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s not verified: %s\n\r", "update_from_ram", __LINE__, file.c_str(),
                    why.c_str());
  // why stands for the verification result here: verify_update_file fills it on each failure and
  // leaves it empty on success. A failure path without a text would let an unverified archive
  // through.
  if (!found || !why.empty()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ram update file not exits ram_disk(%s)\n\r", "update_from_ram", __LINE__,
                    file.c_str());
    systemlog_print(SYSTEMLOG_ERROR, "exit ram update with error \n\r");
    return;
  }
  int failed = 0;
  // Each write adds 0 or 1 to the count, and the third argument says whether all earlier writes
  // worked. If partition 1 returns -1, failed becomes 1 and partition 2 is still tried, with false
  // passed.
  if (flags & UPDATE_PART1) failed += update_from_zcpio_ex(EMMC_PART1, file, failed == 0) != 0;
  if (flags & UPDATE_PART2) failed += update_from_zcpio_ex(EMMC_PART2, file, failed == 0) != 0;
  if (failed) {
    // The boot loader would start a broken system: stay in the RAM system
    // with the archive, environment untouched.
    systemlog_print(SYSTEMLOG_ERROR,
                    "%s.%d ERROR %d partition write(s) failed: no restart, environment and %s kept\n\r",
                    "update_from_ram", __LINE__, failed, file.c_str());
    return;
  }
  // Reached only when every requested partition was written. Touching the environment earlier
  // would change the next boot while a partition might still be incomplete.
  zero_boot_env(BOOT_ENV_ZERO_RAM);
  // get_ram_update_file looks for the exact name, so the renamed archive is not installed a second
  // time. A failed rename is logged and does not stop the restart.
  const std::string old = file + UPDATE_OLD_SUFFIX;
  if (::rename(file.c_str(), old.c_str()) != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR cannot rename %s\n\r", "update_from_ram", __LINE__, file.c_str());
  // An archive taken from the update directory goes with the whole directory, the renamed copy
  // included. One taken from the SD card stays there under its new name.
  if (dir == unit_path(UPDATE_DIR)) remove_update_dir();
  ::sync();
  systemlog_print(SYSTEMLOG_INFO, "%s.%d  Finish update OK \n\r", "update_from_ram", __LINE__);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Reboot ***************  \n\r", "update_from_ram", __LINE__);
  update_restart();
}

}  // namespace

// ---- SD card hold ----

void update_sd_hold() {
  // Each hold needs exactly one update_sd_release. The call waits while an unmount is running,
  // because the unmount keeps the same mutex.
  std::lock_guard<std::mutex> lk(g_sd_mu);
  ++g_sd_users;
}

namespace {
// The caller must hold g_sd_mu. The request is cleared before the attempt, so one request leads to
// one umount try even if that try fails.
void sd_unmount_locked() {
  const std::string sd = unit_path(UPDATE_SD_DIR);
  g_sd_unmount = false;
  if (is_mounted(sd)) cmdr_run({"umount", sd}, cmdr_opts{.flags = CMDR_QUIET});
}
}  // namespace

void update_sd_release() {
  std::lock_guard<std::mutex> lk(g_sd_mu);
  // A release without a matching hold leaves the count at zero. A negative count would make the
  // test for zero below miss later releases.
  if (g_sd_users > 0) --g_sd_users;
  if (g_sd_users == 0 && g_sd_unmount) sd_unmount_locked();
}

// Unmounts at once when nobody holds the card, otherwise leaves the request for the last release.
// A hold taken afterwards delays the request but does not cancel it.
void update_sd_unmount_when_free() {
  std::lock_guard<std::mutex> lk(g_sd_mu);
  g_sd_unmount = true;
  if (g_sd_users == 0) sd_unmount_locked();
}

// Does not return on a real unit. In a dry run it does, so callers have to leave a correct state
// and return by themselves after calling it.
void update_restart() {
  cmdr_shell("sync");
  std::printf("%s.%d ********* Reboot *********\n\r", __FUNCTION__, __LINE__);
  // Buffered output would be lost if the reboot ended the process before stdout was written.
  std::fflush(stdout);
  cmdr_shell("reboot");
  if (!cmdr_dry_run())
    for (;;) OS_MSleep(100);  // the system is going down
}

// ---- look-up ----

std::string get_update_file(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  // Returns the bare file name, not a path, and an empty string when the directory cannot be
  // opened or nothing matches. With several matches the first in readdir order wins, which is
  // neither sorted nor newest first.
  const std::string path = unit_path(dir);
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d path(%s) not exist\n\r", __FUNCTION__, __LINE__, dir.c_str());
    return {};
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d get update \n\r", __FUNCTION__, __LINE__);
  std::string found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The length test keeps prefix and suffix from sharing characters and keeps the subtraction
    // below from wrapping. With prefix "ab" and suffix "bc", the name "abc" has 3 characters where
    // 4 are needed and is passed over.
    if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found = name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Returns 1 when the archive was copied and 0 when cp failed. On 0 the original keeps its name,
// and update_version goes on to use it directly from the card.
int copy_update_file_from_sd(const std::string& name) {
  const std::string dir = unit_path(UPDATE_DIR);
  if (!fs::is_directory(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    systemlog_print(SYSTEMLOG_INFO, "%s.%d ret(%d) directory %s not exist Do: Create it \n\r", __FUNCTION__, __LINE__,
                    -1, UPDATE_DIR);
  }
  const std::string src = in_dir(UPDATE_SD_DIR, name);
  // The trailing slash demands a directory as target. Without it, a missing update directory would
  // make cp create a plain file of that name.
  const std::vector<std::string> cp = {"cp", "-a", src, dir + "/"};
  const int st = cmdr_run(cp, cmdr_opts{.flags = CMDR_DISCARD_OUT});
  systemlog_print(SYSTEMLOG_INFO, "%s.%d ret = [%d][%s]\n\r", __FUNCTION__, __LINE__, st, cmdr_quote(cp).c_str());
  if (st != 0) return 0;
  // The signature travels with its archive.
  const std::string sig = src + UPDATE_SIG_SUFFIX;
  // A missing signature does not stop the copy; prepare_update_file refuses such an archive later.
  if (exists(sig)) run_logged({"cp", "-a", sig, dir + "/"});
  // The rename follows a successful copy, so that the next search of the card does not pick up the
  // same archive again.
  const std::string old = src + UPDATE_OLD_SUFFIX;
  if (::rename(src.c_str(), old.c_str()) != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR cannot rename %s\n\r", __FUNCTION__, __LINE__, src.c_str());
  systemlog_print(SYSTEMLOG_INFO, "%s.%d rename update file to [%s]\n\r", __FUNCTION__, __LINE__, old.c_str());
  return 1;
}

// Turns an archive into unpacked files in the update directory. The order matters: signature
// first, then the member names, then tar, and the archive is deleted only after tar succeeded.
// Returns 0 or -1; top may be null and is filled only on success.
int prepare_update_file(const std::string& path, std::vector<std::string>* top) {
  const std::string dir = unit_path(UPDATE_DIR);
  const std::vector<std::string> tar = {"tar", "-xf", path, "-C", dir};
  systemlog_print(SYSTEMLOG_INFO, "%s.%d update_file(%s) cmd(%s)\n\r", __FUNCTION__, __LINE__, path.c_str(),
                  cmdr_quote(tar).c_str());
  if (!exists(path)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d file not exist %s \n\r", __FUNCTION__, __LINE__, path.c_str());
    return -1;
  }
  if (!ensure_update_dir()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR directory not created %s \n\r", __FUNCTION__, __LINE__, UPDATE_DIR);
    return -1;
  }
  // Signed by the product's key, and every member lands inside the update directory.
  std::string why;
  if (verify_update_file(path, &why) != 0) {
    reject(path, why);
    return -1;
  }
  std::vector<std::string> members;
  if (check_tar_bz2_file(path, &members, &why) != 0) {
    reject(path, why);
    return -1;
  }
  const int st = cmdr_run(tar, cmdr_opts{.flags = CMDR_DISCARD_OUT});
  systemlog_print(SYSTEMLOG_INFO, "%s.%d  %d = unpack update_file(%s)\n\r", __FUNCTION__, __LINE__, st, path.c_str());
  if (st != 0) {
    // Kept: a later check may unpack it once the cause is gone.
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ret(%d) exit ERROR \n\r", __FUNCTION__, __LINE__, st);
    return -1;
  }
  // Removing the archive keeps the next check from installing it again. A failed removal only
  // shows in the log, since the unpacked files are already complete.
  const int r = ::unlink(path.c_str());
  ::unlink((path + UPDATE_SIG_SUFFIX).c_str());
  std::printf("%s.%d  unpack then remove  [%s] \n\r", __FUNCTION__, __LINE__, path.c_str());
  systemlog_print(SYSTEMLOG_INFO, "%s.%d ret(%d) unpack then remove  [%s] \n\r", __FUNCTION__, __LINE__, r,
                  path.c_str());
  if (top) *top = members;
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Success \n\r", __FUNCTION__, __LINE__);
  return 0;
}

// The marker files choose the partitions, and partition 1 is the default. No marker or only the
// first gives partition 1, only the second gives partition 2, and both give both.
int get_update_part_flags(const std::string& dir) {
  const bool p1 = exists(in_dir(dir, UPDATE_MARK_P1)), p2 = exists(in_dir(dir, UPDATE_MARK_P2));
  if (p2 && !p1) return UPDATE_PART2;
  if (p2 && p1) return UPDATE_PART1 | UPDATE_PART2;
  return UPDATE_PART1;
}

// The SD card is searched before the update directory; the result is empty when neither has the
// file.
std::string get_ram_update_file() {
  for (const char* dir : {UPDATE_SD_DIR, UPDATE_DIR}) {
    const std::string f = in_dir(dir, UPDATE_ZCPIO);
    if (exists(f)) return f;
  }
  return {};
}

// Must search in the same order as get_ram_update_file, or the markers would be read from a
// different directory than the archive.
std::string get_ram_update_path() {
  for (const char* dir : {UPDATE_SD_DIR, UPDATE_DIR})
    if (exists(in_dir(dir, UPDATE_ZCPIO))) return unit_path(dir);
  return {};
}

// ---- full update ----

void boot_mmc_update_rootfs(int boot_source, const std::string& archive) {
  systemlog_print(SYSTEMLOG_INFO, " %s.%d start update  boot_src(%d)  file(%s) \n\r", __FUNCTION__, __LINE__,
                  boot_source, archive.c_str());
  const std::string zcpio = in_dir(UPDATE_DIR, UPDATE_ZCPIO);
  if (!exists(zcpio)) {
    systemlog_print(SYSTEMLOG_ERROR, " %s.%d zcpio not exist  %s \n\r", __FUNCTION__, __LINE__, zcpio.c_str());
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  error exit \n\r", __FUNCTION__, __LINE__);
    return;
  }
  // The RAM system verifies the initramfs archive again before it writes;
  // one that would not verify there is not written here either.
  std::string why;
  if (verify_update_file(zcpio, &why) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, " %s.%d ERROR %s not verified: %s \n\r", __FUNCTION__, __LINE__, zcpio.c_str(),
                    why.c_str());
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  error exit \n\r", __FUNCTION__, __LINE__);
    return;
  }
  const int flags = get_update_part_flags(UPDATE_DIR);
  systemlog_print(SYSTEMLOG_INFO, " %s.%d boot src(%d) update_flags(0x%x)  \n\r", __FUNCTION__, __LINE__, boot_source,
                  flags);
  // The partition the unit runs from is never written now: a hand-over to
  // the RAM system writes it.
  const bool want1 = flags & UPDATE_PART1, want2 = flags & UPDATE_PART2;
  // Each requested partition ends up either in a write here or in from_ram. With both requested
  // and the unit running from partition 2, write1 and from_ram are true and write2 is false.
  const bool write1 = want1 && boot_source != BOOT_SRC_P1;
  const bool write2 = want2 && boot_source != BOOT_SRC_P2;
  const bool from_ram = (want1 && boot_source == BOOT_SRC_P1) || (want2 && boot_source == BOOT_SRC_P2);
  int attempted = 0, failed = 0;
  if (write1) {
    const int r = update_from_zcpio_ex(EMMC_PART1, zcpio, failed == 0);
    ++attempted, failed += r != 0;
    systemlog_print(SYSTEMLOG_INFO, " %s.%d success(%d) update partition 1 \n\r", __FUNCTION__, __LINE__, r);
  }
  if (write2) {
    const int r = update_from_zcpio_ex(EMMC_PART2, zcpio, failed == 0);
    ++attempted, failed += r != 0;
    systemlog_print(SYSTEMLOG_INFO, " %s.%d update partition 2 \n\r", __FUNCTION__, __LINE__);
  }
  // Success: every attempted write returned 0.
  const bool success = attempted > 0 && failed == 0;
  const std::string flash = in_dir(UPDATE_DIR, UPDATE_BOOT_IMAGE);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d  try %s success(%d) from_ram(%d)\n\r", __FUNCTION__, __LINE__, flash.c_str(),
                  success ? 1 : 0, from_ram ? 1 : 0);
  if (exists(flash)) {
    // This also holds when nothing was attempted, as when the only requested partition is the
    // running one. The boot image is then written ahead of the hand-over.
    if (failed == 0) {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d Find u-boot update u-boot(%s)\n\r", __FUNCTION__, __LINE__, flash.c_str());
      update_uboot(flash);
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s not written: a partition write failed\n\r", __FUNCTION__, __LINE__,
                      flash.c_str());
    }
  }
  if (failed) {
    // No restart into a half-written system; the update directory stays.
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %d partition write(s) failed: no hand-over, no restart\n\r",
                    __FUNCTION__, __LINE__, failed);
    return;
  }
  // The hand-over needs a kernel and a device tree in the update directory. That directory is not
  // removed here, because the RAM system looks for the zcpio in it after the restart.
  if (from_ram) {
    if (!exists(in_dir(UPDATE_DIR, UPDATE_KERNEL))) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR Linux Kernel not exist\n\r", __FUNCTION__, __LINE__);
    } else if (!exists(in_dir(UPDATE_DIR, UPDATE_DTB))) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR DTB not exist\n\r", __FUNCTION__, __LINE__);
    } else {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d  prepare to boot \n\r", __FUNCTION__, __LINE__);
      // Set only once both boot files are known to be present; otherwise the unit would be sent to
      // a RAM system that cannot start.
      zero_boot_env(BOOT_ENV_ZERO_HANDOVER);
      systemlog_print(SYSTEMLOG_INFO, "%s.%d Reboot ***************  \n\r", __FUNCTION__, __LINE__);
      update_restart();
      return;
    }
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d  error exit \n\r", __FUNCTION__, __LINE__);
    return;
  }
  if (!success) return;
  systemlog_print(SYSTEMLOG_INFO, "%s.%d  remove update directory \n\r", __FUNCTION__, __LINE__);
  remove_update_dir();
  systemlog_print(SYSTEMLOG_INFO, "%s.%d  update success \n\r", __FUNCTION__, __LINE__);
  // With the unit running from partition 2, this point means that only partition 1 was requested
  // and written, as a request for partition 2 would have set from_ram. Other boot sources finish
  // without a restart.
  if (boot_source == BOOT_SRC_P2) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d reboot from partion 2 \n\r", __FUNCTION__, __LINE__);
    update_restart();
  }
}

void full_update(const std::string& archive, int boot_source, const std::string& zcpio) {
  const int r = prepare_update_file(archive);
  // An archive can unpack correctly and still bring no zcpio, so both are tested. From here
  // boot_mmc_update_rootfs decides whether the update directory goes or stays.
  if (r == 0 && exists(zcpio)) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d start mmc update %s\n\r", __FUNCTION__, __LINE__, zcpio.c_str());
    boot_mmc_update_rootfs(boot_source, zcpio);
    return;
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d not found %s or prepare fail \n\r", __FUNCTION__, __LINE__, zcpio.c_str());
  remove_update_dir();
}

// ---- partial update ----

int partial_update() {
  // Copies the top-level entries of a partial archive over the running system and restarts.
  // Returns 0 when no archive was found, -1 when preparing failed, or the status of cp.
  systemlog_print(SYSTEMLOG_INFO, "%s.%d start partial update \n\r", __FUNCTION__, __LINE__);
  int status = 0;
  std::string dir = UPDATE_DIR;
  std::string name = get_update_file(dir, UPDATE_PARTIAL_PREFIX, UPDATE_SUFFIX);
  if (name.empty()) {
    dir = UPDATE_SD_DIR;
    name = get_update_file(dir, UPDATE_PARTIAL_PREFIX, UPDATE_SUFFIX);
  }
  if (!name.empty()) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d update\n\r", __FUNCTION__, __LINE__);
    std::vector<std::string> top;
    // An archive on the SD card is unpacked straight from there; only its contents go to the
    // update directory.
    status = prepare_update_file(in_dir(dir, name), &top);
    const std::string udir = unit_path(UPDATE_DIR);
    if (status == 0 && fs::is_directory(udir)) {
      // The archive's own top-level entries, attributes kept; dot names are not copied.
      std::vector<std::string> cp = {"cp", "-a"};
      for (const auto& t : top)
        if (!t.empty() && t[0] != '.' && exists(udir + "/" + t)) cp.push_back(udir + "/" + t);
      // Two elements are just "cp" and "-a", meaning the archive brought nothing to copy. Running
      // cp with a destination alone would fail.
      if (cp.size() > 2) {
        cp.push_back(unit_path("/"));
        status = run_logged(cp);
        if (status == 0) {
          remove_update_dir();
          ::sync();
          systemlog_print(SYSTEMLOG_INFO, "%s.%d  Finish Partial Update OK \n\r", __FUNCTION__, __LINE__);
          systemlog_print(SYSTEMLOG_INFO, "%s.%d Reboot ***************  \n\r", __FUNCTION__, __LINE__);
          update_restart();
          return 0;
        }
      }
    }
  }
  remove_update_dir();
  return status;
}

// ---- entry ----

int update_version() {
  // Returns before a started update has finished, so 0 does not mean success. Paths that start no
  // thread clear the update state here; started threads clear it when their body ends.
  const int boot_source = get_boot_source();
  systemlog_print(SYSTEMLOG_INFO, "%s.%d start update boot src(%d)\n\r", __FUNCTION__, __LINE__, boot_source);
  if (boot_source == BOOT_SRC_RAM) {
    update_from_ram();
    set_update_state(0);
    return 0;
  }
  if (boot_source < 0) {
    set_update_state(0);
    return 0;
  }
  std::string dir = UPDATE_DIR;
  std::string name = get_update_file(dir, UPDATE_FULL_PREFIX, UPDATE_SUFFIX);
  if (name.empty()) {
    dir = UPDATE_SD_DIR;
    name = get_update_file(dir, UPDATE_FULL_PREFIX, UPDATE_SUFFIX);
    if (name.empty()) {
      // A partial archive is considered only when neither place has a full one.
      start_update_thread("dz_partial", [] { partial_update(); });
      return 0;
    }
    // If the copy fails, dir still names the SD card and the archive is unpacked from there.
    if (copy_update_file_from_sd(name)) dir = UPDATE_DIR;
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d update continue\n\r", __FUNCTION__, __LINE__);
  const std::string path = in_dir(dir, name);
  if (!exists(path)) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d file not exist %s\n\r", __FUNCTION__, __LINE__, path.c_str());
    set_update_state(0);
    return -1;
  }
  // Always in the update directory, even for an archive left on the card, because
  // prepare_update_file unpacks there.
  const std::string zcpio = in_dir(UPDATE_DIR, UPDATE_ZCPIO);
  start_update_thread("dz_update", [path, boot_source, zcpio] { full_update(path, boot_source, zcpio); });
  return 0;
}

}  // namespace dz
