/*
 * Builds real block devices and mounts for storage tests, takes them down again, and reads back
 * the log of executed commands. A DiskImage turns a sparse file into a loop device, whose nodes
 * are then linked under the folder in UNIT_ROOT. That variable and the ones CmdLog sets belong to
 * the whole process, so two CmdLog objects alive at once would disturb each other. Call
 * private_mounts before mounting anything that must stay inside the process.
 */
#include "storage_test_util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd_runner.h"
#include "qbxr_cfg.h"

namespace fs = std::filesystem;

namespace st {

bool private_mounts(std::string* why) {
  if (!unit_test::is_root()) {
    if (why) *why = "needs root for mounts";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    if (why) *why = std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    return false;
  }
  // A new namespace still shares mount propagation with the old one, so later mounts could show up
  // outside until / and everything below it is private.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    if (why) *why = std::string("making / private failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool have_tools(const std::vector<std::string>& tools, std::string* missing) {
  for (const auto& t : tools) {
    bool found = false;
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    // The sbin folders are searched even when PATH leaves them out.
    path += ":/usr/sbin:/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':'))
      if (!dir.empty() && ::access((dir + "/" + t).c_str(), X_OK) == 0) found = true;
    if (!found) {
      if (missing) *missing = t + " is not installed (scripts/install-deps.sh installs it)";
      return false;
    }
  }
  return true;
}

std::string kernel_lacks_fs(const std::string& type) {
  std::ifstream f("/proc/filesystems");
  std::string line;
  while (std::getline(f, line)) {
    // The type is the last word of a line: "nodev", a tab and "tmpfs" gives "tmpfs", and a line
    // without blanks is compared whole.
    const size_t t = line.find_last_of(" \t");
    if (line.substr(t == std::string::npos ? 0 : t + 1) == type) return "";
  }
  return "the kernel has no " + type + " file system (not in /proc/filesystems)";
}

// Each early return leaves ok_ false and a reason in why_. dir_ and device_ are set as soon as
// they exist, so the destructor can also clean up a half-built disk.
DiskImage::DiskImage(uint64_t size_mb, const std::vector<std::pair<uint64_t, uint64_t>>& parts, bool labeled) {
  if (!unit_test::is_root()) {
    why_ = "needs root for loop devices";
    return;
  }
  if (!fs::exists("/dev/loop-control")) {
    why_ = "no loop device support (/dev/loop-control missing)";
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "storage_img.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    why_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  image_ = dir_ + "/disk.img";
  int fd = ::open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, (off_t)(size_mb * 1024 * 1024)) != 0) {
    if (fd >= 0) ::close(fd);
    why_ = "could not create the image file";
    return;
  }
  ::close(fd);
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  if (!parts.empty() || labeled) {
    std::string script = "label: dos\n";
    // The pair (2048, 4096) becomes "start=2048, size=4096, type=83", counted in sectors.
    for (const auto& p : parts)
      script += "start=" + std::to_string(p.first) + ", size=" + std::to_string(p.second) + ", type=83\n";
    cmdr_opts in = q;
    in.in = &script;
    if (cmdr_run({"sfdisk", "-q", image_}, in) != 0) {
      why_ = "sfdisk could not partition the image";
      return;
    }
  }
  std::string out;
  cmdr_opts cap;
  cap.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  cap.out = &out;
  if (cmdr_run({"losetup", "--partscan", "--find", "--show", image_}, cap) != 0 || out.empty()) {
    why_ = "losetup could not attach the image";
    return;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  device_ = out;
  // The kernel does not always scan at attach time; ask it again.
  if (!parts.empty()) cmdr_run({"partprobe", device_}, q);
  // Partition nodes appear some time after the scan, so each gets up to 5 s before the disk counts
  // as failed.
  for (size_t i = 1; i <= parts.size(); ++i) {
    const std::string p = part((int)i);
    unit_test::wait_until([&] { return fs::exists(p); }, 5000, 20);
    if (!fs::exists(p)) {
      why_ = "partition device " + p + " did not appear";
      return;
    }
  }
  ok_ = true;
}

DiskImage::~DiskImage() {
  if (!device_.empty()) {
    // Whatever the test left mounted from this disk goes first, or the loop
    // device stays busy and attached.
    std::vector<std::string> dirs;
    std::ifstream f("/proc/self/mounts");
    std::string dev, dir, rest;
    // The "p" in the prefix keeps /dev/loop1 from matching /dev/loop10, while /dev/loop1p2 still
    // matches. Later mounts are listed last, so the reverse walk below takes nested ones first.
    while (f >> dev >> dir && std::getline(f, rest))
      if (dev == device_ || dev.rfind(device_ + "p", 0) == 0) dirs.push_back(dir);
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) unit_test::run_for_real({"umount", "-l", *it});
    unit_test::run_for_real({"losetup", "-d", device_});
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// UNIT_ROOT must be set. The old link is removed first because create_symlink fails on an existing
// path; remove takes away the link itself, not its target. Errors end up in ec and are dropped.
void link_unit(const std::string& unit_name, const std::string& target) {
  const std::string p = std::string(std::getenv("UNIT_ROOT")) + unit_name;
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  fs::remove(p, ec);
  fs::create_symlink(target, p, ec);
}

void unlink_unit(const std::string& unit_name) {
  std::error_code ec;
  fs::remove(std::string(std::getenv("UNIT_ROOT")) + unit_name, ec);
}

void DiskImage::link_disk(const std::string& disk) const {
  link_unit("/dev/" + disk, device_);
  const bool digit = !disk.empty() && std::isdigit((unsigned char)disk.back());
  // All four links are made however many partitions exist; with two partitions, numbers 3 and 4
  // dangle.
  for (int n = 1; n <= 4; ++n) link_unit("/dev/" + disk + (digit ? "p" : "") + std::to_string(n), part(n));
}

void DiskImage::link_whole_as(const std::string& name) const { link_unit("/dev/" + name, device_); }

CmdLog::CmdLog(const std::string& root, bool dry) : path_(root + "/cmd.log"), root_(root) {
  ::setenv("UNIT_CMD_LOG", path_.c_str(), 1);
  if (dry)
    ::setenv("UNIT_CMD_DRY", "1", 1);
  else
    ::unsetenv("UNIT_CMD_DRY");
}

CmdLog::~CmdLog() {
  ::unsetenv("UNIT_CMD_LOG");
  ::unsetenv("UNIT_CMD_DRY");
}

std::vector<std::string> CmdLog::lines() const {
  std::vector<std::string> out;
  std::ifstream f(path_);
  std::string l;
  while (std::getline(f, l)) {
    // With root_ "/tmp/u1", the line "mount /dev/sda1 /tmp/u1/sd1" becomes "mount /dev/sda1 /sd1".
    size_t pos;
    while ((pos = l.find(root_)) != std::string::npos) l.erase(pos, root_.size());
    out.push_back(l);
  }
  return out;
}

void CmdLog::clear() const { std::remove(path_.c_str()); }

std::unique_ptr<qbxr_cfg> make_cfg(const unit_test::TempRoot& root) {
  root.write("/management/qbrx_1.cfg", "qbrx = {};\n");
  auto cfg = std::make_unique<qbxr_cfg>();
  cfg->read_cfg();
  return cfg;
}

// The added slash limits the match to paths inside root: for "/tmp/a", "/tmp/a/x" is unmounted,
// but "/tmp/ab" and "/tmp/a" itself stay.
void unmount_below(const std::string& root) {
  std::vector<std::string> dirs;
  std::ifstream f("/proc/self/mounts");
  std::string dev, dir, rest;
  while (f >> dev >> dir && std::getline(f, rest))
    if (dir.compare(0, root.size() + 1, root + "/") == 0) dirs.push_back(dir);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) unit_test::run_for_real({"umount", "-l", *it});
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace st
