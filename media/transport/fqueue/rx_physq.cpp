// Receiver of frame messages ("qfrm_u2b_<channel>" or "qfrm_b2u_<channel>"):
// owns its queue and hands out checked frame records.
#include <pthread.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/permissions.hpp>

#include <cstdio>
#include <memory>

#include "fqueue/fqueue.h"
#include "framemem.h"
#include "systemlog.h"
#include "os_thread.h"

namespace bip = boost::interprocess;
namespace bpt = boost::posix_time;

// Receives frame messages on a worker thread and hands them to callers as records that point into
// the mapped shared area, so no pixels are copied. start launches thread_main, which creates the
// queue, checks what arrives and leaves at most one record in frames_; get_frame takes it out. m_
// guards frames_, and cv_ wakes waiters for a new frame as well as for the end of the run. stop
// has to come before a second start, since start does nothing while the old thread is unjoined.
rx_physq::rx_physq(int channel, int direction) : qname_(fq_queue_name(channel, direction)), channel_(channel) {}

rx_physq::~rx_physq() { stop(); }

int rx_physq::start() {
  if (run_ || thread_.joinable()) return 0;
  run_ = 1;
  thread_ = OS_StartThread("rx_physq", [this] { thread_main(); });
  return 0;
}

int rx_physq::stop() {
  {
    // run_ changes under m_ so that a waiter cannot test it, miss the notify and then sleep out
    // its full timeout.
    std::lock_guard<std::mutex> g(m_);
    run_ = 0;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  return 0;
}

bool rx_physq::wait_stop(int ms) {
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return run_ == 0; });
}

bool rx_physq::get_frame(rx_frame_t& out, int ms) {
  std::unique_lock<std::mutex> g(m_);
  // A stop also ends the wait, but a record still in frames_ is handed out first, even after the
  // run has ended.
  if (!cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return !frames_.empty() || run_ == 0; })) return false;
  if (frames_.empty()) return false;
  out = frames_.front();
  frames_.pop_front();
  return true;
}

rx_physq::counters_t rx_physq::counters() const { return {received_.load(), dropped_.load(), rejected_.load()}; }

void rx_physq::thread_main() {
  char tname[16];
  std::snprintf(tname, sizeof tname, "fq_rx_%d", channel_);
  pthread_setname_np(pthread_self(), tname);
  // The area is mapped as it is: other users' slots (decode areas, senders)
  // share it, so nothing is cleared here.
  uint8_t* mapped = static_cast<uint8_t*>(framemem_phys_to_virt(FQ_AREA_BASE, FQ_AREA_SIZE));
  if (!mapped) {
    std::printf("%s.%d ERROR map fail\n\r", "thread_main", __LINE__);
    run_ = 0;
    return;
  }
  std::unique_ptr<bip::message_queue> q;
  // create_only throws when the name exists, and a queue outlives the process that made it, so one
  // left from an earlier run is removed first.
  bip::message_queue::remove(qname_.c_str());
  while (run_ && !q) {
    try {
      q = std::make_unique<bip::message_queue>(bip::create_only, qname_.c_str(), FQ_QUEUE_DEPTH, sizeof(fq_msg_t),
                                               bip::permissions(0644));
      std::printf("%s.%d queue created qname(%s) size(%d)\n\r", "thread_main", __LINE__, qname_.c_str(),
                  static_cast<int>(sizeof(fq_msg_t)));
    } catch (const bip::interprocess_exception& e) {
      std::printf("%s.%d WARN create failed qname(%s): %s - retrying...\n\r", "thread_main", __LINE__, qname_.c_str(),
                  e.what());
      wait_stop(500);
    }
  }
  if (!q) {
    std::printf("%s.%d stopped before queue ready\n\r", "thread_main", __LINE__);
    return;
  }
  ready_ = true;
  try {
    while (run_) {
      fq_msg_t m{};
      bip::message_queue::size_type got = 0;
      // The 100 ms limit sets how often run_ is looked at while no message comes. Boost takes an
      // absolute UTC time here, hence universal_time.
      unsigned prio = 0;
      // A larger message than the queue's is refused by the queue itself.
      if (!q->timed_receive(&m, sizeof m, got, prio, bpt::microsec_clock::universal_time() + bpt::milliseconds(100)))
        continue;
      ++received_;
      if (got != sizeof m) {
        std::printf("%s.%d ERROR bad msg size %zu\n\r", "thread_main", __LINE__, static_cast<size_t>(got));
        ++rejected_;
        continue;
      }
      if (!fq_msg_acceptable(&m, static_cast<size_t>(got), &m)) {
        ++rejected_;
        systemlog_print(SYSTEMLOG_ERROR,
                        "%s.%d mux(%d) frame dropped offset(0x%x) size(%u) w(%d) h(%d) format(0x%x) rejected(%u)\n\r",
                        "thread_main", __LINE__, channel_, m.offset, m.size, m.width, m.height, m.format,
                        rejected_.load());
        continue;
      }
      {
        std::lock_guard<std::mutex> g(m_);
        // The waiting record stays and the newer frame is counted as dropped. Offset 0x1000
        // becomes physical 0x43802000 and address mapped + 0x1000.
        if (frames_.empty()) {
          frames_.push_back({static_cast<uint64_t>(FQ_AREA_BASE) + m.offset, mapped + m.offset, m.width, m.height,
                             static_cast<int32_t>(m.format), static_cast<int32_t>(m.size), m.channel});
        } else {
          ++dropped_;
        }
      }
      cv_.notify_one();
    }
  } catch (const std::exception& e) {
    std::printf("%s.%d ERROR exception: %s\n\r", "thread_main", __LINE__, e.what());
  }
  // Reached after a stop and after an exception alike, so the name is removed in both cases.
  ready_ = false;
  q.reset();
  bip::message_queue::remove(qname_.c_str());
}
