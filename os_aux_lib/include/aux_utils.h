// Checksums, the settings scrambler, process, mount and string helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

extern const uint8_t crc8_table[256];
extern const uint16_t crc16_table[256];
extern const uint32_t crc32_tab[256];

uint8_t crc8(const void* data, size_t len, uint8_t start);
uint32_t crc16(uint32_t start, const void* data, size_t len);
uint32_t crc32(uint32_t prev, const void* data, size_t len);

// Settings scrambler: XOR position i with the low 8 bits of (i + SCRAMBLE_K).
// The offset is part of the stored format of every configuration file that
// holds scrambled passwords; it never changes. Reversible as long as no byte
// becomes zero; encrypt_string refuses such a text (returns -1 and leaves it
// unchanged) instead of cutting it short, and returns 0 otherwise.
// decrypt_string is the same operation with the same refusal.
constexpr uint8_t SCRAMBLE_K = 0x5A;
int encrypt_string(char* text);
int decrypt_string(char* text);
// True when the text can be scrambled without a byte becoming zero.
bool can_scramble_string(const char* text);

// n random characters of [a-zA-Z0-9] from the kernel's strong random source,
// then a NUL (buf holds n + 1 bytes). Position 3 is a lower-case letter,
// 6 an upper-case letter, 9 a digit (where n reaches them).
char* rand_string(char* buf, int n);

// Paths below are used as given: callers map unit paths with unit_path().

int is_path_exist(const char* path);
int is_path_exist(const std::string& path);
int is_mounted(const char* path);
int is_mounted(const std::string& path);

// Runs a fixed shell command (no outside values), echoing "%d =  [%s]".
int system_cmd(const char* cmd);
int system_cmd(const std::string& cmd);
// The same without echoing the command text (for commands that carry secrets).
int system_cmd_quiet(const char* cmd);

// --- whole-file read ---
// What is left of the open file `fd`, up to its end, into `out`. A read error
// (EISDIR for a directory, ESRCH for a /proc entry whose process has ended,
// EIO ...) is a failed read, never an exception: false, `out` emptied and
// `*err` (when given) set to the errno for the log. Does not close fd.
bool read_whole_fd(int fd, std::string& out, int* err = nullptr);
// The whole file at `path` in the same way; a file that cannot be opened is
// a failed read too, with open(2)'s errno (ENOENT when it is missing).
bool read_whole_file(const std::string& path, std::string& out, int* err = nullptr);
// --- end whole-file read ---

// The pid of the first process whose first argument is `name`, or -1; a
// process that ends during the walk is skipped.
int proc_find(const char* name);

struct process_info_t {
  int pid;
  std::string cmdline;  // arguments, each ended by a zero byte
};
std::list<process_info_t> get_process_args(const std::string& path);

// Mounts with "-o sync" through the command runner; creates dir when missing.
int mount(const char* device, const char* dir);
// Unmounts through the command runner, then removes dir only when it is an
// empty directory that is no longer a mount point. Returns 0.
int unmount(const char* dir);

struct packet_dbg_t {
  uint32_t state;
  uint32_t counter;
  uint32_t last_data_ms;
  uint32_t last_report_ms;
};
void packet_dbg(packet_dbg_t* st, int has_data, const char* name, int channel);

void replace_strstr(std::string& s, const std::string& pattern, const std::string& replacement);
// Fixed shell text, its standard output captured through the command runner.
// Throws std::runtime_error("popen() failed!") when it cannot be started.
std::string exec_cmd(const char* cmd);
std::vector<std::string> split(const std::string& text, char sep);
std::vector<std::string> split(const std::string& text, const std::string& sep);

// --- hexadecimal command text ---
// Hexadecimal text with optional blanks ("81 01 04 00 02 ff") into bytes, two
// digits a byte, first digit the high nibble. False (bytes untouched) when the
// text is empty, holds another character or an odd number of digits; blanks
// alone give no bytes.
bool hex_text_to_bytes(const std::string& text, std::string& bytes);
// --- end hexadecimal command text ---
