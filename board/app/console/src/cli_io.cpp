// Console input and output: the byte reader (poll, so that a stop can end
// the wait), the CR LF writer and the line editor with its history.
#include "console/cli_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr char BS = 8;
constexpr char TAB = 9;
constexpr char LF = 10;
constexpr char CR = 13;
constexpr char ESC = 27;
constexpr char DEL = 127;

std::atomic<int> g_in_fd{0};
std::atomic<int> g_out_fd{1};
std::atomic<bool> g_stop{false};
std::mutex g_wake_mutex;
int g_wake[2] = {-1, -1};  // written once by cli_io_stop

// The writer's buffer is shared by every caller of print.
std::mutex g_writer_mutex;
char g_writer_buf[CLI_WRITER_BUFFER];

// A ring of stored lines: g_write_idx is the slot the next line overwrites, g_browse_idx is where
// the arrow keys stand, and a slot whose first byte is 0 is empty. No lock guards this state, so
// one thread at a time may edit.
char g_history[CLI_HISTORY_SLOTS][CLI_HISTORY_WIDTH];
int g_write_idx = 0;
int g_browse_idx = 0;
int g_overwrite = 0;

// Makes the wake pipe on first use; after a failure the next call tries again. Both ends are
// non-blocking, so the drain in cli_io_set_fds ends when the pipe is empty instead of hanging.
int wake_fd() {
  std::lock_guard<std::mutex> lk(g_wake_mutex);
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  return g_wake[0];
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the layer reports no errors
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Output of one editor step, sent in one write.
struct echo_t {
  std::string out;
  void put(char c) { out.push_back(c); }
  void put(const char* p, int n) { out.append(p, static_cast<size_t>(n)); }
  void bs(int n) { out.append(static_cast<size_t>(n > 0 ? n : 0), BS); }
  // The editor declares its echo_t inside the loop, so a continue, a return or the end of a turn
  // flushes here.
  ~echo_t() {
    if (!out.empty()) loc_uart_write(out.data(), static_cast<unsigned>(out.size()));
  }
};

// Spaces first carry the terminal cursor to the line's end, then each character is rubbed out:
// with len 5 and cursor 3, two spaces and five erasures. Clearing buf also supplies the terminator
// after the copy, and buf must hold CLI_HISTORY_WIDTH bytes.
void recall(int slot, char* buf, int& cursor, int& len, echo_t& e) {
  for (int i = cursor; i < len; ++i) e.put(' ');
  for (int i = 0; i < len; ++i) e.put("\b \b", 3);
  std::memset(buf, 0, CLI_HISTORY_WIDTH);
  cursor = len = 0;
  if (g_history[slot][0] == 0) return;
  const int n = static_cast<int>(strnlen(g_history[slot], CLI_EDIT_MAX - 1));
  std::memcpy(buf, g_history[slot], static_cast<size_t>(n));
  e.put(buf, n);
  cursor = len = n;
}

}  // namespace

void cli_io_set_fds(int in_fd, int out_fd) {
  g_in_fd = in_fd;
  g_out_fd = out_fd;
  g_stop = false;
  // A wake byte left by an earlier stop must go: with it in the pipe, poll in loc_uart_read would
  // return at once on each turn and the wait would spin.
  const int w = wake_fd();
  char drain[16];
  while (w >= 0 && ::read(w, drain, sizeof drain) > 0) {
  }
}

void cli_io_stop() {
  // The flag goes up before the byte is written, so a reader woken by the byte finds it set.
  // wake_fd runs before the lock is taken here because it locks the same mutex.
  g_stop = true;
  wake_fd();
  std::lock_guard<std::mutex> lk(g_wake_mutex);
  if (g_wake[1] >= 0) (void)!::write(g_wake[1], "x", 1);
}

int loc_uart_write(const void* data, unsigned len) {
  std::fflush(stdout);  // keep order with what handlers print through stdio
  write_all(g_out_fd, static_cast<const char*>(data), len);
  return 0;
}

// Fills all len bytes before it returns 0; a stop, a poll error or end of input gives -1, even
// with part of the bytes already stored.
int loc_uart_read(void* buf, unsigned len) {
  char* p = static_cast<char*>(buf);
  const int w = wake_fd();
  while (len > 0) {
    if (g_stop) return -1;
    pollfd fds[2] = {{g_in_fd, POLLIN, 0}, {w, POLLIN, 0}};
    const int r = ::poll(fds, w >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (g_stop) return -1;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(g_in_fd, p, len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return -1;  // end of input
    p += n;
    len -= static_cast<unsigned>(n);
  }
  return 0;
}

int io_write(const char* text) { return io_write_uart(text); }

int io_write_uart(const char* text) {
  // Each line goes out as its text, CR, LF and a NUL: "ab", a line feed and "cd" are sent as 5
  // bytes, then 3. The lock spans the whole text, so two callers cannot mix their pieces or
  // overwrite the shared buffer.
  std::lock_guard<std::mutex> lk(g_writer_mutex);
  const char* p = text;
  for (;;) {
    const char* nl = std::strchr(p, '\n');
    const size_t n = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
    // A piece longer than the buffer goes out in parts; only the last part
    // carries the line end.
    size_t done = 0;
    // Three bytes stay free for CR, LF and the NUL.
    constexpr size_t room = CLI_WRITER_BUFFER - 3;
    while (n - done > room) {
      std::memcpy(g_writer_buf, p + done, room);
      loc_uart_write(g_writer_buf, room);
      done += room;
    }
    size_t k = n - done;
    std::memcpy(g_writer_buf, p + done, k);
    if (nl) {
      g_writer_buf[k++] = CR;
      g_writer_buf[k++] = LF;
    }
    g_writer_buf[k++] = 0;
    loc_uart_write(g_writer_buf, static_cast<unsigned>(k));
    if (!nl || nl[1] == 0) break;
    p = nl + 1;
  }
  return 0;
}

int io_read(const char* prompt, char* buf, int count) { return io_read_uart(prompt, buf, count); }

void cli_history_clear() {
  std::memset(g_history, 0, sizeof g_history);
  g_write_idx = 0;
  g_browse_idx = 0;
}

// Returns the length plus 1, so an empty line gives 1 and -1 is left for a failed read. buf needs
// CLI_HISTORY_WIDTH bytes whatever count is, and the terminator may land at buf[count].
int io_read_uart(const char* prompt, char* buf, int count) {
  loc_uart_write(prompt, static_cast<unsigned>(std::strlen(prompt)));
  if (count < 1) return 0;
  std::memset(buf, 0, CLI_HISTORY_WIDTH);
  int cursor = 0, len = 0, esc = 0;
  for (;;) {
    if (len >= count) {
      buf[len] = 0;
      return len + 1;
    }
    char c = 0;
    if (loc_uart_read(&c, 1) != 0) return -1;
    echo_t e;
    const auto uc = static_cast<unsigned char>(c);
    // During an escape sequence letters are not text: the A of ESC [ A must reach the arrow
    // branch.
    if (uc >= 0x20 && uc <= 0x7E && esc == 0) {
      if (len > CLI_EDIT_MAX - 1) continue;  // would pass 79 characters
      if (cursor == len) {
        buf[len++] = c;
        e.put(c);
      } else if (g_overwrite) {
        buf[cursor] = c;
        e.put(c);
      } else {
        // Typing c into "abd" at cursor 2 shifts the d, echoes "cd" and steps back once, which
        // leaves the terminal cursor after the c.
        std::memmove(buf + cursor + 1, buf + cursor, static_cast<size_t>(len - cursor));
        buf[cursor] = c;
        ++len;
        e.put(buf + cursor, len - cursor);
        e.bs(len - cursor - 1);
      }
      ++cursor;
    } else if (c == CR || c == LF) {
      buf[len] = 0;
      e.put("\r\n", 2);
      if (len > 0) {
        std::memcpy(g_history[g_write_idx], buf, static_cast<size_t>(len) + 1);
        g_write_idx = (g_write_idx + 1) % CLI_HISTORY_SLOTS;
        // Browsing restarts at the write slot, so the first Up steps back to the line just stored.
        g_browse_idx = g_write_idx;
      }
      return len + 1;
    } else if (c == BS && len > 0) {
      if (cursor == len) {
        e.put("\b \b", 3);
        --cursor;
        --len;
      } else if (cursor > 0) {
        // "abcd" with cursor 2 becomes "acd": the echo is a backspace, "cd", a space over the old
        // last character and three backspaces to column 1.
        std::memmove(buf + cursor - 1, buf + cursor, static_cast<size_t>(len - cursor));
        --cursor;
        --len;
        buf[len] = 0;
        e.put(BS);
        e.put(buf + cursor, len - cursor);
        e.put(' ');
        e.bs(len - cursor + 1);
      }
    } else if (c == DEL && cursor < len) {
      std::memmove(buf + cursor, buf + cursor + 1, static_cast<size_t>(len - cursor - 1));
      --len;
      buf[len] = 0;
      e.put(buf + cursor, len - cursor);
      e.put(' ');
      e.bs(len - cursor + 1);
    } else if (c == TAB) {
      g_overwrite ^= 1;
      esc = 0;
    } else if (esc == 2) {
      if (c == 'A') {
        g_browse_idx = (g_browse_idx + CLI_HISTORY_SLOTS - 1) % CLI_HISTORY_SLOTS;
        recall(g_browse_idx, buf, cursor, len, e);
      } else if (c == 'B') {
        g_browse_idx = (g_browse_idx + 1) % CLI_HISTORY_SLOTS;
        recall(g_browse_idx, buf, cursor, len, e);
      } else if (c == 'C') {
        if (cursor < len) e.put(buf[cursor++]);
      } else if (c == 'D') {
        if (cursor > 0) {
          e.put(BS);
          --cursor;
        }
      }
      esc = 0;
    } else if (esc == 1) {
      esc = (c == '[') ? 2 : 0;
    } else if (c == ESC) {
      esc = 1;
    } else if (c == 0) {
      buf[len] = 0;
      return len + 1;
    }
  }
}
