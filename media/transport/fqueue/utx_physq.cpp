// User-to-board sender with its own four slots (0x44801000 + channel x 16 MiB),
// announcing on "qfrm_u2b_<channel>". The unit itself does not start one; an
// outside program built with this library may.
#include <pthread.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

#include "fqueue/fq_area.h"
#include "fqueue/fqueue.h"
#include "framemem.h"
#include "os_thread.h"

namespace bip = boost::interprocess;

// Sends frames from a user program to the board through four slots of its own, in one 16 MiB
// stretch per channel. tx_frame fills the next slot, or takes one the caller filled, and leaves a
// record in pending_, which holds at most one. thread_main takes the record out through get_frame
// and sends the message, opening a queue that must already exist. m_ guards pending_, and cv_
// signals both a new record and the end of the run.
utx_physq::utx_physq(int channel)
    : qname_(fq_queue_name(channel, 1)),
      channel_(channel),
      base_(FQ_RETURN_BASE + static_cast<uint32_t>(channel) * FQ_RETURN_AREA) {
  mapped_ = static_cast<uint8_t*>(framemem_phys_to_virt(base_, FQ_RETURN_AREA));
}

utx_physq::~utx_physq() { stop(); }

int utx_physq::start() {
  if (run_ || thread_.joinable()) return 0;
  run_ = 1;
  thread_ = OS_StartThread("utx_physq", [this] { thread_main(); });
  return 0;
}

int utx_physq::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    run_ = 0;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  return 0;
}

uint8_t* utx_physq::slot_address(int s) const {
  if (s < 0 || s >= FQ_RETURN_SLOTS || !mapped_) return nullptr;
  return mapped_ + static_cast<size_t>(s) * FQ_RETURN_SLOT;
}

// False means the earlier record has not been taken yet; both tx_frame forms then keep their slot
// number, so the same slot serves the next try.
bool utx_physq::queue_pending(const frame_t& f) {
  std::lock_guard<std::mutex> g(m_);
  if (!pending_.empty()) return false;
  pending_.push_back(f);
  cv_.notify_all();
  return true;
}

void utx_physq::tx_frame(const void* data, int w, int h, int format) {
  const uint32_t n = get_frame_size(w, h, format);
  uint8_t* dst = slot_address(next_slot_);
  if (!data || !dst || n == 0 || n > FQ_RETURN_SLOT) return;
  {
    // This early look avoids copying a frame that would be refused. The lock is not held during
    // the copy, so queue_pending tests again.
    std::lock_guard<std::mutex> g(m_);
    if (!pending_.empty()) return;
  }
  std::memcpy(dst, data, n);
  if (queue_pending({w, h, format, static_cast<int32_t>(n), next_slot_})) next_slot_ = (next_slot_ + 1) % FQ_RETURN_SLOTS;
}

void utx_physq::tx_frame(int& slot, int w, int h, int format) {
  if (slot < 0 || slot >= FQ_RETURN_SLOTS) return;
  const uint32_t n = get_frame_size(w, h, format);
  if (n == 0 || n > FQ_RETURN_SLOT) return;
  // An unchanged slot tells the caller that the frame was not queued; after slot 3 comes 0.
  if (queue_pending({w, h, format, static_cast<int32_t>(n), slot})) slot = (slot + 1) % FQ_RETURN_SLOTS;
}

bool utx_physq::get_frame(frame_t& out, int ms) {
  std::unique_lock<std::mutex> g(m_);
  if (!cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return !pending_.empty() || run_ == 0; })) return false;
  if (pending_.empty()) return false;
  out = pending_.front();
  pending_.pop_front();
  return true;
}

void utx_physq::thread_main() {
  char tname[16];
  std::snprintf(tname, sizeof tname, "fq_utx_%d", channel_);
  pthread_setname_np(pthread_self(), tname);
  std::printf("%s.%d start mux(%d) qname(%s)\n\r", "thread_main", __LINE__, channel_, qname_.c_str());
  if (!mapped_) {
    std::printf("mmap failed\n");
    std::printf("%s.%d ERROR map fail\n\r", "thread_main", __LINE__);
    return;
  }
  // The range is held only while the thread runs, so it is reserved here and given back at the
  // end.
  range_token_ = fq_area_reserve_fixed(FQ_RANGE_RETURN, channel_, base_, FQ_RETURN_AREA);
  std::unique_ptr<bip::message_queue> q;
  while (run_) {
    if (!q) {
      try {
        q = std::make_unique<bip::message_queue>(bip::open_only, qname_.c_str());
        std::printf("%s.%d queue opened qname(%s)\n\r", "thread_main", __LINE__, qname_.c_str());
      } catch (const bip::interprocess_exception&) {
        std::printf("%s.%d WARN open failed retrying...\n\r", "thread_main", __LINE__);
        // Only a stop cuts this pause short. A pending record stays in place meanwhile, so newer
        // frames are refused.
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, std::chrono::milliseconds(500), [this] { return run_ == 0; });
        continue;
      }
    }
    frame_t f{};
    if (!get_frame(f, 100)) continue;
    try {
      // One unread message is tolerated, so two can be waiting; beyond that the frame is dropped.
      // Channel 1, slot 2 gives offset 0x2000000 + 0x800000 = 0x2800000.
      if (q->get_num_msg() <= 1) {
        fq_msg_t m{base_ - FQ_AREA_BASE + static_cast<uint32_t>(f.slot) * FQ_RETURN_SLOT, static_cast<uint32_t>(f.size),
                   f.width, f.height, static_cast<uint32_t>(f.format), channel_};
        q->try_send(&m, sizeof m, 0);
      }
    } catch (const std::exception& e) {
      std::printf("%s.%d WARN send failed mux_id(%d): %s\n\r", "thread_main", __LINE__, channel_, e.what());
      // Dropping the handle makes the next pass open the queue anew.
      q.reset();
    }
  }
  q.reset();
  fq_area_release(range_token_);
  range_token_ = 0;
  std::printf("%s.%d exit Task mux_id(%d)\n\r", "thread_main", __LINE__, channel_);
}
