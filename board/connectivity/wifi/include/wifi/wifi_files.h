// The files of the Wi-Fi module and of its users (the hotspot name).
#pragma once

#include <sys/types.h>

#include <string>

// Writes bytes to the unit path abs: a temporary name created with mode,
// synced and renamed over the file. 0 or -1 (errno kept).
int wifi_write_file(const std::string& abs, const std::string& bytes, mode_t mode);
