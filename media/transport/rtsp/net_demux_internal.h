// Shared between the binding and the network demux channels: the one mutex
// that guards the channel FIFO list, the demux channels and every hand-over
// of a block, and the FIFO use counts (call with the mutex held).
#pragma once

#include <mutex>

struct block_fifo_t;

extern std::mutex g_demux_mutex;

// The listed FIFO of `mux`, counted as used; null when there is none.
block_fifo_t* rtsp_fifo_acquire_locked(int mux);
// Whether `f` is still the listed FIFO of `mux`.
bool rtsp_fifo_listed_locked(int mux, block_fifo_t* f);
// Ends one use; a FIFO no longer listed is released with its last use.
void rtsp_fifo_unuse_locked(block_fifo_t* f);
