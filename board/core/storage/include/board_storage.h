// Storage of the board program: removable media mounting and the media list,
// the storage device table, recording names and TS-recording requests, the
// free-space keeper, formatting and the user partitions under "/nas".
//
// Every path here is a unit path ("/sd1", "/dev/mmcblk1p1"); files and
// devices are reached through unit_path() and every outside command through
// the command runner as an argument vector. Threads: the mount thread
// ("mount_task"), the free-space keeper ("check_memory"), the format task
// ("FORMAT") and the short partition-format worker ("part_format").
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class qbxr_cfg;
struct vexaapi_t;

// ---------------------------------------------------------------------------
// Numbers shared with the control protocol and the board core.

// Index of the storage device table.
enum storage_index : int {
  STORAGE_INDEX_SD = 0,
  STORAGE_INDEX_USB = 1,
  STORAGE_INDEX_EMMC = 2,
  STORAGE_INDEX_COUNT = 3,
};

// Device kind of a media-list entry and of get_device_type.
enum storage_device_kind : int {
  STORAGE_KIND_SD = 0,
  STORAGE_KIND_USB = 2,
  STORAGE_KIND_EMMC = 3,
};

// File-system kind of the media list and the device information.
enum storage_fs_kind : int {
  STORAGE_FS_NONE = 0,
  STORAGE_FS_FAT = 1,
  STORAGE_FS_EXT = 2,
  STORAGE_FS_EXFAT = 3,  // kernel exFAT (device information) or FUSE (media list)
  STORAGE_FS_NTFS = 4,
};
// get_deviced_info reports NTFS with this code.
constexpr int STORAGE_FS_CODE_NTFS = 5;

// Device status of the device table.
enum storage_status : int {
  STORAGE_STATUS_MISSING = 0,
  STORAGE_STATUS_NO_PARTITION = 1,
  STORAGE_STATUS_UNMOUNTED = 2,
  STORAGE_STATUS_MOUNTED = 3,
};

// format_i of a format request.
enum storage_format_kind : int {
  STORAGE_FORMAT_FAT = 1,
  STORAGE_FORMAT_EXT4 = 2,
  STORAGE_FORMAT_EXFAT = 3,
  STORAGE_FORMAT_EXT4_ALT = 100,
};

// Results of the user-partition operations.
enum storage_part_result : int {
  PART_OK = 0,
  PART_ERR_FILE = 1,       // "/nas_part" or a mount directory, bad name, disk size unreadable
  PART_ERR_NO_DISK = 2,    // disk cannot be opened
  PART_ERR_TOOL = 3,       // parted, partprobe, sfdisk or mkfs.ext4 failed
  PART_ERR_NOT_FOUND = 4,  // no such partition / no partitions / range not in the map
  PART_ERR_NO_SPACE = 5,
  PART_ERR_FULL = 6,       // four user partitions already
  PART_ERR_NAME_USED = 7,
  PART_ERR_ZERO_SIZE = 8,
};

constexpr int STORAGE_MAX_USER_PARTS = 4;
constexpr uint64_t STORAGE_FIRST_SECTOR = 131072;  // the first 64 MiB stay unused
constexpr int STORAGE_PART_NAME_MAX = 24;          // fits the 25-byte control field

// ---------------------------------------------------------------------------
// Timing seam: every wait of the storage threads (mount pass, keeper pauses,
// partition wait) is divided by this value; 1 on the board.
void Storage_SetTimeDivisor(unsigned divisor);

// ---------------------------------------------------------------------------
// Media mounting and the media list.

struct MountEntry_t {
  char device[32];
  char mount_point[80];
  int32_t device_kind;  // storage_device_kind
  int32_t fs_kind;      // storage_fs_kind
  MountEntry_t* next;
};

struct MountList_t {
  uint32_t count;
  MountEntry_t* head;
};

// Sizes in KiB; values beyond 32 bits saturate.
struct MediaInfo_t {
  uint32_t total_kb;
  uint32_t used_kb;
  uint32_t avail_kb;
};

struct mount_event_t {
  void (*callback)(int flag, const char* path);
};

// Media list from the mount table "/etc/mtab" (unit path), last line first.
// Takes dev_mutex; hides "nas", "run" and "/management" mount points.
int Storage_GetMountList(MountList_t** list);
// The same without dev_mutex and without the mount-point filter.
int Storage_GetMountList_2(MountList_t** list);
void Storage_FreeMountList(MountList_t* list);
bool is_mounted(const std::string& device, const std::string& mount_point);
bool is_mountpoint_active(const std::string& mount_point);
void umount_all(const std::string& device);
void re_mount_all(const std::string& device);
// Sizes of the file system at a unit path: 0 or -1.
int Storage_GetMediaInfo(const char* path, MediaInfo_t* info);
// The same in bytes (no saturation).
int Storage_GetMediaBytes(const char* path, uint64_t* total, uint64_t* used, uint64_t* avail);

int Start_Mount_Task(mount_event_t* event);
void Stop_Mount_Task();
int is_mount_task_active();

// ---------------------------------------------------------------------------
// Storage device table and device information.

struct Device {
  std::string name;
  std::string part_name;
  std::string mount_point;
};
const std::vector<Device>& storage_devices_list();

int GetDeviceInfo(int index, char name[8], int* status, int* fs_kind, uint32_t* size_kb, uint32_t* fs_total_kb,
                  uint32_t* fs_used_kb, uint32_t* fs_free_kb);
int GetDeviceInfoToFormat(int index, char* name, char* part_name, char* mount_point, uint32_t* size_kb,
                          int* fs_kind);
std::string get_device_mount_point(int index);
std::string get_device_name(int index);
int get_device_status(const std::string& name, const std::string& part_name, const std::string& mount_point);
bool get_device_type(const std::string& name, int* kind);
bool get_format_type(const std::string& device, int* kind);
uint32_t get_total_size_kb(const std::string& device);
bool get_size_kb(const std::string& path, uint32_t* total_kb, uint32_t* used_kb, uint32_t* free_kb);

// Medium in use (index 0 = first media-list entry): sizes in MiB, fs code,
// mount point (buffer of at least 80 characters). 0 or -1.
int get_deviced_info(int index, int* total_mb, int* used_mb, int* fs_code, char* mount_point);
int get_deviced_info(int index, int& total_mb, int& used_mb, int& fs_code, std::string& device,
                     std::string& mount_point);
// The same with 64-bit sizes in MiB and a sized path buffer (the board core's form).
int get_deviced_info(int index, uint64_t* total_mb, uint64_t* used_mb, char* path, size_t path_size);

// ---------------------------------------------------------------------------
// Recording names and network-TS recording.

// Local time "D%Y_%m_%dT%H_%M_%S".
std::string getCurrentTimeFormatted();
// Running number of a file name: the digits after its first character
// (N0041_… → 41, D2026_… → 2026); -1 when there are none or too many.
long storage_name_number(const std::string& name);
// Next running number for a directory: greatest number + 1 (1 when empty).
int create_new_file_number(const std::string& dir_unit_path);
// Full unit path of a new recording of `mux` (0..7) on the medium in use. 0 / -1.
int create_record_file_name(const qbxr_cfg* cfg, int mux, std::string& path, const std::string& extension);

// The board core's view of its live streams, for the TS operations and the keeper.
struct storage_streams_t {
  const vexaapi_t* api = nullptr;      // the bound media library, null when not bound
  std::atomic<int>* m_mux = nullptr;   // live stream id of each of the 8 muxes (0: none)
  std::function<bool(int mux)> is_recording;  // keeper: whether the mux records
  int record_end_sync = 0;
};
int is_record_ts(const storage_streams_t& s, int mux);
// source_port: the network stream to record (0 is refused).
int start_record_ts(const qbxr_cfg* cfg, storage_streams_t& s, int mux, int source_port);
int stop_record_ts(const storage_streams_t& s, int mux);

// ---------------------------------------------------------------------------
// Free-space keeper.

struct FileEntry {
  std::string path;  // full (real) path
  std::string name;
};
bool compareFiles(const FileEntry& a, const FileEntry& b);
std::string get_oldest_file(const std::vector<FileEntry>& files);
void deleteOldestFile(std::vector<FileEntry>& files);
// Candidates of one channel directory (real path), sorted oldest first.
std::vector<FileEntry> storage_keeper_candidates(const std::string& dir);
// One deletion pass over mux1..mux8 of a medium (unit path); returns the number
// of recordings deleted. Used by the keeper task.
int storage_keeper_pass(const std::string& mount_point, const storage_streams_t& s);
// Starts the keeper for a medium with `limit_size` of disk_limit unless it runs.
// Returns 1 when it already runs, else the task handle (0 on failure).
long check_memory(const qbxr_cfg* cfg, const char* mount_point, const storage_streams_t* s);
// Ends and joins the keeper (board core stop).
void storage_keeper_stop();
bool storage_keeper_running();

// ---------------------------------------------------------------------------
// Formatting.

pthread_t StorageFormatDevice(const char* name, const char* part_name, const char* mount_point, int cluster,
                              int format_i, int init_disk, int wipe_flag);
int StorageFormatIsActive();
// Result of the last format run: 0, or -1 when mkfs or the remount failed.
int StorageFormatLastResult();
// Waits for the last format task to end (shutdown and tests).
void StorageFormatJoin();
void StorageInitializeDisk(int unused);
void StorageInitializeAndFormat(int unused);

// ---------------------------------------------------------------------------
// User partitions.

struct m_part_info {
  std::string name;
  int number = 0;
  uint64_t start = 0;
  uint64_t size = 0;
  int type = 83;
};
struct mem_node_s {
  uint64_t start = 0;
  uint64_t size = 0;
};
struct partition_t {
  char name[30];
  int16_t size_gb;
};
static_assert(sizeof(partition_t) == 32);
struct info_part_t {
  std::string name;
  int size_gb = 0;
};
#pragma pack(push, 1)
struct get_info_response_t {
  uint8_t header[6];
  int32_t disk_size_gb;
  int32_t free_total_gb;
  int32_t free_max_gb;
};
#pragma pack(pop)
static_assert(sizeof(get_info_response_t) == 18);

// The disk of the user partitions: "/dev/sda" when present, else "/dev/mmcblk1".
std::string storage_user_disk();
int setup_partition(const qbxr_cfg* cfg);
int set_part(const std::string& disk);
int get_partiton_table(const std::string& disk);
int write_to_user_part_data_file();
int mount_partitions(const std::string& disk);
void mount_part(const std::string& device, const std::string& dir);
int unmount_part();
int build_list_free_and_use_mem(const std::string& disk);
std::vector<partition_t> get_part_list();
int get_info_part(int number, info_part_t* info);
int get_disk_info(get_info_response_t* response, const std::string& disk);
int64_t get_disk_size_sector(const std::string& disk);
int get_part_number();

int add_partition(uint64_t size_gb, const std::string& name, const std::string& disk);
int delete_partiton(const std::string& name, const std::string& disk);
int delete_all_partiton(const std::string& disk);
int format_partiton(const std::string& name, const std::string& disk);
int rename_partiton(const std::string& old_name, const std::string& new_name, const std::string& disk);

// Parsers of one "/nas_part" line and of "sfdisk -d" output.
bool storage_parse_list_line(const std::string& line, m_part_info& p);
std::vector<m_part_info> storage_parse_sfdisk(const std::string& out);

// Copies of the lists (queries and tests); storage_reset_partitions empties them.
std::vector<m_part_info> storage_user_partitions();
std::vector<mem_node_s> storage_free_list();
std::vector<mem_node_s> storage_active_list();
void storage_reset_partitions();
bool storage_valid_part_name(const std::string& name);
