// Block FIFOs: wake-flag rules with real waiting takers, byte-stream reads,
// emptying and release, and many producers and consumers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include "block.h"
#include "unit_wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whole milliseconds since t0, cut down to an integer (100.9 ms counts as 100). The steady clock
// keeps a change of the system time out of the measured waits.
long ms_since(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Threads of this process, other than the caller, that sleep in a futex wait
// (syscall 202 on x86-64, 98 on arm64): a taker counted here is parked on
// the FIFO, not still on its way to it.
int threads_in_futex_wait() {
#if defined(__x86_64__)
  // The trailing space belongs to the match: without it a longer number that begins with the same
  // digits would count too.
  const std::string futex = "202 ";
#elif defined(__aarch64__)
  const std::string futex = "98 ";
#else
  // A count can't be negative, so -1 tells wait_for_parked_threads that no answer is to be had
  // here and that it must sleep instead.
  return -1;
#endif
  int n = 0;
  const std::string self = std::to_string(gettid());
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || self == e->d_name) continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
      std::string line;
      // rfind with position 0 is a prefix test. A thread that is running or has ended since the
      // directory was read gives no matching line, so it is not counted.
      if (std::getline(in, line) && line.rfind(futex, 0) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

// Waits until `count` other threads are parked; where the kernel's view is
// not readable, falls back to a pause long enough on an idle machine.
void wait_for_parked_threads(int count) {
  if (threads_in_futex_wait() < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return;
  }
  // The test is >= and not ==, because a thread that has nothing to do with the test may sleep in
  // a futex wait as well.
  unit_test::wait_until([&] { return threads_in_futex_wait() >= count; }, 10000, 2);
}

// Builds a block that can be told apart twice: by user_a, and by payload bytes that start at tag *
// 16. Tag 2 with size 4 holds 32, 33, 34, 35. The bytes wrap at 256, so with large tags only
// user_a is unique. Returns null if the allocation fails.
block_t* tagged_block(int tag, int size = 4) {
  block_t* b = block_Alloc(size);
  if (b) {
    b->user_a = tag;
    for (int i = 0; i < size; ++i) b->p_buffer[i] = static_cast<uint8_t>(tag * 16 + i);
  }
  return b;
}

// ---------------------------------------------------------------------------
// Wake-flag rules

enum class Op { Wake, Put, PutNull, Get, GetTimeout, Read, Empty };

// What a step must give. For a waiting operation "at once" means well before
// its time-out (the flag answered), "after wait" means its full time-out.
enum class Want { Nothing, Block, Null, NullAtOnce, NullAfterWait, Bytes };

// One call on the FIFO together with the result it must give. The builders below fill it by
// position, so a new field belongs at the end, or each of those lists has to change.
struct Step {
  Op op;
  int arg = 0;  // Put: tag; GetTimeout: ms; Read: byte count
  Want want = Want::Nothing;
  int expect = 0;  // Block: tag; Bytes: count
  int size = 4;    // Put: payload bytes
};

// What run_op saw. bytes stays -1 unless a Read ran, which keeps "no read" apart from a read of 0
// bytes. A non-null block belongs to the holder until check releases it.
struct Outcome {
  block_t* block = nullptr;
  int bytes = -1;
  long ms = 0;
};

// Carries out one step and times it, but leaves the judging of takes to check. That lets a taker
// run it on its own thread while the test thread compares the result later.
Outcome run_op(block_fifo_t* f, const Step& s) {
  Outcome o;
  const auto t0 = Clock::now();
  switch (s.op) {
    case Op::Wake:
      block_FifoWake(f);
      break;
    case Op::Put:
      block_FifoPut(f, tagged_block(s.arg, s.size));
      break;
    case Op::PutNull:
      EXPECT_EQ(block_FifoPut(f, nullptr), 0);
      break;
    case Op::Get:
      o.block = block_FifoGet(f);
      break;
    case Op::GetTimeout:
      o.block = block_FifoGetTimeout(f, s.arg);
      break;
    case Op::Read: {
      // One spare byte keeps the vector non-empty, so data() points at real storage even for a
      // step that asks for 0 bytes.
      std::vector<uint8_t> buf(static_cast<size_t>(s.arg) + 1);
      int64_t t = 0;
      o.bytes = block_FifoRead(f, buf.data(), s.arg, &t);
      break;
    }
    case Op::Empty:
      block_FifoEmpty(f);
      break;
  }
  o.ms = ms_since(t0);
  return o;
}

// Compares an outcome with what the step wants, then releases the block whatever the verdict. A
// block that came where null was wanted is thus reported once and does not also upset the block
// count at the end of the case.
void check(const Step& s, Outcome& o, int timeout_ms) {
  switch (s.want) {
    case Want::Nothing:
      break;
    case Want::Block:
      EXPECT_NE(o.block, nullptr);
      // EXPECT_NE reports a failure but carries on, so the pointer has to be tested again before
      // it is followed.
      if (o.block) {
        EXPECT_EQ(o.block->user_a, s.expect);
      }
      break;
    case Want::Null:
      EXPECT_EQ(o.block, nullptr);
      break;
    case Want::NullAtOnce:
      EXPECT_EQ(o.block, nullptr);
      // The floor of 1000 ms leaves room for a slow machine. A time-out of 2000 gives a bound of
      // 1000, and so do time-outs of 0 and -5, where half the time-out would be no usable bound.
      EXPECT_LT(o.ms, std::max(timeout_ms / 2, 1000)) << "answered at once, not by the time-out";
      break;
    case Want::NullAfterWait:
      EXPECT_EQ(o.block, nullptr);
      // There is no upper bound here, since a busy machine may return from a wait late.
      EXPECT_GE(o.ms, timeout_ms) << "waited the full time-out";
      break;
    case Want::Bytes:
      EXPECT_EQ(o.bytes, s.expect);
      break;
  }
  if (o.block) o.block->pf_release(o.block);
  o.block = nullptr;
}

// A scenario on a fresh FIFO, played in the order before, taker, triggers, after. The state of the
// wake flag carries over from each step to the next, so the order within the lists is part of the
// case.
struct WakeCase {
  const char* name;
  std::vector<Step> before;  // on the test thread
  // A taker on its own thread that must wait until the triggers; every
  // trigger but the last must leave it waiting.
  bool has_taker = false;
  // Cases without a taker pass {} here; has_taker is then false and this step is not run.
  Step taker{Op::Get};
  std::vector<Step> triggers;
  std::vector<Step> after;  // on the test thread, once the taker returned
};

// Step builders.
Step wake() { return {Op::Wake}; }
Step put(int tag, int size = 4) { return {Op::Put, tag, Want::Nothing, 0, size}; }
Step put_null() { return {Op::PutNull}; }
Step empty() { return {Op::Empty}; }
Step get_block(int tag) { return {Op::Get, 0, Want::Block, tag}; }
// Get has no time-out, so this step may stand only where the flag is known to be set. On an empty
// FIFO with a clear flag it would hold up the test thread for good.
Step get_null() { return {Op::Get, 0, Want::NullAtOnce}; }
// The time is not judged here, because it depends on when the test sends its wake.
Step woken_get() { return {Op::Get, 0, Want::Null}; }
Step get_to_block(int ms, int tag) { return {Op::GetTimeout, ms, Want::Block, tag}; }
// Shows that the flag is set: with 2000 ms the null must come in less than 1000 ms.
Step get_to_at_once(int ms = 2000) { return {Op::GetTimeout, ms, Want::NullAtOnce}; }
// Shows that the FIFO is empty and the flag is clear, as either a block or a set flag would end
// the wait before the full time.
Step get_to_waits(int ms = 100) { return {Op::GetTimeout, ms, Want::NullAfterWait}; }
Step read(int n, int bytes) { return {Op::Read, n, Want::Bytes, bytes}; }

// The time-out that check measures against. Get has none of its own, so 2000 takes its place and
// gives an "at once" bound of 1000 ms. The other operations are not judged by time and get 0.
int timeout_of(const Step& s) { return s.op == Op::GetTimeout ? s.arg : (s.op == Op::Get ? 2000 : 0); }

// The flag is not read directly; the takes that follow reveal it. A GetTimeout is the gentle
// probe, as it leaves the flag as it found it, while a Get or a Read uses it up.
TEST(BlockFifoWake, FlagRules) {
  // The third case shows how to read a list. After the wake two GetTimeouts give null at once, so
  // the flag outlives a take; block 2 still comes out while it is set; another null at once
  // follows; get_null then clears the flag, and the last GetTimeout waits its full 100 ms.
  const WakeCase cases[] = {
      {"wake releases a blocked Get with null and Get clears the flag",
       {},
       true,
       woken_get(),
       {put_null(), wake()},
       {get_to_waits()}},
      {"a put releases a blocked Get with the block",
       {},
       true,
       get_block(1),
       {put_null(), put(1)},
       {get_to_waits()}},
      {"wake ends a waiting GetTimeout early and the flag stays set",
       {},
       true,
       {Op::GetTimeout, 20000, Want::Null},
       {put_null(), wake()},
       {get_to_at_once(), get_to_at_once(), put(2), get_to_block(2000, 2), get_to_at_once(), get_null(),
        get_to_waits()}},
      {"a put before the deadline is returned before it",
       {},
       true,
       get_to_block(20000, 3),
       {put_null(), put(3)},
       {get_to_waits()}},
      {"wake releases a waiting Read with nothing read and leaves the flag set",
       {},
       true,
       read(10, 0),
       {put_null(), wake()},
       {get_to_at_once()}},
      {"a Read returns what one put brings without waiting for all bytes",
       {},
       true,
       read(10, 3),
       {put(4, 3)},
       {get_to_waits()}},
      {"a Read entered after a wake clears the flag and then waits",
       {wake()},
       true,
       read(10, 4),
       {put(5, 4)},
       {get_to_waits()}},
      {"wake of a FIFO that holds blocks only wakes",
       {put(1), wake()},
       false,
       {},
       {},
       {get_to_block(2000, 1), get_to_waits()}},
      {"Put, Empty and null puts leave the flag set",
       {wake(), put(1), put_null(), empty()},
       false,
       {},
       {},
       {get_to_at_once(), get_to_at_once()}},
      {"Get of a queued block clears the flag",
       {wake(), put(1)},
       false,
       {},
       {},
       {get_block(1), get_to_waits()}},
      {"GetTimeout of a queued block leaves the flag",
       {wake(), put(1), put(2)},
       false,
       {},
       {},
       {get_to_block(2000, 1), get_to_block(2000, 2), get_to_at_once()}},
      {"Read of queued bytes clears the flag",
       {wake(), put(1)},
       false,
       {},
       {},
       {read(4, 4), get_to_waits()}},
      {"a zero or negative time-out answers an empty FIFO at once",
       {},
       false,
       {},
       {},
       {{Op::GetTimeout, 0, Want::NullAtOnce}, {Op::GetTimeout, -5, Want::NullAtOnce}}},
  };

  // Taken once for all cases. Each case must come back to this number, so a leak shows up under
  // the name of the case that caused it.
  const int base_blocks = g_blocks_count;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    block_fifo_t* f = block_FifoNew();
    ASSERT_NE(f, nullptr);
    for (const auto& s : c.before) {
      Outcome o = run_op(f, s);
      check(s, o, timeout_of(s));
    }
    if (c.has_taker) {
      // The step is timed inside the taker's thread, so its ms include the pauses that the test
      // makes below.
      auto fut = std::async(std::launch::async, [f, &c] { return run_op(f, c.taker); });
      // Let the taker reach its wait; each trigger but the last leaves it there.
      EXPECT_EQ(fut.wait_for(150ms), std::future_status::timeout) << "taker did not wait";
      for (size_t i = 0; i < c.triggers.size(); ++i) {
        // The outcome is dropped because triggers are wakes and puts, which hand nothing back to
        // release.
        run_op(f, c.triggers[i]);
        // With {put_null(), wake()} the null put at i = 0 must leave the taker waiting, and the
        // wake at i = 1 is the one that may release it.
        if (i + 1 < c.triggers.size()) {
          EXPECT_EQ(fut.wait_for(150ms), std::future_status::timeout) << "taker returned after trigger " << i;
        }
      }
      ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << "taker was not released";
      Outcome o = fut.get();
      check(c.taker, o, timeout_of(c.taker));
      if (c.taker.op == Op::GetTimeout) {
        // A taker with 20000 ms has to be back in less than 10000, pauses included. This separates
        // a release by the trigger from a wait that simply ran out.
        EXPECT_LT(o.ms, c.taker.arg / 2) << "released before its time-out";
      }
    }
    for (const auto& s : c.after) {
      Outcome o = run_op(f, s);
      check(s, o, timeout_of(s));
    }
    // The release comes before the count is compared, so that blocks still queued at the end of a
    // case would be freed first and not be taken for leaks.
    block_FifoRelease(f);
    EXPECT_EQ(g_blocks_count, base_blocks) << "a block leaked or was freed twice";
  }
}

// Shows with two Gets in a row that a wake is used up by the Get it releases, and that a further
// wake is needed for the next one.
TEST(BlockFifoWake, SecondGetBlocksAgain) {
  block_fifo_t* f = block_FifoNew();
  auto first = std::async(std::launch::async, [f] { return block_FifoGet(f); });
  ASSERT_EQ(first.wait_for(150ms), std::future_status::timeout);
  block_FifoWake(f);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), nullptr);

  auto second = std::async(std::launch::async, [f] { return block_FifoGet(f); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "flag was not cleared by the first Get";
  // This wake also lets the second thread finish, which must happen before the FIFO it waits on is
  // released.
  block_FifoWake(f);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), nullptr);
  block_FifoRelease(f);
}

TEST(BlockFifoWake, OneWakeReleasesEveryWaiter) {
  // Time-out takers and readers leave the flag set, so a single wake must
  // reach all of them at once.
  block_fifo_t* f = block_FifoNew();
  // Both kinds of taker return an int, so one loop can check them: 0 stands for a null block as
  // well as for nothing read.
  std::vector<std::future<int>> takers;
  for (int i = 0; i < 3; ++i)
    takers.push_back(std::async(std::launch::async, [f] { return block_FifoGetTimeout(f, 30000) ? 1 : 0; }));
  for (int i = 0; i < 2; ++i)
    takers.push_back(std::async(std::launch::async, [f] {
      uint8_t buf[8];
      int64_t t;
      return block_FifoRead(f, buf, 8, &t);
    }));
  // A reader that arrives after the wake clears the flag and waits on, so
  // every taker must be parked before the one wake.
  wait_for_parked_threads(5);
  block_FifoWake(f);
  for (auto& t : takers) {
    // The 10 s limit lies far below the 30000 ms time-out, so a taker that the wake missed fails
    // here and cannot pass by timing out with null.
    ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(t.get(), 0);
  }
  block_FifoRelease(f);
}

TEST(BlockFifoWake, BlockingTakersLeaveOnePerWake) {
  // The first Get that sees the flag clears it; the others wait again.
  block_fifo_t* f = block_FifoNew();
  std::vector<std::future<block_t*>> takers;
  for (int i = 0; i < 4; ++i) takers.push_back(std::async(std::launch::async, [f] { return block_FifoGet(f); }));
  std::this_thread::sleep_for(150ms);
  auto count_returned = [&] {
    int n = 0;
    // A wait of 0 s only polls. The future keeps its result, which get() collects once at the end
    // of the test.
    for (auto& t : takers) n += t.wait_for(0s) == std::future_status::ready;
    return n;
  };
  // After wake number k exactly k takers must have returned, so the four rounds also bring all
  // four threads to an end before the release.
  for (int k = 1; k <= 4; ++k) {
    block_FifoWake(f);
    unit_test::wait_until([&] { return count_returned() >= k; }, 10000, 5);
    ASSERT_EQ(count_returned(), k) << "a wake released no blocking taker";
    // Gives a second taker time to return wrongly; without the pause the count below could be read
    // too early to notice it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_returned(), k) << "one wake released more than one blocking taker";
  }
  for (auto& t : takers) {
    ASSERT_EQ(t.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(t.get(), nullptr);
  }
  block_FifoRelease(f);
}

TEST(BlockFifoWake, NullFifoIsReportedAndIgnored) {
  testing::internal::CaptureStderr();
  block_FifoWake(nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("block_FifoWake.", 0), 0u) << err;
  EXPECT_EQ(err.substr(err.size() - 2), "\n\r");
  // Capturing has ended by now, so nothing is checked about output here: the call merely has to
  // return.
  block_FifoRelease(nullptr);
}

// ---------------------------------------------------------------------------
// Put, counts, byte totals

TEST(BlockFifo, PutReturnsTotalAndCountersFollow) {
  // The counter is global and other tests may leave it above zero, so it is compared with its
  // value at the start.
  const int queued0 = g_block_fifo_count;
  block_fifo_t* f = block_FifoNew();
  EXPECT_EQ(block_FifoPut(f, tagged_block(1, 10)), 10);
  // An empty block adds nothing to the byte total, which stays 10, but it does count as a block:
  // the count below is 3, not 2.
  EXPECT_EQ(block_FifoPut(f, tagged_block(2, 0)), 10);
  EXPECT_EQ(block_FifoPut(f, tagged_block(3, 5)), 15);
  EXPECT_EQ(block_FifoPut(f, nullptr), 0);
  EXPECT_EQ(block_FifoCount(f), 3);
  EXPECT_EQ(block_FifoSize(f), 15);
  EXPECT_EQ(g_block_fifo_count, queued0 + 3);
  for (int tag = 1; tag <= 3; ++tag) {
    // Tag 2 is taken with Get and the others with GetTimeout, so both ways of taking must keep the
    // order and lower the counters.
    block_t* b = tag == 2 ? block_FifoGet(f) : block_FifoGetTimeout(f, 100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->user_a, tag) << "oldest first";
    b->pf_release(b);
  }
  EXPECT_EQ(block_FifoCount(f), 0);
  EXPECT_EQ(block_FifoSize(f), 0);
  EXPECT_EQ(g_block_fifo_count, queued0);
  block_FifoRelease(f);
}

// ---------------------------------------------------------------------------
// Byte-stream reads

TEST(BlockFifoRead, ReadsAcrossBlocks) {
  // One read of n bytes from blocks of the given sizes. A pts of 0 counts as not set, so t is the
  // first non-zero one among the blocks read. left describes the tail of the queue, oldest first.
  struct Case {
    const char* name;
    std::vector<int> sizes;
    std::vector<int64_t> pts;
    int n;
    bool to_null;
    int result;
    int64_t t;
    std::vector<int> left;  // i_buffer of the blocks still queued
  } cases[] = {
      {"10 from 4+3: all of both", {4, 3}, {111, 222}, 10, false, 7, 111, {}},
      {"5 from 8: block stays with 3", {8}, {5}, 5, false, 5, 5, {3}},
      {"6 from 4+4: second cut", {4, 4}, {1, 2}, 6, false, 6, 1, {2}},
      {"exactly one block", {4, 4}, {9, 8}, 4, false, 4, 9, {4}},
      {"time from the first block whose pts is set", {2, 2}, {0, 77}, 4, false, 4, 77, {}},
      {"empty block at the head is dropped", {0, 4}, {0, 55}, 4, false, 4, 55, {}},
      {"null destination consumes", {5, 5}, {3, 4}, 7, true, 7, 3, {3}},
      {"zero bytes asked", {4}, {6}, 0, false, 0, 0, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int blocks0 = g_blocks_count;
    block_fifo_t* f = block_FifoNew();
    std::vector<uint8_t> stream;
    // Plain pointers to blocks that the FIFO owns. After the read only those listed in left may be
    // followed, as the others have been released.
    std::vector<block_t*> put;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Tags start at 1, so the payloads begin at 16 and 32 and a byte from the wrong block is
      // noticed.
      block_t* b = tagged_block(static_cast<int>(i + 1), c.sizes[i]);
      b->pts = c.pts[i];
      // The payload is copied before the put, because the read may release the block.
      stream.insert(stream.end(), b->p_buffer, b->p_buffer + c.sizes[i]);
      put.push_back(b);
      block_FifoPut(f, b);
    }
    // The first survivor sits at the number of puts minus the number left: for 6 from 4+4 that is
    // 2 - 1 = 1. Its p_buffer is saved now because a partial read moves it.
    uint8_t* head_before = c.left.empty() ? nullptr : put[put.size() - c.left.size()]->p_buffer;
    std::vector<uint8_t> dst(64, 0xEE);
    // Starting from -1 shows that the read writes the time itself, even the 0 of the case that
    // asks for no bytes.
    int64_t t = -1;
    const int got = block_FifoRead(f, c.to_null ? nullptr : dst.data(), c.n, &t);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(t, c.t);
    if (!c.to_null) {
      EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + got, stream.begin())) << "bytes in stream order";
      EXPECT_EQ(dst[static_cast<size_t>(got)], 0xEE) << "nothing written past the result";
    }
    int left_total = 0;
    for (int l : c.left) left_total += l;
    EXPECT_EQ(block_FifoCount(f), static_cast<int>(c.left.size()));
    EXPECT_EQ(block_FifoSize(f), left_total);
    EXPECT_EQ(g_blocks_count, blocks0 + static_cast<int>(c.left.size())) << "consumed blocks were released";
    if (!c.left.empty()) {
      block_t* head = put[put.size() - c.left.size()];
      EXPECT_EQ(head->i_buffer, c.left[0]);
      // For 6 from 4+4 the second block had 4 bytes and keeps 2, so its p_buffer must have moved
      // on by 2.
      const int consumed = c.sizes[put.size() - c.left.size()] - c.left[0];
      EXPECT_EQ(head->p_buffer, head_before + consumed) << "consumed in place";
      // The rest of the stream comes next.
      std::vector<uint8_t> rest(static_cast<size_t>(left_total));
      int64_t t2 = 0;
      // Asks for exactly what is left, which must match the last left_total bytes of the stream.
      // This proves that the first read neither skipped nor repeated a byte.
      EXPECT_EQ(block_FifoRead(f, rest.data(), left_total, &t2), left_total);
      EXPECT_TRUE(std::equal(rest.begin(), rest.end(), stream.end() - left_total));
    }
    block_FifoRelease(f);
    EXPECT_EQ(g_blocks_count, blocks0);
  }
}

// ---------------------------------------------------------------------------
// Emptying and release

std::vector<int> g_released_tags;
// Only notes the tag and frees nothing, since the blocks that use it live on the stack of the
// test.
void record_release(block_t* b) { g_released_tags.push_back(b->user_a); }

TEST(BlockFifo, EmptyReleasesThroughEachBlocksOwnOperation) {
  g_released_tags.clear();
  const int blocks0 = g_blocks_count;
  block_fifo_t* f = block_FifoNew();
  // These blocks have a null buffer and a made-up size. That is enough here, because Empty needs
  // the size and the release operation but no payload.
  block_t foreign[3] = {};
  for (int i = 0; i < 3; ++i) {
    block_Init(&foreign[i], nullptr, 10 + i);
    foreign[i].user_a = 100 + i;
    foreign[i].pf_release = i == 1 ? nullptr : record_release;  // a null operation is skipped
  }
  block_FifoPut(f, &foreign[0]);
  block_FifoPut(f, tagged_block(7, 6));
  block_FifoPut(f, &foreign[1]);
  block_FifoPut(f, &foreign[2]);
  EXPECT_EQ(block_FifoSize(f), 10 + 6 + 11 + 12);
  // Read after the four puts, so it includes them. Empty must leave it there, which is why the
  // tests compare this counter with an earlier value and not with zero.
  const int queued = g_block_fifo_count;

  block_FifoEmpty(f);
  EXPECT_EQ(block_FifoSize(f), 0);
  EXPECT_EQ(block_FifoCount(f), 0);
  // Tag 101 is missing because its operation is null. The allocated block 7 went through its own
  // operation, which the return of g_blocks_count to its start confirms.
  EXPECT_EQ(g_released_tags, (std::vector<int>{100, 102}));
  EXPECT_EQ(g_blocks_count, blocks0);
  EXPECT_EQ(g_block_fifo_count, queued) << "Empty does not count takes";

  // Empty does not set the wake flag: a taker that comes afterwards waits for data.
  // (A taker started before Empty could race it for the queued blocks.)
  auto waiter = std::async(std::launch::async, [f] { return block_FifoGetTimeout(f, 20000); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  // The put both proves that the waiter can still be served and ends its thread before the FIFO is
  // released.
  block_FifoPut(f, tagged_block(8));
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  block_t* b = waiter.get();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->user_a, 8);
  b->pf_release(b);
  block_FifoRelease(f);
}

// Puts five blocks into each of two FIFOs and releases them one after the other, so the block
// count must fall from +10 to +5 to 0. Only the FIFO from block_FifoNew moves g_fifo_alloc_count.
TEST(BlockFifo, ReleaseFreesQueuedBlocksAndCountsFifos) {
  const int blocks0 = g_blocks_count, fifos0 = g_fifo_alloc_count;
  block_fifo_t* counted = block_FifoNew();
  EXPECT_EQ(g_fifo_alloc_count, fifos0 + 1);
  block_fifo_t* uncounted = block_FifoNew2();
  EXPECT_EQ(g_fifo_alloc_count, fifos0 + 1);
  for (int i = 0; i < 5; ++i) {
    block_FifoPut(counted, tagged_block(i, 100));
    block_FifoPut(uncounted, tagged_block(i, 100));
  }
  EXPECT_EQ(g_blocks_count, blocks0 + 10);
  block_FifoRelease(counted);
  EXPECT_EQ(g_blocks_count, blocks0 + 5);
  EXPECT_EQ(g_fifo_alloc_count, fifos0);
  block_FifoRelease(uncounted);
  EXPECT_EQ(g_blocks_count, blocks0);
  EXPECT_EQ(g_fifo_alloc_count, fifos0) << "an uncounted FIFO does not lower the count";
}

// ---------------------------------------------------------------------------
// Many threads

TEST(BlockFifo, ManyProducersAndConsumersLoseNothing) {
  // Tags run from 0 to 19999 without a repeat, as p * kPerProducer + i. Tag 5003 is block 3 of
  // producer 1 and has 1 + 3 % 7 = 4 bytes.
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  const int blocks0 = g_blocks_count, queued0 = g_block_fifo_count;
  block_fifo_t* f = block_FifoNew();
  std::atomic<bool> run{true};
  std::vector<std::thread> producers, consumers;
  // Sized in full before the threads start and never resized, so each consumer can append to its
  // own inner vector without a lock.
  std::vector<std::vector<int>> seen(kConsumers);
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([f, p] {
      for (int i = 0; i < kPerProducer; ++i) block_FifoPut(f, tagged_block(p * kPerProducer + i, 1 + i % 7));
    });
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([f, c, &run, &seen] {
      int last_of[kProducers];
      // -1 lies below all tags, so the first block of producer 0, with tag 0, passes the order
      // check as well.
      std::fill(last_of, last_of + kProducers, -1);
      for (;;) {
        block_t* b = c % 2 ? block_FifoGet(f) : block_FifoGetTimeout(f, 100);
        if (!b) {
          // A null can also mean a time-out while the producers are still busy, so it ends the
          // consumer only once run is false.
          if (!run.load()) return;
          continue;
        }
        const int p = b->user_a / kPerProducer;
        // Blocks of one producer come out in the order they went in.
        EXPECT_GT(b->user_a, last_of[p]);
        last_of[p] = b->user_a;
        seen[static_cast<size_t>(c)].push_back(b->user_a);
        b->pf_release(b);
      }
    });
  for (auto& t : producers) t.join();
  // run may turn false only when the FIFO is empty. If it fell earlier, a consumer that met a null
  // could leave while blocks were still to come.
  unit_test::wait_until([&] { return block_FifoCount(f) == 0; }, 30000, 5);
  run = false;
  // The Get takers wait without a time-out; each wake lets one of them leave.
  std::atomic<bool> joined{false};
  // A single wake is not enough: a Get that takes it clears the flag, and the other Get would wait
  // on. The thread therefore wakes again each 5 ms.
  std::thread waker([f, &joined] {
    while (!joined.load()) {
      block_FifoWake(f);
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto& t : consumers) t.join();
  // Set only after all consumers are joined, since a Get still waiting then would have no one left
  // to wake it.
  joined = true;
  waker.join();
  std::set<int> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  size_t total = 0;
  for (const auto& v : seen) total += v.size();
  // Together the two sizes settle it: a block seen twice raises the total above the size of the
  // set, and a lost one leaves the set below 20000.
  EXPECT_EQ(total, size_t{kProducers * kPerProducer}) << "no block twice";
  EXPECT_EQ(all.size(), size_t{kProducers * kPerProducer}) << "no block lost";
  EXPECT_EQ(block_FifoSize(f), 0);
  EXPECT_EQ(g_block_fifo_count, queued0);
  EXPECT_EQ(g_blocks_count, blocks0);
  block_FifoRelease(f);
}

}  // namespace
