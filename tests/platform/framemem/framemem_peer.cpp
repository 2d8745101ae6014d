// A second process for the frame-memory tests: maps the region afresh and
// works on it by physical address.
//   framemem_peer read  <phys> <len>          prints the FNV-1a hash of the bytes
//   framemem_peer fill  <phys> <len> <byte>   writes the byte over the range
//   framemem_peer stress <id> <rounds>        allocates, fills, checks and frees
//   framemem_peer leak  <bytes>               allocates, prints the address, exits
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framemem.h"

static uint64_t fnv(const unsigned char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string cmd = argv[1];
  if (cmd == "read" && argc == 4) {
    uint32_t phys = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    size_t len = std::strtoul(argv[3], nullptr, 0);
    auto* p = static_cast<unsigned char*>(framemem_phys_to_virt(phys, len));
    if (!p) return 2;
    std::printf("%016llx\n", static_cast<unsigned long long>(fnv(p, len)));
    return 0;
  }
  if (cmd == "fill" && argc == 5) {
    uint32_t phys = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    size_t len = std::strtoul(argv[3], nullptr, 0);
    auto* p = static_cast<unsigned char*>(framemem_phys_to_virt(phys, len));
    if (!p) return 2;
    std::memset(p, std::atoi(argv[4]), len);
    return 0;
  }
  if (cmd == "stress" && argc == 4) {
    const int id = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    std::vector<framemem_buf_t> held;
    for (int r = 0; r < rounds; ++r) {
      framemem_buf_t b{};
      const size_t size = 4096u * (1 + (r * 7 + id) % 64);
      if (framemem_alloc(size, &b) != 0) return 3;
      if (b.phys < FRAMEMEM_POOL_BASE || (b.phys < FRAMEMEM_FIXED_END && b.phys + b.size > FRAMEMEM_FIXED_BASE)) return 4;
      std::memset(b.virt, id, b.size);
      held.push_back(b);
      // Keep up to 8 buffers alive; check and free the oldest.
      if (held.size() > 8 || r == rounds - 1) {
        while (!held.empty() && (held.size() > 8 || r == rounds - 1)) {
          const framemem_buf_t& o = held.front();
          auto* p = static_cast<unsigned char*>(framemem_phys_to_virt(o.phys, o.size));
          for (uint32_t i = 0; i < o.size; ++i)
            if (p[i] != static_cast<unsigned char>(id)) return 5;  // someone else wrote into our buffer
          if (framemem_free(o.phys) != 0) return 6;
          held.erase(held.begin());
        }
      }
    }
    return 0;
  }
  if (cmd == "leak" && argc == 3) {
    framemem_buf_t b{};
    if (framemem_alloc(std::strtoul(argv[2], nullptr, 0), &b) != 0) return 3;
    std::printf("0x%x\n", b.phys);
    return 0;
  }
  return 64;
}
