// The Tavin TCP server: server task, per-connection receive task and the
// send routine.
#include "tavin/tavin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "socket_layer.h"
#include "systemlog.h"
#include "tavin/tavin_msg.h"

namespace tavin {

namespace {

constexpr int kTaskStack = 4096;
// The receive task ends its connection itself (control task joined, lines
// logged): the system's minimum stack is too small for that.
constexpr int kRxTaskStack = 256 * 1024;
constexpr int kTaskPriority = 10;
constexpr int kPollMs = 100;

// Everything a receive task owns for its connection.
struct client_record_t {
  int32_t socket;
  block_fifo_t* fifo;
  int32_t port;
  uint32_t peer;  // host byte order
  int32_t slot;
  std::atomic<uint32_t>* slots;
  connect_client_t* conn;
  std::atomic<int32_t>* receive_tasks;
  int32_t frame_wait_ms;
};

// One send lock per connection: a reply, a keep-alive and a play time from
// three tasks never interleave on the socket.
std::mutex g_send_locks_mutex;
std::map<int, std::shared_ptr<std::mutex>> g_send_locks;

std::shared_ptr<std::mutex> send_lock_for(int socket) {
  std::lock_guard<std::mutex> g(g_send_locks_mutex);
  auto& lock = g_send_locks[socket];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

// Forgets the socket's lock once no send holds it.
void drop_send_lock(int socket) {
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard<std::mutex> g(g_send_locks_mutex);
    auto it = g_send_locks.find(socket);
    if (it == g_send_locks.end()) return;
    lock = it->second;
    g_send_locks.erase(it);
  }
  std::lock_guard<std::mutex> wait_for_sender(*lock);
}

uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

bool is_poll_request(int type) {
  return type == QUAD_CMD_STATUS || type == ACTIVE_CAMERAS_REQUEST || type == STATUS_FREE_MEMORY_REQUEST;
}

bool is_periodic_reply(int type) {
  return type == STATUS_RESPONSE || type == PLAY_TIME || type == KEEP_ALIVE || type == ACTIVE_CAMERAS_RESPONSE ||
         type == STATUS_FREE_MEMORY_RESPONSE;
}

void queue_end_notice(client_record_t* c) {
  block_t* b = block_Alloc(0);
  if (!b) return;
  msg_block_set(b, 0, c->port, c->peer, tavin_clock_ms());
  block_FifoPut(c->fifo, b);
}

void receive_loop(client_record_t* c) {
  const uint32_t bit = 1u << c->slot;
  auto slot_set = [&] { return (c->slots->load() & bit) != 0; };
  using clock = std::chrono::steady_clock;
  const auto frame_wait = std::chrono::milliseconds(c->frame_wait_ms);
  // A message is owed from the accept on, and again from the first byte after
  // each whole message; none is owed while a client that has talked listens.
  bool owed = true;
  auto owed_since = clock::now();
  msg_assembler rx;
  while (slot_set()) {
    int r = Socket_IsRxPacketMS(c->socket, kPollMs);
    if (!slot_set()) break;
    if (r < 0) {
      queue_end_notice(c);
      break;
    }
    // Checked whether bytes came or not: a trickle that never makes a
    // message is cut as a silence is.
    if (owed && clock::now() - owed_since >= frame_wait) {
      char text[20];
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d no whole message from(%s) socket(%d) in %d ms, closed \n\r",
                      __FUNCTION__, __LINE__, Socket_Addr2Str(text, c->peer), c->socket, c->frame_wait_ms);
      queue_end_notice(c);
      break;
    }
    if (r == 0) continue;  // keep the partial message, wait again
    int n = Socket_Recv(c->socket, rx.dst(), rx.want());
    if (n <= 0) {
      queue_end_notice(c);
      break;
    }
    if (!owed) {
      owed = true;
      owed_since = clock::now();
    }
    bool failed = false;
    block_t* blk = rx.advance(n, &failed);
    if (failed) {
      queue_end_notice(c);
      break;
    }
    if (!blk) continue;
    // A whole message.
    owed = false;
    msg_block_set(blk, c->socket, c->port, c->peer, tavin_clock_ms());
    hdrmsg_t h;
    std::memcpy(&h, blk->p_buffer, sizeof h);
    if (!is_poll_request(h.msg_type))
      systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG,
                      "--> rx Msg Header: sync(0x%x),msg_type(%d),msg_size(%d),session_id(%d),time_stamp_sec(%d),"
                      "time_stamp_ms(%d),send_ack(%d) \n",
                      h.sync, h.msg_type, (int)h.msg_size, (int)h.session_id, (int)h.time_stamp_sec,
                      (int)h.time_stamp_ms, (int)h.send_ack);
    block_FifoPut(c->fifo, blk);
  }
}

void* tcp_get_msg_task(void* arg) {
  auto* c = static_cast<client_record_t*>(arg);
  try {
    receive_loop(c);
  } catch (...) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d receive task failed \n\r", __FUNCTION__, __LINE__);
  }
  // The close operation returns once the control task has ended; only then
  // are the socket and the FIFO given up.
  if (c->conn && c->conn->client_terminate) c->conn->client_terminate(c->conn);
  char text[20];
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, " Terminate from(%s) socket(%d) \n", Socket_Addr2Str(text, c->peer),
                  c->socket);
  drop_send_lock(c->socket);
  Socket_shutdown(c->socket);
  Socket_Close(c->socket);
  c->socket = 0;
  block_FifoRelease(c->fifo);
  c->slots->fetch_and(~(1u << c->slot));
  std::atomic<int32_t>* live = c->receive_tasks;
  delete c;
  live->fetch_sub(1);
  return nullptr;
}

int lowest_free_slot(uint32_t mask) {
  for (int i = 0; i < kMaxClients; ++i)
    if (!(mask & (1u << i))) return i;
  return -1;
}

int slots_of_peer(const server_record_t* srv, uint32_t mask, uint32_t peer) {
  int n = 0;
  for (int i = 0; i < kMaxClients; ++i)
    if ((mask & (1u << i)) && srv->slot_peer[i].load() == peer) ++n;
  return n;
}

void accept_client(server_record_t* srv, int listen_sock) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int s = ::accept4(listen_sock, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (s < 0) return;
  uint32_t peer = ntohl(sa.sin_addr.s_addr);
  int peer_port = ntohs(sa.sin_port);
  char text[20];
  Socket_Addr2Str(text, peer);
  std::fprintf(stderr, "Server: port(%d) connect from host[%s], port(%d) socket(%d) \n", srv->port, text, peer_port,
               s);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "Server:port(%d) connect from host[%s], port(%d) socket(%d) \n",
                  srv->port, text, peer_port, s);
  const uint32_t mask = srv->slots->load();
  int slot = lowest_free_slot(mask);
  if (slot < 0) {
    // Every slot is taken: the connection is closed at once, not left hanging.
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: all %d clients connected, socket(%d) closed \n\r",
                    __FUNCTION__, __LINE__, kMaxClients, s);
    Socket_Close(s);
    return;
  }
  if (slots_of_peer(srv, mask, peer) >= kMaxClientsPerPeer) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: host[%s] already has %d clients, socket(%d) closed \n\r",
                    __FUNCTION__, __LINE__, text, kMaxClientsPerPeer, s);
    Socket_Close(s);
    return;
  }
  block_fifo_t* fifo = block_FifoNew();
  client_open_params_t params{fifo, s, peer};
  connect_client_t* conn = srv->opener ? srv->opener(params) : nullptr;
  if (!conn) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: cannot open client socket(%d) \n\r", __FUNCTION__,
                    __LINE__, s);
    block_FifoRelease(fifo);
    Socket_Close(s);
    return;
  }
  auto* c = new client_record_t{s,    fifo, srv->port,           peer, slot, srv->slots,
                                conn, &srv->receive_tasks, srv->frame_wait_ms.load()};
  srv->slot_peer[slot].store(peer);
  srv->slots->fetch_or(1u << slot);
  srv->receive_tasks.fetch_add(1);
  if (!OS_TaskCreate2(kRxTaskStack, "Tcp_get_msg", tcp_get_msg_task, kTaskPriority, c)) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: no receive task for socket(%d) \n\r", __FUNCTION__,
                    __LINE__, s);
    srv->slots->fetch_and(~(1u << slot));
    srv->receive_tasks.fetch_sub(1);
    if (conn->client_terminate) conn->client_terminate(conn);
    block_FifoRelease(fifo);
    Socket_Close(s);
    delete c;
  }
}

void server_loop(server_record_t* srv) {
  int s = Socket_TCPServer(srv->port);
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "Server: Start TCP Rx on Port %d sock(%d) \n", srv->port, s);
  if (s <= 0) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Socket Bind fail \n\r", __FUNCTION__, __LINE__);
    return;
  }
  while (srv->run.load()) {
    int r = Socket_IsRxPacketMS(s, kPollMs);
    if (r < 0) {
      std::fprintf(stderr, "select: %s\n", std::strerror(errno));
      break;
    }
    if (r == 0) continue;
    accept_client(srv, s);
  }
  srv->slots->store(0);  // every receive task ends at its next check
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Socket(%d) Close \n", __FUNCTION__, __LINE__, s);
  Socket_shutdown(s);
  Socket_Close(s);
}

void* tcp_rx_task(void* arg) {
  auto* srv = static_cast<server_record_t*>(arg);
  try {
    server_loop(srv);
  } catch (...) {
    srv->slots->store(0);
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d server task failed \n\r", __FUNCTION__, __LINE__);
  }
  // The connections end with the server: wait for their receive tasks, each
  // of which closes its connection first.
  while (srv->receive_tasks.load() > 0) OS_MSleep(10);
  return nullptr;
}

}  // namespace

msg_assembler::~msg_assembler() { block_Release(blk_); }

uint8_t* msg_assembler::dst() { return state_ == state_t::body ? blk_->p_buffer + pos_ : hdr_ + pos_; }

block_t* msg_assembler::advance(int n, bool* failed) {
  if (failed) *failed = false;
  if (n <= 0 || n > want_) return nullptr;
  pos_ += n;
  want_ -= n;
  if (want_ > 0) return nullptr;
  if (state_ == state_t::hunt) {
    if (hdr_[0] == kMsgSync) {
      state_ = state_t::header;
      want_ = kHeaderSize - 1;
    } else {
      pos_ = 0;
      want_ = 1;
    }
    return nullptr;
  }
  if (state_ == state_t::header) {
    uint32_t size = le32(hdr_ + offsetof(hdrmsg_t, msg_size));
    // A size below the header's own is as wrong as one above the limit.
    if (size > (uint32_t)kMaxMsgSize || size < (uint32_t)kHeaderSize) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "Error: Message size (%d) incorrect !! \n", (int)size);
      reset();
      return nullptr;
    }
    blk_ = block_Alloc((int)size);
    if (!blk_) {
      if (failed) *failed = true;
      reset();
      return nullptr;
    }
    std::memcpy(blk_->p_buffer, hdr_, kHeaderSize);
    state_ = state_t::body;
    pos_ = kHeaderSize;
    want_ = (int)size - kHeaderSize;
    if (want_ > 0) return nullptr;
  }
  block_t* whole = blk_;
  blk_ = nullptr;
  reset();
  return whole;
}

void msg_assembler::reset() {
  std::memset(hdr_, 0, sizeof hdr_);
  state_ = state_t::hunt;
  pos_ = 0;
  want_ = 1;
}

void msg_block_set(block_t* b, int32_t socket, int32_t port, uint32_t peer, uint32_t arrival_ms) {
  b->user_a = socket;
  b->user_b = port;
  b->user_c = (int32_t)peer;
  b->user_d = (int32_t)arrival_ms;
}

const char* tavin_addr_text(char* buf, uint32_t addr) {
  std::snprintf(buf, 16, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
  return buf;
}

server_record_t* tcp_server_start(int port, client_opener_fn opener) {
  auto* srv = new server_record_t;
  srv->port = port;
  srv->opener = opener;
  srv->task = OS_TaskCreate(kTaskStack, "Tcp_Rx_Task", tcp_rx_task, kTaskPriority, srv);
  if (!srv->task) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: cannot start Tcp_Rx_Task \n\r", __FUNCTION__, __LINE__);
    delete srv;
    return nullptr;
  }
  return srv;
}

void tcp_server_stop(server_record_t* server) {
  if (!server) return;
  server->run.store(0);
  OS_TaskDelete(server->task);
  delete server;
}

int tcp_server_transmit(int socket, const uint8_t* msg, int len) {
  if (socket <= 0 || !msg || len <= 0) return -1;
  std::shared_ptr<std::mutex> lock = send_lock_for(socket);
  std::lock_guard<std::mutex> g(*lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
  int sent = 0;
  int sends = 0;
  bool timed_out = false;
  while (sent < len) {
    ssize_t r = ::send(socket, msg + sent, (size_t)(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += (int)r;
      ++sends;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd p{socket, POLLOUT, 0};
      ::poll(&p, 1, (int)left.count());
      continue;
    }
    break;
  }
  if (sent == 0) return -1;
  if (timed_out) {
    // Part of the message went out and the client stopped reading: the
    // stream is torn, so the connection ends (its receive task sees it).
    ::shutdown(socket, SHUT_RDWR);
    return -1;
  }
  if (len < kHeaderSize) return sent;
  hdrmsg_t h;
  std::memcpy(&h, msg, sizeof h);
  char src[20], dst[20];
  if (sent == len && sends == 1) {
    if (!is_periodic_reply(h.msg_type))
      systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG,
                      "<-- tx Msg Header: sync(0x%x),src(%s),dst(%s),msg_type(%d),msg_size(%d),session_id(%d),"
                      "time_stamp_sec(%d),time_stamp_ms(%d),send_ack(%d) \n",
                      h.sync, tavin_addr_text(src, h.src), tavin_addr_text(dst, h.dst), h.msg_type, (int)h.msg_size,
                      (int)h.session_id, (int)h.time_stamp_sec, (int)h.time_stamp_ms, (int)h.send_ack);
  } else {
    systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG,
                    "<-- tx2 Msg Header: sync(0x%x),src(%s),dst(%s),msg_type(%d),msg_size(%d),session_id(%d),"
                    "time_stamp_sec(%d),time_stamp_ms(%d),send_ack(%d) \n",
                    h.sync, tavin_addr_text(src, h.src), tavin_addr_text(dst, h.dst), h.msg_type, (int)h.msg_size,
                    (int)h.session_id, (int)h.time_stamp_sec, (int)h.time_stamp_ms, (int)h.send_ack);
  }
  return sent;
}

}  // namespace tavin
