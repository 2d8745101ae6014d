/*
 * Turns a burst of NMEA text into one GPSData record. The burst is cut into lines, each sentence
 * is split at commas and its fields are merged into the record, while the last time and date texts
 * are carried along and converted at the end. Sentences that show a usable fix refresh a
 * process-wide timestamp. That timestamp lets the fix survive for a hold time when later bursts
 * bring nothing usable; after that the record is reset.
 */
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "devices/nmea.h"
#include "oslite.h"

namespace {

std::atomic<uint32_t> g_last_usable_ms{0};
std::atomic<bool> g_had_usable{false};

// Whether a usable sentence came within the hold time.
bool within_hold(uint32_t now) {
  // Adding one makes an age of exactly HOLD_MS still count. The unsigned subtraction stays right
  // when the clock wraps: from 0xFFFFFFF0 to 0x10 the age is 32.
  return g_had_usable && now - g_last_usable_ms.load() < static_cast<uint32_t>(nmea::HOLD_MS + 1);
}

// A numeric field: the checksum behind '*' is not part of the number. Empty
// fields read as 0; anything else must convert whole.
bool to_double(const std::string& field, double& out) {
  std::string t = field.substr(0, field.find('*'));
  if (t.empty()) {
    out = 0.0;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The text "12.5*3A" gives 12.5, while "12.5x" fails at the end pointer. The finite check is
  // needed because strtod also accepts words such as "nan" and "inf". On failure out is left
  // alone.
  if (errno != 0 || end != t.c_str() + t.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool to_int(const std::string& field, int& out) {
  std::string t = field.substr(0, field.find('*'));
  if (t.empty()) {
    out = 0;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 10);
  // The explicit range check matters where long is wider than int; there strtol itself would
  // accept 3000000000.
  if (errno != 0 || end != t.c_str() + t.size() || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// Reads s[at] and s[at + 1] without a length check, so the caller must make sure both exist.
bool two_digits(const std::string& s, size_t at, int& out) {
  const char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

char hemisphere(const std::string& field) { return field.empty() ? '\0' : field[0]; }

bool present(const std::vector<std::string>& f, size_t i) { return i < f.size() && !f[i].empty(); }

// A time or date text that a sentence hands over must convert later.
bool valid_time_text(const std::string& t) {
  int a, b, c;
  return convertToTimeComponents(t, a, b, c);
}
bool valid_date_text(const std::string& t) {
  int a, b, c;
  return convertToDateComponents(t, a, b, c);
}

// Position fields shared by several sentences: lat, N/S, lon, E/W at `first`.
bool read_position(const std::vector<std::string>& f, size_t first, GPSData& d) {
  auto at = [&](size_t i) -> const std::string& {
    // The lambda returns a reference, so a missing field needs a string that outlives the call.
    static const std::string empty;
    return i < f.size() ? f[i] : empty;
  };
  double lat, lon;
  if (!to_double(at(first), lat) || !to_double(at(first + 2), lon)) return false;
  // Latitude and longitude keep the number format of the sentence; the hemisphere letter is stored
  // beside them instead of being turned into a sign. Nothing is written to d unless both numbers
  // convert.
  d.latitude = lat;
  d.north_south = hemisphere(at(first + 1));
  d.longitude = lon;
  d.east_west = hemisphere(at(first + 3));
  return true;
}

}  // namespace

uint32_t gps_last_usable_ms() { return g_last_usable_ms; }

// Empty fields in the middle are kept, so field numbers stay fixed, but a trailing separator adds
// none: "a,,b" gives three fields and "a,b," gives two. Callers must therefore allow for a missing
// last field.
std::vector<std::string> nmeaSplitSentence(const std::string& s, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    const size_t pos = s.find(separator, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

// Reads hhmmss and ignores what follows, so "123519.00" gives 12, 35 and 19. The outputs change
// only when all three pairs are digits.
bool convertToTimeComponents(const std::string& t, int& hour, int& minute, int& second) {
  int h, m, s;
  if (t.size() < 6 || !two_digits(t, 0, h) || !two_digits(t, 2, m) || !two_digits(t, 4, s)) return false;
  hour = h;
  minute = m;
  second = s;
  return true;
}

bool convertToDateComponents(const std::string& t, int& year, int& month, int& day) {
  int d, m, y;
  if (t.size() < 6 || !two_digits(t, 0, d) || !two_digits(t, 2, m) || !two_digits(t, 4, y)) return false;
  day = d;
  // Month counts from 0 and year from 1900, as in struct tm: "150325" becomes day 15, month 2,
  // year 125.
  month = m - 1;
  year = y + 100;
  return true;
}

// Merges one sentence into data. An unknown sentence, a missing fix or a field that does not
// convert leaves data, time and date as they were, with usable at 0.
void gps_parseNMEASentence(const std::string& line, GPSData& data, int& usable, std::string& time,
                           std::string& date) {
  usable = 0;
  const std::vector<std::string> f = nmeaSplitSentence(line, ',');
  if (f.empty()) return;
  auto at = [&](size_t i) -> std::string { return i < f.size() ? f[i] : std::string(); };
  const std::string& id = f[0];
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (id == n) return true;
    return false;
  };

  GPSData d = data;  // committed only when every field converted
  std::string new_time = time, new_date = date;
  auto take_time = [&](const std::string& t) {
    // An empty time is no error; the earlier text is kept.
    if (t.empty()) return true;
    if (!valid_time_text(t)) return false;
    new_time = t;
    return true;
  };
  auto take_date = [&](const std::string& t) {
    if (t.empty()) return true;
    if (!valid_date_text(t)) return false;
    new_date = t;
    return true;
  };
  bool ok = true;
  int use = 0;

  if (is({"$GPGGA", "$GNGGA", "$GAGGA", "$GNGNS"})) {
    const std::string q = at(6);
    if (!(q == "1" || q == "2" || q == "A")) return;
    int sats = 0;
    double alt = 0;
    ok = take_time(at(1)) && read_position(f, 2, d) && to_int(at(7), sats) && to_double(at(9), alt);
    // These values are stored even if a conversion failed, which does no harm because d is then
    // thrown away.
    d.satellites_in_use = sats;
    d.altitude = alt;
    use = 1;
  } else if (is({"$GPRMC", "$GNRMC", "$GARMC"})) {
    if (at(2) != "A") return;
    double speed = 0;
    ok = take_time(at(1)) && read_position(f, 3, d) && to_double(at(7), speed) && take_date(at(9));
    d.speed = speed;
    use = 1;
  } else if (is({"$GPGLL", "$GNGLL"})) {
    if (at(6) != "A") return;
    ok = read_position(f, 1, d) && take_time(at(5));
    use = 1;
  } else if (is({"$GPGSA", "$GNGSA"})) {
    if (!present(f, 2) || at(2) == "1") return;
    int count = 0;
    // Fields 3 to 14 are the twelve satellite slots; the filled ones are counted, and a sentence
    // with none adds nothing.
    for (size_t i = 3; i <= 14; ++i)
      if (present(f, i)) ++count;
    if (count == 0) return;
    d.satellites_in_use = count;
    use = 1;
  } else if (is({"$GPVTG", "$GAVTG", "$GNVTG"})) {
    // Usable when the speed in knots is there and the mode (NMEA 2.3) does
    // not say "not valid".
    if (!present(f, 5)) return;
    const std::string mode = at(9);
    if (!mode.empty() && mode[0] == 'N') return;
    double speed = 0;
    ok = to_double(at(5), speed);
    d.speed = speed;
    use = 1;
  } else if (is({"$GPGSV", "$GLGSV", "$PQGSV", "$GAGSV"})) {
    if (!present(f, 1) || !present(f, 2) || !present(f, 3)) return;
    int in_view = 0;
    ok = to_int(at(3), in_view);
    // The use flag stays 0 here: satellites in view are recorded, but they do not prove a fix or
    // extend the hold time.
    d.satellites_in_view = in_view;
  } else if (is({"$PQXFI"})) {
    if (!present(f, 1) || !present(f, 2) || !present(f, 4) || !present(f, 6)) return;
    double alt = 0;
    ok = take_time(at(1)) && read_position(f, 2, d) && to_double(at(6), alt);
    d.altitude = alt;
    if (ok) std::printf("%s.%d utcTime[%s]\n\r", __FUNCTION__, __LINE__, at(1).c_str());
  } else if (is({"$PQGSA", "$GAGSA"})) {
    // Usable with a 2D or 3D fix.
    const std::string fix = at(2);
    if (fix != "2" && fix != "3") return;
    use = 1;
  } else if (is({"$GAGNS"})) {
    for (size_t i : {1, 2, 3, 4, 5, 9, 11})
      if (!present(f, i)) return;
    int sats = 0;
    double alt = 0;
    ok = take_time(at(1)) && read_position(f, 2, d) && to_int(at(7), sats) && to_double(at(9), alt);
    if (ok) {
      d.satellites_in_use = sats;
      d.altitude = alt;
      std::printf("%s.%d activeSatellites(%d)\n\r", __FUNCTION__, __LINE__, sats);
      std::printf("%s.%d utcTime[%s]\n\r", __FUNCTION__, __LINE__, at(1).c_str());
    }
  } else {
    // "$GPDTM" (datum reference) and everything else add nothing.
    return;
  }
  if (!ok) return;
  data = d;
  time = new_time;
  date = new_date;
  usable = use;
}

static std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

int gps_parseNMEA(const std::string& burst, GPSData& data) {
  std::string time, date;
  int seen = 0;
  size_t start = 0;
  // With "<=" the scan also works when the last line has no newline: pos becomes the size, and
  // start then moves past it to end the loop.
  while (start <= burst.size()) {
    size_t pos = burst.find('\n', start);
    if (pos == std::string::npos) pos = burst.size();
    // Trimming removes the carriage return that NMEA lines end with, which would otherwise stick
    // to the last field.
    const std::string line = trim(burst.substr(start, pos - start));
    start = pos + 1;
    if (line.empty() || line[0] != '$' || line.find('*') == std::string::npos) continue;
    int usable = 0;
    gps_parseNMEASentence(line, data, usable, time, date);
    const uint32_t now = OS_GetKHClock();
    if (usable) {
      // The timestamp is stored before the flag, so a reader that sees the flag set also finds a
      // valid time.
      g_last_usable_ms = now;
      g_had_usable = true;
      seen = 1;
    } else if (within_hold(now)) {
      seen = 1;
    }
  }
  // A burst without sentences keeps a recent fix as well.
  if (!seen && within_hold(OS_GetKHClock())) seen = 1;
  if (seen) {
    // When no sentence brought a time or date, the values already in data stay.
    if (!time.empty()) convertToTimeComponents(time, data.hour, data.minute, data.second);
    if (!date.empty()) convertToDateComponents(date, data.year, data.month, data.day);
  } else {
    // With no fix and the hold time over, the whole record is cleared, including satellites in
    // view.
    data = GPSData{};
  }
  // The outcome is reported in data.fix; the return value is 0 in every case.
  data.fix = static_cast<uint8_t>(seen);
  return 0;
}
