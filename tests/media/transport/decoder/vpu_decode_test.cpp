// Video decoder element over the software decoder engine: H.264, H.265 and
// JPEG streams made by the ffmpeg command line decoded into NV12 frames in
// frame memory and compared with ffmpeg's own decode; output FIFO rules,
// framebuffer pool, corrupt packets, start/stop counting.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "block.h"
#include "cmd_runner.h"
#include "framemem.h"
#include "oslite.h"
#include "unit_test_support.h"
#include "decoder/vpu_decode.h"

namespace {

constexpr int kW = 320, kH = 240, kFrames = 12;
constexpr uint32_t kNV12 = 0x3231564E;

std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Splits an elementary stream into access units with libavcodec's parser.
std::vector<std::vector<uint8_t>> split_units(const std::vector<uint8_t>& es, AVCodecID id) {
  std::vector<std::vector<uint8_t>> units;
  AVCodecParserContext* pc = av_parser_init(id);
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  const uint8_t* p = es.data();
  int left = static_cast<int>(es.size());
  bool flushed = false;
  while (!flushed) {
    uint8_t* out = nullptr;
    int out_size = 0;
    int used = av_parser_parse2(pc, ctx, &out, &out_size, left ? p : nullptr, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (left == 0) flushed = true;
    p += used;
    left -= used;
    if (out_size > 0) units.emplace_back(out, out + out_size);
  }
  av_parser_close(pc);
  avcodec_free_context(&ctx);
  return units;
}

// PSNR of an NV12 frame against a planar 4:2:0 reference frame.
double psnr_nv12_vs_i420(const uint8_t* nv12, const uint8_t* i420, int w, int h) {
  double se = 0;
  const size_t luma = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < luma; ++i) {
    double d = double(nv12[i]) - double(i420[i]);
    se += d * d;
  }
  const size_t cs = luma / 4;
  for (size_t i = 0; i < cs; ++i) {
    double du = double(nv12[luma + 2 * i]) - double(i420[luma + i]);
    double dv = double(nv12[luma + 2 * i + 1]) - double(i420[luma + cs + i]);
    se += du * du + dv * dv;
  }
  double mse = se / double(luma * 3 / 2);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

block_t* packet_block(const std::vector<uint8_t>& unit, int codec_id) {
  block_t* b = block_Alloc(static_cast<int>(unit.size()));
  memcpy(b->p_buffer, unit.data(), unit.size());
  b->i_buffer = static_cast<int>(unit.size());
  b->codec_id = codec_id;
  b->stream_id = 0;
  return b;
}

struct Codec {
  const char* name;
  int codec_id;
  AVCodecID parser;
  std::vector<std::string> encode_args;  // ffmpeg output options
  const char* ref_pix_fmt;
};

class VpuDecode : public ::testing::TestWithParam<Codec> {
 protected:
  void SetUp() override {
    ASSERT_EQ(framemem_open(), 0);
    in = block_FifoNew();
    out = block_FifoNew();
  }
  void TearDown() override {
    // Pictures still queued are the element's frame records: drop them
    // before the element goes.
    if (dec) dec->stop(dec);
    if (out) block_FifoEmpty(out);
    if (out2) block_FifoEmpty(out2);
    if (dec) dec->close(dec);
    block_FifoRelease(in);
    block_FifoRelease(out);
    block_FifoRelease(out2);
    framemem_close();
  }
  // Encodes kFrames of a moving test picture and decodes them with ffmpeg.
  void make_stream(const Codec& c) {
    es_path = root.at("/stream.es");
    ref_path = root.at("/ref.yuv");
    std::vector<std::string> enc = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=320x240:rate=25", "-frames:v", std::to_string(kFrames)};
    enc.insert(enc.end(), c.encode_args.begin(), c.encode_args.end());
    enc.push_back(es_path);
    ASSERT_EQ(cmdr_run(enc), 0);
    ASSERT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-i", es_path, "-f", "rawvideo", "-pix_fmt", c.ref_pix_fmt,
                        ref_path}),
              0);
    units = split_units(read_file(es_path), c.parser);
    ref = read_file(ref_path);
    ASSERT_EQ(ref.size(), size_t(kFrames) * kW * kH * 3 / 2);
  }
  void open_decoder() {
    vpu_decode_open_t p{in, 3};
    dec = vpu_decode_open(&p);
    ASSERT_NE(dec, nullptr);
  }
  // Waits for the next picture in out (bounded wait: the decoder must answer).
  block_t* next_frame(block_fifo_t* f, int ms = 5000) { return block_FifoGetTimeout(f, ms); }

  unit_test::TempRoot root;
  std::string es_path, ref_path;
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> ref;
  block_fifo_t* in = nullptr;
  block_fifo_t* out = nullptr;
  block_fifo_t* out2 = nullptr;
  vpu_decode_t* dec = nullptr;
};

TEST_P(VpuDecode, DecodesEveryPictureLikeFfmpeg) {
  const Codec& c = GetParam();
  make_stream(c);
  ASSERT_GE(units.size(), size_t(kFrames));
  open_decoder();
  dec->connect(dec, out);
  dec->start(dec);
  int got = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    block_FifoPut(in, packet_block(units[i], c.codec_id));
    block_t* f = next_frame(out);
    ASSERT_NE(f, nullptr) << "no picture for unit " << i;
    EXPECT_EQ(f->fourcc, kNV12);
    EXPECT_EQ(f->width, kW);
    EXPECT_EQ(f->height, kH);
    EXPECT_EQ(f->i_buffer, kW * kH * 3 / 2);
    EXPECT_EQ(f->mux_id, 3);
    // The picture lies in frame memory: its physical address resolves to it.
    ASSERT_TRUE(framemem_range_valid(static_cast<uint32_t>(f->phys_addr), f->i_buffer));
    const uint8_t* px = static_cast<const uint8_t*>(framemem_phys_to_virt(static_cast<uint32_t>(f->phys_addr), f->i_buffer));
    ASSERT_NE(px, nullptr);
    EXPECT_GE(psnr_nv12_vs_i420(px, ref.data() + size_t(got) * kW * kH * 3 / 2, kW, kH), 40.0) << "picture " << got;
    block_Release(f);
    got++;
  }
  EXPECT_EQ(got, kFrames);
  vpu_decode_info_t info;
  vpu_decode_info(dec, &info);
  EXPECT_EQ(info.codec, c.codec_id == 7 ? 7 : (c.codec_id == 27 ? 27 : 173));
  if (c.codec_id != 7) {
    // A fresh pool is the stream's minimum plus four; pictures handed out
    // are returned at once, so the decoder never asks for more.
    EXPECT_EQ(info.pool_size, info.min_framebuffers + 4);
  }
  vpu_decode_status_t st;
  memset(&st, 0x5A, sizeof(st));
  dec->status(dec, st);
  vpu_decode_status_t zero{};
  EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VpuDecode,
    ::testing::Values(
        Codec{"H264", 27, AV_CODEC_ID_H264,
              {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"}, "yuv420p"},
        Codec{"H265", 173, AV_CODEC_ID_HEVC,
              {"-c:v", "libx265", "-x265-params", "bframes=0:log-level=error", "-pix_fmt", "yuv420p", "-f", "hevc"},
              "yuv420p"},
        Codec{"JPEG", 7, AV_CODEC_ID_MJPEG, {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mjpeg"}, "yuvj420p"}),
    [](const ::testing::TestParamInfo<Codec>& i) { return std::string(i.param.name); });

class VpuDecodeH264 : public VpuDecode {
 protected:
  void SetUp() override {
    VpuDecode::SetUp();
    make_stream(Codec{"H264", 27, AV_CODEC_ID_H264, {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"},
                      "yuv420p"});
  }
};

TEST_F(VpuDecodeH264, PictureGoesOnlyToEmptyOutputs) {
  open_decoder();
  out2 = block_FifoNew();
  dec->connect(dec, out);
  dec->connect(dec, out2);
  dec->connect(dec, out);  // connecting twice lists the FIFO once
  dec->start(dec);
  for (size_t i = 0; i < units.size(); ++i) {
    block_FifoPut(in, packet_block(units[i], 27));
    block_t* f = next_frame(out);
    ASSERT_NE(f, nullptr);
    block_Release(f);
  }
  // out2 was never drained: it got the first picture and nothing after it.
  EXPECT_EQ(block_FifoCount(out2), 1);
  EXPECT_EQ(block_FifoCount(out), 0);
  vpu_decode_info_t info;
  vpu_decode_info(dec, &info);
  EXPECT_EQ(info.frames_out, units.size() + 1);
  dec->stop(dec);
  block_FifoEmpty(out2);
}

TEST_F(VpuDecodeH264, CorruptPacketDoesNotEndTheTask) {
  open_decoder();
  dec->connect(dec, out);
  dec->start(dec);
  // The first picture decodes; then garbage; then the stream goes on.
  block_FifoPut(in, packet_block(units[0], 27));
  block_t* f = next_frame(out);
  ASSERT_NE(f, nullptr);
  block_Release(f);
  std::vector<uint8_t> junk = {0, 0, 0, 1, 0x65, 0xFF, 0x13, 0x77, 0x00, 0x00, 0x01, 0x41, 0x99};
  block_FifoPut(in, packet_block(junk, 27));
  for (size_t i = 1; i < units.size(); ++i) block_FifoPut(in, packet_block(units[i], 27));
  int after = 0;
  while (block_t* g = next_frame(out, 2000)) {
    after++;
    block_Release(g);
    if (after >= 1 && block_FifoCount(in) == 0) break;
  }
  EXPECT_GE(after, 1);
  EXPECT_EQ(dec->is_running(dec), 1);
}

TEST_F(VpuDecodeH264, AnyStopEndsTheTask) {
  open_decoder();
  dec->connect(dec, out);
  dec->start(dec);
  dec->start(dec);
  EXPECT_EQ(dec->is_running(dec), 1);
  dec->stop(dec);
  EXPECT_EQ(dec->is_running(dec), 0);
  // Stopped: packets are not decoded any more.
  block_FifoPut(in, packet_block(units[0], 27));
  EXPECT_EQ(block_FifoGetTimeout(out, 300), nullptr);
  block_FifoEmpty(in);
  // And it starts again, opening a new decoder on the next first packet.
  dec->start(dec);
  block_FifoPut(in, packet_block(units[0], 27));
  block_t* f = next_frame(out);
  ASSERT_NE(f, nullptr);
  block_Release(f);
}

TEST(VpuDecodeOpen, NullElementAndCloseClearPointer) {
  block_fifo_t* in = block_FifoNew();
  vpu_decode_open_t p{in, 0};
  vpu_decode_t* d = vpu_decode_open(&p);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->is_running(nullptr), 0);
  d->close(d);
  EXPECT_EQ(d, nullptr);
  block_FifoRelease(in);
}

}  // namespace
