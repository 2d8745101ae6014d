// The commands of the board program's test console and their registration.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "console/cli.h"
#include "vexa_control.h"

class qbrx_imp;

// The board core the commands drive (null: the board commands do nothing).
void console_bind_board(qbrx_imp* core);
// Registers the console's commands in their fixed order; the result of the
// last registration.
int RegisterDebug();
// Ends what the console started and still runs (the serial bridge test, the
// GPS receiver), for the program's shutdown.
void console_commands_stop();

// ---- Wi-Fi (wifistart, wifiscan, wifistatus) ----
// wifiscan waits for a scan list at most this long, asking once a second.
constexpr int WIFI_SCAN_BOUND_MS = 30000;
constexpr int WIFI_SCAN_STEP_MS = 1000;
// Tests: a shorter bound (0 or less restores WIFI_SCAN_BOUND_MS).
void console_set_wifi_scan_bound_ms(int ms);

// ---- the serial bridge test (bstart / bstop) ----
constexpr int BRIDGE_SPEED = 115200;
constexpr int BRIDGE_BUFFER = 1000;
constexpr int BRIDGE_FRAME_COUNT = 26;
constexpr int BRIDGE_FRAMES_BYTES = 486;
constexpr const char* BRIDGE_MODEM_PORT = "/dev/ttyUSB";  // + 2
constexpr const char* BRIDGE_USB_PORT = "/dev/ttyGS";     // + 0
// The canned frames, one after the other (BRIDGE_FRAMES_BYTES bytes).
const unsigned char* bridge_canned_frames(int* count_bytes);
// Threads of the bridge test still running (supervisor and copy loops).
int bridge_threads_running();
long cli_sierra_start(parse* p, char* result_name);
long cli_sierra_stop(parse* p, char* result_name);

// ---- loginweb ----
constexpr const char* LOGINWEB_FILE = "/etc/lighttpd/passwd_temp";
constexpr const char* LOGINWEB_REALM = "merid";
constexpr int LOGINWEB_TEXT = 20;  // each argument: at most 19 characters
// The status of one password change (0, or -1 to -8); the file through unit_path.
int login_web_change(const char* old_user, const char* old_password, const char* user, const char* password,
                     const char* re_password);
long cli_login_web(parse* p, char* result_name);

// The snapshot name jpeg passes to the board core: none (null) for a typed
// name shorter than 6 characters, else the typed name.
const char* cli_jpeg_name(const std::string& typed);

// ---- handlers that are built but not registered ----
long cli_uart(parse* p, char* result_name);
long cli_set_snr(parse* p, char* result_name);
long cli_enc_fast(parse* p, char* result_name);
long cli_init_tcp_client(parse* p, char* result_name);
long cli_term_tcp_client(parse* p, char* result_name);
long cli_tcp_send(parse* p, char* result_name);
// The fast-encoding change of cli_enc_fast's four numbers (-1: not given).
enc_fast_params_t cli_enc_fast_params(int bitrate, int frame_rate, int width, int height);
// One password-file line "user:merid:md5hex\n" for the user and password.
std::string loginWithPass(const char* user, const char* password);
// "HH:MM:SS DD/MM/YYYY" in local time, or "Invalid time".
std::string convertTimeFromEpochToString(time_t seconds);
