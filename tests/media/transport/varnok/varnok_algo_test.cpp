// The hot-spot detector (both callers' offsets) and the thermal detection
// stage's frame processing: windowing, frames, datagrams, rate gate and raw
// recording, driven frame by frame without the stage's thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "hotspot/hotspot_detect.h"
#include "unit_test_support.h"
#include "varnok/varnok_algo.h"

namespace {

// Synthetic 16-bit frames, of this size unless a test asks for a smaller one, feed the detector
// and the stage. frame_with plants warm rectangles, test_frame puts the pixels behind a block
// header, and process_frame rewrites them in place as UYVY, two bytes per pixel before and after.
// Recording checks call record_raw after process_frame on the same buffer, so what reaches the
// file is the converted picture.
constexpr int kW = 640;
constexpr int kH = 512;
constexpr uint16_t kWarm = 30000;  // 44 C with the stage's offset, 27 C in kelvin hundredths
constexpr uint16_t kCold = 20000;  // below 0 C with either offset
// Pixel counts are hundredths of a degree, so 500 counts make the 5 degrees that the contrast
// thresholds below are measured against.
constexpr uint16_t kSpot = 500;    // +5 degrees

struct spot {
  int x, y, w, h;
};

// The pixels start at `background`, and each rectangle is then set to background + excess, 30500
// by default. The value is assigned, not added, so overlapping spots would not get hotter. Spots
// must lie inside the frame, because OpenCV rejects a region that sticks out.
cv::Mat frame_with(uint16_t background, const std::vector<spot>& spots, uint16_t excess = kSpot, int w = kW,
                   int h = kH) {
  cv::Mat m(h, w, CV_16UC1, cv::Scalar(background));
  for (const spot& s : spots) m(cv::Rect(s.x, s.y, s.w, s.h)).setTo(cv::Scalar(background + excess));
  return m;
}

struct detect_case {
  const char* name;
  uint16_t background;
  std::vector<spot> spots;
  std::vector<cv::Rect> expected;
};

// The areas in the case names are contour areas, which run through pixel centres: a w x h spot has
// (w - 1) * (h - 1), so 3x3 gives 4 and 27x27 gives 676. The cases bracket each limit: area 3
// passes and 1 fails, 676 passes and 729 fails. The 12x3 spot has area 22, well inside that range,
// so only its aspect of 4 can drop it.
TEST(HotspotDetect, CaseTableHoldsForBothOffsets) {
  const std::vector<detect_case> cases = {
      {"uniform frame", kWarm, {}, {}},
      {"3x3 spot (contour area 4)", kWarm, {{200, 200, 3, 3}}, {cv::Rect(200, 200, 3, 3)}},
      {"2x4 spot (area 3) passes", kWarm, {{200, 200, 2, 4}}, {cv::Rect(200, 200, 2, 4)}},
      {"2x2 spot (area 1) is too small", kWarm, {{200, 200, 2, 2}}, {}},
      {"27x27 spot (area 676) passes", kWarm, {{200, 200, 27, 27}}, {cv::Rect(200, 200, 27, 27)}},
      {"28x28 spot (area 729) is too large", kWarm, {{200, 200, 28, 28}}, {}},
      {"9x3 spot (aspect 3) passes", kWarm, {{200, 200, 9, 3}}, {cv::Rect(200, 200, 9, 3)}},
      {"12x3 spot (aspect 4) is dropped", kWarm, {{200, 200, 12, 3}}, {}},
      {"an 8x8 spot alone passes", kWarm, {{200, 200, 8, 8}}, {cv::Rect(200, 200, 8, 8)}},
      {"a second 8x8 spot of the same heat nearby drops both", kWarm, {{200, 200, 8, 8}, {230, 200, 8, 8}}, {}},
      {"two 3x3 spots far apart are both found", kWarm, {{100, 100, 3, 3}, {400, 300, 3, 3}},
       {cv::Rect(400, 300, 3, 3), cv::Rect(100, 100, 3, 3)}},
      {"negative surround", kCold, {{200, 200, 3, 3}}, {}},
      {"spot in the top-left corner", kWarm, {{0, 0, 3, 3}}, {cv::Rect(0, 0, 3, 3)}},
      {"spot at the left edge", kWarm, {{0, 250, 3, 3}}, {cv::Rect(0, 250, 3, 3)}},
  };
  for (float offset : {hotspot::kThermalStageOffset, hotspot::kKelvinOffset}) {
    for (const detect_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " offset " + std::to_string(offset));
      const cv::Mat f = frame_with(c.background, c.spots);
      // A plain cv::Mat copy would share the pixels and hide a change, so the reference has to be
      // a deep clone.
      const cv::Mat before = f.clone();
      std::vector<cv::Rect> got = hotspot::detect(f, 1.0f, offset);
      // Contour order is the search's; compare as sets.
      auto key = [](const cv::Rect& a, const cv::Rect& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); };
      std::vector<cv::Rect> want = c.expected;
      // Sorting by row, then column, gives both lists one order; the table itself names the spot
      // at (400, 300) before the one at (100, 100).
      std::sort(got.begin(), got.end(), key);
      std::sort(want.begin(), want.end(), key);
      EXPECT_EQ(got, want);
      // NORM_INF is the largest difference at a single pixel, so zero means that no pixel differs.
      EXPECT_EQ(cv::norm(f, before, cv::NORM_INF), 0.0) << "the caller's frame changed";
    }
  }
}

TEST(HotspotDetect, PeakContrastArgumentAndBadFrames) {
  const cv::Mat f = frame_with(kWarm, {{200, 200, 3, 3}});
  // The spot is 5 degrees above its ring: a contrast threshold of 6 drops it.
  EXPECT_EQ(hotspot::detect(f, 4.0f, hotspot::kKelvinOffset).size(), 1u);
  EXPECT_TRUE(hotspot::detect(f, 6.0f, hotspot::kKelvinOffset).empty());
  EXPECT_TRUE(hotspot::detect(cv::Mat(), 1.0f, hotspot::kKelvinOffset).empty());
  // A three-channel image is turned down with an empty list, just like a frame without data.
  EXPECT_TRUE(hotspot::detect(cv::Mat(8, 8, CV_16UC3, cv::Scalar(1, 2, 3)), 1.0f, hotspot::kKelvinOffset).empty());
}

TEST(VarnokVector, WindowMapsTheRangeOntoFullLumaWithNeutralChroma) {
  const std::vector<uint16_t> in = {1000, 1500, 2000, 500, 2500, 1001};
  // Prefilled with 0xFFFF, so an element the conversion skipped would fail the chroma check.
  std::vector<uint16_t> out(in.size(), 0xFFFF);
  uint16_t lo = 0, hi = 0;
  // With a count of 4, the 2500 at index 4 must not become the maximum.
  find_min_max(in.data(), 4, &lo, &hi);  // the first four only
  EXPECT_EQ(lo, 500);
  EXPECT_EQ(hi, 2000);
  gray16_to_8_window(in.data(), out.data(), static_cast<int>(in.size()), 1000, 2000);
  // The factor is 255 * 65536 / 1000, cut to 16711, which is why the middle of the window gives
  // 127 and not 128. Inputs outside the window clamp: 500 to 0 and 2500 to 255. 1001 is one step
  // above the bottom and still rounds to 0.
  const std::vector<int> luma = {0, 127, 255, 0, 255, 0};  // (500 * 16711 + 0x8000) >> 16 = 127
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i] & 0xFF, 0x80);  // U/V byte first in memory
    EXPECT_EQ(out[i] >> 8, luma[i]);
  }
  // An empty input leaves the extremes crossed, low above high. Passed on as a window, that pair
  // falls under the min >= max case below.
  find_min_max(in.data(), 0, &lo, &hi);
  EXPECT_EQ(lo, 65535);
  EXPECT_EQ(hi, 0);
  // min >= max writes nothing.
  std::vector<uint16_t> keep(3, 7);
  gray16_to_8_window(in.data(), keep.data(), 3, 2000, 2000);
  EXPECT_EQ(keep, std::vector<uint16_t>(3, 7));
}

// Columns of row `y` that hold the colour word.
std::vector<int> painted_columns(const std::vector<uint8_t>& pic, int w, int y, uint32_t colour) {
  std::vector<int> cols;
  // One 4-byte word covers two pixels that share U and V, so the scan moves by pairs and a match
  // counts for both columns. Rows are taken to be w * 2 bytes apart without padding, and w has to
  // be even.
  for (int x = 0; x < w; x += 2) {
    uint32_t v;
    std::memcpy(&v, pic.data() + static_cast<size_t>(y) * w * 2 + x * 2, 4);
    if (v == colour) {
      cols.push_back(x);
      cols.push_back(x + 1);
    }
  }
  return cols;
}

TEST(VarnokVector, FrameBarsLieOutsideTheBoxOnEvenColumnsAndClipAtEdges) {
  const int w = 32, h = 24;
  const uint32_t red = varnok_uyvy_colour(255, 0, 0);
  // In memory the word is the bytes 5A 52 F0 52, that is U, Y, V, Y on a little-endian machine.
  EXPECT_EQ(red, 0x52F0525Au) << "U 90, Y 82, V 240";
  std::vector<uint8_t> pic(static_cast<size_t>(w * h * 2), 0);
  // Box x = 7, w = 5 framed with thickness 4: the left bar spans x 3..7, rounded down to 2..6.
  draw_rect_frame_yuyv_neon(pic.data(), w, h, w * 2, 7, 10, 5, 3, 4, red);
  // Row 11 runs through the box (rows 10..12), so only the side bars show. The right bar starts at
  // x + w = 12, and columns 6..11 between the bars stay unpainted.
  EXPECT_EQ(painted_columns(pic, w, 11, red), (std::vector<int>{2, 3, 4, 5, 12, 13, 14, 15}));
  // The top bar spans x - t .. x + w + t (3..16, rounded to 2..16) on rows 6..9.
  EXPECT_EQ(painted_columns(pic, w, 6, red).front(), 2);
  EXPECT_EQ(painted_columns(pic, w, 6, red).back(), 15);
  EXPECT_TRUE(painted_columns(pic, w, 5, red).empty());
  EXPECT_FALSE(painted_columns(pic, w, 16, red).empty());  // bottom bar: rows 13..16
  EXPECT_TRUE(painted_columns(pic, w, 17, red).empty());
  // A box at the corner clips to the picture instead of writing outside it.
  std::vector<uint8_t> guarded(static_cast<size_t>(w * h * 2) + 64, 0xEE);
  // The box covers -3..34 by -3..26 around a 32 x 24 picture, so all four bars fall outside it.
  // The 64 guard bytes are exactly one more row, where a bar drawn below the picture would land.
  draw_rect_frame_yuyv_neon(guarded.data(), w, h, w * 2, -3, -3, w + 6, h + 6, 4, red);
  for (size_t i = static_cast<size_t>(w * h * 2); i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0xEE) << i;
}

TEST(VarnokDatagram, LayoutForNoneOneAndTwoBoxes) {
  std::vector<uint8_t> d;
  // The length is 9 * n + 15: a counter byte, four pts bytes with the lowest first, a count byte,
  // nine bytes per box and nine closing zeros.
  EXPECT_EQ(varnok_build_datagram(7, 0x11223344u, {}, d), 15);
  EXPECT_EQ(d, (std::vector<uint8_t>{7, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::vector<tx_detact_rect_t> two = {{0, 0, 0x0102, 3, 4, 5}, {0, 0, 640, 511, 12, 9}};
  ASSERT_EQ(varnok_build_datagram(1, 2, two, d), 33);
  EXPECT_EQ(d[5], 2);
  // Each box holds x, y, width and height as 16-bit values, low byte first, and then a zero byte;
  // x = 0x0102 therefore appears as 02 01.
  const std::vector<uint8_t> box0 = {0x02, 0x01, 3, 0, 4, 0, 5, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 6, d.begin() + 15), box0);
  const std::vector<uint8_t> box1 = {0x80, 0x02, 0xFF, 0x01, 12, 0, 9, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 15, d.begin() + 24), box1);
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 24, d.end()), std::vector<uint8_t>(9, 0));
  // More boxes than the count byte holds: the datagram carries what it counts.
  std::vector<tx_detact_rect_t> many(300, tx_detact_rect_t{0, 0, 1, 1, 1, 1});
  // Of the 300 boxes 255 are sent, giving 2310 bytes. The count byte and the length must agree, or
  // a reader would look for boxes in the wrong place.
  EXPECT_EQ(varnok_build_datagram(1, 2, many, d), 9 * 255 + 15);
  EXPECT_EQ(d[5], 255);
}

TEST(VarnokGate, TenOfThirtyFramesPassEveryThird) {
  struct gate_case {
    int fps;
    std::vector<bool> pass;  // frames at 0, 33, 67, ... ms
  };
  // At 10 fps the deadlines lie 100 ms apart. Frame 3 comes at exactly 100 ms and is held back,
  // frame 4 at 133 ms passes; likewise 200 ms waits for 233 and 300 for 333. A rate of 0 turns the
  // gate off.
  const std::vector<gate_case> cases = {
      // The first frame finds the deadline far behind: pulled to now, it passes.
      {10, {true, false, false, false, true, false, false, true, false, false, true, false}},
      {0, std::vector<bool>(12, true)},
  };
  for (const gate_case& c : cases) {
    SCOPED_TRACE(c.fps);
    varnok_algo a(0, 0, 0, 0, 0, c.fps, 0, 0, 0, 0, "");
    const uint32_t t0 = 500000;
    for (size_t i = 0; i < c.pass.size(); ++i)
      EXPECT_EQ(a.rate_gate(t0 + static_cast<uint32_t>(i * 1000 / 30)), c.pass[i]) << "frame " << i;
  }
  // A clock jump of more than a second resets the deadline instead of bursting.
  varnok_algo a(0, 0, 0, 0, 0, 10, 0, 0, 0, 0, "");
  // Each run of 30 frames spans 957 ms and should let about 10 through. If the deadline stayed
  // behind after the 8 s jump, it would trail every frame of the second run, and all 30 would
  // pass.
  int passed = 0;
  for (int i = 0; i < 30; ++i) passed += a.rate_gate(1000000 + static_cast<uint32_t>(i) * 33) ? 1 : 0;
  for (int i = 0; i < 30; ++i) passed += a.rate_gate(9000000 + static_cast<uint32_t>(i) * 33) ? 1 : 0;
  EXPECT_NEAR(passed, 20, 2);
}

// A 16-bit frame in a block, processed as the stage's thread does.
struct test_frame {
  std::vector<uint8_t> buf;
  block_t b{};
  // The copy takes the pixels as one run, so `m` must be continuous, as a freshly created matrix
  // is. The 16 extra bytes are spare room after the picture and are not counted in i_buffer. The
  // block's own buffer pointer stays null, since process_frame is handed the pixels separately.
  test_frame(const cv::Mat& m, int64_t pts) : buf(static_cast<size_t>(m.total() * 2 + 16)) {
    std::memcpy(buf.data(), m.data, m.total() * 2);
    b.width = m.cols;
    b.height = m.rows;
    b.pts = pts;
    b.i_buffer = static_cast<int>(m.total() * 2);
  }
};

class UdpReader {
 public:
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back, so
  // the test depends on no fixed port being free.
  UdpReader() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~UdpReader() { ::close(fd_); }
  int port() const { return port_; }
  // Datagrams that arrive within `ms`.
  std::vector<std::vector<uint8_t>> take(int ms) {
    std::vector<std::vector<uint8_t>> out;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      // Larger than any UDP payload, so no datagram is cut and its size can be checked exactly.
      std::vector<uint8_t> d(65536);
      ssize_t n = ::recv(fd_, d.data(), d.size(), 0);
      if (n < 0) break;
      d.resize(static_cast<size_t>(n));
      out.push_back(d);
      // The full wait applies only to the first datagram. After that, 50 ms of silence ends the
      // collection, which keeps the per-frame calls short.
      ms = 50;
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(VarnokStage, DatagramsCountFramesAndReportOnlyFramesWithSpots) {
  UdpReader rx;
  varnok_algo a(1, 1, 1, rx.port(), 0x7F000001u, 0, 255, 0, 0, 3, "");
  std::vector<uint8_t> work(VARNOK_WORK_BYTES);
  // Small frames keep the 70 detections quick under the sanitizers.
  constexpr int w = 256, h = 192;
  const cv::Mat flat = frame_with(kWarm, {}, kSpot, w, h);
  const cv::Mat spotted = frame_with(kWarm, {{100, 120, 3, 3}}, kSpot, w, h);
  // Frame 1 creates the socket and reports its empty list; frames 2..3 are empty and silent.
  for (int i = 0; i < 3; ++i) {
    test_frame f(flat, 1000 + i);
    a.process_frame(&f.b, f.buf.data());
  }
  auto got = rx.take(500);
  // Frames 2 and 3 send nothing, yet the next datagram carries 4: the counter moves with every
  // processed frame, not with every datagram.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 15u);
  EXPECT_EQ(got[0][0], 1);
  // Frames 4..70 carry a spot: one 24-byte datagram each, the counter running 4..59, 0, 1, ...
  std::vector<int> counters;
  for (int i = 3; i < 70; ++i) {
    // The pts lies just above 2^32, so the datagram can match `i` only if the upper half is
    // dropped.
    test_frame f(spotted, 0x100000000LL + i);
    std::memcpy(work.data(), f.buf.data(), f.buf.size() - 16);
    // The picture is converted inside `work`, while the size is read from the block and the new
    // fourcc is written to it.
    a.process_frame(&f.b, work.data());
    EXPECT_TRUE(a.has_detections());
    EXPECT_EQ(f.b.fourcc, 0x59565955u);  // UYVY
    if (i == 3) {
      // Background black, spot white, the frame red, thickness rounded up to 4.
      EXPECT_EQ(a.thickness(), 4);
      // In UYVY the luma is the second byte of each pixel.
      auto luma = [&](int x, int y) { return work[static_cast<size_t>(y * w + x) * 2 + 1]; };
      EXPECT_EQ(luma(200, 50), 0);
      EXPECT_EQ(luma(101, 121), 255);
      EXPECT_EQ(luma(98, 121), 82);  // left bar 96..99
      EXPECT_EQ(luma(94, 121), 0);
    }
    // Reading after every frame keeps the datagrams in step with `i`, which the pts check relies
    // on.
    for (auto& d : rx.take(500)) {
      ASSERT_EQ(d.size(), 24u);
      EXPECT_EQ(d[5], 1);
      EXPECT_EQ(d[6] | d[7] << 8, 100);
      EXPECT_EQ(d[8] | d[9] << 8, 120);
      EXPECT_EQ(d[10], 3);
      EXPECT_EQ(d[12], 3);
      uint32_t pts;
      std::memcpy(&pts, &d[1], 4);
      EXPECT_EQ(pts, static_cast<uint32_t>(i)) << "low 32 bits of the pts";
      counters.push_back(d[0]);
    }
  }
  ASSERT_EQ(counters.size(), 67u);
  EXPECT_EQ(counters[0], 4);
  // The first entry is 4, so index 55 holds 4 + 55 = 59, the last value before the counter returns
  // to 0.
  EXPECT_EQ(counters[55], 59);
  EXPECT_EQ(counters[56], 0);
  EXPECT_EQ(counters[57], 1);
}

// With no spread between minimum and maximum, gray16_to_8_window would write nothing, yet the
// stage still has to deliver a valid UYVY picture. A kWarm pixel is the bytes 30 75, so input left
// unconverted could not pass as black.
TEST(VarnokStage, UniformFrameBecomesBlackWithoutDetection) {
  varnok_algo a(1, 1, 0, 0, 0, 0, 255, 0, 0, 2, "");
  test_frame f(frame_with(kWarm, {}), 0);
  a.process_frame(&f.b, f.buf.data());
  EXPECT_FALSE(a.has_detections());
  for (size_t i = 0; i + 1 < f.buf.size() - 16; i += 2) {
    ASSERT_EQ(f.buf[i], 0x80) << i;
    ASSERT_EQ(f.buf[i + 1], 0) << i;
  }
}

// Returns full paths in no particular order, and throws if the directory does not exist.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

TEST(VarnokStage, RecordingHoldsOneFramePerSecondAndEndsASecondAfterTheLastSpot) {
  unit_test::TempRoot root;
  root.write("/rec/keep", "");
  // Small frames: 64 x 64 x 2 = 8192 bytes, whole 512-byte units.
  const cv::Mat spotted = cv::Mat(64, 64, CV_16UC1, cv::Scalar(kWarm));
  // The region shares its pixels with `spotted`, so the write goes through although the matrix
  // header is const.
  spotted(cv::Rect(30, 30, 3, 3)).setTo(cv::Scalar(kWarm + kSpot));
  const cv::Mat flat(64, 64, CV_16UC1, cv::Scalar(kWarm));
  // The last argument, 3, comes back in the file name as _mux3.
  varnok_algo a(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "/rec/clip.ts", 3);
  EXPECT_EQ(a.record_dir(), "/rec/");
  // aligned_alloc needs a size that is a multiple of the alignment; 8192 is 16 * 512.
  auto* work = static_cast<uint8_t*>(std::aligned_alloc(512, 8192));
  uint8_t first_luma = 0;
  // Spots at 0 ms and 500 ms, frames every 100 ms until 3 s.
  for (uint32_t t = 0; t <= 3000; t += 100) {
    // The last spot is at 500 ms, so recording is due to end at 1500 ms; the checks at 1400 and
    // 1600 stand on either side. The frame at 1000 ms is still written although it has no spot,
    // and the one due at 2000 ms comes too late.
    test_frame f((t == 0 || t == 500) ? spotted : flat, t);
    std::memcpy(work, f.buf.data(), 8192);
    a.process_frame(&f.b, work);
    a.record_raw(work, 8192, 700000 + t);
    // Pixel (31, 31) is the centre of the spot. It is read now because the next frame overwrites
    // `work`.
    if (t == 0) first_luma = work[(31 * 64 + 31) * 2 + 1];
    if (t == 1400) {
      EXPECT_TRUE(a.recording());
    }
    if (t == 1600) {
      EXPECT_FALSE(a.recording()) << "closed a second after the last spot";
    }
  }
  std::free(work);
  std::vector<std::string> files;
  for (const auto& f : files_in(root.at("/rec"))) {
    if (f.find(".yuv") != std::string::npos) files.push_back(f);
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("_mux3.yuv"), std::string::npos) << files[0];
  struct stat st {};
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 * 8192) << "frames at 0 ms and 1000 ms";
  EXPECT_EQ(first_luma, 255);
}

TEST(VarnokStage, WithoutARecordingDirectoryNothingIsWritten) {
  unit_test::TempRoot root;
  const std::string cwd = std::filesystem::current_path();
  // A path without a slash gives no recording directory. Working from the empty temporary root
  // makes a file written to a relative path show up in the final check.
  std::filesystem::current_path(root.path());
  varnok_algo a(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "clip.ts");
  EXPECT_EQ(a.record_dir(), "");
  test_frame f(frame_with(kWarm, {{100, 100, 3, 3}}), 0);
  a.process_frame(&f.b, f.buf.data());
  // Without a detection there would be nothing to record anyway, and the check after record_raw
  // would prove nothing.
  ASSERT_TRUE(a.has_detections());
  a.record_raw(f.buf.data(), kW * kH * 2, 1000);
  EXPECT_FALSE(a.recording());
  // The old directory is restored before `root` goes out of scope.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(VarnokStage, OverlongRecordingNameRecordsNothing) {
  unit_test::TempRoot root;
  // The directory part alone is 62 characters. It exists and a spot is detected, so the length of
  // the name is what is left to stop the recording.
  const std::string dir = "/" + std::string(60, 'd') + "/";
  root.write(dir + "keep", "");
  varnok_algo a(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, (dir + "x.ts").c_str());
  const cv::Mat spotted = frame_with(kWarm, {{100, 100, 3, 3}});
  test_frame f(spotted, 0);
  a.process_frame(&f.b, f.buf.data());
  ASSERT_TRUE(a.has_detections());
  a.record_raw(f.buf.data(), kW * kH * 2, 1000);
  EXPECT_FALSE(a.recording());
  EXPECT_EQ(files_in(root.at(dir)).size(), 1u) << "only the marker file";
}

TEST(VarnokStage, FifosCannotBeReplacedAndStopEndsTheThread) {
  block_fifo_t* in = block_FifoNew();
  block_fifo_t* other = block_FifoNew();
  block_fifo_t* out = block_FifoNew();
  {
    // The stage lives in an inner scope so that its thread has ended and the object is gone before
    // the FIFOs it uses are released.
    varnok_algo a(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "");
    a.setInputFifo(in);
    // The second call is ignored: the first FIFO stays in place.
    a.setInputFifo(other);
    EXPECT_EQ(a.inputFifo(), in);
    a.setOutputFifo(out);
    ASSERT_EQ(a.start(), 0);
    // Frames too large for the working buffer, or shorter than their size
    // says, pass on unprocessed (still 16-bit, bytes untouched).
    struct odd_frame {
      int w, h, payload;
    };
    // The first frame has its full 4,400,000 bytes but is too large; the second claims 640 x 512,
    // which needs 655,360 bytes, and brings 1000.
    for (const odd_frame& o : {odd_frame{2000, 1100, 2000 * 1100 * 2}, odd_frame{640, 512, 1000}}) {
      SCOPED_TRACE(o.w);
      block_t* f = block_Alloc(o.payload);
      ASSERT_NE(f, nullptr);
      std::memset(f->p_buffer, 0x5A, static_cast<size_t>(o.payload));
      f->i_buffer = o.payload;
      f->width = o.w;
      f->height = o.h;
      // These are the characters "Y16 ", low byte first. A processed frame would come out marked
      // UYVY instead.
      f->fourcc = 0x20363159u;
      block_FifoPut(in, f);
      block_t* got = nullptr;
      // Waits up to 100 * 50 ms = 5 s for the thread, but goes on as soon as the frame arrives.
      for (int i = 0; i < 100 && !got; ++i) got = block_FifoGetTimeout(out, 50);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->fourcc, 0x20363159u);
      EXPECT_EQ(got->p_buffer[o.payload - 1], 0x5A);
      // The block went in through one FIFO and came out of the other, so the test now owns it and
      // must release it.
      block_Release(got);
    }
    a.stop();
  }
  block_FifoRelease(in);
  block_FifoRelease(other);
  block_FifoRelease(out);
}

}  // namespace
