// The supervisor's MAC cache over the shared store (mac_store.h).
#pragma once

#include <string>

namespace dz {

// The stored MAC text of interface 0..4, made and stored when missing;
// "" when the store file cannot be written (the interface is then skipped).
std::string mac_get(int index);
// Stores a new MAC text (valid texts only) and applies it to eth0, usb0 or eth1.
void mac_update(const std::string& text, int index);
// Forgets the cache (tests; a process normally keeps it for its life).
void mac_cache_reset();

}  // namespace dz
