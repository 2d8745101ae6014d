// Thermal camera core behind a USB serial adapter. Each setting is one short
// frame; the core answers six bytes. One worker runs the exchanges in order
// (open, write, wait for the answer, close); a caller waits for its result at
// most THERMAL_CALLER_WAIT_MS and otherwise gets -1 while the worker finishes
// and logs the outcome.
#pragma once

#include <string>
#include <vector>

namespace thermal {
constexpr const char* DEVICE = "/dev/ttyUSB0";
constexpr int SPEED = 921600;
constexpr unsigned char HEADER = 0x01;
constexpr unsigned char CMD_NUC = 0x27;
constexpr unsigned char CMD_BLACK_HOT = 0x28;
constexpr unsigned char CMD_WHITE_HOT = 0x29;
constexpr unsigned char CMD_ICE_HF_THRESHOLD = 0x1F;
constexpr unsigned char CMD_MANUAL_GAIN = 0x32;
constexpr unsigned char CMD_MANUAL_LEVEL = 0x33;
constexpr unsigned char CMD_GAIN_BIAS = 0x82;
constexpr int ANSWER_SIZE = 6;
constexpr int ANSWER_POLLS = 100000;  // 1 ms readability waits
constexpr int CALLER_WAIT_MS = 2000;
constexpr int QUEUE_CAP = 8;
}  // namespace thermal

// The frame of a command: with_arg adds the 16-bit big-endian argument.
std::vector<unsigned char> lightpath_frame(unsigned char code, bool with_arg, int value);

// Runs one exchange through the worker. 0 when the core answered six bytes.
int lightpath_set_resp(const unsigned char* frame, int length, unsigned char* answer);

int lightpath_nuc(int value);
int lightpath_black_hot_polarity();
int lightpath_white_hot_polarity();
int lightpath_ice_mode_high_freq_threshold(int value);
int lightpath_manual_gain(int value);
int lightpath_manual_level(int value);
int lightpath_gain_bias(int value);

// Ends the worker: a running wait ends, the port is closed, queued exchanges
// fail. The next command starts a new worker.
void lightpath_stop();
