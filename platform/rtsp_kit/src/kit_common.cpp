/*
 * Common base of the servers: it keeps the process-wide hooks and credentials, the latest
 * parameter sets of running channels, and the packet queue and shared frames that delivery works
 * with. A frame is copied once in channel_frame, cut into RTP payloads once on demand, and can
 * then be held by many sessions through shared pointers. Admission counts connections in total and
 * per peer, and a Place ties one connection to its count until it leaves or hands it on. The
 * socket helpers send and wait against one overall deadline taken from the monotonic clock in
 * now_us. Shared state sits behind small mutexes; where two are nested, the Place's is taken
 * before the Admission's.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>

#include "aux_utils.h"
#include "kit_internal.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace rtsp_kit {
namespace {

// Guards both g_hooks and g_cred; readers take copies, so neither is held locked while it is used.
std::mutex g_mu;
rtsp_live_hooks_t g_hooks{};
Credentials g_cred;

// Parameter sets last seen on one channel, the codec they belong to, and the sum of the deltas
// given to channel_params_running.
struct ChannelParams {
  ParamSets ps;
  bool h265 = false;
  int running = 0;
};
std::mutex g_params_mu;
std::map<int, ChannelParams> g_params;

// Zero point of now_us. Being monotonic, it keeps deadlines and RTP timestamps unaffected when the
// system time is set.
const auto g_epoch = std::chrono::steady_clock::now();

}  // namespace

// Returns a copy, so a hook is called without g_mu and may itself call functions here that lock
// it.
rtsp_live_hooks_t hooks() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_hooks;
}

Credentials credentials() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_cred;
}

Stats& stats() {
  static Stats s;
  return s;
}

// Gives two lowercase digits per byte, high half first: 0xa7 becomes "a7", and 16 bytes give 32
// characters.
std::string random_hex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(bytes)) != 1) {
    // The generator failing is not something to paper over with a weak value.
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d RAND_bytes failed\n\r", __FUNCTION__, __LINE__);
    std::abort();
  }
  static const char* hx = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hx[c >> 4];
    s += hx[c & 15];
  }
  return s;
}

uint32_t random_u32() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return v;
}

// Digest authentication hashes the hex text of earlier hashes, so the digits must stay lowercase:
// another case would change the final response.
std::string md5_hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* hx = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hx[md[i] >> 4];
    out += hx[md[i] & 15];
  }
  return out;
}

// Goes through the whole common length instead of stopping at the first difference, so the time
// taken doesn't tell how many leading characters matched. Differing lengths set diff from the
// start, so a mere prefix can't compare equal.
bool equal_secret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_epoch).count());
}

uint64_t wall_now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void channel_params_update(int index, const uint8_t* au, size_t len, bool h265) {
  std::lock_guard<std::mutex> lk(g_params_mu);
  ChannelParams& c = g_params[index];
  // Sets of the other codec are useless to a decoder, so a codec change starts again from empty.
  if (c.h265 != h265) {
    c.ps = ParamSets{};
    c.h265 = h265;
  }
  update_param_sets(au, len, h265, &c.ps);
}

// Succeeds only while the channel runs, with the same codec and a complete collection of sets. On
// false, *out is left untouched.
bool channel_params_get(int index, bool h265, ParamSets* out) {
  std::lock_guard<std::mutex> lk(g_params_mu);
  auto it = g_params.find(index);
  if (it == g_params.end() || it->second.running <= 0 || it->second.h265 != h265 || !it->second.ps.complete(h265))
    return false;
  *out = it->second.ps;
  return true;
}

// Starts and stops must balance: with two users, +1 +1 -1 leaves 1 and the sets stay; the next -1
// erases the entry.
void channel_params_running(int index, int delta) {
  std::lock_guard<std::mutex> lk(g_params_mu);
  ChannelParams& c = g_params[index];
  c.running += delta;
  if (c.running <= 0) {
    // The channel stops; its next start may bring other parameter sets.
    g_params.erase(index);
  }
}

// Never waits for room: a full queue refuses the packet, so the delivering thread isn't held up.
// False means the packet was not taken.
bool SessionQueue::push(QueuedPacket&& p) {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) return false;
  // Video is held back until a key frame for one of two reasons: a video packet was refused
  // earlier, or the stream has just started. Only the first counts as a drop. Other kinds pass
  // here untouched.
  if (p.kind == 0 && (video_need_key_ || video_wait_start_)) {
    if (!p.key) {
      if (video_need_key_) {
        dropped_++;
        stats().packets_dropped++;
      }
      return false;
    }
    video_need_key_ = video_wait_start_ = false;
  }
  if (q_.size() >= max_packets_ || bytes_ + p.size() > max_bytes_) {
    // Later pictures may refer to the lost one, so they are useless until the next key frame. If
    // P2 is refused, P3 is dropped even when there is room again. This also covers a key frame
    // that has just cleared the flags and then finds the queue full.
    if (p.kind == 0) video_need_key_ = true;
    dropped_++;
    stats().packets_dropped++;
    return false;
  }
  bytes_ += p.size();
  q_.push_back(std::move(p));
  stats().packets_queued++;
  // Unlocking first spares the woken reader from blocking at once on the same mutex.
  lk.unlock();
  cv_.notify_one();
  return true;
}

bool SessionQueue::pop(QueuedPacket* out, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  // A zero time-out only looks: a wait of 0 ms would still enter the kernel.
  if (timeout_ms <= 0) {
    if (q_.empty()) return false;
  } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return closed_ || !q_.empty(); })) {
    return false;
  }
  // close() also ends the wait, with the queue empty. The caller gets the same false as for a
  // time-out and can't tell them apart by the result.
  if (q_.empty()) return false;
  *out = std::move(q_.front());
  q_.pop_front();
  // The size is read from *out, because the queue's element has been moved from and removed.
  bytes_ -= out->size();
  return true;
}

// Drops what is queued and wakes waiting readers; push refuses packets until reopen().
void SessionQueue::close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    q_.clear();
    bytes_ = 0;
  }
  cv_.notify_all();
}

void SessionQueue::reopen() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = false;
  video_need_key_ = false;
  video_wait_start_ = true;  // a started or resumed stream begins at a key frame
}

// Cuts the frame into RTP payloads on the first call and keeps the result for later ones. The
// packet size of that first call is fixed for the frame's life, so the returned list and *base
// stay valid as long as the frame does. Another size gets null and must be packetized separately.
const std::vector<SharedFrame::Payload>* SharedFrame::payloads(size_t max_packet, bool h265,
                                                              const uint8_t** base) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (made_for_ == 0) {
    RtpPacketizer pk(0, 0, 0, max_packet);
    made_for_ = max_packet;
    bytes_.reserve(data.size() + data.size() / 64 + 64);
    auto emit = [&](const uint8_t* p, size_t n) {
      // The 12-byte RTP header, built here with zero fields, is cut off; only the marker bit is
      // kept. Offsets are stored rather than pointers because bytes_ may move as it grows. The
      // offset must be taken before the insert: packets of 1412 and 312 bytes give offset 0 length
      // 1400, then offset 1400 length 300.
      list_.push_back({static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(n - 12), (p[1] & 0x80) != 0});
      bytes_.insert(bytes_.end(), p + 12, p + n);
    };
    if (h265) pk.h265(data.data(), data.size(), 0, emit);
    else pk.h264(data.data(), data.size(), 0, emit);
  }
  if (made_for_ != max_packet) return nullptr;
  *base = bytes_.data();
  return &list_;
}

namespace {
std::mutex g_frames_mu;
std::map<int, std::shared_ptr<const SharedFrame>> g_last_frame;
}  // namespace

// Lets sessions that receive the same packet share one copy. A frame found again keeps the
// timestamp and serial of its first caller.
std::shared_ptr<const SharedFrame> channel_frame(int kind, int index, bool h265, const uint8_t* data, size_t len,
                                                 uint32_t ts) {
  static std::atomic<uint64_t> serial{0};
  // Kinds 0 to 3 give distinct keys per channel: index 2, kind 1 gives 9. A kind of 4 would
  // collide with the next channel's kind 0.
  const int key = index * 4 + kind;
  uint64_t now = now_us();
  {
    std::lock_guard<std::mutex> lk(g_frames_mu);
    auto it = g_last_frame.find(key);
    // Same delivery round: the same bytes within a few milliseconds.
    if (it != g_last_frame.end() && now - it->second->made_us < 5000 && it->second->data.size() == len &&
        std::memcmp(it->second->data.data(), data, len) == 0)
      return it->second;
  }
  // Copying and parsing run outside g_frames_mu, so a large frame doesn't hold up other channels.
  // Replacing the map entry later doesn't free a frame that a session still holds.
  auto f = std::make_shared<SharedFrame>();
  f->data.assign(data, data + len);
  f->ts = ts;
  f->made_us = now;
  f->serial = ++serial;
  if (kind == 0) {
    f->key = is_key_access_unit(data, len, h265);
    // Parameter sets travel in front of key pictures.
    if (f->key) channel_params_update(index, data, len, h265);
  }
  std::lock_guard<std::mutex> lk(g_frames_mu);
  g_last_frame[key] = f;
  return f;
}

// Uses up the caller's iov array by changing its entries in place, so it can't be reused
// afterwards. False may come after part of the data has gone out, which leaves a framed stream
// broken in the middle of a message.
bool writev_all(int fd, struct iovec* iov, size_t count, int timeout_ms) {
  uint64_t deadline = now_us() + static_cast<uint64_t>(timeout_ms) * 1000;
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    // Linux refuses a sendmsg with more than 1024 entries; the loop sends the rest in later
    // rounds.
    m.msg_iovlen = count < 1024 ? count : 1024;
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      size_t left = static_cast<size_t>(n);
      // Skips the entries sent whole, then shortens the one cut in the middle. With entries of 12
      // and 1400 bytes and 500 sent, the first is skipped and the second moves on by 488, leaving
      // 912.
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0 && left > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    uint64_t now = now_us();
    // The deadline covers the whole call, so a peer that takes a few bytes at a time can't extend
    // it.
    if (now >= deadline) return false;
    pollfd pfd{fd, POLLOUT, 0};
    // Rounded up, since a remainder under a millisecond would give a wait of 0 and a busy loop.
    int wait_ms = static_cast<int>((deadline - now) / 1000) + 1;
    if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) return false;
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  }
  return true;
}

// The same deadline scheme as writev_all for one buffer; here too, false may follow a partial
// send.
bool write_all(int fd, const void* data, size_t len, int timeout_ms) {
  const char* p = static_cast<const char*>(data);
  uint64_t deadline = now_us() + static_cast<uint64_t>(timeout_ms) * 1000;
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    uint64_t now = now_us();
    if (now >= deadline) return false;
    pollfd pfd{fd, POLLOUT, 0};
    int wait_ms = static_cast<int>((deadline - now) / 1000) + 1;
    if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) return false;
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  }
  return true;
}

// Collects whole-number elements: "<port>554</port>" gives out["port"] = 554. A missing, irregular
// or oversized file gives an empty map, so callers keep their defaults.
std::map<std::string, long> read_settings(const std::string& name) {
  std::map<std::string, long> out;
  std::string path = unit_path(name.empty() || name[0] == '/' ? name : "/" + name);
  // Only a regular file is read (a FIFO in its place would block the start).
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  std::string text;
  if (!read_whole_file(path, text)) return out;
  if (text.size() > 65536) return out;
  size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string::npos) {
    size_t close = text.find('>', pos);
    if (close == std::string::npos) break;
    std::string tag = text.substr(pos + 1, close - pos - 1);
    // Goes on just behind the opening tag, not behind the closing one, so elements nested in a
    // container are found too. The container itself holds no plain number and is not stored.
    pos = close + 1;
    if (tag.empty() || tag[0] == '/' || tag[0] == '?' || tag[0] == '!') continue;
    std::string end = "</" + tag + ">";
    size_t e = text.find(end, pos);
    if (e == std::string::npos) continue;
    std::string val = text.substr(pos, e - pos);
    char* stop = nullptr;
    long v = std::strtol(val.c_str(), &stop, 10);
    // The number must reach the end of the text: "554x" or an empty value is ignored. When a tag
    // repeats, the last valid one wins.
    if (stop && stop != val.c_str() && *stop == '\0') out[tag] = v;
  }
  return out;
}

// Listens on all IPv4 interfaces and returns a descriptor the caller must close, or -1.
int listen_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Address reuse lets a restarted server bind while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void ignore_sigpipe() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  struct sigaction old{};
  if (::sigaction(SIGPIPE, nullptr, &old) != 0) return;
  // Only the default action is replaced; a handler the process has installed itself stays in
  // force.
  if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  }
}

void Admission::configure(int total, int per_peer) {
  std::lock_guard<std::mutex> lk(mu_);
  max_total_ = total;
  max_peer_ = per_peer;
}

// Values outside 1 to 4096 are ignored and leave the default. No lock is taken here because the
// other overload takes it, and the mutex would be locked twice.
void Admission::configure(const std::map<std::string, long>& v) {
  int total = kDefaultTotal, per_peer = kDefaultPerPeer;
  auto it = v.find("max_connections");
  if (it != v.end() && it->second >= 1 && it->second <= 4096) total = static_cast<int>(it->second);
  it = v.find("max_connections_per_peer");
  if (it != v.end() && it->second >= 1 && it->second <= 4096) per_peer = static_cast<int>(it->second);
  configure(total, per_peer);
}

// Without a limit, or when the usage can't be read, the answer is false and the connection caps
// alone decide.
static bool address_space_low() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return false;
  unsigned long pages = 0;
  const bool ok = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  if (!ok) return false;
  // The first field of statm is the total mapped size in pages: 50000 pages of 4096 bytes are
  // 204800000 bytes.
  const unsigned long long used = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  return used + Admission::kAddressSpaceReserve > lim.rlim_cur;
}

// kAdmitted has counted the peer, and each such result needs one leave() or a hand-over later.
// kFull and kRefused count nothing.
Admission::Result Admission::admit(uint32_t peer) {
  // Caps raised beyond what the process can hold: the connection is refused
  // while the address space left would not keep the sessions it has.
  if (address_space_low()) return Result::kRefused;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = per_peer_.find(peer);
  // Checked before the total, so a peer at its own cap is refused outright and never gets kFull.
  if (it != per_peer_.end() && it->second >= max_peer_) return Result::kRefused;
  if (total_ >= max_total_) {
    const uint64_t now = now_us();
    // A peer that lost its place a short while ago gets kRefused instead of kFull. Otherwise two
    // clients could keep pushing each other out of a full server. Expired entries are removed
    // here.
    for (auto l = lost_at_.begin(); l != lost_at_.end();)
      l = now - l->second >= kNoCutAfterLossUs ? lost_at_.erase(l) : std::next(l);
    return lost_at_.count(peer) ? Result::kRefused : Result::kFull;
  }
  ++per_peer_[peer];
  ++total_;
  return Result::kAdmitted;
}

// Moves one count from one peer to the other. total_ stays the same because the place stays taken,
// so the newcomer must not be admitted again.
void Admission::hand_over(uint32_t from, uint32_t to, bool lost) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = per_peer_.find(from);
  if (it == per_peer_.end()) return;
  if (--it->second <= 0) per_peer_.erase(it);
  ++per_peer_[to];
  if (lost) lost_at_[from] = now_us();
}

void Admission::leave(uint32_t peer) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = per_peer_.find(peer);
  if (it == per_peer_.end()) return;
  if (--it->second <= 0) per_peer_.erase(it);
  if (total_ > 0) --total_;
}

// False means the place has already gone to another client, and playing must not start. The shared
// mutex settles a race with hand_to: whichever comes first makes the other fail.
bool Place::begin_play() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!held_) return false;
  playing_ = true;
  return true;
}

void Place::end_play() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!playing_) return;
  playing_ = false;
  idle_since_us_ = now_us();
}

// A playing or given-up place returns the largest value, so a search for the longest idle one, the
// smallest time, passes it over.
uint64_t Place::idle_since_us() {
  std::lock_guard<std::mutex> lk(mu_);
  return held_ && !playing_ ? idle_since_us_ : UINT64_MAX;
}

bool Place::hand_to(uint32_t peer, bool lost) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!held_ || playing_) return false;
  // Clearing held_ makes the later leave() of the old connection do nothing; otherwise the
  // newcomer's place would be counted off.
  held_ = false;
  admission_->hand_over(peer_, peer, lost);
  return true;
}

// Looks without waiting. A peer that has closed only its sending side counts as gone too.
bool client_hung_up(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Place::leave() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!held_) return;
  held_ = false;
  admission_->leave(peer_);
}

void log_cut_for_newcomer(const char* server, uint64_t idle_ms, uint64_t* cuts) {
  // Logs the first cut and then every hundredth, so a crowded server doesn't flood the log. The
  // counter belongs to the caller and isn't locked here.
  if (++*cuts == 1 || *cuts % 100 == 0)
    systemlog_print(SYSTEMLOG_INFO, "%s.%d %s connection cut for a newcomer: server full, it played nothing for %llu ms (%llu)\n\r",
                    __FUNCTION__, __LINE__, server, static_cast<unsigned long long>(idle_ms),
                    static_cast<unsigned long long>(*cuts));
}

int Admission::count() {
  std::lock_guard<std::mutex> lk(mu_);
  return total_;
}

namespace {
int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
}  // namespace

Acceptor::Acceptor() : spare_(open_spare()) {}

Acceptor::~Acceptor() {
  if (spare_ >= 0) ::close(spare_);
}

// False means the listening socket was shut down and the accept loop should end. True may still
// come with *fd at -1, after a passing error or a refused client, so the caller must check it.
bool Acceptor::accept_one(int listen_fd, int* fd, uint32_t* peer) {
  *fd = -1;
  *peer = 0;
  // An earlier reopening may have failed, so the spare is tried again on each call.
  if (spare_ < 0) spare_ = open_spare();
  sockaddr_in a{};
  socklen_t l = sizeof a;
  int c = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&a), &l, SOCK_CLOEXEC);
  if (c >= 0) {
    *fd = c;
    *peer = a.sin_family == AF_INET ? ntohl(a.sin_addr.s_addr) : 0;
    return true;
  }
  if (errno == EINVAL) return false;  // listening socket shut down
  if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return true;
  // Out of descriptors: take the waiting client with the spare one and close
  // it, so the queue does not keep the listening socket readable.
  refused_no_fd_++;
  uint64_t now = now_us();
  // At most one message in ten seconds, however many clients are turned away.
  if (now - last_log_us_ > 10000000 || last_log_us_ == 0) {
    last_log_us_ = now;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d out of descriptors (%s): refusing new connections\n\r", __FUNCTION__,
                    __LINE__, std::strerror(errno));
  }
  bool took = false;
  if (spare_ >= 0) {
    ::close(spare_);
    spare_ = -1;
    int x = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (x >= 0) {
      ::close(x);
      took = true;
    }
    spare_ = open_spare();
  }
  // Without a spare (or when another thread took it) back off a little.
  if (!took) ::poll(nullptr, 0, 100);
  return true;
}

// Hands freed heap memory back to the system at most once in two seconds. A request that comes too
// early stays pending, so this must also be called regularly with false. The trim itself runs
// after the lock is released.
void trim_after_connections_ended(bool some_ended) {
  static std::mutex mu;
  static uint64_t last = 0;
  static bool pending = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    pending = pending || some_ended;
    if (!pending) return;
    uint64_t now = now_us();
    if (last != 0 && now - last < 2000000) return;  // a later turn hands it back
    last = now;
    pending = false;
  }
  ::malloc_trim(0);
}

void AuthBrake::forget_old(uint64_t now) {
  // Peers whose failures are older than a minute are forgotten (bounded map).
  for (auto it = peers_.begin(); it != peers_.end();) {
    std::deque<uint64_t>& q = it->second.failures;
    while (!q.empty() && now - q.front() > kWindowUs) q.pop_front();
    // An entry with a check under way stays, because end_check still has to count it down.
    if (q.empty() && it->second.checking == 0) it = peers_.erase(it);
    else ++it;
  }
}

// Reserves a slot before the password is checked. Running checks count like failures, so many
// parallel connections can't try more passwords than the limit allows. Each true result needs
// exactly one end_check.
bool AuthBrake::begin_check(uint32_t peer) {
  std::lock_guard<std::mutex> lk(mu_);
  forget_old(now_us());
  PeerState& p = peers_[peer];
  if (static_cast<int>(p.failures.size()) + p.checking >= kPerPeerMinute) return false;
  p.checking++;
  return true;
}

int AuthBrake::end_check(uint32_t peer, bool right, int conn_failures, bool* close_after) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    PeerState& p = peers_[peer];
    if (p.checking > 0) p.checking--;
    if (right) {
      *close_after = false;
      // Earlier failures are kept after a right answer and still count until they age out; only an
      // entry without any is removed.
      if (p.failures.empty() && p.checking == 0) peers_.erase(peer);
      return 0;
    }
    p.failures.push_back(now_us());
  }
  // Past the address's limit its next answer is refused unchecked (above).
  *close_after = conn_failures >= kPerConnection;
  if (!delay_on_) return 0;
  // The wait in milliseconds grows with the failures of this connection, up to the cap. It is only
  // returned here; the caller does the waiting.
  int delay = kStepMs * conn_failures;
  return delay > kMaxDelayMs ? kMaxDelayMs : delay;
}

int AuthBrake::failures(uint32_t peer) {
  std::lock_guard<std::mutex> lk(mu_);
  forget_old(now_us());
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : static_cast<int>(it->second.failures.size());
}

AuthBrake& auth_brake() {
  static AuthBrake b;
  return b;
}

// Waits without reading: data from the client doesn't end the pause, but a closed or failed
// connection does, so the thread isn't held for nothing.
void wait_or_shutdown(int fd, int ms) {
  uint64_t deadline = now_us() + static_cast<uint64_t>(ms) * 1000;
  for (;;) {
    uint64_t now = now_us();
    if (now >= deadline) return;
    pollfd p{fd, 0, 0};  // only hang-up and errors end the wait
    int r = ::poll(&p, 1, static_cast<int>((deadline - now) / 1000) + 1);
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    if (r < 0 && errno != EINTR) return;
  }
}

}  // namespace rtsp_kit

using namespace rtsp_kit;

// Null clears the hooks, and a null parser refuses its clients.
void rtsp_kit_set_live_hooks(const rtsp_live_hooks_t* h) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_hooks = h ? *h : rtsp_live_hooks_t{};
}

int network_init() {
  // Dead peers must not stop the process through SIGPIPE: the kit's own
  // sends pass MSG_NOSIGNAL, but librtmp's do not.
  ignore_sigpipe();
  return 0;
}

void rtsp_set_auth_information(int need_auth, const char* user, const char* password) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_cred.enabled = need_auth != 0 && user && user[0];
  // strnlen bounds the copy to 32 characters, so a longer name is cut rather than rejected.
  g_cred.user = user ? std::string(user, strnlen(user, 32)) : std::string();
  g_cred.pass = password ? std::string(password, strnlen(password, 32)) : std::string();
}

uint32_t rtsp_get_timestamp(int clock_rate) {
  if (clock_rate <= 0) return 0;
  // The product is formed in 128 bits, as 64 would overflow after about six and a half years at 90
  // kHz. Two seconds at 90000 Hz give 180000. The cast then wraps as RTP timestamps do, about
  // every 13 hours at that rate.
  unsigned __int128 t = static_cast<unsigned __int128>(now_us()) * static_cast<unsigned>(clock_rate) / 1000000u;
  return static_cast<uint32_t>(t);
}

void rtsp_kit_get_stats(rtsp_kit_stats_t* out) {
  if (!out) return;
  // Each counter is read on its own, so the values may be slightly apart while sessions run.
  Stats& s = stats();
  out->sessions_opened = s.sessions_opened.load();
  out->packets_queued = s.packets_queued.load();
  out->packets_dropped = s.packets_dropped.load();
  out->auth_failures = s.auth_failures.load();
  out->bad_requests = s.bad_requests.load();
}
