// The KYB checksum, BCD and colour conversion against python3, and the
// buffer pools of the video paths.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "kyb_overlay.h"
#include "kyb_shared.h"
#include "kyb_test_support.h"
#include "unit_test_support.h"

namespace {

// The reference computation, run by the test itself (not the unit's runner).
std::string python(const std::string& code, const std::string& input = {}) {
  return kyb_test::run({kyb_test::kPython, "-c", code}, 30000, &input);
}

// Two lowercase digits per byte, high nibble first, so 0xA5 becomes "a5". This is the form
// bytes.fromhex reads and bytes.hex prints, which lets the tests compare plain strings.
std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

TEST(KybShared, Crc16AgainstPython) {
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 not installed";
  // A fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> inputs = {{}, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, {0xA5, 0xA5}};
  for (int len : {1, 31, 32, 255, 4000}) {
    std::vector<uint8_t> v(static_cast<size_t>(len));
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    inputs.push_back(v);
  }
  std::string lines;
  // One line per input. The empty input becomes a blank line, so the script splits on the newline
  // and drops only the last piece; skipping blank lines would shift every later result by one.
  for (const auto& v : inputs) lines += hex(v) + "\n";
  // crc_hqx uses polynomial 0x1021, here started at 0xFFFF; the digits 1 to 9 give 0x29B1.
  const std::string got = python(
      "import sys, binascii\n"
      "for l in sys.stdin.read().split('\\n')[:-1]: print(binascii.crc_hqx(bytes.fromhex(l), 0xFFFF))\n",
      lines);
  std::istringstream in(got);
  for (const auto& v : inputs) {
    unsigned want = 0;
    ASSERT_TRUE(in >> want) << got;
    EXPECT_EQ(CalcCrc16kyb(v.data(), v.size()), want) << hex(v);
  }
  // With no bytes the start value comes back unchanged, and the null pointer must not be read.
  EXPECT_EQ(CalcCrc16kyb(nullptr, 0), 0xFFFF);
}

TEST(KybShared, BcdAndByteOrder) {
  struct Case {
    int in;
    uint32_t out;
  };
  // Each decimal digit fills one nibble, so 99999999 is the largest value that fits 32 bits.
  // Negative input gives 0.
  for (const Case& c : {Case{117098, 0x00117098u}, Case{1011, 0x00001011u}, Case{0, 0}, Case{-5, 0}, Case{9, 9},
                        Case{99999999, 0x99999999u}})
    EXPECT_EQ(decimalToBCD(c.in), c.out) << c.in;
  EXPECT_EQ(little2BigEndian(uint32_t{0x11223344u}), 0x44332211u);
  EXPECT_EQ(Big2LittleEndian(uint16_t{0xA5B6}), 0xB6A5);
}

TEST(KybShared, Rgb2Yuv422AgainstPython) {
  if (!unit_test::have_tool("python3")) GTEST_SKIP() << "python3 not installed";
  cv::Mat rgb(3, 8, CV_8UC3);
  std::mt19937 rng(3);
  for (int i = 0; i < rgb.rows * rgb.cols * 3; ++i) rgb.data[i] = static_cast<uint8_t>(rng());
  // The extremes sit in even columns because both chroma bytes are computed from the first pixel
  // of a pair. For 255, 0, 255 the script gives luma 106, then 221 and 202 as the chroma bytes.
  rgb.at<cv::Vec3b>(0, 0) = {255, 255, 255};
  rgb.at<cv::Vec3b>(0, 2) = {0, 0, 0};
  rgb.at<cv::Vec3b>(1, 0) = {255, 0, 255};
  cv::Mat yuv(3, 8, CV_8UC2);
  ASSERT_EQ(KYBOverlay::RGB2YUV422(rgb, yuv), 0);
  // Six RGB bytes (two pixels) become four: luma, red-weighted chroma, luma, blue-weighted chroma.
  // int() truncates instead of rounding, so the C++ side has to truncate too.
  const std::string want = python(
      "import sys\n"
      "d = bytes.fromhex(sys.stdin.read().strip()); out = []\n"
      "c = lambda v: max(0, min(255, int(v)))\n"
      "for i in range(0, len(d), 6):\n"
      "  r0,g0,b0,r1,g1,b1 = d[i:i+6]\n"
      "  out += [c(0.257*r0+0.504*g0+0.098*b0+16), c(0.439*r0-0.368*g0-0.071*b0+128),\n"
      "          c(0.257*r1+0.504*g1+0.098*b1+16), c(-0.148*r0-0.291*g0+0.439*b0+128)]\n"
      "print(bytes(out).hex())\n",
      hex(std::vector<uint8_t>(rgb.data, rgb.data + rgb.total() * 3)));
  EXPECT_EQ(hex(std::vector<uint8_t>(yuv.data, yuv.data + yuv.total() * 2)) + "\n", want);
  // Refused inputs: a destination of another width, then a source with four channels.
  cv::Mat wrong(3, 6, CV_8UC2);
  EXPECT_NE(KYBOverlay::RGB2YUV422(rgb, wrong), 0);
  cv::Mat four(3, 8, CV_8UC4);
  EXPECT_NE(KYBOverlay::RGB2YUV422(four, yuv), 0);
}

int g_allocs = 0;
// Zero-based index of the call that fails; -1 matches no call, as the count starts at 0.
int g_fail_at = -1;
ipu_buff_t* failing_alloc(int size, int cashable) {
  // The count is compared before it is raised, so an index of 2 fails the third call.
  if (g_allocs++ == g_fail_at) return nullptr;
  return ipu_alloc(size, cashable);
}

TEST(KybShared, PoolsRoundRobinSizesAndFailure) {
  unit_test::TempRoot root;  // frame memory of its own
  kyb_buf_pool_t* p = kby_buf_pool_alloc(4, 1920, 1080, 32);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->count, 4);
  for (int i = 0; i < 4; ++i) {
    // 1920 x 1080 pixels at 32 bits, or 4 bytes, each.
    EXPECT_EQ(p->entries[i].size, 8294400u);
    ASSERT_NE(p->entries[i].vaddr, nullptr);
    std::memset(p->entries[i].vaddr, i, 8294400);  // the whole buffer is usable
  }
  // The fifth request wraps round to entry 0.
  for (int want : {0, 1, 2, 3, 0, 1}) EXPECT_EQ(kby_buf_get(p), &p->entries[want]);
  kby_buf_pool_free(p);
  kyb_buf_pool_t* y = kby_buf_pool_alloc(4, 1920, 1080, 16);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->entries[3].size, 4147200u);
  kby_buf_pool_free(y);

  // The third allocation fails: no pool, and what was taken is given back
  // (a pool of the same size fits again afterwards).
  kyb_set_allocator(failing_alloc);
  g_allocs = 0;
  g_fail_at = 2;
  EXPECT_EQ(kby_buf_pool_alloc(4, 1920, 1080, 32), nullptr);
  // Allocation stops at the first failure: the fourth buffer is not requested.
  EXPECT_EQ(g_allocs, 3);
  kyb_set_allocator(nullptr);
  EXPECT_EQ(kby_buf_pool_alloc(0, 1920, 1080, 32), nullptr);
  EXPECT_EQ(kby_buf_get(nullptr), nullptr);
}

TEST(KybShared, CopyChecksItsBuffers) {
  unit_test::TempRoot root;
  kyb_buf_pool_t* p = kby_buf_pool_alloc(2, 640, 480, 32);
  ASSERT_NE(p, nullptr);
  void* h = kyb_buf_task_open();
  std::memset(p->entries[0].vaddr, 0x5A, p->entries[0].size);
  EXPECT_EQ(kyb_buf_copy(h, 640, 480, 32, &p->entries[0], &p->entries[1]), 0);
  // The last byte of the frame, index 1228799, shows that the copy ran to the end.
  EXPECT_EQ(static_cast<uint8_t*>(p->entries[1].vaddr)[640 * 480 * 4 - 1], 0x5A);
  EXPECT_EQ(kyb_buf_copy(h, 640, 480, 32, nullptr, &p->entries[1]), -1);
  // RGBA to YUYV: a white frame becomes Y high, chroma centred.
  std::memset(p->entries[0].vaddr, 0xFF, p->entries[0].size);
  // The conversion takes physical addresses, while the result is read through the virtual one.
  // YUYV needs 2 bytes a pixel, so it fits in the 32-bit buffer.
  ASSERT_EQ(kyb_buf_convert(h, 640, 480, p->entries[0].paddr, KYB_FMT_RGBA, 640, 480, p->entries[1].paddr,
                            KYB_FMT_YUYV),
            0);
  const uint8_t* yuyv = static_cast<uint8_t*>(p->entries[1].vaddr);
  EXPECT_GE(yuyv[0], 230);
  EXPECT_NEAR(yuyv[1], 128, 3);
  kyb_buf_task_close(h);
  // Closing also clears the caller's handle.
  EXPECT_EQ(h, nullptr);
  kby_buf_pool_free(p);
}

}  // namespace
