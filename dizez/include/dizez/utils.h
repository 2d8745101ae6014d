// Small helpers of the supervisor: process search, text files and command
// output, mount test, boot source, application id, default addresses and the
// strict IPv4 text rules used before an address reaches a command or a file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace dz {

// Application ids, index = id (the board program's table).
constexpr int APP_ID_COUNT = 11;
extern const char* const AppNames[APP_ID_COUNT + 1];
enum : int { APP_ID_QUAD_DVR = 1, APP_ID_PYRRIN = 6, APP_ID_KOLVET = 8 };
inline bool is_merid_app(int id) { return id == APP_ID_PYRRIN || id == APP_ID_KOLVET; }

// Interfaces of the supervisor: 0 eth0, 1 usb0, 2 wlan0, 3 eth1, 4 spare.
constexpr int NET_IF_COUNT = 5;

// "/management/APP_RUN" read at every call: 0..10, 0 when missing or unknown.
int get_app_id();
// 192.168.N.30 / 192.168.N.1; numbers above 4 give the first entry.
const char* get_default_ip(int index);
const char* get_default_gw(int index);

// Process id of the first process whose first command-line word (up to the
// first NUL or blank) equals `name`, or -1. Reads the real /proc.
int proc_find(const std::string& name);
// Whether any process's first command-line word equals `name`.
inline bool proc_running(const std::string& name) { return proc_find(name) >= 0; }

// Reads a text file into `out` (one trailing LF dropped); 0, or -1 when it
// cannot be opened, is empty or holds `size` bytes or more.
int set_info_cmd(const std::string& path, std::string& out, size_t size);
// Runs an argument vector through the command runner and captures its
// standard output (one trailing LF dropped). Returns the exit status, -1
// when it could not be started or the output reached `size` bytes.
int set_system_cmd(const std::vector<std::string>& argv, std::string& out, size_t size);

// Non-zero when `path` (already a unit path) is a mount point.
int is_mounted(const std::string& path);
// True when some mount point lies strictly below `path` (a unit path).
bool has_mount_below(const std::string& path);
// 0 mmcblk2p1, 1 mmcblk2p2, 2 nfs, 3 other, -1 unreadable ("/proc/cmdline" unit path).
int get_boot_source();
// 1 when "/proc/cmdline" (unit path) names nfs.
int is_nfs();

// Strict dotted IPv4 text (four decimal octets, nothing else) -> host order.
bool parse_ipv4(const std::string& text, uint32_t* addr);
// Host-order address -> dotted text.
std::string ipv4_text(uint32_t addr);
// Strictly parsed and printed back, or "" when the text is not an address.
std::string clean_ipv4(const std::string& text);
// The board's address rule: first octet not 0, no octet 255, last octet not 0,
// outside 224.0.0.0/4. Host order.
bool is_valid_ip_i(uint32_t addr);
bool is_valid_ip(const std::string& text);
// At least 255.255.0.0 and not all ones.
bool is_valid_mask_i(uint32_t mask);

// Console print threshold (initially 1) and the print itself.
extern int m_print_level;
int my_print(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Software update in progress (set by the update, read by the program watch).
int get_update_state();
void set_update_state(int busy);

// The one lock over the texts of the interface records and the MAC cache,
// shared by the control servers, the guard task and the network set-up.
std::mutex& records_mutex();

// Names the calling thread (at most 15 characters are kept).
void name_this_thread(const char* name);

}  // namespace dz
