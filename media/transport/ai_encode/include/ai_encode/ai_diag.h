// Diagnostic functions of the AI encode stage, which no channel path calls:
// raw frame writers, and image copy / channel split / image save on the
// vision graph library (platform/openvx).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "openvx_sim.h"

// Writes `height` rows of width x 3 bytes from `buf` (rows `stride` bytes
// apart). True while the stream is good.
bool write_raw_frame(std::ostream& out, const uint8_t* buf, int width, int height, int stride);
// The same for rows of `width` bytes (one channel).
bool write_raw_frame_one_channle(std::ostream& out, const uint8_t* buf, int width, int height, int stride);

// Copies `src` into `dst` with a one-node graph (verify, process). The
// status; VX_ERROR_NO_RESOURCES (-7) when the graph or the node cannot be
// made.
vx_status copy_image_with_graph(vx_context context, vx_image src, vx_image dst);

// Splits every pixel of a width x height interleaved three-byte image into
// three one-byte images, row by row, each with its own row stride. The
// first failing map's status (nothing is written then), else VX_SUCCESS.
vx_status extract_channels(vx_image rgb, vx_image c0, vx_image c1, vx_image c2, vx_uint32 width, vx_uint32 height);

// Write the rows of a width x height one-byte image (width bytes each), or
// of a three-byte image (width x 3 bytes each), into a file opened in
// binary mode; true when the file was written. Messages on standard output
// (saved) or error.
bool save_channel_to_file(vx_image image, vx_uint32 width, vx_uint32 height, const std::string& path);
bool save_channel_to_file_p(vx_image image, vx_uint32 width, vx_uint32 height, const std::string& path);
bool save_rgb_frame(vx_image image, vx_uint32 width, vx_uint32 height, const std::string& path);
