// The Wi-Fi scan: the parser of `iw dev wlan0 scan` output, the one-entry-per-
// name rule and the quality scale. Pure functions (the manager runs the tool).
#pragma once

#include <string>
#include <vector>

#include "wifi/wifi_net.h"

namespace wifi_scan {

// One network as parsed from one scan.
struct Net {
  std::string bssid;
  std::string ssid;
  int signal = -100;  // dBm; -100 until a signal line is seen
  bool secured = false;
  int freq = 0;  // MHz; 0 until seen
};

// Parses the scan tool's output (standard output and error together): fills
// nets; err is the number of a "command failed: ... (-N)" line, else 0. The
// number of networks, or -1 when no "BSS " line was seen.
int parse_iw_scan(const std::string& text, std::vector<Net>& nets, int& err);

// Keeps one network per SSID in first-seen order (skipping empty and "Hidden"
// names): a later one replaces the kept one when its signal is stronger, or
// equal and it is secured while the kept one is not.
void dedupe_by_ssid_keep_best(std::vector<Net>& nets);

// 3 at or above -50 dBm, 2 from -60, 1 from -70, else 0.
int get_wifi_quality(int dbm);

// Copies an SSID into the entry's 28-byte field, cut before a UTF-8 sequence
// that would not fit (at most 27 bytes), terminated.
void copy_ssid_field(char (&field)[28], const std::string& ssid);

}  // namespace wifi_scan
