// One published entry of the Wi-Fi network list: the record that the Wi-Fi
// manager fills and the editions and the board console read.
#pragma once

#include <cstddef>
#include <cstdint>

struct wifi_net_t {
  int32_t index = 0;    // position in the list from 0
  int32_t secured = 0;  // 0 or 1
  int32_t quality = 0;  // 0..3 (signal at or above -50, -60, -70 dBm)
  int32_t status = 0;   // the manager's status when this is the client network, else 0
  char ssid[28] = {};   // terminated; longer names are cut at a character boundary
};
static_assert(sizeof(wifi_net_t) == 44 && offsetof(wifi_net_t, ssid) == 16, "wifi_net_t layout");
