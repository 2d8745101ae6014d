// Quorril UDP control: the receiver on port 2020, the control thread and the
// command handler.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "board_storage.h"
#include "cfg_records.h"
#include "oslite.h"
#include "os_thread.h"
#include "quorril/quorril.h"
#include "qbxr_cfg.h"
#include "socket_layer.h"
#include "systemlog.h"

quorril_handle_t* g_quorril_handle = nullptr;
int cyclic_time = 0;

namespace {

constexpr int kRxBuffer = 65536;
constexpr int kBlockSpare = 69;  // zeroed bytes after a message: fixed fields never read past the block
constexpr int kPollMs = 100;

std::mutex g_recorder_mutex;
quorril_recorder* p_qrl_rec = nullptr;

int32_t get_i32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A folder name from the wire: it ends inside its field and names one folder
// directly under the root.
bool take_folder_name(const uint8_t* field, std::string& out) {
  if (!std::memchr(field, 0, QUORRIL_NAME_FIELD)) return false;
  out.assign(reinterpret_cast<const char*>(field));
  return out.find('/') == std::string::npos && out != "." && out != "..";
}

}  // namespace

quorril_recorder& quorril_handler_recorder() {
  std::lock_guard<std::mutex> g(g_recorder_mutex);
  if (!p_qrl_rec) p_qrl_rec = new quorril_recorder;  // kept for the life of the process
  return *p_qrl_rec;
}

uint8_t set_checksum(const void* data, int length) {
  return length <= 0 ? 0 : quorril_control::set_checksum2(data, length, 0);
}

uint8_t quorril_control::set_checksum2(const void* data, int length, uint8_t start) {
  const auto* p = static_cast<const uint8_t*>(data);
  unsigned sum = start;
  for (int i = 0; i < length; ++i) sum += p[i];
  return static_cast<uint8_t>(sum);
}

void quorril_control::mk_hdr(uint8_t command, const void* payload, int length, qrl_hdrMsg_t* h) {
  h->sync = QUORRIL_SYNC;
  h->command = command;
  h->checksum = 0;
  h->length = static_cast<uint16_t>(length);
  h->checksum = set_checksum2(payload, length, set_checksum(h, QUORRIL_HDR_SIZE));
}

// ---- server -------------------------------------------------------------------

int quorril_server::openUdpConnect() {
  const int s = Socket_UDPServer(QUORRIL_PORT);
  if (s <= 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Quorril open socket failed \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Quorril Udp socket open \n\r", __FUNCTION__, __LINE__);
  return s;
}

void quorril_server::start(block_fifo_t* fifo) {
  socket_ = openUdpConnect();
  if (socket_ <= 0) return;
  run_.store(1);
  thread_ = OS_StartThread("qrl_receiver", [this, fifo] {
    try {
      receiver(fifo);
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d receiver ended by an exception\n\r", "receiver", __LINE__);
    }
  });
}

void quorril_server::receiver(block_fifo_t* fifo) {
  std::vector<uint8_t> buf(kRxBuffer);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d start receiver... active(%d) \n\r", __FUNCTION__, __LINE__, run_.load());
  while (run_.load()) {
    if (Socket_IsRxPacketMS(socket_, kPollMs) <= 0) continue;
    uint32_t addr = 0;
    int port = 0;
    const int n = Socket_ReceiveFrom(socket_, buf.data(), kRxBuffer, &addr, &port);
    if (n <= 0) continue;
    // Only what arrived is passed on; the handler checks the length field.
    block_t* b = block_Alloc(n + kBlockSpare);
    if (!b) continue;
    std::memset(b->p_buffer, 0, static_cast<size_t>(n + kBlockSpare));
    std::memcpy(b->p_buffer, buf.data(), static_cast<size_t>(n));
    b->i_buffer = n;
    b->user_a = socket_;
    b->user_b = static_cast<int32_t>(addr);
    b->user_c = port;
    b->user_j = OS_GetKHClock();
    block_FifoPut(fifo, b);
  }
}

void quorril_server::closeUdpConnect() {
  run_.store(0);
  if (thread_.joinable()) thread_.join();
  if (socket_ > 0) {
    ::close(socket_);
    systemlog_print(SYSTEMLOG_INFO, "%s.%d Udp server socket closed \n\r", __FUNCTION__, __LINE__);
  }
  socket_ = 0;
}

void quorril_server::stop() {
  systemlog_print(SYSTEMLOG_INFO, "%s.%d *** STOP *** \n\r", __FUNCTION__, __LINE__);
  closeUdpConnect();
}

// ---- control ------------------------------------------------------------------

void quorril_control::start(block_fifo_t* fifo) {
  systemlog_print(SYSTEMLOG_INFO, "%s.%d start\n\r", __FUNCTION__, __LINE__);
  mode_.store(0);
  if (initialize_id_list() == 0) {
    auto_run_.store(1);
    auto_thread_ = OS_StartThread("qrl_auto_delete", [this] {
      try {
        auto_delete_task(auto_run_, mode_);
      } catch (...) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d auto delete ended by an exception\n\r", "auto_delete_task", __LINE__);
      }
    });
  }
  run_.store(1);
  fifo_ = fifo;
  thread_ = OS_StartThread("qrl_control", [this] { control_task(); });
}

void quorril_control::stop() {
  systemlog_print(SYSTEMLOG_INFO, "%s.%d stop\n\r", __FUNCTION__, __LINE__);
  auto_run_.store(0);
  if (auto_thread_.joinable()) auto_thread_.join();
  run_.store(0);
  if (thread_.joinable()) thread_.join();
  fifo_ = nullptr;
}

void quorril_control::control_task() {
  while (run_.load()) {
    block_t* b = block_FifoGetTimeout(fifo_, kPollMs);
    if (!b) continue;
    try {
      handle_cmd(b->p_buffer, b->i_buffer, b->user_a, static_cast<uint32_t>(b->user_b), b->user_c);
    } catch (...) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d command ended by an exception\n\r", __FUNCTION__, __LINE__);
    }
    block_Release(b);
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d #### End control task \n\r", __FUNCTION__, __LINE__);
}

int quorril_control::is_validate_record(int checks, const std::string& path) {
  int status = 0, kind = 0;
  uint32_t size = 0, total = 0, used = 0, fre = 0;
  const int r = GetDeviceInfo(QUORRIL_USB_INDEX, nullptr, &status, &kind, &size, &total, &used, &fre);
  const bool mounted = r >= 0 && status == STORAGE_STATUS_MOUNTED;
  if ((checks & QRL_CHECK_STORAGE) && !mounted) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, Storage device not exists \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_NO_STORAGE;
  }
  std::error_code ec;
  if ((checks & QRL_CHECK_NOT_EXISTS) && std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, Path Already Exists \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_EXISTS;
  }
  if ((checks & QRL_CHECK_SPACE) && fre <= QUORRIL_MIN_FREE_KB) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error No Disk Space \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_NO_SPACE;
  }
  return 0;
}

void quorril_control::handle_cmd(const uint8_t* msg, int size, int socket, uint32_t address, int port) {
  const std::string root = quorril_root();
  quorril_recorder& rec = quorril_handler_recorder();
  const uint8_t command = size >= 2 ? msg[1] : 0;
  int code = 0;

  auto send = [&](uint8_t cmd, void* reply, int total) {
    auto* h = static_cast<qrl_hdrMsg_t*>(reply);
    mk_hdr(cmd, static_cast<uint8_t*>(reply) + QUORRIL_HDR_SIZE, total - QUORRIL_HDR_SIZE, h);
    Socket_SendTo(socket, reply, total, address, port);
  };

  qrl_hdrMsg_t hdr{};
  bool ok = size >= QUORRIL_HDR_SIZE;
  if (ok) {
    std::memcpy(&hdr, msg, sizeof hdr);
    ok = size >= QUORRIL_HDR_SIZE + hdr.length;
  }
  if (ok) {
    const uint8_t got = msg[2];
    const uint8_t sum = static_cast<uint8_t>(set_checksum(msg, QUORRIL_HDR_SIZE + hdr.length) - got);
    ok = sum == got;
  }
  if (!ok) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error,  \n\r", __FUNCTION__, __LINE__);
    quorril_reply_t r{};
    r.command = command;
    r.code = QRL_ERR_ARG;
    send(QUORRIL_CMD_REPLY, &r, sizeof r);
    return;
  }
  const uint8_t* pl = msg + QUORRIL_HDR_SIZE;  // zero-padded past the message
  const int pl_len = hdr.length;
  std::string name;

  switch (command) {
    case QUORRIL_CMD_START_CYCLIC: {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d command: start cyclic record\n\r", __FUNCTION__, __LINE__);
      code = is_validate_record(QRL_CHECK_STORAGE | QRL_CHECK_SPACE, root);
      if (code) break;
      const int cycle = get_i32(pl);
      systemlog_print(SYSTEMLOG_INFO, "%s.%d START_CYCLIC cyclic_seconds : %d\n\r", __FUNCTION__, __LINE__, cycle);
      cyclic_time = cycle;
      if (rec.is_first_recorder()) {
        code = rec.start(QRL_EV_START_CYCLIC, "", cycle);
        break;
      }
      recorder_stateus_t st{};
      if (rec.get_running_status(&st) != 0 || st.rec_stat != 0) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, You In Recording State \n\r", __FUNCTION__, __LINE__);
        code = QRL_ERR_RECORDING;
      } else if (rec.get_active_muxes() == 0) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d No Camera \n\r", __FUNCTION__, __LINE__);
        code = QRL_ERR_NO_CAMERA;
      } else {
        code = rec.event(QRL_EV_START_CYCLIC, "", cycle);
      }
      break;
    }
    case QUORRIL_CMD_SAVE_FILE: {
      const int task = pl[0], option = pl[1];
      const bool name_ok = take_folder_name(pl + 2, name);
      systemlog_print(SYSTEMLOG_INFO, "%s.%d SAVE_FILE task: %d ,cyclic option : %d, folder name: %s \n\r",
                      __FUNCTION__, __LINE__, task, option, name_ok ? name.c_str() : "?");
      if (!name_ok) {
        code = QRL_ERR_ARG;
        break;
      }
      // The text for "app_data.csv": up to its NUL or the end of the message.
      std::string text;
      if (pl_len > 32) {
        const char* t = reinterpret_cast<const char*>(pl + 32);
        text.assign(t, strnlen(t, static_cast<size_t>(pl_len - 32)));
      }
      recorder_stateus_t st{};
      const bool st_ok = rec.get_running_status(&st) == 0;
      if (task == 1) {
        code = is_validate_record(QRL_CHECK_STORAGE | QRL_CHECK_NOT_EXISTS | QRL_CHECK_SPACE, root + name);
        if (code) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d error! Not Valid recording\n\r", __FUNCTION__, __LINE__);
          break;
        }
        // A recording already running is refused before the recorder is touched.
        if (!rec.is_first_recorder() && (!st_ok || st.rec_stat != 0)) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, Already Recording \n\r", __FUNCTION__, __LINE__);
          code = QRL_ERR_RECORDING;
          break;
        }
        if (rec.is_first_recorder()) {
          code = rec.start(QRL_EV_SAVE_FILE, name, 0);
        } else if (rec.get_active_muxes() == 0) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d No Camera \n\r", __FUNCTION__, __LINE__);
          code = QRL_ERR_NO_CAMERA;
        } else {
          code = rec.event(QRL_EV_SAVE_FILE, name, 0);
        }
        if (code == 0) {
          rec.write_csv_file(name, text);
          rec.save_id(name);
        }
      } else if (task == 0) {
        if (rec.is_first_recorder()) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, General Error \n\r", __FUNCTION__, __LINE__);
          code = QRL_ERR_GENERAL;
          break;
        }
        if (!st_ok || st.rec_stat != 1) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, Not In Cyclic Record \n\r", __FUNCTION__, __LINE__);
          code = QRL_ERR_STATE;
          break;
        }
        auto* qp = ex_qbrx_cfg ? ex_qbrx_cfg->at<quorril_params>(SLOT_quorril_params) : nullptr;
        rec.set_multiplyer(qp ? qp->multy_player : rec.multiplyer);
        int ev = 0, cycle = 0, checks = 0;
        if (option == 1) {
          ev = QRL_EV_SAVE_CYCLIC_STOP;
          checks = QRL_CHECK_STORAGE | QRL_CHECK_NOT_EXISTS;
        } else if (option == 0) {
          ev = QRL_EV_SAVE_CYCLIC_CONTINUE;
          cycle = cyclic_time;
          checks = QRL_CHECK_STORAGE | QRL_CHECK_NOT_EXISTS | QRL_CHECK_SPACE;
        } else {
          code = QRL_ERR_ARG;
          break;
        }
        code = is_validate_record(checks, root + name);
        if (code) break;
        code = rec.event(ev, name, cycle);
        if (code == 0) {
          rec.write_csv_file(name, text);
          rec.save_id(name);
        }
      } else {
        code = QRL_ERR_ARG;
      }
      break;
    }
    case QUORRIL_CMD_EVENT: {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d command: event\n\r", __FUNCTION__, __LINE__);
      if (rec.is_first_recorder()) {
        code = QRL_ERR_ARG;
        break;
      }
      recorder_stateus_t st{};
      if (rec.get_running_status(&st) != 0 || st.rec_stat == 0) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, Not Recording \n\r", __FUNCTION__, __LINE__);
        code = QRL_ERR_STATE;
        break;
      }
      const int task = pl[0];
      systemlog_print(SYSTEMLOG_INFO, "%s.%d CMD_EVENT event->task : %d\n\r", __FUNCTION__, __LINE__, task);
      int ev = 0;
      if (task == 1) {
        if (st.is_pause) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, Is allrady PAUSE \n\r", __FUNCTION__, __LINE__);
          code = QRL_ERR_STATE;
          break;
        }
        ev = QRL_EV_PAUSE;
      } else if (task == 2) {
        if (!st.is_pause) {
          systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, Not In Pause Or Record! \n\r", __FUNCTION__, __LINE__);
          code = QRL_ERR_ARG;
          break;
        }
        ev = QRL_EV_RESUME;
      } else if (task == 0) {
        ev = QRL_EV_STOP;
      } else {
        code = QRL_ERR_ARG;
        break;
      }
      code = rec.event(ev, "", 0);
      break;
    }
    case QUORRIL_CMD_GET_STATUS: {
      recorder_stateus_t st{};
      if (rec.get_running_status(&st) != 0)
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error NO DISK \n\r", __FUNCTION__, __LINE__);
      st.active = rec.get_active_muxes();
      st.auto_delete = mode_.load();
      send(QUORRIL_CMD_GET_STATUS, &st, sizeof st);
      return;
    }
    case QUORRIL_CMD_GET_DIRECTORY_COUNT: {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d command: get directory count\n\r", __FUNCTION__, __LINE__);
      directory_count_t r{};
      rec.get_directory_count(root, &r);
      send(QUORRIL_CMD_GET_DIRECTORY_COUNT, &r, sizeof r);
      return;
    }
    case QUORRIL_CMD_GET_DIRECTORY_INFO: {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d command: get directory info by index\n\r", __FUNCTION__, __LINE__);
      directory_info_t r{};
      rec.get_directory_info(root, &r, get_i32(pl));
      send(QUORRIL_CMD_GET_DIRECTORY_INFO, &r, sizeof r);
      return;
    }
    case QUORRIL_CMD_DELETE_DIRECTORY: {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d command: delete directory\n\r", __FUNCTION__, __LINE__);
      if (pl[0] == 0 && std::memchr(pl, 0, QUORRIL_NAME_FIELD)) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error no such directory \n\r", __FUNCTION__, __LINE__);
        code = QRL_ERR_NO_DIR;
      } else if (!take_folder_name(pl, name)) {
        code = QRL_ERR_ARG;
      } else {
        code = rec.delete_directory(root, name);
      }
      break;
    }
    case QUORRIL_CMD_SET_ONLINE_COPY: {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d command: set online copy flag\n\r", __FUNCTION__, __LINE__);
      const int flag = get_i32(pl);
      if (flag == 0 || flag == 1) {
        rec.set_copy_mode(flag);
      } else {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error invalid argument \n\r", __FUNCTION__, __LINE__);
        code = QRL_ERR_ARG;
      }
      break;
    }
    case QUORRIL_CMD_OFFLINE_COPY: {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d command: offline copy\n\r", __FUNCTION__, __LINE__);
      recorder_stateus_t st{};
      if (rec.get_running_status(&st) != 0 || st.rec_stat != 0) {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, You In Recording State \n\r", __FUNCTION__, __LINE__);
        code = QRL_ERR_RECORDING;
      } else {
        code = rec.offline_copy_mode(root);
      }
      break;
    }
    case QUORRIL_CMD_BATCH_COPY_STATUS: {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d command: QUORRIL_CMD_BATCH_COPY_STATUS\n\r", __FUNCTION__, __LINE__);
      copy_status_t r{};
      if (rec.get_batch_copy_status(&r) != 0)
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error NO DISK \n\r", __FUNCTION__, __LINE__);
      send(QUORRIL_CMD_BATCH_COPY_STATUS, &r, sizeof r);
      return;
    }
    case QUORRIL_CMD_SET_AUTO_DELETE_MODE: {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d command: QUORRIL_CMD_SET_AUTO_DELETE_MODE\n\r", __FUNCTION__, __LINE__);
      const int v = get_i32(pl);
      const int cur = mode_.load();
      if ((v == 1 && cur == 0) || (v == 0 && cur == 1)) {
        mode_.store(v);
        systemlog_print(SYSTEMLOG_INFO, "%s.%d  auto delete mode: (%d) \n\r", __FUNCTION__, __LINE__, v);
      } else {
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d AUTO_DELETE_MODE Error invalid argument (%d) \n\r", __FUNCTION__,
                        __LINE__, v);
        code = QRL_ERR_ARG;
      }
      break;
    }
    default:
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error, Invalid Arguments \n\r", __FUNCTION__, __LINE__);
      code = QRL_ERR_ARG;
      break;
  }
  quorril_reply_t r{};
  r.command = command;
  r.code = static_cast<uint8_t>(code);
  send(QUORRIL_CMD_REPLY, &r, sizeof r);
}

// ---- personality ----------------------------------------------------------------

quorril_handle_t* quorril_init() {
  systemlog_print(SYSTEMLOG_INFO, "%s.%d \n\r", __FUNCTION__, __LINE__);
  auto* h = new quorril_handle_t{};
  h->fifo = block_FifoNew();
  if (!h->fifo) return h;
  h->server = new quorril_server;
  h->server->start(h->fifo);
  h->control = new quorril_control;
  h->control->start(h->fifo);
  return h;
}

void quorril_term(quorril_handle_t* h) {
  if (!h) return;
  if (h->server) {
    h->server->stop();
    delete h->server;
    h->server = nullptr;
  }
  if (h->control) {
    h->control->stop();
    delete h->control;
    h->control = nullptr;
  }
  if (h->fifo) {
    block_FifoRelease(h->fifo);
    h->fifo = nullptr;
  }
}

void quorril_start_app() {
  systemlog_print(SYSTEMLOG_INFO, "%s.%d *** START *** \n\r", __FUNCTION__, __LINE__);
  g_quorril_handle = quorril_init();
}

void quorril_stop_app() {
  if (g_quorril_handle) {
    quorril_term(g_quorril_handle);
    delete g_quorril_handle;
  }
  g_quorril_handle = nullptr;
}
