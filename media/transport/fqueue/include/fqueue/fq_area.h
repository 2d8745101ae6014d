// One process-wide table of the shared frame area: who holds which bytes.
//
// Senders to an outside process take their slots from it; an open decode
// element reserves its channel's decode area (4 x 4 MiB from 0x43801000 +
// channel x 16 MiB) and a return-direction sender its 16 MiB, so a sender is
// never placed over them. Reservations are released by their token.
#pragma once

#include <cstdint>

enum fq_range_kind_t : int { FQ_RANGE_SENDER = 1, FQ_RANGE_DECODE = 2, FQ_RANGE_RETURN = 3 };

// A sender range of `len` bytes inside the area: at `preferred` (an offset
// from the area base) when that is free, else the lowest free 4 KiB-aligned
// offset. Returns a token (0: no room) and the offset in *offset.
uint64_t fq_area_reserve_sender(int channel, uint32_t preferred, uint32_t len, uint32_t* offset);
// Records a fixed range [phys, phys + len) of another user (its place is not
// ours to choose, so it is always recorded); *overlaps tells (and a line is
// logged) when it overlaps a range held already. Returns its token.
uint64_t fq_area_reserve_fixed(int kind, int channel, uint32_t phys, uint32_t len, bool* overlaps = nullptr);
void fq_area_release(uint64_t token);
// Bytes of the area given to senders now (total_uses_memory).
uint32_t fq_area_sender_bytes();
// Number of ranges held now (for tests).
int fq_area_ranges();
