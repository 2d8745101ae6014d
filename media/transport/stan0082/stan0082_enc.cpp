// DEF STAN 00-82 sender (see stan0082.h).
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "framemem.h"
#include "ipu.h"
#include "oslite.h"
#include "socket_layer.h"
#include "stan0082/rfc4175.h"
#include "stan0082/stan0082.h"
#include "systemlog.h"
#include "os_thread.h"

namespace {

// Sends a channel's frames as RTP and announces the stream over SAP. start() runs
// rfc4175_frame_thread, which takes blocks from the input FIFO, converts NV12 to UYVY and passes
// each usable frame to send_frame, whose packets go straight to a UDP socket. The first such frame
// also starts sap_tx_thread, which repeats an announcement built from the published width and
// height. mutex guards the MTU, picked up between frames; clearing running ends both threads, and
// sap_cv cuts the announcement pause short.
bool is_multicast(uint32_t ip) { return (ip >> 28) == 0xE; }
bool is_broadcast(uint32_t ip) { return (ip & 0xFF) == 255; }

std::string dotted(uint32_t ip) {
  char buf[32];
  Socket_Addr2Str(buf, ip);
  return buf;
}

// NV12 to UYVY on the processor, for frames without physical memory.
void nv12_to_uyvy(const uint8_t* src, int w, int h, uint8_t* dst) {
  // The interleaved CbCr plane follows w * h luma bytes, and one chroma row serves two luma rows.
  // For w = 720 and y = 3, luma starts at 2160, chroma at 720 within its plane and output at 4320.
  const uint8_t* uv = src + static_cast<size_t>(w) * h;
  for (int y = 0; y < h; y++) {
    const uint8_t* yl = src + static_cast<size_t>(y) * w;
    const uint8_t* cl = uv + static_cast<size_t>(y / 2) * w;
    uint8_t* d = dst + static_cast<size_t>(y) * w * 2;
    for (int x = 0; x + 1 < w; x += 2) {
      d[0] = cl[x];
      d[1] = yl[x];
      d[2] = cl[x + 1];
      d[3] = yl[x + 1];
      d += 4;
    }
  }
}

}  // namespace

// An mtu that is zero or too small becomes DEFAULT_MTU here, whereas set_mtu clamps to MIN_MTU.
// input is borrowed and must outlive the running thread.
stan0082_enc::stan0082_enc(int channel_, block_fifo_t* input_, net_params_t p)
    : dst_ip(p.dst_ip),
      dst_port(p.dst_port),
      channel(channel_),
      input(input_),
      sap_ip(p.sap_ip),
      sap_port(stan::SAP_PORT),
      ttl(p.ttl),
      loop(p.loop),
      if_ip(p.if_ip),
      sap_interval_ms(stan::SAP_INTERVAL_MS),
      mtu(static_cast<int>(p.mtu) <= 51 ? stan::DEFAULT_MTU : static_cast<int>(p.mtu)),
      payload_type(stan::PAYLOAD_TYPE) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mtu(%d) max_payload(%d)\n", "stan0082_enc", __LINE__, mtu,
                  static_cast<int>(stan::payload_budget(mtu)));
}

stan0082_enc::~stan0082_enc() { stop(); }

int stan0082_enc::start() {
  std::lock_guard<std::mutex> g(mutex);
  // A thread that ended by itself still counts until stop() has joined it.
  if (running.load() || frame_thread.joinable()) return -1;
  running = 1;
  try {
    frame_thread = OS_StartThread("stan_enc_frame", &stan0082_enc::rfc4175_frame_thread, this);
  } catch (...) {
    running = 0;
    return -1;
  }
  return 0;
}

void stan0082_enc::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mutex);
    running = 0;
    t = std::move(frame_thread);
  }
  // Nothing runs: the input FIFO may already be gone with its owner.
  if (!t.joinable()) return;
  {
    // running changes outside sap_mutex, so the notify needs this lock: a waiter that has just
    // seen running set must be asleep before it is woken. Otherwise the wake could be lost and the
    // join would last a full announcement interval.
    std::lock_guard<std::mutex> g(sap_mutex);
    sap_cv.notify_all();
  }
  if (input) block_FifoWake(input);
  // mutex is free by now; the frame thread takes it to read the MTU and could not finish
  // otherwise.
  t.join();
}

void stan0082_enc::set_mtu(int m) {
  std::lock_guard<std::mutex> g(mutex);
  if (m < stan::MIN_MTU) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mtu(%d) below minimum(%d), clamping\n", "set_mtu", __LINE__, m,
                    stan::MIN_MTU);
    m = stan::MIN_MTU;
  }
  if (m != mtu) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d MTU changed %d ? %d  (max_payload %d ? %d)\n", "set_mtu",
                    __LINE__, mtu, m, static_cast<int>(stan::payload_budget(mtu)),
                    static_cast<int>(stan::payload_budget(m)));
    // Takes effect with the next frame, when the frame thread compares mtu with its own copy.
    mtu = m;
  }
}

int stan0082_enc::get_mtu() {
  std::lock_guard<std::mutex> g(mutex);
  return mtu;
}

unsigned stan0082_enc::calc_max_payload() {
  std::lock_guard<std::mutex> g(mutex);
  return stan::payload_budget(mtu);
}

void stan0082_enc::rfc4175_frame_thread() {
  pthread_setname_np(pthread_self(), "stan_tx");
  void* ipu = nullptr;
  ipu_buff_t* conv = nullptr;
  block_t* b = nullptr;
  int sock = -1;
  try {
    std::srand(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(OS_GetMHClock()));
    // Chosen before the announcement thread starts, since the SDP and SAP identifiers are built
    // from it.
    ssrc = static_cast<uint32_t>(std::rand());
    int cur_mtu = get_mtu();
    unsigned budget = stan::payload_budget(cur_mtu);
    std::vector<uint8_t> pkt(budget + stan::RTP_HEADER);
    seq = 0;
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d start mtu(%d) max_payload(%d)\n", "rfc4175_frame_thread",
                    __LINE__, cur_mtu, static_cast<int>(budget));
    bool first = true;
    while (running.load()) {
      // Releasing here serves the continue paths below. The block must live until send_frame is
      // done, because src can point into it.
      if (b) block_Release(b);
      b = block_FifoGetTimeout(input, 100);
      if (!b) continue;
      const int w = b->width, h = b->height;
      if (w <= 0 || h <= 0) {
        frames_skipped++;
        continue;
      }
      // 4:2:2 takes 2 bytes per pixel: 720x576 makes 829440 bytes, against 622080 in NV12.
      const size_t frame_bytes = static_cast<size_t>(w) * h * 2;
      const uint8_t* src = nullptr;
      size_t avail = 0;
      bool swap = false;
      uint32_t fcc = b->fourcc;
      if (b->fourcc == stan::FCC_NV12) {
        const size_t nv12 = static_cast<size_t>(w) * h * 3 / 2;
        if (frame_bytes > static_cast<size_t>(stan::CONVERT_BYTES)) {
          std::printf("%s.%d ERROR Convert \n\r", "conv_block", __LINE__);
          frames_skipped++;
          continue;
        }
        if (!conv) {
          ipu = ipu_open();
          conv = ipu_alloc(stan::CONVERT_BYTES, 1);
        }
        bool ok = false;
        // The IPU needs a 32-bit physical address, and a failed ipu_resize skips the frame. The
        // processor path serves frames without such an address, or an IPU that did not open.
        if (conv && b->phys_addr && b->phys_addr <= UINT32_MAX && ipu) {
          ipu_dim_t sd{stan::FCC_NV12, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0, 0,
                       static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
          ipu_dim_t dd{stan::FCC_UYVY, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0, 0,
                       static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
          ok = ipu_resize(ipu, static_cast<uint32_t>(b->phys_addr), &sd, conv->buf_paddr, &dd, 0) == 0;
        } else if (conv && b->p_buffer && b->i_buffer >= 0 && static_cast<size_t>(b->i_buffer) >= nv12) {
          nv12_to_uyvy(b->p_buffer, w, h, static_cast<uint8_t*>(conv->buf_vaddr));
          ok = true;
        }
        if (!ok) {
          std::printf("%s.%d ERROR Convert \n\r", "conv_block", __LINE__);
          frames_skipped++;
          continue;
        }
        src = static_cast<const uint8_t*>(conv->buf_vaddr);
        avail = frame_bytes;
        fcc = stan::FCC_UYVY;
      } else {
        // The block's own buffer comes first, with its real length; otherwise physical memory is
        // mapped for a full frame. Formats other than YUYV go out unswapped.
        if (b->p_buffer && b->i_buffer > 0) {
          src = b->p_buffer;
          avail = static_cast<size_t>(b->i_buffer);
        } else if (b->phys_addr && b->phys_addr <= UINT32_MAX) {
          src = static_cast<const uint8_t*>(framemem_phys_to_virt(static_cast<uint32_t>(b->phys_addr), frame_bytes));
          avail = src ? frame_bytes : 0;
        }
        // Our frames are YUYV; the wire's 4:2:2 pgroup is UYVY.
        swap = b->fourcc == stan::FCC_YUYV;
      }
      if (!src) {
        frames_skipped++;
        continue;
      }
      // Published before sap_thread exists, so the first announcement already has a real size.
      width = w;
      height = h;
      fourcc = fcc;
      {
        std::lock_guard<std::mutex> g(mutex);
        // Checked between frames so that one frame keeps one packet size. budget and pkt must
        // change together, as send_frame writes up to budget bytes after the RTP header.
        if (mtu != cur_mtu) {
          cur_mtu = mtu;
          budget = stan::payload_budget(cur_mtu);
          systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d MTU changed mtu(%d) max_payload(%d)\n", __FUNCTION__,
                          __LINE__, cur_mtu, static_cast<int>(budget));
          pkt.assign(budget + stan::RTP_HEADER, 0);
        }
      }
      if (first) {
        first = false;
        sap_thread = OS_StartThread("stan_enc_sap", &stan0082_enc::sap_tx_thread, this);
        sock = Socket_UDPSocket();
        if (sock > 0) {
          if (is_multicast(dst_ip)) {
            Socket_SetMulticast(sock, static_cast<int>(ttl), static_cast<int>(loop), if_ip, nullptr);
          } else if (is_broadcast(dst_ip)) {
            Socket_SetBrodcast(sock);
          }
          int sz = 4 * 1024 * 1024;
          ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
        }
      }
      stan::packetiser_t p;
      p.width = w;
      p.height = h;
      p.budget = static_cast<int>(budget);
      p.ssrc = ssrc.load();
      // The packets of a frame share this one timestamp, as RTP asks of video.
      p.timestamp = stan::rtp_timestamp(b->pts);
      p.seq = seq;
      p.swap_422 = swap;
      // send_frame checks segments against this size, so a block shorter than its dimensions claim
      // is not read past its end.
      const int size = static_cast<int>(std::min(frame_bytes, avail));
      const int n = stan::send_frame(p, src, size, pkt.data(), [&](const uint8_t* d, int len) {
        // Without a socket the frame is still packetised and counted as sent.
        if (sock > 0) MySocket_SendTo(sock, d, len, dst_ip, static_cast<int>(dst_port));
      });
      // Carried over so that numbering runs on across frames; it wraps to 0 after 32 bits.
      seq = p.seq;
      if (n < 0) {
        frames_skipped++;
        continue;
      }
      frames_sent++;
    }
  } catch (const std::exception& e) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d mux(%d) sender failed: %s\n\r", __FUNCTION__, __LINE__, channel, e.what());
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) sender failed\n\r", __FUNCTION__, __LINE__, channel);
  }
  if (b) block_Release(b);
  // Failures arrive here too, so the announcement thread must be told to end before it is joined.
  running = 0;
  {
    std::lock_guard<std::mutex> g(sap_mutex);
    sap_cv.notify_all();
  }
  if (sap_thread.joinable()) sap_thread.join();
  if (conv) ipu_free(conv);
  if (ipu) ipu_close(ipu);
  if (sock > 0) Socket_Close(sock);
}

void stan0082_enc::sap_tx_thread() {
  pthread_setname_np(pthread_self(), "stan_sap_tx");
  int sock = -1;
  try {
    uint32_t own = 0;
    std::string own_text;
    // Caught apart from the outer handler so that announcing goes on, with a zero origin.
    try {
      own_text = getBestIPv4("br0,eth0,eth1,wlan0");
    } catch (...) {
      // Without the interface list the announcement names no origin.
      systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d no interface list\n", __FUNCTION__, __LINE__);
    }
    if (!own_text.empty()) own = Socket_Str2Addr(own_text.c_str());
    std::string msg;
    int built_w = -1, built_h = -1;
    bool first = true;
    while (running.load()) {
      const int w = width.load(), h = height.load();
      // Rebuilt when the picture size changes, otherwise sent again as it is. w and h are read
      // once, so the text agrees with built_w and built_h.
      if (msg.empty() || w != built_w || h != built_h) {
        stan::sdp_fields_t f{ssrc.load(), dotted(dst_ip), own_text.empty() ? std::string("0.0.0.0") : own_text,
                             channel, static_cast<int>(dst_port), payload_type, w, h};
        const std::string sdp = stan::build_sdp(f);
        msg = stan::build_sap(ssrc.load(), own, sdp);
        built_w = w;
        built_h = h;
        std::printf("%s.%d sdp(%s)\n\r", "build_sap_msg", __LINE__, sdp.c_str());
      }
      if (first) {
        first = false;
        sock = Socket_UDPSocket();
        if (is_multicast(sap_ip)) {
          systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d sap set multicast\n", __FUNCTION__, __LINE__);
          // Loopback is on for announcements whatever loop says for the video.
          Socket_SetMulticast(sock, static_cast<int>(ttl), 1, if_ip, nullptr);
        } else if (is_broadcast(sap_ip)) {
          systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d sap set broadcast\n", __FUNCTION__, __LINE__);
          Socket_SetBrodcast(sock);
        }
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d send sap ip(0x%x) port(%d)\n\r", __FUNCTION__, __LINE__,
                        sap_ip, sap_port);
      }
      if (sock > 0) MySocket_SendTo(sock, msg.data(), static_cast<int>(msg.size()), sap_ip, sap_port);
      std::unique_lock<std::mutex> lk(sap_mutex);
      // The predicate ends the pause at once on stop and ignores stray wakeups. A new picture size
      // does not wake it and is announced in the next round.
      sap_cv.wait_for(lk, std::chrono::milliseconds(sap_interval_ms), [&] { return !running.load(); });
    }
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) announcement failed\n\r", __FUNCTION__, __LINE__, channel);
  }
  if (sock > 0) Socket_Close(sock);
}
