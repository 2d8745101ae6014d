// User partitions: the list file "/nas_part", reconciliation with the disk's
// table, mounting under "/nas", the free/used space map and the operations
// that add, delete, format and rename partitions.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "aux_utils.h"
#include "board_storage.h"
#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "storage_internal.h"
#include "systemlog.h"
#include "os_thread.h"

using namespace storage_detail;
namespace fs = std::filesystem;

namespace {

// Recursive because the public operations call each other with the lock held: add_partition, for
// one, goes through unmount_part, write_to_user_part_data_file, format_partiton and
// mount_partitions on the same thread.
std::recursive_mutex part_mutex;  // one operation or query at a time
// The list that is written to "/nas_part". find_user hands out pointers into it, so adding,
// erasing or sorting entries makes such a pointer unusable.
std::vector<m_part_info> m_user_mount_list;
// Partitions as read from the disk's table; act_diff_between_list uses them to correct the user
// list.
std::vector<m_part_info> m_part_info_list;
// Unused ranges, with start and size in 512-byte sectors. The order carries no meaning:
// remove_range_of appends pieces at the end and add_partition sorts by size.
std::vector<mem_node_s> free_list;
// Ranges taken by partitions, in sectors; delete_partiton finds its range here by the start
// sector.
std::vector<mem_node_s> active_list;

constexpr const char* kListFile = "/nas_part";
// Shift between 512-byte sectors and GiB: 2^30 bytes / 2^9 bytes = 2^21, so 4194304 sectors >> 21
// = 2.
constexpr int kSectorShiftGb = 21;

using lock_t = std::lock_guard<std::recursive_mutex>;

// Device names that end in a digit need a "p" before the number: number 2 gives "/dev/mmcblk1p2"
// on the card but "/dev/sda2" on the USB disk.
std::string part_device(const std::string& disk, int number) {
  if (disk == "/dev/mmcblk1") return "/dev/mmcblk1p" + std::to_string(number);
  return disk + std::to_string(number);
}

std::string nas_dir(const std::string& name) { return "/nas/" + name; }

// Exact, case-sensitive search. The pointer is good only until m_user_mount_list changes in length
// or order, and only while part_mutex is held.
m_part_info* find_user(const std::string& name) {
  for (auto& p : m_user_mount_list)
    if (p.name == name) return &p;
  return nullptr;
}

// A small cursor over one text line.
struct cursor {
  // Held by reference, so the line must outlive the cursor.
  const std::string& s;
  size_t i = 0;
  void ws() {
    while (i < s.size() && std::isspace((unsigned char)s[i])) ++i;
  }
  // Moves past the text only on a full match; on a mismatch the position stays. At the end of the
  // line the comparison sees an empty rest and fails, so no bounds check is needed.
  bool lit(const char* t) {
    const size_t n = std::strlen(t);
    if (s.compare(i, n, t) != 0) return false;
    i += n;
    return true;
  }
  // Reads decimal digits and fails when there are none or when the value grows too large. After a
  // failure v may hold a partial value, so callers must not use it.
  bool num(uint64_t& v) {
    const size_t b = i;
    v = 0;
    while (i < s.size() && std::isdigit((unsigned char)s[i])) {
      // Checked before multiplying: with v at or below this limit, v * 10 + 9 still fits in 64
      // bits. A handful of values at the very top of the range are refused as well.
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + (uint64_t)(s[i] - '0');
      ++i;
    }
    return i > b;
  }
};

// One line of "/nas_part": "partition= N, name= X, start= S, size= Z, type= T",
// blanks allowed around the parts as the writer and older files have them.
bool parse_list_line(const std::string& line, m_part_info& p) {
  cursor c{line};
  uint64_t n = 0, start = 0, size = 0, type = 0;
  if (!c.lit("partition")) return false;
  c.ws();
  if (!c.lit("=")) return false;
  c.ws();
  if (!c.num(n) || !c.lit(",")) return false;
  c.ws();
  if (!c.lit("name=")) return false;
  c.ws();
  // The name is whatever stands before the next comma, blanks and odd characters included. Its
  // characters are not checked here; code that builds a path from it calls storage_valid_part_name
  // first.
  const size_t b = c.i;
  while (c.i < line.size() && line[c.i] != ',') ++c.i;
  if (c.i == b || !c.lit(",")) return false;
  // The cursor already stands behind the comma, hence the extra 1: with the name at 14 to 17 and
  // the comma at 18, c.i is 19 and the length is 19 - 1 - 14 = 4.
  const std::string name = line.substr(b, c.i - 1 - b);
  c.ws();
  if (!c.lit("start")) return false;
  c.ws();
  if (!c.lit("=")) return false;
  c.ws();
  if (!c.num(start)) return false;
  c.ws();
  if (!c.lit(",")) return false;
  c.ws();
  if (!c.lit("size")) return false;
  c.ws();
  if (!c.lit("=")) return false;
  c.ws();
  if (!c.num(size)) return false;
  c.ws();
  if (!c.lit(",")) return false;
  c.ws();
  if (!c.lit("type")) return false;
  c.ws();
  if (!c.lit("=")) return false;
  c.ws();
  // Nothing may follow the type, not even a blank or a carriage return.
  if (!c.num(type) || c.i != line.size()) return false;
  // Number and type are stored as int, so larger values are refused before the casts below could
  // change them.
  if (n > INT32_MAX || type > INT32_MAX) return false;
  p = {name, (int)n, start, size, (int)type};
  return true;
}

// One partition line of "sfdisk -d": "<device> : start= S, size= Z, ...";
// the trailing digits of the device are the number.
bool parse_sfdisk_line(const std::string& line, m_part_info& p) {
  const size_t colon = line.find(": start=");
  if (colon == std::string::npos) return false;
  // e moves back over the blanks before the colon, then b over the digits, so [b, e) is the
  // partition number.
  size_t e = colon;
  while (e > 0 && std::isspace((unsigned char)line[e - 1])) --e;
  size_t b = e;
  while (b > 0 && std::isdigit((unsigned char)line[b - 1])) --b;
  // At most six digits, which keeps std::stoi below within the range of int.
  if (b == e || e - b > 6) return false;
  // ": start=" is 8 characters long, so the cursor begins right behind the equals sign.
  cursor c{line, colon + 8};
  uint64_t start = 0, size = 0;
  c.ws();
  if (!c.num(start) || !c.lit(", size=")) return false;
  c.ws();
  if (!c.num(size) || !c.lit(",")) return false;
  const int number = std::stoi(line.substr(b, e - b));
  // The type is set to 83 whatever the line says, and the name is made up from the number because
  // the table holds no user name.
  p = {"p" + std::to_string(number), number, start, size, 83};
  return true;
}

// Disk partitions from "sfdisk -d" output: the trailing digits of the device
// field are the number (sda1, mmcblk1p1, loop0p1 alike).
std::vector<m_part_info> parse_sfdisk(const std::string& out) {
  std::vector<m_part_info> parts;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    m_part_info p;
    // Lines that are not partitions are skipped without an error, so output without partitions
    // gives an empty list.
    if (parse_sfdisk_line(line, p)) parts.push_back(p);
  }
  return parts;
}

// Returns 0 on success and leaves parts unchanged on failure. A negative result of run_capture
// becomes 1, so callers see failures as positive codes.
int read_disk_table(const std::string& disk, std::vector<m_part_info>& parts) {
  std::string out;
  const int r = run_capture({"sfdisk", "-d", real(disk)}, out);
  if (r != 0) return r < 0 ? 1 : r;
  parts = parse_sfdisk(out);
  return 0;
}

// Appends to m_part_info_list and does not clear it; on failure the list stays as it was.
int cmd_sfdisk(const std::string& disk) {
  std::vector<m_part_info> parts;
  const int r = read_disk_table(disk, parts);
  if (r != 0) return r;
  m_part_info_list.insert(m_part_info_list.end(), parts.begin(), parts.end());
  systemlog_print(SYSTEMLOG_INFO, "%s.%d cmd_sfdisk SUCCESSFUL\n\r", __FUNCTION__, __LINE__);
  return 0;
}

// Appends the lines that parse to the user list. A line that does not parse is dropped here and is
// therefore gone from the file after the next write. A file that cannot be opened adds nothing.
void get_user_mount_list() {
  std::ifstream f(real(kListFile));
  std::string line;
  while (std::getline(f, line)) {
    m_part_info p;
    if (parse_list_line(line, p)) m_user_mount_list.push_back(p);
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d SUCCESSFUL.\n\r", __FUNCTION__, __LINE__);
}

// Matches the two lists by partition number and lets the disk win. An entry with another start or
// size is replaced whole, name included: "data" as number 2 at sector 2048 becomes "p2" if the
// disk has number 2 at 4096. User entries without a partition on the disk are kept.
int act_diff_between_list() {
  for (const m_part_info& d : m_part_info_list) {
    auto it = std::find_if(m_user_mount_list.begin(), m_user_mount_list.end(),
                           [&](const m_part_info& u) { return u.number == d.number; });
    if (it != m_user_mount_list.end()) {
      if (it->start != d.start || it->size != d.size) {
        systemlog_print(SYSTEMLOG_ERROR,
                        "%s.%d A conflict was found between the data on the disk and the data in the user file\n\r",
                        __FUNCTION__, __LINE__);
        *it = d;
      }
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Found a partition that does not exist in the user file\n\r",
                      __FUNCTION__, __LINE__);
      m_user_mount_list.push_back(d);
    }
  }
  // Entries found on the disk were appended at the end, so number order has to be restored before
  // the list is written.
  std::stable_sort(m_user_mount_list.begin(), m_user_mount_list.end(),
                   [](const m_part_info& a, const m_part_info& b) { return a.number < b.number; });
  systemlog_print(SYSTEMLOG_INFO, "%s.%d SUCCESSFUL.\n\r", __FUNCTION__, __LINE__);
  return 0;
}

// Stops the mount thread and unmounts the removable media for a partition
// operation; the destructor starts the mount thread again on every way out.
struct media_quiet {
  media_quiet() {
    // The mount task stops first, so that it cannot bring the media back after they are unmounted.
    // The unmount results are ignored because nothing may be mounted there.
    Stop_Mount_Task();
    ::unmount(real("/sd1").c_str());
    ::unmount(real("/sda1").c_str());
  }
  ~media_quiet() { Start_Mount_Task(nullptr); }
};

// Removes a directory tree without leaving its file system and without
// following links; file systems mounted below keep their content.
void remove_tree_same_fs(const std::string& path, dev_t dev) {
  struct stat st;
  // lstat looks at a link itself, so a link to a directory counts as a non-directory and is
  // unlinked, leaving its target alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  // A directory on another device is a mount point: it is left with its content, and the
  // directories above it then stay too, because rmdir fails on a directory that is not empty.
  if (st.st_dev != dev) return;
  // The names are collected before anything is deleted, so the directory does not change while it
  // is being read.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().string());
  for (const auto& n : names) remove_tree_same_fs(n, dev);
  ::rmdir(path.c_str());
}

// Cuts the used range [s, s + z) out of the free list. With {2048, 7952} free, taking start 4000
// and size 1000 leaves {2048, 1952} and {5000, 5000}. A range that overlaps nothing changes
// nothing.
void remove_range_of(uint64_t s, uint64_t z) {
  const uint64_t e = s + z;
  for (size_t i = 0; i < free_list.size(); ++i) {
    // Both ends are copied before the erase below removes the node they come from.
    const uint64_t fs_ = free_list[i].start, fe = free_list[i].start + free_list[i].size;
    // Ranges that only touch do not overlap, as the end sector is not part of the range.
    if (!(s < fe && e > fs_)) continue;
    free_list.erase(free_list.begin() + (long)i);
    if (fs_ < s) free_list.push_back({fs_, s - fs_});
    if (fe > e) free_list.push_back({e, fe - e});
    // Ends after the first free range that overlaps. The erase and the appends have changed the
    // indices, so the loop could not simply go on.
    return;
  }
}

// Runs on the thread that format_partiton starts and joins while it holds part_mutex. Code here
// must not lock that mutex, or both threads would wait for each other. The arguments are copies.
int format_worker(m_part_info entry, bool found, std::string disk) {
  name_thread("part_format");
  Stop_Mount_Task();
  ::unmount(real("/sd1").c_str());
  ::unmount(real("/sda1").c_str());
  int result = 0;
  if (!found) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d The partition:%s does not exist\n\r", "format_partition_", __LINE__,
                    entry.name.c_str());
    result = PART_ERR_NOT_FOUND;
  } else {
    // A name that is not valid never becomes a path: the unmount is skipped and the partition is
    // formatted by its number. mount_partitions does not mount such entries either.
    if (storage_valid_part_name(entry.name)) {
      const std::string dir = real(nas_dir(entry.name));
      if (is_path_exist(dir) && ::is_mounted(dir)) {
        const int st = run({"umount", dir});
        std::printf("%s.%d ret[%d] = [umount %s] \n\r", "unmount_partition", __LINE__, st,
                    nas_dir(entry.name).c_str());
      }
    }
    // mkfs.ext4 needs the file system unmounted, hence the umount above; the umount result is only
    // printed, and this command decides the outcome.
    if (run({"mkfs.ext4", real(part_device(disk, entry.number))}) != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Partition formatting failed.\n\r", "format_partition_", __LINE__);
      result = PART_ERR_TOOL;
    } else {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d Partition formatting successful.\n\r", "format_partition_", __LINE__);
    }
  }
  // Reached for an unknown partition and a failed format too. Only an exception skips it, and
  // format_partiton restarts the mount task in that case.
  Start_Mount_Task(nullptr);
  return result;
}

}  // namespace

// Accepts 1 to STORAGE_PART_NAME_MAX letters, digits and underscores. Without "/", "." or "-" a
// name cannot lead out of "/nas" or be taken for a command option.
bool storage_valid_part_name(const std::string& name) {
  if (name.empty() || name.size() > (size_t)STORAGE_PART_NAME_MAX) return false;
  // The character is unsigned because std::isalnum is undefined for negative values.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

bool storage_parse_list_line(const std::string& line, m_part_info& p) { return parse_list_line(line, p); }
std::vector<m_part_info> storage_parse_sfdisk(const std::string& out) { return parse_sfdisk(out); }

// The USB disk takes precedence over the card, the same choice that setup_partition makes.
std::string storage_user_disk() { return is_path_exist(real("/dev/sda")) ? "/dev/sda" : "/dev/mmcblk1"; }

int get_partiton_table(const std::string& disk) {
  lock_t lk(part_mutex);
  return cmd_sfdisk(disk);
}

// Writes the user list to a temporary file and renames it over the old one, so a reader finds
// either the old list or the new one complete. Returns 0 or 1, and a failure leaves the old list
// in place.
int write_to_user_part_data_file() {
  lock_t lk(part_mutex);
  const std::string path = real(kListFile);
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::printf("Failed to create file.\n");
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed to create file.\n\r", __FUNCTION__, __LINE__);
    return 1;
  }
  bool ok = true;
  for (const auto& p : m_user_mount_list) {
    // "&& ok" stands last so that each line is still written after an earlier error while the
    // error is remembered. The padding blanks are accepted by parse_list_line.
    ok = std::fprintf(f, "partition=   %d, name=      %s, start=      %llu, size=    %llu, type=%d\n", p.number,
                      p.name.c_str(), (unsigned long long)p.start, (unsigned long long)p.size, p.type) > 0 && ok;
    std::fflush(f);
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the new
  // name on an incomplete file. fsync needs the open descriptor, so it comes before fclose.
  ok = ::fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    std::printf("Failed to create file.\n");
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed to create file.\n\r", __FUNCTION__, __LINE__);
    return 1;
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d write to user partition data file succeeded.\n\r", __FUNCTION__, __LINE__);
  return 0;
}

// Returns nothing: a missing directory or a failed mount is only logged. A directory that is
// already mounted is left alone.
void mount_part(const std::string& device, const std::string& dir) {
  const std::string rd = real(dir);
  std::error_code ec;
  if (!fs::exists(rd, ec)) {
    fs::create_directories(rd, ec);
    // Existence is tested again, and that result rather than the error code decides.
    if (!fs::exists(rd, ec)) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error creating directory. dir(%s)", __FUNCTION__, __LINE__, dir.c_str());
      return;
    }
    systemlog_print(SYSTEMLOG_INFO, "%s.%d  directory %s not exsit Do: Create it \n\r", __FUNCTION__, __LINE__,
                    dir.c_str());
  }
  if (::is_mounted(rd)) return;
  if (::mount(real(device).c_str(), rd.c_str()) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d command mount of partition: %s failed.\n\r", __FUNCTION__, __LINE__,
                    dir.c_str());
    std::printf("%s.%d command mount of partition: %s failed. \n\r", __FUNCTION__, __LINE__, dir.c_str());
  }
}

// Takes the partitions from "/nas_part" and not from memory, so callers must write the list first.
// A failed mount is logged and the loop goes on; only a directory that cannot be created ends it
// with an error. Without a list file nothing is mounted and the result is 0.
int mount_partitions(const std::string& disk) {
  lock_t lk(part_mutex);
  std::ifstream f(real(kListFile));
  std::string line, last;
  while (f && std::getline(f, line)) {
    m_part_info p;
    // Text in front of "partition=" is ignored, unlike in get_user_mount_list, where the line must
    // begin with it.
    const size_t at = line.find("partition=");
    if (at == std::string::npos || !parse_list_line(line.substr(at), p)) continue;
    // Only names of letters, digits and '_' reach a path or a command.
    const std::string name = p.name;
    if (!storage_valid_part_name(name)) continue;
    const int number = p.number;
    const std::string dir = nas_dir(name);
    const std::string rd = real(dir);
    last = dir;
    std::error_code ec;
    if (!fs::exists(rd, ec)) {
      fs::create_directories(rd, ec);
      if (!fs::exists(rd, ec)) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d  Error creating directory. dir(%s)", __FUNCTION__, __LINE__,
                        dir.c_str());
        return PART_ERR_FILE;
      }
      systemlog_print(SYSTEMLOG_INFO, "%s.%d  directory %s not exsit Do: Create it \n\r", __FUNCTION__, __LINE__,
                      dir.c_str());
    }
    // Makes repeated calls harmless: only partitions that are not yet mounted are mounted.
    if (::is_mounted(rd)) continue;
    if (::mount(real(part_device(disk, number)).c_str(), rd.c_str()) != 0)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d command mount of partition: %s failed.\n\r", __FUNCTION__, __LINE__,
                      dir.c_str());
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d command mount of partition: %s successful.\n\r", __FUNCTION__, __LINE__,
                  last.c_str());
  return 0;
}

// Works from the names in memory, so it must run before an entry is renamed or removed; afterwards
// the old directory could no longer be derived.
int unmount_part() {
  lock_t lk(part_mutex);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d \n\r", __FUNCTION__, __LINE__);
  for (const auto& p : m_user_mount_list) {
    if (!storage_valid_part_name(p.name)) continue;
    const std::string rd = real(nas_dir(p.name));
    if (::is_mounted(rd)) ::unmount(rd.c_str());
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d command unmount successful\n\r", __FUNCTION__, __LINE__);
  return 0;
}

// Returns -1 if the disk cannot be opened and 0 if its size cannot be read. Bytes become 512-byte
// sectors by >> 9: 1073741824 bytes are 2097152 sectors.
int64_t get_disk_size_sector(const std::string& disk) {
  const int fd = ::open(real(disk).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Disk does not exist.\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
  ::close(fd);
  return (int64_t)(bytes >> 9);
}

// Starts with one free range over the usable disk and cuts out each entry of the user list. That
// list must already agree with the disk, so set_part calls this last.
int build_list_free_and_use_mem(const std::string& disk) {
  lock_t lk(part_mutex);
  free_list.clear();
  active_list.clear();
  const int64_t n = get_disk_size_sector(disk);
  if (n < 0) return PART_ERR_NO_DISK;
  // The comparison also guards the unsigned subtraction, which would wrap to a huge size on a disk
  // smaller than STORAGE_FIRST_SECTOR.
  if ((uint64_t)n > STORAGE_FIRST_SECTOR) free_list.push_back({STORAGE_FIRST_SECTOR, (uint64_t)n - STORAGE_FIRST_SECTOR});
  const int r = cmd_sfdisk(disk);
  if (r != 0) return r;
  for (const auto& p : m_user_mount_list) {
    active_list.push_back({p.start, p.size});
    remove_range_of(p.start, p.size);
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Building active memory and  list succeeded\n\r", __FUNCTION__, __LINE__);
  return 0;
}

// The steps depend on each other: read the table, correct the user list, write it, mount from the
// written file, then build the space map. The first step that fails ends the sequence and its code
// is returned.
int set_part(const std::string& disk) {
  lock_t lk(part_mutex);
  int r = 0;
  if (is_path_exist(real(kListFile))) {
    r = get_partiton_table(disk);
    systemlog_print(SYSTEMLOG_INFO, "%s.%d partition of the user was found\n\r", __FUNCTION__, __LINE__);
    std::printf("%s.%d partition of the user was found\n\r", __FUNCTION__, __LINE__);
    if (r != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR get_partiton_table\n\r", __FUNCTION__, __LINE__);
      return r;
    }
    get_user_mount_list();
    // Drops two-character names made of "P" and a digit. If the disk still has that number, the
    // comparison that follows adds it again in lower case, so "P2" comes back as "p2"; a name such
    // as "P10" is kept.
    m_user_mount_list.erase(std::remove_if(m_user_mount_list.begin(), m_user_mount_list.end(),
                                           [](const m_part_info& p) {
                                             return p.name.size() == 2 && p.name[0] == 'P' &&
                                                    std::isdigit((unsigned char)p.name[1]);
                                           }),
                            m_user_mount_list.end());
    act_diff_between_list();
    if ((r = write_to_user_part_data_file()) != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR write_to_user_part_data_file\n\r", __FUNCTION__, __LINE__);
      return r;
    }
    if ((r = mount_partitions(disk)) != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR mount_partitions\n\r", __FUNCTION__, __LINE__);
      return r;
    }
    if ((r = build_list_free_and_use_mem(disk)) != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR build_list_free_and_use_mem\n\r", __FUNCTION__, __LINE__);
      return r;
    }
    return 0;
  }
  systemlog_event(SYSTEMLOG_INFO, "%s.%d No partition of the user was found\n\r", __FUNCTION__, __LINE__);
  if ((r = get_partiton_table(disk)) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d get_partiton_table\n\r", __FUNCTION__, __LINE__);
    return r;
  }
  // Without a list file the entries come from the disk's table and get names such as "p1", which
  // also become their directories under "/nas".
  act_diff_between_list();
  if ((r = write_to_user_part_data_file()) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d write_to_user_part_data_file\n\r", __FUNCTION__, __LINE__);
    return r;
  }
  if ((r = mount_partitions(disk)) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mount_partitions\n\r", __FUNCTION__, __LINE__);
    return r;
  }
  if ((r = build_list_free_and_use_mem(disk)) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d build_list_free_and_use_mem\n\r", __FUNCTION__, __LINE__);
    return r;
  }
  return 0;
}

int setup_partition(const qbxr_cfg* cfg) {
  lock_t lk(part_mutex);
  const mount_disc* md = cfg ? cfg->at<mount_disc>(SLOT_mount_disc) : nullptr;
  // Without a configuration, or without this slot in it, the internal memory is mounted.
  const int internal = md ? md->mount_internal_mem : 1;
  if (internal == 1) {
    if (is_path_exist(real("/dev/mmcblk2"))) {
      if (is_path_exist(real("/dev/mmcblk2p4"))) {
        mount_part("/dev/mmcblk2p4", "/nas/record");
        systemlog_print(SYSTEMLOG_INFO, "%s.%d mount record %s -> %s\n\r", __FUNCTION__, __LINE__,
                        "/dev/mmcblk2p4", "/nas/record");
      } else {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d record does not exist\n\r", __FUNCTION__, __LINE__);
      }
    }
  } else {
    const int ret = ::unmount(real("/nas/record").c_str());
    systemlog_print(SYSTEMLOG_INFO, "%s.%d umount, ret(%d) [/nas/record] \n\r", __FUNCTION__, __LINE__, ret);
  }
  // With a USB disk present the user partitions are on it and the card is only mounted as a whole
  // partition; without one, the card carries the user partitions.
  if (is_path_exist(real("/dev/sda"))) {
    const int r = set_part("/dev/sda");
    // The card's first partition, when the user partitions are on the USB disk.
    if (is_path_exist(real("/dev/mmcblk1")) && !::is_mounted(real("/nas/mmcblk1p1"))) {
      mount_part("/dev/mmcblk1p1", "/nas/mmcblk1p1");
      systemlog_print(SYSTEMLOG_INFO, "%s.%d mount SD %s -> %s\n\r", __FUNCTION__, __LINE__, "/dev/mmcblk1p1",
                      "/nas/mmcblk1p1");
    }
    // Returned only now, so the card is mounted even when set_part failed.
    return r;
  }
  if (is_path_exist(real("/dev/mmcblk1"))) return set_part("/dev/mmcblk1");
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d sd does not exist\n\r", __FUNCTION__, __LINE__);
  std::printf("%s.%d sd does not exist\n\r", __FUNCTION__, __LINE__);
  return PART_ERR_NO_DISK;
}

std::vector<partition_t> get_part_list() {
  lock_t lk(part_mutex);
  std::vector<partition_t> out;
  for (const auto& p : m_user_mount_list) {
    partition_t r;
    std::memset(&r, 0, sizeof r);
    // Copies one byte less than the field holds; together with the memset this keeps the name
    // terminated, and longer names are cut.
    std::strncpy(r.name, p.name.c_str(), sizeof r.name - 1);
    // Rounds down to whole GiB: 3145728 sectors, which is 1.5 GiB, are reported as 1.
    r.size_gb = (int16_t)(p.size >> kSectorShiftGb);
    out.push_back(r);
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d SUCCESSFUL.\n\r", __FUNCTION__, __LINE__);
  return out;
}

// info may be null, which turns the call into a test of whether the number exists.
int get_info_part(int number, info_part_t* info) {
  lock_t lk(part_mutex);
  for (const auto& p : m_user_mount_list) {
    if (p.number != number) continue;
    if (info) {
      info->name = p.name;
      info->size_gb = (int)(p.size >> kSectorShiftGb);
    }
    return 0;
  }
  return PART_ERR_NOT_FOUND;
}

// The disk size is read from the device, but the free figures come from free_list and are only as
// current as the last change to that map. response must not be null.
int get_disk_info(get_info_response_t* response, const std::string& disk) {
  lock_t lk(part_mutex);
  const int fd = ::open(real(disk).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Disk does not exist.\n\r", "get_disk_size_GB", __LINE__);
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR NO DISK FOUND.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_NO_DISK;
  }
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
  ::close(fd);
  // Sectors are summed before the rounding: two gaps of 1.5 GiB give a total of 3 and a largest
  // gap of 1.
  uint64_t total = 0, largest = 0;
  for (const auto& f : free_list) {
    total += f.size;
    largest = std::max(largest, f.size);
  }
  response->disk_size_gb = (int32_t)(bytes >> 30);
  response->free_total_gb = (int32_t)(total >> kSectorShiftGb);
  response->free_max_gb = (int32_t)(largest >> kSectorShiftGb);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d SUCCESSFUL.\n\r", __FUNCTION__, __LINE__);
  return 0;
}

int get_part_number() {
  lock_t lk(part_mutex);
  return (int)m_user_mount_list.size();
}

// The request is checked in full before anything is touched. Then the entry is listed, the
// partition created, its real number read back, and the partition formatted and mounted; the space
// map changes only after all of that has succeeded.
int add_partition(uint64_t size_gb, const std::string& name, const std::string& disk) {
  lock_t lk(part_mutex);
  if (size_gb == 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Incorrect partition size.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_ZERO_SIZE;
  }
  if (!storage_valid_part_name(name)) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d invalid partition name.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_FILE;
  }
  if (find_user(name)) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d name already used.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_NAME_USED;
  }
  if (m_user_mount_list.size() >= (size_t)STORAGE_MAX_USER_PARTS) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Only four partitions are available.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_FULL;
  }
  // A larger value would lose its top bits in the shift below and pass as a small request.
  if (size_gb > (UINT64_MAX >> kSectorShiftGb)) return PART_ERR_NO_SPACE;
  const uint64_t request = size_gb << kSectorShiftGb;
  // Ascending order makes the first range that fits the smallest one that fits: with 10, 3 and 5
  // GiB free, a request for 4 takes the 5. Large gaps are kept for large partitions.
  std::stable_sort(free_list.begin(), free_list.end(),
                   [](const mem_node_s& a, const mem_node_s& b) { return a.size < b.size; });
  auto range = std::find_if(free_list.begin(), free_list.end(), [&](const mem_node_s& f) { return f.size >= request; });
  if (range == free_list.end()) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Not enough free memory.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_NO_SPACE;
  }
  // A copy, used at the end to find the same range in free_list again.
  const mem_node_s chosen = *range;
  // Created after the checks, so a refused request does not disturb the removable media.
  media_quiet quiet;
  systemlog_print(SYSTEMLOG_INFO, "%s.%d \n\r", "create_partition", __LINE__);
  // parted gets whole MiB, and 2048 sectors make one: start 2048 and 2 GiB give "1MiB" to
  // "2049MiB".
  const uint64_t s_mib = chosen.start / 2048, m_mib = size_gb * 1024;
  const std::vector<std::string> parted = {"parted", "-s", real(disk), "mkpart", "primary", "ext4",
                                           std::to_string(s_mib) + "MiB", std::to_string(s_mib + m_mib) + "MiB"};
  // The lowest unused number, as a first assumption: with 1, 2 and 4 taken it is 3. It is replaced
  // below by the number found in the table.
  int number = 1;
  while (std::any_of(m_user_mount_list.begin(), m_user_mount_list.end(),
                     [&](const m_part_info& p) { return p.number == number; }))
    ++number;
  // Unmounts the existing partitions before the table changes; mount_partitions further down
  // mounts them again along with the new one.
  unmount_part();
  m_part_info entry{name, number, chosen.start, request, 83};
  m_user_mount_list.push_back(entry);
  m_part_info_list.push_back({"p" + std::to_string(number), number, chosen.start, request, 83});
  auto fail = [&](int code) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d ERROR create_partition fail\n\r", __FUNCTION__, __LINE__);
    return code;
  };
  if (write_to_user_part_data_file() != 0) return fail(PART_ERR_FILE);
  if (run(parted) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d command sfdisk failed\n\r", "create_partition", __LINE__);
    // The new entry is still the last one because the list is sorted only later; sorting earlier
    // would make this remove another partition.
    m_user_mount_list.pop_back();
    if (write_to_user_part_data_file() != 0)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error writing to user partition data file\n\r",
                      "cleanup_partition_creation", __LINE__);
    return fail(PART_ERR_TOOL);
  }
  // parted numbers the new partition by the disk: take its number from the
  // table, found by its start sector, before anything is formatted.
  std::vector<m_part_info> table;
  // If the table cannot be read or has no match, the assumed number stays.
  if (read_disk_table(disk, table) == 0) {
    const uint64_t want = s_mib * 2048;
    for (const auto& t : table) {
      // Accepts a start anywhere within the 1 MiB that begins at the requested position. back() is
      // still the new entry, as the sort follows after the loop.
      if (t.start >= want && t.start < want + 2048) {
        m_user_mount_list.back().number = t.number;
        m_part_info_list.back().number = t.number;
        m_part_info_list.back().name = "p" + std::to_string(t.number);
        break;
      }
    }
  }
  std::stable_sort(m_user_mount_list.begin(), m_user_mount_list.end(),
                   [](const m_part_info& a, const m_part_info& b) { return a.number < b.number; });
  // Second write, now with the final number: mount_partitions reads the device number from this
  // file.
  if (write_to_user_part_data_file() != 0) return fail(PART_ERR_FILE);
  // Finds the new entry by name in memory and formats the device with the number just set, so it
  // must come after the correction above.
  if (format_partiton(name, disk) != 0) return fail(PART_ERR_TOOL);
  if (mount_partitions(disk) != 0) return fail(PART_ERR_FILE);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d command create partition successful\n\r", "create_partition", __LINE__);
  active_list.push_back({chosen.start, request});
  for (size_t i = 0; i < free_list.size(); ++i) {
    if (free_list[i].start != chosen.start || free_list[i].size != chosen.size) continue;
    if (chosen.size == request) {
      free_list.erase(free_list.begin() + (long)i);
    } else {
      // The partition takes the front of the range. From {2048, 10485760}, a request of 4 GiB
      // (8388608 sectors) leaves {8390656, 2097152}.
      free_list[i].start += request;
      free_list[i].size -= request;
    }
    break;
  }
  systemlog_event(SYSTEMLOG_INFO, "%s.%d The partition was successfully added.\n\r", __FUNCTION__, __LINE__);
  return PART_OK;
}

// Removes the partition from the disk first; the map, the list and the file change only once both
// commands have succeeded.
int delete_partiton(const std::string& name, const std::string& disk) {
  lock_t lk(part_mutex);
  media_quiet quiet;
  m_part_info* p = find_user(name);
  if (!p) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d The partition:%s does not exist.\n\r", __FUNCTION__, __LINE__,
                    name.c_str());
    return PART_ERR_NOT_FOUND;
  }
  const m_part_info entry = *p;
  const bool valid = storage_valid_part_name(name);
  // Empty for a name that is not valid; the path is used only where valid is true.
  const std::string rd = valid ? real(nas_dir(name)) : "";
  bool was_mounted = false;
  if (valid && ::is_mounted(rd)) {
    was_mounted = true;
    ::unmount(rd.c_str());
    std::printf("%s.%d umount ret(%d) [%s]*****************\n\r", __FUNCTION__, __LINE__, 0, nas_dir(name).c_str());
  }
  // partprobe makes the kernel read the changed table and runs only if the removal succeeded.
  if (run({"parted", "-s", "-f", real(disk), "--", "rm", std::to_string(entry.number)}) != 0 ||
      run({"partprobe", real(disk)}) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Creating the partitions after the deletion failed.\n\r", __FUNCTION__,
                    __LINE__);
    return PART_ERR_TOOL;
  }
  if (valid) {
    if (!was_mounted && !is_path_exist(rd)) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d The folder(%s) does not exist or you did not mount it.\n\r",
                      __FUNCTION__, __LINE__, nas_dir(name).c_str());
    } else if (is_path_exist(rd) && !::is_mounted(rd) && ::rmdir(rd.c_str()) == 0) {
      // Only an empty mount directory goes; files left in it stay.
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Delete dir(%s) successful.\n\r", __FUNCTION__, __LINE__,
                      nas_dir(name).c_str());
    } else {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Delete dir(%s) failed: Directory not found or empty.\n\r",
                      __FUNCTION__, __LINE__, nas_dir(name).c_str());
    }
  }
  // Give the space back.
  auto used = std::find_if(active_list.begin(), active_list.end(),
                           [&](const mem_node_s& a) { return a.start == entry.start; });
  if (used == active_list.end()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d PARTITION NOT EXIST\n\r", "remove_part_from_list_active_free", __LINE__);
    return PART_ERR_NOT_FOUND;
  }
  const uint64_t s = entry.start, e = entry.start + entry.size;
  // Looks for free neighbours: one that begins where the freed range ends and one that ends where
  // it begins. Joining them keeps adjoining space usable for one large partition.
  auto after = std::find_if(free_list.begin(), free_list.end(), [&](const mem_node_s& f) { return f.start == e; });
  auto before =
      std::find_if(free_list.begin(), free_list.end(), [&](const mem_node_s& f) { return f.start + f.size == s; });
  if (after == free_list.end() && before == free_list.end()) {
    free_list.push_back({s, entry.size});
  } else if (before == free_list.end()) {
    after->start = s;
    after->size += entry.size;
  } else if (after == free_list.end()) {
    before->size += entry.size;
  } else {
    // Both neighbours are free and the gap closes: {2048, 1000} and {5000, 500} around a freed
    // {3048, 1952} become {2048, 3452}. The size is set before the erase, which can invalidate
    // both iterators.
    before->size = after->start + after->size - before->start;
    free_list.erase(after);
  }
  active_list.erase(used);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d The memory status update was successful\n\r",
                  "remove_part_from_list_active_free", __LINE__);
  // The search cannot fail: the name was found above and the lock has been held since.
  m_user_mount_list.erase(std::find_if(m_user_mount_list.begin(), m_user_mount_list.end(),
                                       [&](const m_part_info& u) { return u.name == name; }));
  return write_to_user_part_data_file();
}

// Needs at least one listed partition; with an empty list the disk stays untouched.
int delete_all_partiton(const std::string& disk) {
  lock_t lk(part_mutex);
  if (m_user_mount_list.empty()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d PARTITION NOT EXIST.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_NOT_FOUND;
  }
  media_quiet quiet;
  unmount_part();
  const std::string nas = real("/nas");
  struct stat st;
  // The partitions are unmounted by now, so this clears mount directories and stray files. The
  // device number of "/nas" is the limit: a file system still mounted below it keeps its files.
  if (::lstat(nas.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      remove_tree_same_fs(nas, st.st_dev);
    else
      ::unlink(nas.c_str());
  }
  m_user_mount_list.clear();
  m_part_info_list.clear();
  write_to_user_part_data_file();
  free_list.clear();
  active_list.clear();
  if (run({"sfdisk", "--delete", real(disk)}) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed to delete all partitions.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_TOOL;
  }
  const int ret = run({"partprobe", real(disk)});
  std::fprintf(stderr, "%s.%d ret_after delete all(%d)\n\r", __FUNCTION__, __LINE__, ret);
  if (ret != 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Failed to delete all partitions.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_TOOL;
  }
  const int64_t n = get_disk_size_sector(disk);
  // The signed comparison also catches -1 for a missing disk and 0 for an unreadable size; both
  // end in PART_ERR_FILE. Otherwise the disk becomes one free range.
  if (n > (int64_t)STORAGE_FIRST_SECTOR) {
    free_list.push_back({STORAGE_FIRST_SECTOR, (uint64_t)n - STORAGE_FIRST_SECTOR});
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d cmd delete successeful.\n\r", __FUNCTION__, __LINE__);
    return PART_OK;
  }
  return PART_ERR_FILE;
}

int format_partiton(const std::string& name, const std::string& disk) {
  lock_t lk(part_mutex);
  const m_part_info* p = find_user(name);
  // A copy for the worker. For an unknown name it is filled with number 0, which is never used as
  // a device because format_worker is told that nothing was found.
  const m_part_info entry = p ? *p : m_part_info{name, 0, 0, 0, 83};
  int result = 0;
  // The lambda captures local variables by reference; that works because join below waits for the
  // thread before they go out of scope.
  std::thread worker = OS_StartThread("part_worker", [&] {
    // An exception that left the thread function would end the whole program, so it becomes an
    // error code here.
    try {
      result = format_worker(entry, p != nullptr, disk);
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", "format_partition_", __LINE__, e.what());
      result = PART_ERR_TOOL;
      // format_worker was left before its own restart of the mount task.
      Start_Mount_Task(nullptr);
    }
  });
  worker.join();
  // The different causes come back as PART_ERR_TOOL, so a caller cannot tell an unknown name from
  // a failed format by the result.
  if (result != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Format partition failed for device %s\n", __FUNCTION__, __LINE__,
                    name.c_str());
    std::printf("%s.%d  exit ERROR SUCCESS\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_TOOL;
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Format partition succeeded for device %s\n", __FUNCTION__, __LINE__,
                  name.c_str());
  std::printf("%s.%d  exit SUCCESS\n\r", __FUNCTION__, __LINE__);
  return PART_OK;
}

int rename_partiton(const std::string& old_name, const std::string& new_name, const std::string& disk) {
  lock_t lk(part_mutex);
  m_part_info* p = find_user(old_name);
  if (!p) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d The partition:%s does not exist\n\r", __FUNCTION__, __LINE__,
                    old_name.c_str());
    return PART_ERR_NOT_FOUND;
  }
  if (!storage_valid_part_name(new_name)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d invalid partition name.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_FILE;
  }
  // Renaming to the same name is allowed and simply unmounts, writes and mounts again.
  if (new_name != old_name && find_user(new_name)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d name already used.\n\r", __FUNCTION__, __LINE__);
    return PART_ERR_NAME_USED;
  }
  // The order is essential: unmount under the old name, change it, write the file, then mount from
  // that file under the new name. p stays valid because none of these steps adds, removes or moves
  // entries.
  unmount_part();
  p->name = new_name;
  write_to_user_part_data_file();
  const int r = mount_partitions(disk);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d SUCCESSFUL.\n\r", __FUNCTION__, __LINE__);
  return r;
}

// Returns a copy taken under the lock, so the caller can use it while operations change the list;
// the two functions below do the same.
std::vector<m_part_info> storage_user_partitions() {
  lock_t lk(part_mutex);
  return m_user_mount_list;
}
std::vector<mem_node_s> storage_free_list() {
  lock_t lk(part_mutex);
  return free_list;
}
std::vector<mem_node_s> storage_active_list() {
  lock_t lk(part_mutex);
  return active_list;
}
// Empties the lists in memory only; "/nas_part", the disk and the mounts stay as they are.
// set_part can fill the lists again.
void storage_reset_partitions() {
  lock_t lk(part_mutex);
  m_user_mount_list.clear();
  m_part_info_list.clear();
  free_list.clear();
  active_list.clear();
}
