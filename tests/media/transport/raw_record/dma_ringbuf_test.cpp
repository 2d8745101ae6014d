// Raw frame-ring recorder on an ext4 loop image (direct I/O): frames whose
// every 32-bit word holds the frame's number are fed through a FIFO and read
// back from the ".yuv" files by offset; cyclic files wrap, application events
// start, pause, keep and end files; kept files are copied into linear files
// with their frames in the order they were taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "cmd_runner.h"
#include "raw_record/dma_ringbuf.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t word_at(const std::string& d, size_t off) {
  uint32_t v;
  std::memcpy(&v, d.data() + off, 4);
  return v;
}

std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) v.push_back(it->path().string());
  std::sort(v.begin(), v.end());
  return v;
}

// Checks that data is whole frames of size z with consecutive numbers;
// returns the first number (or -1).
long long consecutive_frames(const std::string& d, size_t z, size_t* count) {
  *count = 0;
  if (d.size() % z != 0 || d.empty()) return -1;
  const uint32_t first = word_at(d, 0);
  for (size_t f = 0; f < d.size() / z; f++)
    for (size_t o = 0; o < z; o += 4)
      if (word_at(d, f * z + o) != first + f) return -1;
  *count = d.size() / z;
  return first;
}

// The numbers of whole frames of size z; a frame whose words differ gives ~0.
std::vector<uint32_t> frame_numbers(const std::string& d, size_t z) {
  std::vector<uint32_t> v;
  for (size_t f = 0; f + z <= d.size(); f += z) {
    uint32_t n = word_at(d, f);
    for (size_t o = 0; o < z; o += 4)
      if (word_at(d, f + o) != n) n = ~0u;
    v.push_back(n);
  }
  if (d.size() % z) v.push_back(~0u);
  return v;
}

class RawRing : public testing::Test {
 protected:
  void SetUp() override {
    if (!img_.ok()) GTEST_SKIP() << img_.why();
    root_ = img_.mountpoint() + "/rr";
    fs::create_directories(root_);
    fifo_ = block_FifoNew();
    blocks_before_ = g_blocks_count;
  }
  void TearDown() override {
    if (rec_) rec_->close(rec_);
    if (fifo_) block_FifoRelease(fifo_);
    // Frames the recorder took were all released.
    EXPECT_EQ(g_blocks_count, blocks_before_);
    unit_test::wait_until([] { return dma_ringbuff_bg_count() == 0 && dma_ringbuff_offline_copy_running() == 0; });
  }

  dma_ringbuf_t* open(int app, int cyclic, int frame_count, const std::string& file = "", int block = 65536,
                      int ring_blocks = 8) {
    dma_ringbuf_params_t p;
    p.ring_blocks = ring_blocks;
    p.block_size = block;
    p.file_name = file;
    p.cyclic = cyclic;
    p.frame_count = frame_count;
    p.fifo_in = fifo_;
    p.mux_id = 0;
    p.app = app;
    p.root_dir = root_;
    p.event_dir = "ev0";
    rec_ = open_dma_ringbuff(&p);
    return rec_;
  }

  uint32_t taken() {
    uint32_t c[3] = {};
    rec_->get_counters(rec_, c);
    return c[0];
  }
  uint32_t written() {
    uint32_t c[3] = {};
    rec_->get_counters(rec_, c);
    return c[1];
  }

  // Feeds n frames numbered from next_ and waits until the recorder took them.
  void feed(int n) {
    for (int i = 0; i < n; i++) {
      block_t* b = block_Alloc(w_ * h_ * 2);
      ASSERT_NE(b, nullptr);
      b->width = w_;
      b->height = h_;
      b->i_buffer = w_ * h_ * 2;
      for (int o = 0; o < b->i_buffer; o += 4) std::memcpy(b->p_buffer + o, &next_, 4);
      next_++;
      fed_++;
      block_FifoPut(fifo_, b);
    }
    ASSERT_TRUE(unit_test::wait_until([&] { return taken() == fed_; })) << taken() << " of " << fed_;
  }
  void event(int id, const std::string& dir = "ev0", int fc = 0) {
    qrl_event_params_t ev;
    ev.ev_id = id;
    ev.dir = dir;
    ev.fc = fc;
    rec_->event(rec_, ev);
  }
  qrl_status_t state() {
    qrl_status_t s;
    rec_->get_state(rec_, s);
    return s;
  }
  size_t z() const { return (size_t)w_ * h_ * 2; }

  unit_test::LoopImage img_{64};
  std::string root_;
  block_fifo_t* fifo_ = nullptr;
  dma_ringbuf_t* rec_ = nullptr;
  int blocks_before_ = 0;
  int w_ = 320, h_ = 240;  // 153600 bytes: frames straddle blocks and the ring's end
  uint32_t next_ = 0;
  uint32_t fed_ = 0;
};

TEST_F(RawRing, PlainLinearFileHoldsTheFramesBackToBack) {
  const std::string fn = root_ + "/lin/plain.yuv";
  ASSERT_NE(open(0, 0, 0, fn), nullptr);
  ASSERT_EQ(rec_->start(rec_), 0);
  feed(30);  // 4608000 bytes: 70 whole 64 KiB blocks; the ring (8 blocks) turns many times
  ASSERT_TRUE(unit_test::wait_until([&] { return written() == 30; }));
  // The last partial block is never written; wait until the whole ones are.
  const size_t whole = 30 * z() / 65536 * 65536;
  ASSERT_TRUE(unit_test::wait_until([&] { return fs::exists(fn) && fs::file_size(fn) == whole; }));
  rec_->stop(rec_);
  const std::string d = read_all(fn);
  ASSERT_EQ(d.size(), whole);
  for (size_t o = 0; o < d.size(); o += 4) ASSERT_EQ(word_at(d, o), o / z()) << "offset " << o;
  const qrl_status_t s = state();
  EXPECT_EQ(s.width, 320);
  EXPECT_EQ(s.height, 240);
  EXPECT_EQ(s.file_name, fn);  // plain mode keeps its file
}

TEST_F(RawRing, CyclicFileWrapsAndHoldsTheLastLap) {
  // 10 frames per file: 10 x 153600 / 65536 = 23 blocks per lap.
  const std::string fn = root_ + "/cyc/c.yuv";
  ASSERT_NE(open(0, 1, 10, fn), nullptr);
  ASSERT_EQ(rec_->start(rec_), 0);
  feed(30);  // 70 whole blocks: wraps after blocks 23, 46 and 69
  ASSERT_TRUE(unit_test::wait_until([&] { return state().wraps == 3; }));
  ASSERT_TRUE(unit_test::wait_until([&] {
    // block 69 lands at file block 0 once written
    std::string d = read_all(fn);
    return d.size() >= 65536 && word_at(d, 65532) == (69 * 65536 + 65532) / z();
  }));
  rec_->stop(rec_);
  const std::string d = read_all(fn);
  ASSERT_EQ(d.size(), 23u * 65536);
  for (size_t o = 0; o < d.size(); o += 4) {
    const size_t stream = o < 65536 ? 69 * 65536 + o : 46 * 65536 + o;
    ASSERT_EQ(word_at(d, o), stream / z()) << "file offset " << o;
  }
  EXPECT_EQ(state().wraps, 3);
}

TEST_F(RawRing, ApplicationEventsStartPauseKeepAndEndFiles) {
  ASSERT_NE(open(1, 1, 20), nullptr);
  ASSERT_EQ(rec_->start(rec_), 0);
  // Idle: frames are taken and dropped.
  feed(3);
  EXPECT_EQ(written(), 0u);
  EXPECT_EQ(state().state, QRL_IDLE);

  // Start a cyclic file, then end it without keeping: the file goes away.
  event(QRL_EV_START_CYCLIC);
  feed(5);
  qrl_status_t s = state();
  EXPECT_EQ(s.state, QRL_CYCLIC);
  const std::string first = s.file_name;
  EXPECT_EQ(first.rfind(root_ + "/mux1/D", 0), 0u) << first;
  EXPECT_TRUE(first.size() > 9 && first.compare(first.size() - 9, 9, "_mux1.yuv") == 0) << first;
  EXPECT_TRUE(fs::exists(first));
  event(QRL_EV_STOP);
  feed(2);  // the stop takes effect with the frame after the event
  EXPECT_EQ(state().state, QRL_IDLE);
  EXPECT_FALSE(fs::exists(first));

  // Pause drops frames into no file; resume writes again.
  event(QRL_EV_START_CYCLIC, "ev0", 40);
  feed(4);
  ASSERT_TRUE(unit_test::wait_until([&] { return written() == 10; }));  // 6 in the first file
  const uint32_t before_pause = written();
  event(QRL_EV_PAUSE);
  feed(6);
  EXPECT_EQ(state().paused, 1);
  EXPECT_EQ(written(), before_pause);
  event(QRL_EV_RESUME);
  feed(6);
  EXPECT_EQ(state().paused, 0);
  EXPECT_GT(written(), before_pause);

  // Keep and go on: the file is moved to its kept name and a new one starts.
  raw_busy_files_t busy;
  rec_->get_busy_files_list(rec_, busy);
  EXPECT_EQ(busy.count(root_ + "/mux1"), 1u);
  const std::string kept_from = state().file_name;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next name carries a later second
  event(QRL_EV_KEEP_CONTINUE, "evA");
  feed(2);
  s = state();
  EXPECT_EQ(s.state, QRL_CYCLIC);
  EXPECT_NE(s.file_name, kept_from);
  EXPECT_FALSE(fs::exists(kept_from));
  std::vector<std::string> kept = files_under(root_ + "/evA");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].find("_video_mux1.yuv"), std::string::npos) << kept[0];

  // Stop and keep: a second kept file in another event directory.
  feed(12);
  event(QRL_EV_STOP_KEEP, "evB");
  feed(2);
  EXPECT_EQ(state().state, QRL_IDLE);
  ASSERT_EQ(files_under(root_ + "/evB").size(), 1u);

  // The offline copy turns both into linear files of the frames written,
  // without the paused ones, up to the last whole frame less one. The frame
  // that carries the event reaches the file only when the read thread is
  // still draining: the copy may end one frame earlier.
  rec_->offline_copy(rec_, root_);
  ASSERT_TRUE(unit_test::wait_until([] { return dma_ringbuff_offline_copy_running() == 0; }));
  const struct {
    const char* dir;
    std::vector<uint32_t> frames;
  } expect[] = {
      // frames 10-13, 20-26 written: 25 whole blocks hold 10 whole frames
      {"/evA", {10, 11, 12, 13, 20, 21, 22, 23, 24}},
      // frames 27-40 written: 32 whole blocks hold 13 whole frames
      {"/evB", {27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38}},
  };
  for (const auto& e : expect) {
    SCOPED_TRACE(e.dir);
    std::vector<std::string> f = files_under(root_ + e.dir);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], root_ + e.dir + "/video_mux1.yuv");
    const std::vector<uint32_t> got = frame_numbers(read_all(f[0]), z());
    std::vector<uint32_t> shorter(e.frames.begin(), e.frames.end() - 1);
    EXPECT_TRUE(got == e.frames || got == shorter) << testing::PrintToString(got);
  }
}

// Events sent between two frames all take effect, in the order they came,
// each with its own directory; the state reads at once as they leave it.
TEST_F(RawRing, EventsBetweenTwoFramesAreAllCarriedOutInOrder) {
  ASSERT_NE(open(1, 1, 20), nullptr);
  ASSERT_EQ(rec_->start(rec_), 0);
  event(QRL_EV_START_CYCLIC);
  EXPECT_EQ(state().state, QRL_CYCLIC);  // before any frame
  feed(5);
  const std::string first = state().file_name;
  ASSERT_TRUE(unit_test::wait_until([&] { return fs::exists(first); })) << first;
  const struct {
    int ev;
    const char* dir;
    int state, paused;
  } steps[] = {
      {QRL_EV_KEEP_CONTINUE, "evA", QRL_CYCLIC, 0},
      {QRL_EV_PAUSE, "", QRL_CYCLIC, 1},
      {QRL_EV_PAUSE, "", QRL_CYCLIC, 1},
      {QRL_EV_RESUME, "", QRL_CYCLIC, 0},
      {QRL_EV_PAUSE, "", QRL_CYCLIC, 1},
      {QRL_EV_STOP_KEEP, "evB", QRL_IDLE, 0},
      {QRL_EV_PAUSE, "", QRL_IDLE, 0},  // nothing to pause
      {QRL_EV_START_CYCLIC, "", QRL_CYCLIC, 0},
  };
  for (const auto& st : steps) {
    event(st.ev, st.dir);
    const qrl_status_t s = state();
    EXPECT_EQ(s.state, st.state) << st.ev << " " << st.dir;
    EXPECT_EQ(s.paused, st.paused) << st.ev << " " << st.dir;
  }
  // One frame for the keep, one for the stop, then the new file.
  feed(4);
  ASSERT_TRUE(unit_test::wait_until([&] { return files_under(root_ + "/evA").size() == 1; }));
  ASSERT_TRUE(unit_test::wait_until([&] { return files_under(root_ + "/evB").size() == 1; }));
  EXPECT_NE(files_under(root_ + "/evA")[0].find("_video_mux1.yuv"), std::string::npos);
  EXPECT_NE(files_under(root_ + "/evB")[0].find("_video_mux1.yuv"), std::string::npos);
  const qrl_status_t s = state();
  EXPECT_EQ(s.state, QRL_CYCLIC);
  EXPECT_EQ(s.paused, 0);
  // The new file's read thread opens it on its own time: the last frame may
  // be taken before it has.
  EXPECT_TRUE(unit_test::wait_until([&] { return fs::exists(s.file_name); })) << s.file_name;
  EXPECT_GT(written(), 5u);
}

// Events sent before the recorder starts wait for its first frame and are
// then carried out in the order they came, each with its own directory.
TEST_F(RawRing, EventsSentBeforeStartAreCarriedOutInOrder) {
  ASSERT_NE(open(1, 1, 20), nullptr);
  event(QRL_EV_START_CYCLIC);
  event(QRL_EV_KEEP_CONTINUE, "evA");
  ASSERT_EQ(rec_->start(rec_), 0);
  feed(3);  // the start and the keep with the first frame, the new file with the second
  EXPECT_TRUE(unit_test::wait_until([&] { return files_under(root_ + "/evA").size() == 1; }))
      << testing::PrintToString(files_under(root_));
  const qrl_status_t s = state();
  EXPECT_EQ(s.state, QRL_CYCLIC);
  EXPECT_TRUE(unit_test::wait_until([&] { return fs::exists(s.file_name); })) << s.file_name;
}

TEST_F(RawRing, OnlineCopyKeepsTheLastFramesInOrder) {
  ASSERT_NE(open(1, 1, 10), nullptr);  // 23 blocks per lap: about 9.8 frames
  ASSERT_EQ(rec_->start(rec_), 0);
  rec_->set_online_copy_flag(rec_, 1);
  event(QRL_EV_START_CYCLIC);
  feed(35);  // wraps three times
  ASSERT_TRUE(unit_test::wait_until([&] { return written() == 35; }));
  ASSERT_TRUE(unit_test::wait_until([&] { return state().wraps >= 3; }));
  event(QRL_EV_STOP_KEEP, "on");
  feed(2);
  EXPECT_EQ(state().state, QRL_IDLE);
  ASSERT_TRUE(unit_test::wait_until([] { return dma_ringbuff_bg_count() == 0; }, 30000));
  rec_->set_online_copy_flag(rec_, 0);
  EXPECT_EQ(dma_ringbuff_get_copy_busy(), 0);
  std::vector<std::string> f = files_under(root_ + "/on");
  ASSERT_EQ(f.size(), 1u);
  size_t n = 0;
  const long long first = consecutive_frames(read_all(f[0]), z(), &n);
  ASSERT_GE(first, 0);
  // Whole frames of one lap less one, ending at the last whole frame written.
  EXPECT_EQ(n, 23u * 65536 / z() - 1);
  EXPECT_LE((size_t)first + n, 35u);
  EXPECT_GE((size_t)first + n, 32u);
  EXPECT_TRUE(files_under(root_ + "/mux1").empty());  // the cyclic source is gone
}

TEST_F(RawRing, OnlineCopyLeavesTheNextCyclicFileAlone) {
  // Keep-and-go-on usually starts the next cyclic file within the same
  // second, so under the same name; the copy of the kept one must neither
  // read nor delete it.
  ASSERT_NE(open(1, 1, 10), nullptr);
  ASSERT_EQ(rec_->start(rec_), 0);
  rec_->set_online_copy_flag(rec_, 1);
  event(QRL_EV_START_CYCLIC);
  feed(12);
  event(QRL_EV_KEEP_CONTINUE, "on2");
  feed(8);
  ASSERT_TRUE(unit_test::wait_until([] { return dma_ringbuff_bg_count() == 0; }, 30000));
  rec_->set_online_copy_flag(rec_, 0);
  const qrl_status_t s = state();
  EXPECT_EQ(s.state, QRL_CYCLIC);
  EXPECT_TRUE(fs::exists(s.file_name)) << s.file_name;
  std::vector<std::string> f = files_under(root_ + "/on2");
  ASSERT_EQ(f.size(), 1u);
  const std::vector<uint32_t> got = frame_numbers(read_all(f[0]), z());
  ASSERT_FALSE(got.empty());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], got[0] + i);
  // 13 frames went into a file of 23 blocks (9 whole frames): it wrapped,
  // and the copy holds one file's worth of whole frames less one.
  EXPECT_EQ(got.size(), 8u);
  // Of the new file, the frames after the restart are there once they fill whole blocks.
  event(QRL_EV_STOP);
  feed(2);
}

TEST_F(RawRing, FailedOpenDoesNotBlockTheRecorder) {
  // The directory cannot be made: a regular file sits where it should be.
  { std::ofstream(root_ + "/blocker") << "x"; }
  ASSERT_NE(open(0, 0, 0, root_ + "/blocker/sub/x.yuv", 65536, 2), nullptr);
  ASSERT_EQ(rec_->start(rec_), 0);
  feed(20);  // far more than the ring holds
  EXPECT_EQ(written(), 0u);
  rec_->stop(rec_);
  raw_busy_files_t busy;
  rec_->get_busy_files_list(rec_, busy);
  EXPECT_TRUE(busy.empty());
}

TEST_F(RawRing, FullMediumEndsCleanly) {
  unit_test::LoopImage small(8);
  if (!small.ok()) GTEST_SKIP() << small.why();
  const std::string fn = small.mountpoint() + "/full.yuv";
  ASSERT_NE(open(0, 0, 0, fn), nullptr);
  ASSERT_EQ(rec_->start(rec_), 0);
  feed(80);  // 12 MB onto an 8 MB medium
  ASSERT_TRUE(unit_test::wait_until([&] { return written() == 80; }, 30000));
  rec_->stop(rec_);
  EXPECT_LT(fs::file_size(fn), 8u * 1024 * 1024);
  const std::string d = read_all(fn);
  for (size_t o = 0; o + 4 <= std::min<size_t>(d.size(), 1 << 20); o += 4) ASSERT_EQ(word_at(d, o), o / z());
  rec_->close(rec_);
  small.release();
}

TEST_F(RawRing, OperationsOnAStoppedRecorder) {
  ASSERT_NE(open(1, 0, 0), nullptr);
  qrl_status_t s;
  s.state = 99;
  s.file_name = "stale";
  rec_->get_state(rec_, s);
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.wraps, 0);
  EXPECT_EQ(s.run_seconds, 0);
  EXPECT_EQ(s.file_name, "");
  uint32_t c[3] = {7, 7, 7};
  rec_->get_counters(rec_, c);
  EXPECT_EQ(c[0] + c[1] + c[2], 0u);
  uint32_t untouched[3] = {7, 7, 7};
  rec_->get_counters(nullptr, untouched);
  EXPECT_EQ(untouched[0], 7u);
  rec_->stop(rec_);  // nothing runs: nothing happens
  ASSERT_EQ(rec_->start(rec_), 0);
  ASSERT_EQ(rec_->start(rec_), 0);  // already started: nothing more
  EXPECT_EQ(rec_->close(rec_), 0);
  EXPECT_EQ(rec_, nullptr);
  // An event left pending in a recorder can be handed to its successor.
  {
    dma_ringbuf_params_t p0;
    dma_ringbuf_t* a = open_dma_ringbuff(&p0);
    ASSERT_NE(a, nullptr);
    qrl_event_params_t ev;
    EXPECT_EQ(dma_ringbuff_take_event(a, ev), 0);
    ev.ev_id = QRL_EV_START_CYCLIC;
    ev.dir = "d1";
    ev.fc = 75;
    a->event(a, ev);
    ev.ev_id = QRL_EV_PAUSE;
    ev.dir = "";
    ev.fc = 0;
    a->event(a, ev);
    qrl_event_params_t got;
    EXPECT_EQ(dma_ringbuff_take_event(a, got), 1);  // the oldest first, with its own directory
    EXPECT_EQ(got.ev_id, QRL_EV_START_CYCLIC);
    EXPECT_EQ(got.dir, "d1");
    EXPECT_EQ(got.fc, 75);
    EXPECT_EQ(dma_ringbuff_take_event(a, got), 1);
    EXPECT_EQ(got.ev_id, QRL_EV_PAUSE);
    EXPECT_EQ(dma_ringbuff_take_event(a, got), 0);
    // A recorder that takes no frames keeps the latest 64 events.
    for (int i = 0; i < 70; i++) {
      ev.fc = i;
      a->event(a, ev);
    }
    int kept = 0;
    while (dma_ringbuff_take_event(a, got)) {
      EXPECT_EQ(got.fc, 6 + kept);
      kept++;
    }
    EXPECT_EQ(kept, 64);
    a->close(a);
  }
  EXPECT_EQ(open_dma_ringbuff(nullptr), nullptr);
  dma_ringbuf_params_t p;
  dma_ringbuf_t* r = open_dma_ringbuff(&p);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->start(r), 0);  // no input FIFO
  r->close(r);
}

TEST(RawSettings, MultiPlayerIsClampedAndPacesOnlineCopies) {
  dma_ringbuf_params_t p;
  dma_ringbuf_t* r = open_dma_ringbuff(&p);
  ASSERT_NE(r, nullptr);
  const struct {
    int set, stored;
  } clamp[] = {{-5, 60}, {100, 70}, {70, 70}, {0, 0}, {45, 45}};
  for (const auto& c : clamp) {
    r->set_multi_player(r, c.set);
    EXPECT_EQ(dma_ringbuff_multi_player(), c.stored) << c.set;
  }
  r->set_multi_player(r, 60);
  r->close(r);
  const struct {
    int mp, writers, ms;
  } pace[] = {{60, 2, 120}, {60, 6, 360}, {60, 10, 500}, {60, 0, 0}, {-1, 3, 50}};
  for (const auto& c : pace) EXPECT_EQ(dma_ringbuff_copy_pause_ms(c.mp, c.writers), c.ms) << c.mp << "x" << c.writers;
}

TEST(RawSettings, HashMatchesTheOpensslCommandLine) {
  for (const std::string text : {"", "1_6144_3172_2048_512", "0_1024_5120_0_1024"}) {
    cmdr_opts o;
    std::string out;
    o.flags = CMDR_CAPTURE;
    o.in = &text;
    o.out = &out;
    if (cmdr_run({"openssl", "dgst", "-sha256", "-r"}, o) != 0) GTEST_SKIP() << "openssl is missing";
    EXPECT_EQ(generateHash(text), out.substr(0, 64)) << text;
  }
}

// Offline copy of hand-made kept files: frame k of the source file holds k.
class RawOfflineCopy : public testing::Test {
 protected:
  void SetUp() override {
    if (!img_.ok()) GTEST_SKIP() << img_.why();
    root_ = img_.mountpoint() + "/off";
    fs::create_directories(root_);
  }
  // Writes a source of `frames` frames of size z and returns its kept name.
  std::string make_kept(const std::string& dir, int wrapped, uint64_t F, uint64_t S, uint64_t P, int mux = 1) {
    raw_copy_job_t j;
    j.dst = root_ + "/" + dir + "/video_mux" + std::to_string(mux) + ".yuv";
    j.file_bytes = F;
    j.span_bytes = S;
    j.span_start = P;
    j.frame_size = (int)kZ;
    j.wrapped = wrapped;
    const std::string kept = raw_kept_file_name(j);
    fs::create_directories(fs::path(kept).parent_path());
    std::string d(F, '\0');
    for (size_t o = 0; o < F; o += 4) {
      uint32_t v = (uint32_t)(o / kZ);
      std::memcpy(&d[o], &v, 4);
    }
    std::ofstream(kept, std::ios::binary) << d;
    return kept;
  }
  void run_copy() {
    dma_ringbuf_params_t p;
    dma_ringbuf_t* r = open_dma_ringbuff(&p);
    ASSERT_NE(r, nullptr);
    qrl_copy_status_t st;
    st.in_progress = 42;
    r->get_copy_status(r, st);
    EXPECT_EQ(st.in_progress, 42);  // nothing runs: left as it was
    r->offline_copy(r, root_);
    EXPECT_TRUE(unit_test::wait_until([] { return dma_ringbuff_offline_copy_running() == 0; }));
    r->close(r);
  }
  std::vector<uint32_t> frames_of(const std::string& f) {
    const std::string d = read_all(f);
    std::vector<uint32_t> v;
    for (size_t o = 0; o + kZ <= d.size(); o += kZ) {
      for (size_t k = 0; k < kZ; k += 4) EXPECT_EQ(word_at(d, o + k), word_at(d, o));
      v.push_back(word_at(d, o));
    }
    EXPECT_EQ(d.size() % kZ, 0u);
    return v;
  }
  static constexpr size_t kZ = 1024;
  unit_test::LoopImage img_{32};
  std::string root_;
};

TEST_F(RawOfflineCopy, KeptFilesBecomeLinearFilesInFrameOrder) {
  const uint64_t Z = kZ;
  struct Case {
    const char* dir;
    int wrapped;
    uint64_t F, S, P;
    std::vector<uint32_t> frames;
  } cases[] = {
      {"a_wrapped", 1, 10 * Z, 3 * Z + 100, 4 * Z, {8, 9, 0, 1, 2, 3, 4, 5, 6}},
      {"b_unwrapped", 0, 10 * Z, 5 * Z, 0, {0, 1, 2, 3}},
      {"c_wrapped_at_start", 1, 6 * Z, 6 * Z, 0, {1, 2, 3, 4, 5}},
  };
  std::vector<std::string> srcs;
  for (const Case& c : cases) srcs.push_back(make_kept(std::string(c.dir) + "/deep", c.wrapped, c.F, c.S, c.P));
  // Not converted: a wrong check value, a plain linear file, anything under "mux*".
  const std::string bad_hash_dir = root_ + "/d_bad";
  fs::create_directories(bad_hash_dir);
  const std::string bad = bad_hash_dir + "/0_10240_5120_0_1024_" + std::string(64, 'a') + "_video_mux1.yuv";
  std::ofstream(bad) << std::string(10240, 'x');
  const std::string plain = bad_hash_dir + "/video_mux2.yuv";
  std::ofstream(plain) << "plain";
  fs::create_directories(root_ + "/mux1");
  const std::string in_mux = make_kept("mux1", 0, 10 * Z, 5 * Z, 0);
  ASSERT_EQ(fs::path(in_mux).parent_path(), fs::path(root_ + "/mux1"));

  run_copy();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].dir);
    const std::string dst = root_ + "/" + cases[i].dir + "/deep/video_mux1.yuv";
    ASSERT_TRUE(fs::exists(dst));
    EXPECT_EQ(frames_of(dst), cases[i].frames);
    EXPECT_FALSE(fs::exists(srcs[i]));
  }
  EXPECT_TRUE(fs::exists(bad));
  EXPECT_EQ(read_all(plain), "plain");
  EXPECT_TRUE(fs::exists(in_mux));
  EXPECT_FALSE(fs::exists(root_ + "/mux1/video_mux1.yuv"));
  EXPECT_EQ(dma_ringbuff_get_copy_busy(), 0);
}

// Every folder the copy will convert is busy from the moment the copy is
// accepted, not only once its turn comes: a folder waiting behind a long
// copy must not be deleted under it.
TEST_F(RawOfflineCopy, FoldersCountAsBusyFromTheMomentTheCopyIsAccepted) {
  const uint64_t Z = kZ;
  const std::string big = make_kept("a_big", 0, 2048 * Z, 2048 * Z, 0);  // 2047 synchronous chunks
  const std::string next = make_kept("b_next", 0, 10 * Z, 5 * Z, 0);
  const std::string big_dst = root_ + "/a_big/video_mux1.yuv";
  const std::string next_dst = root_ + "/b_next/video_mux1.yuv";
  dma_ringbuf_params_t p;
  dma_ringbuf_t* r = open_dma_ringbuff(&p);
  ASSERT_NE(r, nullptr);
  r->offline_copy(r, root_);
  raw_busy_files_t busy;
  r->get_busy_files_list(r, busy);
  qrl_copy_status_t st;
  r->get_copy_status(r, st);
  const bool still_copying = fs::exists(big);  // the first copy deletes its source when it ends
  EXPECT_EQ(busy.count(big_dst), 1u);
  EXPECT_EQ(busy.count(next_dst), 1u) << "the second folder is not busy while it waits";
  EXPECT_EQ(st.in_progress, 1);
  EXPECT_EQ(st.file, big_dst);
  EXPECT_TRUE(still_copying) << "the first copy ended before it could be watched";
  EXPECT_TRUE(unit_test::wait_until([] { return dma_ringbuff_offline_copy_running() == 0; }, 120000));
  r->get_busy_files_list(r, busy);
  EXPECT_TRUE(busy.empty());
  EXPECT_EQ(frames_of(next_dst), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(fs::file_size(big_dst), 2047 * Z);
  EXPECT_FALSE(fs::exists(next));
  r->close(r);
}

TEST_F(RawOfflineCopy, MissingDirectoryEndsTheScan) {
  dma_ringbuf_params_t p;
  dma_ringbuf_t* r = open_dma_ringbuff(&p);
  r->offline_copy(r, root_ + "/absent");
  EXPECT_TRUE(unit_test::wait_until([] { return dma_ringbuff_offline_copy_running() == 0; }));
  r->close(r);
}

}  // namespace
