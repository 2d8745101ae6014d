// Shared inside the Wi-Fi module.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "wifi/wifi_files.h"

// m_action values: the request the manager thread carries out next.
enum : int { WIFI_ACTION_NONE = 0, WIFI_ACTION_STOP = 1, WIFI_ACTION_CLIENT = 2, WIFI_ACTION_HOTSPOT = 3 };

// Runs a command quietly; its exit status as cmdr_run gives it.
int wifi_run(const std::vector<std::string>& argv);
