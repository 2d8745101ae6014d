// Shared pieces of the storage library (not part of its interface).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace storage_detail {

// Serialises mounting and mount-table reading (plain, not recursive).
extern std::mutex dev_mutex;

// Sleeps ms (divided by the timing seam); returns early, false, once *run is 0.
bool wait_ms(unsigned ms, const std::atomic<int>* run = nullptr);
// Wakes every wait_ms so that stopping threads see their flag at once.
void wake_all();

// Runs a command (argument vector) through the command runner; output discarded.
int run(const std::vector<std::string>& argv);
// The same with its standard output captured.
int run_capture(const std::vector<std::string>& argv, std::string& out);

// Real path of a unit path.
std::string real(const std::string& unit);

// Names the calling thread (at most 15 characters).
void name_thread(const char* name);

}  // namespace storage_detail
