// The control and keep-alive tasks of each Tavin client.
#include "tavin/tavin_control.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os_thread.h"
#include "oslite.h"
#include "systemlog.h"
#include "tavin/tavin_cmd.h"
#include "tavin/tavin_operations.h"
#include "tavin/tavin_server.h"

namespace tavin {

namespace {

std::atomic<int32_t> g_stop_record{0};
std::atomic<int32_t> g_stopping{0};

std::mutex g_Control_list_Mutex;
std::vector<control_task_handle_t*> g_UserControl_list;

struct keep_alive_t {
  std::atomic<int32_t> run{1};
  int32_t socket;
  uint32_t client;
};

block_t* internal_message(int msg_type) {
  block_t* b = block_Alloc(kHeaderSize);
  if (!b) return nullptr;
  hdrmsg_t h;
  std::memset(&h, 0, sizeof h);
  h.msg_type = msg_type;
  std::memcpy(b->p_buffer, &h, sizeof h);
  msg_block_set(b, 0, 0, 0, tavin_clock_ms());
  return b;
}

void run_internal(control_task_handle_t* h, int msg_type) {
  block_t* b = internal_message(msg_type);
  if (!b) return;
  handle_cmd(h, b);
  block_Release(b);
}

int send_out_of_quota(const keep_alive_t* ka, uint64_t free_mb, uint8_t code) {
  out_of_quota_t m;
  std::memset(&m, 0, sizeof m);
  set_msg_hdr(&m.hdr, OUT_OF_QUOTA, kOutOfQuotaSize, 0, 0, ka->client, 0, 0);
  m.free_mb = (int64_t)free_mb;
  m.quota_code = code;
  int r = tcp_server_transmit(ka->socket, reinterpret_cast<const uint8_t*>(&m), kOutOfQuotaSize);
  if (r < 0)
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d: 'Out of quota' msg not sent, no connection.\n", __FUNCTION__,
                    __LINE__);
  return r;
}

void keep_alive_loop(keep_alive_t* ka) {
  const tavin_ops_t& ops = tavin_ops();
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d: Start task \n\r", "keep_alive_task", __LINE__);
  hdrmsg_t alive;
  set_msg_hdr(&alive, KEEP_ALIVE, kHeaderSize, 0, 0, ka->client, 0, 0);
  uint32_t since = tavin_clock_ms();  // last alarm turn
  int latch = 0;
  uint8_t last_code = 0;
  while (ka->run.load()) {
    if (tcp_server_transmit(ka->socket, reinterpret_cast<const uint8_t*>(&alive), kHeaderSize) < 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d: 'Keep Alive' msg not sent, no connection.\n",
                      "keep_alive_task", __LINE__);
      break;
    }
    OS_MSleep(kKeepAlivePeriodMs);
    if (!ka->run.load()) break;
    // One reading of the clock per turn: the period runs from the turn that
    // decided, not from whenever the alarm's send came back.
    const uint32_t now = tavin_clock_ms();
    const bool due = now - since >= kAlarmRepeatMs;
    const bool present = ops.medium_in_use(nullptr);
    const uint64_t free_mb = present ? ops.get_sizeof_free_memory() : 0;
    int sent = 0;
    auto alarm = [&](uint64_t mb, uint8_t code) {
      sent = send_out_of_quota(ka, mb, code);
      last_code = code;
      since = now;
    };
    if (present && free_mb > kLowSpaceMb) {
      latch = 0;
      last_code = 0;
      if (due) {
        if (free_mb <= kQuotaReportMb) alarm(free_mb, 1);
        since = now;
      }
    } else if (!latch) {
      if (present)
        systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d: record exced 200M Stop it\n", "keep_alive_task", __LINE__);
      else
        systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d: ERROR Disk not exist, stop record\n", "keep_alive_task",
                        __LINE__);
      global_stop_record();
      latch = 1;
      if (present)
        alarm(free_mb, 2);
      else
        alarm(0, tavin_generation() == generation_t::second ? 3 : 1);
    } else if (due) {
      alarm(free_mb, (last_code == 2 || last_code == 3) ? last_code : 1);
    }
    check_player_state();
    if (sent < 0) break;
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d: exit task \n\r", "keep_alive_task", __LINE__);
}

void control_loop(control_task_handle_t* h) {
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d: Start task \n\r", "cmd_control_task", __LINE__);
  keep_alive_t ka;
  ka.socket = h->socket;
  ka.client = h->client;
  std::thread keep_alive = OS_StartThread("keep_alive", [&ka] {
    try {
      keep_alive_loop(&ka);
    } catch (...) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d keep-alive task failed \n\r", "keep_alive_task", __LINE__);
    }
  });
  while (h->run.load()) {
    block_t* b = block_FifoGetTimeout(h->fifo, kControlWaitMs);
    if (b) {
      if (b->i_buffer > 0) handle_cmd(h, b);  // an end notice has no payload
      block_Release(b);
      continue;
    }
    if (g_stop_record.exchange(0)) run_internal(h, QUAD_CMD_STOP_RECORD);
  }
  ka.run.store(0);
  keep_alive.join();
  if (g_stopping.load()) run_internal(h, QUAD_CMD_STOP_RECORD);
  run_internal(h, QUAD_CMD_STOP_PLAY);
  run_internal(h, CMD_STOP_STREAM);
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d: End task \n\r", "cmd_control_task", __LINE__);
}

}  // namespace

system_status_t fresh_status(int records) {
  system_status_t st;
  std::memset(&st, 0, sizeof st);
  st.DVRStatus = 1;
  for (auto& e : st.channels) e.ChannelId = kFreeChannel;
  st.code0_pos = st.audio_pos = st.data_pos = kFreeChannel;
  st.NumberOfRecords = records;
  return st;
}

control_task_handle_t* start_cmd_control(control_params_t* p) {
  if (!p) return nullptr;
  auto* h = new (std::nothrow) control_task_handle_t;
  if (!h) return nullptr;
  h->fifo = p->fifo;
  h->socket = p->socket;
  h->client = p->client;
  h->list = p->list;
  h->status = fresh_status(tavin_ops().records_count(p->list));
  {
    std::lock_guard<std::mutex> g(g_Control_list_Mutex);
    g_UserControl_list.push_back(h);
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d \n\r", "add_to_control_list", __LINE__);
  h->task = OS_StartThread("control_task", [h] {
    try {
      control_loop(h);
    } catch (...) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d control task failed \n\r", "cmd_control_task", __LINE__);
    }
  });
  return h;
}

void stop_cmd_control(control_task_handle_t* h) {
  if (!h) return;
  h->run.store(0);
  if (h->task.joinable()) h->task.join();
  {
    std::lock_guard<std::mutex> g(g_Control_list_Mutex);
    g_UserControl_list.erase(std::remove(g_UserControl_list.begin(), g_UserControl_list.end(), h),
                             g_UserControl_list.end());
  }
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d \n\r", "remove_from_control_list", __LINE__);
  tavin_forget_status(&h->status);  // an export still running writes it no more
  delete h;
}

int global_stop_record() {
  g_stop_record.store(1);
  std::fprintf(stderr, "%s.%d **************\n\r", "global_stop_record", __LINE__);
  return 0;
}

void tavin_set_stopping() { g_stopping.store(1); }
bool tavin_stopping() { return g_stopping.load() != 0; }
void tavin_reset_stopping() {
  g_stopping.store(0);
  g_stop_record.store(0);
}

void post_internal(block_fifo_t* fifo, int msg_type) {
  if (block_t* b = internal_message(msg_type)) block_FifoPut(fifo, b);
}

void check_player_state() {
  int stopped = 0;
  {
    std::lock_guard<std::mutex> g(g_Control_list_Mutex);
    for (control_task_handle_t* h : g_UserControl_list) {
      std::lock_guard<std::mutex> p(h->player_mu);
      if (!h->player || !tavin_ops().take_ended(h->player)) continue;
      // The client's own control task stops it, in turn with its requests.
      post_internal(h->fifo, QUAD_CMD_STOP_PLAY);
      ++stopped;
    }
  }
  if (stopped)
    systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d player stopped independently \n\r", __FUNCTION__, __LINE__);
}

int control_task_count() {
  std::lock_guard<std::mutex> g(g_Control_list_Mutex);
  return (int)g_UserControl_list.size();
}

}  // namespace tavin
