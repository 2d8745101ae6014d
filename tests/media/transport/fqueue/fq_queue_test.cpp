// Frame queues to an outside process, class by class: the outside process is
// played by this test through its own boost message queues and the frame
// area reached by physical address.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fqueue/fq_area.h"
#include "fqueue/fqueue.h"
#include "framemem.h"
#include "ipu.h"
#include "phsyq/phsyq.h"
#include "unit_test_support.h"
#include "unit_wait.h"
#include "unit_paths.h"
#include "v4l2sim.h"

namespace bip = boost::interprocess;
namespace bpt = boost::posix_time;

namespace {

constexpr uint32_t kYUYV = ipu_fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kY16 = ipu_fourcc('Y', '1', '6', ' ');
constexpr int kChan = 11;  // channels of this program: 11, 12 and 5
// Return areas of channels 0-5 lie wholly inside the area a receiver accepts.
constexpr int kReturnChan = 5;

uint8_t* area() { return static_cast<uint8_t*>(framemem_phys_to_virt(FQ_AREA_BASE, FQ_AREA_SIZE)); }

// A camera frame in frame memory with the simulated camera's pattern.
struct Frame {
  Frame(uint32_t fourcc, int w, int h, uint32_t counter) {
    v4l2sim_pattern pat(fourcc, w, h);
    buf = ipu_alloc(static_cast<int>(pat.bytes()), 0);
    if (!buf) return;
    pat.draw(static_cast<uint8_t*>(buf->buf_vaddr), counter);
    b = block_Alloc(0);
    b->fourcc = fourcc;
    b->width = w;
    b->height = h;
    b->i_buffer = static_cast<int32_t>(pat.bytes());
    b->phys_addr = buf->buf_paddr;
    b->p_buffer = static_cast<uint8_t*>(buf->buf_vaddr);
  }
  ~Frame() {
    if (b) block_Release(b);
    if (buf) ipu_free(buf);
  }
  ipu_buff_t* buf = nullptr;
  block_t* b = nullptr;
};

// The outside process's end of the board-to-user direction.
struct Peer {
  explicit Peer(int channel) : name(fq_queue_name(channel, 0)) {
    bip::message_queue::remove(name.c_str());
    q = std::make_unique<bip::message_queue>(bip::create_only, name.c_str(), 10, sizeof(fq_msg_t));
  }
  ~Peer() {
    q.reset();
    bip::message_queue::remove(name.c_str());
  }
  bool take(fq_msg_t& m, int ms = 5000) {
    bip::message_queue::size_type got = 0;
    unsigned prio = 0;
    return q->timed_receive(&m, sizeof m, got, prio, bpt::microsec_clock::universal_time() + bpt::milliseconds(ms)) &&
           got == sizeof m;
  }
  std::string name;
  std::unique_ptr<bip::message_queue> q;
};

class FrameQueue : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(area(), nullptr); }
  void TearDown() override {
    EXPECT_EQ(fq_area_ranges(), 0) << "a range of the area was left held";
    framemem_remove();
  }
  // Sends one frame through a fresh sender and takes its message.
  bool send_one(tx_physq& tx, Peer& peer, block_t* b, fq_msg_t& m) {
    tx.tx_block(b);
    return peer.take(m, 10000);
  }
  unit_test::TempRoot root_;
};

TEST(FrameQueueFormats, SizesAndFitFollowTheFormatTable) {
  struct {
    int w, h, code;
    uint32_t frame, block;
  } sizes[] = {
      {1920, 1080, FQ_FMT_NV12, 3110400, 3110912}, {640, 480, FQ_FMT_RGB3, 921600, 921600},
      {641, 3, FQ_FMT_BGR3, 5769, 6144},           {640, 480, FQ_FMT_YUYV, 614400, 614400},
      {640, 480, FQ_FMT_UYVY, 614400, 614400},     {640, 480, FQ_FMT_GREY, 307200, 307200},
      {640, 480, FQ_FMT_Y16, 614400, 614400},      {640, 480, 8, 0, 0},
      {-640, 480, FQ_FMT_YUYV, 0, 0},              {65536, 65536, FQ_FMT_RGB3, 0, 0},
  };
  for (const auto& c : sizes) {
    EXPECT_EQ(get_frame_size(c.w, c.h, c.code), c.frame) << c.w << "x" << c.h << " code " << c.code;
    EXPECT_EQ(get_block_size(c.w, c.h, c.code), c.block) << c.w << "x" << c.h << " code " << c.code;
  }
  EXPECT_EQ(vformat2linux(FQ_FMT_Y16), kY16);
  EXPECT_EQ(vformat2linux(99), ipu_fourcc('R', 'G', 'B', '3'));

  struct {
    int w, h, W, H;
    bool center;
    fq_fit_t want;
  } fits[] = {
      {640, 480, 1280, 720, true, {960, 720, 160, 0}},
      {640, 480, 1280, 720, false, {960, 720, 0, 0}},
      {1920, 1080, 640, 480, true, {640, 360, 0, 60}},
      {1280, 720, 1280, 720, true, {1280, 720, 0, 0}},
      // Rounding up by 4 steps past a target that is not a multiple of 8.
      {1000, 1000, 725, 725, true, {725, 725, 0, 0}},
  };
  for (const auto& c : fits) {
    fq_fit_t f = fq_fit(c.w, c.h, c.W, c.H, c.center);
    EXPECT_EQ(f.width, c.want.width) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    EXPECT_EQ(f.height, c.want.height) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    EXPECT_EQ(f.x0, c.want.x0) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    EXPECT_EQ(f.y0, c.want.y0) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
  }

  // Received frames: codes, FourCCs, and w x h x 3 for anything else.
  EXPECT_EQ(fq_needed_bytes(640, 480, kYUYV), 614400u);
  EXPECT_EQ(fq_needed_bytes(640, 480, FQ_FMT_NV12), 460800u);
  EXPECT_EQ(fq_needed_bytes(640, 480, kY16), 614400u);
  EXPECT_EQ(fq_needed_bytes(640, 480, 0x12345678u), 921600u);
  EXPECT_EQ(fq_needed_bytes(0, 480, kYUYV), 0u);
  EXPECT_EQ(fq_queue_name(2, 1), unit_shared_name("qfrm_u2b_2"));
  EXPECT_EQ(fq_queue_name(2, 0), unit_shared_name("qfrm_b2u_2"));
}

TEST_F(FrameQueue, SendersTakeNonOverlappingRangesAndKeepOffOpenDecodeAreas) {
  // The usual place: channel x slot space.
  tx_physq a({0, FQ_FMT_NV12, 1920, 1080, 1, 0});
  tx_physq b({1, FQ_FMT_NV12, 1920, 1080, 1, 0});
  ASSERT_TRUE(a.init_ok());
  ASSERT_TRUE(b.init_ok());
  EXPECT_EQ(a.offset(), 0u);
  EXPECT_EQ(b.offset(), 12443648u);
  EXPECT_EQ(b.frame_size(), 3110912u);
  EXPECT_EQ(b.frame_count(), 4u);
  EXPECT_EQ(fq_area_sender_bytes(), 2u * 12443648u);
  {
    // Channel 2 of another size would start inside b's range: it goes elsewhere.
    tx_physq c({2, FQ_FMT_GREY, 1920, 1080, 1, 0});
    ASSERT_TRUE(c.init_ok());
    const uint64_t lo = c.offset(), hi = lo + 4ull * c.frame_size();
    for (const tx_physq* o : {&a, &b}) {
      const uint64_t olo = o->offset(), ohi = olo + 4ull * o->frame_size();
      EXPECT_TRUE(hi <= olo || ohi <= lo) << "c [" << lo << "," << hi << ") overlaps [" << olo << "," << ohi << ")";
    }
  }
  EXPECT_EQ(fq_area_sender_bytes(), 2u * 12443648u);

  // An open decode element of channel 3 holds 48..64 MiB of the area.
  phsyq_params_t pp{PHSYQ_MODE_RX, 3, {0, 0}, "udp://@:1", PHSYQ_CHANNEL_PORT_BASE + 3};
  phsyq_t* dec = phsyq_open(&pp);
  ASSERT_NE(dec, nullptr);
  {
    tx_physq d({3, FQ_FMT_YUYV, 1920, 1080, 1, 0});  // would sit at 3 x 16 MiB
    ASSERT_TRUE(d.init_ok());
    const uint64_t lo = d.offset(), hi = lo + 4ull * d.frame_size();
    EXPECT_TRUE(hi <= 3ull * 0x1000000 || lo >= 4ull * 0x1000000) << lo;
  }
  dec->fclose(dec);
  EXPECT_EQ(dec, nullptr);

  // Senders until the area is full: the one without room stays uninitialised
  // and holds nothing; an unknown format code is refused the same way.
  {
    std::vector<std::unique_ptr<tx_physq>> more;
    bool refused = false;
    for (int ch = 4; ch < 20 && !refused; ++ch) {
      more.push_back(std::make_unique<tx_physq>(tx_physq::copy_phsyq_params_t{ch, FQ_FMT_RGB3, 1920, 1080, 1, 0}));
      if (!more.back()->init_ok()) {
        refused = true;
        EXPECT_EQ(more.back()->start(), -1);
      }
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(fq_area_sender_bytes(), FQ_AREA_SIZE);
    tx_physq bad({4, 9, 640, 480, 1, 0});
    EXPECT_FALSE(bad.init_ok());
    EXPECT_EQ(bad.start(), -1);
  }
  EXPECT_EQ(fq_area_sender_bytes(), 2u * 12443648u);
}

TEST_F(FrameQueue, CentredScalingIntoEveryFormatAnnouncesTheSlotAndClearsTheBorders) {
  struct {
    int code;
    int luma_step, luma_off;  // where luma of the destination lies (0: no luma plane to read)
  } formats[] = {{FQ_FMT_RGB3, 0, 0}, {FQ_FMT_BGR3, 0, 0}, {FQ_FMT_YUYV, 2, 0}, {FQ_FMT_UYVY, 2, 1},
                 {FQ_FMT_NV12, 1, 0}, {FQ_FMT_GREY, 1, 0}, {FQ_FMT_Y16, 2, 1}};
  const int W = 1280, H = 720;
  for (const auto& f : formats) {
    SCOPED_TRACE("format code " + std::to_string(f.code));
    Peer peer(kChan);
    tx_physq tx({kChan, f.code, W, H, 1, 1});
    ASSERT_TRUE(tx.init_ok());
    // Stale bytes in the slots, so cleared borders show.
    std::memset(area() + tx.offset(), 0x5A, 4ull * tx.frame_size());
    ASSERT_EQ(tx.start(), 0);
    Frame src(kYUYV, 640, 480, 4242);
    ASSERT_NE(src.b, nullptr);
    fq_msg_t m{};
    ASSERT_TRUE(send_one(tx, peer, src.b, m));
    EXPECT_EQ(m.width, W);
    EXPECT_EQ(m.height, H);
    EXPECT_EQ(m.format, static_cast<uint32_t>(f.code));
    EXPECT_EQ(m.channel, kChan);
    EXPECT_EQ(m.size, get_frame_size(W, H, f.code));
    EXPECT_GE(m.offset, tx.offset());
    EXPECT_LE(m.offset + 1ull * tx.frame_size(), tx.offset() + 4ull * tx.frame_size());
    EXPECT_EQ((m.offset - tx.offset()) % tx.frame_size(), 0u);
    const uint8_t* pic = area() + m.offset;
    // 160 pixels on each side of every row are zero bytes (luma plane for NV12).
    const size_t bpp = f.code == FQ_FMT_NV12 ? 1 : get_bpp_size(f.code);
    const size_t row = W * bpp;
    for (int y = 0; y < H; y += 37) {
      for (size_t x = 0; x < 160 * bpp; ++x) {
        ASSERT_EQ(pic[y * row + x], 0) << "left border row " << y;
        ASSERT_EQ(pic[y * row + row - 1 - x], 0) << "right border row " << y;
      }
    }
    if (f.code == FQ_FMT_NV12) {
      const uint8_t* uv = pic + static_cast<size_t>(W) * H;
      for (int y = 0; y < H / 2; y += 17)
        for (int x = 0; x < 160; ++x) ASSERT_EQ(uv[y * W + x], 0) << "chroma border row " << y;
    }
    // Nothing past the frame: the next slot keeps its stale bytes.
    if (m.offset + 2ull * tx.frame_size() <= tx.offset() + 4ull * tx.frame_size()) {
      for (size_t i = m.size; i < tx.frame_size() + 4096ull; ++i) ASSERT_EQ(pic[i], 0x5A) << "byte " << i;
    }
    if (f.luma_step) {
      // The picture between the borders carries the camera's counter: its
      // luma sampled back at the camera's 640x480 grid (the scale is 1.5).
      std::vector<uint8_t> luma(640 * 480);
      for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
          luma[y * 640 + x] = pic[(y * 3 / 2) * row + static_cast<size_t>(160 + x * 3 / 2) * f.luma_step + f.luma_off];
      // Grey codes carry full-range luma: back to the camera's video range.
      if (f.code == FQ_FMT_GREY || f.code == FQ_FMT_Y16)
        for (uint8_t& v : luma) v = static_cast<uint8_t>(16 + v * 219 / 255);
      uint32_t c = 0;
      ASSERT_TRUE(v4l2sim_read_counter(luma.data(), 640, 480, 1, 640, &c));
      EXPECT_EQ(c, 4242u);
    }
    EXPECT_EQ(src.b->user_c, static_cast<int32_t>((m.offset - tx.offset()) / tx.frame_size()));
    tx.stop();
  }
}

TEST_F(FrameQueue, PlainCopyKeepsTheFrameAndSkipsFramesLargerThanTheSlot) {
  Peer peer(kChan);
  Frame src(kYUYV, 640, 480, 77);
  ASSERT_NE(src.b, nullptr);
  {
    tx_physq tx({kChan, FQ_FMT_YUYV, 640, 480, 0, 0});
    ASSERT_EQ(tx.start(), 0);
    fq_msg_t m{};
    ASSERT_TRUE(send_one(tx, peer, src.b, m));
    EXPECT_EQ(m.width, 640);
    EXPECT_EQ(m.height, 480);
    EXPECT_EQ(m.size, 614400u);
    EXPECT_EQ(std::memcmp(area() + m.offset, src.b->p_buffer, 614400), 0);
  }
  {
    // Slots sized for 320x240 YUYV: the 640x480 frame is never written.
    tx_physq tx({kChan, FQ_FMT_YUYV, 320, 240, 0, 0});
    ASSERT_TRUE(tx.init_ok());
    std::memset(area() + tx.offset(), 0x33, 4ull * tx.frame_size() + 4096);
    ASSERT_EQ(tx.start(), 0);
    for (int i = 0; i < 3; ++i) tx.tx_block(src.b);
    EXPECT_EQ(tx.counters().too_large, 3u);
    EXPECT_EQ(tx.counters().converted, 0u);
    const uint8_t* p = area() + tx.offset();
    for (size_t i = 0; i < 4ull * tx.frame_size() + 4096; i += 511) ASSERT_EQ(p[i], 0x33) << i;
    fq_msg_t m{};
    EXPECT_FALSE(peer.take(m, 300));
  }
}

TEST_F(FrameQueue, SenderWaitsForTheOutsideProcessAndFollowsItsQueue) {
  const std::string name = fq_queue_name(kChan + 1, 0);
  bip::message_queue::remove(name.c_str());
  tx_physq tx({kChan + 1, FQ_FMT_GREY, 640, 480, 1, 0});
  ASSERT_EQ(tx.start(), 0);
  Frame src(kYUYV, 640, 480, 5);
  // No queue: frames are converted and not announced.
  for (int i = 0; i < 5; ++i) {
    tx.tx_block(src.b);
    unit_test::wait_until([&] { return tx.counters().not_sent + tx.counters().sent >= tx.counters().converted; }, 2000);
  }
  EXPECT_EQ(tx.counters().sent, 0u);
  {
    Peer peer(kChan + 1);
    fq_msg_t m{};
    ASSERT_TRUE(send_one(tx, peer, src.b, m));
    EXPECT_EQ(m.size, 307200u);
  }
  // The queue went and came back: the sender reopens it.
  Peer again(kChan + 1);
  fq_msg_t m{};
  ASSERT_TRUE(send_one(tx, again, src.b, m));
  EXPECT_EQ(m.format, static_cast<uint32_t>(FQ_FMT_GREY));
}

TEST_F(FrameQueue, ReceiverDropsAndCountsFramesOutsideTheAreaOrTooShort) {
  // Frames already in the area (a decode slot, another sender's) survive the
  // receiver's start.
  std::memset(area(), 0x77, 4096);
  std::memset(area() + FQ_AREA_SIZE - 4096, 0x66, 4096);
  rx_physq rx(kChan, 1);
  ASSERT_EQ(rx.start(), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return rx.queue_ready(); }, 5000));
  EXPECT_EQ(area()[100], 0x77);
  EXPECT_EQ(area()[FQ_AREA_SIZE - 1], 0x66);
  bip::message_queue q(bip::open_only, rx.queue_name().c_str());
  const uint32_t good_off = 0x1000000;
  struct {
    fq_msg_t m;
    bool good;
  } cases[] = {
      {{FQ_AREA_SIZE, 16, 4, 2, kYUYV, kChan}, false},                  // starts at the end
      {{FQ_AREA_SIZE - 100, 614400, 640, 480, kYUYV, kChan}, false},    // runs past the end
      {{0xFFFFFFF0u, 0x100, 8, 8, kYUYV, kChan}, false},                // wraps 32 bits
      {{good_off, 614399, 640, 480, kYUYV, kChan}, false},              // one byte short
      {{good_off, 460799, 640, 480, FQ_FMT_NV12, kChan}, false},        // short for a code
      {{good_off, 614400, 0, 480, kYUYV, kChan}, false},                // no width
      {{good_off, 614400, 640, -480, kYUYV, kChan}, false},             // negative height
      {{good_off, 614400, 640, 480, kYUYV, kChan}, true},
  };
  int bad = 0;
  for (const auto& c : cases) {
    q.send(&c.m, sizeof c.m, 0);
    if (!c.good) ++bad;
  }
  const char shorter[20] = {};
  q.send(shorter, sizeof shorter, 0);
  ++bad;
  rx_physq::rx_frame_t f{};
  ASSERT_TRUE(rx.get_frame(f, 5000));
  EXPECT_EQ(f.phys, static_cast<uint64_t>(FQ_AREA_BASE) + good_off);
  EXPECT_EQ(f.virt, area() + good_off);
  EXPECT_EQ(f.width, 640);
  EXPECT_EQ(f.height, 480);
  EXPECT_EQ(f.format, static_cast<int32_t>(kYUYV));
  EXPECT_EQ(f.size, 614400);
  ASSERT_TRUE(unit_test::wait_until([&] { return rx.counters().received == std::size(cases) + 1; }, 5000));
  EXPECT_EQ(rx.counters().rejected, static_cast<uint32_t>(bad));
  EXPECT_FALSE(rx.get_frame(f, 200));

  // Two good frames before get_frame: the second is dropped and counted.
  const fq_msg_t good = cases[std::size(cases) - 1].m;
  q.send(&good, sizeof good, 0);
  q.send(&good, sizeof good, 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return rx.counters().dropped == 1; }, 5000));
  EXPECT_TRUE(rx.get_frame(f, 1000));
  EXPECT_FALSE(rx.get_frame(f, 100));
  rx.stop();
  EXPECT_FALSE(rx.queue_ready());
  EXPECT_THROW(bip::message_queue(bip::open_only, rx.queue_name().c_str()), bip::interprocess_exception);
}

TEST_F(FrameQueue, ReturnSenderReachesTheReceiverThroughItsOwnSlots) {
  rx_physq rx(kReturnChan, 1);
  ASSERT_EQ(rx.start(), 0);
  ASSERT_TRUE(unit_test::wait_until([&] { return rx.queue_ready(); }, 5000));
  utx_physq utx(kReturnChan);
  ASSERT_EQ(utx.start(), 0);
  v4l2sim_pattern pat(kYUYV, 320, 240);
  std::vector<uint8_t> pic(pat.bytes());
  pat.draw(pic.data(), 99);
  rx_physq::rx_frame_t f{};
  ASSERT_TRUE(unit_test::wait_until([&] {
    utx.tx_frame(pic.data(), 320, 240, FQ_FMT_YUYV);
    return rx.get_frame(f, 100);
  }, 10000));
  const uint64_t area_lo = FQ_RETURN_BASE + kReturnChan * 1ull * FQ_RETURN_AREA;
  EXPECT_GE(f.phys, area_lo);
  EXPECT_LT(f.phys, area_lo + FQ_RETURN_AREA);
  EXPECT_EQ(f.size, 320 * 240 * 2);
  EXPECT_EQ(std::memcmp(f.virt, pic.data(), pic.size()), 0);
  utx.stop();
  rx.stop();
}

}  // namespace
