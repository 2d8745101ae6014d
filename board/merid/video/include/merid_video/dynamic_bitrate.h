// The cellular bit-rate table ("/cell_bitrate.txt"): for each listed mux a row
// of (frame rate, bit rate) pairs, one per reception-quality column. The
// table is read once and only looked up afterwards, so readers need no lock.
#pragma once

#include <string>
#include <vector>

namespace merid_video {

class DynamicBitrateController {
 public:
  DynamicBitrateController() = default;
  ~DynamicBitrateController() { clear(); }
  DynamicBitrateController(const DynamicBitrateController&) = delete;
  DynamicBitrateController& operator=(const DynamicBitrateController&) = delete;

  // Clears, then loads the file (messages on standard output). True when loaded.
  bool loadFromFile(const std::string& path);
  // The column of a quality: the first whose threshold is >= quality (a
  // negative quality counts as 0), the last when all are smaller; -1 when
  // nothing is loaded.
  int chooseQualityColumn(int quality) const;
  // The values of the first row of `mux` in the quality's column; -1 when
  // nothing is loaded or no row has the mux.
  int getBitrate(int mux, int quality) const;
  int getFps(int mux, int quality) const;
  bool hasConfigForMux(int mux) const;
  void clear();
  void printConfig() const;

  int muxCount() const { return m_mux_count; }
  int qualityCount() const { return m_quality_count; }
  bool loaded() const { return m_loaded; }

  // Text helpers of the loader.
  static std::string trim(const std::string& s);
  static bool parseIntSafe(const std::string& s, int& out);
  static bool startsWithWord(const std::string& line, const char* word);

 private:
  int row_of(int mux) const;

  int m_mux_count = 0;
  int m_quality_count = 0;
  std::vector<int> m_thresholds;            // quality upper bounds, file order
  std::vector<std::vector<int>> m_bitrates;  // [row][column]
  std::vector<std::vector<int>> m_fps;       // [row][column]
  std::vector<int> m_mux_ids;               // mux of each row, file order
  bool m_loaded = false;
};

}  // namespace merid_video
