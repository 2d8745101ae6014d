// Single-producer single-consumer byte ring and the stream spacing monitor.
//
// The producer writes only wr and the consumer only rd; each index is
// published (release) after the bytes it covers were copied, and read
// (acquire) before the bytes it covers are touched, so the pair needs no lock.
// An index that reaches the end of the area is stored as 0, so the contiguous
// count and the read start always describe bytes inside the area.
#include "ringb.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "systemlog.h"

struct ringb_t {
  int32_t own;                // 1: data area allocated with the record
  std::atomic<uint32_t> wr;   // write index, 0..size
  std::atomic<uint32_t> rd;   // read index, 0..size
  int32_t size;               // bytes in the data area
  uint8_t* data;
};

namespace {

// The data area of an owned ring starts here, 16-byte aligned.
constexpr size_t RINGB_DATA_OFFSET = 32;
static_assert(sizeof(ringb_t) <= RINGB_DATA_OFFSET);

ringb_t* make_record(void* mem, int32_t own, uint8_t* data, int size) {
  auto* rb = new (mem) ringb_t;
  rb->own = own;
  rb->wr.store(0, std::memory_order_relaxed);
  rb->rd.store(0, std::memory_order_relaxed);
  rb->size = size;
  rb->data = data;
  return rb;
}

}  // namespace

ringb_t* ringb_alloc(int size) {
  if (size < 0) return nullptr;
  // Record and area in one zeroed allocation: the size rounded down to 16
  // plus 48 bytes, which leaves room for the record and all size bytes.
  const size_t total = (static_cast<size_t>(size) & ~size_t{15}) + 48;
  auto* mem = static_cast<uint8_t*>(std::calloc(1, total));
  if (!mem) return nullptr;
  return make_record(mem, 1, mem + RINGB_DATA_OFFSET, size);
}

ringb_t* ringb_alloc(void* buf, int size) {
  if (size < 0) return nullptr;
  void* mem = std::calloc(1, sizeof(ringb_t));
  if (!mem) return nullptr;
  return make_record(mem, 0, static_cast<uint8_t*>(buf), size);
}

void ringb_free(ringb_t*& rb) {
  if (!rb) return;
  rb->~ringb_t();
  std::free(rb);
  rb = nullptr;
}

int ringb_put(ringb_t* rb, const void* src, unsigned len) {
  if (!rb) {
    std::fprintf(stderr, "%s.%d not initialize\n\r", "ringb_put", __LINE__);
    return -1;
  }
  const auto* s = static_cast<const uint8_t*>(src);
  const uint32_t size = static_cast<uint32_t>(rb->size);
  uint32_t wr = rb->wr.load(std::memory_order_relaxed);
  const uint32_t rd = rb->rd.load(std::memory_order_acquire);
  if (wr < rd) {
    std::memcpy(rb->data + wr, s, len);
    wr += len;
  } else {
    const uint32_t first = len < size - wr ? len : size - wr;
    std::memcpy(rb->data + wr, s, first);
    wr += first;
    if (len - first > 0) {
      std::memcpy(rb->data, s + first, len - first);
      wr = len - first;
    }
  }
  if (wr == size) wr = 0;  // an index at the end is the start
  rb->wr.store(wr, std::memory_order_release);
  return 0;
}

int ringb_get(ringb_t* rb, void* dst, unsigned len) {
  auto* d = static_cast<uint8_t*>(dst);
  const uint32_t size = static_cast<uint32_t>(rb->size);
  uint32_t rd = rb->rd.load(std::memory_order_relaxed);
  const uint32_t wr = rb->wr.load(std::memory_order_acquire);
  if (rd < wr) {
    std::memcpy(d, rb->data + rd, len);
    rd += len;
  } else {
    const uint32_t first = len < size - rd ? len : size - rd;
    std::memcpy(d, rb->data + rd, first);
    rd += first;
    if (len - first > 0) {
      std::memcpy(d + first, rb->data, len - first);
      rd = len - first;
    }
  }
  if (rd == size) rd = 0;  // an index at the end is the start
  rb->rd.store(rd, std::memory_order_release);
  return 0;
}

unsigned ringb_dsize(ringb_t* rb) {
  const uint32_t rd = rb->rd.load(std::memory_order_acquire);
  const uint32_t wr = rb->wr.load(std::memory_order_acquire);
  return wr >= rd ? wr - rd : wr + static_cast<uint32_t>(rb->size) - rd;
}

unsigned ringb_freespace(ringb_t* rb) {
  const uint32_t rd = rb->rd.load(std::memory_order_acquire);
  const uint32_t wr = rb->wr.load(std::memory_order_acquire);
  return wr < rd ? rd - wr : rd + static_cast<uint32_t>(rb->size) - wr;
}

unsigned ringb_cont_dsize(ringb_t* rb) {
  const uint32_t rd = rb->rd.load(std::memory_order_acquire);
  const uint32_t wr = rb->wr.load(std::memory_order_acquire);
  return wr < rd ? static_cast<uint32_t>(rb->size) - rd : wr - rd;
}

unsigned ringb_length(ringb_t* rb) { return static_cast<unsigned>(rb->size); }

void* ringb_addr(ringb_t* rb) { return rb->data; }

unsigned ringb_dstart(ringb_t* rb) { return rb->rd.load(std::memory_order_acquire); }

int ringb_return(ringb_t* rb, unsigned n) {
  const uint32_t rd = rb->rd.load(std::memory_order_relaxed);
  rb->rd.store(rd >= n ? rd - n : rd + static_cast<uint32_t>(rb->size) - n, std::memory_order_release);
  return 0;
}

// ---------------------------------------------------------------------------
// StreamMonitor

namespace {

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StreamMonitor::StreamMonitor(int delta_ms_, int count_limit_, int mux_id_, const char* name_, int line_)
    : last(steady_ns()),
      late_count(0),
      count_limit(count_limit_),
      delta_ms(delta_ms_),
      alarm(false),
      name(name_),
      line(line_),
      mux_id(mux_id_) {}

void StreamMonitor::update(int has_frame) {
  const int64_t now = steady_ns();
  const int64_t previous = last;
  if (has_frame) last = now;
  const int64_t spacing_ms = (now - previous) / 1000000;
  if (spacing_ms > delta_ms) {
    late_count++;
    if (late_count < count_limit || alarm) return;
    if (notify)
      notify(ctx, mux_id, name, line, 1, delta_ms, count_limit);
    else
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d worng stream time mux_id(%d) delta_ms(%d) count(%d)\n\r", name,
                      line, mux_id, delta_ms, count_limit);
    alarm = true;
    return;
  }
  if (alarm) {
    if (notify)
      notify(ctx, mux_id, name, line, 0, delta_ms, count_limit);
    else
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d back to normal mux_id(%d) \n\r", name, line, mux_id);
  }
  late_count = 0;
  alarm = false;
}
