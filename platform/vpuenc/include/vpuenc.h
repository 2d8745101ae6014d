// Video encoder engine: the encoder wrapper's interface, as the hardware
// encoder element uses it.
//
// Off the board the engine is a software encoder (libavcodec with libx264 for
// H.264, libx265 for H.265). It keeps the engine's contract:
//  - frames are read by physical address from frame memory (framemem);
//  - the first encode call after an open returns only the stream header
//    (parameter sets) and leaves the frame unconsumed;
//  - a key frame is made only when the request forces it (no scene-cut
//    detection, no key-frame interval of the engine's own), no B-frames, so
//    every access unit is output in input order (dts = pts);
//  - output is 4:2:0 whatever the input layout; parameter sets are repeated
//    in-band in front of every key frame;
//  - each call that consumes a frame writes exactly one access unit (Annex B)
//    into the caller's output buffer.
#pragma once

#include <cstdint>

enum VpuEncRetCode : int32_t {
  VPU_ENC_RET_SUCCESS = 0,
  VPU_ENC_RET_FAILURE = 1,
  VPU_ENC_RET_INVALID_PARAM = 2,
  VPU_ENC_RET_INVALID_HANDLE = 3,
  VPU_ENC_RET_INSUFFICIENT_MEMORY = 4,
};

// Bitstream format codes.
enum : int32_t {
  VPU_ENC_FMT_AVC = 6,
  VPU_ENC_FMT_JPEG_CODE = 12,  // accepted by the wrapper's tables, refused by this engine
  VPU_ENC_FMT_HEVC = 16,
};

// Input colour format codes.
enum : int32_t {
  VPU_ENC_COLOR_420SP = 0,  // NV12 (chroma interleaved)
  VPU_ENC_COLOR_422P = 1,   // planar 4:2:2
  VPU_ENC_COLOR_YUYV = 13,  // packed 4:2:2, Y0 U Y1 V
  VPU_ENC_COLOR_UYVY = 14,  // packed 4:2:2, U Y0 V Y1
};

// Output flags of one encode call.
enum : int32_t {
  VPU_ENC_OUTPUT_DATA = 0x1,     // bytes were written to the output buffer
  VPU_ENC_OUTPUT_HEADER = 0x2,   // the bytes are the stream header only
  VPU_ENC_OUTPUT_KEY = 0x4,      // the access unit is a key frame
  VPU_ENC_INPUT_USED = 0x8,      // the input frame was consumed
};

enum VpuMemType : int32_t { VPU_MEM_VIRT = 0, VPU_MEM_PHYS = 1 };

constexpr int VPU_ENC_MAX_SUB_BLOCKS = 4;

struct VpuMemSubBlockInfo {
  int32_t nSize;
  int32_t nAlignment;
  int32_t MemType;  // VpuMemType
  uint8_t* pVirtAddr;
  uint32_t nPhyAddr;  // VPU_MEM_PHYS blocks only
};

struct VpuMemInfo {
  int32_t nSubBlockNum;
  VpuMemSubBlockInfo MemSubBlock[VPU_ENC_MAX_SUB_BLOCKS];
};

struct VpuEncOpenParamSimp {
  int32_t eFormat;  // VPU_ENC_FMT_*
  int32_t nPicWidth;
  int32_t nPicHeight;
  int32_t nWidth;   // encoded size (same as the picture here)
  int32_t nHeight;
  int32_t nRotAngle;  // only 0
  int32_t nFrameRate;
  int32_t nBitRate;     // kbit/s; 0: constant quantiser
  int32_t nInitialQP;   // -1: default 26 (also the constant quantiser without a bit rate)
  int32_t nMaxQP;       // 0: default 51
  int32_t nMinQP;       // 0: default 10
  int32_t nIntraRefresh;  // > 0: periodic intra refresh instead of full key-frame bursts
  int32_t nChromaInterleave;
  int32_t eColorFormat;  // VPU_ENC_COLOR_*
  int32_t nRcBufferSize;  // rate-control buffer in bits
  int32_t nReserved[8];
};

struct VpuEncEncParam {
  int32_t eFormat;
  int32_t nPicWidth;
  int32_t nPicHeight;
  int32_t nFrameRate;
  int32_t nQuantParam;  // kept; the engine's rate control decides
  uint32_t nInPhyInput;
  int32_t nInInputSize;
  uint32_t nInPhyOutput;
  uint8_t* nInVirtOutput;
  int32_t nInOutputBufLen;
  int32_t nForceIPicture;
  int32_t eOutRetCode;  // VPU_ENC_OUTPUT_* / VPU_ENC_INPUT_USED
  int32_t nOutOutputSize;
};

struct VpuEncInitInfo {
  int32_t nMinFrameBufferCount;
  int32_t nAddressAlignment;
};

struct vpuenc_engine;
typedef vpuenc_engine* VpuEncHandle;

VpuEncRetCode VPU_EncQueryMem(VpuMemInfo* info);
VpuEncRetCode VPU_EncOpenSimp(VpuEncHandle* handle, VpuMemInfo* mem, VpuEncOpenParamSimp* params);
// cmd 0 with a null parameter applies the default configuration.
VpuEncRetCode VPU_EncConfig(VpuEncHandle handle, int32_t cmd, void* param);
VpuEncRetCode VPU_EncGetInitialInfo(VpuEncHandle handle, VpuEncInitInfo* info);
VpuEncRetCode VPU_EncEncodeFrame(VpuEncHandle handle, VpuEncEncParam* param);
VpuEncRetCode VPU_EncClose(VpuEncHandle handle);

// Settings of the software engine, also used by the benchmark to drive the
// ffmpeg command line the same way.
constexpr const char* VPUENC_X264_PRESET = "veryfast";
constexpr const char* VPUENC_X265_PRESET = "ultrafast";
constexpr const char* VPUENC_TUNE = "zerolatency";
constexpr int VPUENC_THREADS = 4;
// Names of the software encoder's worker threads (they are started by the
// open and carry these names, not the name of the thread that opened it).
constexpr char VPUENC_X264_THREAD_NAME[] = "vpuenc_x264";
constexpr char VPUENC_X265_THREAD_NAME[] = "vpuenc_x265";
