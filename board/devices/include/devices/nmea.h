// NMEA 0183 parsing into the last-fix record. Free functions; they never
// throw. A sentence with a field that should be a number and does not
// convert, or a time or date text shorter than six characters, is ignored
// whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The last GPS fix. Latitude and longitude stay in the NMEA form
// (ddmm.mmmm / dddmm.mmmm); year, month and day follow tm_year/tm_mon/tm_mday.
struct GPSData {
  double altitude;
  double latitude;
  char north_south;
  double longitude;
  char east_west;
  int32_t satellites_in_view;
  int32_t satellites_in_use;
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  uint8_t fix;
  double speed;
};

namespace nmea {
constexpr int HOLD_MS = 5000;  // a fix is kept this long without usable sentences
}

// Parses one burst (lines of sentences) into `data`. Returns 0.
int gps_parseNMEA(const std::string& burst, GPSData& data);
// Parses one sentence; usable = 1 when it counts as a fix. May replace the
// time and date texts.
void gps_parseNMEASentence(const std::string& line, GPSData& data, int& usable, std::string& time,
                           std::string& date);
std::vector<std::string> nmeaSplitSentence(const std::string& s, char separator);
// False (outputs unchanged) when the text is shorter than six characters or
// not digits where numbers are read.
bool convertToTimeComponents(const std::string& hhmmss, int& hour, int& minute, int& second);
bool convertToDateComponents(const std::string& ddmmyy, int& year, int& month, int& day);

// Monotonic milliseconds of the last usable sentence (process-wide).
uint32_t gps_last_usable_ms();
