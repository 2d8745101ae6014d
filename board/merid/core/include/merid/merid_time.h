// Time helper shared by the microcontroller link and the event code.
#pragma once

#include <ctime>

// Seconds since the epoch of a local time; month from 1, year from 2000.
time_t convertTimeToSeconds(int hour, int minute, int second, int day, int month, int year);
