// Parsers of the module's AT answers and the libqmi tools' reports, and the
// APN and bands-file formats.
#include "cellular/modem_parse.h"

#include <regex.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "systemlog.h"

namespace cellular {
namespace {

void default_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
void (*g_pause)() = default_pause;

// The pause the module code makes after a number it cannot read.
void unreadable_number(const char* fn) {
  std::fprintf(stderr, "%s.%d throw excption *********** \n\r", fn, __LINE__);
  g_pause();
}

// Lines of a text split at line feeds (the last one without its feed).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t lf = text.find('\n', from);
    if (lf == std::string::npos) {
      if (from < text.size()) out.push_back(text.substr(from));
      break;
    }
    out.push_back(text.substr(from, lf - from));
    from = lf + 1;
  }
  return out;
}

// First match of `re` over the lines of `text` (lines up to kRegexLineMax).
bool search_lines(const std::string& text, const std::regex& re, std::smatch& m, std::string& line_keep) {
  for (std::string& line : lines_of(text)) {
    if (line.size() > kRegexLineMax) continue;
    line_keep = std::move(line);
    if (std::regex_search(line_keep, m, re)) return true;
  }
  return false;
}

// A whole decimal int (digits only); false when it does not fit.
bool to_int(const std::string& digits, int& v) {
  if (digits.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long x = std::strtoll(digits.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || x > INT_MAX || x < INT_MIN) return false;
  v = static_cast<int>(x);
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string trim(const std::string& s, const char* set) {
  const size_t b = s.find_first_not_of(set);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::string rtrim(const std::string& s, const char* set) {
  const size_t e = s.find_last_not_of(set);
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

void copy_cut(char* dst, size_t size, const std::string& src) { std::snprintf(dst, size, "%s", src.c_str()); }

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

void set_parse_pause(void (*pause)()) { g_pause = pause ? pause : default_pause; }

// ---- APN -------------------------------------------------------------------

bool apn_is_valid(const std::string& apn) {
  if (apn.empty() || apn.size() > kApnMax) return false;
  for (char c : apn)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-')) return false;
  return true;
}

std::string qmi_network_profile(const std::string& apn) { return "APN=" + apn + "\nIP_TYPE=4\n"; }

// ---- data connection -------------------------------------------------------

bool parse_wds_settings(const std::string& text, std::string& address, std::string& gateway) {
  static const std::regex addr_re(R"(IPv4 address:\s+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  static const std::regex gw_re(R"(IPv4 gateway address:\s+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  std::smatch m;
  std::string line;
  if (!search_lines(text, addr_re, m, line)) return false;
  const std::string a = m[1].str();
  if (!search_lines(text, gw_re, m, line)) return false;
  address = a;
  gateway = m[1].str();
  return true;
}

// ---- status --------------------------------------------------------------------

int isNetworkDisconnected(const std::string& answer, std::string* why) {
  if (answer.find("NO SERVICE") != std::string::npos) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d NO SERVICE detected\n", __FUNCTION__, __LINE__);
    if (why) *why = "NO SERVICE";
    return 1;
  }
  if (answer.find("PS state:") == std::string::npos || answer.find("Attached") == std::string::npos) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d PS not attached\n", __FUNCTION__, __LINE__);
    if (why) *why = "PS not attached";
    return 1;
  }
  if (answer.find("System mode:") != std::string::npos && answer.find("NO SRV") == std::string::npos) return 0;
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d No active system mode\n", __FUNCTION__, __LINE__);
  if (why) *why = "No active system mode";
  return 1;
}

const char* access_technology_text(int act) {
  static const char* const texts[] = {"GSM (2G)",
                                      "GSM Compact (2G)",
                                      "UTRAN (3G)",
                                      "GSM with EGPRS (2G with EDGE)",
                                      "UTRAN with HSDPA (3G with HSDPA)",
                                      "UTRAN with HSUPA (3G with HSUPA)",
                                      "UTRAN with HSDPA & HSUPA (3G with HSPA)",
                                      "E-UTRAN (4G LTE)"};
  return act >= 0 && act < 8 ? texts[act] : "Unknown";
}

int extractCellNetworkType(const std::string& answer, std::string& net_type, std::string& operator_name) {
  static const std::regex re(R"re(\+COPS:\s*\d,\d,"([^"]+)",(\d+))re");
  std::smatch m;
  std::string line;
  if (!search_lines(answer, re, m, line)) return -1;
  int act = 0;
  if (!to_int(m[2].str(), act)) {
    unreadable_number(__FUNCTION__);
    return -1;
  }
  operator_name = m[1].str();
  net_type = access_technology_text(act);
  return 0;
}

static std::string first_15_digits(const std::string& answer) {
  size_t run = 0;
  for (size_t i = 0; i < answer.size(); ++i) {
    run = is_digit(answer[i]) ? run + 1 : 0;
    if (run == 15) return answer.substr(i - 14, 15);
  }
  return "N/A";
}

std::string extractIMEI(const std::string& answer) { return first_15_digits(answer); }
std::string extractIMSI(const std::string& answer) { return first_15_digits(answer); }

int initNetworkList(const std::string& text, std::vector<Network>& list) {
  // POSIX extended expressions, compiled once (regexec may run in several threads).
  struct Res {
    regex_t net{}, status{}, desc{}, rat{};
    bool ok = false;
    Res() {
      ok = regcomp(&net, "Network \\[([0-9]+)\\]:", REG_EXTENDED) == 0 &&
           regcomp(&status, "Status: '([^']*)'", REG_EXTENDED) == 0 &&
           regcomp(&desc, "Description: '([^']*)'", REG_EXTENDED) == 0 &&
           regcomp(&rat, "RAT: '([^']*)'", REG_EXTENDED) == 0;
    }
  };
  static const Res res;
  list.clear();
  const std::vector<std::string> lines = lines_of(text);
  if (lines.empty() || lines[0].find("Successfully") == std::string::npos) {
    std::printf("%s.%d Successfully is not found in the first line\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (!res.ok) return -1;
  Network work;
  long long n = -1;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() > kRegexLineMax) continue;
    regmatch_t m[2];
    auto group = [&] { return line.substr(m[1].rm_so, m[1].rm_eo - m[1].rm_so); };
    if (regexec(&res.net, line.c_str(), 2, m, 0) == 0) {
      // A number beyond any list is kept below INT_MAX so that N + 1 fits.
      const std::string digits = group();
      n = digits.size() > 9 ? INT_MAX - 1 : std::atoll(digits.c_str());
      if (n > INT_MAX - 1) n = INT_MAX - 1;
      work.id = static_cast<int>(n);
    } else if (regexec(&res.status, line.c_str(), 2, m, 0) == 0) {
      const std::string s = group();
      work.current_serving = s.find("current-serving") != std::string::npos ? 1 : 0;
      work.preferred = s.find("not-preferred") != std::string::npos ? 0 : 1;
    } else if (regexec(&res.desc, line.c_str(), 2, m, 0) == 0) {
      copy_cut(work.name, sizeof work.name, group());
      list.push_back(work);
    } else if (regexec(&res.rat, line.c_str(), 2, m, 0) == 0) {
      const std::string r = group();
      const int gen = r == "lte" ? 4 : r == "umts" ? 3 : r == "gsm" ? 2 : 0;
      if (n >= 0 && n < static_cast<long long>(list.size())) {
        Network& e = list[static_cast<size_t>(n)];
        e.generation = gen;
        copy_cut(e.name, sizeof e.name, std::string(e.name) + " " + std::to_string(gen) + "G");
        std::printf("%s.%d name(%s)\n\r", __FUNCTION__, __LINE__, e.name);
      }
    }
  }
  return static_cast<int>(n + 1);
}

// ---- technology and bands --------------------------------------------------

int network_type_available(const std::string& text, int type) {
  static const char* const service[] = {nullptr, "GSM service", "WCDMA service", "LTE service"};
  if (type < 1 || type > 3) {
    std::fprintf(stderr, "%s.%d Invalid network type.\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  bool after = false;
  for (const std::string& line : lines_of(text)) {
    if (!after) {
      after = line.find(service[type]) != std::string::npos;
      continue;
    }
    if (line.find("Status:") != std::string::npos)
      return line.find("available") != std::string::npos || line.find("limited") != std::string::npos ||
                     line.find("ok") != std::string::npos
                 ? 1
                 : 0;
    if (line.find(':') == std::string::npos) return -1;
  }
  return -1;
}

int parseCFUN(const std::string& answer) {
  for (const std::string& raw : lines_of(answer)) {
    const std::string line = trim(raw, " \t\r\n");
    if (line.rfind("+CFUN:", 0) != 0 || line.size() <= 6) continue;
    const char* s = line.c_str() + 6;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || errno != 0 || v > INT_MAX || v < INT_MIN) {
      unreadable_number(__FUNCTION__);
      return 0;
    }
    return static_cast<int>(v);
  }
  return -1;
}

int findBandsIndexes(const std::string& line, int c[3]) {
  int found = 0, run = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (!is_digit(line[i])) {
      run = 0;
      continue;
    }
    if (++run < 16) continue;
    if (i + 1 == line.size()) return -1;
    c[found++] = static_cast<int>(i - 15);
    run = 0;
    if (found == 3) return 0;
  }
  return -1;
}

int insertBandToList(const std::string& line, int index, const int c[3], band_params_t& band) {
  const size_t c0 = static_cast<size_t>(c[0]);
  for (size_t i = 0; i < c0; ++i)
    if (i >= line.size() || line[i] != ' ') return -1;
  size_t start = c0;
  int digits = 0;
  size_t i = c0;
  for (; i < line.size(); ++i) {
    if (!is_digit(line[i])) {
      start = i + 1;
      continue;
    }
    if (++digits == 16) break;
  }
  if (digits < 16) return -1;
  const int column = start == c0 ? 0 : start == static_cast<size_t>(c[1]) ? 1 : start == static_cast<size_t>(c[2]) ? 2 : 0;
  const std::string rest = rtrim(line.substr(start), " \r");
  const size_t sep = rest.find(" - ");
  const std::string mask = rtrim(rest.substr(0, sep), " ");
  const std::string name = sep == std::string::npos ? std::string() : rest.substr(sep + 3);
  band = band_params_t{};
  band.index = index;
  band.column = column;
  band.mask = std::strtoull(mask.c_str(), nullptr, 16);
  copy_cut(band.name, sizeof band.name, name);
  return 0;
}

std::vector<band_params_t> parse_band_table(const std::string& answer) {
  std::vector<band_params_t> out;
  int c[3] = {0, 0, 0};
  bool header = false;
  for (const std::string& line : lines_of(answer)) {
    if (!header) {
      header = findBandsIndexes(line, c) == 0;
      continue;
    }
    band_params_t b;
    if (insertBandToList(line, static_cast<int>(out.size()), c, b) == 0) out.push_back(b);
  }
  return out;
}

int parse_band_masks(const std::string& answer, uint64_t& gw, uint64_t& lte) {
  static const std::regex re(R"((\d{2}),.*\s([0-9A-Fa-f]{16})\s([0-9A-Fa-f]{16})\s([0-9A-Fa-f]{16}))");
  std::smatch m;
  std::string line;
  if (!search_lines(answer, re, m, line)) return -1;
  gw = std::strtoull(m[2].str().c_str(), nullptr, 16);
  lte = std::strtoull(m[3].str().c_str(), nullptr, 16);
  return 0;
}

std::string mask_text(uint64_t mask) {
  char t[17];
  std::snprintf(t, sizeof t, "%016llX", static_cast<unsigned long long>(mask));
  return t;
}

std::string band_profile_command(uint64_t gw, uint64_t lte) {
  return "AT!BAND=10,\"MyBands\"," + mask_text(gw) + "," + mask_text(lte) + "\n";
}

std::string encode_bands_file(const std::vector<int>& bands) {
  std::string out;
  uint64_t n = bands.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  for (int b : bands) {
    const uint32_t v = static_cast<uint32_t>(b);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return out;
}

bool decode_bands_file(const std::string& bytes, std::vector<int>& bands) {
  if (bytes.size() < 8) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = n << 8 | p[i];
  const size_t rest = bytes.size() - 8;
  if (rest % 4 != 0 || rest / 4 != n) return false;
  std::vector<int> out;
  out.reserve(rest / 4);
  for (size_t i = 0; i < rest / 4; ++i) out.push_back(static_cast<int>(le32(p + 8 + 4 * i)));
  bands = std::move(out);
  return true;
}

// ---- SMS and time ----------------------------------------------------------

bool hasMessagesInStorage(const std::string& answer) {
  static const std::regex re(
      R"re(\+CPMS:\s*\"[^\"]+\",\s*(\d+),\d+,\s*\"[^\"]+\",\s*(\d+),\d+,\s*\"[^\"]+\",\s*(\d+),\d+)re");
  std::smatch m;
  std::string line;
  if (!search_lines(answer, re, m, line)) return false;
  int used[3];
  for (int i = 0; i < 3; ++i)
    if (!to_int(m[i + 1].str(), used[i])) {
      unreadable_number(__FUNCTION__);
      return false;
    }
  return used[0] > 0 || used[1] > 0 || used[2] > 0;
}

int parse_cclk(const std::string& answer, int& h, int& min, int& s, int& day, int& month, int& year) {
  const size_t q1 = answer.find('"');
  if (q1 == std::string::npos) return -1;
  const size_t q2 = answer.find('"', q1 + 1);
  if (q2 == std::string::npos) return -1;
  const std::string t = answer.substr(q1 + 1, q2 - q1 - 1);
  int v[6];
  if (std::sscanf(t.c_str(), "%d/%d/%d,%d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) < 6) return -1;
  if (v[0] > INT_MAX - 2000) return -1;
  year = v[0] + 2000;
  month = v[1];
  day = v[2];
  h = v[3];
  min = v[4];
  s = v[5];
  return 0;
}

bool sim_card_ready(const std::string& r) {
  if (r.empty() || r.find("Card state: 'absent'") != std::string::npos) return false;
  if (r.find("Card state: 'present'") == std::string::npos) return false;
  if (r.find("Application state: 'ready'") == std::string::npos) return false;
  return r.find("PIN1 state: 'disabled'") != std::string::npos ||
         r.find("PIN1 state: 'enabled-verified'") != std::string::npos;
}

}  // namespace cellular
