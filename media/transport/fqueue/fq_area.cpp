// The process-wide table of the shared frame area.
#include "fqueue/fq_area.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "fqueue/fqueue.h"
#include "systemlog.h"

namespace {

// One held range. hi is exclusive, and both ends are 64-bit so that a range reaching the top of
// the 32-bit addresses does not wrap.
struct range_t {
  uint64_t lo, hi;  // physical [lo, hi)
  int kind;
  int channel;
  uint64_t token;
};

std::mutex g_area_mutex;
std::vector<range_t> g_ranges;
// Starts at 1 and only grows: 0 can mean failure, and a released token never comes to name another
// range.
uint64_t g_next_token = 1;
uint32_t g_sender_bytes = 0;

// The caller holds g_area_mutex. Ranges that merely touch do not overlap: [0, 4096) and [4096,
// 8192) can stand side by side.
bool overlaps_any(uint64_t lo, uint64_t hi) {
  return std::any_of(g_ranges.begin(), g_ranges.end(), [&](const range_t& r) { return lo < r.hi && r.lo < hi; });
}

constexpr uint64_t kAlign = 4096;

}  // namespace

// Returns a token for fq_area_release, or 0 with offset untouched when len is 0, exceeds the area
// or fits nowhere.
uint64_t fq_area_reserve_sender(int channel, uint32_t preferred, uint32_t len, uint32_t* offset) {
  if (len == 0 || len > FQ_AREA_SIZE) return 0;
  std::lock_guard<std::mutex> g(g_area_mutex);
  const uint64_t base = FQ_AREA_BASE, end = base + FQ_AREA_SIZE;
  // The preferred place first, then the lowest free place: the area start or
  // the end of a range held (aligned).
  std::vector<uint64_t> rest{base};
  // Rounds up to the next 4096 boundary: an end at 5000 gives 8192, while 8192 stays. Ends outside
  // the area are listed too and fall out in the bounds check below.
  for (const range_t& r : g_ranges) rest.push_back((r.hi + kAlign - 1) / kAlign * kAlign);
  std::sort(rest.begin(), rest.end());
  std::vector<uint64_t> candidates;
  if (static_cast<uint64_t>(preferred) + len <= FQ_AREA_SIZE) candidates.push_back(base + preferred);
  candidates.insert(candidates.end(), rest.begin(), rest.end());
  for (uint64_t lo : candidates) {
    if (lo < base || lo + len > end || overlaps_any(lo, lo + len)) continue;
    const uint64_t token = g_next_token++;
    g_ranges.push_back({lo, lo + len, FQ_RANGE_SENDER, channel, token});
    g_sender_bytes += len;
    if (offset) *offset = static_cast<uint32_t>(lo - base);
    return token;
  }
  return 0;
}

// Records the range even when it overlaps, as its address is given and can't be moved; the clash
// is only logged and reported. Sender reservations then keep clear of it.
uint64_t fq_area_reserve_fixed(int kind, int channel, uint32_t phys, uint32_t len, bool* overlaps) {
  std::lock_guard<std::mutex> g(g_area_mutex);
  const uint64_t lo = phys, hi = static_cast<uint64_t>(phys) + len;
  const bool o = overlaps_any(lo, hi);
  if (o) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d frame area 0x%x+0x%x of mux(%d) kind(%d) overlaps a range in use\n\r",
                    __FUNCTION__, __LINE__, phys, len, channel, kind);
  }
  if (overlaps) *overlaps = o;
  const uint64_t token = g_next_token++;
  g_ranges.push_back({lo, hi, kind, channel, token});
  return token;
}

// Token 0 and tokens no longer held are ignored, so a repeated release does nothing.
void fq_area_release(uint64_t token) {
  if (!token) return;
  std::lock_guard<std::mutex> g(g_area_mutex);
  auto it = std::find_if(g_ranges.begin(), g_ranges.end(), [&](const range_t& r) { return r.token == token; });
  if (it == g_ranges.end()) return;
  if (it->kind == FQ_RANGE_SENDER) g_sender_bytes -= static_cast<uint32_t>(it->hi - it->lo);
  g_ranges.erase(it);
}

uint32_t fq_area_sender_bytes() {
  std::lock_guard<std::mutex> g(g_area_mutex);
  return g_sender_bytes;
}

int fq_area_ranges() {
  std::lock_guard<std::mutex> g(g_area_mutex);
  return static_cast<int>(g_ranges.size());
}
