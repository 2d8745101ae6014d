// handle_cmd: one Tavin request on its client's control task.
#include "tavin/tavin_cmd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cfg_records.h"
#include "cmd_runner.h"
#include "control_board.h"
#include "media_binding.h"
#include "os_thread.h"
#include "oslite.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "tavin/tavin_server.h"

namespace tavin {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kMuxCount = 8;
constexpr int kExportCodes = 9;

// Unit-wide state: one instance for all clients, under one mutex.
struct unit_state_t {
  // Requests of different clients run on different tasks, so the fields below are touched only
  // under this mutex. It is not recursive: helpers such as stop_all_recording() expect it held and
  // must not lock it again.
  std::mutex mu;
  recorder_t* recorder = nullptr;
  int running = 0;  // running recordings, 0 or 1
  // Goes to 1 before the display thread starts, and back to 0 when that thread reports a failure
  // or the unit is reset.
  int display_started = 0;
  // Channel count of the last status that was logged; it keeps repeated status requests from
  // filling the log.
  int last_channels_logged = 0;
  std::thread display;
  // Being joinable also marks that a reboot was already asked for, so a second shutdown request
  // starts no second thread.
  std::thread reboot;
};
unit_state_t g_unit;
// Kept outside the mutex because several handlers test it before, or without, locking.
// format_device() is handed this same atomic.
std::atomic<int32_t> g_format_active{0};

template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

// The request's bytes as a record; false when the message is shorter.
template <class T>
bool body_of(const block_t* msg, T& out, int size = (int)sizeof(T)) {
  // Zeroed first, so a short message leaves an all-zero record, and a size below sizeof(T) leaves
  // the tail zero. Callers that pass min(length, limit) are not refused for being short: they get
  // the bytes that arrived and zeros after them. The size must not exceed sizeof(T).
  std::memset(&out, 0, sizeof out);
  if (msg->i_buffer < size) return false;
  std::memcpy(&out, msg->p_buffer, (size_t)size);
  return true;
}

void refused_formatting(const char* fn) {
  systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Invalid request, in the middle of disk formatting \n", fn,
                  __LINE__);
}

// The client of a request: the peer, or through the bridge (127.0.0.1) the
// request's own src, which is then written into the block.
uint32_t client_address(block_t* msg) {
  // Only the address in the block changes; socket, port and arrival are put back as they were.
  // Reading the header here relies on the length check in handle_cmd().
  uint32_t peer = msg_block_peer(msg);
  if (peer != kLoopback) return peer;
  hdrmsg_t h;
  std::memcpy(&h, msg->p_buffer, sizeof h);
  msg_block_set(msg, msg_block_socket(msg), msg_block_port(msg), h.src, msg_block_arrival(msg));
  return h.src;
}

// The header is written at the start of the reply, so each reply record must begin with an
// hdrmsg_t. A failed transmit is logged and not reported to the handler.
void send_reply(const block_t* req, void* reply, int type, int size, const char* fail_text) {
  reply_hdr(static_cast<hdrmsg_t*>(reply), req, type, (uint32_t)size);
  if (tcp_server_transmit(msg_block_socket(req), static_cast<const uint8_t*>(reply), size) < 0)
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s", fail_text);
}

// Reads the flag straight from the message, so it also works when the body was too short to copy.
// A value other than 1 means no ack, whatever the result.
void ack_if_asked(const block_t* msg, int result, int type = ACK_CMD) {
  if (msg->p_buffer[offsetof(hdrmsg_t, send_ack)] == 1) send_plain_ack(msg, type, result);
}

// Called for each message that has a full header. The flag is tested and set under the mutex, so
// two clients whose first messages arrive together start one thread.
void start_display_once() {
  std::lock_guard<std::mutex> g(g_unit.mu);
  if (g_unit.display_started) return;
  g_unit.display_started = 1;
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d \n\r", "StartDisplay", __LINE__);
  // The flag stays 1 here, so later messages leave at the first test until tavin_reset_unit()
  // clears it.
  if (tavin_stopping()) return;
  // Joining with the mutex held cannot deadlock: the failed thread cleared the flag under this
  // mutex as its last step and needs it no more. Without the join, the assignment below would hit
  // a joinable thread and end the program.
  if (g_unit.display.joinable()) g_unit.display.join();  // an earlier attempt that failed
  auto* qs = rec<quad_setup>(SLOT_quad_setup);
  // Read here and captured by value, so the thread does not touch the configuration.
  const int camera = qs ? qs->camera_src : 0;
  g_unit.display = OS_StartThread("StartDisplay", [camera] {
    systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "StartDisplay.%d \n\r", __LINE__);
    int r = tavin_ops().start_display(camera);
    systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "StartDisplay.%d ret = %d\n\r", __LINE__, r);
    if (r != 0) {
      std::lock_guard<std::mutex> g(g_unit.mu);
      g_unit.display_started = 0;  // a later message retries
    }
  });
}

// Stops the recording and streaming of the unit as a shutdown or a format
// does; the recorder object goes once nothing records. Under the unit mutex.
int stop_all_recording(control_task_handle_t* h, const char* what) {
  // The value returned is that of stop_stream(); a failed stop_recorder() only lacks its log line.
  // The recorder must exist, which both callers check first.
  const tavin_ops_t& ops = tavin_ops();
  int r = ops.stop_recorder(g_unit.recorder, h->list, h->status, 1);
  // Lowered even when the stop failed, so the unit does not stay marked as recording.
  if (g_unit.running > 0) --g_unit.running;
  if (r == 0) systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d %sStopped recording \n", __FUNCTION__, __LINE__, what);
  int result = ops.stop_stream(g_unit.recorder, h->status);
  if (result == 0) systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d %sStopped streaming \n", __FUNCTION__, __LINE__, what);
  if (g_unit.running == 0) {
    ops.delete_recorder(g_unit.recorder);
    g_unit.recorder = nullptr;
  }
  return result;
}

// The pointer is changed only here and in drop_player(), both under player_mu. The handlers read
// it without that lock, on the client's own control task.
void set_player(control_task_handle_t* h, player_t* p) {
  std::lock_guard<std::mutex> g(h->player_mu);
  h->player = p;
}

// The pointer is taken out under the lock and the player deleted after it is released. Anyone who
// looks under player_mu therefore sees null before the deletion begins, and the lock is not held
// while it lasts.
void drop_player(control_task_handle_t* h) {
  player_t* p;
  {
    std::lock_guard<std::mutex> g(h->player_mu);
    p = h->player;
    h->player = nullptr;
  }
  tavin_ops().delete_player(p);
}

// The player is dropped whatever stop_player() answered, so the client can start a new one
// afterwards. The answer is still returned for the ack.
int stop_own_player(control_task_handle_t* h, const char* what) {
  const tavin_ops_t& ops = tavin_ops();
  int result = ops.stop_player(h->player, h->status);
  if (result == 0) systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d %sStopped Play, \n", __FUNCTION__, __LINE__, what);
  drop_player(h);
  return result;
}

// The tests run in a fixed order: formatting, decoding, free space, already recording. The first
// that fails sets the result, and all paths meet at one record_sendAck(), which is sent without
// looking at send_ack.
void cmd_start_record(control_task_handle_t* h, block_t* msg) {
  const tavin_ops_t& ops = tavin_ops();
  cmd_start_record_t req;
  // Copies as much as arrived, up to the record size, so the ack has request data to work from
  // even when decoding fails.
  body_of(msg, req, std::min<int>(msg->i_buffer, kStartRecordSize));
  int result = 0;
  system_status_t status;
  {
    std::lock_guard<std::mutex> g(g_unit.mu);
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO,
                    "%s.%d request, Start Recording g_recorder(0x%x),alloc_rec_count(%d),g_format_active(%d),"
                    "DVRStatus(0x%x)\n",
                    __FUNCTION__, __LINE__, g_unit.recorder ? 1u : 0u, g_unit.running, (int)g_format_active.load(),
                    (unsigned)h->status.DVRStatus);
    if (g_format_active.load()) {
      result = TAVIN_INVALID;
      refused_formatting(__FUNCTION__);
      std::fprintf(stderr, "%s.%d Start Record status(%d) formatActive(%d) error(%d)\n\r", __FUNCTION__, __LINE__,
                   (int)h->status.DVRStatus, 1, result);
    } else {
      cmd_start_record_t rec_req;
      // Decoded into a separate record; req takes it over only on success and otherwise keeps the
      // bytes as they arrived.
      result = decode_command(msg->p_buffer, msg->i_buffer, reinterpret_cast<uint8_t*>(&rec_req), QUAD_CMD_START_RECORD);
      if (result == 0) {
        req = rec_req;
        if (ops.get_sizeof_free_memory() < kRecordMinFreeMb) {
          result = TAVIN_NO_SPACE;
        } else {
          // The recorder may already exist because of a stream or an earlier recording, and is
          // then used again. It is also kept when the start below fails.
          if (!g_unit.recorder) g_unit.recorder = ops.new_recorder();
          if (g_unit.running) {
            result = TAVIN_ALREADY_RECORDING;
          } else {
            // Comes after the already-recording test on purpose: convert_list() changes unit-wide
            // audio and data sources, and a refused request must not alter them under a running
            // recording.
            if (tavin_generation() == generation_t::first) convert_list(req.channel_codes, h->status);
            systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Call Start Recording \n\r", __FUNCTION__, __LINE__);
            result = ops.start_recorder(g_unit.recorder, h->list, req, h->status);
            if (result == 0) {
              g_unit.running = 1;
              systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Start Recording \n\r", __FUNCTION__, __LINE__);
            } else {
              systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d %d Start Recording Fail \n\r", __FUNCTION__, __LINE__,
                              result);
            }
          }
        }
      }
    }
    // The copy is taken under the mutex, after the start had its effect, so the ack can be sent
    // without holding up other clients.
    status = tavin_generation() == generation_t::first ? convert_system_status(h->status) : h->status;
  }
  // The ack answers the header of the request as it arrived.
  std::memcpy(&req.hdr, msg->p_buffer, sizeof req.hdr);
  record_sendAck(&req, result, msg_block_socket(msg), (int)msg_block_arrival(msg), status);
}

// Stopping when there is no recorder or no recording answers 0, so a repeated stop does no harm.
// Unlike stop_all_recording(), this keeps the recorder object, which a stream may still be using.
void cmd_stop_record(control_task_handle_t* h, block_t* msg) {
  int result = 0;
  {
    std::lock_guard<std::mutex> g(g_unit.mu);
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO,
                    "%s.%d request, Stop Recording g_recorder(0x%x),alloc_rec_count(%d),g_format_active(%d),"
                    "DVRStatus(0x%x)\n",
                    __FUNCTION__, __LINE__, g_unit.recorder ? 1u : 0u, g_unit.running, (int)g_format_active.load(),
                    (unsigned)h->status.DVRStatus);
    if (g_format_active.load()) {
      result = TAVIN_INVALID;
      refused_formatting(__FUNCTION__);
    } else if (!g_unit.recorder) {
      result = 0;
    } else if (!g_unit.running) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Cannot stop, Not Recording. \n\r", __FUNCTION__,
                      __LINE__);
    } else {
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Call Stop Recording \n\r", __FUNCTION__, __LINE__);
      // The last argument is 1 only while the application is stopping; stop_all_recording() passes
      // 1 each time.
      result = tavin_ops().stop_recorder(g_unit.recorder, h->list, h->status, tavin_stopping() ? 1 : 0);
      // The count drops even after a failed stop, so the next start is not refused as already
      // recording.
      if (g_unit.running > 0) --g_unit.running;
      if (result != 0)
        systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Stop Fail ?? %d\n\r", __FUNCTION__, __LINE__, result);
      else
        systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Stopped recording \n", __FUNCTION__, __LINE__);
    }
  }
  ack_if_asked(msg, result);
}

// Each client has at most one player of its own, so the unit mutex is not taken here. A second
// start is refused until the first player has been dropped.
void cmd_start_play(control_task_handle_t* h, block_t* msg) {
  const tavin_ops_t& ops = tavin_ops();
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Request start_player DVRStatus(0x%x) ,g_format_active(%d)\n\r",
                  __FUNCTION__, __LINE__, (unsigned)h->status.DVRStatus, (int)g_format_active.load());
  cmd_play_t req;
  int result;
  if (g_format_active.load()) {
    result = TAVIN_INVALID;
    refused_formatting(__FUNCTION__);
  } else if (!body_of(msg, req)) {
    result = TAVIN_INVALID;
  } else if (h->player) {
    result = TAVIN_ALREADY_PLAYING;
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Already Playing. Error_no(%d) \n", __FUNCTION__, __LINE__,
                    result);
  } else {
    // Stored before it is started, and dropped again if the start fails. Left in place, a failed
    // player would make each later attempt answer TAVIN_ALREADY_PLAYING.
    set_player(h, ops.new_player());
    uint32_t client = client_address(msg);
    if (tavin_generation() == generation_t::first) {
      // First-generation clients number the muxes from kFirstGenMuxBase, so base + 2 becomes mux
      // 2. The change is made in req, which is what start_player() receives; the message keeps the
      // old code.
      req.video_code = (uint8_t)(req.video_code - kFirstGenMuxBase);
      std::printf("%s.%d play channel_id = %d\n\r", __FUNCTION__, __LINE__, (int)req.video_code);
    }
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Call start_player \n\r", __FUNCTION__, __LINE__);
    result = ops.start_player(h->player, h->list, reinterpret_cast<const uint8_t*>(&req), msg_block_socket(msg),
                              h->status, client);
    if (result != 0) {
      drop_player(h);
    } else {
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "Start Play, record id: %d, playback type: %c \n", (int)req.record_id,
                      req.playback_type);
    }
  }
  ack_if_asked(msg, result);
}

// One handler for the five operations on an existing player. The same value field is a rate for
// QUAD_CMD_PLAY_RATE and a time in milliseconds for a jump.
void cmd_player_op(control_task_handle_t* h, block_t* msg, int type) {
  const tavin_ops_t& ops = tavin_ops();
  cmd_record_op_t req;
  // A short body leaves the record zeroed, so a stop without a body logs record id 0 and still
  // works. The other four operations refuse it.
  const bool whole = body_of(msg, req);
  int result;
  if (g_format_active.load()) {
    result = TAVIN_INVALID;
    refused_formatting(__FUNCTION__);
  } else if (type == QUAD_CMD_STOP_PLAY) {
    // The internal stop carries no body; the record id is only logged.
    if (h->player) {
      result = ops.stop_player(h->player, h->status);
      if (result == 0) systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "Stopped Play, record id: %d \n", (int)req.record_id);
      drop_player(h);
    } else {
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Cannot stop - Not Playing. \n\r", __FUNCTION__, __LINE__);
      result = 0;
    }
  } else if (!whole || !h->player) {
    result = TAVIN_INVALID;
    // The pause and resume texts take two numbers, the other two take three. The two log calls
    // below follow that split, so a new text has to go with the call that has its number of
    // arguments.
    const char* text = type == QUAD_CMD_PAUSE_PLAY    ? "Cannot Pause, record id: %d, err(%d) \n"
                       : type == QUAD_CMD_RESUME_PLAY ? "Cannot Resume, record id: %d, err(%d) \n"
                       : type == QUAD_CMD_PLAY_RATE
                           ? "Cannot change rate, record id: %d, running_rate(%d), err(%d) \n"
                           : "Jump to time failed. record(%d), jump_to_time(%d ms), err(%d)  \n\r";
    if (type == QUAD_CMD_PAUSE_PLAY || type == QUAD_CMD_RESUME_PLAY)
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, text, (int)req.record_id, result);
    else
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, text, (int)req.record_id, (int)req.value, result);
  } else if (type == QUAD_CMD_PAUSE_PLAY) {
    result = ops.pause_player(h->player);
    if (result == 0) systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "Paused player, record id: %d \n", (int)req.record_id);
  } else if (type == QUAD_CMD_RESUME_PLAY) {
    result = ops.resume_player(h->player);
    if (result == 0) systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "Resume play, record id: %d \n", (int)req.record_id);
  } else if (type == QUAD_CMD_PLAY_RATE) {
    result = ops.fast_forward(h->player, req.value);
    if (result == 0)
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "Change play rate: record id(%d), running rate(%d) \n\r",
                      (int)req.record_id, (int)req.value);
  } else {
    // handle_cmd() sends five types here and four are handled above, so this branch is the jump.
    result = ops.jump_to_time(h->player, h->list, req.record_id, req.value);
    if (result == 0)
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d: record(%d) jump to time (%d ms) \n\r", __FUNCTION__, __LINE__,
                      (int)req.record_id, (int)req.value);
  }
  ack_if_asked(msg, result);
}

// Apart from the refusal during formatting, which sends a plain ack only if asked, every outcome
// is answered by export_sendAck(). The mask it reports stays 0 when the request is refused before
// export_record() runs.
void cmd_export(control_task_handle_t* h, block_t* msg) {
  const generation_t gen = tavin_generation();
  cmd_export_t req;
  body_of(msg, req, std::min<int>(msg->i_buffer, kExportMinSize));
  if (g_format_active.load()) {
    refused_formatting(__FUNCTION__);
    ack_if_asked(msg, TAVIN_INVALID);
    return;
  }
  int result = 0;
  uint32_t exported = 0;
  // Bytes of the message from dst_dir on, zero or negative for a short message, which then skips
  // the search. If dst_dir began at byte 40 of a 50-byte message, 10 bytes would be searched.
  // Finding the terminator inside them is what lets the string below be built without reading past
  // the message.
  const int dir_len = msg->i_buffer - (int)offsetof(cmd_export_t, dst_dir);
  const void* zero = dir_len > 0 ? std::memchr(msg->p_buffer + offsetof(cmd_export_t, dst_dir), 0, (size_t)dir_len)
                                 : nullptr;
  if (msg->i_buffer < kExportMinSize || !zero) {
    result = TAVIN_INVALID;  // shorter than its record, or dst_dir runs past the message
  } else {
    const std::string dst_dir(reinterpret_cast<const char*>(msg->p_buffer + offsetof(cmd_export_t, dst_dir)));
    char host[20];
    tavin_addr_text(host, client_address(msg));
    // Keeps the loops below within nine codes: a count of 12 becomes 9, a negative one 0.
    const int count = std::clamp<int>((int)req.channel_count, 0, kExportCodes);
    uint32_t mask = 0;
    if (gen == generation_t::second) {
      // Second-generation exports include the data bit each time; the first generation sets it
      // only when its list names data. Codes 1 and 3 give 0x0A plus that bit.
      mask = 1u << kExportDataBit;
      // The remainder keeps the shift inside 32 bits: code 33 sets bit 1.
      for (int i = 0; i < count; ++i) mask |= 1u << (req.channel_codes[i] % 32);
    } else {
      std::lock_guard<std::mutex> g(g_unit.mu);  // convert_list writes unit-wide settings
      // Must run before the mask is built, since it turns the codes into mux numbers and sets
      // data_pos.
      convert_list(req.channel_codes, h->status);
      if (h->status.data_pos != kFreeChannel) mask |= 1u << kExportDataBit;
      for (int i = 0; i < count; ++i) mask |= 1u << (req.channel_codes[i] % 32);
    }
    result = tavin_ops().export_record(host, dst_dir, h->list, mask, req.record_id, h->status, exported);
    if (result != 0) {
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Export record(%d) failed \n\r", __FUNCTION__, __LINE__,
                      (int)req.record_id);
      // The detailed error is not passed on; the client sees this one code for any failed export.
      result = TAVIN_EXPORT_FAILED;
    } else {
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Start export: desdir(%s) rec_id(%d) im_mask(0x%x) \n\r",
                      __FUNCTION__, __LINE__, dst_dir.c_str(), (int)req.record_id, exported);
    }
  }
  std::memcpy(&req.hdr, msg->p_buffer, sizeof req.hdr);
  export_sendAck(&req, exported, result, msg_block_socket(msg), (int)msg_block_arrival(msg), gen);
}

void cmd_delete(control_task_handle_t* h, block_t* msg) {
  cmd_record_op_t req;
  int result;
  if (g_format_active.load()) {
    result = TAVIN_INVALID;
    refused_formatting(__FUNCTION__);
  } else if (!body_of(msg, req)) {
    result = TAVIN_INVALID;
  } else {
    // Brings the status up to date with this client's player before delete_record() is given it.
    if (h->player) tavin_ops().update_state(h->player, h->status);
    result = tavin_ops().delete_record(h->list, (int)req.record_id, h->status);
    // Zero is a deletion and a negative value is logged as a missing record. A positive result has
    // no log line and reaches the client only through the ack.
    if (result == 0)
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "record(%d) deleted \n", (int)req.record_id);
    else if (result < 0)
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "Error: Cannot delete, record not exist \n\r");
  }
  ack_if_asked(msg, result);
}

// A reply goes out in each case, whether or not send_ack was set. During a format, or after a
// short request, it is the zeroed response.
void cmd_dir(control_task_handle_t* h, block_t* msg) {
  cmd_dir_response_t resp;
  std::memset(&resp, 0, sizeof resp);
  cmd_dir_t req;
  if (g_format_active.load()) {
    refused_formatting(__FUNCTION__);
  } else if (!body_of(msg, req)) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Search records failed \n", __FUNCTION__, __LINE__);
  } else if (tavin_ops().search_records(h->list, req, &resp) == -1) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Search records failed \n", __FUNCTION__, __LINE__);
  }
  send_reply(msg, &resp, DIR_RESPONSE, kDirResponseSize, "QUAD_CMD_DIR   Error: server transmit failed.\n");
}

void cmd_status(control_task_handle_t* h, block_t* msg) {
  const tavin_ops_t& ops = tavin_ops();
  status_response_t resp;
  std::memset(&resp, 0, sizeof resp);
  resp.DVRStatus = h->status.DVRStatus;
  resp.IsExporting = h->status.IsExporting;
  resp.StreamingStatus = h->status.StreamingStatus;
  resp.FreeHardDriveMemory = ops.get_sizeof_free_memory();
  bool log_it = false;
  {
    std::lock_guard<std::mutex> g(g_unit.mu);
    resp.RecordingStatus = (uint8_t)g_unit.running;
    // A running recording is left out of the count: with 5 in the list and one running, the client
    // is told 4. An empty list with a recording running would give -1 and is reported as 0.
    int n = ops.records_count(h->list) - (g_unit.running ? 1 : 0);
    resp.NumberOfRecords = n < 0 ? 0 : n;
    if (h->player) ops.update_state(h->player, h->status);
    ops.get_mux_camera_status(h->status);
    // Conversion yields a separate copy, so h->status keeps the internal numbering that the
    // operations work with.
    system_status_t copy = tavin_generation() == generation_t::first ? convert_system_status(h->status) : h->status;
    resp.ChannelsNo = copy.ChannelsNo;
    std::memcpy(resp.channels, copy.channels, sizeof resp.channels);
    // Logged only when the count is above 0 and differs from the last one logged. Counts of 4, 4,
    // 0, 4 give a single entry, because the 0 does not replace the remembered 4.
    if (copy.ChannelsNo > 0 && copy.ChannelsNo != g_unit.last_channels_logged) {
      g_unit.last_channels_logged = copy.ChannelsNo;
      log_it = true;
    }
  }
  if (log_it) {
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO,
                    "DVRStatus(%d), RecordingStatus(%d), IsExporting(%d), StreamingStatus(%lu), "
                    "FreeHardDriveMemory(%d), NumberOfRecords(%d), ChannelsNo(%d) \n\r",
                    resp.DVRStatus, resp.RecordingStatus, resp.IsExporting, (unsigned long)resp.StreamingStatus,
                    (int)resp.FreeHardDriveMemory, (int)resp.NumberOfRecords, (int)resp.ChannelsNo);
    for (int i = 0; i < kChannelEntries; ++i)
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d i(%d) ChannelId(%d),ChannelState(%d),PlaybackRate(%d)\n\r",
                      __FUNCTION__, __LINE__, i, resp.channels[i].ChannelId, resp.channels[i].ChannelState,
                      (int)resp.channels[i].PlaybackRate);
  }
  send_reply(msg, &resp, STATUS_RESPONSE, kStatusResponseSize, "STATUS_RESPONSE   Error: server transmit failed.\n");
}

// Runs on its own thread, so the handler can still send its ack during the delay. The sync writes
// cached data to the media before the reboot.
void reboot_later() {
  systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "%s.%d Going to reboot\n", "reboot_later", __LINE__);
  OS_MSleep(kRebootDelayMs);
  cmdr_run({"sync"});
  cmdr_run({"reboot"});
}

void cmd_shutdown(control_task_handle_t* h, block_t* msg) {
  cmd_shutdown_t req;
  int result = 0;
  if (!body_of(msg, req)) {
    result = TAVIN_INVALID;
  } else {
    systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "Shutdown :action(%d) \n", (int)req.action);
    std::lock_guard<std::mutex> g(g_unit.mu);
    // When both a recorder and a player exist, the player's result replaces the recorder's in the
    // ack.
    if (g_unit.recorder) result = stop_all_recording(h, "");
    if (h->player) result = stop_own_player(h, "");
    // Only action 1 reboots; other values just stop the recording, the streaming and this client's
    // playback.
    if (req.action == 1 && !g_unit.reboot.joinable()) g_unit.reboot = OS_StartThread("tavin_reboot", reboot_later);
  }
  ack_if_asked(msg, result, SHUTDOWN_ACK);
}

void cmd_set_time(block_t* msg) {
  cmd_set_time_t req;
  int result = 0;
  // The clock operation answers 0 once it has taken the request.
  if (!body_of(msg, req))
    result = TAVIN_INVALID;
  else
    result = tavin_ops().set_server_time(req.year, req.month, req.day, req.hour, req.minute, req.second);
  ack_if_asked(msg, result);
}

void cmd_version(block_t* msg) {
  cmd_version_response_t resp;
  std::memset(&resp, 0, sizeof resp);
  tavin_ops().get_version(&resp);
  send_reply(msg, &resp, VERSION_RESPONSE, kVersionResponseSize, "VERSION_RESPONSE   Error: server transmit failed.\n");
}

void cmd_start_stream(control_task_handle_t* h, block_t* msg) {
  cmd_stream_t req;
  int result;
  if (!body_of(msg, req)) {
    result = TAVIN_INVALID;
  } else {
    std::lock_guard<std::mutex> g(g_unit.mu);
    // Streaming and recording share one recorder object, and whichever starts first creates it.
    // Streams do not change the running count.
    if (!g_unit.recorder) g_unit.recorder = tavin_ops().new_recorder();
    // Arithmetic wraps in 8 bits: base + 3 gives 3, while base - 1 gives 255.
    if (tavin_generation() == generation_t::first) req.v_ch = (uint8_t)(req.v_ch - kFirstGenMuxBase);
    result = tavin_ops().start_stream(g_unit.recorder, req.address, req.port, req.v_ch, h->status);
  }
  ack_if_asked(msg, result);
}

void cmd_stop_stream(control_task_handle_t* h, block_t* msg) {
  int result;
  {
    std::lock_guard<std::mutex> g(g_unit.mu);
    if (!g_unit.recorder) return;  // nothing done, nothing sent
    // The recorder stays even when nothing else uses it, since a recording may be running on it; a
    // later start takes it up again.
    result = tavin_ops().stop_stream(g_unit.recorder, h->status);
  }
  ack_if_asked(msg, result);
}

void cmd_active_cameras(block_t* msg) {
  const generation_t gen = tavin_generation();
  active_cameras_response_t resp;
  std::memset(&resp, 0, sizeof resp);
  tavin_ops().get_active_cameras(gen, resp.count, resp.cameras);
  // The reply length depends on the generation, although both use the same zeroed record.
  const int size = gen == generation_t::first ? kActiveCamerasSize1 : kActiveCamerasSize2;
  send_reply(msg, &resp, ACTIVE_CAMERAS_RESPONSE, size, "ACTIVE_CAMERAS_RESPONSE   Error: server transmit failed.\n");
}

// Recording, streaming and this client's playback are stopped before format_device() is called.
// The mutex is held across both steps, so no recording can begin in between.
void cmd_format(control_task_handle_t* h, block_t* msg) {
  cmd_format_t req;
  int result;
  if (g_format_active.load()) {
    result = TAVIN_INVALID;
    refused_formatting(__FUNCTION__);
  } else if (!body_of(msg, req)) {
    result = TAVIN_INVALID;
  } else {
    if (g_board_media.api && g_board_media.api->EnableFixIndexFile) {
      g_board_media.api->EnableFixIndexFile(0);
      // Waits before the mutex is taken, so other clients' requests are not held up meanwhile.
      OS_MSleep(kFormatSettleMs);
    }
    std::lock_guard<std::mutex> g(g_unit.mu);
    if (g_unit.recorder) stop_all_recording(h, "FORMAT, ");
    if (h->player) stop_own_player(h, "FORMAT, ");
    // The guard is the board's guard setting; its value is never logged.
    if (!control_guard_ok(msg->p_buffer + offsetof(cmd_format_t, guard)))
      result = TAVIN_REFUSED;
    else
      result = tavin_ops().format_device(req.format_type, h->list, g_format_active);
    if (result == 0) {
      std::fprintf(stderr, "CMD_FORMAT, format type(%d) \n", (int)req.format_type);
      systemlog_print(SYSTEMLOG_QUAD_DVR_INFO, "CMD_FORMAT, format type(%d) \n", (int)req.format_type);
    } else {
      std::fprintf(stderr, "%s.%d Error: Cannot format\n\r", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_QUAD_DVR_ERROR, "%s.%d Error: Cannot format\n\r", __FUNCTION__, __LINE__);
    }
  }
  ack_if_asked(msg, result);
}

// Does not test for formatting first but reports it as 1 or 0, so a client can follow a running
// format with this request. Each size goes out twice, in the two fields the reply has for it.
void cmd_free_memory(block_t* msg) {
  free_memory_response_t resp;
  std::memset(&resp, 0, sizeof resp);
  int64_t total = 0, free_mb = 0;
  tavin_ops().get_memory_status(total, free_mb);
  resp.total_mb = resp.total_mb2 = total;
  resp.free_mb = resp.free_mb2 = free_mb;
  resp.formatting = g_format_active.load() ? 1 : 0;
  send_reply(msg, &resp, STATUS_FREE_MEMORY_RESPONSE, kFreeMemoryResponseSize,
             "STATUS_FREE_MEMORY_REQUEST   Error: server transmit failed.\n");
}

}  // namespace

// Read anew on each call, so a changed setting counts from the next request on. Only an explicit 0
// selects the first generation; a missing record means the second.
generation_t tavin_generation() {
  auto* qs = rec<quad_setup>(SLOT_quad_setup);
  return qs && qs->new_tavin == 0 ? generation_t::first : generation_t::second;
}

// Rewrites the codes in place and notes in status where the special ones stood. {base + 2,
// kFirstGenAudio, kFirstGenData} becomes {2, free, free} with audio_pos 1 and data_pos 2. Both
// callers hold the unit mutex, because the sources it sets belong to all clients.
void convert_list(uint8_t codes[kChannelEntries], system_status_t& status) {
  // audio_src and data_src of all muxes, in memory only.
  auto set_sources = [](int32_t streaming_channel::*field, int32_t value) {
    for (int m = 0; m < kMuxCount; ++m)
      if (auto* sc = rec<streaming_channel>(SLOT_streaming_channel + m)) sc->*field = value;
  };
  // Both sources are switched off first, so a list without the audio or data code leaves that
  // source at -1 instead of keeping the choice of an earlier request.
  set_sources(&streaming_channel::audio_src, -1);
  set_sources(&streaming_channel::data_src, -1);
  status.code0_pos = status.audio_pos = status.data_pos = kFreeChannel;
  for (int j = 0; j < kChannelEntries; ++j) {
    const uint8_t c = codes[j];
    // Entries start out as free, and only a mux code replaces that; unknown codes thus end up
    // free. If a special code appears twice, the later position is the one kept.
    codes[j] = kFreeChannel;
    if (c >= kFirstGenMuxBase && c <= kFirstGenMuxBase + 4) {
      codes[j] = (uint8_t)(c - kFirstGenMuxBase);
    } else if (c == kFirstGenCompanion) {
      status.code0_pos = (uint8_t)j;
    } else if (c == kFirstGenAudio) {
      status.audio_pos = (uint8_t)j;
      set_sources(&streaming_channel::audio_src, 0);
    } else if (c == kFirstGenData) {
      status.data_pos = (uint8_t)j;
      set_sources(&streaming_channel::data_src, 0);
    }
  }
}

// Entry point for a client's message. The handler runs to its end on the calling task, so requests
// of one client are served in turn, while those of several clients meet at the unit mutex and the
// format flag.
void handle_cmd(control_task_handle_t* h, block_t* msg) {
  // The handlers depend on this length check: they read the header and its send_ack byte without
  // testing again. Shorter messages are dropped without a reply.
  if (!h || !msg || msg->i_buffer < kHeaderSize) return;
  start_display_once();
  hdrmsg_t hdr;
  std::memcpy(&hdr, msg->p_buffer, sizeof hdr);
  switch (hdr.msg_type) {
    case QUAD_CMD_START_RECORD: return cmd_start_record(h, msg);
    case QUAD_CMD_STOP_RECORD: return cmd_stop_record(h, msg);
    case QUAD_CMD_START_PLAY: return cmd_start_play(h, msg);
    case QUAD_CMD_STOP_PLAY:
    case QUAD_CMD_PAUSE_PLAY:
    case QUAD_CMD_RESUME_PLAY:
    case QUAD_CMD_PLAY_RATE:
    case QUAD_CMD_JUMP_TO_TIME: return cmd_player_op(h, msg, hdr.msg_type);
    case QUAD_CMD_EXPORT: return cmd_export(h, msg);
    case QUAD_CMD_DELETE: return cmd_delete(h, msg);
    case QUAD_CMD_DIR: return cmd_dir(h, msg);
    case QUAD_CMD_STATUS: return cmd_status(h, msg);
    case QUAD_CMD_SHUTDOWN: return cmd_shutdown(h, msg);
    case QUAD_CMD_SET_TIME: return cmd_set_time(msg);
    case QUAD_CMD_VERSION: return cmd_version(msg);
    case CMD_START_STREAM: return cmd_start_stream(h, msg);
    case CMD_STOP_STREAM: return cmd_stop_stream(h, msg);
    case ACTIVE_CAMERAS_REQUEST: return cmd_active_cameras(msg);
    case CMD_FORMAT: return cmd_format(h, msg);
    case STATUS_FREE_MEMORY_REQUEST: return cmd_free_memory(msg);
    default: return;  // not a request of this protocol: no reply, no log
  }
}

// The answer is a snapshot; another client's request may create or delete the recorder as soon as
// the lock is released.
bool tavin_recorder_exists() {
  std::lock_guard<std::mutex> g(g_unit.mu);
  return g_unit.recorder != nullptr;
}
int tavin_running_recordings() {
  std::lock_guard<std::mutex> g(g_unit.mu);
  return g_unit.running;
}
bool tavin_formatting() { return g_format_active.load() != 0; }

// The thread is moved out under the mutex and joined after it is released, so requests are not
// blocked for the length of the reboot delay. A second call finds an empty thread and returns at
// once.
void tavin_join_reboot() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(g_unit.mu);
    t = std::move(g_unit.reboot);
  }
  if (t.joinable()) t.join();
}

// The display thread locks the mutex itself when its start fails, so joining it with the mutex
// held could deadlock. It is therefore moved out first, and the mutex is taken again only once
// both threads have ended.
void tavin_reset_unit() {
  std::thread display;
  {
    std::lock_guard<std::mutex> g(g_unit.mu);
    display = std::move(g_unit.display);
  }
  if (display.joinable()) display.join();
  tavin_join_reboot();
  std::lock_guard<std::mutex> g(g_unit.mu);
  if (g_unit.recorder) tavin_ops().delete_recorder(g_unit.recorder);
  g_unit.recorder = nullptr;
  g_unit.running = 0;
  // Cleared so that the first message after a new start brings the display up again.
  g_unit.display_started = 0;
  g_unit.last_channels_logged = 0;
  g_format_active.store(0);
}

}  // namespace tavin
