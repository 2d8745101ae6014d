// Helpers shared by the board core's source files.
#pragma once

#include <cstdint>

#include "cfg_records.h"
#include "media_binding.h"
#include "qbxr_cfg.h"
#include "systemlog.h"

namespace imp {

// The record of a slot, or nullptr when the holder or the record is missing.
template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

inline const vexaapi_t* api() { return g_board_media.api; }

inline void* mask_arg(uint32_t mask) { return reinterpret_cast<void*>(static_cast<uintptr_t>(mask)); }

// Dotted IPv4 text to a host-order word (0 when it is not an address).
uint32_t ipv4_host(const std::string& text);

// The muxes (bit n: mux n) using data source `src` now; 0 when none or when
// src is not a source.
uint32_t data_source_users(int src);

}  // namespace imp
