// The Tavin server handle: the TCP server with one control task per client.
#pragma once
#include "tavin/tavin_control.h"
#include "tavin/tavin_server.h"

namespace tavin {

struct quad_dvr_handle_t {
  server_record_t* server = nullptr;  // none without a TCP port
};

// The records list the clients' control tasks work on (set by the start-up
// before the server starts).
void quad_dvr_set_records_list(records_list_t* list);

// A new handle; with tcp_port 0 it carries no server.
quad_dvr_handle_t* quad_dvr_init(int ignored, int tcp_port);
// Raises the stop-record request, ends the server and every connection
// (each control task stops its player and streaming, and the recording when
// the personality stops), frees the handle. Null is ignored.
void quad_dvr_term(quad_dvr_handle_t* h);

// The opener of each accepted connection: starts its control task.
connect_client_t* open_client(client_open_params_t& params);
// The close operation: ends the control task, frees `c`, sets it to null.
void client_terminate(connect_client_t*& c);

}  // namespace tavin
