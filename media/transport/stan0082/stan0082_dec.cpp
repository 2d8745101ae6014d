// DEF STAN 00-82 receiver (see stan0082.h).
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipu.h"
#include "oslite.h"
#include "socket_layer.h"
#include "stan0082/rfc4175.h"
#include "stan0082/stan0082.h"
#include "systemlog.h"
#include "os_thread.h"

namespace {

// Receives one announced stream and hands whole frames to the connected FIFOs. start() launches
// rfc4175_frame_thread, which starts the announcement reader, waits for address, port and
// sampling, and then starts the packet reader. Packets travel from net_frame_thread through a
// bounded queue to the frame thread, which assembles them and copies finished frames into a ring
// of output buffers. The announced values are atomics shared between the threads, mutex guards the
// output list, and clearing running ends the loops.
constexpr int kWaitMs = 100;
constexpr int kRetryMs = 30;
constexpr int kOutBuffers = 4;
// 12 bytes of RTP header, 2 of extended sequence number and one 6-byte line header.
constexpr int kRtpMin = 20;
constexpr int kSapBuffer = 8192;
constexpr int kRecvBuffer = 8 * 1024 * 1024;

bool is_multicast(uint32_t ip) { return (ip >> 28) == 0xE; }

}  // namespace

stan0082_dec::stan0082_dec(int channel_, const char* name_) : channel(channel_), name(name_ ? name_ : "") {}

stan0082_dec::~stan0082_dec() { stop(); }

void stan0082_dec::connect(block_fifo_t* fifo) {
  if (!fifo) return;
  std::lock_guard<std::mutex> g(mutex);
  // Removing first keeps a FIFO from being listed twice and getting each frame twice.
  outputs.remove(fifo);
  outputs.push_back(fifo);
}

// Delivery holds the same mutex, so once this returns the receiver puts nothing more into fifo.
void stan0082_dec::disconnect(block_fifo_t* fifo) {
  std::lock_guard<std::mutex> g(mutex);
  outputs.remove(fifo);
}

int stan0082_dec::start() {
  std::lock_guard<std::mutex> g(mutex);
  // A thread that ended by itself is still joinable, so stop() has to come before a restart.
  if (running.load() || frame_thread.joinable()) return -1;
  running = 1;
  try {
    frame_thread = OS_StartThread("stan_dec_frame", &stan0082_dec::rfc4175_frame_thread, this);
  } catch (...) {
    running = 0;
    return -1;
  }
  return 0;
}

void stan0082_dec::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mutex);
    running = 0;
    t = std::move(frame_thread);
  }
  // Joined outside the lock, because the frame thread takes mutex to deliver and the two would
  // block each other.
  if (t.joinable()) t.join();
}

void stan0082_dec::apply_sap(const uint8_t* data, size_t len) {
  stan::sap_info_t info;
  if (stan::parse_sap(data, len, info) != 0) return;
  // An announcement without a name is accepted; one with another name is ignored.
  if (!info.name.empty() && info.name != name) return;
  if (!info.address.empty()) {
    const uint32_t ip = Socket_Str2Addr(info.address.c_str());
    if (ip != 0) src_ip = ip;
  }
  if (info.port > 0) src_port = info.port;
  if (info.width != width.load()) std::printf("%s.%d m_frm_w(%d),val(%d)\n\r", __FUNCTION__, __LINE__, width.load(), info.width);
  // Zero means missing or unreadable, so the earlier value stays. Fields are stored one by one,
  // and a reader may see the new width with the old height.
  if (info.width > 0) width = info.width;
  if (info.height != height.load())
    std::printf("%s.%d m_frm_h(%d),val(%d)\n\r", __FUNCTION__, __LINE__, height.load(), info.height);
  if (info.height > 0) height = info.height;
  if (info.has_sampling) {
    const int code = stan::sampling_from_text(info.sampling);
    if (code == stan::SAMPLING_UNKNOWN) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d unknown sampling format: '%s'\n", __FUNCTION__, __LINE__,
                      info.sampling.c_str());
    } else if (code == stan::SAMPLING_420) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d YCbCr-4:2:0 is not supported by RFC-4175\n", __FUNCTION__,
                      __LINE__);
    } else {
      sampling = code;
    }
  }
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d SAP parsed ip(0x%x) port(%d) %dx%d sampling='%s'(%d)\n",
                  __FUNCTION__, __LINE__, src_ip.load(), src_port.load(), width.load(), height.load(),
                  info.sampling.empty() ? "?" : info.sampling.c_str(), sampling.load());
}

void stan0082_dec::net_sap_thread() {
  pthread_setname_np(pthread_self(), "stan_sap_rx");
  const int s = Socket_MUDPServer(stan::SAP_GROUP, stan::SAP_PORT);
  if (s <= 0) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d failed to open SAP socket\n", "net_sap_thread", __LINE__);
    return;
  }
  auto* buf = static_cast<uint8_t*>(std::malloc(kSapBuffer));
  if (!buf) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d alloc failed\n", __FUNCTION__, __LINE__);
    Socket_Close(s);
    return;
  }
  try {
    while (running.load()) {
      // The short wait lets the loop notice a cleared running.
      if (Socket_IsRxPacketMS(s, kWaitMs) <= 0) continue;
      const int n = Socket_ReceiveFrom(s, buf, kSapBuffer, nullptr, nullptr);
      if (n < 9) continue;
      apply_sap(buf, static_cast<size_t>(n));
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) announcement reader failed\n\r", __FUNCTION__, __LINE__, channel);
  }
  Socket_Close(s);
  std::free(buf);
}

void stan0082_dec::net_frame_thread() {
  pthread_setname_np(pthread_self(), "stan_rx_pkt");
  int s = 0;
  // Kept when a packet is discarded, so a new block is needed only after one was queued.
  block_t* spare = nullptr;
  try {
    // Address and port are read until a socket opens; later announcements do not move it.
    while (running.load() && s <= 0) {
      const uint32_t ip = src_ip.load();
      const int port = src_port.load();
      s = is_multicast(ip) ? Socket_MUDPServer(ip, port) : Socket_UDPServer(port);
      if (s <= 0) OS_MSleep(kRetryMs);
    }
    if (s > 0) {
      int sz = kRecvBuffer;
      ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    }
    while (running.load() && s > 0) {
      if (Socket_IsRxPacketMS(s, kWaitMs) <= 0) continue;
      if (!spare) spare = block_Alloc(stan::PACKET_BLOCK);
      if (!spare) {
        OS_MSleep(kRetryMs);
        continue;
      }
      const int n = Socket_ReceiveFrom(s, spare->p_buffer, stan::PACKET_BLOCK, nullptr, nullptr);
      // Tested after the read, so the socket buffer drains while the format is still unknown.
      if (n <= 0 || !width.load() || !height.load() || !sampling.load()) continue;
      // A frame thread that falls behind loses packets here, counted,
      // instead of queueing without bound.
      if (block_FifoCount(packets) >= PACKET_QUEUE_CAP) {
        packets_dropped_++;
        continue;
      }
      spare->i_buffer = n;
      block_FifoPut(packets, spare);
      spare = nullptr;
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) packet reader failed\n\r", __FUNCTION__, __LINE__, channel);
  }
  if (s > 0) Socket_Close(s);
  if (spare) block_Release(spare);
}

void stan0082_dec::rfc4175_frame_thread() {
  pthread_setname_np(pthread_self(), "stan_rx");
  auto* assembly = static_cast<uint8_t*>(std::malloc(stan::ASSEMBLY_BYTES));
  if (!assembly) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d failed to alloc frame assembly buffer\n", __FUNCTION__, __LINE__);
    return;
  }
  ipu_buff_t* out[kOutBuffers] = {};
  int out_size = 0;
  try {
    // Has to precede the wait below, which needs what the announcements supply.
    sap_thread = OS_StartThread("stan_dec_sap", &stan0082_dec::net_sap_thread, this);
    while (running.load() && (!src_ip.load() || !src_port.load() || !sampling.load())) OS_MSleep(kRetryMs);
    bool ok = running.load() != 0;
    if (ok) {
      const stan::layout_t lay0 = stan::sampling_layout(sampling.load());
      const long want = static_cast<long>(width.load()) * height.load() * lay0.out_bytes_per_pixel;
      // Sized from the announced format: 720x576 in 4:2:2 gives 829440 bytes. CONVERT_BYTES serves
      // when width or height is still unknown or the frame exceeds the assembly buffer.
      out_size = want > 0 && want <= stan::ASSEMBLY_BYTES ? static_cast<int>(want) : stan::CONVERT_BYTES;
      for (int i = 0; i < kOutBuffers && ok; i++) {
        out[i] = ipu_alloc(out_size, 1);
        if (!out[i]) {
          systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ipu_alloc failed idx(%d)\n", __FUNCTION__, __LINE__, i);
          ok = false;
        }
      }
    }
    if (ok) {
      packets = block_FifoNew();
      packet_thread = OS_StartThread("stan_dec_packet", &stan0082_dec::net_frame_thread, this);
    }
    int next = 0;
    // Output buffers keep their first size, so this limit makes fill_rfc4175_video_frame reject a
    // format that grows later, before the memcpy below could overrun. Buffers of 829440 bytes turn
    // down 1280x720 in 4:2:2, which needs 1843200.
    const int capacity = std::min(out_size, stan::ASSEMBLY_BYTES);
    while (ok && running.load()) {
      block_t* b = block_FifoGetTimeout(packets, kWaitMs);
      if (!b) continue;
      if (b->i_buffer < kRtpMin) {
        block_Release(b);
        continue;
      }
      const bool marker = (b->p_buffer[1] & 0x80) != 0;
      const int code = sampling.load();
      const stan::layout_t lay = stan::sampling_layout(code);
      if (lay.pgroup_bytes == 0) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d unsupported sampling(%d), dropping packet\n", __FUNCTION__,
                        __LINE__, code);
        block_Release(b);
        continue;
      }
      const int w = width.load(), h = height.load();
      bool complete = false;
      // assembly is not cleared between frames, so lines lost on the way show earlier pixels. If
      // the marker packet is lost, the frame is not handed out and the next one is written over
      // it.
      if (stan::fill_rfc4175_video_frame(b->p_buffer + stan::RTP_HEADER, b->i_buffer - stan::RTP_HEADER, marker, lay,
                                         w, h, assembly, capacity, &complete) != 0) {
        packets_rejected_++;
      }
      block_Release(b);
      if (!complete) continue;
      const int frame_size = w * h * lay.out_bytes_per_pixel;
      ipu_buff_t* o = out[next];
      // Delivered blocks point into this ring, so a frame's pixels are overwritten when the fourth
      // frame after it completes.
      next = (next + 1) % kOutBuffers;
      std::memcpy(o->buf_vaddr, assembly, static_cast<size_t>(frame_size));
      const int64_t now = static_cast<int64_t>(OS_GetMHClock());
      std::lock_guard<std::mutex> g(mutex);
      for (block_fifo_t* f : outputs) {
        // A consumer still holding a frame is skipped, not queued.
        if (block_FifoCount(f) >= 1) continue;
        // No payload is allocated: p_buffer is set to the ring buffer, and the consumers of a
        // frame share that memory.
        block_t* fb = block_Alloc(0);
        if (!fb) continue;
        fb->mux_id = channel;
        fb->fourcc = lay.out_fourcc;
        fb->stream_id = 0;
        fb->codec_id = 0;
        fb->width = w;
        fb->height = h;
        fb->i_buffer = frame_size;
        fb->pts = now;
        fb->capture_time = now;
        fb->phys_addr = o->buf_paddr;
        fb->p_buffer = static_cast<uint8_t*>(o->buf_vaddr);
        block_FifoPut(f, fb);
      }
      frames_out_++;
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) receiver failed\n\r", __FUNCTION__, __LINE__, channel);
  }
  // Failures arrive here too, so the helper threads must be told to end. They are joined before
  // the queue is released, because the packet reader may still be putting into it.
  running = 0;
  if (packets) block_FifoWake(packets);
  if (packet_thread.joinable()) packet_thread.join();
  if (sap_thread.joinable()) sap_thread.join();
  if (packets) {
    block_FifoRelease(packets);
    packets = nullptr;
  }
  for (ipu_buff_t*& o : out)
    if (o) ipu_free(o);
  std::free(assembly);
}
