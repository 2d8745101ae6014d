// The JSON form of the live-channel monitor counters (reply of the extended
// command 262): eleven counter groups of three 32-bit little-endian values.
#pragma once

#include <jansson.h>

#include <cstdint>

// {"in_counter": i, "out_counter": i, "use_count": i} from 12 bytes; null on failure.
json_t* monitor_counters_to_json(const uint8_t* p);
// The eleven groups from 132 bytes, keyed "v_capture_cnt" .. "muxer_cnt" in
// wire order; null on failure.
json_t* monitor_info_to_json(const uint8_t* p);
