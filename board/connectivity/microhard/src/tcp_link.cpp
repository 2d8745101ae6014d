#include "microhard/tcp_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "aux_utils.h"
#include "socket_layer.h"
#include "systemlog.h"

uint8_t tcpl_header_crc(const uint8_t* header16) {
  uint8_t h[TCPL_HEADER];
  std::memcpy(h, header16, TCPL_HEADER);
  h[3] = 0;
  return crc8(h, TCPL_HEADER, 0);
}

// ---- frame reader ----

struct tcp_server_t {
  tcp_server_params_t p{};
  OS_TASK task = 0;
  std::atomic<uint32_t> mask{0};
  std::atomic<int> running{0};
  int listen_sock = -1;
  std::mutex mu;
  std::vector<OS_TASK> conn_tasks;
};

namespace {

struct conn_arg {
  tcp_server_t* srv;
  int socket;
  int bit;
  uint32_t peer;
  bool own_socket;  // accepted here: closed by the task
};

block_t* make_block(const uint8_t* data, int size, const conn_arg& a, int socket) {
  block_t* b = block_Alloc(size > 0 ? size : 1);
  if (!b) return nullptr;
  if (size > 0) std::memcpy(b->p_buffer, data, (size_t)size);
  b->i_buffer = size;
  b->user_a = socket;
  b->user_b = (int32_t)a.srv->p.port;
  b->user_c = (int32_t)a.peer;
  return b;
}

void run_connection(const conn_arg& a) {
  const uint32_t bit = 1u << a.bit;
  auto alive = [&] { return (a.srv->mask.load() & bit) != 0; };
  auto recv_exact = [&](uint8_t* dst, int n) {
    int got = 0;
    while (got < n) {
      if (!alive()) return false;
      int w = Socket_IsRxPacketMS(a.socket, TCPL_POLL_MS);
      if (w < 0) return false;
      if (w == 0) continue;
      int r = Socket_Recv(a.socket, dst + got, n - got);
      if (r <= 0) return false;
      got += r;
    }
    return true;
  };
  auto deliver = [&](const uint8_t* f, int size) {
    if (block_t* b = make_block(f, size, a, a.socket)) {
      if (block_FifoPut(a.srv->p.fifo, b) < 0) block_Release(b);
    }
  };
  while (alive() && tcpl_read_frame(recv_exact, deliver)) {
  }
  if (block_t* b = make_block(nullptr, 0, a, 0)) {
    if (block_FifoPut(a.srv->p.fifo, b) < 0) block_Release(b);
  }
  Socket_shutdown(a.socket);
  if (a.own_socket) Socket_Close(a.socket);
  std::printf("%s.%d Socket_Close, task_id(%d)\n\r", "get_msg_task", __LINE__, a.bit);
  a.srv->mask.fetch_and(~bit);
}

void* conn_entry(void* arg) {
  auto* a = static_cast<conn_arg*>(arg);
  try {
    run_connection(*a);
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
    a->srv->mask.fetch_and(~(1u << a->bit));
  }
  delete a;
  return nullptr;
}

void listen_loop(tcp_server_t* s) {
  s->listen_sock = Socket_TCPServer((int)s->p.port);
  if (s->listen_sock < 0) {
    std::fprintf(stderr, "Socket Bind fail \n\r");
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Socket Bind fail\n\r", __FUNCTION__, __LINE__);
    return;
  }
  systemlog_print(SYSTEMLOG_WARNING, "%s.%d Start TCP Rx on Port %d sock(%d)\n\r", __FUNCTION__, __LINE__,
                  (int)s->p.port, s->listen_sock);
  while (s->running.load()) {
    int w = Socket_IsRxPacketMS(s->listen_sock, 50);
    if (w < 0) {
      std::fprintf(stderr, "select %s\n", std::strerror(errno));
      break;
    }
    if (w == 0) continue;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int c = ::accept4(s->listen_sock, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    char host[32];
    Socket_Addr2Str(host, ntohl(sa.sin_addr.s_addr));
    systemlog_print(SYSTEMLOG_MH_INFO, "%s.%d Server: connect from host[%s], port(%d)\n", "tcp_rx_task", __LINE__, host,
                    ntohs(sa.sin_port));
    int bit = -1;
    uint32_t m = s->mask.load();
    for (int i = 0; i < TCPL_MAX_CONN; ++i)
      if (!(m & (1u << i))) {
        bit = i;
        break;
      }
    if (bit < 0) {
      Socket_Close(c);
      continue;
    }
    s->mask.fetch_or(1u << bit);
    auto* a = new conn_arg{s, c, bit, ntohl(sa.sin_addr.s_addr), true};
    OS_TASK t = OS_TaskCreate(TCPL_TASK_STACK, "tcpl_conn", conn_entry, 1, a);
    if (!t) {
      s->mask.fetch_and(~(1u << bit));
      Socket_Close(c);
      delete a;
      continue;
    }
    std::lock_guard<std::mutex> g(s->mu);
    // Ended connection tasks are joined here, so a long-running server
    // keeps no finished threads (and their stacks) around.
    for (auto it = s->conn_tasks.begin(); it != s->conn_tasks.end();) {
      if (!OS_IsTaskRunning(*it)) {
        OS_TaskDelete(*it);
        it = s->conn_tasks.erase(it);
      } else {
        ++it;
      }
    }
    s->conn_tasks.push_back(t);
  }
  Socket_Close(s->listen_sock);
  s->listen_sock = -1;
}

void* reader_entry(void* arg) {
  auto* s = static_cast<tcp_server_t*>(arg);
  try {
    if (s->p.socket == 0) {
      listen_loop(s);
    } else {
      s->mask.fetch_or(1u << 1);
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      ::getpeername(s->p.socket, reinterpret_cast<sockaddr*>(&sa), &len);
      conn_arg a{s, s->p.socket, 1, ntohl(sa.sin_addr.s_addr), false};
      run_connection(a);
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  return nullptr;
}

}  // namespace

uint64_t start_tcp_server(tcp_server_params_t* value) {
  if (!value || !value->fifo) return 0;
  auto* s = new tcp_server_t;
  s->p = *value;
  s->running = 1;
  s->task = OS_TaskCreate(TCPL_TASK_STACK, "tcp_rx_task", reader_entry, 1, s);
  if (!s->task) {
    delete s;
    return 0;
  }
  return (uint64_t)(uintptr_t)s;
}

int stop_tcp_server(uint64_t& handle) {
  auto* s = reinterpret_cast<tcp_server_t*>((uintptr_t)handle);
  if (!s) {
    std::printf("%s.%d *************ptr(0x%x)\n\r", __FUNCTION__, __LINE__, 0);
    return 0;
  }
  s->mask.store(0);
  s->running = 0;
  OS_TaskDelete(s->task);  // joins the reader
  std::vector<OS_TASK> tasks;
  {
    std::lock_guard<std::mutex> g(s->mu);
    tasks.swap(s->conn_tasks);
  }
  for (OS_TASK t : tasks) OS_TaskDelete(t);  // every connection task has ended
  if (s->p.socket > 0) Socket_Close(s->p.socket);
  delete s;
  handle = 0;
  return 0;
}

// ---- client ----

namespace {

std::vector<uint8_t> build(uint8_t type, uint32_t key, uint32_t seq, uint32_t count, uint32_t address,
                           uint32_t length, const void* data, int n) {
  std::vector<uint8_t> f(TCPL_REQUEST + (size_t)(n > 0 ? n : 0));
  tcpl_header_t h{};
  h.sync[0] = h.sync[1] = TCPL_SYNC;
  h.type = type;
  h.key = key;
  h.seq = seq;
  h.count = count;
  h.address = address;
  h.length = length;
  std::memcpy(f.data(), &h, sizeof h);
  f[3] = tcpl_header_crc(f.data());
  if (n > 0) std::memcpy(f.data() + TCPL_REQUEST, data, (size_t)n);
  return f;
}

// A list for `key`, emptied; the caller holds c->mu.
block_fifo_t* fresh_list(tcpclient_imp_t* c, uint32_t key) {
  auto it = c->lists.find(key);
  if (it == c->lists.end()) {
    block_fifo_t* f = block_FifoNew();
    c->lists[key] = f;
    c->list_count = (int32_t)c->lists.size();
    return f;
  }
  block_FifoEmpty(it->second);
  return it->second;
}

int send_frame(tcpclient_imp_t* c, const std::vector<uint8_t>& f) {
  std::lock_guard<std::mutex> g(c->mu);
  if (c->socket == 0) {
    int s = Socket_TCPClient(c->address.c_str(), (int)c->port);
    c->socket = s > 0 ? s : 0;
  }
  int r = c->socket ? Socket_Send(c->socket, f.data(), (int)f.size()) : -1;
  if (r != (int)f.size()) {
    // The old socket is shut down; its reader reports the end and closes it.
    if (c->socket) Socket_shutdown(c->socket);
    int s = Socket_TCPClient(c->address.c_str(), (int)c->port);
    c->socket = s > 0 ? s : 0;
    r = c->socket ? Socket_Send(c->socket, f.data(), (int)f.size()) : -1;
    std::printf("%s.%d ret(%d) socket(%d)\n\r", "tcp_trasmit", __LINE__, r, c->socket);
  }
  return r;
}

block_t* wait_reply(tcpclient_imp_t* c, uint32_t key) {
  block_fifo_t* f;
  {
    std::lock_guard<std::mutex> g(c->mu);
    f = c->lists[key];
  }
  return block_FifoGetTimeout(f, c->reply_wait_ms);
}

void* response_entry(void* arg) {
  auto* c = static_cast<tcpclient_imp_t*>(arg);
  try {
    while (c->running.load()) {
      {
        std::lock_guard<std::mutex> g(c->mu);
        if (c->socket != 0 && c->reader == 0) {
          tcp_server_params_t p{c->port, c->socket, c->fifo};
          c->reader = start_tcp_server(&p);
          c->reader_socket = c->reader ? c->socket : 0;
        }
      }
      if (!c->reader) {
        OS_MSleep(30);
        continue;
      }
      block_t* b = block_FifoGetTimeout(c->fifo, TCPL_POLL_MS);
      if (!b) continue;
      if (b->user_a == 0) {
        block_Release(b);
        std::lock_guard<std::mutex> g(c->mu);
        stop_tcp_server(c->reader);  // closes the reader's socket
        if (c->socket == c->reader_socket) c->socket = 0;
        c->reader_socket = 0;
        continue;
      }
      tcpl_header_t h{};
      if (b->i_buffer >= TCPL_HEADER) std::memcpy(&h, b->p_buffer, TCPL_HEADER);
      std::lock_guard<std::mutex> g(c->mu);
      auto it = c->lists.find(h.key);
      if (b->i_buffer >= TCPL_HEADER && it != c->lists.end()) {
        if (block_FifoPut(it->second, b) < 0) block_Release(b);
      } else {
        block_Release(b);
      }
    }
    std::lock_guard<std::mutex> g(c->mu);
    if (c->reader) stop_tcp_server(c->reader);
    if (c->socket == c->reader_socket) c->socket = 0;
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s\n\r", __FUNCTION__, __LINE__, e.what());
  }
  return nullptr;
}

}  // namespace

tcpclient_imp_t* tcpclient_open(tcpclient_init_t* value) {
  if (!value || !value->address) return nullptr;
  auto* c = new tcpclient_imp_t;
  c->address = value->address;
  c->port = value->port;
  c->fifo = block_FifoNew();
  c->running = 1;
  c->task = OS_TaskCreate(TCPL_TASK_STACK, "tcpl_response", response_entry, 1, c);
  if (!c->task) {
    block_FifoRelease(c->fifo);
    delete c;
    return nullptr;
  }
  return c;
}

int tcpclient_write(tcpclient_imp_t* c, uint32_t address, const void* data, int length, int wait) {
  if (!c || length < 0) return -2;
  std::lock_guard<std::mutex> one(c->send_mu);
  uint32_t seq;
  {
    std::lock_guard<std::mutex> g(c->mu);
    seq = (uint32_t)c->seq++;
    fresh_list(c, TCPL_KEY_WRITE);
  }
  const int64_t start = (int64_t)(OS_GetMHClock() / 1000u);
  int r = send_frame(c, build(TCPL_WRITE_REQ, TCPL_KEY_WRITE, seq, TCPL_REQ_COUNT, address, (uint32_t)length, data,
                              length));
  if (r < 0) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d trasmit_fail ret(%d) addr(%d) \n\r", __FUNCTION__, __LINE__, -2,
                    (int)address);
    return -2;
  }
  if (!wait) return r > 0 ? length : 0;
  if (block_t* b = wait_reply(c, TCPL_KEY_WRITE)) {
    block_Release(b);
    return length;
  }
  systemlog_print(SYSTEMLOG_MH_INFO, "%s.%d timeout(%d) ms ret(%d) addr(%d) \n\r", __FUNCTION__, __LINE__,
                  (int)((int64_t)(OS_GetMHClock() / 1000u) - start), r, (int)address);
  return -1;
}

int tcpclient_read(tcpclient_imp_t* c, uint32_t address, void* data, int length) {
  if (!c || length < 0) return -2;
  std::lock_guard<std::mutex> one(c->send_mu);
  uint32_t seq;
  {
    std::lock_guard<std::mutex> g(c->mu);
    seq = (uint32_t)c->seq++;
    fresh_list(c, TCPL_KEY_READ);
  }
  int r = send_frame(c, build(TCPL_READ_REQ, TCPL_KEY_READ, seq, TCPL_REQ_COUNT, address, (uint32_t)length, nullptr, 0));
  if (r < 0) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d trasmit_fail ret(%d) write(%d) \n\r", __FUNCTION__, __LINE__, r,
                    (int)address);
    return -2;
  }
  block_t* b = wait_reply(c, TCPL_KEY_READ);
  if (!b) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d read timeout  addr(%d) \n\r", __FUNCTION__, __LINE__, (int)address);
    return -1;
  }
  // The reply's data: its count less the 8 reserved bytes, never more than
  // the block holds; the rest of the caller's buffer is zeroed.
  int have = 0;
  if (b->i_buffer >= TCPL_REQUEST) {
    uint32_t count;
    std::memcpy(&count, b->p_buffer + 12, 4);
    have = (int)std::min<uint32_t>(count >= (uint32_t)TCPL_REQ_COUNT ? count - TCPL_REQ_COUNT : 0,
                                   (uint32_t)(b->i_buffer - TCPL_REQUEST));
  }
  const int n = std::min(have, length);
  if (data && length > 0) {
    std::memset(data, 0, (size_t)length);
    if (n > 0) std::memcpy(data, b->p_buffer + TCPL_REQUEST, (size_t)n);
  }
  block_Release(b);
  return r;
}

int tcpclient_replay(int socket, uint32_t seq, uint32_t key, uint32_t address, const void* data, int length) {
  if (length < 0) length = 0;
  std::vector<uint8_t> f = build(TCPL_REPLY, key, seq, (uint32_t)length + TCPL_REQ_COUNT, 0, 0, data, length);
  int r = Socket_Send(socket, f.data(), (int)f.size());
  if (r < 0) {
    systemlog_print(SYSTEMLOG_MH_INFO, "%s.%d trasmit_fail ret(%d) addr(%d) \n\r", __FUNCTION__, __LINE__, r,
                    (int)address);
  }
  return r;
}

int tcpclient_ack(int socket, uint32_t seq, uint32_t key, int status) {
  std::vector<uint8_t> f = build(TCPL_ACK, key, seq, TCPL_ACK_COUNT, 0, 0, nullptr, 0);
  f.resize(TCPL_HEADER + TCPL_ACK_COUNT);
  f[16] = (uint8_t)status;
  f[17] = (uint8_t)TCPL_KEY_WRITE;
  f[18] = f[19] = 0;
  f[3] = tcpl_header_crc(f.data());
  int r = Socket_Send(socket, f.data(), (int)f.size());
  if (r < 0) systemlog_print(SYSTEMLOG_INFO, "%s.%d trasmit_fail ret(%d) \n\r", __FUNCTION__, __LINE__, r);
  return r;
}

void tcpclient_close(tcpclient_imp_t*& c) {
  if (!c) return;
  c->running = 0;
  OS_TaskDelete(c->task);
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->socket > 0) Socket_Close(c->socket);
    for (auto& kv : c->lists) block_FifoRelease(kv.second);
  }
  block_FifoRelease(c->fifo);
  delete c;
  c = nullptr;
}
