// Helpers of the streaming, recording, encoder, AI and extended commands.
#pragma once

#include <string>

#include "cfg_records.h"
#include "cfg_side_records.h"
#include "control_board.h"
#include "ctl_internal.h"
#include "qbxr_cfg.h"

namespace ctl_media {

constexpr int kMuxMax = 7;

// The record of a slot, or nullptr.
template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

// The application id of the configuration (8 selects the Merid entry points).
int app_id();

// Dotted text of a host-order IPv4 value.
std::string dotted(uint32_t host);

// Whether a URL from a control message may reach the media library: one of
// the stream schemes followed by "://", no control character, at most
// CTL_URL_MAX bytes. An empty URL (no input) is accepted.
bool url_ok(const std::string& url);
// The URL with any user-info replaced by "***", for log lines.
std::string url_masked(const std::string& url);

// Text of at most n bytes from a payload field (up to its first NUL).
std::string field_text(const uint8_t* p, size_t n);

}  // namespace ctl_media
