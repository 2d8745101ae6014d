// ipu_resize against ffmpeg's scaler: every pair of the V4L2 codes the unit
// uses, with a source crop and a scale, must agree with
//   ffmpeg -vf crop,scale=flags=bilinear,format
// on the same picture within kMinPsnr dB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "framemem.h"
#include "ipu.h"
#include "unit_test_support.h"

namespace {

// Agreement bound. The YUV pairs are scaled with libyuv, whose bilinear
// filter takes two taps where ffmpeg's widens its kernel when it scales down,
// and which places 4:2:0 chroma a little differently when it scales up: on
// this sharp-edged picture the two agree to 37.3 dB at worst, the pairs
// ffmpeg's own scaler does to 38 dB and more. A wrong plane, a swapped chroma
// pair or a wrong byte order costs far more than this.
constexpr double kMinPsnr = 36.0;

struct Fmt {
  const char* v4l2;
  const char* av;   // ffmpeg pixel format of the same bytes (after the fix-up below)
  int fixup;        // 0 none, 1 swap the 4:2:0 chroma planes (YV12), 2 swap U/V bytes (VYUY)
};

const Fmt kFmts[] = {
    {"YU12", "yuv420p", 0}, {"YV12", "yuv420p", 1}, {"NV12", "nv12", 0},       {"GREY", "gray", 0},
    {"RGB3", "rgb24", 0},   {"BGR3", "bgr24", 0},   {"RGB4", "rgba", 0},       {"BGR4", "bgra", 0},
    {"RGBP", "rgb565le", 0}, {"422P", "yuv422p", 0}, {"YUYV", "yuyv422", 0},   {"UYVY", "uyvy422", 0},
    {"VYUY", "uyvy422", 2},
};

uint32_t fourcc(const char* s) { return ipu_fourcc(s[0], s[1], s[2], s[3]); }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Turns ffmpeg's layout into the V4L2 layout (each fix-up is its own inverse).
void fixup(const Fmt& f, std::vector<uint8_t>& b, int w, int h) {
  if (f.fixup == 1) {
    const size_t y = size_t(w) * h, c = size_t(w / 2) * (h / 2);
    ASSERT_EQ(b.size(), y + 2 * c);
    std::swap_ranges(b.begin() + y, b.begin() + y + c, b.begin() + y + c);
  } else if (f.fixup == 2) {
    for (size_t i = 0; i + 3 < b.size(); i += 4) std::swap(b[i], b[i + 2]);
  }
}

// Samples of a frame as 8-bit components (RGB565 unpacked to 8 bits each).
std::vector<int> samples(const Fmt& f, const std::vector<uint8_t>& b) {
  std::vector<int> s;
  if (std::strcmp(f.v4l2, "RGBP") == 0) {
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      const int v = b[i] | b[i + 1] << 8;
      s.push_back(((v >> 11) & 31) << 3);
      s.push_back(((v >> 5) & 63) << 2);
      s.push_back((v & 31) << 3);
    }
  } else {
    s.assign(b.begin(), b.end());
  }
  return s;
}

double psnr(const Fmt& f, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const auto sa = samples(f, a), sb = samples(f, b);
  if (sa.size() != sb.size() || sa.empty()) return -1;
  double se = 0;
  for (size_t i = 0; i < sa.size(); ++i) se += double(sa[i] - sb[i]) * (sa[i] - sb[i]);
  if (se == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * sa.size() / se);
}

int ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  cmdr_opts o;
  o.flags = CMDR_QUIET;
  o.timeout_ms = 60000;
  return cmdr_run(argv, o);
}

struct Geometry {
  const char* name;
  int sw, sh;              // source frame
  int cx, cy, cw, ch;      // source crop
  int dw, dh;              // destination frame (whole frame written)
};

class IpuResize : public ::testing::Test {
 protected:
  static constexpr int kW = 320, kH = 240;

  void SetUp() override {
    if (cmdr_run({"ffmpeg", "-version"}, cmdr_opts{CMDR_QUIET}) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    framemem_close();
    h_ = ipu_open();
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    ipu_close(h_);
    framemem_remove();
  }

  // The test picture in format f at w x h as ffmpeg lays it out (made once
  // per format and size).
  std::string source_path(const Fmt& f, int w = kW, int h = kH) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string path = root_.path() + "/src_" + f.av + "_" + size + ".raw";
    if (!root_.exists(path.substr(root_.path().size()))) {
      EXPECT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=1", "-frames:v", "1", "-pix_fmt", f.av,
                        "-f", "rawvideo", path}),
                0);
    }
    return path;
  }

  // The test picture in format f, in V4L2 layout.
  std::vector<uint8_t> source(const Fmt& f, int w = kW, int h = kH) {
    auto b = read_file(source_path(f, w, h));
    fixup(f, b, w, h);
    return b;
  }

  // ffmpeg's result for the source picture of `in`, cropped and scaled, in
  // `out`. One ffmpeg run gives the results in every format of kFmts (one
  // output each); they are kept per geometry and source format.
  std::vector<uint8_t> reference(const Fmt& in, const Fmt& out, const Geometry& g) {
    auto& outs = refs_[std::string(g.name) + "/" + in.v4l2];
    if (outs.empty()) {
      std::vector<std::string> args{"-f", "rawvideo", "-pix_fmt", in.av, "-s",
                                    std::to_string(g.sw) + "x" + std::to_string(g.sh), "-i",
                                    source_path(in, g.sw, g.sh)};
      for (size_t i = 0; i < std::size(kFmts); ++i) {
        char vf[200];
        snprintf(vf, sizeof vf, "crop=%d:%d:%d:%d,scale=%d:%d:flags=bilinear,format=%s", g.cw, g.ch, g.cx, g.cy, g.dw,
                 g.dh, kFmts[i].av);
        args.insert(args.end(), {"-vf", vf, "-f", "rawvideo", root_.path() + "/ref_" + std::to_string(i) + ".raw"});
      }
      EXPECT_EQ(ffmpeg(args), 0);
      for (size_t i = 0; i < std::size(kFmts); ++i) {
        auto r = read_file(root_.path() + "/ref_" + std::to_string(i) + ".raw");
        fixup(kFmts[i], r, g.dw, g.dh);
        outs[kFmts[i].v4l2] = std::move(r);
      }
    }
    return outs[out.v4l2];
  }

  // Our result: the source in an exactly sized buffer, blitted into another.
  int ours(const Fmt& in, const Fmt& out, const Geometry& g, const std::vector<uint8_t>& src,
           std::vector<uint8_t>* result) {
    const uint64_t dbytes = ipu_frame_bytes(fourcc(out.v4l2), g.dw, g.dh);
    EXPECT_EQ(ipu_frame_bytes(fourcc(in.v4l2), g.sw, g.sh), src.size());
    ipu_buff_t* sb = ipu_alloc(int(src.size()), 0);
    ipu_buff_t* db = ipu_alloc(int(dbytes), 0);
    EXPECT_TRUE(sb && db);
    if (!sb || !db) return -100;
    std::memcpy(sb->buf_vaddr, src.data(), src.size());
    ipu_dim_t sd{fourcc(in.v4l2), uint32_t(g.sw), uint32_t(g.sh), uint32_t(g.cx), uint32_t(g.cy), uint32_t(g.cw),
                 uint32_t(g.ch)};
    ipu_dim_t dd{fourcc(out.v4l2), uint32_t(g.dw), uint32_t(g.dh), 0, 0, uint32_t(g.dw), uint32_t(g.dh)};
    int r = ipu_resize(h_, sb->buf_paddr, &sd, db->buf_paddr, &dd, 0);
    const auto* p = static_cast<const uint8_t*>(db->buf_vaddr);
    result->assign(p, p + dbytes);
    ipu_free(sb);
    ipu_free(db);
    return r;
  }

  void check(const Fmt& in, const Fmt& out, const Geometry& g, std::map<std::string, std::vector<uint8_t>>& cache) {
    SCOPED_TRACE(std::string(g.name) + " " + in.v4l2 + " -> " + out.v4l2);
    const std::string key = std::string(in.v4l2) + "/" + std::to_string(g.sw) + "x" + std::to_string(g.sh);
    if (!cache.count(key)) cache[key] = source(in, g.sw, g.sh);
    std::vector<uint8_t> got;
    ASSERT_EQ(ours(in, out, g, cache[key], &got), 0);
    const auto want = reference(in, out, g);
    ASSERT_EQ(got.size(), want.size());
    const double p = psnr(out, got, want);
    EXPECT_GE(p, kMinPsnr);
    worst_ = std::min(worst_, p);
  }

  unit_test::TempRoot root_;
  std::map<std::string, std::map<std::string, std::vector<uint8_t>>> refs_;
  void* h_ = nullptr;
  double worst_ = 99.0;
};

TEST_F(IpuResize, EveryFormatPairMatchesFfmpegWithCropAndDownscale) {
  const Geometry g{"down", kW, kH, 16, 8, 256, 192, 176, 144};
  std::map<std::string, std::vector<uint8_t>> cache;
  for (const auto& in : kFmts)
    for (const auto& out : kFmts) check(in, out, g, cache);
  RecordProperty("worst_psnr_db", std::to_string(worst_));
}

TEST_F(IpuResize, UpscaleThroughNv12MatchesFfmpeg) {
  const Geometry g{"up", kW, kH, 34, 20, 96, 64, 200, 150};
  std::map<std::string, std::vector<uint8_t>> cache;
  const Fmt& nv12 = kFmts[2];
  for (const auto& f : kFmts) {
    check(f, nv12, g, cache);
    check(nv12, f, g, cache);
  }
  RecordProperty("worst_psnr_db", std::to_string(worst_));
}

// The scale factors and pairs of the unit's video paths, each against
// ffmpeg's scaler: scaled YUV (1080p to 720p is two thirds), same-size
// conversions between YUV and 32-bit RGB (the overlay paths), plain copies,
// and a downscale beyond one half.
TEST_F(IpuResize, VideoPathSizesMatchFfmpeg) {
  const Fmt& nv12 = kFmts[2];
  const Fmt& yu12 = kFmts[0];
  const Fmt& rgb4 = kFmts[6];
  const Fmt& bgr4 = kFmts[7];
  const Fmt& p422 = kFmts[9];
  const Fmt& yuyv = kFmts[10];
  const Fmt& uyvy = kFmts[11];
  struct Case {
    Geometry g;
    const Fmt* in;
    const Fmt* out;
  } cases[] = {
      {{"two_thirds", 960, 540, 0, 0, 960, 540, 640, 360}, &nv12, &yuyv},
      {{"two_thirds", 960, 540, 0, 0, 960, 540, 640, 360}, &nv12, &nv12},
      {{"third", 960, 540, 0, 0, 960, 540, 320, 180}, &nv12, &yu12},
      {{"double", 320, 180, 0, 0, 320, 180, 640, 360}, &p422, &uyvy},
      {{"same", 640, 360, 0, 0, 640, 360, 640, 360}, &uyvy, &rgb4},
      {{"same", 640, 360, 0, 0, 640, 360, 640, 360}, &yuyv, &bgr4},
      {{"same", 640, 360, 0, 0, 640, 360, 640, 360}, &p422, &rgb4},
      {{"same", 640, 360, 0, 0, 640, 360, 640, 360}, &rgb4, &yuyv},
      {{"same", 640, 360, 0, 0, 640, 360, 640, 360}, &bgr4, &nv12},
      {{"same", 640, 360, 0, 0, 640, 360, 640, 360}, &rgb4, &rgb4},
      {{"same", 640, 360, 0, 0, 640, 360, 640, 360}, &yuyv, &uyvy},
      {{"same", 640, 360, 0, 0, 640, 360, 640, 360}, &yu12, &nv12},
      {{"same", 640, 360, 0, 0, 640, 360, 640, 360}, &nv12, &rgb4},
  };
  std::map<std::string, std::vector<uint8_t>> cache;
  for (const auto& c : cases) check(*c.in, *c.out, c.g, cache);
  RecordProperty("worst_psnr_db", std::to_string(worst_));
}

TEST_F(IpuResize, DestinationRectangleOnlyIsWritten) {
  const Fmt& yuyv = kFmts[10];
  const Fmt& rgb3 = kFmts[4];
  const auto src = source(yuyv);
  const int dw = 200, dh = 160, rx = 24, ry = 16, rw = 128, rh = 96;
  ipu_buff_t* sb = ipu_alloc(int(src.size()), 0);
  ipu_buff_t* db = ipu_alloc(dw * dh * 3, 0);
  ASSERT_TRUE(sb && db);
  std::memcpy(sb->buf_vaddr, src.data(), src.size());
  std::memset(db->buf_vaddr, 0x55, size_t(dw) * dh * 3);
  ipu_dim_t sd{fourcc("YUYV"), kW, kH, 0, 0, kW, kH};
  ipu_dim_t dd{fourcc("RGB3"), dw, dh, rx, ry, rw, rh};
  ASSERT_EQ(ipu_resize(h_, sb->buf_paddr, &sd, db->buf_paddr, &dd, 0), 0);
  const auto* p = static_cast<const uint8_t*>(db->buf_vaddr);
  std::vector<uint8_t> inside;
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      const uint8_t* px = p + (size_t(y) * dw + x) * 3;
      if (x >= rx && x < rx + rw && y >= ry && y < ry + rh) {
        inside.insert(inside.end(), px, px + 3);
      } else {
        ASSERT_TRUE(px[0] == 0x55 && px[1] == 0x55 && px[2] == 0x55) << "x=" << x << " y=" << y;
      }
    }
  const auto want = reference(yuyv, rgb3, Geometry{"rect", kW, kH, 0, 0, kW, kH, rw, rh});
  EXPECT_GE(psnr(rgb3, inside, want), kMinPsnr);
  ipu_free(sb);
  ipu_free(db);
}

}  // namespace
