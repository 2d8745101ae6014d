// Virtual frame: the generated picture a live channel sends while a bridge
// input has no signal lock (a grey card with a centred line of text), kept in
// a 2D buffer in the channel's capture format.
#pragma once

#include <cstdint>
#include <string>

#include "ipu.h"

enum videobmp_type_t { VIDEOBMP_TEXT = 0, VIDEOBMP_COLOR_BARS = 1 };

struct virtual_frame_t {
  int32_t width;
  int32_t height;
  uint32_t fourcc;
  int32_t fps;
  ipu_buff_t* bitmap;
};

// Size of every picture's bitmap: a 1920 x 1080 frame of 2 bytes per pixel.
constexpr int VIRTUAL_FRAME_BITMAP_SIZE = 1920 * 1080 * 2;

// Null when the picture does not fit the bitmap or a buffer cannot be had.
virtual_frame_t* create_virtual_frame(unsigned fourcc, videobmp_type_t type, int width, int height, int fps,
                                      unsigned back, unsigned text_color, std::string text);
// Redraws the picture in place; a size that does not fit leaves it unchanged.
void update_virtual_frame(virtual_frame_t* vf, unsigned fourcc, videobmp_type_t type, int width, int height, int fps,
                          unsigned back, unsigned text_color, std::string text);
void free_virtual_frame(virtual_frame_t*& vf);
// Draws into a width x height buffer of 4 bytes per pixel.
void draw_virtual_bmp(unsigned char* rgba, videobmp_type_t type, int width, int height, unsigned back,
                      unsigned text_color, std::string text);
// Scale of the text font for a picture width.
double virtual_frame_font_scale(int width);
