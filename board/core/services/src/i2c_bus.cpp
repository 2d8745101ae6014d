#include "i2c_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unit_paths.h"

struct i2c_bus_t {
  int fd = -1;
  bool file = false;  // a register file instead of a character device
  off_t reg = 0;
};

i2c_bus_t* i2c_bus_open(const char* path) {
  const int fd = ::open(unit_path(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  auto* bus = new i2c_bus_t;
  bus->fd = fd;
  bus->file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return bus;
}

int i2c_bus_select(i2c_bus_t* bus, int address) {
  if (!bus) return -1;
  if (bus->file) return 0;
  return ::ioctl(bus->fd, I2C_SLAVE, address) < 0 ? -1 : 0;
}

int i2c_bus_write(i2c_bus_t* bus, const uint8_t* data, int len) {
  if (!bus || len <= 0) return -1;
  if (!bus->file) {
    const ssize_t n = ::write(bus->fd, data, static_cast<size_t>(len));
    return n < 0 ? -1 : static_cast<int>(n);
  }
  bus->reg = data[0];
  if (len == 1) return 1;
  const ssize_t n = ::pwrite(bus->fd, data + 1, static_cast<size_t>(len - 1), bus->reg);
  if (n < 0) return -1;
  bus->reg += n;
  return static_cast<int>(n + 1);
}

int i2c_bus_read(i2c_bus_t* bus, uint8_t* data, int len) {
  if (!bus || len <= 0) return -1;
  if (!bus->file) {
    const ssize_t n = ::read(bus->fd, data, static_cast<size_t>(len));
    return n < 0 ? -1 : static_cast<int>(n);
  }
  const ssize_t n = ::pread(bus->fd, data, static_cast<size_t>(len), bus->reg);
  if (n <= 0) return -1;
  bus->reg += n;
  return static_cast<int>(n);
}

void i2c_bus_close(i2c_bus_t* bus) {
  if (!bus) return;
  ::close(bus->fd);
  delete bus;
}
