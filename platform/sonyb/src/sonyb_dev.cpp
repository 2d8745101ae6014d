/*
 * Sends capture format changes on a descriptor from sonyb_open, choosing between ioctl and file
 * append by the descriptor's type at each request, and reads appended records back by path.
 */
#include "sonyb_dev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "unit_paths.h"

bool sonyb_exists(const char* path) {
  struct stat st {};
  return path && ::stat(unit_path(path).c_str(), &st) == 0;
}

int sonyb_open(const char* path) {
  if (!path) return -1;
  return ::open(unit_path(path).c_str(), O_RDWR | O_CLOEXEC);
}

int sonyb_set_format(int fd, const sonyb_format_t& format) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  if (S_ISCHR(st.st_mode)) {
    // The request is read-write, so the driver gets a copy and the caller's const format stays
    // unchanged.
    sonyb_format_t req = format;
    return ::ioctl(fd, SONYB_IOC_SET_FORMAT, &req) < 0 ? -1 : 0;
  }
  if (!S_ISREG(st.st_mode)) return -1;
  if (::lseek(fd, 0, SEEK_END) < 0) return -1;
  return ::write(fd, &format, sizeof format) == static_cast<ssize_t>(sizeof format) ? 0 : -1;
}

void sonyb_close(int fd) {
  if (fd >= 0) ::close(fd);
}

std::vector<sonyb_format_t> sonyb_sim_records(const char* path) {
  std::vector<sonyb_format_t> out;
  const int fd = ::open(unit_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  // The loop ends at the first short read, so a partial record at the end is dropped.
  sonyb_format_t r;
  while (::read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) out.push_back(r);
  ::close(fd);
  return out;
}
