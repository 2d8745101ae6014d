// The MAC address store shared by the supervisor and the board program:
// one file per interface, "/management/mac_addr<N+1>.cfg", holding the
// 17-character text and one NUL. Both programs link this library, so they
// read, adopt and create the same files the same way.
#pragma once

#include <cstdint>
#include <string>

namespace mac_store {

constexpr int MAC_TEXT_LEN = 17;
constexpr int MAC_IF_COUNT = 5;

// Six hexadecimal pairs separated by colons, exactly 17 characters, not all zero.
bool text_is_valid(const std::string& text);
// "%02x:%02x:%02x:%02x:%02x:%02x"
std::string format(const uint8_t mac[6]);
// A new unicast address of local scope derived from the microsecond clock.
void new_mac_address(uint8_t out[6]);
// Unit path of the store file of an interface (0..4).
std::string file_path(int index);
// Unit path of the older per-interface file at the root ("/mac_addr<N+1>.cfg").
std::string old_file_path(int index);

// The stored text of an interface. When the file is missing or invalid, a
// valid old root file is adopted, otherwise a new address is made; either is
// written to the store (temporary name, sync, rename). Runs under a file lock
// shared by all processes, so two programs starting at once agree.
// Returns 0 with `out` set; -1 when the file cannot be written (`out` then
// holds the address that was made, for a caller that keeps it for the run);
// -2 for a bad index.
int read_or_create(int index, std::string& out);
// Replaces the stored text of an interface (valid texts only): 0 or -1.
int store(int index, const std::string& text);

}  // namespace mac_store
