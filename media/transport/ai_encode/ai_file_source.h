// File source of the AI encode stage (a diagnostic: no channel path uses
// it): a media file's first video stream, decoded by the video decoder into
// the stage's input FIFO at the stage's pace.
#pragma once

#include <functional>
#include <string>

#include "block.h"

struct ai_file_source_t {
  std::string file_name;
  block_fifo_t* stage_in = nullptr;  // the stage's input FIFO: the decoder's pictures go here
  int mux = 0;
  std::function<block_fifo_t*()> plugin_in;  // the plug-in's input FIFO now (null before / without it)
  std::function<int()> box_rate;             // box packets per second now
};

// Plays the whole file on the caller's thread. 0 at the end of the file,
// -1 when it cannot be opened or has no video stream.
int ff_stream_file_task(const ai_file_source_t& src);
