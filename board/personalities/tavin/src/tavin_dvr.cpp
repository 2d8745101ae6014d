// The Tavin server handle and the per-connection opener.
#include "tavin/tavin_dvr.h"

#include <atomic>

#include "systemlog.h"

namespace tavin {

namespace {
std::atomic<records_list_t*> g_records_list{nullptr};
}

void quad_dvr_set_records_list(records_list_t* list) { g_records_list.store(list); }

quad_dvr_handle_t* quad_dvr_init(int, int tcp_port) {
  auto* h = new quad_dvr_handle_t;
  if (tcp_port != 0) h->server = tcp_server_start(tcp_port, open_client);
  return h;
}

void quad_dvr_term(quad_dvr_handle_t* h) {
  if (!h) return;
  global_stop_record();
  tcp_server_stop(h->server);  // returns once every connection has ended
  delete h;
}

connect_client_t* open_client(client_open_params_t& p) {
  control_params_t params{p.fifo, 0, p.socket, p.peer_addr, g_records_list.load()};
  control_task_handle_t* control = start_cmd_control(&params);
  if (!control) return nullptr;
  return new connect_client_t{client_terminate, control};
}

void client_terminate(connect_client_t*& c) {
  if (!c) return;
  stop_cmd_control(c->control);
  delete c;
  c = nullptr;
}

}  // namespace tavin
