// Raw video relay: sender and receiver of the leader / payload / trailer stream.
#include "gige_relay/gige_unmanage.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ctime>
#include <vector>

#include "oslite.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "os_thread.h"

namespace {

constexpr uint32_t fourcc_of(char a, char b, char c, char d) { return ipu_fourcc(a, b, c, d); }

// One row per four-character code the sender knows; `rx` is what the
// receiver names a frame of that leader code.
struct gige_format_row {
  uint32_t fourcc;
  uint32_t code;
};
static const gige_format_row kSendTable[] = {
    {fourcc_of('Y', 'U', 'Y', 'V'), GIGE_PIX_YUYV}, {fourcc_of('U', 'Y', 'V', 'Y'), GIGE_PIX_UYVY},
    {fourcc_of('R', 'G', 'B', '3'), GIGE_PIX_RGB3}, {fourcc_of('N', 'V', '1', '2'), GIGE_PIX_NV12},
    {fourcc_of('G', 'R', 'E', 'Y'), GIGE_PIX_Y16},  {fourcc_of('Y', '1', '6', ' '), GIGE_PIX_Y16},
};
static const gige_format_row kReceiveTable[] = {
    {fourcc_of('Y', 'U', 'Y', 'V'), GIGE_PIX_YUYV}, {fourcc_of('U', 'Y', 'V', 'Y'), GIGE_PIX_UYVY},
    {fourcc_of('R', 'G', 'B', '3'), GIGE_PIX_RGB3}, {fourcc_of('N', 'V', '1', '2'), GIGE_PIX_NV12},
    {fourcc_of('Y', '1', '6', ' '), GIGE_PIX_Y16},  {fourcc_of('N', 'V', '1', '2'), GIGE_PIX_MONO8},
};

// Frame sizes: bytes per pixel times 2 (NV12 is 3/2).
struct gige_size_row {
  uint32_t fourcc;
  uint32_t num;  // bytes = w * h * num / den
  uint32_t den;
};
static const gige_size_row kSizeTable[] = {
    {fourcc_of('Y', 'U', 'Y', 'V'), 2, 1}, {fourcc_of('U', 'Y', 'V', 'Y'), 2, 1}, {fourcc_of('Y', 'V', 'Y', 'U'), 2, 1},
    {fourcc_of('V', 'Y', 'U', 'Y'), 2, 1}, {fourcc_of('Y', '1', '6', ' '), 2, 1}, {fourcc_of('N', 'V', '1', '2'), 3, 2},
    {fourcc_of('R', 'G', 'B', '3'), 3, 1}, {fourcc_of('G', 'R', 'E', 'Y'), 1, 1},
};

// Dimensions above this cannot describe a frame that fits a buffer.
constexpr int64_t kMaxDimension = 65535;

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
inline void put_be16(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
inline void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}
inline void put_header(uint8_t* p, uint16_t block_id, uint8_t format, uint32_t packet_id) {
  put_be16(p, 0);
  put_be16(p + 2, block_id);
  p[4] = format;
  p[5] = (uint8_t)(packet_id >> 16);
  p[6] = (uint8_t)(packet_id >> 8);
  p[7] = (uint8_t)packet_id;
}

bool is_multicast(uint32_t addr) { return (addr >> 28) == 0xE; }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// The receiver's frame buffers. The receiver holds one reference and every
// block it handed out holds one, so the buffers outlive a stopped receiver
// until the last frame is released; `held` counts the blocks out per buffer
// so a buffer a consumer still reads is never refilled.
struct gige_pool_t {
  std::atomic<int> refs{1};
  int count = 0;
  ipu_buff_t* bufs[GIGE_POOL_COUNT] = {};
  std::atomic<int> held[GIGE_POOL_COUNT] = {};
};

namespace {

void pool_unref(gige_pool_t* pool) {
  if (pool->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (int i = 0; i < pool->count; i++) ipu_free(pool->bufs[i]);
  delete pool;
}

// A block handed out by the receiver: a header over a pool buffer.
struct gige_block_t {
  block_t b;
  gige_pool_t* pool;
  int index;
};
static_assert(offsetof(gige_block_t, b) == 0);

void gige_block_release(block_t* b) {
  std::atomic_ref<int32_t> ref(b->i_refcount);
  if (ref.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto* g = reinterpret_cast<gige_block_t*>(b);
  g->pool->held[g->index].fetch_sub(1, std::memory_order_release);
  pool_unref(g->pool);
  std::free(g);
}

}  // namespace

uint32_t gige_code_from_fourcc(uint32_t fourcc) {
  for (const gige_format_row& r : kSendTable)
    if (r.fourcc == fourcc) return r.code;
  return 0;
}

uint32_t gige_fourcc_from_code(uint32_t code) {
  for (const gige_format_row& r : kReceiveTable)
    if (r.code == code) return r.fourcc;
  return 0;
}

uint64_t calc_image_size(int64_t width, int64_t height, uint32_t fourcc) {
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return 0;
  for (const gige_size_row& r : kSizeTable)
    if (r.fourcc == fourcc) return (uint64_t)width * (uint64_t)height * r.num / r.den;
  return 0;
}

int64_t gige_unmanage::get_timestamp_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

gige_unmanage::~gige_unmanage() {
  stop();
  free_buff_pool();
}

// ---------------------------------------------------------------------------
// Sender

int gige_unmanage::tx_packet_thread(block_fifo_t* fifo, std::string address, int port, int packet_size, int interface,
                                    int /*unused*/) {
  name_thread("gige_tx");
  systemlog_print(SYSTEMLOG_INFO, "%s.%d \n\r", __FUNCTION__, __LINE__);
  if (packet_size <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: data_size <= 0\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  // A packet is the 8-byte header and the data in one datagram out of one buffer.
  if (packet_size > GIGE_TX_MAX_DATA) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: data_size(%d) > %d\n\r", __FUNCTION__, __LINE__, packet_size,
                    GIGE_TX_MAX_DATA);
    return -1;
  }
  const uint32_t dst = Socket_Str2Addr(address.c_str());
  int s = Socket_UDPSocket();
  if (s < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d socket open failed\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  if (is_multicast(dst)) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d set multicast %d m_ttl(%d),m_isloop(%d),interface_ip(%d)\n\r", __FUNCTION__,
                    __LINE__, 1, GIGE_MCAST_TTL, 0, interface);
    Socket_SetMulticast(s, GIGE_MCAST_TTL, 0, (uint32_t)interface, nullptr);
  } else if (dst & 1u) {
    Socket_SetBrodcast(s);
  }
  std::vector<uint8_t> pkt(GIGE_TX_BUF_SIZE);
  int result = 0;
  auto send = [&](int len) {
    if (MySocket_SendTo(s, pkt.data(), len, dst, port) == len) return true;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Socket_SendTo failed: %s\n\r", __FUNCTION__, __LINE__, std::strerror(errno));
    return false;
  };
  while (running.load(std::memory_order_relaxed)) {
    block_t* b = block_FifoGetTimeout(fifo, GIGE_TX_WAIT_MS);
    if (!b) continue;
    const uint32_t code = gige_code_from_fourcc(b->fourcc);
    const uint64_t size = calc_image_size(b->width, b->height, b->fourcc);
    // A block shorter than its format says would be read past its end.
    if (size > (uint64_t)std::max(b->i_buffer, 0) || (size > 0 && !b->p_buffer)) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d frame %dx%d needs %llu bytes, block holds %d: not sent\n\r", __FUNCTION__,
                      __LINE__, b->width, b->height, (unsigned long long)size, b->i_buffer);
      block_Release(b);
      continue;
    }
    bool ok = true;
    // Leader.
    std::memset(pkt.data(), 0, GIGE_LEADER_SIZE);
    put_header(pkt.data(), frame_counter, GIGE_FMT_LEADER, 0);
    put_be16(pkt.data() + 10, GIGE_PAYLOAD_TYPE_IMAGE);
    const uint64_t ts = (uint64_t)get_timestamp_us();
    put_be32(pkt.data() + 12, (uint32_t)(ts >> 32));
    put_be32(pkt.data() + 16, (uint32_t)ts);
    put_be32(pkt.data() + 20, code);
    put_be32(pkt.data() + 24, (uint32_t)b->width);
    put_be32(pkt.data() + 28, (uint32_t)b->height);
    ok = send(GIGE_LEADER_SIZE);
    // Payload.
    uint32_t packet_id = 1;
    for (uint64_t off = 0; ok && off < size; off += (uint64_t)packet_size, packet_id++) {
      const int n = (int)std::min<uint64_t>((uint64_t)packet_size, size - off);
      put_header(pkt.data(), frame_counter, GIGE_FMT_PAYLOAD, packet_id);
      std::memcpy(pkt.data() + GIGE_PKT_HEADER, b->p_buffer + off, (size_t)n);
      ok = send(GIGE_PKT_HEADER + n);
    }
    // Trailer.
    if (ok) {
      put_header(pkt.data(), frame_counter, GIGE_FMT_TRAILER, packet_id);
      put_be16(pkt.data() + 8, 1);
      put_be32(pkt.data() + 10, (uint32_t)size);
      ok = send(GIGE_TRAILER_SIZE);
    }
    block_Release(b);
    frame_counter++;
    if (!ok) {
      result = -1;
      break;
    }
  }
  Socket_Close(s);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d GIGE TX exit loop\n\r", __FUNCTION__, __LINE__);
  return result;
}

// ---------------------------------------------------------------------------
// Receiver's buffers and outputs

int gige_unmanage::alloc_buff_pool(int count) {
  free_buff_pool();
  count = std::clamp(count, 1, GIGE_POOL_COUNT);
  auto* pool = new gige_pool_t;
  for (int i = 0; i < count; i++) {
    pool->bufs[i] = ipu_alloc(GIGE_POOL_BUF_SIZE, 1);
    if (!pool->bufs[i] || !pool->bufs[i]->buf_vaddr) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR buffer %d of %d bytes\n\r", __FUNCTION__, __LINE__, i,
                      GIGE_POOL_BUF_SIZE);
      pool->count = i + (pool->bufs[i] ? 1 : 0);
      pool_unref(pool);
      return -1;
    }
    std::memset(pool->bufs[i]->buf_vaddr, 0, GIGE_POOL_BUF_SIZE);
    pool->count = i + 1;
  }
  pool_ = pool;
  pool_next_ = 0;
  cur_ = -1;
  in_progress_ = false;
  return 0;
}

ipu_buff_t* gige_unmanage::get_buffer_pool() {
  if (!pool_) return nullptr;
  for (int tries = 0; tries < pool_->count; tries++) {
    const int i = pool_next_;
    pool_next_ = (pool_next_ + 1) % pool_->count;
    if (pool_->held[i].load(std::memory_order_acquire) == 0) {
      cur_ = i;
      return pool_->bufs[i];
    }
  }
  cur_ = -1;
  return nullptr;
}

void gige_unmanage::free_buff_pool() {
  if (pool_) pool_unref(pool_);
  pool_ = nullptr;
  cur_ = -1;
  in_progress_ = false;
}

void gige_unmanage::add_output(block_fifo_t* fifo) {
  std::lock_guard<std::mutex> g(out_lock_);
  outputs_.push_back(fifo);
}

void gige_unmanage::remove_output(block_fifo_t* fifo) {
  std::lock_guard<std::mutex> g(out_lock_);
  outputs_.remove(fifo);
}

// ---------------------------------------------------------------------------
// Receiver

void gige_unmanage::rx_packet(const uint8_t* data, int len) {
  if (!data || len < GIGE_PKT_HEADER) return;
  switch (data[4]) {
    case GIGE_FMT_LEADER:
      on_leader(data, len);
      break;
    case GIGE_FMT_PAYLOAD:
      on_payload(data, len);
      break;
    case GIGE_FMT_TRAILER:
      on_trailer();
      break;
    default:
      break;
  }
}

void gige_unmanage::on_leader(const uint8_t* p, int len) {
  // A new leader ends a frame whose trailer never came; that frame is not handed out.
  in_progress_ = false;
  if (len < 32) {
    rx_count.leaders_rejected++;
    return;
  }
  const uint32_t code = be32(p + 20);
  const int64_t w = be32(p + 24);
  const int64_t h = be32(p + 28);
  uint32_t fourcc = gige_fourcc_from_code(code);
  int64_t lines = h;
  uint64_t offset = 0;
  if (h & 1) {
    // An odd height carries NV12 of 2/3 of the lines, one line into the picture.
    fourcc = fourcc_of('N', 'V', '1', '2');
    lines = h * 2 / 3;
    offset = (uint64_t)w;
  }
  const uint64_t size = calc_image_size(w, lines, fourcc);
  if (size == 0 || offset + size > (uint64_t)GIGE_POOL_BUF_SIZE) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d frame code(0x%08x) %lldx%lld size(%llu) not received\n\r", __FUNCTION__,
                    __LINE__, code, (long long)w, (long long)h, (unsigned long long)(offset + size));
    rx_count.leaders_rejected++;
    return;
  }
  if (!get_buffer_pool()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d every frame buffer is still held: frame dropped\n\r", __FUNCTION__,
                    __LINE__);
    rx_count.pool_busy++;
    return;
  }
  width_ = (int)w;
  height_ = (int)lines;
  fourcc_ = fourcc;
  size_ = size;
  data_offset_ = offset;
  wire_size_ = offset + size;
  limit_ = std::min<uint64_t>((uint64_t)w * (uint64_t)h * 3, GIGE_POOL_BUF_SIZE);
  if (full_len_ > 0) full_len_hint_ = full_len_;
  full_len_ = 0;
  bytes_in_ = 0;
  trailer_seen_ = false;
  in_progress_ = true;
}

void gige_unmanage::on_payload(const uint8_t* p, int len) {
  const int n = len - GIGE_PKT_HEADER;
  const uint32_t packet_id = (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
  if (!in_progress_ || n <= 0 || packet_id == 0) {
    rx_count.payloads_dropped++;
    return;
  }
  // Full packets land at (id - 1) x the frame's full length; the one shorter
  // packet is the last and ends the picture. The full length is the largest
  // payload of the frame, or the previous frame's before one arrived.
  if (n > full_len_) full_len_ = n;
  const uint64_t full = (uint64_t)std::max(full_len_, full_len_hint_);
  uint64_t offset;
  bool placed = true;
  if ((uint64_t)n < full) {
    const uint64_t last_id = (wire_size_ + full - 1) / full;
    offset = wire_size_ >= (uint64_t)n ? wire_size_ - (uint64_t)n : 0;
    placed = packet_id == last_id && wire_size_ >= (uint64_t)n;
  } else {
    offset = (uint64_t)(packet_id - 1) * full;
  }
  if (!placed || offset + (uint64_t)n > limit_) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d packet_id(%d),image_offset(%lld),packet_size(%d),imagesize(%lld)\n\r",
                    __FUNCTION__, __LINE__, (int)packet_id, (long long)offset, n, (long long)limit_);
    rx_count.payloads_dropped++;
    return;
  }
  auto* base = static_cast<uint8_t*>(pool_->bufs[cur_]->buf_vaddr);
  std::memcpy(base + offset, p + GIGE_PKT_HEADER, (size_t)n);
  bytes_in_ += (uint64_t)n;
}

void gige_unmanage::on_trailer() {
  trailer_seen_ = true;
  if (!in_progress_) {
    rx_count.trailers_orphan++;
    return;
  }
  in_progress_ = false;
  hand_out();
}

void gige_unmanage::hand_out() {
  const int64_t now = get_timestamp_us();
  ipu_buff_t* buf = pool_->bufs[cur_];
  std::lock_guard<std::mutex> g(out_lock_);
  for (block_fifo_t* fifo : outputs_) {
    const int queued = block_FifoCount(fifo);
    if (queued > 1) {
      std::fprintf(stderr, "%s.%d gige fifo not empty %d\n", __FUNCTION__, __LINE__, queued);
      rx_count.fifo_busy++;
      continue;
    }
    auto* gb = static_cast<gige_block_t*>(std::calloc(1, sizeof(gige_block_t)));
    if (!gb) continue;
    block_t* b = &gb->b;
    b->i_refcount = 1;
    b->pf_release = gige_block_release;
    b->pf_useinc = BlockUseInc;
    b->p_buffer = static_cast<uint8_t*>(buf->buf_vaddr) + data_offset_;
    b->phys_addr = (uint64_t)buf->buf_paddr + data_offset_;
    b->width = width_;
    b->height = height_;
    b->fourcc = fourcc_;
    b->i_buffer = (int32_t)size_;
    b->pts = now;
    b->capture_time = now;
    gb->pool = pool_;
    gb->index = cur_;
    pool_->refs.fetch_add(1, std::memory_order_relaxed);
    pool_->held[cur_].fetch_add(1, std::memory_order_relaxed);
    block_FifoPut(fifo, b);
  }
  rx_count.frames_out++;
  if (bytes_in_ >= wire_size_) rx_count.frames_complete++;
}

int gige_unmanage::rx_packet_thread() {
  name_thread("gige_rx");
  const std::string text = rx_address.empty() ? std::string(GIGE_RX_DEFAULT_GROUP) : rx_address;
  const uint32_t addr = Socket_Str2Addr(text.c_str());
  const int s = is_multicast(addr) ? Socket_MUDPServer(addr, rx_port) : Socket_UDPServer(rx_port);
  if (s <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR listen %s:%d\n\r", __FUNCTION__, __LINE__, text.c_str(), rx_port);
    return -1;
  }
  // Room for a few whole frames between two turns of the loop.
  int rcvbuf = 4 * GIGE_POOL_BUF_SIZE;
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (alloc_buff_pool(GIGE_POOL_COUNT) != 0) {
    Socket_Close(s);
    return -1;
  }
  std::vector<uint8_t> rx(GIGE_RX_BUF_SIZE);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d listen %s:%d\n\r", __FUNCTION__, __LINE__, text.c_str(), rx_port);
  rx_listening_ = true;
  while (running.load(std::memory_order_relaxed)) {
    if (Socket_IsRxPacketMS(s, GIGE_RX_WAIT_MS) <= 0) continue;
    // Take what has arrived, then look at the run flag again.
    for (int i = 0; i < 256 && running.load(std::memory_order_relaxed); i++) {
      const ssize_t n = ::recv(s, rx.data(), rx.size(), MSG_DONTWAIT);
      if (n < 0) break;
      if (n == 0) continue;
      rx_packet(rx.data(), (int)n);
    }
  }
  rx_listening_ = false;
  Socket_Close(s);
  free_buff_pool();
  systemlog_print(SYSTEMLOG_INFO, "%s.%d GIGE RX exit loop\n\r", __FUNCTION__, __LINE__);
  return 0;
}

// ---------------------------------------------------------------------------
// Owner helpers

int gige_unmanage::start_tx(block_fifo_t* fifo, const std::string& address, int port, int packet_size, int interface) {
  if (tx_thread.joinable()) return -1;
  running = 1;
  tx_thread = OS_StartThread("gige_tx", [this, fifo, address, port, packet_size, interface] {
    try {
      tx_result_ = tx_packet_thread(fifo, address, port, packet_size, interface, 0);
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s\n\r", "tx_packet_thread", __LINE__, e.what());
      tx_result_ = -1;
    }
  });
  return 0;
}

int gige_unmanage::start_rx(const std::string& address, int port) {
  if (rx_thread.joinable()) return -1;
  rx_address = address;
  rx_port = port;
  running = 1;
  rx_thread = OS_StartThread("gige_rx", [this] {
    try {
      rx_result_ = rx_packet_thread();
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR %s\n\r", "rx_packet_thread", __LINE__, e.what());
      rx_result_ = -1;
    }
  });
  return 0;
}

void gige_unmanage::stop() {
  running = 0;
  if (tx_thread.joinable()) tx_thread.join();
  if (rx_thread.joinable()) rx_thread.join();
}
