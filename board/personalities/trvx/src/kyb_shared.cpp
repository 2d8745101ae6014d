#include "kyb_shared.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

std::mutex g_task_list_mutex;

namespace {

std::atomic<kyb_alloc_fn> g_alloc{nullptr};

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    t[static_cast<size_t>(i)] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

uint32_t fmt_fourcc(int fmt) { return fmt == KYB_FMT_RGBA ? ipu_fourcc('R', 'G', 'B', '4') : ipu_fourcc('Y', 'U', 'Y', 'V'); }

}  // namespace

void kyb_set_allocator(kyb_alloc_fn fn) { g_alloc.store(fn); }

kyb_buf_pool_t* kby_buf_pool_alloc(int count, int width, int height, int bits) {
  std::lock_guard<std::mutex> g(g_task_list_mutex);
  const int64_t size = static_cast<int64_t>(width) * height * bits / 8;
  if (count <= 0 || size <= 0 || size > INT32_MAX) {
    std::fprintf(stderr, "%s.%d exit error\n\r", "kby_buf_pool_alloc", __LINE__);
    return nullptr;
  }
  auto* pool = new (std::nothrow) kyb_buf_pool_t{count, 0, new (std::nothrow) kyb_buf_t[static_cast<size_t>(count)]()};
  if (!pool || !pool->entries) {
    if (pool) delete pool;
    std::fprintf(stderr, "%s.%d exit error\n\r", "kby_buf_pool_alloc", __LINE__);
    return nullptr;
  }
  kyb_alloc_fn fn = g_alloc.load();
  for (int i = 0; i < count; ++i) {
    ipu_buff_t* b = fn ? fn(static_cast<int>(size), 0) : ipu_alloc(static_cast<int>(size), 0);
    if (!b) {
      std::fprintf(stderr, "%s.%d exit error\n\r", "kby_buf_pool_alloc", __LINE__);
      for (int j = 0; j < i; ++j) ipu_free(pool->entries[j].buf);
      delete[] pool->entries;
      delete pool;
      return nullptr;
    }
    pool->entries[i] = kyb_buf_t{b, b->buf_vaddr, b->buf_paddr, static_cast<uint32_t>(size)};
  }
  return pool;
}

void kby_buf_pool_free(kyb_buf_pool_t* pool) {
  if (!pool) return;
  std::lock_guard<std::mutex> g(g_task_list_mutex);
  for (int i = 0; i < pool->count; ++i) ipu_free(pool->entries[i].buf);
  delete[] pool->entries;
  delete pool;
}

kyb_buf_t* kby_buf_get(kyb_buf_pool_t* pool) {
  if (!pool || pool->count <= 0) return nullptr;
  std::lock_guard<std::mutex> g(g_task_list_mutex);
  kyb_buf_t* e = &pool->entries[pool->next];
  pool->next = (pool->next + 1) % pool->count;
  return e;
}

void* kyb_buf_task_open() {
  std::lock_guard<std::mutex> g(g_task_list_mutex);
  return ipu_open();
}

void kyb_buf_task_close(void*& handle) {
  std::lock_guard<std::mutex> g(g_task_list_mutex);
  ipu_close(handle);
  handle = nullptr;
}

int kyb_buf_convert(void* handle, int w_in, int h_in, uint64_t src_phys, int fmt_in, int w_out, int h_out,
                    uint64_t dst_phys, int fmt_out) {
  std::lock_guard<std::mutex> g(g_task_list_mutex);
  ipu_dim_t s{fmt_fourcc(fmt_in), static_cast<uint32_t>(w_in), static_cast<uint32_t>(h_in), 0, 0,
              static_cast<uint32_t>(w_in), static_cast<uint32_t>(h_in)};
  ipu_dim_t d{fmt_fourcc(fmt_out), static_cast<uint32_t>(w_out), static_cast<uint32_t>(h_out), 0, 0,
              static_cast<uint32_t>(w_out), static_cast<uint32_t>(h_out)};
  return ipu_resize(handle, static_cast<uint32_t>(src_phys), &s, static_cast<uint32_t>(dst_phys), &d, 0);
}

int kyb_buf_copy(void* handle, int width, int height, int bits, kyb_buf_t* src, kyb_buf_t* dst) {
  if (!src || !dst || !src->buf || !dst->buf) return -1;
  std::lock_guard<std::mutex> g(g_task_list_mutex);
  const int size = width * height * bits / 8;
  if (size != KYB_COPY_EXPECTED) std::fprintf(stderr, "%s.%d *** error size != 640*480*4 ***\n\r", "kyb_buf_copy", __LINE__);
  return ipu_copy(handle, dst->buf, src->buf, size);
}

uint32_t little2BigEndian(uint32_t v) { return __builtin_bswap32(v); }
uint16_t little2BigEndian(uint16_t v) { return __builtin_bswap16(v); }
uint32_t Big2LittleEndian(uint32_t v) { return __builtin_bswap32(v); }
uint16_t Big2LittleEndian(uint16_t v) { return __builtin_bswap16(v); }

uint16_t CalcCrc16kyb(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[static_cast<size_t>(((crc >> 8) ^ data[i]) & 0xFF)]);
  return crc;
}

uint32_t decimalToBCD(int value) {
  if (value <= 0) return 0;
  uint32_t out = 0;
  int shift = 0;
  while (value > 0 && shift < 32) {
    out |= static_cast<uint32_t>(value % 10) << shift;
    value /= 10;
    shift += 4;
  }
  return out;
}
