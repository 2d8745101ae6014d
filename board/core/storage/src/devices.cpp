// The storage device table (SD card, USB disk, eMMC record partition), the
// device information of the control protocol and the medium in use.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "aux_utils.h"
#include "board_storage.h"
#include "storage_internal.h"

using namespace storage_detail;

namespace {

const std::vector<Device> devices_list = {
    {"/dev/mmcblk1", "/dev/mmcblk1p1", "/sd1"},
    {"/dev/sda", "/dev/sda1", "/sda1"},
    {"/dev/mmcblk2", "/dev/mmcblk2p4", "/record"},
};

bool valid_index(int index) { return index >= 0 && index < (int)devices_list.size(); }

uint32_t sat32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v; }

// Value of the TYPE key of one blkid line ("" when absent). SEC_TYPE and
// other keys that end in TYPE are not taken for it.
std::string blkid_type(const std::string& line) {
  size_t pos = 0;
  while ((pos = line.find("TYPE=\"", pos)) != std::string::npos) {
    if (pos == 0 || line[pos - 1] == ' ') {
      const size_t b = pos + 6;
      const size_t e = line.find('"', b);
      if (e == std::string::npos) {
        std::printf("value not found.\n\r");
        return "";
      }
      return line.substr(b, e - b);
    }
    pos += 5;
  }
  return "";
}

}  // namespace

const std::vector<Device>& storage_devices_list() { return devices_list; }

std::string get_device_mount_point(int index) { return valid_index(index) ? devices_list[index].mount_point : ""; }
std::string get_device_name(int index) { return valid_index(index) ? devices_list[index].name : ""; }

int get_device_status(const std::string& name, const std::string& part_name, const std::string& mount_point) {
  if (!is_path_exist(real(name))) return STORAGE_STATUS_MISSING;
  if (!is_path_exist(real(part_name))) return STORAGE_STATUS_NO_PARTITION;
  if (!::is_mounted(real(mount_point))) return STORAGE_STATUS_UNMOUNTED;
  return STORAGE_STATUS_MOUNTED;
}

bool get_device_type(const std::string& name, int* kind) {
  *kind = -1;
  if (name == "/dev/mmcblk1")
    *kind = STORAGE_KIND_SD;
  else if (name == "/dev/mmcblk2")
    *kind = STORAGE_KIND_EMMC;
  else if (name == "/dev/sda")
    *kind = STORAGE_KIND_USB;
  return *kind != -1;
}

bool get_format_type(const std::string& device, int* kind) {
  *kind = STORAGE_FS_NONE;
  std::string out;
  if (run_capture({"blkid", real(device)}, out) < 0) {
    std::printf("%s.%d Error opening pipe.\n\r", __FUNCTION__, __LINE__);
    return false;
  }
  std::string value;
  size_t start = 0;
  while (start < out.size() && value.empty()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    value = blkid_type(line);
    if (value.empty()) std::printf("TYPE not found.\n\r");
  }
  if (value == "vfat")
    *kind = STORAGE_FS_FAT;
  else if (value.compare(0, 3, "ext") == 0)
    *kind = STORAGE_FS_EXT;
  else if (value == "exfat" || value.compare(0, 4, "fuse") == 0)
    *kind = STORAGE_FS_EXFAT;
  else if (value.compare(0, 4, "ntfs") == 0)
    *kind = STORAGE_FS_NTFS;
  return *kind != STORAGE_FS_NONE;
}

uint32_t get_total_size_kb(const std::string& device) {
  const int fd = ::open(real(device).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("%s.%d Disk does not exist.\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  uint64_t bytes = 0;
  const int r = ::ioctl(fd, BLKGETSIZE64, &bytes);
  ::close(fd);
  if (r != 0) {
    std::printf("%s.%d Error getting disk size.\n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  return sat32(bytes >> 10);
}

bool get_size_kb(const std::string& path, uint32_t* total_kb, uint32_t* used_kb, uint32_t* free_kb) {
  *total_kb = *used_kb = *free_kb = 0;
  if (path.empty()) return false;
  struct statfs st;
  const std::string p = real(path);
  if (::statfs(p.c_str(), &st) != 0) {
    std::perror(p.c_str());
    return false;
  }
  if (st.f_blocks == 0) return true;
  const uint64_t bs = st.f_frsize ? (uint64_t)st.f_frsize : (uint64_t)st.f_bsize;
  const uint64_t t = bs * st.f_blocks, u = bs * (st.f_blocks - st.f_bfree), a = bs * st.f_bavail;
  *total_kb = sat32(t >> 10);
  *used_kb = sat32(u >> 10);
  *free_kb = sat32(a >> 10);
  return true;
}

int GetDeviceInfo(int index, char name[8], int* status, int* fs_kind, uint32_t* size_kb, uint32_t* fs_total_kb,
                  uint32_t* fs_used_kb, uint32_t* fs_free_kb) {
  if (!valid_index(index)) return -1;
  const Device& d = devices_list[index];
  int st = get_device_status(d.name, d.part_name, d.mount_point);
  int kind = 0;
  uint32_t size = 0, total = 0, used = 0, fre = 0;
  int result = 1;
  switch (st) {
    case STORAGE_STATUS_MISSING:
      result = -1;
      break;
    case STORAGE_STATUS_NO_PARTITION:
      size = get_total_size_kb(d.name);
      break;
    case STORAGE_STATUS_UNMOUNTED:
      size = get_total_size_kb(d.name);
      total = get_total_size_kb(d.part_name);
      break;
    default:
      get_format_type(d.part_name, &kind);
      size = get_total_size_kb(d.part_name);
      if (!get_size_kb(d.mount_point, &total, &used, &fre)) result = -1;
      break;
  }
  if (status) *status = st;
  if (name) {
    std::memset(name, 0, 8);
    std::strncpy(name, d.mount_point.c_str(), 8);
  }
  if (fs_kind) *fs_kind = kind;
  if (size_kb) *size_kb = size;
  if (fs_total_kb) *fs_total_kb = total;
  if (fs_used_kb) *fs_used_kb = used;
  if (fs_free_kb) *fs_free_kb = fre;
  return result;
}

int GetDeviceInfoToFormat(int index, char* name, char* part_name, char* mount_point, uint32_t* size_kb,
                          int* fs_kind) {
  if (!valid_index(index)) return -1;
  const Device& d = devices_list[index];
  if (get_device_status(d.name, d.part_name, d.mount_point) == STORAGE_STATUS_MISSING) {
    std::printf("%s.%d device is not exsit!\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  int kind = 0;
  get_format_type(d.part_name, &kind);
  const uint32_t size = get_total_size_kb(d.name);
  if (name) std::snprintf(name, 15, "%s", d.name.c_str());
  if (part_name) std::snprintf(part_name, 15, "%s", d.part_name.c_str());
  if (mount_point) std::snprintf(mount_point, 15, "%s", d.mount_point.c_str());
  if (size_kb) *size_kb = size;
  if (fs_kind) *fs_kind = kind;
  return 0;
}

int get_deviced_info(int index, int& total_mb, int& used_mb, int& fs_code, std::string& device,
                     std::string& mount_point) {
  total_mb = used_mb = fs_code = 0;
  device.clear();
  mount_point.clear();
  MountList_t* l = nullptr;
  const int n = Storage_GetMountList(&l);
  if (n <= 0 || index < 0 || index >= n) {
    Storage_FreeMountList(l);
    return -1;
  }
  MountEntry_t* e = l->head;
  for (int i = 0; i < index; ++i) e = e->next;
  switch (e->fs_kind) {
    case STORAGE_FS_FAT: fs_code = 1; break;
    case STORAGE_FS_EXT: fs_code = 2; break;
    case STORAGE_FS_EXFAT: fs_code = 3; break;
    case STORAGE_FS_NTFS: fs_code = STORAGE_FS_CODE_NTFS; break;
    default: fs_code = 0; break;
  }
  int result = -1;
  uint64_t t = 0, u = 0, a = 0;
  if (Storage_GetMediaBytes(e->mount_point, &t, &u, &a) == 0) {
    total_mb = (int)std::min<uint64_t>(t >> 20, 0x7FFFFFFF);
    used_mb = (int)std::min<uint64_t>(u >> 20, 0x7FFFFFFF);
    device = e->device;
    mount_point = e->mount_point;
    result = mount_point == "/" ? -1 : 0;
  }
  Storage_FreeMountList(l);
  return result;
}

int get_deviced_info(int index, int* total_mb, int* used_mb, int* fs_code, char* mount_point) {
  int t = 0, u = 0, f = 0;
  std::string dev, mp;
  const int r = get_deviced_info(index, t, u, f, dev, mp);
  if (total_mb) *total_mb = t;
  if (used_mb) *used_mb = u;
  if (fs_code) *fs_code = f;
  if (mount_point) std::snprintf(mount_point, 80, "%s", mp.c_str());
  return r;
}

int get_deviced_info(int index, uint64_t* total_mb, uint64_t* used_mb, char* path, size_t path_size) {
  if (total_mb) *total_mb = 0;
  if (used_mb) *used_mb = 0;
  if (path && path_size) path[0] = 0;
  MountList_t* l = nullptr;
  const int n = Storage_GetMountList(&l);
  if (n <= 0 || index < 0 || index >= n) {
    Storage_FreeMountList(l);
    return -1;
  }
  MountEntry_t* e = l->head;
  for (int i = 0; i < index; ++i) e = e->next;
  int result = -1;
  uint64_t t = 0, u = 0, a = 0;
  if (Storage_GetMediaBytes(e->mount_point, &t, &u, &a) == 0) {
    if (total_mb) *total_mb = t >> 20;
    if (used_mb) *used_mb = u >> 20;
    if (path && path_size) std::snprintf(path, path_size, "%s", e->mount_point);
    result = std::strcmp(e->mount_point, "/") == 0 ? -1 : 0;
  }
  Storage_FreeMountList(l);
  return result;
}
