#include "cellular/radio_quality.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace cellular {
namespace {

void default_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
void (*g_pause)() = default_pause;

// The report of a number too large for its field: the message names the
// parser and its place, then the caller pauses.
void overflow(const char* fn, int line) {
  std::fprintf(stderr, "%s.%d throw excption *********** \n\r", fn, line);
  g_pause();
}

// Decimal digits (a regex group) as a 32-bit int; false when it does not fit.
bool to_i32(const std::string& digits, int32_t& out) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || end == digits.c_str() || v > INT32_MAX || v < INT32_MIN) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool to_u32(const std::string& digits, uint32_t& out) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
  if (errno == ERANGE || end == digits.c_str() || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// A word that begins with a decimal number ([-+]digits[.digits]) gives that
// number; anything else (two dashes, "nan") none.
std::optional<double> leading_number(const std::string& w) {
  size_t i = 0;
  if (i < w.size() && (w[i] == '-' || w[i] == '+')) ++i;
  const size_t digits_at = i;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
  bool any = i > digits_at;
  if (i < w.size() && w[i] == '.') {
    size_t j = i + 1;
    while (j < w.size() && w[j] >= '0' && w[j] <= '9') ++j;
    if (j > i + 1) any = true, i = j;
  }
  if (!any) return std::nullopt;
  return std::strtod(w.substr(0, i).c_str(), nullptr);
}

std::vector<std::string> words_of(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool blank_line(const std::string& l) { return l.find_first_not_of(" \t\r") == std::string::npos; }

double clamp01(double n) { return n < 0 ? 0 : (n > 1 ? 1 : n); }
double R(double x) { return std::round(x); }

const auto kEcma = std::regex::ECMAScript;
const auto kIcase = std::regex::ECMAScript | std::regex::icase;

// The first group of the first match, or nothing.
std::optional<std::string> group1(const std::string& text, const std::regex& re) {
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return m[1].str();
}

// The text after the first match of `header`, or nothing.
std::optional<std::string> after(const std::string& text, const std::regex& header) {
  std::smatch m;
  if (!std::regex_search(text, m, header)) return std::nullopt;
  return m.suffix().str();
}

// A number of a regex group as an int: on overflow the report and the value 0.
std::optional<int32_t> int_or_overflow(const std::string& digits, const char* fn, int line) {
  int32_t v = 0;
  if (to_i32(digits, v)) return v;
  overflow(fn, line);
  return 0;
}

const std::regex& lteinfo_header() {
  static const std::regex re("SNR\\s+PCI\\s+RSRQ\\s+RSRP\\s+RSSI", kIcase);
  return re;
}

}  // namespace

void set_quality_pause(void (*pause)()) { g_pause = pause ? pause : default_pause; }

Rat detect_rat_from_gstatus(const std::string& text) {
  if (text.find("System mode:   LTE") != std::string::npos) return Rat::LTE;
  if (text.find("System mode:   WCDMA") != std::string::npos) return Rat::WCDMA;
  if (text.find("System mode:   GSM") != std::string::npos) return Rat::GSM;
  return Rat::UNKNOWN;
}

std::optional<std::string> parse_band_from_gstatus(const std::string& text) {
  static const std::regex lte("LTE\\s+band:\\s*(B\\d+)", kIcase);
  static const std::regex wcdma("WCDMA\\s+band:\\s*(B?\\d+)", kIcase);
  static const std::regex gsm("GSM\\s+band:\\s*(\\d+)", kIcase);
  if (auto b = group1(text, lte)) return b;
  if (auto b = group1(text, wcdma)) return (!b->empty() && (*b)[0] == 'B') ? *b : "B" + *b;
  if (auto b = group1(text, gsm)) return "GSM" + *b;
  return std::nullopt;
}

void parse_cell_ids_from_gstatus(const std::string& text, std::optional<std::string>& cell_hex,
                                 std::optional<uint32_t>& cell_id, std::optional<uint32_t>& tac) {
  static const std::regex cell("Cell\\s+ID:\\s*([0-9A-Fa-f]+)\\s*\\((\\d+)\\)", kEcma);
  static const std::regex tac_re("TAC:\\s*\\w*\\s*\\((\\d+)\\)", kEcma);
  std::smatch m;
  if (std::regex_search(text, m, cell)) {
    cell_hex = m[1].str();
    uint32_t v = 0;
    if (to_u32(m[2].str(), v)) cell_id = v;
  }
  if (std::regex_search(text, m, tac_re)) {
    uint32_t v = 0;
    if (to_u32(m[1].str(), v)) tac = v;
  }
}

Cesq parse_cesq(const std::string& text) {
  static const std::regex re("\\+CESQ:\\s*(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)", kEcma);
  Cesq c;
  std::smatch m;
  if (!std::regex_search(text, m, re)) return c;
  c.matched = true;
  int32_t* fields[6] = {&c.rxlev, &c.ber, &c.rscp, &c.ecno, &c.rsrq, &c.rsrp};
  for (int i = 0; i < 6; ++i) {
    if (!to_i32(m[i + 1].str(), *fields[i])) {
      overflow("parse_cesq", 38);
      break;
    }
  }
  return c;
}

std::optional<double> parse_lteinfo(const std::string& text, const std::string& column) {
  if (column.empty()) return std::nullopt;
  const std::vector<std::string> lines = lines_of(text);
  size_t col = 0;
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (blank_line(l) || l.find(column) == std::string::npos) continue;
    const size_t colon = l.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::vector<std::string> w = words_of(l.substr(colon + 1));
    for (size_t k = 0; k < w.size(); ++k)
      if (w[k] == column) {
        col = k + 1;
        break;
      }
    if (col) break;
  }
  if (!col) return std::nullopt;
  for (++i; i < lines.size(); ++i) {
    if (blank_line(lines[i])) continue;
    const std::vector<std::string> w = words_of(lines[i]);
    if (w.size() < col) return std::nullopt;
    return leading_number(w[col - 1]);
  }
  return std::nullopt;
}

std::optional<int32_t> parse_earfcn_from_lteinfo(const std::string& text) {
  static const std::regex header("EARFCN\\s+MCC\\s+MNC\\s+TAC\\s+CID\\s+Bd\\s+D\\s+U\\s+SNR\\s+PCI", kIcase);
  static const std::regex num("\\n\\s*(\\d+)", kEcma);
  const auto rest = after(text, header);
  if (!rest) return std::nullopt;
  const auto digits = group1(*rest, num);
  if (!digits) return std::nullopt;
  return int_or_overflow(*digits, "parse_earfcn_from_lteinfo", 276);
}

std::optional<int32_t> parse_pci_from_lteinfo(const std::string& text) {
  static const std::regex num("\\n[^\\n]*?\\s-?\\d+(?:\\.\\d+)?\\s+(\\d+)", kEcma);
  const auto rest = after(text, lteinfo_header());
  if (!rest) return std::nullopt;
  const auto digits = group1(*rest, num);
  if (!digits) return std::nullopt;
  return int_or_overflow(*digits, "parse_pci_from_lteinfo", 300);
}

double score_lte(int32_t rsrq, int32_t rsrp, std::optional<double> sinr) {
  const double w_sinr = 0.5, w_rsrq = 0.3, w_rsrp = 0.2;
  const bool has_rsrq = rsrq != kCesqUnknown, has_rsrp = rsrp != kCesqUnknown, has_sinr = sinr.has_value();
  double W = 0;
  if (has_sinr) W += w_sinr;
  if (has_rsrq) W += w_rsrq;
  if (has_rsrp) W += w_rsrp;
  if (W == 0) return 0;
  double sum = 0;
  if (has_rsrq) sum += clamp01((rsrq * 0.5 - 19.5 + 20) / 17) * (w_rsrq / W);
  if (has_sinr) sum += clamp01((*sinr + 5) / 35) * (w_sinr / W);
  if (has_rsrp) sum += clamp01((rsrp - 140 + 120) / 40.0) * (w_rsrp / W);
  return R(sum * 100);
}

double score_wcdma(int32_t rscp, int32_t ecno) {
  const bool has_rscp = rscp != kCesqUnknown, has_ecno = ecno != kCesqUnknown;
  if (!has_rscp && !has_ecno) return 0;
  const double n_ecno = clamp01((ecno * 0.5 - 24 + 20) / 18);
  const double n_rscp = clamp01((rscp - 120 + 110) / 35.0);
  if (!has_rscp) return R(n_ecno * 100);
  if (!has_ecno) return R(n_rscp * 100);
  return R((0.4 * n_rscp + 0.6 * n_ecno) * 100);
}

double score_gsm(int32_t rxlev, int32_t ber) {
  if (rxlev == kCesqUnknown && ber == kCesqUnknown) return 0;
  const double level = rxlev == kCesqUnknown ? 0 : 0.8 * clamp01((rxlev - 110 + 100) / 35.0);
  const double ber_part = ber == kCesqUnknown ? 0.2 : 0.2 * clamp01(1 - ber / 7.0);
  return R((level + ber_part) * 100);
}

std::optional<double> compute_rssi_dbm(Rat rat, const Cesq& c, const std::string& lteinfo) {
  switch (rat) {
    case Rat::LTE:
      return parse_lteinfo(lteinfo, "RSSI");
    case Rat::WCDMA:
      if (c.rscp != kCesqUnknown && c.rscp >= 0) return static_cast<double>(c.rscp) - 120 - 5;
      return std::nullopt;
    case Rat::GSM:
      if (c.rxlev != kCesqUnknown && c.rxlev >= 0) return static_cast<double>(c.rxlev) - 110;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

RadioQuality compute_quality(const std::string& gstatus, const std::string& cesq, const std::string& lteinfo) {
  RadioQuality q;
  q.rat = detect_rat_from_gstatus(gstatus);
  q.band = parse_band_from_gstatus(gstatus);
  parse_cell_ids_from_gstatus(gstatus, q.cell_id_hex, q.cell_id, q.tac);
  const Cesq c = parse_cesq(cesq);
  if (!c.matched) return q;
  switch (q.rat) {
    case Rat::LTE: {
      if (c.rsrp != kCesqUnknown && c.rsrp >= 0) q.rsrp_dbm = static_cast<double>(c.rsrp) - 140;
      if (c.rsrq != kCesqUnknown && c.rsrq >= 0) q.rsrq_db = c.rsrq * 0.5 - 19.5;
      if (!lteinfo.empty()) {
        q.sinr_db = parse_lteinfo(lteinfo, "SNR");
        q.earfcn = parse_earfcn_from_lteinfo(lteinfo);
        q.pci = parse_pci_from_lteinfo(lteinfo);
      }
      q.score = score_lte(c.rsrq, c.rsrp, q.sinr_db);
      break;
    }
    case Rat::WCDMA:
      q.score = score_wcdma(c.rscp, c.ecno);
      break;
    case Rat::GSM:
      q.score = score_gsm(c.rxlev, c.ber);
      break;
    default:
      if (c.rsrp != kCesqUnknown || c.rsrq != kCesqUnknown)
        q.score = score_lte(c.rsrq, c.rsrp, std::nullopt);
      else if (c.rscp != kCesqUnknown || c.ecno != kCesqUnknown)
        q.score = score_wcdma(c.rscp, c.ecno);
      else
        q.score = score_gsm(c.rxlev, c.ber);
      break;
  }
  q.rssi_dbm = compute_rssi_dbm(q.rat, c, lteinfo);
  return q;
}

std::optional<int32_t> lte_band_from_earfcn(int32_t e) {
  if (e >= 1200 && e <= 1949) return 3;
  if (e >= 2750 && e <= 3449) return 7;
  if (e >= 6150 && e <= 6449) return 20;
  if (e >= 9210 && e <= 9659) return 28;
  return std::nullopt;
}

std::optional<int32_t> wcdma_band_from_uarfcn(int32_t u) {
  if (u >= 10562 && u <= 10838) return 1;
  if (u >= 4357 && u <= 4458) return 5;
  if (u >= 2937 && u <= 3088) return 8;
  return std::nullopt;
}

std::optional<int32_t> gsm_band_from_arfcn(int32_t a, bool /*is_1900: not consulted*/) {
  if ((a >= 1 && a <= 124) || (a >= 975 && a <= 1023)) return 8;
  if (a >= 128 && a <= 250) return 5;
  if (a >= 512 && a <= 885) return 3;
  return std::nullopt;
}

std::optional<int32_t> parse_uarfcn_from_text(const std::string& text) {
  static const std::regex re("UARFCN\\s*[:=]\\s*(\\d+)", kIcase);
  const auto d = group1(text, re);
  if (!d) return std::nullopt;
  return int_or_overflow(*d, "parse_uarfcn_from_text", 320);
}

std::optional<int32_t> parse_arfcn_from_text(const std::string& text) {
  static const std::regex re("ARFCN\\s*[:=]\\s*(\\d+)", kIcase);
  const auto d = group1(text, re);
  if (!d) return std::nullopt;
  return int_or_overflow(*d, "parse_arfcn_from_text", 338);
}

std::optional<double> parse_rssi_lteinfo(const std::string& text) { return parse_lteinfo(text, "RSSI"); }

namespace {
const std::regex& sinr_db_re() {
  static const std::regex re("SINR\\s*\\(dB\\)\\s*:\\s*(-?\\d+(?:\\.\\d+)?)", kEcma);
  return re;
}
}  // namespace

std::optional<double> parse_sinr_lteinfo2(const std::string& text) {
  static const std::regex first_num("\\n[^\\n]*?\\s(-?\\d+(?:\\.\\d+)?)", kEcma);
  static const std::regex inline_snr("SNR\\s+(-?\\d+(?:\\.\\d+)?)\\s+PCI", kEcma);
  if (auto d = group1(text, sinr_db_re())) return leading_number(*d);
  if (auto rest = after(text, lteinfo_header()))
    if (auto d = group1(*rest, first_num)) return leading_number(*d);
  if (auto d = group1(text, inline_snr)) return leading_number(*d);
  return std::nullopt;
}

std::optional<double> parse_sinr_lteinfo(const std::string& text) {
  if (auto d = group1(text, sinr_db_re())) return leading_number(*d);
  const auto rest = after(text, lteinfo_header());
  if (!rest) return std::nullopt;
  // The header's own line ends at the first line feed of the rest.
  const std::vector<std::string> lines = lines_of(*rest);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (blank_line(lines[i])) continue;
    const std::vector<std::string> w = words_of(lines[i]);
    if (w.empty()) return std::nullopt;
    const auto v = leading_number(w[0]);
    if (v) std::fprintf(stderr, "%s.%d snr[%.2f]\n\r", __FUNCTION__, __LINE__, *v);
    return v;
  }
  return std::nullopt;
}

}  // namespace cellular
