// The scan tool's output (standard output and error, as the radio driver and
// the air around the unit make it) through the parser, the dedupe and the
// list entry: names come out whole from one line, one entry per name, the
// entry's SSID field is always terminated, a prefix of the name, and cut
// only to fit (at most one UTF-8 sequence back).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "wifi/wifi_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<wifi_scan::Net> nets;
  int err = 0;
  const int r = wifi_scan::parse_iw_scan(text, nets, err);
  if (r >= 0 && static_cast<size_t>(r) != nets.size()) std::abort();
  if (r < 0 && !nets.empty()) std::abort();
  for (const auto& n : nets) {
    if (n.ssid.find('\n') != std::string::npos || n.bssid.find('\n') != std::string::npos) std::abort();
    if (!n.ssid.empty() && (n.ssid.back() == '\r')) std::abort();
  }
  wifi_scan::dedupe_by_ssid_keep_best(nets);
  std::set<std::string> names;
  for (const auto& n : nets) {
    if (n.ssid.empty() || n.ssid == "Hidden" || !names.insert(n.ssid).second) std::abort();
    wifi_net_t e;
    wifi_scan::copy_ssid_field(e.ssid, n.ssid);
    const size_t len = strnlen(e.ssid, sizeof e.ssid);
    if (len >= sizeof e.ssid) std::abort();
    if (n.ssid.compare(0, len, e.ssid, len) != 0) std::abort();
    // Cut only to fit (a NUL in the name ends the text there).
    const size_t shown = std::min(n.ssid.find('\0'), sizeof e.ssid - 1);
    if (len > shown || (len < std::min(shown, n.ssid.size()) && len + 3 < shown)) std::abort();
    if (wifi_scan::get_wifi_quality(n.signal) < 0 || wifi_scan::get_wifi_quality(n.signal) > 3) std::abort();
  }
  return 0;
}
