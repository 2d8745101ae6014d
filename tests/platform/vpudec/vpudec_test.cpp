// Decoder engine stand-in: the push/decode contract the decoder element
// relies on — stream information before the first picture and on a size
// change, framebuffers handed out are not written until returned, a decoder
// without a free framebuffer asks for one, invalid calls, JPEG.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd_runner.h"
#include "framemem.h"
#include "unit_test_support.h"
#include "vpudec.h"

namespace {

// Drives the decoder interface with H.264 streams and a JPEG that ffmpeg makes while the test
// runs. A stream is encoded to a file, cut into one unit per picture by libavcodec's parser and
// pushed unit by unit, with decode called until it wants input or a framebuffer. The fixture
// shares one decoder, stream buffer and allocator among its helpers and owns every framebuffer
// until teardown. Framebuffers can join the pool only after the stream information is known,
// because their size and alignment come from it.
std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The parser can tell that a unit is complete only when the next one begins, so the last unit
// comes out of one extra call made without data.
std::vector<std::vector<uint8_t>> split_units(const std::vector<uint8_t>& es, AVCodecID id) {
  std::vector<std::vector<uint8_t>> units;
  AVCodecParserContext* pc = av_parser_init(id);
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  const uint8_t* p = es.data();
  int left = static_cast<int>(es.size());
  for (bool done = false; !done;) {
    uint8_t* out = nullptr;
    int n = 0;
    int used = av_parser_parse2(pc, ctx, &out, &n, left ? p : nullptr, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    // Tested before left is reduced, so the round that eats the last byte is followed by one more,
    // the flushing call with a null pointer and size 0.
    if (left == 0) done = true;
    p += used;
    left -= used;
    // The parser's output pointer is good only until its next call, hence the copy. A size of 0
    // means it is still collecting.
    if (n > 0) units.emplace_back(out, out + n);
  }
  av_parser_close(pc);
  avcodec_free_context(&ctx);
  return units;
}

class VpuDec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(framemem_open(), 0);
    alloc = imx_dma_buffer_allocator_new(nullptr);
    ASSERT_NE(alloc, nullptr);
    const vpudec_global_info_t* gi = imx_vpu_api_dec_get_global_info();
    ASSERT_NE(gi, nullptr);
    ASSERT_TRUE(gi->flags & VPUDEC_GLOBAL_HAS_DECODER);
    stream = imx_dma_buffer_allocate(alloc, gi->min_stream_buffer_size, gi->stream_buffer_alignment, nullptr);
    ASSERT_NE(stream, nullptr);
  }
  void TearDown() override {
    // The decoder goes first because it was opened on the stream buffer and given the
    // framebuffers, and the allocator goes after all the buffers it made.
    imx_vpu_api_dec_close(dec);
    for (ImxDmaBuffer* b : fbs) imx_dma_buffer_deallocate(b);
    imx_dma_buffer_deallocate(stream);
    imx_dma_buffer_allocator_destroy(alloc);
    framemem_close();
  }
  // Without B-frames the coding order is the display order, so each unit can yield its picture at
  // once. The name keeps two streams of one test in separate files. Failures use EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  std::vector<std::vector<uint8_t>> h264(const std::string& size, int frames, const std::string& name) {
    const std::string path = root.at("/" + name + ".h264");
    EXPECT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                        "-frames:v", std::to_string(frames), "-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-f",
                        "h264", path}),
              0);
    return split_units(read_file(path), AV_CODEC_ID_H264);
  }
  void open() {
    vpudec_open_params_t p{};
    p.format = VPUDEC_FORMAT_H264;
    ASSERT_EQ(imx_vpu_api_dec_open(&dec, &p, stream), VPUDEC_RET_OK);
  }
  // Valid only once stream information has been announced. Buffers of an earlier size stay in fbs
  // as well, since TearDown frees them from there.
  void add_fbs(size_t n) {
    const vpudec_stream_info_t* si = imx_vpu_api_dec_get_stream_info(dec);
    ASSERT_NE(si, nullptr);
    for (size_t i = 0; i < n; ++i) {
      ImxDmaBuffer* b = imx_dma_buffer_allocate(alloc, si->min_framebuffer_size, si->framebuffer_alignment, nullptr);
      ASSERT_NE(b, nullptr);
      fbs.push_back(b);
      // The running count serves as context, 1 for the first buffer, so it is distinct for each
      // one and not null.
      void* ctx = reinterpret_cast<void*>(fbs.size());
      ASSERT_EQ(imx_vpu_api_dec_add_framebuffers_to_pool(dec, &b, &ctx, 1), VPUDEC_RET_OK);
    }
  }
  // Pushes one unit and runs decode until it asks for more input; returns
  // the output codes seen, taking decoded frames into `got` (not returned).
  std::vector<int32_t> feed(const std::vector<uint8_t>& unit, std::vector<vpudec_raw_frame_t>& got,
                            size_t add_on_info = 0) {
    vpudec_encoded_frame_t ef{unit.data(), unit.size(), nullptr, 0, 0};
    EXPECT_EQ(imx_vpu_api_dec_push_encoded_frame(dec, &ef), VPUDEC_RET_OK);
    std::vector<int32_t> codes;
    // The limit ends the loop if the decoder never asks for anything; the caller's checks on codes
    // and pictures then fail instead of the test hanging.
    for (int guard = 0; guard < 20; ++guard) {
      int32_t code = -1;
      EXPECT_EQ(imx_vpu_api_dec_decode(dec, &code), VPUDEC_RET_OK);
      codes.push_back(code);
      if (code == VPUDEC_OUT_MORE_INPUT_NEEDED || code == VPUDEC_OUT_NEED_ADDITIONAL_FRAMEBUFFER) break;
      // The pool is filled here, between two decode calls, so that the same unit can go on to give
      // its picture. With the default of 0 nothing is added.
      if (code == VPUDEC_OUT_NEW_STREAM_INFO) add_fbs(add_on_info);
      if (code == VPUDEC_OUT_DECODED_FRAME) {
        vpudec_raw_frame_t f{};
        EXPECT_EQ(imx_vpu_api_dec_get_decoded_frame(dec, &f), VPUDEC_RET_OK);
        got.push_back(f);
      }
    }
    return codes;
  }

  unit_test::TempRoot root;
  ImxDmaBufferAllocator* alloc = nullptr;
  ImxDmaBuffer* stream = nullptr;
  ImxVpuApiDecoder* dec = nullptr;
  std::vector<ImxDmaBuffer*> fbs;
};

TEST_F(VpuDec, HeldFramebuffersAreNotReusedAndAnEmptyPoolAsksForMore) {
  auto units = h264("160x120", 6, "a");
  ASSERT_GE(units.size(), 6u);
  open();
  std::vector<vpudec_raw_frame_t> got;
  auto codes = feed(units[0], got, 2);
  ASSERT_EQ(codes.front(), VPUDEC_OUT_NEW_STREAM_INFO);
  const vpudec_stream_info_t* si = imx_vpu_api_dec_get_stream_info(dec);
  EXPECT_EQ(si->frame_width, 160);
  EXPECT_EQ(si->frame_height, 120);
  EXPECT_EQ(si->color_format, VPUDEC_COLOR_NV12);
  EXPECT_EQ(si->y_stride, 160);
  // In NV12 the luma plane takes 160 * 120 = 19200 bytes and the interleaved chroma follows it
  // with 9600 more, 28800 in total.
  EXPECT_EQ(si->u_offset, 160u * 120u);
  EXPECT_GE(si->min_framebuffer_size, 160u * 120u * 3 / 2);
  ASSERT_EQ(got.size(), 1u);
  feed(units[1], got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].fb, got[1].fb);
  // Both framebuffers are held: the third picture needs another one.
  std::vector<uint8_t> keep(160 * 120 * 3 / 2);
  memcpy(keep.data(), imx_dma_buffer_map(got[0].fb, VPUDEC_MAP_READ, nullptr), keep.size());
  codes = feed(units[2], got);
  EXPECT_EQ(codes.back(), VPUDEC_OUT_NEED_ADDITIONAL_FRAMEBUFFER);
  EXPECT_EQ(memcmp(keep.data(), imx_dma_buffer_map(got[0].fb, VPUDEC_MAP_READ, nullptr), keep.size()), 0);
  // Returning one lets the pending picture out, into the returned buffer.
  imx_vpu_api_dec_return_framebuffer_to_decoder(dec, got[0].fb);
  // Nothing is pushed here: the picture must come from the third unit, which the decoder kept
  // while it had no framebuffer.
  int32_t code = -1;
  ASSERT_EQ(imx_vpu_api_dec_decode(dec, &code), VPUDEC_RET_OK);
  ASSERT_EQ(code, VPUDEC_OUT_DECODED_FRAME);
  vpudec_raw_frame_t f{};
  ASSERT_EQ(imx_vpu_api_dec_get_decoded_frame(dec, &f), VPUDEC_RET_OK);
  EXPECT_EQ(f.fb, got[0].fb);
  EXPECT_NE(memcmp(keep.data(), imx_dma_buffer_map(f.fb, VPUDEC_MAP_READ, nullptr), keep.size()), 0);
  // A second fetch of the same picture is refused.
  EXPECT_EQ(imx_vpu_api_dec_get_decoded_frame(dec, &f), VPUDEC_RET_INVALID_CALL);
  // Both buffers are held by the test at this point, so the pool size counts registered buffers,
  // not free ones.
  EXPECT_EQ(vpudec_pool_size(dec), 2u);
}

TEST_F(VpuDec, SizeChangeAnnouncesNewStreamInformation) {
  auto a = h264("160x120", 3, "a");
  auto b = h264("96x64", 3, "b");
  open();
  std::vector<vpudec_raw_frame_t> got;
  for (auto& u : a) {
    feed(u, got, 3);
    // Giving every picture back at once keeps the three buffers sufficient for the first stream.
    for (auto& f : got) imx_vpu_api_dec_return_framebuffer_to_decoder(dec, f.fb);
    got.clear();
  }
  auto codes = feed(b[0], got, 3);
  EXPECT_EQ(codes.front(), VPUDEC_OUT_NEW_STREAM_INFO);
  const vpudec_stream_info_t* si = imx_vpu_api_dec_get_stream_info(dec);
  EXPECT_EQ(si->frame_width, 96);
  EXPECT_EQ(si->frame_height, 64);
  // The old pool was dropped: only the three new buffers are in it.
  EXPECT_EQ(vpudec_pool_size(dec), 3u);
  ASSERT_EQ(got.size(), 1u);
}

TEST_F(VpuDec, InvalidCalls) {
  vpudec_open_params_t p{};
  p.format = VPUDEC_FORMAT_JPEG;  // the video decoder does not take JPEG
  EXPECT_EQ(imx_vpu_api_dec_open(&dec, &p, stream), VPUDEC_RET_INVALID_PARAMS);
  // A refused open must leave the handle null, as the same variable is used by open() below and by
  // TearDown.
  EXPECT_EQ(dec, nullptr);
  p.format = VPUDEC_FORMAT_H264;
  EXPECT_EQ(imx_vpu_api_dec_open(&dec, &p, nullptr), VPUDEC_RET_INVALID_PARAMS);
  open();
  const uint8_t au[] = {0, 0, 0, 1, 0x09, 0xF0};
  vpudec_encoded_frame_t ef{au, sizeof(au), nullptr, 0, 0};
  EXPECT_EQ(imx_vpu_api_dec_push_encoded_frame(dec, &ef), VPUDEC_RET_OK);
  EXPECT_EQ(imx_vpu_api_dec_push_encoded_frame(dec, &ef), VPUDEC_RET_INVALID_CALL) << "second push before decode";
  vpudec_encoded_frame_t empty{au, 0, nullptr, 0, 0};
  // A unit is still pending here, yet the answer is invalid parameters and not invalid call: the
  // size is checked first.
  EXPECT_EQ(imx_vpu_api_dec_push_encoded_frame(dec, &empty), VPUDEC_RET_INVALID_PARAMS);
  vpudec_raw_frame_t f{};
  EXPECT_EQ(imx_vpu_api_dec_get_decoded_frame(dec, &f), VPUDEC_RET_INVALID_CALL);
  // Decode has not run in this test, so neither a picture nor stream information can exist yet.
  EXPECT_EQ(imx_vpu_api_dec_get_stream_info(dec), nullptr);
}

TEST_F(VpuDec, JpegPictureAndGarbage) {
  const std::string path = root.at("/p.jpg");
  ASSERT_EQ(cmdr_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=128x96", "-frames:v", "1",
                      "-pix_fmt", "yuvj420p", path}),
            0);
  auto jpg = read_file(path);
  ImxVpuApiJpegDecoder* j = nullptr;
  ASSERT_EQ(imx_vpu_api_jpeg_dec_open(&j, alloc), VPUDEC_RET_OK);
  const vpudec_jpeg_info_t* info = nullptr;
  ASSERT_EQ(imx_vpu_api_jpeg_dec_decode(j, jpg.data(), jpg.size(), &info), VPUDEC_RET_OK);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->frame_width, 128);
  EXPECT_EQ(info->frame_height, 96);
  // Subsampled 4:2:0 gives 128 * 96 * 3 / 2 = 18432 bytes.
  EXPECT_EQ(info->frame_size, 128u * 96u * 3 / 2);
  EXPECT_TRUE(framemem_range_valid(imx_dma_buffer_get_physical_address(info->fb), info->frame_size));
  std::vector<uint8_t> junk(500, 0x5A);
  EXPECT_NE(imx_vpu_api_jpeg_dec_decode(j, junk.data(), junk.size(), &info), VPUDEC_RET_OK);
  // info still pointed at the first picture before this call, so the failed decode has to clear
  // it.
  EXPECT_EQ(info, nullptr);
  imx_vpu_api_jpeg_dec_close(j);
}

}  // namespace
