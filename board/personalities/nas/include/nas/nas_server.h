// NAS control server: TCP port 3343, up to 20 clients, one reply per request.
// A client adds, deletes, formats, renames and lists the user partitions of
// the board's SD card or USB disk and asks for the disk's size and free space.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board_storage.h"

constexpr int NAS_PORT = 3343;
constexpr int NAS_MAX_CLIENTS = 20;
// One peer address holds at most this many slots, so that one host cannot
// lock every other client out.
constexpr int NAS_MAX_CLIENTS_PER_PEER = 10;
// A session must complete a request within this time once it starts reading
// (after the pause before a new client is read), and a request once begun
// within this time. A client that has sent a whole request and then waits
// keeps its session; time without a disk, when nothing is read, never counts.
constexpr int NAS_FRAME_WAIT_MS = 10000;
constexpr uint8_t NAS_SYNC = 0xE4;
constexpr int NAS_HDR_SIZE = 6;
constexpr int NAS_NAME_FIELD = 30;
constexpr int NAS_RX_BUFFER = 4096;
constexpr int NAS_MAX_BODY = NAS_RX_BUFFER - NAS_HDR_SIZE;  // 4090

enum nas_msg_type : uint8_t {
  ADD_PARTITION = 0,
  DELETE_PARTITION = 1,
  DELETE_ALL_PARTITIONS = 2,
  FORMAT_PARTITION = 3,
  RENAME_PARTITION = 4,
  GET_PARTITION_LIST = 5,
  GET_DISK_INFO = 6,
  PARTITION_ACK = 7,
  PARTITION_LIST = 8,
  DISK_INFO = 9,
};

#pragma pack(push, 1)
struct hdr_t {
  uint8_t sync;
  uint8_t type;
  uint8_t sequence;
  uint16_t length;
  uint8_t crc;
};
struct nas_ack_t {
  hdr_t hdr;
  int32_t result;
  uint32_t type;
};
struct nas_list_t {
  hdr_t hdr;
  partition_t parts[STORAGE_MAX_USER_PARTS];
};
#pragma pack(pop)
static_assert(sizeof(hdr_t) == 6);
static_assert(sizeof(nas_ack_t) == 14);
static_assert(sizeof(nas_list_t) == 134);
static_assert(sizeof(get_info_response_t) == 18);

// The partition manager as the server calls it; the board's own table unless
// a caller (tests) gives another.
struct nas_partition_ops_t {
  int (*add)(uint64_t size_gb, const std::string& name, const std::string& disk);
  int (*remove)(const std::string& name, const std::string& disk);
  int (*remove_all)(const std::string& disk);
  int (*format)(const std::string& name, const std::string& disk);
  int (*rename)(const std::string& old_name, const std::string& new_name, const std::string& disk);
  std::vector<partition_t> (*list)();
  int (*disk_info)(get_info_response_t* response, const std::string& disk);
};
const nas_partition_ops_t* nas_board_partition_ops();

// Server handle: shared by the server task and its sessions.
struct nas_server_handle_t {
  std::atomic<int> run{1};
  int port = NAS_PORT;
  std::atomic<uint32_t> client_slots{0};
  std::atomic<uint32_t>* slots = &client_slots;
  std::atomic<int> sessions{0};  // session threads still running
  const nas_partition_ops_t* ops = nullptr;
  // Peer address of each slot while its bit is set (written by the server
  // task before it sets the bit).
  std::atomic<uint32_t> slot_peer[NAS_MAX_CLIENTS] = {};
  std::atomic<int> frame_wait_ms{NAS_FRAME_WAIT_MS};  // read at each accept
};

// One connection, owned by its session thread.
struct nas_session_t {
  int socket = -1;
  uint32_t peer = 0;  // IPv4, host order
  int slot = 0;
  std::atomic<uint32_t>* slots = nullptr;
  const nas_partition_ops_t* ops = nullptr;
  int frame_wait_ms = NAS_FRAME_WAIT_MS;
  // Whether a whole request is owed (from the start of reading, and from the
  // first byte after each whole request), and since when (monotonic ms).
  bool owed = true;
  int64_t owed_since_ms = 0;
};

class nas_server {
 public:
  // Starts the server task; ops null: the board's partition manager.
  nas_server_handle_t* init_server(const nas_partition_ops_t* ops = nullptr);
  void term_server();
  nas_server_handle_t* handle() const { return handle_.get(); }

 private:
  std::shared_ptr<nas_server_handle_t> handle_;
  struct task;
  std::shared_ptr<task> task_;
};
extern nas_server nasServer;

void start_nas_control_app();
void stop_nas_control_app();

// The disk of the user partitions: "/dev/sda" when it exists, else
// "/dev/mmcblk1" when it exists, else empty.
std::string nas_choose_disk();
// Handles one request of a session: 0 handled (or dropped), -1 the session
// ends (slot cleared, peer closed, receive error, time owed over), 2 no disk
// (nothing read). The time owed counts from `owed_since_ms`, which
// tcp_get_msg sets when the session starts reading.
int get_msg(nas_session_t* session);
// Session body: get_msg until the slot is cleared or the peer leaves; closes
// the socket and clears the slot bit.
void tcp_get_msg(nas_session_t* session);
