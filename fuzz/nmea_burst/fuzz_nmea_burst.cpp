// A burst as a GPS receiver sends it: any bytes. The parser must not throw,
// the fix flag is 0 or 1, a record without a fix is all zero, and the date
// and time fields stay in the ranges two decimal digits allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string burst(reinterpret_cast<const char*>(data), size);
  GPSData d{};
  try {
    gps_parseNMEA(burst, d);
  } catch (...) {
    std::abort();
  }
  if (d.fix > 1) std::abort();
  if (d.fix == 0) {
    if (d.latitude != 0.0 || d.longitude != 0.0 || d.year != 0 || d.satellites_in_view != 0) std::abort();
  }
  if (d.hour < 0 || d.hour > 99 || d.minute < 0 || d.minute > 99 || d.second < 0 || d.second > 99) std::abort();
  if (d.year != 0 && (d.year < 100 || d.year > 199)) std::abort();
  if (d.month < -1 || d.month > 98) std::abort();
  return 0;
}
