// Video decoder engine: DMA buffers and the decoder calls, as the hardware
// decoder element uses them.
//
// Off the board the engine decodes in software (libavcodec) and keeps the
// engine's contract:
//  - DMA buffers are frame memory (framemem): every buffer has a physical
//    address that resolves in any process;
//  - the caller pushes one encoded access unit, then calls decode until it
//    reports that more input is needed;
//  - the first picture of a stream (and any change of its size) is announced
//    with new stream information first; the caller then adds framebuffers to
//    the decoder's pool; decoded pictures are written into pool framebuffers
//    as NV12 (stride = width, chroma right after luma);
//  - a framebuffer handed out with a decoded frame is not written again until
//    it is returned; a decoder without a free framebuffer asks for one more;
//  - JPEG pictures are decoded whole into one DMA buffer the decoder owns.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- DMA buffers -----------------------------------------------------------

struct vpudec_dma_allocator;
struct vpudec_dma_buffer;
typedef vpudec_dma_allocator ImxDmaBufferAllocator;
typedef vpudec_dma_buffer ImxDmaBuffer;

enum : unsigned { VPUDEC_MAP_READ = 0x1, VPUDEC_MAP_WRITE = 0x2 };

// Null on failure; *error (when given) holds an errno value then.
ImxDmaBufferAllocator* imx_dma_buffer_allocator_new(int* error);
void imx_dma_buffer_allocator_destroy(ImxDmaBufferAllocator* allocator);
ImxDmaBuffer* imx_dma_buffer_allocate(ImxDmaBufferAllocator* allocator, size_t size, size_t alignment, int* error);
void imx_dma_buffer_deallocate(ImxDmaBuffer* buffer);
uint8_t* imx_dma_buffer_map(ImxDmaBuffer* buffer, unsigned flags, int* error);
void imx_dma_buffer_unmap(ImxDmaBuffer* buffer);
uint32_t imx_dma_buffer_get_physical_address(ImxDmaBuffer* buffer);
size_t imx_dma_buffer_get_size(ImxDmaBuffer* buffer);

// ---- Decoder ---------------------------------------------------------------

enum vpudec_format : int32_t {
  VPUDEC_FORMAT_H264 = 0,
  VPUDEC_FORMAT_H265 = 1,
  VPUDEC_FORMAT_JPEG = 2,
};

enum vpudec_return_code : int32_t {
  VPUDEC_RET_OK = 0,
  VPUDEC_RET_INVALID_PARAMS,
  VPUDEC_RET_ERROR,
  VPUDEC_RET_INSUFFICIENT_FRAMEBUFFERS,
  VPUDEC_RET_INVALID_CALL,
};

enum vpudec_output_code : int32_t {
  VPUDEC_OUT_NO_OUTPUT_YET = 0,
  VPUDEC_OUT_EOS,
  VPUDEC_OUT_NEW_STREAM_INFO,
  VPUDEC_OUT_NEED_ADDITIONAL_FRAMEBUFFER,
  VPUDEC_OUT_DECODED_FRAME,
  VPUDEC_OUT_MORE_INPUT_NEEDED,
  VPUDEC_OUT_FRAME_SKIPPED,
};

enum vpudec_skip_reason : int32_t {
  VPUDEC_SKIP_CORRUPTED = 0,
  VPUDEC_SKIP_INTERNAL = 1,
};

// Pixel format codes of decoded frames.
enum : int32_t { VPUDEC_COLOR_NV12 = 0x3231564E };

constexpr uint32_t VPUDEC_GLOBAL_HAS_DECODER = 0x1;
constexpr uint32_t VPUDEC_GLOBAL_FRAMES_FROM_POOL = 0x2;

struct vpudec_global_info_t {
  uint32_t flags;  // VPUDEC_GLOBAL_*
  uint32_t min_stream_buffer_size;
  uint32_t stream_buffer_alignment;
};

struct vpudec_open_params_t {
  int32_t format;  // vpudec_format
  uint32_t flags;
  int32_t frame_width;   // 0: taken from the stream
  int32_t frame_height;
  uint8_t reserved[24];
  int32_t word40;  // kept as given
  int32_t reserved2[5];
};
static_assert(sizeof(vpudec_open_params_t) == 64);

struct vpudec_stream_info_t {
  int32_t frame_width;
  int32_t frame_height;
  int32_t aligned_width;
  int32_t aligned_height;
  int32_t y_stride;
  int32_t uv_stride;
  uint32_t y_offset;
  uint32_t u_offset;
  uint32_t v_offset;
  int32_t color_format;  // VPUDEC_COLOR_*
  uint32_t min_framebuffer_size;
  uint32_t framebuffer_alignment;
  int32_t min_num_framebuffers;
  int32_t fps_num;
  int32_t fps_den;
};

struct vpudec_encoded_frame_t {
  const uint8_t* data;
  size_t size;
  void* context;
  uint64_t pts;
  uint64_t dts;
};

struct vpudec_raw_frame_t {
  ImxDmaBuffer* fb;
  void* fb_context;
  void* frame_context;
  uint64_t pts;
  uint64_t dts;
};

struct vpudec_jpeg_info_t {
  int32_t frame_width;
  int32_t frame_height;
  int32_t color_format;  // VPUDEC_COLOR_NV12
  uint32_t frame_size;   // bytes in the buffer (width x height x 3 / 2)
  ImxDmaBuffer* fb;      // owned by the JPEG decoder until its next decode
};

struct vpudec_decoder;
struct vpudec_jpeg_decoder;
typedef vpudec_decoder ImxVpuApiDecoder;
typedef vpudec_jpeg_decoder ImxVpuApiJpegDecoder;

// Null when the engine is not present (never off the board).
const vpudec_global_info_t* imx_vpu_api_dec_get_global_info();

int imx_vpu_api_dec_open(ImxVpuApiDecoder** decoder, const vpudec_open_params_t* params, ImxDmaBuffer* stream_buffer);
void imx_vpu_api_dec_close(ImxVpuApiDecoder* decoder);
// Copies the access unit; the caller keeps its buffer.
int imx_vpu_api_dec_push_encoded_frame(ImxVpuApiDecoder* decoder, const vpudec_encoded_frame_t* frame);
// Where decoded frames go when they do not come from the pool (this engine
// always uses the pool; the buffer is only remembered).
void imx_vpu_api_dec_set_output_frame_dma_buffer(ImxVpuApiDecoder* decoder, ImxDmaBuffer* buffer, void* context);
int imx_vpu_api_dec_decode(ImxVpuApiDecoder* decoder, int32_t* output_code);
const vpudec_stream_info_t* imx_vpu_api_dec_get_stream_info(ImxVpuApiDecoder* decoder);
int imx_vpu_api_dec_add_framebuffers_to_pool(ImxVpuApiDecoder* decoder, ImxDmaBuffer** buffers, void** contexts,
                                            size_t count);
int imx_vpu_api_dec_get_decoded_frame(ImxVpuApiDecoder* decoder, vpudec_raw_frame_t* frame);
void imx_vpu_api_dec_get_skipped_frame_info(ImxVpuApiDecoder* decoder, int32_t* reason, void** context,
                                            uint64_t* pts, uint64_t* dts);
void imx_vpu_api_dec_return_framebuffer_to_decoder(ImxVpuApiDecoder* decoder, ImxDmaBuffer* buffer);
// Framebuffers in the pool now (for diagnostics).
size_t vpudec_pool_size(ImxVpuApiDecoder* decoder);

int imx_vpu_api_jpeg_dec_open(ImxVpuApiJpegDecoder** decoder, ImxDmaBufferAllocator* allocator);
void imx_vpu_api_jpeg_dec_close(ImxVpuApiJpegDecoder* decoder);
// Decodes one whole JPEG picture. *info is valid until the next call.
int imx_vpu_api_jpeg_dec_decode(ImxVpuApiJpegDecoder* decoder, const uint8_t* data, size_t size,
                                const vpudec_jpeg_info_t** info);

const char* imx_vpu_api_dec_return_code_string(int code);
const char* imx_vpu_api_dec_output_code_string(int code);
const char* imx_vpu_api_dec_skipped_frame_reason_string(int reason);
