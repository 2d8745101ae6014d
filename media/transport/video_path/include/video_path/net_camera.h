// The network camera input of a live channel (record 36's network-camera
// word): the network input element (netin/net_demuxer.h) as video source.
#pragma once

#include "liveimp.h"
#include "vexa_records.h"

// The network-camera mutex for the current thread; a thread that already
// holds it (through another net_camera_lock) does not lock again. Lock
// order: this mutex first, then the channel's output-list mutex.
class net_camera_lock {
 public:
  net_camera_lock();
  ~net_camera_lock();
  net_camera_lock(const net_camera_lock&) = delete;
  net_camera_lock& operator=(const net_camera_lock&) = delete;

 private:
  bool owns_;
};

// Opens the input on first use, connects `out` (decoded frames when record
// 36's transcode word is set, else compressed packets) and counts one start.
int net_camera_start(liveimp* ch, block_fifo_t* out, const capture_device_params_t& dev);
// Gives back the start of `out` (null: the latest start): disconnects it and
// closes once; the input goes at its last close.
void net_camera_stop(liveimp* ch, block_fifo_t* out);
bool net_camera_exists(liveimp* ch);
