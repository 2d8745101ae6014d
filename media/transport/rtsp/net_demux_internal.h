// Shared between the binding and the network demux channels: the one mutex
// that guards the channel FIFO list, the demux channels and every hand-over
// of a block, and the FIFO use counts (call with the mutex held).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct block_fifo_t;

extern std::mutex g_demux_mutex;

// The listed FIFO of `mux`, counted as used; null when there is none.
block_fifo_t* rtsp_fifo_acquire_locked(int mux);
// Whether `f` is still the listed FIFO of `mux`.
bool rtsp_fifo_listed_locked(int mux, block_fifo_t* f);
// Ends one use; a FIFO no longer listed is released with its last use.
void rtsp_fifo_unuse_locked(block_fifo_t* f);

// FIFOs that live channels deliver into.
struct held_fifo_t {
  block_fifo_t* fifo;
  int mux;
  bool listed;
};
void rtsp_fifos_held_locked(std::vector<held_fifo_t>& out);

// Makes sure the idle watch runs: it empties, every 200 ms, the FIFO of a
// live channel that no demux task reads (nobody plays the channel), so a
// channel streamed without clients does not pile up its blocks. It ends
// itself when no live channel holds a FIFO.
void net_demux_watch_idle_locked();
