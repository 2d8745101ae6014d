// Byte ring buffer and the stream spacing monitor.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ringb.h"

namespace {

// Byte i is start + i modulo 256, so pattern(1000, 1) ends in 232. Neighbouring bytes differ,
// which makes a shifted copy visible.
std::vector<uint8_t> pattern(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(Ringb, WrapsAtTheEndOfTheArea) {
  ringb_t* rb = ringb_alloc(1024);
  ASSERT_NE(rb, nullptr);
  const auto a = pattern(1000, 1);
  const auto b = pattern(100, 7);
  std::vector<uint8_t> out(1000);

  ASSERT_EQ(ringb_put(rb, a.data(), 1000), 0);
  EXPECT_EQ(ringb_dsize(rb), 1000u);
  EXPECT_EQ(ringb_freespace(rb), 24u);
  // Emptying the ring does not rewind it: both indexes now stand at 1000, so the next put of 100
  // bytes has to split.
  ASSERT_EQ(ringb_get(rb, out.data(), 1000), 0);
  EXPECT_EQ(out, a);
  EXPECT_EQ(ringb_dsize(rb), 0u);

  ASSERT_EQ(ringb_put(rb, b.data(), 100), 0);
  EXPECT_EQ(ringb_dsize(rb), 100u);
  // Counts only what can be read without wrapping, 1024 - 1000 = 24, while ringb_dsize counts all
  // 100.
  EXPECT_EQ(ringb_cont_dsize(rb), 24u);
  EXPECT_EQ(ringb_freespace(rb), 924u);
  EXPECT_EQ(ringb_dstart(rb), 1000u);
  // 24 bytes at the end of the area, 76 at its start.
  auto* area = static_cast<uint8_t*>(ringb_addr(rb));
  EXPECT_EQ(std::memcmp(area + 1000, b.data(), 24), 0);
  EXPECT_EQ(std::memcmp(area, b.data() + 24, 76), 0);

  std::vector<uint8_t> back(100);
  ASSERT_EQ(ringb_get(rb, back.data(), 100), 0);
  EXPECT_EQ(back, b);
  // 1000 + 100 - 1024 = 76.
  EXPECT_EQ(ringb_dstart(rb), 76u);
  EXPECT_EQ(ringb_dsize(rb), 0u);
  ringb_free(rb);
  // ringb_free clears the caller's own pointer as well.
  EXPECT_EQ(rb, nullptr);
}

TEST(Ringb, IndexesAndCounts) {
  // put/get sequences from a fresh 64-byte ring, then the counts
  struct Case {
    const char* name;
    std::vector<std::pair<char, unsigned>> ops;  // 'p' put, 'g' get, 'r' return
    // Worked example, the return across the start: after 60 in and 60 out, 10 more each way bring
    // both indexes to 70 - 64 = 6. Returning 20 moves the read index to 6 - 20 + 64 = 50, so 20
    // bytes are readable, 14 of them before the end of the area, and 44 are free.
    unsigned dsize, freespace, cont, dstart;
  } cases[] = {
      {"empty", {}, 0, 64, 0, 0},
      {"half", {{'p', 32}}, 32, 32, 32, 0},
      {"write index at the very end", {{'p', 40}, {'g', 40}, {'p', 24}}, 24, 40, 24, 40},
      {"write at end then wrap", {{'p', 40}, {'g', 40}, {'p', 24}, {'p', 10}}, 34, 30, 24, 40},
      // the read index stops at the end: the 6 bytes at the start are contiguous
      {"read index at the very end", {{'p', 40}, {'g', 40}, {'p', 30}, {'g', 24}}, 6, 58, 6, 0},
      {"return within the area", {{'p', 40}, {'g', 30}, {'r', 10}}, 20, 44, 20, 20},
      {"return across the start", {{'p', 60}, {'g', 60}, {'p', 10}, {'g', 10}, {'r', 20}}, 20, 44, 14, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ringb_t* rb = ringb_alloc(64);
    std::vector<uint8_t> buf(64);
    // Only the indexes matter in this test, so the same buffer serves every operation and its
    // contents are not compared.
    for (auto [op, n] : c.ops) {
      if (op == 'p') ringb_put(rb, buf.data(), n);
      if (op == 'g') ringb_get(rb, buf.data(), n);
      if (op == 'r') {
        EXPECT_EQ(ringb_return(rb, n), 0);
      }
    }
    EXPECT_EQ(ringb_dsize(rb), c.dsize);
    EXPECT_EQ(ringb_freespace(rb), c.freespace);
    EXPECT_EQ(ringb_cont_dsize(rb), c.cont);
    EXPECT_EQ(ringb_dstart(rb), c.dstart);
    EXPECT_EQ(ringb_length(rb), 64u);
    ringb_free(rb);
  }
}

TEST(Ringb, ReturnedBytesAreReadAgain) {
  ringb_t* rb = ringb_alloc(16);
  const auto a = pattern(12, 1);
  const auto b = pattern(8, 50);
  std::vector<uint8_t> out(12);
  ringb_put(rb, a.data(), 12);
  ringb_get(rb, out.data(), 12);
  ringb_put(rb, b.data(), 8);  // wraps: 4 at the end, 4 at the start
  ringb_get(rb, out.data(), 6);
  // The read index is at 12 + 6 - 16 = 2 and goes back to 2 - 9 + 16 = 9. Positions 9 to 11 still
  // hold the last three bytes of the first put, because the second one wrote only 12 to 15 and 0
  // to 3. Returning bytes works only while nothing has been written over them.
  ringb_return(rb, 9);  // back over the wrap into the first put's tail
  std::vector<uint8_t> again(11);
  ringb_get(rb, again.data(), 11);
  // The three old bytes followed by all eight of the second put make the 11 that are read.
  std::vector<uint8_t> want(a.end() - 3, a.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(again, want);
  ringb_free(rb);
}

TEST(Ringb, CallerBufferIsUsedAndNotFreed) {
  std::vector<uint8_t> area(100, 0);
  ringb_t* rb = ringb_alloc(area.data(), 100);
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(ringb_addr(rb), area.data());
  EXPECT_EQ(ringb_length(rb), 100u);
  EXPECT_EQ(ringb_freespace(rb), 100u);
  const auto a = pattern(90, 3);
  ringb_put(rb, a.data(), 90);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), area.begin()));
  ringb_free(rb);  // the sanitizer reports a free of the vector's memory
  EXPECT_EQ(rb, nullptr);
  // Touches the vector after ringb_free, so a sanitizer build would also notice here if the area
  // had been released.
  area[0] = 1;
}

TEST(Ringb, OwnAreaHoldsSizesThatAreNotMultiplesOf16) {
  for (int size : {2, 15, 17, 1000, 1023}) {
    ringb_t* rb = ringb_alloc(size);
    ASSERT_NE(rb, nullptr);
    // The length is the size asked for, not one rounded up to the alignment checked next.
    EXPECT_EQ(ringb_length(rb), static_cast<unsigned>(size));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ringb_addr(rb)) % 16, 0u);
    // Fill all but one byte, ending at the very last byte of the area.
    const auto a = pattern(static_cast<size_t>(size - 1), 9);
    ringb_put(rb, a.data(), static_cast<unsigned>(size - 1));
    std::vector<uint8_t> out(a.size());
    ringb_get(rb, out.data(), static_cast<unsigned>(out.size()));
    EXPECT_EQ(out, a) << size;
    ringb_free(rb);
  }
}

TEST(Ringb, NullHandle) {
  ringb_t* none = nullptr;
  uint8_t byte = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ringb_put(none, &byte, 1), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(err.rfind("ringb_put.", 0), 0u) << err;
  EXPECT_NE(err.find(" not initialize\n\r"), std::string::npos) << err;
  // Freeing a null handle is allowed and leaves it null.
  ringb_free(none);
  EXPECT_EQ(none, nullptr);
}

// Exactly one thread puts and one gets, with no lock around the calls. 4 MiB pass through a
// 4096-byte ring, so the indexes go round 1024 times.
TEST(Ringb, OneProducerOneConsumerKeepTheStreamIntact) {
  constexpr unsigned kTotal = 4u << 20;
  ringb_t* rb = ringb_alloc(4096);
  // i * 131 alone repeats every 256 bytes, and a slip by a whole lap of 4096 would go unnoticed.
  // The i >> 9 term differs by 8 after one lap and exposes it.
  auto byte_at = [](unsigned i) { return static_cast<uint8_t>((i * 131u) ^ (i >> 9)); };
  std::thread producer([&] {
    uint8_t chunk[333];
    unsigned sent = 0;
    while (sent < kTotal) {
      // Sizes run from 1 to 333 so that the wraps fall at changing places in a chunk. The wait
      // below asks for more than n free bytes, so the ring is never filled completely.
      unsigned n = std::min<unsigned>(1 + sent % 333, kTotal - sent);
      while (ringb_freespace(rb) <= n) std::this_thread::yield();
      for (unsigned i = 0; i < n; ++i) chunk[i] = byte_at(sent + i);
      ringb_put(rb, chunk, n);
      sent += n;
    }
  });
  unsigned got = 0, bad = 0;
  uint8_t chunk[500];
  while (got < kTotal) {
    // Only this thread takes bytes out, so the amount can only grow before the get below, and a
    // get of at most avail is always covered.
    unsigned avail = ringb_dsize(rb);
    if (!avail) {
      std::this_thread::yield();
      continue;
    }
    unsigned n = std::min<unsigned>(avail, 1 + got % 500);
    ringb_get(rb, chunk, n);
    // Mismatches are counted and checked once at the end, which avoids an expectation for each of
    // four million bytes.
    for (unsigned i = 0; i < n; ++i) bad += chunk[i] != byte_at(got + i);
    got += n;
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(ringb_dsize(rb), 0u);
  ringb_free(rb);
}

// ---------------------------------------------------------------------------
// StreamMonitor. Lateness is made by moving the time of the last frame back,
// which is what a real gap between frames does.

struct Report {
  // One call of the notification callback, with its arguments in the callback's order; equality
  // compares every field.
  int mux_id;
  std::string name;
  int line, alarm, delta_ms, count_limit;
  bool operator==(const Report&) const = default;
};

// ctx is the vector given to set_notify, which must live as long as the monitor can report. The
// name is copied into a string.
void collect(void* ctx, int mux_id, const char* name, int line, int alarm, int delta_ms, int count_limit) {
  static_cast<std::vector<Report>*>(ctx)->push_back({mux_id, name, line, alarm, delta_ms, count_limit});
}

// last is in nanoseconds. The cast comes before the multiplication because an int would overflow
// from 2148 ms on.
void age(StreamMonitor& m, int ms) { m.last -= static_cast<int64_t>(ms) * 1000000; }

TEST(StreamMonitor, ReportsOnceLateAndOnceBackToNormal) {
  // Each step: milliseconds since the last frame, whether a frame came, and
  // the report that must follow (-1 none, 1 alarm, 0 back to normal).
  struct Case {
    const char* name;
    // The row without frames, traced: 60 + 60 = 120 ms exceeds 100, so the second, third and
    // fourth calls count as late and the fourth raises the alarm. The frame in the fifth step is
    // itself 120 ms late, so the alarm stays; the one after it is on time and clears it.
    std::vector<std::tuple<int, int, int>> steps;
  } cases[] = {
      {"alarm on the third late frame, then quiet, then back once",
       {{150, 1, -1}, {150, 1, -1}, {150, 1, 1}, {150, 1, -1}, {150, 1, -1}, {20, 1, 0}, {20, 1, -1}}},
      {"a normal frame resets the run of late ones",
       {{150, 1, -1}, {150, 1, -1}, {20, 1, -1}, {150, 1, -1}, {150, 1, -1}, {150, 1, 1}}},
      {"exactly delta is not late", {{100, 1, -1}, {100, 1, -1}, {100, 1, -1}, {100, 1, -1}}},
      {"calls without frames measure from the last frame",
       {{60, 0, -1}, {60, 0, -1}, {0, 0, -1}, {0, 0, 1}, {0, 1, -1}, {0, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamMonitor m(100, 3, 5, "feeder", 77);
    std::vector<Report> reports;
    m.set_notify(collect, &reports);
    int step = 0;
    for (auto [ms, frame, want] : c.steps) {
      SCOPED_TRACE("step " + std::to_string(step++));
      // Leaves only what this step reports, so a second report from the same update would be
      // caught by the size check.
      reports.clear();
      age(m, ms);
      m.update(frame);
      if (want < 0) {
        EXPECT_TRUE(reports.empty());
      } else {
        ASSERT_EQ(reports.size(), 1u);
        // The report carries the configured limits, 100 and 3, and not the measured gap or the
        // current count.
        EXPECT_EQ(reports[0], (Report{5, "feeder", 77, want, 100, 3}));
        EXPECT_EQ(m.alarm, want == 1);
      }
    }
  }
}

TEST(StreamMonitor, StartsClearAndKeepsTheOwner) {
  StreamMonitor m(40, 2, 3, "owner", 12);
  EXPECT_EQ(m.late_count, 0);
  EXPECT_FALSE(m.alarm);
  EXPECT_EQ(m.delta_ms, 40);
  EXPECT_EQ(m.count_limit, 2);
  EXPECT_EQ(m.mux_id, 3);
  EXPECT_STREQ(m.name, "owner");
  EXPECT_EQ(m.line, 12);
  // Just made: the first frame is on time.
  std::vector<Report> reports;
  m.set_notify(collect, &reports);
  m.update(1);
  EXPECT_EQ(m.late_count, 0);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
