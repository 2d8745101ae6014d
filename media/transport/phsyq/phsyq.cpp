// Physical frame queue element: both sides of the decode-request protocol.
#include "phsyq/phsyq.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/permissions.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "aux_utils.h"
#include "demux/ffdemux.h"
#include "framemem.h"
#include "fqueue/fq_area.h"
#include "ipu.h"
#include "oslite.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "decoder/vpu_decode.h"
#include "vexa_codes.h"
#include "os_thread.h"

namespace bip = boost::interprocess;
namespace bpt = boost::posix_time;

namespace {

// Guards the output lists of every frame queue element of the process.
std::mutex g_task_list_mutex;
// Program path that is_active hands to get_process_args to find the running decoder processes.
const std::string decoder_app = "/vexa_codec.out";
constexpr uint32_t kNV12 = VEXA_PIXFMT_NV12;

// One picture slot as this process sees it: phys is the address given to the 2D engine and virt is
// the same memory mapped here. Only the index travels between the processes.
struct frame_info_t {
  uint64_t phys;
  uint8_t* virt;
  uint32_t size;
  uint32_t index;
};

// Boost's timed queue calls take an absolute UTC time rather than a duration, so the deadline has
// to be worked out again for each call.
bpt::ptime deadline_ms(int ms) { return bpt::microsec_clock::universal_time() + bpt::milliseconds(ms); }

bip::permissions perm0644() { return bip::permissions(0644); }

}  // namespace

// State of one element, shared by its callers and its task thread. An RX element creates the frame
// and control queues, sends a request and turns frame messages into blocks for its outputs. A TX
// element demuxes and decodes the url, copies pictures into the slots and announces them on the
// frame queue. Flags and the frame counter are atomic because several threads touch them; outputs
// is under g_task_list_mutex, and the thread handle and use_count are under life.
struct phsyq_sys_t {
  int32_t mode = 0;
  int32_t channel = 0;
  uint64_t base = PHSYQ_BASE;
  uint32_t slot_size = PHSYQ_SLOT_SIZE;
  uint32_t slot_count = PHSYQ_SLOT_COUNT;
  std::string url;
  // The request to keep going: set by op_start and cleared by the last op_stop, by the stop
  // watcher or by the task itself when it ends.
  std::atomic<int32_t> running{0};
  // Names the queues: the frame queue uses this number and the control queue uses it plus
  // PHSYQ_CONTROL_OFFSET, so both sides find each other from the port alone.
  int32_t port = 0;
  std::list<block_fifo_t*> outputs;
  std::thread task;
  // What is_active reports: raised before the thread is created and lowered by the task as it
  // finishes.
  std::atomic<int32_t> active{0};
  // Starts not yet matched by a stop; the task is told to end when this falls below 1.
  int32_t use_count = 0;
  // Frame messages taken from the queue on the receiving side, including those then refused for
  // their size or slot.
  std::atomic<uint32_t> frames{0};
  uint32_t spare = 0;
  uint32_t n_outputs = 0;
  // Not held while joining the task, so that a long wait in one caller does not block start or
  // stop in another.
  std::mutex life;  // start / stop / fclose of this element
  // --- frame queues to an outside process ---
  uint64_t area_token = 0;  // the decode area held in the frame area's table
  // --- end frame queues ---
};

namespace {

// For log lines only: every mode other than RX prints as TX, whereas op_start tests both values
// before it creates a task.
const char* mode_name(const phsyq_sys_t* s) { return s->mode == PHSYQ_MODE_RX ? "RX" : "TX"; }

// The channel's 16 MiB frame area, or null when it lies outside frame memory.
uint8_t* memory_map(const phsyq_sys_t* s, uint64_t* phys_out) {
  // A negative channel would wrap in the unsigned arithmetic below and give a meaningless address.
  if (s->channel < 0) return nullptr;
  // Areas lie back to back: channel 0 starts at base, channel 1 one whole area (slot_count *
  // slot_size) later, channel 2 two areas later. The cast keeps the product in 64 bits.
  const uint64_t phys = s->base + static_cast<uint64_t>(s->slot_count) * s->channel * s->slot_size;
  const size_t len = static_cast<size_t>(s->slot_count) * s->slot_size;
  // The end is exclusive, so an area that finishes exactly at FRAMEMEM_FIXED_END is still
  // accepted.
  if (phys + len > FRAMEMEM_FIXED_END) return nullptr;
  void* v = framemem_phys_to_virt(static_cast<uint32_t>(phys), len);
  if (!v) {
    fprintf(stderr, "mmap failed\n");
    return nullptr;
  }
  *phys_out = phys;
  return static_cast<uint8_t*>(v);
}

void build_slots(const phsyq_sys_t* s, uint64_t phys, uint8_t* virt, frame_info_t* slots) {
  // Slot i sits at the same offset, i * slot_size, in both address spaces. The caller's array must
  // have room for slot_count entries; both tasks size it with PHSYQ_SLOT_COUNT, which is also the
  // initial slot_count.
  for (uint32_t i = 0; i < s->slot_count; ++i)
    slots[i] = {phys + static_cast<uint64_t>(i) * s->slot_size, virt + static_cast<size_t>(i) * s->slot_size,
                s->slot_size, i};
}

// ---- receiving side (media library) ----------------------------------------

void push_frame(phsyq_sys_t* s, const frame_info_t& slot, const phsyq_frame_msg_t& m) {
  // Held for the whole pass, so once op_disconnect has returned no put into that FIFO is still
  // under way.
  std::lock_guard<std::mutex> g(g_task_list_mutex);
  for (block_fifo_t* f : s->outputs) {
    // An output that still has a block waiting misses this frame. A slow consumer therefore loses
    // pictures instead of delaying the others or piling up references to slots.
    if (!f || block_FifoCount(f) > 0) continue;
    // The block has no payload of its own; it points into the shared slot. The sending side writes
    // that slot again once it has gone round all slot_count of them, so a consumer has to finish
    // before then.
    block_t* b = block_Alloc(0);
    if (!b) continue;
    b->fourcc = kNV12;
    // The size comes from the other process; a value above the slot size is cut to it, so the
    // block does not reach past its slot.
    b->i_buffer = std::min<int32_t>(m.size, static_cast<int32_t>(slot.size));
    b->phys_addr = slot.phys;
    b->p_buffer = slot.virt;
    b->width = m.width;
    b->height = m.height;
    // Stamped on arrival with the local clock, because the sending task puts no time into its
    // message.
    b->pts = static_cast<int64_t>(OS_GetMHClock());
    b->mux_id = s->channel;
    block_FifoPut(f, b);
  }
}

// Receiving task: it sets up its two queues first and only then asks for decoding, since the
// sending side opens them by name and cannot create them. After that it passes frames on until
// running falls, tells the sender to stop and removes the queues.
void demux_rx_task(phsyq_sys_t* s) {
  const std::string qname = unit_shared_name(std::to_string(s->port));
  const std::string cname = unit_shared_name(std::to_string(s->port + PHSYQ_CONTROL_OFFSET));
  uint64_t phys = 0;
  uint8_t* virt = memory_map(s, &phys);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d demux_rx_task demux_id(%d) frame_count(%d)\n\r", __FUNCTION__,
                  __LINE__, s->channel, static_cast<int>(s->slot_count));
  // Leaves before a queue exists, so clearing the two flags is all the cleanup there is.
  if (!virt) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR map fail demux_id(%d)\n\r", "demux_rx_task", __LINE__, s->channel);
    s->running = 0;
    s->active = 0;
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d EXIT mux_id(%d)\n\r", "demux_rx_task", __LINE__, s->channel);
    return;
  }
  frame_info_t slots[PHSYQ_SLOT_COUNT];
  build_slots(s, phys, virt, slots);

  std::unique_ptr<bip::message_queue> dq, cq;
  bool answered = false;
  try {
    // create_only throws if the name exists, so queues left by an earlier run have to go first.
    // Removing a name that does not exist just returns false.
    bip::message_queue::remove(qname.c_str());
    bip::message_queue::remove(cname.c_str());
    // The maximum message size equals the struct, which also suits the receiver: Boost throws when
    // the receive buffer is smaller than that maximum.
    dq = std::make_unique<bip::message_queue>(bip::create_only, qname.c_str(), PHSYQ_QUEUE_DEPTH,
                                              sizeof(phsyq_frame_msg_t), perm0644());
    cq = std::make_unique<bip::message_queue>(bip::create_only, cname.c_str(), PHSYQ_QUEUE_DEPTH,
                                              sizeof(phsyq_ack_msg_t), perm0644());
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d 1 Start udp_port(%d) url(%s) demux(%d)\n\r", "phsyq_run",
                    __LINE__, s->port, s->url.c_str(), s->channel);
    // A block of its own, so that a missing request queue, which makes open_only throw, just
    // leaves answered false and the function goes on to its normal cleanup.
    try {
      const std::string req_name = unit_shared_name(std::to_string(PHSYQ_REQUEST_PORT));
      const std::string ans_name = unit_shared_name(std::to_string(PHSYQ_REQUEST_PORT + 1));
      bip::message_queue req(bip::open_only, req_name.c_str());
      bip::message_queue ans(bip::open_only, ans_name.c_str());
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d demux(%d)\n\r", "phsyq_run", __LINE__, s->channel);
      phsyq_params_net_msg_t msg;
      phsyq_make_request(&msg, s->channel, s->port, s->url);
      req.send(&msg, sizeof(msg), 0);
      phsyq_ack_msg_t ack{};
      bip::message_queue::size_type got = 0;
      unsigned prio = 0;
      // Any message within one second counts as the answer. Without one, both the receive loop and
      // the stop message further down are skipped.
      answered = ans.timed_receive(&ack, sizeof(ack), got, prio, deadline_ms(1000));
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d demux(%d)\n\r", "phsyq_run", __LINE__, s->channel);
    } catch (const bip::interprocess_exception& e) {
      systemlog_event(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR exeption demux(%d) IPC Error: %s\n\r", "phsyq_run",
                      __LINE__, s->channel, e.what());
    }
    if (!answered) {
      printf("%s.%d allrady run exit task\n\r", "demux_rx_task", __LINE__);
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d allrady run exit task demux_id(%d)\n\r", "demux_rx_task",
                      __LINE__, s->channel);
    }
    packet_dbg_t dbg{};
    while (answered && s->running) {
      phsyq_frame_msg_t m{};
      bip::message_queue::size_type got = 0;
      unsigned prio = 0;
      // The 100 ms limit is what lets the loop see that running was cleared while no frames
      // arrive.
      const bool have = dq->timed_receive(&m, sizeof(m), got, prio, deadline_ms(100));
      packet_dbg(&dbg, have ? 1 : 0, "demux_rx_task", s->channel);
      if (!have) continue;
      s->frames++;
      // The slot number is used as an array index, so it must lie in 0 to slot_count - 1. A
      // message of another length is refused as well, since part of m would still hold its initial
      // zeros.
      if (got != sizeof(m) || m.slot < 0 || m.slot >= static_cast<int32_t>(s->slot_count)) continue;
      push_frame(s, slots[m.slot], m);
    }
    if (answered) {
      // Gives the sender's watcher time to read the stop before the queue names vanish. At worst
      // this adds about 1000 ms for the send, 3 * 100 ms of polling and a last 100 ms, 1.4 s in
      // all.
      phsyq_ack_msg_t stop{PHSYQ_MAGIC, PHSYQ_ACK_STOP};
      // Bounded: a decoding side that went away must not hold the stop.
      if (cq->timed_send(&stop, sizeof(stop), 0, deadline_ms(1000))) {
        for (int i = 0; i < 3; ++i) {
          if (cq->get_num_msg() == 0) break;
          OS_MSleep(100);
        }
      }
      OS_MSleep(100);
    }
  } catch (const bip::interprocess_exception& e) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR In demux_rx_task Exception mux_id(%d)\n\r", __FUNCTION__,
                    __LINE__, s->channel);
  }
  // Reached after a normal end and after a queue exception alike. The handles are closed first and
  // the names removed second, and the flags drop last, so an inactive element has already given up
  // its queue names.
  dq.reset();
  cq.reset();
  bip::message_queue::remove(qname.c_str());
  bip::message_queue::remove(cname.c_str());
  s->running = 0;
  s->active = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d EXIT mux_id(%d)\n\r", "demux_rx_task", __LINE__, s->channel);
}

// ---- sending side (decode server) ------------------------------------------

// The stop watcher: ends the send task on a control message with ack_id 1.
void wait_ack_task(phsyq_sys_t* s) {
  uint32_t last = 0;
  try {
    const std::string cname = unit_shared_name(std::to_string(s->port + PHSYQ_CONTROL_OFFSET));
    // Opens the queue that the receiving side created before it sent its request.
    bip::message_queue cq(bip::open_only, cname.c_str());
    while (s->running) {
      phsyq_ack_msg_t m{};
      bip::message_queue::size_type got = 0;
      unsigned prio = 0;
      // Waking every 100 ms also lets the watcher end when demux_tx_task clears running itself and
      // then joins it.
      if (!cq.timed_receive(&m, sizeof(m), got, prio, deadline_ms(100))) continue;
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Get Teminated Msg mux_id(%d) magic(0x%x) ack_id(%d)\n\r",
                      __FUNCTION__, __LINE__, s->channel, m.magic, static_cast<int>(m.ack_id));
      last = m.ack_id;
      // Messages with another ack_id are logged and otherwise ignored.
      if (m.ack_id == PHSYQ_ACK_STOP) {
        s->running = 0;
        break;
      }
    }
  } catch (const bip::interprocess_exception&) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR In demux_tx_task wait Exception mux_id(%d)\n\r",
                    __FUNCTION__, __LINE__, s->channel);
    // running is left as it is, so losing the control queue does not by itself end the send task;
    // op_stop still can.
    return;
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d Exit Wait ACK Task Msg mux_id(%d) ack_id(%d)\n\r", __FUNCTION__,
                  __LINE__, s->channel, static_cast<int>(last));
}

// Sending task: the demuxer fills packets, the decoder turns them into frames, and this loop
// copies each picture into the next slot and announces the slot number. Every way out of the
// middle part, queue exceptions included, leads to the common teardown at the end.
void demux_tx_task(phsyq_sys_t* s) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d demux_tx_task 1. Start Task mux(%d)\n\r", __FUNCTION__, __LINE__,
                  s->channel);
  const std::string qname = unit_shared_name(std::to_string(s->port));
  // The watcher is joined before this task ends, so the element outlives it.
  std::thread watcher = OS_StartThread("wait_ack_task", wait_ack_task, s);
  uint64_t phys = 0;
  uint8_t* virt = memory_map(s, &phys);
  void* ipu = nullptr;
  ffdemux_t* demux = nullptr;
  vpu_decode_t* dec = nullptr;
  block_fifo_t* packets = nullptr;
  block_fifo_t* frames = nullptr;
  std::unique_ptr<bip::message_queue> dq;
  if (!virt) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR map fail demux_id(%d)\n\r", __FUNCTION__, __LINE__, s->channel);
  } else {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d demux_tx_task  Msg mux_id(%d) url(%s)\n\r", __FUNCTION__,
                    __LINE__, s->channel, s->url.c_str());
    ipu = ipu_open();
    if (!ipu) systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR IPU OPEN Fail \n\r", __FUNCTION__, __LINE__);
  }
  if (virt && ipu) {
    frame_info_t slots[PHSYQ_SLOT_COUNT];
    build_slots(s, phys, virt, slots);
    try {
      // Opened before the demuxer and decoder, so that if the receiver's queue is already gone the
      // exception comes before those are set up.
      dq = std::make_unique<bip::message_queue>(bip::open_only, qname.c_str());
      ffdemux_open_t dp{s->channel, 0, s->url.c_str()};
      demux = ffdemux_open(&dp);
      packets = block_FifoNew();
      frames = block_FifoNew();
      vpu_decode_open_t vp{packets, s->channel};
      dec = vpu_decode_open(&vp);
      if (demux && dec && packets && frames) {
        // Connected and started from the far end back: the decoder is ready to read packets before
        // the demuxer begins to produce them.
        demux->connect(demux, FFDEMUX_VIDEO, packets);
        dec->connect(dec, frames);
        dec->start(dec);
        demux->start(demux);
      }
      uint32_t slot = 0;
      packet_dbg_t dbg{};
      while (s->running && demux && dec) {
        block_t* f = block_FifoGetTimeout(frames, 100);
        packet_dbg(&dbg, f ? 1 : 0, "demux_tx_task", s->channel);
        if (!f) continue;
        // A frame of exactly the slot size still passes. A refused one does not advance slot, so
        // the next good frame takes the same slot.
        if (f->i_buffer <= 0 || static_cast<uint32_t>(f->i_buffer) > slots[slot].size) {
          // A picture larger than a slot cannot pass; it is refused whole.
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d frame too large mux_id(%d) size(%d)\n\r", __FUNCTION__, __LINE__,
                          s->channel, f->i_buffer);
          block_Release(f);
          continue;
        }
        // Copying into the slot frees the decoder's picture at once; otherwise it would have to
        // stay reserved until a consumer in another process had finished with it.
        ipu_buff_t src{nullptr, f->p_buffer, static_cast<uint32_t>(f->phys_addr), f->i_buffer};
        ipu_buff_t dst{nullptr, slots[slot].virt, static_cast<uint32_t>(slots[slot].phys),
                       static_cast<int32_t>(slots[slot].size)};
        const int copied = ipu_copy(ipu, &dst, &src, f->i_buffer);
        // Built before slot moves on, because the message must name the slot just written.
        phsyq_frame_msg_t m{static_cast<int32_t>(slot), f->i_buffer, f->width, f->height, f->fourcc};
        // Slot slot_count - 1 is followed by 0. The step is taken after a failed copy too, so the
        // next frame goes to a fresh slot.
        slot = (slot + 1) % s->slot_count;
        if (copied != 0) {
          // A slot that was not written is not announced.
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d copy fail mux_id(%d) ret(%d)\n\r", __FUNCTION__, __LINE__,
                          s->channel, copied);
        } else if (dq->get_num_msg() < static_cast<size_t>(PHSYQ_QUEUE_DEPTH)) {
          // send blocks on a full queue, which would stall decoding behind a slow receiver. The
          // test above drops the announcement instead.
          dq->send(&m, sizeof(m), 0);
        }
        block_Release(f);
      }
    } catch (const bip::interprocess_exception&) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ***** ERROR In demux_tx_task  Exception mux_id(%d)\n\r",
                      __FUNCTION__, __LINE__, s->channel);
    }
  }
  // The producer goes first: with the demuxer closed no new packets arrive while the decoder is
  // stopped. Both FIFOs are released after the two that were connected to them.
  if (demux) {
    demux->stop(demux);
    demux->close(demux);
  }
  // Decoded frames are records of the decoder: drop them before it goes.
  if (dec) dec->stop(dec);
  if (frames) block_FifoEmpty(frames);
  if (dec) dec->close(dec);
  block_FifoRelease(packets);
  block_FifoRelease(frames);
  ipu_close(ipu);
  // Must come before the join below: the watcher loops on running and notices the change within
  // its 100 ms receive timeout.
  s->running = 0;
  s->active = 0;
  dq.reset();
  if (watcher.joinable()) watcher.join();
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d exit Task demux_id(%d)\n\r", __FUNCTION__, __LINE__, s->channel);
}

void task_main(phsyq_sys_t* s) {
  // An exception that left a thread's entry function would end the whole process. Clearing the
  // flags here lets is_active show that the task is gone.
  try {
    if (s->mode == PHSYQ_MODE_TX)
      demux_tx_task(s);
    else
      demux_rx_task(s);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception mux_id(%d)\n\r", __FUNCTION__, __LINE__, s->channel);
    s->running = 0;
    s->active = 0;
  }
}

// ---- operations -------------------------------------------------------------

void op_connect(phsyq_t* q, block_fifo_t* f) {
  phsyq_sys_t* s = q->p_sys;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d physq connect mux_id(%d) task(%s) use_count(%d)\n\r", "connect",
                  __LINE__, s->channel, mode_name(s), s->use_count);
  std::lock_guard<std::mutex> g(g_task_list_mutex);
  // Removing first keeps a FIFO that is connected twice in the list once, so it gets one block per
  // frame.
  s->outputs.remove(f);
  s->outputs.push_back(f);
}

void op_disconnect(phsyq_t* q, block_fifo_t* f) {
  phsyq_sys_t* s = q->p_sys;
  std::lock_guard<std::mutex> g(g_task_list_mutex);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d physq disconnect mux_id(%d) task(%s) use_count(%d)\n\r",
                  "disconnect", __LINE__, s->channel, mode_name(s), s->use_count);
  s->outputs.remove(f);
}

// A null element counts as inactive.
int32_t op_is_active(phsyq_t* q) { return q ? q->p_sys->active.load() : 0; }

void op_wait_finish(phsyq_t* q) {
  phsyq_sys_t* s = q->p_sys;
  std::thread t;
  {
    std::lock_guard<std::mutex> g(s->life);
    if (!s->task.joinable()) return;
    // The handle is moved out under the lock and joined after it is released. Joining with life
    // held would keep op_stop from clearing running, which is what the task waits for.
    t = std::move(s->task);
  }
  t.join();
}

int op_start(phsyq_t* q) {
  phsyq_sys_t* s = q->p_sys;
  std::lock_guard<std::mutex> g(s->life);
  // Set before the thread exists: a task that started first could find running at 0 and leave at
  // once, and a late write to active could hide a task that had already failed.
  s->running = 1;
  s->active = 1;
  s->frames = 0;
  s->spare = 0;
  s->n_outputs = 0;
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d physq start mux_id(%d) task(%s) use_count(%d)\n\r", "start",
                  __LINE__, s->channel, mode_name(s), s->use_count);
  // While a thread is held, a further start creates no second one and just adds a use.
  if (!s->task.joinable()) {
    if (s->mode == PHSYQ_MODE_TX || s->mode == PHSYQ_MODE_RX) {
      try {
        s->task = OS_StartThread("phsyq_task", task_main, s);
      } catch (...) {
        // A failed thread creation shows in the flags, not in the return value, which is 0 either
        // way.
        s->running = 0;
        s->active = 0;
      }
    } else {
      s->active = 0;  // no task in this mode
    }
  }
  s->use_count++;
  return 0;
}

// Ends the task with the last use. After two starts use_count is 2: the first stop lowers it to 1
// and returns, the second reaches 0, clears running and joins the thread outside the lock.
void op_stop(phsyq_t* q) {
  phsyq_sys_t* s = q->p_sys;
  std::thread t;
  {
    std::lock_guard<std::mutex> g(s->life);
    s->use_count--;
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d physq stop mux_id(%d) task(%s) use_count(%d)\n\r", "stop",
                    __LINE__, s->channel, mode_name(s), s->use_count);
    if (s->use_count >= 1) return;
    s->running = 0;
    if (s->task.joinable()) t = std::move(s->task);
  }
  if (t.joinable()) t.join();
}

// Gives up one use through op_stop and frees the element when no thread is held any more. If other
// uses remain, q is left unchanged; otherwise the caller's pointer is set to null.
void op_fclose(phsyq_t*& q) {
  if (!q) return;
  op_stop(q);
  phsyq_sys_t* s = q->p_sys;
  {
    std::lock_guard<std::mutex> g(s->life);
    if (s->task.joinable()) return;  // other users still hold the element
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d physq mux(%d) \n\r", "fclose", __LINE__, s->channel);
  fq_area_release(s->area_token);  // frame queues to an outside process
  delete s;
  delete q;
  q = nullptr;
}

void op_get_counters(phsyq_t* q, phsyq_counters_t* c) {
  if (!q || !c) return;
  phsyq_sys_t* s = q->p_sys;
  {
    std::lock_guard<std::mutex> g(g_task_list_mutex);
    // Counted under the list mutex, because connect and disconnect may change the list at the same
    // moment.
    s->n_outputs = static_cast<uint32_t>(s->outputs.size());
  }
  c->frames = s->frames;
  c->spare = s->spare;
  c->n_outputs = s->n_outputs;
}

// The element's operations, copied into each instance at open.
const phsyq_t kOps = {
    .connect = op_connect,
    .disconnect = op_disconnect,
    .is_active = op_is_active,
    .wait_finish = op_wait_finish,
    .start = op_start,
    .stop = op_stop,
    .fclose = op_fclose,
    .get_counters = op_get_counters,
};

}  // namespace

void phsyq_make_request(phsyq_params_net_msg_t* msg, int channel, int port, const std::string& url) {
  // The whole struct is sent to another process, so unused bytes are zeroed. This also provides
  // the terminator for url.
  memset(msg, 0, sizeof(*msg));
  msg->magic = PHSYQ_MAGIC;
  msg->mux_id = channel;
  msg->udp_port = port;
  // Copies at most one byte less than the field holds, so a longer url is cut and the last byte
  // stays zero.
  memcpy(msg->url, url.data(), std::min(url.size(), sizeof(msg->url) - 1));
}

// Copies the parameters into the element and starts nothing; the task begins with start. A null
// params or a failed allocation gives null.
phsyq_t* phsyq_open(phsyq_params_t* params) {
  if (!params) return nullptr;
  auto* q = new (std::nothrow) phsyq_t(kOps);
  auto* s = new (std::nothrow) phsyq_sys_t();
  if (!q || !s) {
    // Deleting a null pointer does nothing, so this frees whichever of the two was allocated.
    delete q;
    delete s;
    return nullptr;
  }
  s->mode = params->mode;
  s->channel = params->channel;
  s->url = params->url;
  s->port = params->port;
  q->p_sys = s;
  // --- frame queues to an outside process: senders keep off this decode area ---
  if (s->mode == PHSYQ_MODE_RX && s->channel >= 0 && s->channel < 16)
    s->area_token = fq_area_reserve_fixed(FQ_RANGE_DECODE, s->channel, framemem_decode_slot(s->channel, 0),
                                          PHSYQ_SLOT_COUNT * PHSYQ_SLOT_SIZE);
  // --- end frame queues ---
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d physq mux(%d), mode[%s] url(%s) port(%d) \n\r", "phsyq_open",
                  __LINE__, s->channel, mode_name(s), s->url.c_str(), s->port);
  return q;
}

// Tells from the process list whether a decoder runs for the channel, by looking for "-d" followed
// by its number. Whole arguments are compared, so channel 1 does not match "-d 12".
bool is_active(int channel) {
  const std::string text = std::to_string(channel);
  for (const process_info_t& p : get_process_args(decoder_app)) {
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < p.cmdline.size()) {
      // Arguments are separated by NUL. With NUL written as |, "x|-d|3|" has 7 bytes: pos goes 0,
      // 2, 5, 7 and yields x, -d and 3, with no empty argument for the final NUL.
      size_t end = p.cmdline.find('\0', pos);
      if (end == std::string::npos) end = p.cmdline.size();
      args.push_back(p.cmdline.substr(pos, end - pos));
      pos = end + 1;
    }
    // Written as i + 1 < size so that an empty list gives no passes; size() - 1 would wrap to a
    // huge value.
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-d" && args[i + 1] == text) return true;
  }
  return false;
}
