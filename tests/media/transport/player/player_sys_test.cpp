// The player record's status words: the file player writes a report of
// seven words while the board's thread reads them with Get 24.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "player/player.h"

namespace {

// Report k: every word follows from k, so an answer that mixes two reports
// shows in its words disagreeing with one another.
void report(player_sys_t* rec, int k) {
  player_set_status(rec, 1 + k % 4, k, k & 1, k % 7, k, (k >> 1) & 1, 0);
}

bool one_report(const player_status_t& s) {
  const int k = s.position;
  return s.total == k && s.state == 1 + k % 4 && s.direction == (k & 1) && s.speed == k % 7 &&
         s.live == ((k >> 1) & 1) && s.one == 1;
}

// A reader between the words of a report (the writer preempted there on a
// loaded machine) saw e.g. the first report's "playing" with the position
// the record had before it, and a backward play seemed to start at second 0.
TEST(PlayerStatus, EachAnswerComesFromOneReport) {
  player_sys_t* rec = player_sys_new();
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(init_player_sys(rec), 0);
  report(rec, 0);
  // Two writers and two readers for 300 ms: long enough for a reader to meet
  // a writer mid-report many times, on a loaded machine too.
  std::atomic<bool> run{true};
  std::atomic<int> writing{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      report(rec, 1 + w);
      writing.fetch_add(1);
      for (int k = 1 + w; run.load(std::memory_order_relaxed); k = k % 1000000 + 1) report(rec, k);
    });
  while (writing.load() < 2) std::this_thread::yield();
  std::atomic<int> mixed{0};
  std::mutex first_mutex;
  std::string first;
  auto read = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end && mixed.load() < 10) {
      for (int i = 0; i < 1000; ++i) {
        player_status_t s{};
        player_get_status(rec, &s);
        if (one_report(s)) continue;
        if (mixed.fetch_add(1) == 0) {
          std::ostringstream o;
          o << "state " << s.state << " position " << s.position << " direction " << s.direction << " speed "
            << s.speed << " total " << s.total << " live " << s.live;
          std::lock_guard<std::mutex> g(first_mutex);
          first = o.str();
        }
      }
    }
  };
  std::thread second_reader(read);
  read();
  second_reader.join();
  run = false;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(mixed.load(), 0) << "answers mixing two reports, the first: " << first;
  player_sys_free(rec);
  EXPECT_EQ(rec, nullptr);
}

}  // namespace
