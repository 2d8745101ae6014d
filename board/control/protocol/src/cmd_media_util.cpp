/*
 * Gives the command handlers their shared text checks and conversions: URLs are tested and masked
 * for logging, addresses become dotted text, and payload fields become bounded strings.
 */
#include "cmd_media_util.h"

#include <cstdio>
#include <cstring>

namespace ctl_media {

int app_id() {
  auto* a = rec<app_in_board>(SLOT_app_in_board);
  return a ? a->app : 0;
}

std::string dotted(uint32_t host) {
  // Four numbers of up to 3 digits, three dots and the NUL need exactly 16 bytes.
  char t[16];
  snprintf(t, sizeof t, "%u.%u.%u.%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255, host & 255);
  return t;
}

namespace {
const char* const kSchemes[] = {"udp", "rtp", "rtsp", "rtsps", "rtmp", "rtmps", "srt", "tcp", "http", "https"};
}

bool url_ok(const std::string& url) {
  if (url.empty()) return true;
  if (url.size() > static_cast<size_t>(CTL_URL_MAX)) return false;
  for (unsigned char ch : url)
    if (ch < 0x20 || ch == 0x7F) return false;
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  const std::string scheme = url.substr(0, colon);
  for (const char* s : kSchemes)
    if (scheme == s) return colon + 3 < url.size();
  return false;
}

std::string url_masked(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const size_t host = start + 3;
  const size_t end = url.find_first_of("/?#", host);
  // Searching backwards from the end of the host part ignores an '@' in the path and still hides a
  // password that contains one.
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + "***" + url.substr(at);
}

std::string field_text(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

}  // namespace ctl_media
