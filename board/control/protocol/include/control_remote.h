// The control servers: binary frames on UDP 3100, JSON on UDP 3030 and binary
// frames on every serial control port. Each server is one task that serves
// one request at a time and hands it to callFunc.
//
// The ports belong on a trusted network: apart from the three guarded
// commands (power off, factory default, reboot) any peer may run any command.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "oslite.h"

struct ctl_server_t {
  int32_t port_index = 0;   // serial task: port n
  int32_t sock = 0;         // UDP tasks: the bound socket
  uint32_t peer_addr = 0;   // UDP tasks: last sender (host order)
  uint16_t peer_port = 0;
  void* serial = nullptr;   // serial task: the open port
  std::atomic<int32_t> stop{0};
  int wake_fd = -1;         // UDP tasks: written to end the wait for a datagram
  int32_t type = 0;
  OS_TASK task = 0;
  // Ready handshake: ready 1 when serving, -1 when the task could not start.
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  int ready = 0;
};

// Start a server and return once it serves; null when its socket or port
// cannot be opened (the failure is logged).
ctl_server_t* init_control_remote(int type);
ctl_server_t* init_jason_control_remote();
ctl_server_t* init_serial_control_remote(int n);
// Stop the task, wait for it and free the record; null is ignored.
void term_control_remote(ctl_server_t* h);
void term_jason_control_remote(ctl_server_t* h);
void term_serial_control_remote(ctl_server_t* h);

// Reply senders: [0xA5, id, checksum, length & 0xFF, payload] to the peer.
int send_msg(char reply_id, ctl_server_t* h, const uint8_t* payload, unsigned len);
int serial_send_msg(char reply_id, ctl_server_t* h, const uint8_t* payload, unsigned len);
int jason_send_msg(ctl_server_t* h, const char* text, uint32_t addr, uint16_t port);
