// Shared helpers of the TRVX personality: the KYB byte order, CRC-16 and BCD,
// and the pools of contiguous 2D buffers that the video threads draw into.
// Every pool and 2D call runs under one mutex (g_task_list_mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ipu.h"

// Pixel format codes of kyb_buf_convert.
constexpr int KYB_FMT_YUYV = 0;
constexpr int KYB_FMT_RGBA = 1;

// The size kyb_buf_copy expects (640 x 480 RGBA); other sizes are logged.
constexpr int KYB_COPY_EXPECTED = 640 * 480 * 4;

struct kyb_buf_t {
  ipu_buff_t* buf;
  void* vaddr;
  uint64_t paddr;
  uint32_t size;
};

struct kyb_buf_pool_t {
  int32_t count;
  int32_t next;
  kyb_buf_t* entries;
};

extern std::mutex g_task_list_mutex;

// Allocator seam: the buffer allocation that the pools use (ipu_alloc by
// default). Tests replace it to make one allocation fail; null restores it.
typedef ipu_buff_t* (*kyb_alloc_fn)(int size, int is_cashable);
void kyb_set_allocator(kyb_alloc_fn fn);

kyb_buf_pool_t* kby_buf_pool_alloc(int count, int width, int height, int bits);
void kby_buf_pool_free(kyb_buf_pool_t* pool);
kyb_buf_t* kby_buf_get(kyb_buf_pool_t* pool);
void* kyb_buf_task_open();
void kyb_buf_task_close(void*& handle);
int kyb_buf_convert(void* handle, int w_in, int h_in, uint64_t src_phys, int fmt_in, int w_out, int h_out,
                    uint64_t dst_phys, int fmt_out);
int kyb_buf_copy(void* handle, int width, int height, int bits, kyb_buf_t* src, kyb_buf_t* dst);

uint32_t little2BigEndian(uint32_t v);
uint16_t little2BigEndian(uint16_t v);
uint32_t Big2LittleEndian(uint32_t v);
uint16_t Big2LittleEndian(uint16_t v);
// CRC-16/CCITT-FALSE (0x1021, initial 0xFFFF, no reflection, no final XOR).
uint16_t CalcCrc16kyb(const uint8_t* data, size_t length);
// Decimal digits packed in nibbles, last digit lowest; 0 for 0 and negatives.
uint32_t decimalToBCD(int value);
