// Formatting a medium of the device table in the task "FORMAT", with an
// optional re-partitioning into one partition and an optional wipe.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "aux_utils.h"
#include "board_storage.h"
#include "oslite.h"
#include "storage_internal.h"
#include "systemlog.h"

using namespace storage_detail;
namespace fs = std::filesystem;

namespace {

struct format_info_t {
  std::string name;
  std::string part_name;
  std::string mount_point;
  int cluster = 0;
  int format_i = 0;
  int init_disk = 0;
  int wipe_flag = 0;
};

format_info_t g_format_info;
std::atomic<int> g_format_state{0};
std::atomic<int> g_format_result{0};
std::mutex g_request_mutex;  // one request at a time; guards h_format_task
pthread_t h_format_task = 0;

constexpr const char* kEmmcDisk = "/dev/mmcblk2";

std::string partition_node_name(const std::string& part_name) {
  const size_t s = part_name.rfind('/');
  return s == std::string::npos ? part_name : part_name.substr(s + 1);
}

void wipe(const std::string& mp) {
  systemlog_print(SYSTEMLOG_DEBUG, "%s.%d WIPE Start \n\r", "FormatTask", __LINE__);
  const size_t kBuf = 1048576;
  char* buf = static_cast<char*>(std::calloc(1, kBuf));
  if (!buf) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Cannot Wipe Device, buffer allocation failed \n\r", "FormatTask",
                    __LINE__);
    return;
  }
  const std::string file = real(mp) + "/zero_file.bin";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0200);
  if (fd < 0) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Cannot Wipe Device, open file(%s) failed \n\r", "FormatTask", __LINE__,
                    (mp + "/zero_file.bin").c_str());
    std::free(buf);
    return;
  }
  systemlog_print(SYSTEMLOG_DEBUG, "%s.%d WIPE Start fill %s file \n\r", "FormatTask", __LINE__, file.c_str());
  ssize_t r = 0;
  for (;;) {
    r = ::write(fd, buf, kBuf);
    if (r < 0) break;
    if (r == 0) {  // a full medium that reports no error ends the fill too
      r = -1;
      break;
    }
  }
  systemlog_print(SYSTEMLOG_DEBUG, "%s.%d write failed, ret(%d)", "FormatTask", __LINE__, (int)r);
  ::fdatasync(fd);
  ::close(fd);
  std::free(buf);
  run({"rm", file});
  run({"sync"});
}

void FormatTaskBody() {
  const format_info_t info = g_format_info;
  // The mount thread takes dev_mutex for each device check: it is ended
  // before the mutex is taken, never joined under it.
  const bool was_running = is_mount_task_active() != 0;
  Stop_Mount_Task();
  int result = 0;
  std::unique_lock<std::mutex> lk(dev_mutex);
  if (info.init_disk) StorageInitializeDisk(0);
  const std::string part = real(info.part_name);
  struct stat st;
  const int sr = ::stat(part.c_str(), &st);
  if (sr != 0) {
    systemlog_event(SYSTEMLOG_DEBUG, "%s.%d ret(%d) device %s not exist \n\r", "FormatTask", __LINE__, sr,
                    info.part_name.c_str());
    g_format_result.store(-1);
    g_format_state.store(0);
    lk.unlock();
    if (was_running) Start_Mount_Task(nullptr);
    return;
  }
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    uint64_t bytes = 0;
    const int q = ::ioctl(fd, BLKGETSIZE64, &bytes);
    systemlog_print(SYSTEMLOG_DEBUG, "%s.%d ret(%d) device(%s) MG(%d)", "FormatTask", __LINE__, q,
                    info.part_name.c_str(), q == 0 ? (int)(bytes >> 20) : 30000);
    ::close(fd);
  }
  umount_all(info.part_name);
  systemlog_event(SYSTEMLOG_DEBUG, "%s.%d Format type(%d) \n\r", "FormatTask", __LINE__, info.format_i);
  const std::vector<std::string> remount = {"mount", "-o", "sync", part, real(info.mount_point)};
  std::vector<std::string> cmd;
  switch (info.format_i) {
    case STORAGE_FORMAT_FAT:
      cmd = {"mkfs.vfat", part};
      systemlog_print(SYSTEMLOG_DEBUG, "%s.%d Format FAT ", "FormatTask", __LINE__);
      break;
    case STORAGE_FORMAT_EXT4:
    case STORAGE_FORMAT_EXT4_ALT:
      cmd = {"mkfs.ext4", "-O", "^has_journal", "-E", "lazy_itable_init=1,lazy_journal_init=1", "-F", part};
      systemlog_print(SYSTEMLOG_DEBUG, "%s.%d Format EXT4 ", "FormatTask", __LINE__);
      break;
    case STORAGE_FORMAT_EXFAT:
      cmd = {"mkfs.exfat", "-s", std::to_string(info.cluster), part};
      systemlog_print(SYSTEMLOG_DEBUG, "%s.%d Format EXFAT ", "FormatTask", __LINE__);
      break;
    default:
      break;
  }
  if (!cmd.empty()) {
    systemlog_print(SYSTEMLOG_DEBUG, "%s.%d Start [%s]\n\r", "FormatTask", __LINE__, cmd[0].c_str());
    const int ret = run(cmd);
    std::printf("%s.%d ret(%d) formt[%s %s]\n\r", "FormatTask", __LINE__, ret, cmd[0].c_str(),
                info.part_name.c_str());
    if (ret != 0) {
      result = -1;
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d error ret(%d) format device %s failed\n\r", "FormatTask", __LINE__,
                      ret, info.part_name.c_str());
    }
    run({"sync"});
    // Only an ext4 file system is checked: on a card formatted FAT or exFAT,
    // e2fsck -y finds a backup superblock of an earlier ext4 file system and
    // writes it back over the new one.
    if (info.format_i == STORAGE_FORMAT_EXT4 || info.format_i == STORAGE_FORMAT_EXT4_ALT) run({"e2fsck", "-fy", part});
    run({"sync"});
    systemlog_print(SYSTEMLOG_DEBUG, "%s.%d Format Finish \n\r", "FormatTask", __LINE__);
    std::error_code ec;
    if (info.wipe_flag == 1) {
      fs::create_directories(real(info.mount_point), ec);
      if (run(remount) != 0) result = -1;
      run({"sync"});
      if (result == 0) wipe(info.mount_point);
    } else {
      wait_ms(100);
      fs::create_directories(real(info.mount_point), ec);
      if (run(remount) != 0) result = -1;
      wait_ms(100);
      systemlog_print(SYSTEMLOG_DEBUG, "%s.%d re mount [mount -o sync %s %s] \n\r", "FormatTask", __LINE__,
                      info.part_name.c_str(), info.mount_point.c_str());
    }
  }
  if (result != 0)
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d format of %s failed\n\r", "FormatTask", __LINE__, info.part_name.c_str());
  g_format_result.store(result);
  g_format_state.store(0);
  systemlog_print(SYSTEMLOG_DEBUG, "%s.%d Format finish \n\r", "FormatTask", __LINE__);
  re_mount_all(info.part_name);
  lk.unlock();
  Start_Mount_Task(nullptr);
}

void* FormatTask(void*) {
  name_thread("FORMAT");
  try {
    FormatTaskBody();
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d format ended by error: %s\n\r", "FormatTask", __LINE__, e.what());
    g_format_result.store(-1);
    g_format_state.store(0);
    Start_Mount_Task(nullptr);
  }
  return nullptr;
}

}  // namespace

pthread_t StorageFormatDevice(const char* name, const char* part_name, const char* mount_point, int cluster,
                              int format_i, int init_disk, int wipe_flag) {
  std::lock_guard<std::mutex> lk(g_request_mutex);
  if (h_format_task) {
    OS_TaskDelete(h_format_task);
    h_format_task = 0;
  }
  const std::string disk = name ? name : "";
  // Re-partitioning the eMMC would destroy the board's own partitions.
  if (init_disk && disk == kEmmcDisk) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d refused: %s is not re-partitioned\n\r", __FUNCTION__, __LINE__,
                    disk.c_str());
    return 0;
  }
  g_format_state.store(1);
  g_format_info = {disk, part_name ? part_name : "", mount_point ? mount_point : "", cluster, format_i, init_disk,
                   wipe_flag};
  h_format_task = OS_TaskCreate(0, "FORMAT", FormatTask, 10, nullptr);
  if (!h_format_task) g_format_state.store(0);
  return h_format_task;
}

int StorageFormatIsActive() { return g_format_state.load(); }
int StorageFormatLastResult() { return g_format_result.load(); }

void StorageFormatJoin() {
  std::lock_guard<std::mutex> lk(g_request_mutex);
  if (h_format_task) {
    OS_TaskDelete(h_format_task);
    h_format_task = 0;
  }
}

void StorageInitializeDisk(int /*unused*/) {
  const format_info_t& info = g_format_info;
  if (info.name == kEmmcDisk) {
    std::fprintf(stderr, "%s.%d refused: %s is not re-partitioned\n\r", __FUNCTION__, __LINE__, info.name.c_str());
    return;
  }
  if (is_mountpoint_active(info.mount_point)) {
    std::fprintf(stderr, "%s.%d device is mounted, aborting.\n\r", __FUNCTION__, __LINE__);
    return;
  }
  const std::string disk = real(info.name);
  int ret = run({"parted", "-s", disk, "rm", "1"});
  if (ret != 0) std::fprintf(stderr, "%s.%d del partition failed ret(%d).\n\r", __FUNCTION__, __LINE__, ret);
  ret = run({"parted", "-s", disk, "mkpart", "primary", "1MB", "100%"});
  if (ret != 0) {
    std::fprintf(stderr, "%s.%d mkpart failed ret(%d).\n\r", __FUNCTION__, __LINE__, ret);
    return;
  }
  ret = run({"partprobe", disk});
  if (ret != 0) {
    std::fprintf(stderr, "%s.%d partprobe failed ret(%d).\n\r", __FUNCTION__, __LINE__, ret);
    return;
  }
  // The partition device of the request is the one to wait for.
  const std::string node = partition_node_name(info.part_name);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (is_path_exist(real(info.part_name))) {
      std::printf("wait_for_partition: found %s after %d sec\n\r", node.c_str(), attempt);
      std::printf("%s.%d Initialization Disk successful.\n\r", __FUNCTION__, __LINE__);
      return;
    }
    wait_ms(1000);
  }
  std::fprintf(stderr, "wait_for_partition: %s not found after %d sec\n\r", node.c_str(), 10);
  std::fprintf(stderr, "%s.%d partition did not appear, aborting.\n\r", __FUNCTION__, __LINE__);
}

void StorageInitializeAndFormat(int /*unused*/) {
  StorageInitializeDisk(0);
  const format_info_t& info = g_format_info;
  if (is_mountpoint_active(info.mount_point)) {
    std::fprintf(stderr, "%s.%d partition is mounted, aborting.\n\r", "StorageFormatPartition", __LINE__);
    return;
  }
  if (info.part_name.empty()) {
    std::fprintf(stderr, "%s.%d part_name is empty, aborting.\n\r", "StorageFormatPartition", __LINE__);
    return;
  }
  const std::string part = real(info.part_name);
  int ret = run({"mkfs.ext4", "-O", "^has_journal", "-E", "lazy_itable_init=1,lazy_journal_init=1", "-F", part});
  if (ret != 0) std::fprintf(stderr, "%s.%d mkfs.ext4 failed ret(%d).\n\r", "StorageFormatPartition", __LINE__, ret);
  run({"sync"});
  ret = run({"e2fsck", "-fy", part});
  if (ret != 0) std::fprintf(stderr, "%s.%d e2fsck failed ret(%d).\n\r", "StorageFormatPartition", __LINE__, ret);
  run({"sync"});
  std::printf("%s.%d Format successful.\n\r", "StorageFormatPartition", __LINE__);
}
