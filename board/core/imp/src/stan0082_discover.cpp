// DEF STAN 00-82 source discovery (SAP/SDP listener).
#include "stan0082_discover.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "oslite.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "os_thread.h"

uint32_t stan_now_s() { return OS_GetKHClock() / 1000; }

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The text between `start` and the next `end` (or the text's end), trimmed;
// empty when `start` is absent.
std::string field(const std::string& text, const char* start, const char* end) {
  const size_t at = text.find(start);
  if (at == std::string::npos) return {};
  const size_t from = at + strlen(start);
  const size_t to = text.find(end, from);
  return trim(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
}

// A positive decimal number, else 0.
int positive(const std::string& text) {
  if (text.empty()) return 0;
  errno = 0;
  char* endp = nullptr;
  const long v = strtol(text.c_str(), &endp, 10);
  if (endp == text.c_str() || errno != 0 || v <= 0 || v > INT_MAX) return 0;
  return static_cast<int>(v);
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

int stan_parse_sap(const uint8_t* data, size_t len, sap_announcement& out) {
  out = sap_announcement{};
  if (!data || len <= stan::SAP_HEADER) return -1;
  const size_t window = std::min(len, stan::TYPE_WINDOW);
  size_t sdp = window + 1;
  for (size_t i = stan::SAP_HEADER; i < window; ++i) {
    if (data[i] == 0) {
      sdp = i + 1;
      break;
    }
  }
  if (sdp >= len) return -1;
  const size_t n = std::min(len - sdp, static_cast<size_t>(stan::RX_BUFFER));
  const char* text = reinterpret_cast<const char*>(data + sdp);
  const std::string sdp_text(text, strnlen(text, n));

  out.name = field(sdp_text, "s=", "\r\n");
  if (out.name.size() >= stan::NAME_SIZE) out.name.resize(stan::NAME_SIZE - 1);
  const std::string addr = field(sdp_text, "c=IN IP4 ", "/");
  in_addr a{};
  if (!addr.empty() && inet_pton(AF_INET, addr.c_str(), &a) == 1) out.addr = ntohl(a.s_addr);
  out.port = positive(field(sdp_text, "m=video ", " RTP"));
  out.width = positive(field(sdp_text, "width=", ";"));
  out.height = positive(field(sdp_text, "height=", ";"));
  out.sampling_text = field(sdp_text, "sampling=", ";");
  if (out.sampling_text == "YCbCr-4:2:2")
    out.sampling = stan::SAMPLING_YCBCR422;
  else if (out.sampling_text == "YCbCr-4:4:4")
    out.sampling = stan::SAMPLING_YCBCR444;
  else if (out.sampling_text == "RGB")
    out.sampling = stan::SAMPLING_RGB;
  return 0;
}

stan0082_discover::~stan0082_discover() { stop(); }

void stan0082_discover::start() {
  if (thread_.joinable()) return;
  running_ = true;
  thread_ = OS_StartThread("stan_discover", [this] {
    name_thread("stan_discover");
    try {
      discover_cameras();
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d discovery ended: %s\n\r", __FUNCTION__, __LINE__, e.what());
    }
  });
}

void stan0082_discover::stop() {
  {
    std::lock_guard<std::mutex> lk(wake_mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool stan0082_discover::pause_unless_stopped(int ms) {
  std::unique_lock<std::mutex> lk(wake_mutex_);
  return !wake_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return !running_; });
}

uint64_t stan0082_discover::dropped_packets() { return dropped_.load(); }

void stan0082_discover::discover_cameras() {
  // The group can only be joined once an interface with a multicast route is
  // up (a unit that starts with only "lo" up has none): the join is retried,
  // less and less often, until it succeeds or the discovery stops.
  // A failure is reported once, and again only when its reason changes or the
  // join finally succeeds; an idle unit does not repeat the same line.
  int s = 0;
  int backoff_ms = stan::JOIN_RETRY_FIRST_MS;
  int last_err = 0;
  for (;;) {
    int err = 0;
    s = Socket_MUDPServerQuiet(stan::SAP_GROUP, stan::SAP_PORT, &err);
    if (s > 0) break;  // 0 is the failure value: descriptor 0 is never ours
    if (err != last_err)
      systemlog_event(SYSTEMLOG_WARNING, "%s.%d cannot join the SAP group yet (%s), retrying\n", __FUNCTION__,
                      __LINE__, std::strerror(err));
    last_err = err;
    if (!pause_unless_stopped(backoff_ms)) return;
    backoff_ms = std::min(backoff_ms * 2, stan::JOIN_RETRY_MAX_MS);
  }
  if (last_err != 0)
    systemlog_event(SYSTEMLOG_INFO, "%s.%d SAP group joined\n", __FUNCTION__, __LINE__);
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    list_.clear();
    last_aging_s_ = 0;
  }
  PacketQueue queue;
  std::thread reader = OS_StartThread("stan_reader", [&] {
    name_thread("stan_reader");
    network_reader(s, queue);
  });
  std::thread parser = OS_StartThread("stan_parser", [&] {
    name_thread("stan_parser");
    try {
      packet_processor(queue);
    } catch (const std::exception& e) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d parser ended: %s\n\r", __FUNCTION__, __LINE__, e.what());
    }
  });
  reader.join();
  parser.join();
  Socket_Close(s);
}

void stan0082_discover::network_reader(int socket, PacketQueue& queue) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[stan::RX_BUFFER]);
  if (!buf) {
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d alloc failed\n", __FUNCTION__, __LINE__);
  }
  while (buf && running_) {
    if (Socket_IsRxPacketMS(socket, stan::POLL_MS) <= 0) continue;
    uint32_t addr = 0;
    int port = 0;
    const int n = Socket_ReceiveFrom(socket, buf.get(), stan::RX_BUFFER, &addr, &port);
    if (n < 1) continue;
    raw_packet_t p;
    p.bytes.assign(buf.get(), buf.get() + n);
    p.addr = addr;
    p.port = port;
    {
      std::lock_guard<std::mutex> lk(queue.mutex);
      if (queue.packets.size() >= stan::QUEUE_CAP) {
        queue.packets.pop_front();
        ++queue.dropped;
        dropped_.fetch_add(1);
      }
      queue.packets.push_back(std::move(p));
    }
    queue.cv.notify_one();
  }
  {
    // Taking the lock orders the flag's change before the parser's wait.
    std::lock_guard<std::mutex> lk(queue.mutex);
    running_ = false;
  }
  queue.cv.notify_all();
}

void stan0082_discover::packet_processor(PacketQueue& queue) {
  for (;;) {
    raw_packet_t p;
    {
      std::unique_lock<std::mutex> lk(queue.mutex);
      // The reader's packet or its end (it clears running_ under this lock)
      // wakes the parser; nothing else does.
      queue.cv.wait(lk, [&] { return !queue.packets.empty() || !running_; });
      if (queue.packets.empty()) {
        if (!running_) return;
        continue;
      }
      p = std::move(queue.packets.front());
      queue.packets.pop_front();
    }
    process_packet(p, stan_now_s());
  }
}

void stan0082_discover::remove_old(uint32_t now_s) {
  list_.erase(std::remove_if(list_.begin(), list_.end(),
                             [&](const stan_params_t& e) { return now_s > e.last_seen && now_s - e.last_seen > stan::MAX_AGE_S; }),
              list_.end());
}

void stan0082_discover::process_packet(const raw_packet_t& packet, uint32_t now_s) {
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    if (!list_.empty() && now_s - last_aging_s_ >= stan::AGE_EVERY_S) {
      remove_old(now_s);
      last_aging_s_ = now_s;
    }
  }
  sap_announcement a;
  if (stan_parse_sap(packet.bytes.data(), packet.bytes.size(), a) != 0) return;
  if (a.sampling_text == "YCbCr-4:2:0")
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d YCbCr-4:2:0 is not supported by RFC-4175\n", __FUNCTION__,
                    __LINE__);
  else if (!a.sampling_text.empty() && a.sampling == stan::SAMPLING_NONE)
    systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d unknown sampling format: '%s'\n", __FUNCTION__, __LINE__,
                    a.sampling_text.c_str());
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d SAP parsed ip(0x%x) port(%d) %dx%d sampling='%s'\n",
                  __FUNCTION__, __LINE__, a.addr, a.port, a.width, a.height,
                  a.sampling_text.empty() ? "?" : a.sampling_text.c_str());
  if (a.name.empty()) return;
  std::lock_guard<std::mutex> lk(list_mutex_);
  for (auto& e : list_) {
    if (a.name == e.name) {
      e.last_seen = now_s;
      return;
    }
  }
  stan_params_t e{};
  e.width = a.width;
  e.height = a.height;
  e.sampling = a.sampling;
  e.last_seen = now_s;
  memcpy(e.name, a.name.data(), a.name.size());
  list_.push_back(e);
}

int stan0082_discover::get_stan_list(std::vector<stan_params_t>& out) {
  {
    std::lock_guard<std::mutex> lk(list_mutex_);
    remove_old(stan_now_s());
    out = list_;
  }
  std::sort(out.begin(), out.end(),
            [](const stan_params_t& a, const stan_params_t& b) { return strcmp(a.name, b.name) < 0; });
  return 0;
}
