// Small board utilities: boot-loader switching, the older uqmi cellular path,
// VISCA text conversion, audio codec maps, file look-up, the web-server
// password switch, the board serial number and frame-buffer helpers.
//
// Every outside command goes through the command runner as an argument
// vector; every unit path goes through the root prefix.
#pragma once

#include <linux/fb.h>

#include <cstdint>
#include <string>
#include <vector>

// ---- boot loader --------------------------------------------------------------
// Mode 0 burns the normal image, 1 the low-power one (saving the current boot
// loader as the normal image first when that is missing), anything else only
// reboots. Does not return when the board reboots; otherwise the failing dd's
// exit status.
int burn_uboot(int mode);
// The reboot burn_uboot ends with (OS_Reboot); tests put their own here.
extern void (*burn_uboot_reboot)();

// ---- cellular (uqmi) --------------------------------------------------------
// Starts or stops the connection task after the cell_network settings. 0.
int set_cellular_network();
// Applies the address, netmask and gateway the modem n reports to wwan<n>.
void set_sellular_interface(int n);
// Quality marks 0..3 of modem 0's signal report. 0.
int get_cellular_net_status(int* status, int* strength, int* ecio_mark);
// The marks of one value each (the tables of get_cellular_net_status).
int cellular_strength_mark(int rssi);
int cellular_ecio_mark(int ecio);
// The parsers behind them, on a report's text: the first five values after
// the address key of the current-settings report (address, two name servers,
// gateway, mask; fewer when the report is short), and the marks of a signal
// report (status 1 when it holds "rssi").
std::vector<std::string> cellular_settings_values(const std::string& report);
void cellular_signal_marks(const std::string& report, int* status, int* strength, int* ecio_mark);
// Whether the connection task runs.
bool cellular_task_running();

// ---- conversions and look-ups -------------------------------------------------
// Hexadecimal text to VISCA bytes; empty when the text is not acceptable.
std::vector<uint8_t> hex2visca(const std::string& text);
bool is_hex_string_local(const std::string& text);
// The audio codec maps (acodec2enum, enum2acodec) are the board services'.
#include "audio_codec_codes.h"
// First unit path that the glob pattern (a unit path) matches, in glob order.
bool find_file_part_name(const std::string& pattern, std::string& path);

// ---- board odds and ends ------------------------------------------------------
// Switches lighttpd between the configuration with and without password
// protection that come with the root file system. 0.
int create_web_pass(int app);
// CRC-32 of the eth0 MAC text in lower-case hexadecimal. 0.
int get_serial_num(std::string& text);
// Variable screen information of "/dev/fb<n>": 0, the query's result, or -1
// when the device cannot be opened.
int get_fb_var(int n, fb_var_screeninfo* info);
// Fills the visible area of "/dev/fb<n>" with zero bytes.
void clear_fb(int n);
