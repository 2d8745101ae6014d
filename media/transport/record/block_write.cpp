// Background block writer (see block_write.h).
#include "record/block_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "block.h"
#include "oslite.h"
#include "systemlog.h"

// Moves bytes from a producer to one file through a queue and a background thread. bw_write copies
// the caller's data into a block and creates the queue and thread on the first non-empty call;
// writer_task opens the file at the first block and gathers blocks in the aligned buffer, so the
// disk sees whole units. bw_close clears run, wakes the thread and then frees what both sides
// shared. The flags and counters are atomic because both sides touch them, while fd, buffer and
// buffer_offset belong to the writer thread as long as it runs.
struct block_write_sys_t {
  int buffer_size = 0;
  // 0 means not opened yet, which is why the code tests for fd > 0 before closing.
  int fd = 0;
  int buffer_offset = 0;
  uint8_t* buffer = nullptr;
  std::string path;
  OS_TASK task = 0;
  std::atomic<int> run{0};
  std::atomic<int> failed{0};  // the file could not be opened: the thread has ended
  block_fifo_t* fifo = nullptr;
  std::atomic<int64_t> queued{0}, written{0}, dropped{0};
};

namespace {

constexpr int kAlign = 512;

int open_output(block_write_sys_t* s) {
  std::string dir;
  size_t slash = s->path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) dir = s->path.substr(0, slash);
  if (!dir.empty()) {
    // Creates only the last folder level. A failure is just printed, since the open below decides
    // whether the writer can go on.
    if (::mkdir(dir.c_str(), 0755) == 0)
      std::printf("Directory created: %s\n", dir.c_str());
    else if (errno != EEXIST)
      std::printf("Error: %s\n", std::strerror(errno));
  }
  // O_DIRECT needs aligned memory, lengths and file offsets, hence the posix_memalign buffer and
  // the writes in multiples of 512. O_TRUNC discards an earlier file of the same name.
  int fd = ::open(s->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_SYNC | O_CLOEXEC, 0640);
  systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d fd(%d) = file_open(%s) \n\r", __FUNCTION__, __LINE__, fd,
                  s->path.c_str());
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: open file(%s) fail\n\r", __FUNCTION__, __LINE__, s->path.c_str());
    std::printf("%s.%d ERROR: open file(%s) fail\n\r", __FUNCTION__, __LINE__, s->path.c_str());
    return -1;
  }
  s->fd = fd;
  return 0;
}

// Cuts input of any length into full units. With a 4096 unit and 3000 bytes waiting, 2000 new
// bytes split into 1096 that complete a write and 904 that stay for the next call.
void write_buff(block_write_sys_t* s, const uint8_t* data, int len) {
  int done = 0;
  int unit = s->buffer_size;
  while (done < len) {
    int room = unit - s->buffer_offset;
    int take = len - done < room ? len - done : room;
    std::memcpy(s->buffer + s->buffer_offset, data + done, (size_t)take);
    s->buffer_offset += take;
    done += take;
    if (s->buffer_offset == unit) {
      ssize_t r = ::write(s->fd, s->buffer, (size_t)unit);
      s->buffer_offset = 0;
      if (r != unit) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: data write task ret(%d) != buffer_size(%d)\n\r", __FUNCTION__,
                        __LINE__, (int)r, unit);
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d ERROR: failed to write data\n\r", __FUNCTION__, __LINE__);
        return;  // the rest of this block is not written
      }
      s->written += unit;
    }
  }
}

void* writer_task(void* arg) {
  auto* s = static_cast<block_write_sys_t*>(arg);
  try {
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d start data writer_task \n\r", __FUNCTION__, __LINE__);
    for (;;) {
      // Drain: after run is cleared, everything already queued is still written.
      block_t* b = block_FifoGetTimeout(s->fifo, s->run ? 100 : 0);
      if (!b) {
        // Leaves only when the queue is empty and run is cleared; an empty queue alone is just a
        // timeout.
        if (!s->run) break;
        continue;
      }
      if (s->fd == 0 && open_output(s) != 0) {
        block_Release(b);
        s->failed = 1;
        break;
      }
      write_buff(s, b->p_buffer, b->i_buffer);
      block_Release(b);
    }
    if (s->fd > 0) {
      if (s->buffer_offset > 0) {
        int pending = s->buffer_offset;
        // Rounds up to the next multiple of 512: 700 pending bytes become 1024, with 324 zeros.
        // The result cannot exceed the buffer, whose size is itself such a multiple.
        int padded = (pending + kAlign - 1) / kAlign * kAlign;
        std::memset(s->buffer + pending, 0, (size_t)(padded - pending));
        systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d fill zero offset(%d),next_size(%d),wbuffer_len(%d)\n\r",
                        __FUNCTION__, __LINE__, pending, padded, s->buffer_size);
        if (::write(s->fd, s->buffer, (size_t)padded) == padded)
          s->written += pending;
        else
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d ERROR: failed to write data\n\r", __FUNCTION__, __LINE__);
        s->buffer_offset = 0;
      }
      ::fdatasync(s->fd);
      ::close(s->fd);
      s->fd = 0;
    }
    systemlog_print(SYSTEMLOG_LOWLEVEL_INFO, "%s.%d exit data writer_task \n\r", __FUNCTION__, __LINE__);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception %s\n\r", __FUNCTION__, __LINE__, e.what());
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception\n\r", __FUNCTION__, __LINE__);
  }
  return nullptr;
}

// Calls must come from one thread, because the queue and task are set up without a lock.
int bw_write(block_write_t* p, const uint8_t* data, int len) {
  if (!p || !p->p_sys || len < 0 || (len > 0 && !data)) return -1;
  block_write_sys_t* s = p->p_sys;
  if (len == 0) return 0;
  if (s->failed) {
    s->dropped += len;
    return -1;
  }
  if (!s->fifo) {
    s->fifo = block_FifoNew();
    if (!s->fifo) return -1;
    // Set before the task exists, or the new thread could find an empty queue with run at 0 and
    // end at once.
    s->run = 1;
    s->task = OS_TaskCreate(0, "block_writer", writer_task, 0, s);
    if (!s->task) {
      s->run = 0;
      return -1;
    }
  }
  block_t* b = block_Alloc(len);
  if (!b) return -1;
  std::memcpy(b->p_buffer, data, (size_t)len);
  b->i_buffer = len;
  // Counted before the put, so bytes_written cannot run ahead of bytes_queued.
  s->queued += len;
  block_FifoPut(s->fifo, b);
  return len;
}

void bw_close(block_write_t** pp) {
  if (!pp || !*pp) return;
  block_write_t* p = *pp;
  block_write_sys_t* s = p->p_sys;
  if (s) {
    // Cleared before the wake, so the woken thread sees it and stops waiting on an empty queue.
    s->run = 0;
    if (s->fifo) block_FifoWake(s->fifo);
    if (s->task) OS_TaskDelete(s->task);
    s->task = 0;
    if (s->fifo) block_FifoRelease(s->fifo);
    s->fifo = nullptr;
    // Still positive only if writer_task left through an exception, as its normal exit closes the
    // file and resets fd.
    if (s->fd > 0) ::close(s->fd);
    std::free(s->buffer);
    delete s;
  }
  delete p;
  *pp = nullptr;
}

// The element's operations, copied into each instance at open.
const block_write_t kOps = {
    .block_close = bw_close,
    .block_write = bw_write,
};

}  // namespace

block_write_t* block_write_open(const char* path, int buffer_size) {
  if (!path || !*path || buffer_size <= 0 || buffer_size % kAlign != 0) return nullptr;
  auto* p = new block_write_t(kOps);
  auto* s = new block_write_sys_t();
  void* buf = nullptr;
  if (posix_memalign(&buf, kAlign, (size_t)buffer_size) != 0) {
    delete s;
    delete p;
    return nullptr;
  }
  s->buffer = static_cast<uint8_t*>(buf);
  s->buffer_size = buffer_size;
  s->path = path;
  p->p_sys = s;
  return p;
}

// Each counter is read on its own, so the three values may be from slightly different moments
// while the thread runs.
void block_write_get_stats(block_write_t* p, block_write_stats_t* out) {
  if (!p || !p->p_sys || !out) return;
  out->bytes_queued = p->p_sys->queued;
  out->bytes_written = p->p_sys->written;
  out->dropped = p->p_sys->dropped;
}
