// Audio codec codes between the configuration (codec 1..5) and the control
// protocol (wire code 0..3).
#pragma once

// Configuration codec -> wire code: value - 1 for 1..5, otherwise 4.
int acodec2enum(int value);
// Wire code -> configuration codec: value + 1 for 0..3, otherwise 7.
int enum2acodec(int value);
