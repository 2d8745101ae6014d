// UDP-fed recordings (see udp_record.h).
#include "record/udp_record.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "block.h"
#include "cmd_runner.h"
#include "oslite.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "os_thread.h"

namespace {

// Records UDP datagrams to files in two ways. The encrypted recording uses one thread that
// receives on a loopback socket and writes each datagram straight to the file. The TS recording
// splits the work: a receiver thread copies datagrams into blocks on a FIFO, and a writer thread
// takes them off, gives them a time and writes them. Both open their file only when the first
// datagram arrives. The start functions return a heap record shared with the threads through
// atomic flags; the matching stop clears run, joins the threads, and only then frees what they
// used.
int open_loopback_udp(int port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Timeouts and poll errors both give false, so callers simply loop and test their run flag again.
bool wait_readable(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

}  // namespace

// ---------------------------------------------------------------- encrypted

struct enc_udp_record_t {
  enc_udp_params_t p;
  // Bound by the start function before the task exists and closed by the stop function after the
  // join, so the task never uses a closed descriptor.
  int sock = -1;
  std::atomic<int> run{1};
  std::atomic<int> ended{0};
  std::thread task;
};

namespace {

void enc_task(enc_udp_record_t* r) {
  access_t* a = static_cast<access_t*>(std::calloc(1, sizeof(access_t)));
  // One datagram has to fit in buffer_size bytes; recvfrom discards whatever exceeds the buffer.
  std::vector<uint8_t> buf((size_t)r->p.buffer_size);
  bool open = false;
  try {
    if (!a) throw std::bad_alloc();
    a->encrypt_enable = 1;
    std::snprintf(a->key_path, sizeof a->key_path, "%s", r->p.key_path.c_str());
    a->buffer_size = r->p.buffer_size;
    a->file_type = r->p.file_type;
    a->mux_id = r->p.mux_id;
    // Records one datagram taken with `flags`: 1 recorded or skipped, 0
    // nothing waiting, -1 the recording cannot go on.
    auto take = [&](int flags) -> int {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(r->sock, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr*>(&from), &fl);
      // In the main loop a 0 only leads to the next wait, while in the final drain it ends the
      // loop.
      if (n <= 0) return 0;
      // Only the unit's own sender is recorded.
      if ((ntohl(from.sin_addr.s_addr) >> 24) != 127) return 1;
      if (!open) {
        if (file_io_open(a, r->p.file_name.c_str(), 0, 2, 0) != 0) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d port(%d) cannot open the encrypted file (%s)\n\r", __FUNCTION__,
                          __LINE__, r->p.port, r->p.file_name.c_str());
          return -1;
        }
        open = true;
      }
      a->block_flags = 0;
      if (file_io_write(a, buf.data(), (uint32_t)n) != 0) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d port(%d) write failed\n\r", __FUNCTION__, __LINE__, r->p.port);
        return -1;
      }
      return 1;
    };
    int rc = 0;
    while (r->run && rc >= 0) {
      // The timeout bounds how long a stop waits for this thread: up to about one second on a
      // silent port.
      if (!wait_readable(r->sock, 1000)) continue;
      rc = take(0);
    }
    // Datagrams that arrived before the stop are recorded too.
    while (rc >= 0 && (rc = take(MSG_DONTWAIT)) > 0) {
    }
  } catch (const std::exception& e) {
    // Caught here so that the close below still runs and ended is still set.
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  if (a) {
    file_io_close(a, 1);
    std::free(a);
  }
  // Set last, after the close, so whoever sees ended knows the task has finished with the file.
  r->ended = 1;
}

}  // namespace

enc_udp_record_t* enc_udp_record_start(const enc_udp_params_t& p) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d port(%d) enc_fn(%s) enc_pubkey_path(%s)\n\r", __FUNCTION__, __LINE__,
                  p.port, p.file_name.c_str(), p.key_path.c_str());
  // The task copies the key path with snprintf, which cuts silently, so a path that is too long is
  // refused up front. Buffer sizes must be whole multiples of 512: 512 and 1536 pass, 0 and 700 do
  // not.
  if (p.key_path.size() >= (size_t)ACCESS_KEY_LEN || p.buffer_size < 512 || p.buffer_size % 512 != 0 ||
      p.file_name.empty()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d port(%d) parameters refused\n\r", __FUNCTION__, __LINE__, p.port);
    return nullptr;
  }
  // Binding happens in the caller's thread so that a port already in use is reported as null
  // instead of failing later in the task.
  int s = open_loopback_udp(p.port);
  if (s < 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d port(%d) is busy \n\r", __FUNCTION__, __LINE__, p.port);
    return nullptr;
  }
  auto* r = new enc_udp_record_t();
  r->p = p;
  r->sock = s;
  try {
    r->task = OS_StartThread("udp_rec_enc", enc_task, r);
  } catch (...) {
    ::close(s);
    delete r;
    return nullptr;
  }
  return r;
}

// Turns true when the task gives up after an open or write error, too; the record still has to be
// passed to the stop function to be freed.
bool enc_udp_record_ended(enc_udp_record_t* r) { return r && r->ended; }

void enc_udp_record_stop(enc_udp_record_t* r) {
  if (!r) return;
  r->run = 0;
  // The task uses both the socket and the record, so the join must come before the close and the
  // delete.
  if (r->task.joinable()) r->task.join();
  if (r->sock >= 0) ::close(r->sock);
  delete r;
}

// ---------------------------------------------------------------- UDP TS

struct ts_udp_record_t {
  ts_udp_params_t p;
  std::atomic<int> run{1};
  // Counts datagrams written to the file, not those received.
  std::atomic<int64_t> datagrams{0};
  std::atomic<int> writer_done{0};  // the writer ended: nothing takes datagrams any more
  std::atomic<int> rx_done{0};      // the receiver ended: it queues nothing more
  std::thread rx;
  // Started by the receiver at the first datagram, so it stays unjoinable when none arrives.
  std::thread writer;
  block_fifo_t* fifo = nullptr;
  // The receiver sets it up and opens the file before starting the writer; from then on only the
  // writer uses it, until stop closes it.
  access_t* access = nullptr;
};

// Looks for a start code (00 00 01 or 00 00 00 01) and reads the HEVC NAL type from bits 1 to 6 of
// the byte after it. Types 19 and 20 are IDR pictures: 00 00 01 26 gives 0x26 >> 1 = 19 and
// matches, while 0x40 gives 32 and the scan goes on. The i + 6 bound keeps the reads inside the
// data, so fewer than six bytes always give false.
bool ts_udp_is_random_access(const uint8_t* d, int len) {
  for (int i = 0; i + 6 <= len; i++) {
    if (d[i] != 0 || d[i + 1] != 0) continue;
    int h = -1;
    if (d[i + 2] == 1)
      h = i + 3;
    else if (d[i + 2] == 0 && d[i + 3] == 1)
      h = i + 4;
    if (h < 0 || h >= len) continue;
    int type = (d[h] >> 1) & 63;
    if (type == 19 || type == 20) return true;
  }
  return false;
}

// Replaces a pause of more than 300 ms, or a clock that went backwards, with the last accepted
// step. After a step of 20000, a delta of 500000 yields 20000 again.
int64_t ts_udp_time_step(int64_t delta_us, int64_t previous_step_us) {
  if (delta_us > 300000 || delta_us < 0) return previous_step_us;
  return delta_us;
}

namespace {

void ts_writer_task(ts_udp_record_t* r) {
  try {
    int64_t t = 0, step = 0;
    uint64_t last = 0;
    bool first = true;
    // A stop first ends the receiver, which then queues what still waits on
    // its socket: the writer goes on until the receiver has ended and the
    // queue is empty (an empty queue alone can be the gap between two
    // datagrams of that last drain).
    while (!r->rx_done || block_FifoCount(r->fifo) > 0) {
      block_t* b = block_FifoGetTimeout(r->fifo, 100);
      if (!b) continue;
      uint64_t now = OS_GetMHClock();
      if (first) {
        first = false;
      } else {
        // Datagrams arriving at 0, 20000 and 900000 are recorded at 0, 20000 and 40000, so a long
        // gap in the input does not appear in the file's timeline.
        step = ts_udp_time_step((int64_t)(now - last), step);
        t += step;
      }
      last = now;
      r->access->block_flags = (int32_t)b->flags;
      r->access->time_us = t;
      int rc = file_io_write(r->access, b->p_buffer, (uint32_t)b->i_buffer);
      // Released before the result is tested, so the error path leaves no block behind.
      block_Release(b);
      if (rc < 0) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux_id(%d) write failed\n\r", __FUNCTION__, __LINE__, r->p.mux_id);
        break;
      }
      r->datagrams++;
      // Looked at only after a successful write, so a request waits for the next datagram;
      // clearing it keeps one request from setting a tag on every datagram.
      if (r->p.tag_request && r->p.tag_request->load()) {
        file_io_set_tag(r->access);
        r->p.tag_request->store(0);
      }
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  // Also reached after an error or exception; from here on queue_datagram drops input instead of
  // filling a FIFO nobody empties.
  r->writer_done = 1;
}

int open_ts_socket(const ts_udp_params_t& p) {
  // A top nibble of 0xE marks an IPv4 multicast group in host byte order; for any other address
  // only the port is used.
  if ((p.addr >> 28) == 0xE) return Socket_MUDPServer(p.addr, p.port);
  return Socket_UDPServer(p.port);
}

// Copies the datagram because the receive buffer is reused at once. The block then belongs to the
// FIFO until the writer takes and releases it.
void queue_datagram(ts_udp_record_t* r, const uint8_t* data, ssize_t n) {
  if (r->writer_done) return;
  block_t* b = block_Alloc((int)n);
  if (!b) return;
  std::memcpy(b->p_buffer, data, (size_t)n);
  b->i_buffer = (int)n;
  b->flags = ts_udp_is_random_access(data, (int)n) ? 1 : 0;
  block_FifoPut(r->fifo, b);
}

void ts_rx_task(ts_udp_record_t* r) {
  // Larger than the biggest possible UDP payload, so no datagram is cut.
  std::vector<uint8_t> buf(65536);
  int s = -1;
  bool got_first = false;
  uint32_t opened_ms = 0;
  try {
    while (r->run) {
      if (s < 0) {
        s = open_ts_socket(r->p);
        opened_ms = OS_GetKHClock();
        // A failed open is retried every 30 ms until the stop, so the recording can be started
        // before its socket can be opened.
        if (s < 0) {
          OS_MSleep(30);
          continue;
        }
      }
      if (!wait_readable(s, 30)) {
        // Until the first datagram, reopen the socket every second (never
        // while a datagram waits on it: closing would discard it).
        if (!got_first && OS_GetKHClock() - opened_ms > 1000 && !wait_readable(s, 0)) {
          Socket_Close(s);
          s = -1;
        }
        continue;
      }
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      if (!got_first) {
        got_first = true;
        r->access->index_enable = r->p.index_enable;
        r->access->buffer_size = 65536;
        int ret = file_io_open(r->access, r->p.path.c_str(), (uint64_t)r->p.split_size, r->p.split_mode, r->p.fn_mode);
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG,
                        "%s.%d mux_id(%d) ret(%d)= open((char*)filename(%s),split_size(%d),split_mode(%d),name_mode(%d))",
                        __FUNCTION__, __LINE__, r->p.mux_id, ret, r->p.path.c_str(), (int)r->p.split_size,
                        r->p.split_mode, r->p.fn_mode);
        // Started after file_io_open has returned, so the writer never runs ahead of the open.
        r->writer = OS_StartThread("udp_rec_writer", ts_writer_task, r);
      }
      queue_datagram(r, buf.data(), n);
    }
    // Datagrams that arrived before the stop are recorded too.
    while (s >= 0 && got_first) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      queue_datagram(r, buf.data(), n);
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d exception %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  if (s >= 0) Socket_Close(s);
  // Must follow the last queue_datagram, since the writer takes this flag plus an empty FIFO as
  // the end. It is set after an exception too; otherwise the writer would loop forever and stop
  // would hang in its join.
  r->rx_done = 1;
}

}  // namespace

// Success means only that the receiver thread runs; the socket is opened there.
ts_udp_record_t* ts_udp_record_start(const ts_udp_params_t& p) {
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) Start Record TS \n\r", __FUNCTION__, __LINE__, p.mux_id);
  auto* r = new ts_udp_record_t();
  r->p = p;
  r->fifo = block_FifoNew();
  r->access = static_cast<access_t*>(std::calloc(1, sizeof(access_t)));
  if (!r->fifo || !r->access) {
    if (r->fifo) block_FifoRelease(r->fifo);
    std::free(r->access);
    delete r;
    return nullptr;
  }
  try {
    r->rx = OS_StartThread("udp_rec_rx", ts_rx_task, r);
  } catch (...) {
    block_FifoRelease(r->fifo);
    std::free(r->access);
    delete r;
    return nullptr;
  }
  return r;
}

int64_t ts_udp_record_datagrams(ts_udp_record_t* r) { return r ? r->datagrams.load() : 0; }

void ts_udp_record_stop(ts_udp_record_t* r) {
  if (!r) return;
  r->run = 0;
  // Joined first because this thread creates the writer; only after it has ended is r->writer
  // final.
  if (r->rx.joinable()) r->rx.join();
  if (r->fifo) block_FifoWake(r->fifo);
  if (r->writer.joinable()) r->writer.join();
  block_FifoRelease(r->fifo);
  file_io_close(r->access, 1);
  std::free(r->access);
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  // Runs after the close so that the last data written is among what gets flushed to disk.
  cmdr_run({"sync"}, q);
  systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s.%d mux_id(%d) exit record TS \n\r", __FUNCTION__, __LINE__, r->p.mux_id);
  delete r;
}
