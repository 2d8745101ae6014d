// The block-camera capture device ("/dev/sonyb0"): its one request, the
// capture format change.
//
// On the board the path is a character device and the request is the ioctl
// SONYB_IOC_SET_FORMAT. Off the board a regular file at the same unit path is
// a simulated device: every request is appended to it as the 28-byte record
// it carried, so a test can read back what the capture driver was told.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Read-write ioctl, type 'I', number 3, 28 bytes.
constexpr unsigned long SONYB_IOC_SET_FORMAT = 0xC01C4903UL;

struct sonyb_format_t {
  int32_t enable;  // 1
  int32_t width;
  int32_t height;
  int32_t fps;
  int32_t rsv[3];  // 0
};
static_assert(sizeof(sonyb_format_t) == 28);

// Whether the device (unit path) exists.
bool sonyb_exists(const char* path);
// Opens the device read-write (unit path): a descriptor, or -1.
int sonyb_open(const char* path);
// Sends the format change: 0, or -1 when the request failed.
int sonyb_set_format(int fd, const sonyb_format_t& format);
void sonyb_close(int fd);
// The records a simulated device (unit path) has received, oldest first.
std::vector<sonyb_format_t> sonyb_sim_records(const char* path);
