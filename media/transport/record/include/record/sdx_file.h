// Index (".sdx") and tag (".tag") files of one recorded part, and the registry
// that lets a recording writer and a player share the object of a part that is
// still being recorded.
//
// The board program compiles this class too and uses objects handed out by the
// media library's sdx_get directly, so both sides must agree on everything the
// object carries: its lock is a member, never a per-binary global, and every
// member function takes only that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One 16-byte record of a ".sdx" file (little-endian on disk).
// (Named as the file format calls it; write "struct index" where the C
// library's index() function would hide the name.)
struct index {
  int64_t offset;    // byte offset of the key frame in the part
  int32_t sec;       // seconds since the first key frame of the part
  int32_t reserved;  // written as zero
};
static_assert(sizeof(struct index) == 16);
static_assert(offsetof(struct index, sec) == 8);

// Longest base name (path of a part without extension) that gets an index.
constexpr int SDX_BASE_MAX = 50;
// Capacity callers give for the names that get_current_file_name,
// get_offset_by_second and next_play_file write.
constexpr int SDX_NAME_MAX = 80;

enum { SDX_WRITER = 0, SDX_PLAYER = 1, SDX_QUERY = 2 };

class sdx_file {
 public:
  explicit sdx_file(const char* base);
  ~sdx_file();
  sdx_file(const sdx_file&) = delete;
  sdx_file& operator=(const sdx_file&) = delete;

  int is_sdx_file();
  int open_file(int type);
  int update_index_file(int type);
  int close_file(int type);
  int write_index(long offset, long time_us);
  int write_index(struct index* records, int count);
  int write_tag(unsigned sec);
  int write_tag();
  int get_total_sec(int* out);
  int get_offset_by_second(int sec, char* name, long* offset);
  int get_current_file_name(char* out);
  int next_play_file(char* out);
  int get_tagin_count();
  int get_tag_by_i(int i, int* out);
  int set_split(int n);
  int get_file_number(char* name);
  std::string fix_sdx_file(std::string name, int n);
  // Copy of the in-memory index (for readers that want all records at once).
  std::vector<struct index> records();

  std::string base_name;
  std::string sdx_file_name;
  std::string tag_file_name;
  int32_t current_played_split = 0;
  int32_t split = 0;
  int32_t write_count = 0;  // read by the board program
  int32_t use_count = 0;
  int32_t open_count[3] = {0, 0, 0};  // [SDX_PLAYER] read by the board program
  int32_t index_fd = 0;
  int32_t tag_fd = 0;
  int32_t last_sec = 0;
  std::vector<struct index> index_list;
  std::vector<uint32_t> tag_list;
  // Guards the counters, descriptors and both lists of this object.
  std::mutex lock;

 private:
  int open_append(const std::string& name, int32_t* fd);
};

extern "C" {
__attribute__((visibility("default"))) sdx_file* sdx_get(const char* base_name, int type);
__attribute__((visibility("default"))) int sdx_remove(sdx_file* obj, int type);
__attribute__((visibility("default"))) int sdx_is_use_file(const char* fileName);
}
