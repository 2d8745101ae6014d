// Merid video control: recording of a mux (record 0, Controls 101 and 102),
// the Pyrrin low-resolution twin, file names, the duration count, the disk
// watcher and the hand-off of finished files to the catalogue.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "board_storage.h"
#include "media_binding.h"
#include "merid/merid_imp.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_helpers.h"
#include "merid_video/merid_video.h"
#include "oslite.h"
#include "os_thread.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "vexa_codes.h"
#include "vexaapi.h"

namespace merid_video {

namespace {

// Runs the recordings of the muxes. A start checks the medium, picks a free time-stamped name,
// sets the video, record and audio parameters and then starts the channel, with one duration
// thread per mux and one disk watcher shared by them. Finished files reach the catalogue through
// the recorder's events, and from stopRecording itself when splitting is off. Starts and stops of
// one mux take turns on rec_mu_[mux], while names, entries, duration flags and watcher state have
// short inner locks of their own.
constexpr uint32_t k_record_mask = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD;  // 0x25
constexpr int k_storage_unknown = -1;
constexpr int k_split_by_time = 1;
constexpr int k_split_by_size = 2;
constexpr int64_t k_split_unit_bytes = 1024 * 1024;  // "split_size_mb" counts these
constexpr int k_watch_period_ms = 1000;
constexpr int k_name_tries = 3600;          // seconds a name may move forward
constexpr time_t k_name_memory_s = 3600;    // a name given out this recently is remembered
constexpr mode_t k_folder_mode = 0755;
// The variants of one base name that may lie in a mux folder.
constexpr const char* k_name_variants[] = {"", "_enc", "_LOW", "_enc_LOW"};
constexpr const char* k_enc = "_enc";
constexpr const char* k_low = "_LOW";

// A stat that fails for another reason, such as missing access rights, also reads as "not there".
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Text that does not fit is cut and still terminated, so setRecordParams measures its paths first:
// a cut path would name a different file.
void copy_text(char* dst, size_t size, const std::string& src) { std::snprintf(dst, size, "%s", src.c_str()); }

// Settings a recording start needs, copied under the store's lock.
struct record_settings_t {
  // Two methods fill different parts of this: startRecording reads low and disk_full_option,
  // setRecordParams reads the encryption and split values. Fields a method does not read stay 0.
  int low = 0, encrypt = 0, disk_full_option = 0, split_mode = 0, split_time_min = 0, split_size_mb = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers shared with the still images.

bool MeridVideo::make_media_folder(const std::string& real) {
  // Makes the path one level at a time: "/a/b" gives mkdir of "/a", then of "/a/b". The search
  // starts one past pos, so a leading slash yields no empty part, and in the last round pos is
  // npos, which makes substr return the whole path.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = real.find('/', pos + 1);
    const std::string part = real.substr(0, pos);
    // EEXIST is accepted because the upper levels normally exist already. It is also what mkdir
    // reports for a plain file of that name, which the S_ISDIR test at the end refuses.
    if (!part.empty() && ::mkdir(part.c_str(), k_folder_mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The three values are loaded one after another and need not belong to the same moment, so callers
// compare total with used before they subtract. Without a manager the state is unknown and both
// sizes are 0.
void MeridVideo::storage(int& state, uint32_t& total_kb, uint32_t& used_kb) const {
  state = k_storage_unknown;
  total_kb = used_kb = 0;
  if (!m_manager) return;
  state = m_manager->m_storage_status.load();
  total_kb = m_manager->m_device_size.load();
  used_kb = m_manager->m_used_space.load();
}

// The medium's state before a start: an unknown state (and, for recordings,
// an unknown size) is looked at again, 1 s apart. 0 with the free space, or -1
// with the start's error code.
int MeridVideo::medium_free_kb(bool need_size, int& error, uint32_t& free_kb) const {
  int state = k_storage_unknown;
  uint32_t total = 0, used = 0;
  storage(state, total, used);
  // The calling thread sleeps here, and startRecording holds rec_mu_[mux] meanwhile, so a stop of
  // that mux waits too. If the tries run out with a known state but total still 0, the result can
  // be 0 with free_kb 0, which startRecording takes for a full disk unless disk_full_option is
  // set.
  for (int tries = 0; tries < STORAGE_TRIES && ((need_size && total == 0) || state == k_storage_unknown); ++tries) {
    OS_MSleep(1000);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d \n\r", __FUNCTION__, __LINE__);
    storage(state, total, used);
  }
  if (state == k_storage_unknown) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d disk problem - recording failed\n\r", __FUNCTION__, __LINE__);
    // The comma expression stores the code in error and then returns -1; startRecording uses the
    // same form.
    return error = ERROR_TYPE_DISK_ERROR, -1;
  }
  if (state == STORAGE_STATUS_MISSING) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d no disk - recording failed\n\r", __FUNCTION__, __LINE__);
    return error = ERROR_TYPE_NO_DISK, -1;
  }
  if (state == STORAGE_STATUS_UNMOUNTED) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d disk not formatted - recording failed\n\r", __FUNCTION__, __LINE__);
    return error = ERROR_TYPE_DISK_NOT_FORMATTED, -1;
  }
  // Both sizes are unsigned: with total 100 and used 120 a plain subtraction would wrap to about
  // four billion KB free.
  free_kb = total > used ? total - used : 0;
  return 0;
}

// The result says whether the flags could be read, not whether anything is active. Callers
// therefore test both the result and the bit they care about.
bool MeridVideo::active_flags(int mux, uint32_t& flags) const {
  flags = 0;
  const vexaapi_t* api = g_board_media.api;
  const int id = valid_mux(mux) ? m_mux[mux].load() : 0;
  if (!api || id == 0) return false;
  return api->Control(id, LIVE_CTRL_GET_ACTIVE, &flags) >= 0;
}

int MeridVideo::public_key_path(std::string& path) {
  std::string file_name;
  bool have = false;
  {
    // Only the name is copied under the store's lock; the block ends before the file system is
    // touched.
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    if (auto* pk = merid_detail::group<publicKeyCfg>(m_cfg, "publickey")) {
      have = true;
      file_name = pk->file_name;
    }
  }
  if (!have) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get public key params from cfg failed \n\r", __FUNCTION__, __LINE__);
  }
  path = std::string(KEY_FOLDER) + file_name;
  // The stored name is joined to the key folder: one that could leave it
  // counts as a missing key.
  struct stat st;
  // A missing "publickey" group leaves file_name empty, so that case ends here with -1 as well.
  // path has been filled in by then, so callers must go by the return value and not by path.
  if (file_name.empty() || !merid_detail::safe_file_name(file_name) ||
      ::stat(unit_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::printf("%s.%d Public key does not exist!\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Public key does not exist!\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return 0;
}

// Reserves the name it returns, so a second call for the same mux and kind in the same second gets
// a later one.
int MeridVideo::createFileName(std::string& name, int mux, const std::string& extension) {
  return make_name(name, mux, extension, true);
}

// Builds a name from the UTC time in whole seconds and the mux number counted from 1: nine seconds
// past midnight on mux 0 ends in T00_00_09_mux1.ts. From the current time it steps forward second
// by second until no file on the medium uses the name, and answers -1 after k_name_tries steps.
int MeridVideo::make_name(std::string& name, int mux, const std::string& extension, bool reserve) {
  if (!valid_mux(mux) || extension.empty()) return -1;
  time_t t = name_clock ? name_clock() : std::time(nullptr);
  // Recordings and everything else remember their last time separately. A still and a recording
  // may share a second because their extensions differ.
  const int kind = extension == "ts" ? 0 : 1;
  char device[16] = {};
  const bool have_device = m_manager && m_manager->getDeviceName(device) == 0;
  // With no device name the folder stays empty and the search on the medium is skipped; then only
  // the remembered time keeps names apart.
  const std::string folder = have_device ? unit_path(std::string(device) + "/mux" + std::to_string(mux + 1)) : "";
  // Held from reading the last time to storing the new one, so two threads that reserve for the
  // same mux and kind cannot both get the same second.
  std::lock_guard<std::mutex> lk(name_mu_);
  const time_t last = m_last_name[mux][kind];
  // With last = 1000, a clock at 1000 or set back to 995 gives 1001. If the clock was set back by
  // k_name_memory_s or more, the remembered time is ignored and the new clock is followed, as
  // names would otherwise stay far ahead of it.
  if (last != 0 && t <= last && last - t < k_name_memory_s) t = last + 1;
  for (int tries = 0; tries < k_name_tries; ++tries, ++t) {
    struct tm tmv;
    char stem[64];
    if (!gmtime_r(&t, &tmv)) return -1;
    const int n = std::snprintf(stem, sizeof stem, "D%04d_%02d_%02dT%02d_%02d_%02d_mux%d", tmv.tm_year + 1900,
                                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, mux + 1);
    if (n <= 0 || n >= static_cast<int>(sizeof stem)) return -1;
    bool taken = false;
    if (!folder.empty()) {
      // One existing variant makes the whole base name taken, even if the new file would carry
      // another suffix. Otherwise a plain recording could share its base with an older encrypted
      // one.
      for (const char* v : k_name_variants) {
        if (file_exists(folder + "/" + stem + v + "." + extension)) {
          taken = true;
          break;
        }
      }
    }
    if (taken) continue;
    if (reserve) m_last_name[mux][kind] = t;
    name = std::string(stem) + "." + extension;
    return 0;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Record parameters.

int MeridVideo::setRecordParams(int mux, const std::string& name) {
  // Fills one record_params_t, sets it on the main channel and then, with only the path changed,
  // on the twin. The result is 0, -1, an ERROR_TYPE code or the library's own code, and
  // startRecording passes it on as error.
  if (!valid_mux(mux)) return -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  const int tw = twin(mux);
  const int twin_id = tw >= 0 ? m_mux[tw].load() : 0;
  // A mux that has a twin needs both channels set up, even with enable_low_record off, because the
  // twin is given its parameters below in either case.
  if (!api || id == 0 || (tw >= 0 && twin_id == 0)) {
    std::fprintf(stderr, "%s.%d assertion failed: m_mux[mux] != 0 && m_mux[low_mux] != 0\n\r", __FUNCTION__, __LINE__);
    return ERROR_TYPE_INIT_FAILED;
  }
  record_settings_t rs;
  bool have_record = false;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    if (auto* r = merid_detail::group<recordCfg>(m_cfg, "record")) {
      have_record = true;
      rs.encrypt = r->enable_encrypt_record;
      rs.split_mode = r->split_mode;
      rs.split_time_min = r->split_time_min;
      rs.split_size_mb = r->split_size_mb;
    }
  }
  if (!have_record) {
    // Logged but not fatal here: rs keeps its zeros, so the file is named as a plain one and the
    // split fields of rp stay 0.
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get record params from cfg failed \n\r", __FUNCTION__, __LINE__);
  }
  char device[16] = {};
  const int dev_rc = m_manager ? m_manager->getDeviceName(device) : -1;
  if (dev_rc != 0) {
    std::printf("%s.%d: get_device_name ret(%d)\n\r", __FUNCTION__, __LINE__, dev_rc);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d  No device was found\n\r", __FUNCTION__, __LINE__);
    return ERROR_TYPE_DISK_ERROR;
  }
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return ERROR_TYPE_CREATE_FILE_NAME_FAILED;
  const std::string base = name.substr(0, dot), ext = name.substr(dot);
  // Folders count from 1, so mux 0 writes to "mux1". The twin's file goes into the same folder as
  // the main one and is told apart by its suffix.
  const std::string folder = std::string(device) + "/mux" + std::to_string(mux + 1);
  // For "X_mux1.ts" these are X_mux1.ts, X_mux1_enc.ts, X_mux1_LOW.ts and X_mux1_enc_LOW.ts. The
  // suffixes have to match k_name_variants, or make_name would no longer see such files on the
  // medium.
  const std::string plain = base + ext, enc = base + k_enc + ext, low = base + k_low + ext,
                    enc_low = base + k_enc + k_low + ext;
  const std::string& main_name = rs.encrypt ? enc : plain;
  const std::string& twin_name = rs.encrypt ? enc_low : low;
  std::printf("%s.%d file_full_name:%s \n", __FUNCTION__, __LINE__, (folder + "/" + main_name).c_str());
  if (!make_media_folder(unit_path(folder))) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d cannot make the folder %s\n\r", __FUNCTION__, __LINE__,
                    folder.c_str());
    return ERROR_TYPE_DISK_ERROR;
  }

  record_params_t rp{};
  copy_text(rp.root, sizeof rp.root, device);
  const std::string main_path = unit_path(folder + "/" + main_name);
  const std::string twin_path = unit_path(folder + "/" + twin_name);
  // Both paths are measured before the first Set, so a path that is too long leaves both channels
  // untouched. A length equal to the field size is refused too, since the terminating zero needs a
  // place.
  if (main_path.size() >= sizeof rp.path || twin_path.size() >= sizeof rp.path) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d path too long: %s\n\r", __FUNCTION__, __LINE__, main_path.c_str());
    return ERROR_TYPE_CREATE_FILE_NAME_FAILED;
  }
  rp.protocol = VEXA_RECORD_TS;
  if (have_record) {
    // The recorder splits by seconds, or by bytes: "split_size_mb" counts MB.
    if (rs.split_mode == k_split_by_time) {
      rp.split_size = rs.split_time_min * 60;
    } else if (rs.split_mode == k_split_by_size) {
      // Widened to 64 bits before multiplying: 4096 MB is 4294967296 bytes, too much for the
      // 32-bit field. From 2048 MB upwards the value is held at INT32_MAX, and a negative setting
      // becomes 0.
      const int64_t bytes = static_cast<int64_t>(rs.split_size_mb) * k_split_unit_bytes;
      rp.split_size = static_cast<int32_t>(bytes > INT32_MAX ? INT32_MAX : bytes < 0 ? 0 : bytes);
    }
    rp.encrypt_enable = rs.encrypt;
    rp.fn_mode = 1;
    rp.split_mode = rs.split_mode;
  }
  // With encryption on and no usable key the start fails; it does not fall back to a plain file.
  if (rs.encrypt) {
    std::string key;
    if (public_key_path(key) != 0) return -1;
    const std::string real_key = unit_path(key);
    if (real_key.size() >= sizeof rp.key_path) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d key path too long: %s\n\r", __FUNCTION__, __LINE__,
                      real_key.c_str());
      return -1;
    }
    copy_text(rp.key_path, sizeof rp.key_path, real_key);
  }
  // The recorder hands this pointer back with its events, so the object has to outlive any
  // recording that can still report one.
  rp.callback = &MeridVideo::record_callback;
  rp.callback_ctx = this;
  copy_text(rp.path, sizeof rp.path, main_path);
  std::printf("%s.%d record_params.filename: %s\n\r", __FUNCTION__, __LINE__, rp.path);
  int rc = api->Set(id, VEXA_REC_RECORD, &rp);
  if (rc != 0) return rc;
  {
    // Stored only after the library took the parameters. stopRecording later reads this name for
    // its log line and the catalogue.
    std::lock_guard<std::mutex> lk(entry_mu_);
    copy_text(m_rec[mux].name, sizeof m_rec[mux].name, main_name);
  }
  // The twin shares everything but the path, including the callback; insertRecordFile maps its mux
  // number back to the main one.
  if (twin_id) {
    copy_text(rp.path, sizeof rp.path, twin_path);
    rc = api->Set(twin_id, VEXA_REC_RECORD, &rp);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lk(entry_mu_);
    copy_text(m_rec[tw].name, sizeof m_rec[tw].name, twin_name);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Start and stop.

int MeridVideo::startRecording(int mux, int& error) {
  // Returns 0 with ERROR_TYPE_OK, or -1 with the cause in error. A mux that is already recording
  // leaves by the path that keeps ERROR_TYPE_UNKNOWN.
  error = ERROR_TYPE_UNKNOWN;
  if (!valid_mux(mux) || refuse_twin_start(mux)) return error = ERROR_TYPE_SET_PARAMS_FAILED, -1;
  // Held for the whole start, waiting for the medium included. The duration thread must not take
  // this lock, because end_duration joins that thread while it is held.
  std::lock_guard<std::mutex> op(rec_mu_[mux]);
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  const int tw = twin(mux);
  if (!api || id == 0) {
    std::printf("%s.%d Error Recording Failure mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: Recording Failure mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    return error = ERROR_TYPE_INIT_FAILED, -1;
  }
  if (tw >= 0 && m_mux[tw].load() == 0) {
    std::printf("%s.%d Error Low Recording Failure mux(%d)\n\r", __FUNCTION__, __LINE__, tw);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: Low Recording Failure mux(%d)\n\r", __FUNCTION__, __LINE__,
                    tw);
    return error = ERROR_TYPE_INIT_FAILED, -1;
  }
  uint32_t active = 0;
  // Only a LIVE_RECORD bit that was really read refuses the start; if the flags cannot be read,
  // the start goes on.
  if (active_flags(mux, active) && (active & LIVE_RECORD)) {
    if (m_log) m_log->write(merid_log::ERROR, "mux%d is already in recording", mux + 1);
    std::printf("%s.%d mux%d is already in recording \n\r", __FUNCTION__, __LINE__, mux + 1);
    return -1;
  }
  if (!m_cfg) {
    std::printf("%s.%d m_cfg is null\n\r", __FUNCTION__, __LINE__);
    return error = ERROR_TYPE_CFG_ERROR, -1;
  }
  int audio = -1, overlay = 0;
  record_settings_t rs;
  {
    // One lock covers the three groups, so their values belong together. It is released before
    // medium_free_kb, which may sleep for seconds.
    auto guard = m_cfg->guard();
    auto* st = merid_detail::group<streamCfg>(m_cfg, "stream" + std::to_string(mux));
    if (!st) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get stream params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return error = ERROR_TYPE_CFG_ERROR, -1;
    }
    auto* ov = merid_detail::group<overlayCfg>(m_cfg, "overlay");
    if (!ov) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get overlay params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return error = ERROR_TYPE_CFG_ERROR, -1;
    }
    auto* r = merid_detail::group<recordCfg>(m_cfg, "record");
    if (!r) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get record params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return error = ERROR_TYPE_CFG_ERROR, -1;
    }
    audio = st->audio;
    overlay = ov->enable;
    rs.low = r->enable_low_record;
    rs.disk_full_option = r->disk_full_option;
  }

  // The medium: an unknown state is looked at again, 1 s apart.
  uint32_t free_kb = 0;
  if (medium_free_kb(true, error, free_kb) != 0) return -1;
  // Free space equal to the limit already counts as full. With disk_full_option set the start is
  // allowed all the same, because the disk watcher then deletes old files to make room.
  if (free_kb <= MERID_DISK_FULL_FREE_KB && rs.disk_full_option == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Cannot start record disk is full\n\r", __FUNCTION__, __LINE__);
    return error = ERROR_TYPE_DISK_FULL, -1;
  }

  std::string name;
  // The name is reserved from here on. A failure further down does not give it back, so another
  // try within the same second gets the next one.
  if (createFileName(name, mux, "ts") != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: create file name failed\n\r", __FUNCTION__, __LINE__);
    std::printf("%s.%d create file name failed", __FUNCTION__, __LINE__);
    return error = ERROR_TYPE_CREATE_FILE_NAME_FAILED, -1;
  }
  if (m_log) m_log->write(merid_log::INFO, "mux%d file_name[%s]\n\r", mux + 1, name.c_str());

  int rc = setVideoParams(mux, 0);
  if (rc != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set video params failed. mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    return error = rc, -1;
  }
  uint32_t mask = k_record_mask;
  if (overlay) {
    systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d Record Overlay ON mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    mask |= LIVE_OVERLAY;
  }
  rc = setRecordParams(mux, name);
  if (rc != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set record params failed. mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    return error = rc, -1;
  }
  if (audio == -1) {
    systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d Audio not activate mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  } else {
    std::printf("%s.%d apply audio(%d)\n\r", __FUNCTION__, __LINE__, audio);
    // aerr only serves as the out argument of setAudioParams; the caller of this method is given
    // rc.
    int aerr = ERROR_TYPE_UNKNOWN;
    rc = setAudioParams(mux, aerr);
    if (rc != 0) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set record params failed. mux(%d)\n\r", __FUNCTION__, __LINE__,
                      mux);
      return error = rc, -1;
    }
    systemlog_print(SYSTEMLOG_MERID_DEBUG, "%s.%d Audio activate mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    mask |= LIVE_AUDIO;
  }
  {
    // The values of the previous recording are replaced before LIVE_CTRL_START, together under one
    // lock.
    std::lock_guard<std::mutex> lk(count_mu_);
    m_last_capture[mux] = 0;
    m_last_record[mux] = 0;
    m_record_progress = seconds_clock ? seconds_clock() : OS_GetSystemSeconds();
  }
  // Comes before the start so that the watcher is already in place when the channel begins to
  // write; the failure branch below takes the bit back.
  record_bit_set(mux);

  // The mask travels in the pointer argument itself, not behind it, unlike LIVE_CTRL_GET_ACTIVE,
  // which is given the address of a variable.
  if (api->Control(id, LIVE_CTRL_START, reinterpret_cast<void*>(static_cast<uintptr_t>(mask))) != 0) {
    std::printf("%s.%d Error Recording Failure\n\r", __FUNCTION__, __LINE__);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: Recording mux(%d) Failure\n\r", __FUNCTION__, __LINE__, mux);
    // Nothing records: the disk watcher has nothing to watch for this mux.
    record_bit_clear(mux);
    return error = ERROR_TYPE_START_FAILED, -1;
  }
  const uint32_t start_ms = OS_GetKHClock();
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d INFO: Start record mux(%d) bitsflags(0x%x)\n\r", __FUNCTION__, __LINE__,
                  mux, mask);
  std::printf("%s.%d start record mux(%d) bitsflags(0x%x) start_time(0x%x)\n\r", __FUNCTION__, __LINE__, mux, mask,
              start_ms);
  {
    std::lock_guard<std::mutex> lk(entry_mu_);
    m_rec[mux].start_ms = start_ms;
    m_rec[mux].duration_s = 0;
  }
  // Has to stay ahead of the next lines: it sets the flag to 0 and joins the old thread, and
  // assigning to a std::thread that is still joinable ends the program.
  end_duration(mux);  // a count left from a recording that ended without a stop
  // Raised before the thread starts, because recordDuration leaves its loop as soon as it reads
  // anything but 1.
  m_duration_flag[mux] = 1;
  const int64_t start_s = seconds_clock ? seconds_clock() : OS_GetSystemSeconds();
  m_duration_threads[mux] = OS_StartThread("merid_rec_dur", [this, mux, start_s] {
    // An exception that left a thread's function would end the whole program, so it stops here and
    // costs only the count.
    try {
      recordDuration(mux, start_s);
    } catch (...) {
      std::fprintf(stderr, "%s.%d duration count ended by an exception\n\r", "recordDuration", __LINE__);
    }
  });

  if (tw >= 0 && rs.low != 0) {
    // The twin gets the main mask without the audio bit; the overlay bit, when set, stays.
    const uint32_t low_mask = mask & ~static_cast<uint32_t>(LIVE_AUDIO);
    if (api->Control(m_mux[tw].load(), LIVE_CTRL_START, reinterpret_cast<void*>(static_cast<uintptr_t>(low_mask))) !=
        0) {
      // The main recording goes on without its low-resolution copy.
      std::printf("%s.%d Error low recording Failure\n\r", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: Low recording Failure\n\r", __FUNCTION__, __LINE__);
      // The answer is -1 although the main channel is recording, with its duration thread and
      // watcher bit in place. A caller that sees this code still has to call stopRecording to end
      // it.
      return error = ERROR_TYPE_START_LOW_RECORD_FAILED, -1;
    }
    std::printf("%s.%d start low record mux(%d) bitsflags(0x%x) start_time(0x%x)\n\r", __FUNCTION__, __LINE__, tw,
                low_mask, start_ms);
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d INFO: Start low record mux(%d) bitsflags(0x%x)\n\r", __FUNCTION__,
                    __LINE__, tw, low_mask);
  }
  error = ERROR_TYPE_OK;
  return 0;
}

// Stops the main channel, then its twin if that records too, and returns the library's answer, the
// twin's when one was stopped. With split_mode 0 it also enters the files in the catalogue itself,
// with size 0.
int MeridVideo::stopRecording(int mux) {
  if (!valid_mux(mux)) return -1;
  if (refuse_twin_start(mux)) {
    // A twin records and stops with its main mux.
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d mux(%d) is a low-resolution twin\n\r", __FUNCTION__, __LINE__, mux);
    return -1;
  }
  std::lock_guard<std::mutex> op(rec_mu_[mux]);
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  if (!api || id == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d : mux(%d) init live failed \n\r", __FUNCTION__, __LINE__, mux);
    std::printf("%s.%d: mux(%d) init live failed failed \n\r", __FUNCTION__, __LINE__, mux);
    return -1;
  }
  int split_mode = 0;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* r = merid_detail::group<recordCfg>(m_cfg, "record");
    if (!r) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get record params from cfg failed \n\r", __FUNCTION__, __LINE__);
      return -1;
    }
    split_mode = r->split_mode;
  }
  uint32_t active = 0;
  if (!active_flags(mux, active) || !(active & LIVE_RECORD)) {
    if (m_log) m_log->write(merid_log::ERROR, "mux%d is not recording", mux + 1);
    std::printf("%s.%d mux%d is not recording \n\r", __FUNCTION__, __LINE__, mux + 1);
    // A recording that ended in the library by itself leaves no count and
    // no watcher behind (its file came with the recorder's close event).
    if (m_rec_mask.load() & (1u << mux)) {
      end_duration(mux);
      record_bit_clear(mux);
    }
    return -1;
  }
  record_entry_t entry = record_entry(mux);
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d stop record mux(%d) name[%s]\n", __FUNCTION__, __LINE__, mux,
                  entry.name);
  int result = api->Control(id, LIVE_CTRL_STOP, reinterpret_cast<void*>(static_cast<uintptr_t>(LIVE_RECORD)));
  end_duration(mux);
  // Read again on purpose: end_duration has joined the count thread, whose last store wrote the
  // final length, while the copy taken before the stop may be about a second behind.
  entry = record_entry(mux);
  if (split_mode == 0 && m_files) m_files->appendFile(mux, entry.name, entry.duration_s, 0);
  const int tw = twin(mux);
  uint32_t twin_active = 0;
  if (tw >= 0 && active_flags(tw, twin_active) && (twin_active & LIVE_RECORD)) {
    result = api->Control(m_mux[tw].load(), LIVE_CTRL_STOP, reinterpret_cast<void*>(static_cast<uintptr_t>(LIVE_RECORD)));
    // The twin's file is listed under the main mux and with the main length, since no duration
    // thread is started for a twin.
    if (split_mode == 0 && m_files) m_files->appendFile(mux, record_entry(tw).name, entry.duration_s, 0);
  }
  // Last step, so the mux stays under the disk watcher until both channels have been told to stop.
  record_bit_clear(mux);
  return result;
}

// ---------------------------------------------------------------------------
// Duration count, disk watcher and the recorder's events.

void MeridVideo::recordDuration(int mux, int64_t start_s) {
  std::printf("%s.%d start duration calc mux%d\n\r", __FUNCTION__, __LINE__, mux);
  auto now_s = [this] { return seconds_clock ? seconds_clock() : OS_GetSystemSeconds(); };
  auto store = [&] {
    // The length is taken from the start time on each round instead of adding up ticks, so late
    // wake-ups do not pile up: start 100 and now 107 gives 7. A clock set back behind the start
    // gives 0.
    const int64_t d = now_s() - start_s;
    std::lock_guard<std::mutex> lk(entry_mu_);
    m_rec[mux].duration_s = static_cast<uint32_t>(d < 0 ? 0 : d);
    return m_rec[mux].duration_s;
  };
  for (;;) {
    std::unique_lock<std::mutex> lk(dur_mu_);
    // wait_for returns the predicate's value: true means the count is to end, false means a second
    // went by and the length is due for an update.
    if (dur_cv_.wait_for(lk, std::chrono::milliseconds(1000),
                         [&] { return m_duration_flag[mux].load() != 1 || m_rs_closing.load(); }))
      break;
    // Released before store takes entry_mu_, so the two locks are never nested here and
    // end_duration can lower the flag meanwhile.
    lk.unlock();
    store();
  }
  // One more store after the loop, so the time since the last round is counted as well.
  const uint32_t total = store();
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d rec mux%d sec(%llu)\n\r", __FUNCTION__, __LINE__, mux,
                  static_cast<unsigned long long>(total));
}

// The flag changes under dur_mu_ so that the wake-up cannot fall between the thread's test and its
// sleep. The join comes after the lock is released, because the thread needs dur_mu_ to wake.
// Callers hold rec_mu_[mux], which keeps two of them from joining the same thread.
void MeridVideo::end_duration(int mux) {
  {
    std::lock_guard<std::mutex> lk(dur_mu_);
    m_duration_flag[mux] = 0;
  }
  dur_cv_.notify_all();
  if (m_duration_threads[mux].joinable()) m_duration_threads[mux].join();
}

// Marks the mux as recording and makes sure a watcher runs. Setting m_record_run and testing
// m_record_alive under the lock that pause uses leaves two outcomes: the old watcher sees the 1
// and stays, or it has already given up its place and a new one is started. Once closing has begun
// no new thread is made.
void MeridVideo::record_bit_set(int mux) {
  std::lock_guard<std::mutex> lk(mng_mu_);
  if (m_rec_mask.load() == 0) std::printf("%s.%d start manage rec\n\r", __FUNCTION__, __LINE__);
  m_rec_mask |= 1u << mux;
  m_record_run = 1;
  if (m_record_alive || m_rs_closing.load()) return;
  // Joining with mng_mu_ held does not deadlock: a watcher that has set m_record_alive to false no
  // longer takes this lock.
  if (m_record_thread.joinable()) m_record_thread.join();  // it has given up its place already
  m_record_alive = true;
  m_record_thread = OS_StartThread("merid_rec_mng", [this] {
    try {
      manageRecord();
    } catch (...) {
      std::fprintf(stderr, "%s.%d disk watcher ended by an exception\n\r", "manageRecord", __LINE__);
      // Gives up the watcher's place, so that the next record_bit_set can start a new one instead
      // of relying on a dead thread.
      std::lock_guard<std::mutex> g(mng_mu_);
      m_record_alive = false;
    }
  });
}

// Only the last mux ends the watcher: clearing mux 0 from mask 5 leaves 4 and it runs on. The
// thread is signalled but not joined, since a call made from the watcher's own thread would then
// wait for itself.
void MeridVideo::record_bit_clear(int mux) {
  {
    std::lock_guard<std::mutex> lk(mng_mu_);
    m_rec_mask &= ~(1u << mux);
    if (m_rec_mask.load() == 0) m_record_run = 0;
  }
  mng_cv_.notify_all();
}

// False means the watcher has given up its place; its thread may still be on the way out.
bool MeridVideo::record_manager_running() {
  std::lock_guard<std::mutex> lk(mng_mu_);
  return m_record_alive;
}

// Body of the watcher thread. It reads disk_full_option once, so a changed setting counts only for
// the next watcher. Then it looks at the medium about once a second, and on a mounted one that is
// short of space it either deletes old files or stops the recordings.
void MeridVideo::manageRecord() {
  int option = 0;
  bool have = false;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    if (auto* r = merid_detail::group<recordCfg>(m_cfg, "record")) {
      have = true;
      option = r->disk_full_option;
    }
  }
  if (!have) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d error read config\n\r", __FUNCTION__, __LINE__);
    if (m_log) m_log->write(merid_log::ERROR, "%s.%d error read config", __FUNCTION__, __LINE__);
    std::lock_guard<std::mutex> lk(mng_mu_);
    m_record_alive = false;
    return;
  }
  // Waits up to ms; false when the watcher is to end (decided under the lock
  // that a start takes to keep it running).
  auto pause = [this](int ms) {
    std::unique_lock<std::mutex> lk(mng_mu_);
    mng_cv_.wait_for(lk, std::chrono::milliseconds(ms),
                     [this] { return m_record_run.load() == 0 || m_rs_closing.load(); });
    if (m_record_run.load() == 0 || m_rs_closing.load()) {
      m_record_alive = false;
      return false;
    }
    return true;
  };
  while (pause(k_watch_period_ms)) {
    int state = k_storage_unknown;
    uint32_t total = 0, used = 0;
    storage(state, total, used);
    const uint32_t free_kb = total > used ? total - used : 0;
    if (state != STORAGE_STATUS_MOUNTED || free_kb > MERID_DISK_FULL_FREE_KB) continue;
    const int free_mb = static_cast<int>(free_kb / 1024);
    if (option != 0) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Disk full free_size_mb(%d) - delete old Recording\n\r", __FUNCTION__,
                      __LINE__, free_mb);
      std::printf("%s.%d Disk full, free_size_mb(%d) - find old file to delete\n\r", __FUNCTION__, __LINE__, free_mb);
      // Any answer but -1 counts as progress: the loop pauses and reads the sizes again before it
      // deletes more. Having no catalogue counts as a failure.
      if ((m_files ? m_files->cyclicFileDeletion() : -1) != -1) continue;
      std::printf("%s.%d Disk full, cyclic file deletion failed - stops recording\n\r", __FUNCTION__, __LINE__);
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Disk full, cyclic file deletion failed - stops recording\n\r",
                      __FUNCTION__, __LINE__);
      // After a false answer this thread has to leave at once, because its place may already
      // belong to a new watcher.
      if (!pause(k_watch_period_ms)) return;
      stopAllRecord();
    } else {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Disk full - stop recording\n\r", __FUNCTION__, __LINE__);
      std::printf("%s.%d Disk full, free_size_mb(%d) - stop recording\n\r", __FUNCTION__, __LINE__, free_mb);
      // The loop is not left here; it ends in the next pause once the last recording bit has been
      // cleared.
      stopAllRecord();
    }
  }
}

// Entry point for the recorder's events, with the object that setRecordParams registered as
// context. Event 3 stops the mux; events 4 and 5 bring a finished file and pass it to the
// catalogue. Exceptions are caught here so that none runs back into the library.
void MeridVideo::record_callback(void* context, int event, int mux, ...) {
  std::fprintf(stderr, "%s.%d  Event(%d)\n\r", __FUNCTION__, __LINE__, event);
  auto* me = static_cast<MeridVideo*>(context);
  if (!me) return;
  try {
    if (event == 3) {
      std::fprintf(stderr, "%s.%d  mux(%d) \n\r", __FUNCTION__, __LINE__, mux);
      // Takes rec_mu_[mux], so it waits while a start or stop of the same mux is under way.
      me->stopRecording(mux);
    } else if (event == 4 || event == 5) {
      va_list ap;
      va_start(ap, mux);
      // Variable arguments carry no type information: path, seconds and size must be read in
      // exactly this order and with these types, or the values are garbage.
      const char* path = va_arg(ap, const char*);
      const int seconds = va_arg(ap, int);
      const uint64_t size = va_arg(ap, uint64_t);
      va_end(ap);
      if (event == 5) {
        std::printf("%s.%d end split fn(%s) mux(%d) time_sec(%d)\n\r", __FUNCTION__, __LINE__, path ? path : "", mux,
                    seconds);
      }
      me->insertRecordFile(mux, path, seconds, size);
    }
  } catch (const std::exception& e) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d mux(%d) event(%d): %s\n\r", __FUNCTION__, __LINE__, mux, event,
                    e.what());
  } catch (...) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d mux(%d) event(%d) failed\n\r", __FUNCTION__, __LINE__, mux, event);
  }
}

// Enters a file under its bare name, so "/a/mux1/x.ts" becomes "x.ts"; a null path becomes an
// empty name. Answers -1 without a catalogue.
int MeridVideo::insertRecordFile(int mux, const char* path, int seconds, uint64_t size) {
  const std::string full = path ? path : "";
  const size_t slash = full.find_last_of('/');
  const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
  // With low resolution on, a twin's number is brought back to its main mux: TWIN_OFFSET + 1
  // becomes 1. Otherwise the number is kept.
  const int catalogue_mux = (m_low_res && mux >= TWIN_OFFSET) ? mux - TWIN_OFFSET : mux;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d mux(%d) insert file[%s] size_bytes(%d)\n\r", __FUNCTION__, __LINE__,
                  catalogue_mux, name.c_str(), static_cast<int>(size));
  std::fprintf(stderr, "%s.%d mux(%d) file_name[%s] sec(%d) size_bytes(%d)\n\r", __FUNCTION__, __LINE__, catalogue_mux,
               name.c_str(), seconds, static_cast<int>(size));
  if (!m_files) return -1;
  // A negative length is entered as 0, because the cast to unsigned would turn it into a huge one.
  return m_files->appendFile(catalogue_mux, name, static_cast<uint32_t>(seconds < 0 ? 0 : seconds), size);
}

// Returns a copy made under the lock, so the caller can go on using the name while the duration
// thread writes. An invalid mux gives an empty entry.
MeridVideo::record_entry_t MeridVideo::record_entry(int mux) const {
  if (!valid_mux(mux)) return {};
  std::lock_guard<std::mutex> lk(entry_mu_);
  return m_rec[mux];
}

// Ends the helper threads of recordings and stills; no stop is sent to the channels here.
// m_rs_closing goes up first, so that record_bit_set starts no new watcher while the old one is
// being joined.
void MeridVideo::stop_recording_and_stills() {
  m_rs_closing = true;
  {
    std::lock_guard<std::mutex> lk(mng_mu_);
    m_record_run = 0;
  }
  mng_cv_.notify_all();
  {
    std::lock_guard<std::mutex> lk(dur_mu_);
    for (int mux = 0; mux < MUXES; ++mux) m_duration_flag[mux] = 0;
  }
  dur_cv_.notify_all();
  for (int mux = 0; mux < MUXES; ++mux) m_image_capture[mux] = 0;
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lk(mng_mu_);
    // The thread is moved out under the lock and joined after it, because the watcher needs
    // mng_mu_ to notice that it should end.
    watcher.swap(m_record_thread);
  }
  // Joined before any rec_mu_ is taken below, so a watcher that is busy stopping recordings can
  // finish.
  if (watcher.joinable()) watcher.join();
  for (int mux = 0; mux < MUXES; ++mux) {
    {
      // Keeps a start or stop that is still running from replacing or joining the same thread at
      // this moment; still_mu_ below does the same for the snapshot thread.
      std::lock_guard<std::mutex> op(rec_mu_[mux]);
      if (m_duration_threads[mux].joinable()) m_duration_threads[mux].join();
    }
    std::lock_guard<std::mutex> st(still_mu_[mux]);
    if (m_snapshot_threads[mux].joinable()) m_snapshot_threads[mux].join();
  }
}

}  // namespace merid_video
