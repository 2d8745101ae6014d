// One video frame stored as a JPEG file (quality 90), in the clear or as an
// encrypted file through the recording writer (file type 2, 4096-byte units).
#pragma once

#include <cstdint>
#include <string>

// FourCC codes of the frames a snapshot accepts.
constexpr uint32_t snapshot_fourcc(char a, char b, char c, char d) {
  return (uint32_t)(uint8_t)a | ((uint32_t)(uint8_t)b << 8) | ((uint32_t)(uint8_t)c << 16) |
         ((uint32_t)(uint8_t)d << 24);
}

struct snapshot_target_t {
  std::string path;      // JPEG file to write
  bool encrypt = false;  // through the recording writer
  std::string key_path;  // PEM public key of the encrypted form (must fit the writer's key_path)
};

// Converts one frame to BGR with the conversion its layout needs ("YV12":
// planar Y, V, U; "YU12": planar Y, U, V; "NV12"; "YUYV"; "VYUY"), encodes
// it and stores it. 0 on success; -1 for a frame that cannot be taken
// (unsupported format or size: the caller may try its next frame); -2 when
// the file cannot be written (trying further frames will not help).
int snapshot_save_jpeg(const uint8_t* pixels, int width, int height, uint32_t fourcc, const snapshot_target_t& t);
