// The Merid editions' name for the unit clock (unit_clock.h): the monotonic
// millisecond clock, the wall clock and a sleep that a stop ends at once,
// shared by every Merid thread that counts time. Tests install their own clock
// to run hours of unit time in a moment; the Wi-Fi manager, which the board
// core's console also uses, reads the same clock through unit_clock.h.
#pragma once

#include "unit_clock.h"

using MeridWaker = UnitWaker;
using merid_clock_t = unit_clock_t;

// The real duration of a timed wait of ms on the clock in use.
inline int merid_real_wait_ms(int ms) { return unit_real_wait_ms(ms); }
// The clock in use (the system's unless a test installed another).
inline const merid_clock_t& merid_clock() { return unit_clock(); }
// Installs a clock (null restores the system's).
inline void merid_set_clock(const merid_clock_t* clock) { unit_set_clock(clock); }
