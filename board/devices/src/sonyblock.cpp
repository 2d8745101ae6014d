/*
 * Talks VISCA to a camera over a serial port. Starting the link tries baud rates with a ping until
 * a complete message comes back, then launches a reader thread and sends a fixed list of setup
 * commands. The reader assembles bytes into messages and queues them; a query empties that queue,
 * writes its command and takes the first message that fits it. One mutex covers start and stop,
 * another allows one exchange at a time and guards closing the port, and a third protects the
 * queue.
 */
#include "devices/sonyblock.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "aux_utils.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "os_thread.h"

using namespace std::chrono;

// Sent in this order by start(), which goes on whatever the camera answers. The entry count must
// match CMD_RESTART_COUNT, since a missing entry would be a null pointer that start() turns into a
// string.
const char* const sonyblock::cmd_restart[sonyblock::CMD_RESTART_COUNT] = {
    "81010424740000FF", "8101043E01FF", "8101043602FF", "8101041502FF", "8101043802FF",
    "8101040103FF",     "8101040100FF", "81011503FF",   "8101043F02FF",
};

// ---------------------------------------------------------------- assembler

static bool valid_first(unsigned char b) {
  return (b & visca::REPLY_MASK) == visca::REPLY_NIBBLE || b == visca::BROADCAST;
}

// Adds one byte and returns true when it completes a message, which then moves to out. Bytes that
// cannot begin a message are dropped singly, so after noise the assembler picks up again at the
// next possible header.
bool visca_assembler::push(unsigned char byte, std::string& out) {
  cur_.push_back(static_cast<char>(byte));
  if (!valid_first(static_cast<unsigned char>(cur_[0]))) {
    cur_.clear();
    ++dropped_;
    return false;
  }
  if (sonyblock::is_visca_complete(cur_)) {
    out.swap(cur_);
    cur_.clear();
    return true;
  }
  // Tested after completeness, so a message that ends exactly at the limit is still delivered.
  if (cur_.size() >= visca::MAX_MESSAGE) {
    cur_.clear();
    ++dropped_;
  }
  return false;
}

// ---------------------------------------------------------------- text forms

bool sonyblock::is_hex_string(const std::string& text) {
  if (text.empty() || static_cast<unsigned char>(text[0]) > 0x7F) return false;
  for (char c : text)
    if (c != ' ' && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Text that cannot be converted comes back unchanged; query_msg() relies on this to notice the
// failure.
std::string sonyblock::hex2visca(const std::string& text) {
  std::string out;
  if (!is_hex_string(text) || !hex_text_to_bytes(text, out)) return text;
  return out;
}

std::string sonyblock::visca2hex(const std::string& bytes) {
  std::string out;
  char buf[3];
  // The unsigned loop variable matters: a negative char would be widened and print as more than
  // two digits. Bytes 0x90 0x41 0xFF become "9041FF".
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

bool sonyblock::is_visca_complete(const std::string& bytes) {
  return bytes.size() >= visca::MIN_MESSAGE && static_cast<unsigned char>(bytes.back()) == visca::TERMINATOR;
}

// Decides whether msg can be the answer to command, both as raw bytes. Only the high nibble of the
// second byte counts as the kind, so 0x41 and 0x42 are both kind 0x40.
bool sonyblock::accepts(const std::string& command, const std::string& msg) {
  if (msg.size() < visca::MIN_MESSAGE) return false;
  const auto m0 = static_cast<unsigned char>(msg[0]);
  const auto kind = static_cast<unsigned char>(msg[1]) & 0xF0;
  const bool reply = (m0 & visca::REPLY_MASK) == visca::REPLY_NIBBLE;
  const bool error = reply && kind == visca::KIND_ERROR;
  if (command.size() >= 2 && static_cast<unsigned char>(command[1]) == visca::INQUIRY) {
    // An inquiry takes only its reply or an error.
    const bool answer = reply && static_cast<unsigned char>(msg[1]) == visca::KIND_COMPLETION &&
                        msg.size() > visca::MIN_MESSAGE;
    return answer || error;
  }
  // The comparison below reads four bytes, so shorter commands must not reach it.
  if (command.size() > 3) {
    static const unsigned char zoom_like[3][4] = {
        {0x81, 0x01, 0x04, 0x07}, {0x81, 0x01, 0x04, 0x47}, {0x81, 0x01, 0x04, 0x48}};
    for (const auto& p : zoom_like) {
      if (std::equal(p, p + 4, reinterpret_cast<const unsigned char*>(command.data()))) {
        if (!reply) return false;
        if (msg.size() == visca::MIN_MESSAGE) return kind == visca::KIND_ACK || kind == visca::KIND_COMPLETION;
        return static_cast<unsigned char>(msg[1]) == visca::KIND_COMPLETION || error;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------- link

sonyblock::sonyblock(const std::string& path) : path_(path) {}

sonyblock::~sonyblock() {
  stop();
  clear_queue();
}

// Sleeps up to ms and returns true as soon as a stop is requested.
bool sonyblock::wait_stop(int ms) {
  std::unique_lock<std::mutex> lk(stop_mutex_);
  return stop_cv_.wait_for(lk, milliseconds(ms), [this] { return stop_req_.load(); });
}

bool sonyblock::apply_termios(int speed, int parity) {
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return false;
  speed_t code = B9600;
  switch (speed) {
    case 19200: code = B19200; break;
    case 38400: code = B38400; break;
    case 57600: code = B57600; break;
    case 115200: code = B115200; break;
    default: code = B9600; break;
  }
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  // Binary data must pass unchanged: ICRNL would turn 0x0D into 0x0A, and IXON would swallow 0x11
  // and 0x13.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
  t.c_oflag = 0;
  t.c_lflag = 0;
  // With both at 0 a read returns at once, so waiting is left to poll() in is_have_char().
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR | CRTSCTS | CSIZE);
  t.c_cflag |= CLOCAL | CREAD | CS8;
  if (parity == 1) t.c_cflag |= PARENB | PARODD;
  else if (parity == 2) t.c_cflag |= PARENB;
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

void sonyblock::close_fd() {
  // The exchange hands the descriptor to one caller, so it cannot be closed twice.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

int sonyblock::is_have_char(int ms) {
  const int fd = fd_;
  if (fd < 0) return 0;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, ms);
  // A hangup or error without readable data is reported as -1, which callers treat like no data.
  if (r > 0 && !(p.revents & POLLIN)) return -1;
  return r;
}

// Reads the port directly, so it must run before the reader thread exists, or the two would take
// bytes from each other.
bool sonyblock::wait_visca_response(int ms) {
  if (fd_ < 0) {
    std::printf("%s.%d fd wrong\n", __FUNCTION__, __LINE__);
    return false;
  }
  const auto deadline = steady_clock::now() + milliseconds(ms);
  std::string buf;
  while (steady_clock::now() < deadline && !stop_req_) {
    if (is_have_char(10) <= 0) continue;
    unsigned char b;
    if (::read(fd_, &b, 1) != 1) continue;
    buf.push_back(static_cast<char>(b));
    if (is_visca_complete(buf)) return true;
  }
  return false;
}

bool sonyblock::try_connect(int speed, int parity) {
  close_fd();
  const int fd = ::open(unit_path(path_).c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  if (apply_termios(speed, parity)) {
    // Discards bytes left from the previous rate, which could be mistaken for an answer to the
    // ping.
    tcflush(fd_, TCIOFLUSH);
    if (::write(fd_, VISCA_PING, sizeof VISCA_PING) == static_cast<ssize_t>(sizeof VISCA_PING) &&
        wait_visca_response(PROBE_WAIT_MS)) {
      speed_ = speed;
      parity_ = parity;
      return true;
    }
  }
  close_fd();
  return false;
}

int sonyblock::start() {
  {
    std::lock_guard<std::mutex> life(life_mutex_);
    if (running_) return 0;
    // Cleared under the life mutex, after an earlier stop() has finished its teardown.
    stop_req_ = false;
    bool connected = false;
    for (int attempt = 1; attempt <= START_ATTEMPTS && !connected && !stop_req_; ++attempt) {
      std::printf("sonyblock: attempt %d/%d on %s\n", attempt, START_ATTEMPTS, path_.c_str());
      for (int rate : BAUD_LIST) {
        if (stop_req_) break;
        std::printf("sonyblock:   trying %d baud parity=none ...\n", rate);
        if (try_connect(rate, 0)) {
          std::printf("sonyblock: connected %d baud parity=none (attempt %d)\n", rate, attempt);
          connected = true;
          break;
        }
      }
      if (!connected && attempt < START_ATTEMPTS && !stop_req_) {
        std::printf("sonyblock: no response, retrying in 1s ...\n");
        wait_stop(1000);
      }
    }
    if (!connected) {
      close_fd();
      if (stop_req_) {
        systemlog_print(SYSTEMLOG_INFO, "%s.%d start of %s stopped\n\r", __FUNCTION__, __LINE__, path_.c_str());
      } else {
        std::printf("sonyblock: failed to connect on %s\n", path_.c_str());
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d no camera answers on %s\n\r", __FUNCTION__, __LINE__, path_.c_str());
      }
      return -1;
    }
    clear_queue();
    // Late bytes from the probe are dropped before the reader starts.
    tcflush(fd_, TCIFLUSH);
    running_ = true;
    reader_ = OS_StartThread("visca_reader", [this] {
      pthread_setname_np(pthread_self(), "visca_reader");
      reader_loop();
    });
  }
  // The life mutex is already released here, so stop() can finish while setup commands are still
  // being sent.
  for (const char* cmd : cmd_restart) {
    if (stop_req_) return -1;
    std::string reply;
    query_msg(cmd, reply, 500);
  }
  return stop_req_ ? -1 : 0;
}

void sonyblock::stop() {
  {
    std::lock_guard<std::mutex> lk(stop_mutex_);
    // Raised before the life mutex is taken, because start() holds that mutex through all its
    // attempts and needs this flag to give up early.
    stop_req_ = true;
  }
  stop_cv_.notify_all();
  std::lock_guard<std::mutex> life(life_mutex_);
  running_ = false;
  // The reader must end before the port closes, or it could read a descriptor number that has
  // since been reused. Taking the query mutex next waits for a running exchange.
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> q(query_mutex_);
  close_fd();
}

void sonyblock::reader_loop() {
  visca_assembler asm_;
  uint64_t seen_drops = 0;
  while (running_) {
    if (is_have_char(100) <= 0) continue;
    unsigned char b;
    if (::read(fd_, &b, 1) != 1) continue;
    std::string msg;
    if (asm_.push(b, msg)) {
      std::lock_guard<std::mutex> lk(rx_mutex_);
      // When the queue is full the oldest message goes, so the newest answers are kept.
      if (rx_queue_.size() >= visca::RX_QUEUE_CAP) {
        rx_queue_.pop_front();
        ++rx_dropped_;
      }
      rx_queue_.push_back(RxPacket{std::move(msg), steady_clock::now()});
    }
    // Logs the first drop and then each thousandth after it, at 1, 1001, 2001; comparing with
    // seen_drops prevents repeats while the count stands still.
    if (asm_.dropped() != seen_drops && asm_.dropped() % 1000 == 1) {
      systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d %s: %llu stray bytes or messages dropped\n\r",
                      __FUNCTION__, __LINE__, path_.c_str(), static_cast<unsigned long long>(asm_.dropped()));
    }
    seen_drops = asm_.dropped();
  }
}

void sonyblock::clear_queue() {
  std::lock_guard<std::mutex> lk(rx_mutex_);
  rx_queue_.clear();
}

size_t sonyblock::queued() {
  std::lock_guard<std::mutex> lk(rx_mutex_);
  return rx_queue_.size();
}

// Writes without waiting for an answer. A reply lands in the queue and is cleared by the next
// query.
bool sonyblock::send_msg(const std::string& command) {
  if (fd_ < 0 || !is_hex_string(command)) return false;
  const std::string bytes = hex2visca(command);
  std::lock_guard<std::mutex> q(query_mutex_);
  return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool sonyblock::query_msg(const std::string& command, std::string& reply, int timeout) {
  reply.clear();
  if (fd_ < 0 || command.empty() || !is_hex_string(command)) return false;
  const std::string bytes = hex2visca(command);
  if (bytes == command) return false;  // odd digit count
  std::lock_guard<std::mutex> q(query_mutex_);
  // Checked again because stop() may have closed the port while this call waited for the mutex.
  if (fd_ < 0) return false;
  // What is queued now answers an earlier exchange, not this command.
  clear_queue();
  const bool written = ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (!written) return false;
  // This pause comes on top of the timeout, so a timeout of 500 can take about 550 ms.
  std::this_thread::sleep_for(milliseconds(50));
  const auto deadline = steady_clock::now() + milliseconds(timeout);
  while (steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lk(rx_mutex_);
      while (!rx_queue_.empty()) {
        RxPacket p = std::move(rx_queue_.front());
        rx_queue_.pop_front();
        // Messages that do not fit are already off the queue and are lost.
        if (accepts(bytes, p.bytes)) {
          reply = visca2hex(p.bytes);
          return true;
        }
      }
    }
    if (stop_req_) break;
    // The queue lock is released by now, which gives the reader a chance to add messages.
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}
