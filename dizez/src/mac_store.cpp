/*
 * Keeps one hardware address per interface in a small text file. read_or_create returns the stored
 * address, else takes over the one at the old path, else makes one from the clock; store replaces
 * it. Both work under the interface's store_lock up to the final rename, so that two processes do
 * not settle on different addresses.
 */
#include "dizez/mac_store.h"

#include "aux_utils.h"
#include "oslite.h"
#include "unit_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace mac_store {

namespace {

bool valid_index(int index) { return index >= 0 && index < MAC_IF_COUNT; }

// Text of a store file up to its first NUL (at most 20 bytes read); false when unreadable.
bool read_text(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than is read, so the text always ends in NUL.
  char buf[21] = {};
  ssize_t n = ::read(fd, buf, 20);
  ::close(fd);
  if (n < 0) return false;
  out.assign(buf, std::strlen(buf));
  return true;
}

// Writes text + NUL under a temporary name, syncs and renames it into place.
int write_atomic(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const size_t len = text.size() + 1;
  bool ok = ::write(fd, text.c_str(), len) == (ssize_t)len && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  // Syncing the directory makes the rename itself last through a power loss; a failure here is not
  // reported.
  int dfd = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// An exclusive lock over one interface's store, shared by every process.
class store_lock {
 public:
  explicit store_lock(int index) {
    const std::string dir = std::filesystem::path(file_path(index)).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    char name[40];
    std::snprintf(name, sizeof name, "/.mac_addr%d.lock", index + 1);
    fd_ = ::open((dir + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~store_lock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  store_lock(const store_lock&) = delete;
  store_lock& operator=(const store_lock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

bool text_is_valid(const std::string& t) {
  if (t.size() != (size_t)MAC_TEXT_LEN) return false;
  for (int i = 0; i < MAC_TEXT_LEN; ++i) {
    // Positions 2, 5, 8 and so on hold the colons, the others a hex digit of either case.
    if (i % 3 == 2) {
      if (t[i] != ':') return false;
    } else if (!std::isxdigit((unsigned char)t[i])) {
      return false;
    }
  }
  return t != "00:00:00:00:00:00";
}

std::string format(const uint8_t m[6]) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

void new_mac_address(uint8_t out[6]) {
  const uint64_t c = OS_GetMHClock();
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(c >> (8 * i));
  // Both checksums run over the same eight clock bytes, the 16-bit one started from the clock's
  // low 16 bits and the 32-bit one from its inverted upper word.
  uint16_t h = (uint16_t)(c & 0xFFFF);
  for (uint8_t x : b) h = (uint16_t)(crc16_table[((h >> 8) ^ x) & 0xFF] ^ ((h << 8) & 0xFFFF));
  uint32_t k = ~(uint32_t)(c >> 32);
  for (uint8_t x : b) k = crc32_tab[(k ^ x) & 0xFF] ^ (k >> 8);
  k = ~k;
  out[0] = (uint8_t)(k & 0xFF);
  out[1] = (uint8_t)(k >> 8);
  out[2] = (uint8_t)(k >> 16);
  out[3] = (uint8_t)(k >> 24);
  // Clears the multicast bit and sets the locally administered bit: 0x35 becomes 0x36, 0xFF
  // becomes 0xFE.
  out[0] = (uint8_t)((out[0] & ~0x01) | 0x02);
  out[4] = (uint8_t)(h & 0xFF);
  out[5] = (uint8_t)(h >> 8);
}

// File numbers start at 1, so index 0 is mac_addr1.cfg.
std::string file_path(int index) {
  char p[48];
  std::snprintf(p, sizeof p, "/management/mac_addr%d.cfg", index + 1);
  return unit_path(p);
}

std::string old_file_path(int index) {
  char p[48];
  std::snprintf(p, sizeof p, "/mac_addr%d.cfg", index + 1);
  return unit_path(p);
}

// Returns -2 for a bad index and -1 when the file cannot be written; in the second case out
// already holds an address that was not stored.
int read_or_create(int index, std::string& out) {
  if (!valid_index(index)) return -2;
  store_lock lock(index);
  std::string text;
  if (read_text(file_path(index), text) && text_is_valid(text)) {
    out = text;
    return 0;
  }
  std::string old;
  // Carrying the old file's address over keeps the interface's address unchanged; the old file
  // stays in place.
  if (read_text(old_file_path(index), old) && text_is_valid(old)) {
    out = old;
  } else {
    uint8_t m[6];
    new_mac_address(m);
    out = format(m);
  }
  return write_atomic(file_path(index), out) == 0 ? 0 : -1;
}

int store(int index, const std::string& text) {
  if (!valid_index(index) || !text_is_valid(text)) return -1;
  store_lock lock(index);
  return write_atomic(file_path(index), text);
}

}  // namespace mac_store
