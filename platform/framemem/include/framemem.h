// Frame memory: the physically contiguous memory that frames live in when
// they cross libraries and processes by "physical address".
//
// On the board this is reserved RAM reached through /dev/mem and the 2D
// engine's allocator. Off the board it is one shared-memory file that every
// library copy and every process maps: physical address = FRAMEMEM_PHYS_BASE +
// offset in the file. The file starts with a process-shared allocation table,
// so buffers allocated by two processes never overlap, and a buffer made in
// one process resolves by its physical address in any other.
//
// Address map (all below 4 GiB):
//   0x40000000  allocation table
//   0x43801000  fixed frame area (never handed out by the allocator):
//               decode slots of channel c at 0x43801000 + c * 16 MiB (4 x 4 MiB),
//               the outside-process frame area from the same base (0x7FFF000 bytes),
//               the return-direction areas at 0x44801000 + c * 16 MiB
//   0x4D000000  allocator pool, up to the end of the region
//
// Settings (environment): UNIT_FRAMEMEM names the shared-memory object (default
// derived from UNIT_ROOT, so separate roots never share frames); UNIT_FRAMEMEM_MB
// sets the region size in MiB (default 1024, at least 256).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t FRAMEMEM_PHYS_BASE = 0x40000000u;
constexpr uint32_t FRAMEMEM_FIXED_BASE = 0x43801000u;
constexpr uint32_t FRAMEMEM_FIXED_END = 0x4C801000u;
constexpr uint32_t FRAMEMEM_POOL_BASE = 0x4D000000u;
constexpr uint32_t FRAMEMEM_DECODE_AREA = 0x1000000u;  // per channel
constexpr uint32_t FRAMEMEM_DECODE_SLOT = 0x400000u;   // per slot, 4 slots
constexpr uint32_t FRAMEMEM_ALIGN = 4096u;
constexpr uint32_t FRAMEMEM_MIN_MB = 256u;
constexpr uint32_t FRAMEMEM_DEFAULT_MB = 1024u;

// Physical address of decode slot `slot` (0-3) of channel `channel`.
constexpr uint32_t framemem_decode_slot(int channel, int slot) {
  return FRAMEMEM_FIXED_BASE + static_cast<uint32_t>(channel) * FRAMEMEM_DECODE_AREA +
         static_cast<uint32_t>(slot) * FRAMEMEM_DECODE_SLOT;
}

struct framemem_buf_t {
  uint32_t phys;  // physical address, FRAMEMEM_ALIGN aligned
  uint32_t size;  // bytes handed out (the request rounded up to FRAMEMEM_ALIGN)
  void* virt;     // this library copy's mapping of the buffer
};

// Maps the region (created on first use by any process). Every other call
// maps it on demand; calling this first only surfaces errors early. 0 or -1.
int framemem_open();

// Allocates a contiguous buffer from the pool; 0 or -1 (pool exhausted, table
// full, region unavailable). Buffers of processes that have exited are
// reclaimed when the pool runs short.
int framemem_alloc(size_t size, framemem_buf_t* out);
// Frees the buffer that begins at `phys`, whichever process made it; its
// pages go back to the system (a buffer made there later starts zeroed). 0 or
// -1 when no buffer begins there.
int framemem_free(uint32_t phys);

// This copy's address of [phys, phys + len) when it lies inside the region,
// else null.
void* framemem_phys_to_virt(uint32_t phys, size_t len = 1);
// Physical address of a pointer into this copy's mapping, 0 outside it.
uint32_t framemem_virt_to_phys(const void* virt);

// Whether [phys, phys + len) lies inside one allocated buffer or inside the
// fixed frame area: the check the 2D engine applies to every surface.
bool framemem_range_valid(uint32_t phys, size_t len);

// Region facts for diagnostics and tests.
struct framemem_info_t {
  uint32_t base;       // FRAMEMEM_PHYS_BASE
  uint32_t end;        // first address past the region
  uint32_t buffers;    // buffers allocated now
  uint32_t pool_used;  // bytes allocated now
};
int framemem_info(framemem_info_t* out);
// Name of the shared-memory object for the current settings.
std::string framemem_name();

// Unmaps this copy's view (the next call maps again, with the settings then
// current). Not safe while other threads use frame memory; for tests and exit.
void framemem_close();
// framemem_close() and removal of the shared-memory object.
void framemem_remove();
