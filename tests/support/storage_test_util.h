// Shared pieces of the storage tests: sparse disk images on loop devices
// linked under UNIT_ROOT/dev by the unit's names, a private mount namespace,
// the command log and a configuration holder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "unit_test_support.h"
#include "unit_wait.h"

class qbxr_cfg;

namespace st {

// Enters a private mount namespace (mounts made by the test vanish with the
// process). Returns false with the reason when that is not possible.
bool private_mounts(std::string* why);

// True when every program is on the PATH; *missing names the first that is not.
bool have_tools(const std::vector<std::string>& tools, std::string* missing);

// Whether the running kernel mounts this file-system type ("" or the reason).
std::string kernel_lacks_fs(const std::string& type);

// A sparse image attached to a loop device with partition scanning.
class DiskImage {
 public:
  // parts: (start sector, size in sectors) of primary Linux partitions.
  // labeled: write an empty DOS partition table when parts is empty.
  DiskImage(uint64_t size_mb, const std::vector<std::pair<uint64_t, uint64_t>>& parts = {}, bool labeled = false);
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& device() const { return device_; }  // /dev/loopN
  std::string part(int n) const { return device_ + "p" + std::to_string(n); }
  const std::string& image() const { return image_; }

  // Links UNIT_ROOT/dev/<disk> to the loop device and <disk>[p]1..4 to its
  // partitions ("mmcblk1" → mmcblk1p1.., "sda" → sda1..).
  void link_disk(const std::string& disk) const;
  // Links UNIT_ROOT/dev/<name> to the loop device itself.
  void link_whole_as(const std::string& name) const;

 private:
  bool ok_ = false;
  std::string why_, dir_, image_, device_;
};

// Links UNIT_ROOT + unit_name to target (replacing an old link).
void link_unit(const std::string& unit_name, const std::string& target);
void unlink_unit(const std::string& unit_name);

// The command log of the runner, with UNIT_ROOT shown as "" so that lines
// read as on the board.
class CmdLog {
 public:
  explicit CmdLog(const std::string& root, bool dry);
  ~CmdLog();
  std::vector<std::string> lines() const;
  void clear() const;

 private:
  std::string path_, root_;
};

// A configuration holder with its defaults.
std::unique_ptr<qbxr_cfg> make_cfg(const unit_test::TempRoot& root);

// Unmounts every mount below the root prefix (deepest first).
void unmount_below(const std::string& root);

// Reads a whole file.
std::string slurp(const std::string& path);

// Polls cond every 20 ms for at most ms; true once it holds.
template <class F>
bool wait_for(F cond, int ms = 10000);

}  // namespace st

#include <chrono>
#include <thread>
template <class F>
bool st::wait_for(F cond, int ms) {
  return unit_test::wait_until(cond, ms, 20);
}
