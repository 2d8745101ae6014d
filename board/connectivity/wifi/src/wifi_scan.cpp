/*
 * Turns the text printed by an iw scan into a list of networks and prepares it for use.
 * parse_iw_scan reads the text line by line and fills one Net per BSS block, and
 * dedupe_by_ssid_keep_best can then reduce that list to one entry per name. The two remaining
 * functions grade a signal and fit a name into a fixed field. Nothing is kept between calls, so
 * all results travel through the arguments and return values.
 */
#include "wifi/wifi_scan.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "systemlog.h"

namespace wifi_scan {

namespace {

bool starts_with(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// The integer at the start of text (after blanks), as strtol reads it.
bool leading_int(const std::string& text, int& out) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  // Text after the number is accepted, so "-52.00 dBm" gives -52. out keeps its old value on
  // failure.
  if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

void rtrim(std::string& s, const char* chars) {
  const size_t e = s.find_last_not_of(chars);
  s.erase(e == std::string::npos ? 0 : e + 1);
}

}  // namespace

// Returns the number of networks, or -1 when no BSS line was seen. err is separate: 0, or the code
// of a "command failed:" line, so "(-16)" at its end gives -16 and a line without a readable code
// gives -1.
int parse_iw_scan(const std::string& text, std::vector<Net>& nets, int& err) {
  err = 0;
  nets.clear();
  Net cur;
  bool started = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline still counts; pos then passes the end and stops the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (starts_with(line, "command failed:")) {
      const size_t open = line.rfind('(');
      const size_t close = line.rfind(')');
      err = -1;
      if (open != std::string::npos && close != std::string::npos && close > open + 1) {
        const std::string num = line.substr(open + 1, close - open - 1);
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(num.c_str(), &end, 10);
        if (end == num.c_str() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d throw error\n\r", __FUNCTION__, __LINE__);
        else
          err = static_cast<int>(v);
      }
      continue;
    }
    if (starts_with(line, "BSS ")) {
      // A block has no end mark, so the next BSS line closes it; the last one is added after the
      // loop.
      if (started) nets.push_back(cur);
      cur = Net{};
      started = true;
      const size_t sp = line.find(' ');
      // For "BSS aa:bb:cc:dd:ee:ff(on wlan0)" the blank is at 3 and the bracket at 21, which
      // leaves the 17 characters of the address.
      const size_t paren = line.find('(');
      std::string bssid = paren == std::string::npos ? line.substr(sp + 1)
                          : paren > sp               ? line.substr(sp + 1, paren - sp - 1)
                                                     : std::string();
      rtrim(bssid, " \t\r\n");
      cur.bssid = bssid;
      continue;
    }
    if (!started) continue;
    size_t at;
    // Tested first, so a name containing "signal: " or "RSN:" is still read as a name. Trailing
    // blanks stay, as they can belong to the SSID.
    if ((at = line.find("SSID: ")) != std::string::npos) {
      cur.ssid = line.substr(at + 6);
      rtrim(cur.ssid, "\r\n");
    } else if ((at = line.find("signal: ")) != std::string::npos) {
      if (!leading_int(line.substr(at + 8), cur.signal))
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d throw error\n\r", __FUNCTION__, __LINE__);
    } else if ((at = line.find("freq: ")) != std::string::npos) {
      if (!leading_int(line.substr(at + 6), cur.freq))
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d throw error\n\r", __FUNCTION__, __LINE__);
    } else if (line.find("RSN:") != std::string::npos || line.find("WPA:") != std::string::npos ||
               line.find("privacy") != std::string::npos) {
      cur.secured = true;
    }
  }
  if (started) nets.push_back(cur);
  return started ? static_cast<int>(nets.size()) : -1;
}

// Keeps the strongest entry per name; on equal signal a secured one replaces an open one. With -60
// and then -45 for one name, the second takes the first one's place, so names stay in order of
// first appearance.
void dedupe_by_ssid_keep_best(std::vector<Net>& nets) {
  std::vector<Net> out;
  for (Net& n : nets) {
    if (n.ssid.empty() || n.ssid == "Hidden") continue;
    Net* kept = nullptr;
    for (Net& k : out)
      if (k.ssid == n.ssid) {
        kept = &k;
        break;
      }
    if (!kept) {
      out.push_back(std::move(n));
    } else if (n.signal > kept->signal || (n.signal == kept->signal && n.secured && !kept->secured)) {
      *kept = std::move(n);
    }
  }
  nets = std::move(out);
}

int get_wifi_quality(int dbm) {
  if (dbm >= -50) return 3;
  if (dbm >= -60) return 2;
  if (dbm >= -70) return 1;
  return 0;
}

// Stores at most 27 bytes and a terminating zero. With 26 ASCII letters and a two-byte character,
// the cut at 27 would split that character, so n drops to 26.
void copy_ssid_field(char (&field)[28], const std::string& ssid) {
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(ssid[i]) & 0xC0) == 0x80; };
  size_t n = ssid.size() < sizeof field - 1 ? ssid.size() : sizeof field - 1;
  if (n < ssid.size() && continuation(n)) {
    // The cut falls inside a sequence: end before its lead byte (at most three
    // bytes back; a name that is no UTF-8 there is cut where it is).
    size_t lead = n - 1;
    while (lead > 0 && lead + 3 > n && continuation(lead)) --lead;
    if ((static_cast<unsigned char>(ssid[lead]) & 0xC0) == 0xC0) n = lead;
  }
  std::memset(field, 0, sizeof field);
  std::memcpy(field, ssid.data(), n);
}

}  // namespace wifi_scan
