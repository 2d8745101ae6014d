// The operating-time counter of the Tavin personality: adds 60 to the total
// in "/management/tavin_mtbs_sec.txt" for every whole minute the personality
// runs (decimal text and a zero byte at offset 0, synced).
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

namespace tavin {

constexpr const char* kOperatingTimeFile = "/management/tavin_mtbs_sec.txt";
constexpr uint32_t kCounterPeriodMs = 60000;
constexpr int kCounterStepMs = 50;  // how often the sleep looks at the stop flag

class operating_counter {
 public:
  operating_counter() = default;
  ~operating_counter() { stop(); }
  operating_counter(const operating_counter&) = delete;
  operating_counter& operator=(const operating_counter&) = delete;

  // Starts the counter thread "Timer_task"; false when it runs already.
  bool start();
  // Ends the counter without counting the partial minute; returns once the
  // thread ended (at most about one step).
  void stop();

 private:
  void run();
  std::atomic<int32_t> active_{0};
  uint32_t period_start_ = 0;  // tavin clock at the start of the running minute
  std::thread thread_;
};

}  // namespace tavin
