// Frames of a capture device to an outside process and back (record 40).
#include "capture/capture.h"
#include "fqueue/fqueue.h"
#include "systemlog.h"

// Closes the queues of an earlier set-up first, so a repeated open does not leak them. Mode 0
// leaves both pointers null, which turns capture_fq_exchange into a no-op.
void capture_fq_open(capture_handle_t* p) {
  capture_fq_close(p);
  if (p->ext.mode == 0) return;
  tx_physq* tx = fq_sender_open(p->mux_id, p->ext);
  if (!tx) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) frame queue to the outside process not started mode(%d)\n\r",
                    __FUNCTION__, __LINE__, p->mux_id, p->ext.mode);
  }
  p->tx_q = tx;
  if (p->ext.is_return) {
    auto* rx = new rx_physq(p->mux_id, 1);
    rx->start();
    p->rx_q = rx;
  }
}

// Nulls both pointers after freeing, so a later exchange or close does not touch a queue that is
// gone.
void capture_fq_close(capture_handle_t* p) {
  auto* tx = static_cast<tx_physq*>(p->tx_q);
  fq_sender_close(tx);
  p->tx_q = nullptr;
  delete static_cast<rx_physq*>(p->rx_q);
  p->rx_q = nullptr;
}

// Sends the block out and, with a return queue, overwrites its description in place with the frame
// that came back. When none comes back the block stays as captured.
void capture_fq_exchange(capture_handle_t* p, block_t* block) {
  if (!p->tx_q) return;
  static_cast<tx_physq*>(p->tx_q)->tx_block(block);
  if (!p->rx_q) return;
  rx_physq::rx_frame_t f{};
  if (!static_cast<rx_physq*>(p->rx_q)->get_frame(f, 100)) return;
  block->phys_addr = f.phys;
  block->p_buffer = f.virt;
  block->width = f.width;
  block->height = f.height;
  block->fourcc = static_cast<uint32_t>(f.format);
  // The returned frame's own length, so consumers never read past it.
  block->i_buffer = f.size;
}
