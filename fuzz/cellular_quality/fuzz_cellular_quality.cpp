// The module's answers (up to one 8 KiB AT answer each) through
// compute_quality and every parser of the scoring. The input is split at the
// first two NUL bytes into the three answers. The scoring runs on a thread
// with the stack the modem's state machine has (std::regex recurses per
// character).
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cellular/radio_quality.h"

using namespace cellular;

namespace {

void no_pause() {}

void run(const std::string& all) {
  std::string part[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? all.find('\0', at) : std::string::npos;
    if (end == std::string::npos) end = all.size();
    part[i] = all.substr(at, end - at).substr(0, 8192);
    at = end < all.size() ? end + 1 : all.size();
  }
  const RadioQuality q = compute_quality(part[0], part[1], part[2]);
  if (!(q.score >= 0 && q.score <= 100) || q.score != std::round(q.score)) std::abort();
  detect_rat_from_gstatus(part[0]);
  parse_band_from_gstatus(part[0]);
  std::optional<std::string> hex;
  std::optional<uint32_t> id, tac;
  parse_cell_ids_from_gstatus(part[0], hex, id, tac);
  parse_cesq(part[1]);
  parse_lteinfo(part[2], "SNR");
  parse_lteinfo(part[2], "RSSI");
  parse_earfcn_from_lteinfo(part[2]);
  parse_pci_from_lteinfo(part[2]);
  parse_uarfcn_from_text(part[2]);
  parse_arfcn_from_text(part[2]);
  parse_sinr_lteinfo(part[2]);
  parse_sinr_lteinfo2(part[2]);
}

void* entry(void* p) {
  run(*static_cast<const std::string*>(p));
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 3 * 8192) return 0;
  set_quality_pause(no_pause);
  const std::string all(reinterpret_cast<const char*>(data), size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kQualityStackBytes);
  pthread_t t;
  if (pthread_create(&t, &attr, entry, const_cast<std::string*>(&all)) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  return 0;
}
