// I2C character devices ("/dev/i2c-N", unit paths): one slave per handle,
// plain writes and reads. A regular file at the device path stands for a chip
// whose register n is byte n of the file: a write's first byte selects the
// register, further bytes are stored from there, a read returns the bytes from
// the selected register on.
#pragma once

#include <cstdint>

struct i2c_bus_t;

// Opens the device read-write; null when it cannot be opened.
i2c_bus_t* i2c_bus_open(const char* path);
// Selects the 7-bit slave address (I2C_SLAVE); 0 or -1.
int i2c_bus_select(i2c_bus_t* bus, int address);
// The count transferred, or -1.
int i2c_bus_write(i2c_bus_t* bus, const uint8_t* data, int len);
int i2c_bus_read(i2c_bus_t* bus, uint8_t* data, int len);
void i2c_bus_close(i2c_bus_t* bus);
