// Quorril recorder: the raw frame-ring recorder channels of the media
// library, the recording ids ("ID.txt"), the folder list, deletion, copies
// and automatic deletion on the USB disk.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "board_storage.h"
#include "cfg_records.h"
#include "oslite.h"
#include "quorril/quorril.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "vexa_control.h"

namespace fs = std::filesystem;

std::map<int, std::string> id_list;
std::mutex list_mutex;

namespace {

constexpr int kStatusHandleParam = 1001;  // a live stream used only for the raw recorder's global queries

template <class T>
T* rec(int slot) {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<T>(slot) : nullptr;
}

void* int_arg(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

// The USB disk's mount point as a real path ("/sda1" under the root prefix).
std::string mount_point() { return unit_path(get_device_mount_point(QUORRIL_USB_INDEX)); }

bool usb_mounted(uint32_t* free_kb = nullptr) {
  int status = 0, kind = 0;
  uint32_t size = 0, total = 0, used = 0, fre = 0;
  const int r = GetDeviceInfo(QUORRIL_USB_INDEX, nullptr, &status, &kind, &size, &total, &used, &fre);
  if (free_kb) *free_kb = fre;
  return r >= 0 && status == STORAGE_STATUS_MOUNTED;
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::atomic<bool (*)()> g_mount_check{nullptr};

// Held across a deletion's busy test and removal, and across the start of a
// batch copy (which marks its folders busy before it returns): a folder is
// never removed under a copy that began after its busy test.
std::mutex g_folder_mutex;

// Whether the folder commands may work under root: the disk mounted (an empty
// mount-point folder left behind is no disk) and the root a folder.
bool medium_ready(const std::string& root) {
  bool (*check)() = g_mount_check.load();
  return (check ? check() : usb_mounted()) && is_dir(root);
}

// Whether a busy path has a component equal to name.
bool path_has_component(const std::string& path, const std::string& name) {
  if (name.empty()) return false;
  for (const auto& part : fs::path(path))
    if (part.string() == name) return true;
  return false;
}

// Without a board (tests, fuzzing) there is no media library and no camera.
const quorril_board_t kNoBoard = {[]() -> const vexaapi_t* { return nullptr; },
                                  [](int, cam_info_t*) { return -1; }};
std::atomic<const quorril_board_t*> g_board{nullptr};

const quorril_board_t& board() {
  const quorril_board_t* b = g_board.load();
  return b ? *b : kNoBoard;
}
const vexaapi_t* api() { return board().api(); }

}  // namespace

void quorril_set_board(const quorril_board_t* b) { g_board.store(b); }

void quorril_set_mount_check(bool (*mounted)()) { g_mount_check.store(mounted); }

std::string quorril_root() { return mount_point() + "/"; }

// ---- channels -----------------------------------------------------------

int quorril_recorder::is_first_recorder() const {
  for (unsigned h : handles)
    if (h) return 0;
  return 1;
}

int quorril_recorder::get_camera_status(int camera, int* present, int* width, int* height) {
  cam_info_t info{};
  const int r = board().cam_info(camera, &info);
  *present = info.present;
  *width = info.width;
  *height = info.height;
  return r;
}

int quorril_recorder::get_active_muxes() {
  int mask = 0;
  for (int n = 0; n < QUORRIL_CHANNELS; ++n) {
    auto* sc = rec<streaming_channel>(SLOT_streaming_channel + n);
    if (!sc) continue;
    int present = 0, w = 0, h = 0;
    if (get_camera_status(sc->video_uuid, &present, &w, &h) == 0 && present) mask |= 1 << n;
  }
  return mask;
}

int quorril_recorder::set_video_params(int channel, int camera) {
  const vexaapi_t* a = api();
  if (!handles[channel]) {
    int id = 0;
    stream_open_params_t p{VEXA_STREAM_LIVE, channel};
    if (!a || a->StreamOpen(&p, &id) != 0 || id <= 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d mux(%d) Open Live Fail \n\r", __FUNCTION__, __LINE__, channel);
      return QRL_ERR_REC_FAIL;
    }
    handles[channel] = static_cast<unsigned>(id);
  }
  cam_info_t info{};
  if (board().cam_info(camera, &info) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error get_camera_info, mux(%d) \n\r", __FUNCTION__, __LINE__, channel);
    return QRL_ERR_REC_FAIL;
  }
  video_capture_params_t vc{};
  vc.cam_word = info.mode;
  vc.source_kind = info.kind;
  vc.devid = info.devid;
  vc.mch_id = info.channel;
  // The selected mode as get_cam_info reports it: format, size, frame rate.
  vc.fourcc = static_cast<uint32_t>(info.fixed);
  vc.width = info.width;
  vc.height = info.height;
  vc.fps = info.fps_or_format;
  auto* fr = rec<video_frame_rate>(SLOT_video_frame_rate + channel);
  if (fr && fr->time_laps > 0) vc.interval_ms = static_cast<int32_t>(1000.0 / fr->time_laps);
  vc.buf_count = QUORRIL_CAPTURE_MODE;
  const int r = a->Set(static_cast<int>(handles[channel]), VEXA_REC_VIDEO_CAPTURE, &vc);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d mux(%d) ret(%d) \n\r", __FUNCTION__, __LINE__, channel, r);
  return r;
}

int quorril_recorder::start_record(int channel, int, int event, const std::string& name, int cycle) {
  record_params_t rp{};
  // The board's own path: the media library puts the root prefix in front.
  const std::string root = get_device_mount_point(QUORRIL_USB_INDEX);
  const vexaapi_t* a = api();
  if (!handles[channel] || !a) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error Recording Failure, mux(%d) \n\r", __FUNCTION__, __LINE__, channel);
    return QRL_ERR_REC_FAIL;
  }
  // The storage root must fit its field whole; a cut path would record elsewhere.
  if (root.size() >= sizeof rp.root) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d root [%s] does not fit the record, mux(%d) \n\r", __FUNCTION__, __LINE__,
                    root.c_str(), channel);
    return QRL_ERR_REC_FAIL;
  }
  std::memcpy(rp.root, root.data(), root.size());
  std::memcpy(rp.event_dir, name.data(), std::min(name.size(), sizeof rp.event_dir));
  rp.protocol = QUORRIL_RECORD_RAW;
  rp.raw_cyclic = event == QRL_EV_START_CYCLIC ? 1 : 0;
  rp.raw_cyclic_sec = cycle;
  rp.raw_app_mode = 1;
  rp.raw_event = event;
  systemlog_print(SYSTEMLOG_INFO, "%s.%d record_params.rec_cycle_sec = (%d) \n\r", __FUNCTION__, __LINE__, cycle);
  a->Set(static_cast<int>(handles[channel]), VEXA_REC_RECORD, &rp);
  systemlog_print(SYSTEMLOG_INFO, "%s.%d set start recording, mux(%d) \n\r", __FUNCTION__, __LINE__, channel);
  return a->Control(static_cast<int>(handles[channel]), LIVE_CTRL_START, reinterpret_cast<void*>(uintptr_t{QUORRIL_RECORD_MASK}));
}

int quorril_recorder::start(int ev, const std::string& name, int cycle) {
  const int cameras = get_active_muxes();
  active_mask = 0;
  int result = QRL_ERR_NO_CAMERA;
  for (int n = 0; n < QUORRIL_CHANNELS; ++n) {
    if (!(cameras & (1 << n))) continue;
    auto* sc = rec<streaming_channel>(SLOT_streaming_channel + n);
    const int camera = sc ? sc->video_uuid : n;
    result = set_video_params(n, camera);
    if (result != 0) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d set video pararms failed\n\r", __FUNCTION__, __LINE__);
      continue;
    }
    result = start_record(n, camera, ev, name, cycle);
    if (result != 0)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d start record failed\n\r", __FUNCTION__, __LINE__);
    else
      active_mask |= 1 << n;
  }
  if (!active_mask && result == QRL_ERR_NO_CAMERA) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d No Camera \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_NO_CAMERA;
  }
  if (result == 0 && ev == QRL_EV_SAVE_FILE) {
    std::lock_guard<std::mutex> g(mutex_);
    linear_ = name;
  }
  return result;
}

int quorril_recorder::event(int ev, const std::string& name, int cycle) {
  quorril_event_t e{};
  e.event_id = ev;
  std::strncpy(e.dir, name.c_str(), sizeof e.dir - 1);
  e.seconds = cycle;
  systemlog_print(SYSTEMLOG_INFO, "%s.%d quorril_event.cyclic_seconds[%d]\n\r", __FUNCTION__, __LINE__, cycle);
  const vexaapi_t* a = api();
  int result = 0;
  for (int n = 0; n < QUORRIL_CHANNELS; ++n)
    if (a && handles[n] && (active_mask & (1 << n))) result = a->Control(static_cast<int>(handles[n]), LIVE_CTRL_RAW_EVENT, &e);
  if (result == 0 && (ev == QRL_EV_SAVE_FILE || ev == QRL_EV_STOP)) {
    std::lock_guard<std::mutex> g(mutex_);
    linear_ = ev == QRL_EV_SAVE_FILE ? name : std::string();
  }
  return result;
}

std::string quorril_recorder::linear_folder() const {
  std::lock_guard<std::mutex> g(mutex_);
  return linear_;
}

int quorril_recorder::set_multiplyer(int value) {
  const vexaapi_t* a = api();
  for (unsigned h : handles)
    if (a && h) a->Control(static_cast<int>(h), LIVE_CTRL_RAW_MULTI_PLAYER, int_arg(value));
  multiplyer = value;
  return 0;
}

int quorril_recorder::get_run_status(int channel, quorril_status_t* state) {
  const vexaapi_t* a = api();
  if (!a || !handles[channel]) return -1;
  return a->Control(static_cast<int>(handles[channel]), LIVE_CTRL_RAW_GET_STATE, state);
}

int quorril_recorder::init_global_handle() {
  std::lock_guard<std::mutex> g(mutex_);
  const vexaapi_t* a = api();
  if (!a || status_handle) return -1;
  int id = 0;
  stream_open_params_t p{VEXA_STREAM_LIVE, kStatusHandleParam};
  if (a->StreamOpen(&p, &id) != 0 || id <= 0) return -1;
  status_handle = static_cast<unsigned>(id);
  return 0;
}

int quorril_recorder::get_run_g_status(quorril_status_t* state) {
  const vexaapi_t* a = api();
  if (!a || !status_handle) return -1;
  return a->Control(static_cast<int>(status_handle), LIVE_CTRL_RAW_GET_STATE, state);
}

int quorril_recorder::get_running_status(recorder_stateus_t* s) {
  std::memset(s, 0, sizeof *s);
  int paused = 0;
  for (int n = 0; n < QUORRIL_CHANNELS; ++n) {
    if (!handles[n] || !(active_mask & (1 << n))) continue;
    quorril_status_t st{};
    if (get_run_status(n, &st) != 0) continue;
    s->active |= 1 << n;
    const bool recording = st.words[0] == 1 || st.words[0] == 2;
    s->rec_stat = recording ? st.words[0] : 0;
    // The pause flag of the channels that record (the status handle's own
    // recorder never receives events): paused when any of them is.
    if (recording && st.words[1]) paused = 1;
  }
  s->is_pause = paused;
  if (!status_handle) init_global_handle();
  quorril_status_t g{};
  if (get_run_g_status(&g) == 0) {
    s->bg_tasks = g.words[2];
    s->online_copy = g.words[8];
  }
  if (s->rec_stat != 2) {
    std::lock_guard<std::mutex> g(mutex_);
    linear_.clear();
  }
  uint32_t fre = 0;
  if (!usb_mounted(&fre)) {
    s->freeMG = 0;
    return QRL_ERR_NO_STORAGE;
  }
  s->freeMG = static_cast<int32_t>(fre >> 10);
  return 0;
}

// ---- copies ---------------------------------------------------------------

int quorril_recorder::set_copy_flag(int flag) {
  const vexaapi_t* a = api();
  if (a && status_handle) a->Control(static_cast<int>(status_handle), LIVE_CTRL_RAW_ONLINE_COPY, int_arg(flag));
  return 0;
}

int quorril_recorder::set_copy_mode(int flag) {
  if (!status_handle) init_global_handle();
  set_copy_flag(flag);
  return 0;
}

int quorril_recorder::offline_copy() {
  const vexaapi_t* a = api();
  if (!a || !status_handle) return -1;
  const std::string root = quorril_root();
  return a->Control(static_cast<int>(status_handle), LIVE_CTRL_RAW_OFFLINE_COPY, root.c_str());
}

int quorril_recorder::get_copy_status(quorril_batch_copy_status_t* state) {
  const vexaapi_t* a = api();
  if (!a || !status_handle) return -1;
  return a->Control(static_cast<int>(status_handle), LIVE_CTRL_RAW_COPY_STATUS, state);
}

int quorril_recorder::get_batch_copy_status(copy_status_t* reply) {
  if (!status_handle) init_global_handle();
  quorril_batch_copy_status_t st{};
  if (get_copy_status(&st) == -1) return QRL_ERR_GENERAL;
  if (st.words[0] == 0) return 0;
  reply->state = st.words[0];
  reply->progress = st.words[1];
  std::memset(reply->name, 0, sizeof reply->name);
  std::memcpy(reply->name, st.text, std::min(strnlen(st.text, sizeof st.text), sizeof reply->name - 1));
  return 0;
}

int quorril_recorder::offline_copy_mode(const std::string& root) {
  if (!is_dir(root)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d storage device not exist \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_NO_STORAGE;
  }
  copy_status_t scratch{};
  if (get_batch_copy_status(&scratch) != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d General Error. \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_GENERAL;
  }
  if (scratch.state != 0) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error - batch copy is already working. \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_COPY_RUNNING;
  }
  if (!status_handle) init_global_handle();
  std::lock_guard<std::mutex> g(g_folder_mutex);
  offline_copy();
  return 0;
}

int quorril_recorder::get_busy_files_list(quorril_busy_map_t& map) {
  map.clear();
  const vexaapi_t* a = api();
  if (!status_handle) init_global_handle();
  if (!a || !status_handle) return -1;
  return a->Control(static_cast<int>(status_handle), LIVE_CTRL_RAW_BUSY_FILES, &map);
}

// ---- folders --------------------------------------------------------------

int quorril_recorder::get_directory_count(const std::string& root, directory_count_t* reply) {
  reply->status = 0;
  reply->count = 0;
  if (!medium_ready(root)) {
    reply->status = QRL_ERR_NO_STORAGE;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d storage device not exist \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string n = e.path().filename().string();
    if (e.is_directory(ec) && !e.is_symlink(ec) && n.rfind("mux", 0) != 0) ++reply->count;
  }
  return 0;
}

int quorril_recorder::get_directory_info(const std::string& root, directory_info_t* reply, int index) {
  if (!medium_ready(root)) {
    reply->status = QRL_ERR_NO_STORAGE;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d storage device not exist \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_NO_STORAGE;
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("mux", 0) != 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  if (index < 0 || index >= static_cast<int>(names.size())) {
    reply->status = QRL_ERR_NO_INDEX;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d There is no folder in the specified index. f_count = (%d) index (%d)\n\r",
                    __FUNCTION__, __LINE__, static_cast<int>(names.size()), index);
    return QRL_ERR_NO_DIR;
  }
  const std::string& name = names[static_cast<size_t>(index)];
  quorril_busy_map_t busy;
  get_busy_files_list(busy);
  reply->busy = 0;
  reply->progress = 0;
  for (const auto& [path, d] : busy) {
    if (!path_has_component(path, name)) continue;
    reply->busy = 1;
    reply->progress =
        static_cast<uint8_t>(d.frames_total ? static_cast<int64_t>(d.frames_done) * 100 / d.frames_total : 0);
  }
  reply->size = static_cast<int32_t>(get_directory_size(root + name));
  std::memset(reply->name, 0, sizeof reply->name);
  std::strncpy(reply->name, name.c_str(), sizeof reply->name - 1);
  reply->status = 0;
  return 0;
}

int quorril_recorder::delete_directory(const std::string& root, const std::string& name) {
  if (!medium_ready(root)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d storage device not exist \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_NO_STORAGE;
  }
  const std::string folder = root + name;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d no such directory \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_NO_DIR;
  }
  std::lock_guard<std::mutex> folder_lock(g_folder_mutex);
  quorril_busy_map_t busy;
  get_busy_files_list(busy);
  bool any = false;
  for (const auto& [path, d] : busy) {
    if (!path_has_component(path, name)) continue;
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d [%s] is busy now \n\r", __FUNCTION__, __LINE__, path.c_str());
    any = true;
  }
  if (any) return QRL_ERR_BUSY;
  fs::remove_all(folder, ec);
  if (ec) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Error deleting directory: %s \n\r", __FUNCTION__, __LINE__,
                    ec.message().c_str());
    return QRL_ERR_GENERAL;
  }
  std::lock_guard<std::mutex> g(list_mutex);
  for (auto it = id_list.begin(); it != id_list.end(); ++it) {
    if (it->second != folder) continue;
    systemlog_print(SYSTEMLOG_INFO, "%s.%d remove id(%d) from list, dir(%s)\n\r", __FUNCTION__, __LINE__, it->first,
                    folder.c_str());
    id_list.erase(it);
    break;
  }
  return 0;
}

int quorril_recorder::get_free_id(const std::string& path) {
  std::lock_guard<std::mutex> g(list_mutex);
  const int id = id_list.empty() ? 1 : id_list.rbegin()->first + 1;
  id_list[id] = path;
  systemlog_print(SYSTEMLOG_QUAD_DVR_DEBUG, "%s.%d create record id(%d) id_map_size(%d) \n\r", __FUNCTION__, __LINE__,
                  id, static_cast<int>(id_list.size()));
  return id;
}

int quorril_recorder::save_id(const std::string& name) {
  if (!usb_mounted()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Storage device not exists \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_NO_STORAGE;
  }
  const std::string folder = mount_point() + "/" + name;
  const int id = get_free_id(folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream f(folder + "/ID.txt", std::ios::trunc);
  if (!f) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d fail to open \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_EXISTS;
  }
  f << id << "\n";
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Creating the file 'ID.txt' - succeeded, id(%d)\n\r", __FUNCTION__, __LINE__, id);
  return 0;
}

int quorril_recorder::write_csv_file(const std::string& name, const std::string& text) {
  if (!usb_mounted()) return QRL_ERR_NO_STORAGE;
  const std::string folder = mount_point() + "/" + name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream f(folder + "/app_data.csv", std::ios::trunc);
  if (!f) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d fail to open \n\r", __FUNCTION__, __LINE__);
    return QRL_ERR_EXISTS;
  }
  f << text << "\n";
  return 0;
}

// ---- free functions -----------------------------------------------------------

uint64_t get_directory_size(const std::string& path) {
  uint64_t sum = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (fs::is_regular_file(it->path(), e2)) {
      const auto n = fs::file_size(it->path(), e2);
      if (!e2) sum += n;
    }
    if (e2)
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Filesystem error with file [%s]:%s!\n\r", __FUNCTION__, __LINE__,
                      it->path().c_str(), e2.message().c_str());
  }
  return sum >> 10;
}

uint32_t quorril_get_free_memory() {
  uint32_t fre = 0;
  if (!usb_mounted(&fre)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Storage device not exists \n\r", __FUNCTION__, __LINE__);
    return 0;
  }
  return fre;
}

int initialize_id_list() {
  if (!usb_mounted()) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d Storage device not exists \n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  const std::string mp = mount_point();
  std::lock_guard<std::mutex> g(list_mutex);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(mp, ec)) {
    if (!e.is_directory(ec)) continue;
    const std::string id_file = e.path().string() + "/ID.txt";
    if (!fs::exists(id_file, ec)) continue;
    std::ifstream f(id_file);
    if (!f) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d Failed to open file: %s \n\r", __FUNCTION__, __LINE__, id_file.c_str());
      return -1;
    }
    std::string line;
    std::getline(f, line);
    try {
      size_t used = 0;
      const int id = std::stoi(line, &used);
      id_list[id] = mp + "/" + e.path().filename().string();
    } catch (...) {
      // not a number: the folder keeps no id
    }
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d end initialize, id_list_size(%d) \n\r", __FUNCTION__, __LINE__,
                  static_cast<int>(id_list.size()));
  return 0;
}

void delete_dir(const std::string& path) {
  if (!is_dir(path)) {
    systemlog_print(SYSTEMLOG_ERROR, "%s.%d error, invalid path: %s\n\r", __FUNCTION__, __LINE__, path.c_str());
    return;
  }
  const fs::path p(path);
  quorril_handler_recorder().delete_directory(p.parent_path().string() + "/", p.filename().string());
}

int auto_delete_pass(quorril_recorder& recorder, uint32_t threshold_kb, std::atomic<int>& run) {
  int removed = 0;
  uint32_t fre = quorril_get_free_memory();
  std::vector<int> skipped;
  while (fre != 0 && fre <= threshold_kb && run.load()) {
    int id = 0;
    std::string path;
    {
      std::lock_guard<std::mutex> g(list_mutex);
      for (const auto& [k, v] : id_list) {
        if (std::find(skipped.begin(), skipped.end(), k) != skipped.end()) continue;
        id = k;
        path = v;
        break;
      }
    }
    if (path.empty()) break;  // nothing left that can be removed this turn
    const fs::path p(path);
    const std::string name = p.filename().string();
    int r = QRL_ERR_BUSY;
    if (!recorder.linear_folder().empty() && recorder.linear_folder() == name) {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d folder[%s] is being recorded, kept\n\r", __FUNCTION__, __LINE__, path.c_str());
    } else {
      systemlog_print(SYSTEMLOG_INFO, "%s.%d disk is full, delete folder[%s], id(%d) \n\r", __FUNCTION__, __LINE__,
                      path.c_str(), id);
      r = recorder.delete_directory(p.parent_path().string() + "/", name);
    }
    if (r == 0) {
      ++removed;
    } else if (r == QRL_ERR_NO_DIR) {
      // The folder is gone: its id goes too.
      std::lock_guard<std::mutex> g(list_mutex);
      id_list.erase(id);
    } else {
      skipped.push_back(id);
    }
    fre = quorril_get_free_memory();
  }
  return removed;
}

namespace {
constexpr int kAutoDeleteStepMs = 200;  // a stop is seen within this
std::atomic<int> g_auto_delete_turn_ms{QUORRIL_AUTO_DELETE_TURN_MS};
}  // namespace

void quorril_set_auto_delete_turn_ms(int ms) { g_auto_delete_turn_ms.store(ms > 0 ? ms : QUORRIL_AUTO_DELETE_TURN_MS); }

void auto_delete_task(std::atomic<int>& run, std::atomic<int>& mode) {
  systemlog_print(SYSTEMLOG_INFO, "%s.%d Start Task Auto_Delete\n\r", __FUNCTION__, __LINE__);
  while (run.load()) {
    if (mode.load()) auto_delete_pass(quorril_handler_recorder(), QUORRIL_AUTO_DELETE_KB, run);
    const int turn = g_auto_delete_turn_ms.load();
    for (int waited = 0; waited < turn && run.load(); waited += kAutoDeleteStepMs)
      OS_MSleep(static_cast<unsigned>(std::min(kAutoDeleteStepMs, turn - waited)));
  }
  systemlog_print(SYSTEMLOG_INFO, "%s.%d #### End Auto_Delete Task \n\r", __FUNCTION__, __LINE__);
}
