// Network interface utilities of the board program: interface numbering,
// validity rules and defaults for addresses received over the control
// protocol, the per-interface MAC address and its file, applying one
// interface's configuration, the access daemons, small probes and the two
// text-capture helpers.
//
// Interface index everywhere: 0 eth0, 1 usb0, 2 wwan0, 3 eth1.
// Addresses as numbers are host order (first dotted octet in the top byte).
//
// Every command goes through the command runner as an argument vector. Text
// from the configuration that reaches a command or a generated file is parsed
// strictly first (parse_ipv4_strict, is_strict_mac).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- interface names -------------------------------------------------------
// "eth0", "usb0", "wwan0", "eth1" for 0..3; nullptr otherwise.
const char* net_interface_name(int index);

// ---- validity rules and defaults (control-protocol checks) -----------------
bool is_valid_ip_i(uint32_t addr);
// Parsed like inet_addr (an empty text is 0); the reply checks of the control
// protocol. Not a safe filter for commands: use parse_ipv4_strict.
bool is_valid_ip(const char* text);
bool is_valid_mask_i(uint32_t mask);
bool is_valid_mask(const char* text);
// 17 characters with ':' at 2, 5, 8, 11, 14, not all zero (other characters unchecked).
bool is_valid_mac(const char* text);
bool is_valid_mac_i(uint32_t value);
bool is_valid_net_interface(int index);
bool is_valid_net_mode(int mode);
bool is_valid_net_type(int type);

const char* get_default_ip(int index);
const char* get_default_gw(int index);
const char* get_default_mask(int index);
uint32_t get_default_ip_i(int index);
uint32_t get_default_gw_i(int index);
uint32_t get_default_mask_i(int index);

// ---- strict forms (for commands and generated files) -----------------------
// Exactly four decimal octets 0..255 of one to three digits, nothing else.
bool parse_ipv4_strict(const char* text, uint32_t* addr);
// "%d.%d.%d.%d" of a host-order address into out (16 bytes).
char* ipv4_to_text(uint32_t addr, char* out);
// Six two-digit hexadecimal bytes separated by ':', nothing else.
bool is_strict_mac(const char* text);

// ---- MAC addresses ----------------------------------------------------------
// Bit N set once interface N's MAC was loaded from its file or made.
extern uint32_t is_valid_mac_addr;

// A locally assigned unicast address made from the monotonic clock (µs).
void new_mac_address(unsigned char out[6]);
// The same from a given clock value.
void mac_from_clock(uint64_t clock_us, unsigned char out[6]);
char* mac2str(const unsigned char mac[6], char* text);
void str2mac(const char* text, unsigned char mac[6]);
// The interface's MAC text from the store the supervisor shares
// ("/management/mac_addr<N+1>.cfg"; an older "/mac_addr<N+1>.cfg" is adopted,
// otherwise an address is made once); "" for an index outside 0..4. Valid
// while the configuration lives.
const char* mac_get(int index);
// Writes a valid MAC text to the interface's store file (record and loaded bit untouched).
void mac_update(const char* text, int index);

// ---- interface configuration -------------------------------------------------
// The DHCP server configuration template (subnet, mask, range start, range
// end, broadcast, router, interface name).
extern const char* const dhcpd_file_txt;

// Applies record N (0, 1 or 3) to its interface: 0, or -1 for another index
// or without the configuration holder.
int update_network_interface(int index);
// Writes "/etc/dhcp/dhcpd_<name>.conf" for interface N and (re)starts dhcpd.
int run_dhcpd(int index);
// Bits 1 telnetd, 2 ftpd, 4 sshd, 8 samba: set starts, clear stops. Always 0.
int enable_access_board_servers(int bits);

// ---- text capture ------------------------------------------------------------
// Runs a fixed shell text (no outside values) and puts its standard output
// into out (cleared first, NUL-terminated, one final newline removed).
// -1 when it cannot be started or the output does not fit in size bytes.
int set_system_cmd(const char* command, char* out, int size);
// The same for an argument vector (no shell).
int set_system_cmd(const std::vector<std::string>& argv, char* out, int size);
// The same for the content of a file (path used as given); -1 also when empty.
int set_info_cmd(const char* path, char* out, int size);

// ---- probes ----------------------------------------------------------------
// Default route on that interface in /proc/net/route.
bool is_default_gw(const char* name);
// Decimal counters of /sys/class/net/<name>/statistics (unit paths).
bool read_tx_bytes(const char* name, unsigned long long& value);
bool read_rx_bytes(const char* name, unsigned long long& value);
bool isEthernetCableConnected(const char* name);
bool interface_exists(const char* name);
// "/proc/cmdline" (unit path) mentions nfs.
bool is_nfs();
// Runs argv[0] (searched on PATH) with argv; true when it exited with status 0.
bool run_cmd(const std::vector<std::string>& argv);
// First process whose first argument is name and whose command line (first
// 512 bytes, arguments joined by blanks) holds every word; -1 when none.
int proc_find(const char* name, const char* const* words, int count);
int setup_web();
void term_web();
void term_network();
