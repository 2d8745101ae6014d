// Date, time and size functions of the Merid code: calendar fields to and
// from second counts (the Merid code treats local time as UTC), event interval
// and duration units, and the size of a file that is still being finished.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Seconds since the epoch of a local date and time; month 1..12, year counted
// from 2000 (24 is 2024). Out-of-range fields are normalised (minute 60 is the
// next hour).
time_t convertTimeToSeconds(int hour, int minute, int second, int day, int month, int year);

// Splits a second count as UTC; month 1..12, year modulo 100.
void convertSecondsToTime(int seconds, uint8_t& hour, uint8_t& minute, uint8_t& second, uint8_t& day,
                          uint8_t& month, uint8_t& year);

// The current time, split as UTC and put together with convertTimeToSeconds.
long get_current_time_sec();

// Interval units of a time event: 0 minutes, 1 hours, 2 days, 3 weeks, any
// other value seconds. Callers pass the low 8 bits of wider values.
uint32_t calculate_interval_in_sec(uint8_t units, uint8_t count);

// Duration units of an action: 0 seconds, 1 minutes, 2 hours, 3 days,
// 4 weeks, any other value milliseconds. 64 bits: 255 weeks fit.
uint64_t calculate_duration_ms(uint8_t units, uint8_t count);

// The size of the file at path; while it cannot be examined, tries again every
// 100 ms for 5000 ms of the Merid clock (merid/merid_clock.h), then 0.
long calcFileBytesSize(const std::string& path);
