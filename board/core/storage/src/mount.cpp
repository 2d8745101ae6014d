// Removable media: the mount thread, the media list read from the mount
// table, unmounting and remounting every mount of a device, and sizes.
#include <limits.h>
#include <mntent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <thread>

#include "aux_utils.h"
#include "board_storage.h"
#include "storage_internal.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "os_thread.h"

using namespace storage_detail;
namespace fs = std::filesystem;

namespace {

std::atomic<int> mount_task_active{0};
std::thread mount_thread;
std::mutex mount_thread_mutex;              // guards mount_thread (start/stop callers)
std::list<std::string> umount_list;         // under dev_mutex
std::map<std::string, int> log_state;       // under dev_mutex
std::atomic<bool> mount_table_failing{false};  // the last read of the mount table failed
std::mutex link_mutex;
std::map<std::string, std::string> link_names;  // real device -> unit name of its link

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The unit name of a device of the mount table: below UNIT_ROOT the prefix
// goes; a device that a link in UNIT_ROOT/dev resolves to takes the link's
// name, which is remembered for when the link is gone.
std::string unit_device(const std::string& dev, const std::string& root) {
  if (root.empty()) return dev;
  if (starts_with(dev, root + "/")) return dev.substr(root.size());
  if (!starts_with(dev, "/dev/")) return dev;
  std::lock_guard<std::mutex> lk(link_mutex);
  std::error_code ec;
  for (fs::directory_iterator it(root + "/dev", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    char resolved[PATH_MAX];
    if (!::realpath(it->path().c_str(), resolved)) continue;
    if (dev == resolved) {
      std::string name = "/dev/" + it->path().filename().string();
      link_names[dev] = name;
      return name;
    }
  }
  auto f = link_names.find(dev);
  return f != link_names.end() ? f->second : dev;
}

int classify_type(const char* type) {
  if (std::strcmp(type, "vfat") == 0) return STORAGE_FS_FAT;
  if (std::strncmp(type, "ext", 3) == 0) return STORAGE_FS_EXT;
  if (std::strncmp(type, "fuse", 4) == 0) return STORAGE_FS_EXFAT;
  if (std::strncmp(type, "ntfs", 4) == 0) return STORAGE_FS_NTFS;
  return -1;
}

int read_mount_list(MountList_t** list, bool filtered, const char* fn) {
  const std::string root = unit_root();
  FILE* f = ::setmntent(unit_path("/etc/mtab").c_str(), "r");
  // Readers ask several times a second: a missing table is told once, and
  // once more when it can be read again.
  if (!f) {
    if (!mount_table_failing.exchange(true))
      std::fprintf(stderr, "%s.%d error setmntent %s: %s\n", fn, __LINE__, unit_path("/etc/mtab").c_str(),
                   std::strerror(errno));
    return 0;
  }
  if (mount_table_failing.exchange(false))
    std::fprintf(stderr, "%s.%d mount table %s readable again\n", fn, __LINE__, unit_path("/etc/mtab").c_str());
  MountList_t* l = new MountList_t{0, nullptr};
  struct mntent ent;
  char buf[4096];
  while (::getmntent_r(f, &ent, buf, sizeof buf)) {
    std::string dir = ent.mnt_dir;
    if (!root.empty()) {
      if (dir == root)
        dir = "/";
      else if (starts_with(dir, root + "/"))
        dir = dir.substr(root.size());
      else
        continue;  // the machine's own mounts never reach the media list
    }
    if (filtered) {
      struct stat st;
      if (::stat(ent.mnt_dir, &st) != 0) continue;
      if (dir.find("nas") != std::string::npos || dir.find("run") != std::string::npos ||
          dir.find("/management") != std::string::npos)
        continue;
    }
    const int kind = classify_type(ent.mnt_type);
    if (kind < 0) continue;
    const std::string dev = unit_device(ent.mnt_fsname, root);
    if (starts_with(dev, "/dev/mmcblk2p3")) continue;
    MountEntry_t* e = new MountEntry_t{};
    std::snprintf(e->device, sizeof e->device, "%s", dev.c_str());
    std::snprintf(e->mount_point, sizeof e->mount_point, "%s", dir.c_str());
    e->fs_kind = kind;
    if (starts_with(dev, "/dev/mmcblk1p1"))
      e->device_kind = STORAGE_KIND_SD;
    else if (starts_with(dev, "/dev/sda1"))
      e->device_kind = STORAGE_KIND_USB;
    else if (starts_with(dev, "/dev/mmcblk2p4"))
      e->device_kind = STORAGE_KIND_EMMC;
    e->next = l->head;
    l->head = e;
    l->count++;
  }
  ::endmntent(f);
  const int n = (int)l->count;
  if (n == 0) {
    delete l;
    l = nullptr;
  }
  *list = l;
  return n;
}

uint32_t sat_kb(uint64_t bytes) {
  const uint64_t kb = bytes >> 10;
  return kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)kb;
}

// One device check; dev_mutex is held.
void checkDeviceMount(const std::string& device, const std::string& mount_point) {
  const bool present = is_path_exist(real(device)) != 0;
  const bool active = is_mountpoint_active(mount_point);
  if (present && !active) {
    wait_ms(100);
    const int ret = ::mount(real(device).c_str(), real(mount_point).c_str());
    if (ret == 0) {
      re_mount_all(device);
      systemlog_event(SYSTEMLOG_DEBUG, "%s.%d ret(%d) mount success device[%s] dir[%s]\n\r", __FUNCTION__, __LINE__,
                      ret, device.c_str(), mount_point.c_str());
      log_state[device] = 0;
    } else if (log_state[device] == 0) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d Mount ERROR ret(%d) device[%s] dir[%s] failed\n\r", __FUNCTION__,
                      __LINE__, ret, device.c_str(), mount_point.c_str());
      log_state[device] = 1;
    }
  } else if (!present && active) {
    const int ret = ::unmount(real(mount_point).c_str());
    umount_all(device);
    systemlog_event(SYSTEMLOG_DEBUG, "%s.%d ret(%d) unmount dir[%s]\n\r", __FUNCTION__, __LINE__, ret,
                    mount_point.c_str());
    log_state[device] = 0;
  }
}

void manageMount() {
  name_thread("mount_task");
  systemlog_event(SYSTEMLOG_DEBUG, "%s.%d Start Mount Task\n\r", __FUNCTION__, __LINE__);
  while (mount_task_active.load() == 1) {
    try {
      {
        std::lock_guard<std::mutex> lk(dev_mutex);
        checkDeviceMount("/dev/mmcblk1p1", "/sd1");
      }
      {
        std::lock_guard<std::mutex> lk(dev_mutex);
        checkDeviceMount("/dev/sda1", "/sda1");
      }
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
    }
    wait_ms(1000, &mount_task_active);
  }
  systemlog_print(SYSTEMLOG_DEBUG, "%s.%d Stop Mount Task", __FUNCTION__, __LINE__);
}

}  // namespace

int Storage_GetMountList(MountList_t** list) {
  std::lock_guard<std::mutex> lk(dev_mutex);
  return read_mount_list(list, true, "Storage_GetMountList");
}

int Storage_GetMountList_2(MountList_t** list) { return read_mount_list(list, false, "Storage_GetMountList_2"); }

void Storage_FreeMountList(MountList_t* list) {
  if (!list) return;
  MountEntry_t* e = list->head;
  while (e) {
    MountEntry_t* n = e->next;
    delete e;
    e = n;
  }
  delete list;
}

bool is_mounted(const std::string& device, const std::string& mount_point) {
  MountList_t* l = nullptr;
  bool found = false;
  if (Storage_GetMountList_2(&l) > 0) {
    for (MountEntry_t* e = l->head; e && !found; e = e->next)
      found = device == e->device && mount_point == e->mount_point;
  }
  Storage_FreeMountList(l);
  return found;
}

bool is_mountpoint_active(const std::string& mount_point) {
  MountList_t* l = nullptr;
  bool found = false;
  if (Storage_GetMountList_2(&l) > 0) {
    for (MountEntry_t* e = l->head; e && !found; e = e->next) found = mount_point == e->mount_point;
  }
  Storage_FreeMountList(l);
  return found;
}

void umount_all(const std::string& device) {
  MountList_t* l = nullptr;
  if (Storage_GetMountList_2(&l) <= 0) return;
  umount_list.clear();
  for (MountEntry_t* e = l->head; e; e = e->next) {
    if (device != e->device) continue;
    const std::string mp = e->mount_point;
    if (is_mounted(device, mp)) {
      const int ret = run({"umount", real(mp)});
      run({"sync"});
      std::fprintf(stderr, "%s.%d umnt_cmd: umount %s\n\r", __FUNCTION__, __LINE__, mp.c_str());
      if (ret != 0)
        std::fprintf(stderr, "%s.%d failed to umount: %s\n\r", __FUNCTION__, __LINE__, mp.c_str());
      else
        umount_list.push_back(mp);
    } else {
      std::fprintf(stderr, "%s.%d already unmounted: %s\n\r", __FUNCTION__, __LINE__, mp.c_str());
    }
  }
  Storage_FreeMountList(l);
}

void re_mount_all(const std::string& device) {
  if (umount_list.empty()) return;
  for (const std::string& mp : umount_list) {
    if (is_mounted(device, mp)) {
      std::fprintf(stderr, "%s.%d already mounted, skipping: %s\n\r", __FUNCTION__, __LINE__, mp.c_str());
      continue;
    }
    std::fprintf(stderr, "%s.%d mnt_cmd: mount -o sync %s %s\n\r", __FUNCTION__, __LINE__, device.c_str(),
                 mp.c_str());
    if (run({"mount", "-o", "sync", real(device), real(mp)}) != 0)
      std::fprintf(stderr, "%s.%d failed to remount: %s\n\r", __FUNCTION__, __LINE__, mp.c_str());
  }
  umount_list.clear();
}

int Storage_GetMediaBytes(const char* path, uint64_t* total, uint64_t* used, uint64_t* avail) {
  if (!path || !total || !used || !avail) {
    std::fprintf(stderr, "%s.%d error get info\n\r", "Storage_GetMediaInfo", __LINE__);
    return -1;
  }
  struct statfs st;
  const std::string p = real(path);
  if (::statfs(p.c_str(), &st) != 0) {
    std::perror(p.c_str());
    return -1;
  }
  if (st.f_blocks == 0) return -1;
  const uint64_t bs = st.f_frsize ? (uint64_t)st.f_frsize : (uint64_t)st.f_bsize;
  *total = bs * st.f_blocks;
  *used = bs * (st.f_blocks - st.f_bfree);
  *avail = bs * st.f_bavail;
  return 0;
}

int Storage_GetMediaInfo(const char* path, MediaInfo_t* info) {
  if (!info) {
    std::fprintf(stderr, "%s.%d error get info\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  uint64_t t = 0, u = 0, a = 0;
  if (Storage_GetMediaBytes(path, &t, &u, &a) != 0) return -1;
  info->total_kb = sat_kb(t);
  info->used_kb = sat_kb(u);
  info->avail_kb = sat_kb(a);
  return 0;
}

int Start_Mount_Task(mount_event_t* /*event*/) {
  std::lock_guard<std::mutex> lk(mount_thread_mutex);
  if (mount_thread.joinable()) return 0;
  mount_task_active.store(1);
  mount_thread = OS_StartThread("manageMount", manageMount);
  return 0;
}

void Stop_Mount_Task() {
  std::lock_guard<std::mutex> lk(mount_thread_mutex);
  mount_task_active.store(0);
  wake_all();
  if (mount_thread.joinable()) mount_thread.join();
}

int is_mount_task_active() { return mount_task_active.load(); }
