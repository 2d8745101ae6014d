// Bounded waiting for a condition in tests: poll instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace unit_test {

// Calls `pred` every `step_ms` until it returns true or `timeout_ms` passed;
// returns the last result.
template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 10000, int step_ms = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
}

// --- tests under load ---
// The bound for a peer program a test starts (ffmpeg as a reader, ...) to be
// up, e.g. listening on its port. Its start alone takes seconds on a loaded
// machine (ffmpeg -version: 3.5 s at a load of 30 on 8 cores); the wait ends
// as soon as the peer is up, so the bound only costs time when it never is.
constexpr int kPeerStartMs = 60000;
// --- end tests under load ---

}  // namespace unit_test
