// NAS control server: the server task on TCP 3343, one detached session
// thread per client, one request and one reply at a time.
#include "nas/nas_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "aux_utils.h"
#include "oslite.h"
#include "os_thread.h"
#include "socket_layer.h"
#include "systemlog.h"
#include "unit_paths.h"

nas_server nasServer;

namespace {

constexpr int kPollMs = 100;
constexpr int kFirstReadWaitMs = 2000;  // a new client is read after this pause

const nas_partition_ops_t kBoardOps = {
    add_partition, delete_partiton, delete_all_partiton, format_partiton, rename_partiton, get_part_list, get_disk_info,
};

bool slot_set(const nas_session_t* s) { return s->slots && (s->slots->load() & (1u << s->slot)) != 0; }

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads exactly n bytes, waiting 100 ms at a time: 0 done, -1 when the slot
// was cleared, the peer closed the connection, a receive failed or a request
// owed by the client did not come whole in time.
int recv_all(nas_session_t* s, uint8_t* buf, int n) {
  int got = 0;
  while (got < n) {
    if (!slot_set(s)) return -1;
    const int r = Socket_IsRxPacketMS(s->socket, kPollMs);
    if (r < 0) return -1;
    // Checked whether bytes came or not: a trickle that never makes a request
    // is cut as a silence is.
    if (s->owed && now_ms() - s->owed_since_ms >= s->frame_wait_ms) {
      std::fprintf(stderr, "%s.%d no whole request in %d ms, client closed\n\r", __FUNCTION__, __LINE__,
                   s->frame_wait_ms);
      return -1;
    }
    if (r == 0) continue;
    const ssize_t k = ::recv(s->socket, buf + got, static_cast<size_t>(n - got), 0);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return -1;
    if (!s->owed) {
      s->owed = true;
      s->owed_since_ms = now_ms();
    }
    got += static_cast<int>(k);
  }
  return 0;
}

int send_all(int sock, const void* data, int n) {
  const auto* p = static_cast<const uint8_t*>(data);
  int sent = 0;
  while (sent < n) {
    const int k = Socket_Send(sock, p + sent, n - sent);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return sent > 0 ? sent : k;
    sent += k;
  }
  return sent;
}

void fill_hdr(hdr_t& h, uint8_t type, uint8_t sequence, uint16_t length) {
  h.sync = NAS_SYNC;
  h.type = type;
  h.sequence = sequence;
  h.length = length;
  h.crc = 0;
}

// A name ends inside its 30-byte field and is one the partition manager
// accepts for a path or a command.
bool take_name(const uint8_t* field, std::string& out) {
  const void* end = std::memchr(field, 0, NAS_NAME_FIELD);
  if (!end) return false;
  out.assign(reinterpret_cast<const char*>(field));
  return storage_valid_part_name(out);
}

// No disk: the session does not read; it paces itself and notices the peer
// leaving even while an unread request waits in the socket.
int idle_without_disk(nas_session_t* s) {
  pollfd p{s->socket, POLLIN | POLLRDHUP, 0};
  const int r = ::poll(&p, 1, kPollMs);
  if (r < 0 && errno != EINTR) return -1;
  if (r > 0) {
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return -1;
    OS_MSleep(kPollMs);
  }
  // Nothing is read meanwhile: a request owed is owed from when a disk is back.
  s->owed_since_ms = now_ms();
  return 2;
}

}  // namespace

const nas_partition_ops_t* nas_board_partition_ops() { return &kBoardOps; }

std::string nas_choose_disk() {
  if (is_path_exist(unit_path("/dev/sda"))) return "/dev/sda";
  if (is_path_exist(unit_path("/dev/mmcblk1"))) return "/dev/mmcblk1";
  return {};
}

int get_msg(nas_session_t* s) {
  const std::string disk = nas_choose_disk();
  if (disk.empty()) return idle_without_disk(s);
  const nas_partition_ops_t* ops = s->ops ? s->ops : &kBoardOps;

  uint8_t buf[NAS_RX_BUFFER] = {};
  if (recv_all(s, buf, NAS_HDR_SIZE) != 0) return -1;
  hdr_t h;
  std::memcpy(&h, buf, sizeof h);
  if (h.length > NAS_MAX_BODY) {
    // Larger than any request: read it away, no reply.
    std::fprintf(stderr, "%s.%d length(%d) too large, dropped\n\r", __FUNCTION__, __LINE__, h.length);
    int left = h.length;
    while (left > 0) {
      const int part = left > NAS_MAX_BODY ? NAS_MAX_BODY : left;
      if (recv_all(s, buf + NAS_HDR_SIZE, part) != 0) return -1;
      left -= part;
    }
    return 0;
  }
  if (h.length && recv_all(s, buf + NAS_HDR_SIZE, h.length) != 0) return -1;

  const uint8_t got_crc = buf[5];
  buf[5] = 0;
  const uint8_t my_crc = crc8(buf, static_cast<size_t>(NAS_HDR_SIZE + h.length), 0);
  std::fprintf(stderr, "%s.%d command crc8: %d, my crc8: %d\n\r", __FUNCTION__, __LINE__, got_crc, my_crc);
  if (got_crc != my_crc) {
    std::printf("%s.%d crc8 not ok \n", __FUNCTION__, __LINE__);
    return 0;
  }
  s->owed = false;  // a whole request: the client may wait as long as it likes now

  int result = 0;
  std::string name, new_name;
  switch (h.type) {
    case ADD_PARTITION: {
      int16_t size = 0;
      std::memcpy(&size, buf + 36, sizeof size);
      const bool ok = take_name(buf + 6, name);
      std::fprintf(stderr, "%s.%d size(%d) ,name(%s)\n\r", __FUNCTION__, __LINE__, size, ok ? name.c_str() : "?");
      result = ok ? ops->add(static_cast<uint64_t>(static_cast<int64_t>(size)), name, disk) : PART_ERR_FILE;
      break;
    }
    case DELETE_PARTITION: {
      const bool ok = take_name(buf + 6, name);
      std::fprintf(stderr, "%s.%d name(%s)\n\r", __FUNCTION__, __LINE__, ok ? name.c_str() : "?");
      result = ok ? ops->remove(name, disk) : PART_ERR_FILE;
      break;
    }
    case DELETE_ALL_PARTITIONS:
      result = ops->remove_all(disk);
      break;
    case FORMAT_PARTITION: {
      const bool ok = take_name(buf + 6, name);
      result = ok ? ops->format(name, disk) : PART_ERR_FILE;
      std::printf("%s.%d format partition named: %s\n\r", __FUNCTION__, __LINE__, ok ? name.c_str() : "?");
      std::printf("%s.%d format partition ret: %d //////////\n\r", __FUNCTION__, __LINE__, result);
      break;
    }
    case RENAME_PARTITION: {
      const bool ok = take_name(buf + 6, name) && take_name(buf + 36, new_name);
      std::fprintf(stderr, "%s.%d old name(%s) ,new name(%s)\n\r", __FUNCTION__, __LINE__, ok ? name.c_str() : "?",
                   ok ? new_name.c_str() : "?");
      result = ok ? ops->rename(name, new_name, disk) : PART_ERR_FILE;
      break;
    }
    case GET_PARTITION_LIST: {
      std::printf("%s.%d GET_PARTITION_LIST\n\r", __FUNCTION__, __LINE__);
      nas_list_t reply{};
      fill_hdr(reply.hdr, PARTITION_LIST, h.sequence, sizeof reply - NAS_HDR_SIZE);
      const std::vector<partition_t> parts = ops->list();
      for (size_t i = 0; i < parts.size() && i < STORAGE_MAX_USER_PARTS; ++i) reply.parts[i] = parts[i];
      reply.hdr.crc = crc8(&reply, sizeof reply, 0);
      const int r = send_all(s->socket, &reply, sizeof reply);
      std::printf("%s.%d send partitions list, ret(%d) bytes\n\r", __FUNCTION__, __LINE__, r);
      return 0;
    }
    case GET_DISK_INFO: {
      get_info_response_t reply{};
      hdr_t rh;
      fill_hdr(rh, DISK_INFO, h.sequence, sizeof reply - NAS_HDR_SIZE);
      std::memcpy(reply.header, &rh, sizeof rh);
      const int r0 = ops->disk_info(&reply, disk);
      std::printf("%s.%d send disk information start, ret(%d)\n\r", __FUNCTION__, __LINE__, r0);
      reply.header[5] = crc8(&reply, sizeof reply, 0);
      const int r = send_all(s->socket, &reply, sizeof reply);
      std::printf("%s.%d send ack disk information, ret(%d)\n\n\r", __FUNCTION__, __LINE__, r);
      return 0;
    }
    default:
      result = 0;
      break;
  }
  std::printf("%s.%d cmd_type(opcode) %d\n\r", __FUNCTION__, __LINE__, h.type);
  nas_ack_t ack{};
  fill_hdr(ack.hdr, PARTITION_ACK, h.sequence, sizeof ack - NAS_HDR_SIZE);
  ack.result = result;
  ack.type = h.type;
  ack.hdr.crc = crc8(&ack, sizeof ack, 0);
  const int r = send_all(s->socket, &ack, sizeof ack);
  std::printf("%s.%d send ack, ret(%d), crc8(%d)\n\r", __FUNCTION__, __LINE__, r, ack.hdr.crc);
  return 0;
}

void tcp_get_msg(nas_session_t* s) {
  std::printf("%s.%d tcp_get_msg task start\n", __FUNCTION__, __LINE__);
  s->owed = true;
  s->owed_since_ms = now_ms();
  while (slot_set(s) && get_msg(s) != -1) {
  }
  if (s->socket >= 0) {
    std::fprintf(stderr, "%s.%d client close\n\r", __FUNCTION__, __LINE__);
    ::shutdown(s->socket, SHUT_RDWR);
    ::close(s->socket);
  }
  s->socket = -1;
  if (s->slots) s->slots->fetch_and(~(1u << s->slot));
}

struct nas_server::task {
  std::thread thread;
};

namespace {

void run_session(std::shared_ptr<nas_server_handle_t> h, nas_session_t* s) {
  try {
    // A new client is read after a pause; the accept loop goes on meanwhile.
    for (int waited = 0; waited < kFirstReadWaitMs && slot_set(s); waited += kPollMs) OS_MSleep(kPollMs);
    tcp_get_msg(s);
  } catch (...) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d session ended by an exception\n\r", __FUNCTION__, __LINE__);
    if (s->socket >= 0) ::close(s->socket);
    if (s->slots) s->slots->fetch_and(~(1u << s->slot));
  }
  delete s;
  h->sessions.fetch_sub(1);
}

void tcpServerCtrl(std::shared_ptr<nas_server_handle_t> h) {
  std::fprintf(stderr, "%s.%d tcpServerCtrl task start\n\r", __FUNCTION__, __LINE__);
  const int ls = Socket_TCPServer(h->port);
  if (ls < 0) {
    std::fprintf(stderr, "%s.%d Socket Bind fail \n\r", __FUNCTION__, __LINE__);
    return;
  }
  std::fprintf(stderr, "%s.%d Socket success \n\r", __FUNCTION__, __LINE__);
  while (h->run.load()) {
    const int r = Socket_IsRxPacketMS(ls, kPollMs);
    if (r < 0) break;
    if (r == 0) continue;
    const int c = Socket_Accept(ls);
    if (c < 0) continue;
    int slot = -1;
    const uint32_t used = h->slots->load();
    for (int i = 0; i < NAS_MAX_CLIENTS; ++i)
      if (!(used & (1u << i))) {
        slot = i;
        break;
      }
    if (slot < 0) {
      std::fprintf(stderr, "%s.%d no free client slot, connection closed\n\r", __FUNCTION__, __LINE__);
      ::close(c);
      continue;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getpeername(c, reinterpret_cast<sockaddr*>(&sa), &len);
    const uint32_t peer = ntohl(sa.sin_addr.s_addr);
    int of_peer = 0;
    for (int i = 0; i < NAS_MAX_CLIENTS; ++i)
      if ((used & (1u << i)) && h->slot_peer[i].load() == peer) ++of_peer;
    if (of_peer >= NAS_MAX_CLIENTS_PER_PEER) {
      std::fprintf(stderr, "%s.%d peer already has %d clients, connection closed\n\r", __FUNCTION__, __LINE__,
                   of_peer);
      ::close(c);
      continue;
    }
    auto* s = new nas_session_t{c, peer, slot, h->slots, h->ops};
    s->frame_wait_ms = h->frame_wait_ms.load();
    h->slot_peer[slot].store(peer);
    h->slots->fetch_or(1u << slot);
    h->sessions.fetch_add(1);
    OS_StartThread("nas_session", run_session, h, s).detach();
  }
  h->slots->store(0);
  ::shutdown(ls, SHUT_RDWR);
  ::close(ls);
  std::fprintf(stderr, "%s.%d Socket(%d) Close \n", __FUNCTION__, __LINE__, ls);
}

}  // namespace

nas_server_handle_t* nas_server::init_server(const nas_partition_ops_t* ops) {
  if (handle_) return handle_.get();
  std::fprintf(stderr, "%s.%d nas app start\n\r", __FUNCTION__, __LINE__);
  handle_ = std::make_shared<nas_server_handle_t>();
  handle_->ops = ops ? ops : &kBoardOps;
  task_ = std::make_shared<task>();
  task_->thread = OS_StartThread("nas_server", [h = handle_] {
    try {
      tcpServerCtrl(h);
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d server task ended by an exception\n\r", "tcpServerCtrl", __LINE__);
    }
  });
  return handle_.get();
}

void nas_server::term_server() {
  if (!handle_) return;
  std::fprintf(stderr, "%s.%d nas app stop\n\r", __FUNCTION__, __LINE__);
  handle_->run.store(0);
  if (task_ && task_->thread.joinable()) task_->thread.join();
  task_.reset();
  handle_->slots->store(0);
  // Sessions end within one wait once their slot is clear (or after the
  // partition operation they are running).
  while (handle_->sessions.load() > 0) OS_MSleep(10);
  handle_.reset();
}

void start_nas_control_app() { nasServer.init_server(); }
void stop_nas_control_app() { nasServer.term_server(); }
