// The cellular bit-rate table and its loader.
#include "merid_video/dynamic_bitrate.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace merid_video {

// Every loader message names the loader and its line.
#define DBC_SAY(fmt, ...) std::printf("%s.%d DynamicBitrateController: " fmt, "loadFromFile", __LINE__, ##__VA_ARGS__)

namespace {

// One mux line as parsed, held back until the whole file has been read. The quality line may stand
// below the mux lines, and only it tells how many columns a row must have.
struct pending_row_t {
  int mux = 0;
  std::string line;
  std::vector<std::pair<int, int>> pairs;  // (fps, bitrate)
};

}  // namespace

// Closes in from both ends, so a text of blanks alone ends with b equal to e and gives an empty
// string. The cast to unsigned char is needed because isspace is undefined for negative char
// values, which bytes above 127 can be.
std::string DynamicBitrateController::trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Accepts an optional sign followed by digits only, with blanks around it: " 12 " gives 12, while
// "12k", "+" and "" are refused. On failure `out` is left as it was, so callers must look at the
// result first.
bool DynamicBitrateController::parseIntSafe(const std::string& s, int& out) {
  const std::string t = trim(s);
  if (t.empty()) return false;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (size_t k = i; k < t.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  }
  // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
  // refuse a good number.
  errno = 0;
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  // Two limits are tested here: ERANGE catches what does not fit a long long, the comparisons what
  // fits it but not an int, such as 3000000000.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// Compares a prefix, not a whole word: "mux0: ..." starts with "mux", and so does "muxer".
bool DynamicBitrateController::startsWithWord(const std::string& line, const char* word) {
  return trim(line).rfind(word, 0) == 0;
}

void DynamicBitrateController::clear() {
  m_thresholds.clear();
  m_bitrates.clear();
  m_fps.clear();
  m_mux_ids.clear();
  m_mux_count = 0;
  m_quality_count = 0;
  m_loaded = false;
}

// Thresholds and rows are gathered in locals and moved into the members only at the end, so a
// failed load leaves an empty table and not a mix of old and new. Unknown lines and bad single
// values are skipped; a mux line without a usable number or colon ends the load.
bool DynamicBitrateController::loadFromFile(const std::string& path) {
  clear();
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    DBC_SAY("failed to open %s\n", path.c_str());
    return false;
  }
  bool have_quality = false;
  std::vector<int> thresholds;
  std::vector<pending_row_t> rows;
  std::string raw;
  while (std::getline(f, raw)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line.rfind("//", 0) == 0) continue;
    if (line.rfind("quality", 0) == 0) {
      // The first quality line that yields a number wins. A line without a separator does not set
      // the flag, so a later one can still supply the thresholds.
      if (have_quality) continue;
      const size_t sep = line.find_first_of(":=");
      if (sep == std::string::npos) {
        DBC_SAY("bad quality line (no ':' or '='): %s\n", line.c_str());
        continue;
      }
      // Thresholds keep their file order and are not sorted. chooseQualityColumn takes the first
      // match, so they should ascend: with 30,10,50 the column of 10 would never be chosen.
      std::stringstream values(line.substr(sep + 1));
      std::string piece;
      while (std::getline(values, piece, ',')) {
        piece = trim(piece);
        if (piece.empty()) continue;
        int v = 0;
        if (!parseIntSafe(piece, v)) {
          DBC_SAY("WARNING: invalid quality '%s' (ignored)\n", piece.c_str());
          continue;
        }
        thresholds.push_back(v);
      }
      if (thresholds.empty()) {
        DBC_SAY("ERROR: quality line has no valid numbers\n");
        clear();
        return false;
      }
      have_quality = true;
      continue;
    }
    if (line.rfind("mux", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      DBC_SAY("ERROR: mux line without colon: %s\n", line.c_str());
      clear();
      return false;
    }
    // Takes the text between the three letters of "mux" and the colon: in "mux 2: (30,4000)" the
    // colon is at index 5, which leaves " 2" and, trimmed, "2". The line is known to begin with
    // "mux", so colon - 3 cannot wrap around.
    const std::string id_text = trim(line.substr(3, colon - 3));
    if (id_text.empty()) {
      DBC_SAY("ERROR: mux line without id: %s\n", line.c_str());
      clear();
      return false;
    }
    // The number is the leading digits; whatever follows them is ignored.
    size_t digits = 0;
    while (digits < id_text.size() && std::isdigit(static_cast<unsigned char>(id_text[digits]))) ++digits;
    int mux = 0;
    // A sign is not a digit, so "-1" stops here with no digits and a loaded row never has a
    // negative mux. parseIntSafe can still fail when the digits exceed an int.
    if (digits == 0 || !parseIntSafe(id_text.substr(0, digits), mux)) {
      DBC_SAY("ERROR: invalid mux id '%s' in line: %s\n", id_text.c_str(), line.c_str());
      clear();
      return false;
    }
    pending_row_t row;
    row.mux = mux;
    row.line = line;
    size_t pos = colon + 1;
    for (;;) {
      const size_t open = line.find('(', pos);
      if (open == std::string::npos) break;
      const size_t close = line.find(')', open + 1);
      if (close == std::string::npos) {
        DBC_SAY("WARNING: unmatched '(' in mux id=%d line: %s\n", mux, line.c_str());
        break;
      }
      const std::string pair = line.substr(open + 1, close - open - 1);
      // The position moves past the ')' before the pair is checked, so each `continue` below goes
      // on with the next pair instead of finding the same one again.
      pos = close + 1;
      const size_t comma = pair.find(',');
      if (comma == std::string::npos) {
        DBC_SAY("WARNING: invalid pair '%s' for mux id=%d (no comma)\n", pair.c_str(), mux);
        continue;
      }
      int fps = 0, bitrate = 0;
      if (!parseIntSafe(pair.substr(0, comma), fps) || !parseIntSafe(pair.substr(comma + 1), bitrate)) {
        DBC_SAY("WARNING: invalid (fps,bitrate) pair '%s' for mux id=%d (ignored)\n", pair.c_str(), mux);
        continue;
      }
      // A refused pair leaves no gap: the pairs after it each move one column to the left.
      row.pairs.emplace_back(fps, bitrate);
    }
    rows.push_back(std::move(row));
  }
  // No clear() is needed on this return or the next, because the members have not been touched
  // since the one at the top.
  if (!have_quality) {
    DBC_SAY("ERROR: no quality line found in file\n");
    return false;
  }
  if (rows.empty()) {
    DBC_SAY("ERROR: no mux lines found in file\n");
    return false;
  }
  const size_t columns = thresholds.size();
  for (const pending_row_t& r : rows) {
    std::vector<int> fps(columns, 0), bitrate(columns, 0);
    // A mux listed without usable pairs still gets a row, filled with zeros. Lookups then answer 0
    // for it, whereas a mux with no row answers -1.
    if (r.pairs.empty()) {
      DBC_SAY("WARNING: mux id=%d has no valid (fps,bitrate) values. Filling with 0.\n", r.mux);
    } else {
      if (r.pairs.size() < columns) {
        DBC_SAY("WARNING: mux id=%d missing pairs, using last (%dfps,%d) for remaining columns\n", r.mux,
                r.pairs.back().first, r.pairs.back().second);
      }
      for (size_t c = 0; c < columns; ++c) {
        // Short rows repeat their last pair: with 4 columns and 2 pairs, columns 0 and 1 take
        // their own pair and columns 2 and 3 take pair 1. Pairs beyond the last column are
        // dropped.
        const auto& p = r.pairs[c < r.pairs.size() ? c : r.pairs.size() - 1];
        fps[c] = p.first;
        bitrate[c] = p.second;
      }
    }
    // The three vectors grow together, so one row index from row_of is valid in all of them.
    m_mux_ids.push_back(r.mux);
    m_fps.push_back(std::move(fps));
    m_bitrates.push_back(std::move(bitrate));
  }
  m_thresholds = std::move(thresholds);
  m_mux_count = static_cast<int>(m_mux_ids.size());
  m_quality_count = static_cast<int>(m_thresholds.size());
  m_loaded = true;
  DBC_SAY("loaded OK (mux=%d, qual=%d)\n", m_mux_count, m_quality_count);
  return true;
}

// With thresholds 10, 20, 30 a quality of 15 gives column 1, 20 also gives column 1, and 99 passes
// them all and gives column 2. A quality of -1, which the default reception source returns without
// a MeridImp, is treated as 0 and gives column 0.
int DynamicBitrateController::chooseQualityColumn(int quality) const {
  if (!m_loaded || m_quality_count == 0) return -1;
  if (quality < 0) quality = 0;
  for (int c = 0; c < m_quality_count; ++c) {
    if (m_thresholds[static_cast<size_t>(c)] >= quality) return c;
  }
  return m_quality_count - 1;
}

// Searches in file order, so when a mux is listed twice the first row answers and the later one is
// never reached.
int DynamicBitrateController::row_of(int mux) const {
  if (!m_loaded) return -1;
  for (int r = 0; r < m_mux_count; ++r) {
    if (m_mux_ids[static_cast<size_t>(r)] == mux) return r;
  }
  return -1;
}

// Row and column are looked up separately and either may be -1, so both are tested before they are
// cast to unsigned indexes.
int DynamicBitrateController::getBitrate(int mux, int quality) const {
  const int r = row_of(mux);
  const int c = chooseQualityColumn(quality);
  if (r < 0 || c < 0) return -1;
  return m_bitrates[static_cast<size_t>(r)][static_cast<size_t>(c)];
}

int DynamicBitrateController::getFps(int mux, int quality) const {
  const int r = row_of(mux);
  const int c = chooseQualityColumn(quality);
  if (r < 0 || c < 0) return -1;
  return m_fps[static_cast<size_t>(r)][static_cast<size_t>(c)];
}

bool DynamicBitrateController::hasConfigForMux(int mux) const { return row_of(mux) >= 0; }

void DynamicBitrateController::printConfig() const {
  std::printf("DynamicBitrateController: mux=%d qual=%d loaded=%d\n", m_mux_count, m_quality_count, m_loaded ? 1 : 0);
  std::printf("mux ");
  for (int t : m_thresholds) std::printf("| Q<=%d ", t);
  std::printf("\n");
  for (int r = 0; r < m_mux_count; ++r) {
    std::printf("%3d ", m_mux_ids[static_cast<size_t>(r)]);
    for (int c = 0; c < m_quality_count; ++c) {
      std::printf("| %dfps %d ", m_fps[static_cast<size_t>(r)][static_cast<size_t>(c)],
                  m_bitrates[static_cast<size_t>(r)][static_cast<size_t>(c)]);
    }
    std::printf("\n");
  }
}

}  // namespace merid_video
