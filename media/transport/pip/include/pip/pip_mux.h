// Picture-in-picture composition: up to four channels scaled into the
// quarters of one picture that goes out as a frame of the master channel.
//
// The element's thread takes frames from its input FIFO; each frame is
// scaled with the 2D engine into the quarter its mux_id selects (mux_id % 4:
// top left, top right, bottom left, bottom right) of the current picture
// buffer. At most every 30 ms the current buffer goes out as a header-only
// block (payload = the buffer) to every connected FIFO holding fewer than 2
// blocks, and the next of the 10 buffers becomes current. Output blocks are
// made only when a frame arrives.
//
// The blocks handed out point into the element's buffers, which are drawn
// into again ten outputs later: a consumer is expected to be done with a
// block by then (no FIFO is given more than two).
#pragma once

#include <cstdint>

struct block_fifo_t;

struct pip_mux_open_t {
  block_fifo_t* input;
  int32_t mux_mask;  // channels taking part (bit n = channel n), kept for get_mux_mask
  int32_t width;     // size of the composed picture
  int32_t height;
  int32_t mux_id;    // channel number of the composed frames
  int32_t reserved;  // stored, not used
};

constexpr int PIP_MUX_BUFFERS = 10;
constexpr int PIP_MUX_OUTPUT_MS = 30;
constexpr int PIP_MUX_MAX_QUEUED = 2;

struct pip_mux_counters_t {
  uint32_t in_frames;      // frames taken from the input
  uint32_t drawn;          // frames scaled into a quarter
  uint32_t outputs;        // compositions handed on (to at least one FIFO)
  uint32_t dropped;        // frames not drawn (no physical address, blit refused)
};

struct pip_mux_t {
  int (*start)(pip_mux_t* p);
  void (*stop)(pip_mux_t* p);
  int (*connect)(pip_mux_t* p, block_fifo_t* out);
  int (*disconnect)(pip_mux_t* p, block_fifo_t* out);
  void (*close)(pip_mux_t*& p);
  int32_t (*get_mux_mask)(pip_mux_t* p);
  void (*get_counters)(pip_mux_t* p, pip_mux_counters_t* c);
  void* state;
};

// New element (not started); null when the input is null or the size is not
// positive with a width divisible by 4 and an even height (every quarter
// whole pixel pairs).
pip_mux_t* pip_mux_open(const pip_mux_open_t* p);

// Origin of the quarter that a frame of channel `mux` lands in.
struct pip_quarter_t {
  int x, y, w, h;
};
pip_quarter_t pip_mux_quarter(int mux, int width, int height);

class liveimp;
// The live channel's picture-in-picture master (record 1 word 68 = 1): a
// composition of record 1's size (words 76, 80) fed by the other listed
// channels whose bit is set in record 1's mask (word 72; all others for 0),
// its output connected to `out`.
int start_master_pip(liveimp* ch, block_fifo_t* out);
// Takes the composition's FIFO off every source, stops them and closes the
// composition.
void stop_master_pip(liveimp* ch);
