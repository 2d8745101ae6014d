// Merid video control: still images of a mux (record 25, start bit 0x1000),
// one image or a sequence at a fixed interval, plain or encrypted, each
// handed to the catalogue.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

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
#include "vexaapi.h"

namespace merid_video {

namespace {

constexpr int32_t k_snapshot_word = 3;  // the word after the quality

// "_enc" before the last '.' of a name.
std::string encrypted_name(const std::string& name) {
  // Only the last dot counts: "a.b.jpeg" becomes "a.b_enc.jpeg", and a name without a dot gets the
  // suffix at its end.
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return name + "_enc";
  return name.substr(0, dot) + "_enc" + name.substr(dot);
}

}  // namespace

// Checks everything that can be checked up front, sets the encoder to JPEG and leaves the images
// to a worker thread. A return of 0 means that the worker was started, not that an image exists.
int MeridVideo::startImageCapture(int mux, int& error) {
  error = ERROR_TYPE_UNKNOWN;
  // The comma expression stores the reason in error and returns -1. The other failure returns
  // below use the same form.
  if (!valid_mux(mux) || refuse_twin_start(mux)) return error = ERROR_TYPE_SET_PARAMS_FAILED, -1;
  // Held for the whole start, so two callers on one mux can't both pass the alive test and start
  // two workers.
  std::lock_guard<std::mutex> op(still_mu_[mux]);
  if (!g_board_media.api || m_mux[mux].load() == 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d : mux(%d) init live failed \n\r", __FUNCTION__, __LINE__, mux);
    std::printf("%s.%d: mux(%d) init live failed failed \n\r", __FUNCTION__, __LINE__, mux);
    return error = ERROR_TYPE_INIT_FAILED, -1;
  }
  // This flag follows the thread, while m_image_capture is the request to go on. A start soon
  // after a stop can still be refused until the worker has really ended. In that case error keeps
  // ERROR_TYPE_UNKNOWN.
  if (m_snapshot_alive[mux].load()) {
    // A running sequence is not joined here: it ends only when it is stopped.
    if (m_log) m_log->write(merid_log::ERROR, "mux%d image capture is already running", mux + 1);
    std::printf("%s.%d mux%d image capture is already running\n\r", __FUNCTION__, __LINE__, mux + 1);
    return -1;
  }
  bool have_overlay = false;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    // Only the presence of the group matters here. The worker looks it up again and reads its
    // enable value then.
    have_overlay = merid_detail::group<overlayCfg>(m_cfg, "overlay") != nullptr;
  }
  if (!have_overlay) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get overlay params from cfg failed\n\r", __FUNCTION__, __LINE__);
    return error = ERROR_TYPE_CFG_ERROR, -1;
  }
  uint32_t free_kb = 0;
  if (medium_free_kb(false, error, free_kb) != 0) return -1;
  if (free_kb < STILL_MIN_FREE_KB) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Cannot create image- disk is full\n\r", __FUNCTION__, __LINE__);
    return error = ERROR_TYPE_DISK_FULL, -1;
  }
  // A name as a check only: each image takes its own later.
  std::string name;
  if (make_name(name, mux, "jpeg", false) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: create file name failed\n\r", __FUNCTION__, __LINE__);
    std::printf("%s.%d create file name failed", __FUNCTION__, __LINE__);
    return error = ERROR_TYPE_CREATE_FILE_NAME_FAILED, -1;
  }
  // The encoder record must be JPEG before the worker triggers the first image. A failure code is
  // passed on unchanged through error.
  const int rc = setVideoParams(mux, 1);
  std::printf("%s.%d ret(%d)\n\r", __FUNCTION__, __LINE__, rc);
  if (rc != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set video params failed. mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
    return error = rc, -1;
  }
  std::printf("%s.%d m_create_snapshot_active(%d)\n\r", __FUNCTION__, __LINE__, m_image_capture[mux].load());
  // Must be set before the thread starts: the worker tests it before its first image and would
  // otherwise finish without taking one.
  m_image_capture[mux] = 1;
  // A finished thread stays joinable until it is joined, and assigning over a joinable std::thread
  // ends the process. The alive test above makes sure this join doesn't wait for a running
  // sequence.
  if (m_snapshot_threads[mux].joinable()) m_snapshot_threads[mux].join();  // it has ended
  // Set before the launch and not after it. A very short worker could clear the flag first, and a
  // late true would then block every later start.
  m_snapshot_alive[mux] = true;
  try {
    m_snapshot_threads[mux] = OS_StartThread("merid_snapshot", [this, mux] {
      // An exception that left the thread function would end the process, so it is caught here.
      // The request flag is cleared too, and the alive flag below is reset on both paths.
      try {
        setSequenseSnapshot(mux);
      } catch (...) {
        std::fprintf(stderr, "%s.%d still capture ended by an exception\n\r", "setSequenseSnapshot", __LINE__);
        m_image_capture[mux] = 0;
      }
      m_snapshot_alive[mux] = false;
    });
  } catch (...) {
    // No worker exists to reset the flags when the launch fails, so both are taken back here.
    m_snapshot_alive[mux] = false;
    m_image_capture[mux] = 0;
    return error = ERROR_TYPE_UNKNOWN, -1;
  }
  return 0;
}

// Only withdraws the request and returns at once, without joining. An image already in progress is
// still waited for by the worker, so use snapshot_running to learn when it has ended.
int MeridVideo::stopImageCapture(int mux) {
  if (!valid_mux(mux)) return -1;
  m_image_capture[mux] = 0;
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d mux%d Stop image capture\n\r", __FUNCTION__, __LINE__, mux);
  if (m_log) m_log->write(merid_log::INFO, "mux%d stop image cature", mux + 1);
  return 0;
}

bool MeridVideo::snapshot_running(int mux) const { return valid_mux(mux) && m_snapshot_alive[mux].load(); }

// Fills the snapshot record for one image and creates its folder if needed. It has to run before
// each start, as every image has its own path. Any non-zero return makes the worker give up the
// sequence.
int MeridVideo::setSnapshotParams(int mux, const std::string& name, int encrypt) {
  if (!valid_mux(mux)) return -1;
  const vexaapi_t* api = g_board_media.api;
  const int id = m_mux[mux].load();
  if (!api || id == 0) return ERROR_TYPE_INIT_FAILED;
  int quality = 0;
  bool have = false;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    if (auto* ic = merid_detail::group<imageCaptureCfg>(m_cfg, "image_capture")) {
      have = true;
      quality = ic->quality;
    }
  }
  if (!have) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d get image capture params from cfg failed \n\r", __FUNCTION__,
                    __LINE__);
    return ERROR_TYPE_CFG_ERROR;
  }
  char device[16] = {};
  // A missing manager is treated like a missing device.
  const int dev_rc = m_manager ? m_manager->getDeviceName(device) : -1;
  if (dev_rc != 0) {
    std::printf("%s.%d: get_device_name ret(%d)\n\r", __FUNCTION__, __LINE__, dev_rc);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d  No device was found\n\r", __FUNCTION__, __LINE__);
    return ERROR_TYPE_DISK_ERROR;
  }
  // Folder names count from 1, so mux 0 writes below "mux1" on the current device.
  const std::string folder = std::string(device) + "/mux" + std::to_string(mux + 1);
  if (!make_media_folder(unit_path(folder))) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d cannot make the folder %s\n\r", __FUNCTION__, __LINE__,
                    folder.c_str());
    return ERROR_TYPE_DISK_ERROR;
  }
  snapshot_params_t sp{};
  const std::string path = unit_path(folder + "/" + name);
  // Equal length is refused as well, because the terminating zero needs a byte. A cut path would
  // name a different file from the one given to the catalogue.
  if (path.size() >= sizeof sp.path) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d path too long: %s\n\r", __FUNCTION__, __LINE__, path.c_str());
    return ERROR_TYPE_CREATE_FILE_NAME_FAILED;
  }
  std::snprintf(sp.path, sizeof sp.path, "%s", path.c_str());
  sp.quality = quality;
  sp.word260 = k_snapshot_word;
  sp.encrypt = encrypt;
  // The key path is looked up only for encrypted images; otherwise that field stays empty from the
  // initialisation.
  if (encrypt) {
    std::string key;
    const int key_rc = public_key_path(key);
    std::printf("%s.%d name_public_key(%s)\n\r", __FUNCTION__, __LINE__, key.c_str());
    if (key_rc != 0) return -1;
    const std::string real_key = unit_path(key);
    if (real_key.size() >= sizeof sp.key_path) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d key path too long: %s\n\r", __FUNCTION__, __LINE__,
                      real_key.c_str());
      return -1;
    }
    std::snprintf(sp.key_path, sizeof sp.key_path, "%s", real_key.c_str());
  }
  return api->Set(id, VEXA_REC_SNAPSHOT, &sp);
}

// Body of the worker. Mode, interval, overlay and encryption are read once, so a configuration
// change takes effect at the next start. Each pass makes a name, writes the record, triggers the
// image, polls for its end and adds it to the catalogue.
void MeridVideo::setSequenseSnapshot(int mux) {
  const vexaapi_t* api = g_board_media.api;
  int mode = 0, interval = 0, overlay = 0, encrypt = 0;
  // Holds the format string of the missing group, so the message can be written after the
  // configuration lock is released.
  const char* missing = nullptr;
  {
    auto guard = m_cfg ? m_cfg->guard() : std::unique_lock<std::recursive_mutex>();
    auto* ic = merid_detail::group<imageCaptureCfg>(m_cfg, "image_capture");
    auto* ov = merid_detail::group<overlayCfg>(m_cfg, "overlay");
    auto* r = merid_detail::group<recordCfg>(m_cfg, "record");
    if (!ic) {
      missing = "%s.%d get image_capture params from cfg failed\n\r";
    } else if (!ov) {
      missing = "%s.%d get overlay params from cfg failed\n\r";
    } else if (!r) {
      missing = "%s.%d get record params from cfg failed \n\r";
    } else {
      mode = ic->mode;
      interval = ic->interval;
      overlay = ov->enable;
      encrypt = r->enable_encrypt_record;
    }
  }
  if (missing || !api) {
    if (missing) systemlog_print(SYSTEMLOG_MERID_ERROR, missing, __FUNCTION__, __LINE__);
    m_image_capture[mux] = 0;
    return;
  }
  // Capture runs already when the mux streams or records.
  uint32_t flags = 0;
  active_flags(mux, flags);
  uint32_t mask = LIVE_SNAPSHOT;
  if (overlay) mask |= LIVE_OVERLAY;
  // The same mask is used for start and stop. Leaving the capture bit out here also keeps the
  // final stop from ending the capture that a stream or recording depends on.
  if ((flags & (LIVE_STREAM | LIVE_RECORD)) == 0) mask |= LIVE_VIDEO_SOURCE;
  // Control takes its argument as a pointer, so the bits travel in the pointer value itself and it
  // must never be dereferenced.
  void* mask_arg = reinterpret_cast<void*>(static_cast<uintptr_t>(mask));
  // Two things end a sequence: a stop request for this mux, or the closing flag that is shared by
  // all of them.
  auto running = [&] { return m_image_capture[mux].load() != 0 && !m_rs_closing.load(); };

  bool started = false, failed = false, first = true;
  while (running()) {
    // Taken before any work, so the interval runs from start to start, and the timeout also
    // includes the preparation.
    const uint32_t t0 = OS_GetKHClock();
    std::string name;
    if (createFileName(name, mux, "jpeg") != 0) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d ERROR: create file name failed\n\r", __FUNCTION__, __LINE__);
      failed = true;
      break;
    }
    // Renamed before the record is written, so the file on the medium and the catalogue entry
    // carry the same name.
    if (encrypt) name = encrypted_name(name);
    if (setSnapshotParams(mux, name, encrypt) != 0) {
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d set snapshot params failed. mux(%d)\n\r", __FUNCTION__, __LINE__,
                      mux);
      failed = true;
      break;
    }
    if (mode != 0) {
      if (first) {
        systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Create sequense images mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
        if (m_log) m_log->write(merid_log::INFO, "Create sequense images mux(%d)", mux + 1);
        std::printf("%s.%d Create sequense images mux(%d)\n", __FUNCTION__, __LINE__, mux);
      }
    } else {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Create single image[%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
      if (m_log) m_log->write(merid_log::INFO, "Create single image[%s]", name.c_str());
    }
    first = false;
    // Read again on every pass, since the handle may have become 0 during the wait between images.
    const int id = m_mux[mux].load();
    if (id == 0 || api->Control(id, LIVE_CTRL_START, mask_arg) != 0) {
      // No image was taken: nothing to hand to the catalogue.
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d mux(%d) snapshot start failed\n\r", __FUNCTION__, __LINE__, mux);
      failed = true;
      break;
    }
    started = true;
    // The image counts as finished when the snapshot bit disappears from the active flags. A stop
    // request isn't tested here, so it takes effect only after the current image.
    for (;;) {
      OS_MSleep(SNAPSHOT_POLL_MS);
      uint32_t now_flags = 0;
      if (!active_flags(mux, now_flags) || !(now_flags & LIVE_SNAPSHOT) || m_rs_closing.load()) break;
      // The unsigned difference stays correct when the clock wraps: from 0xFFFFFFF0 to 0x10 it
      // gives 32.
      if (OS_GetKHClock() - t0 >= static_cast<uint32_t>(SNAPSHOT_TIMEOUT_MS)) {
        systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d time is over mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
        break;
      }
    }
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Create single image[%s]\n\r", __FUNCTION__, __LINE__, name.c_str());
    if (m_files) m_files->appendFile(mux, name, 0, 0);
    if (mode == 0) break;
    // The interval is in seconds and measured from t0. With 5 and an image that took 1200 ms,
    // about 3800 ms are left to wait. Zero or a negative value starts the next image at once.
    // Short sleeps let a stop or closing end the wait early.
    const uint32_t period_ms = interval > 0 ? static_cast<uint32_t>(interval) * 1000u : 0u;
    while (running() && OS_GetKHClock() - t0 < period_ms) OS_MSleep(SNAPSHOT_POLL_MS);
  }
  // A failure before any image leaves nothing to stop.
  if (!failed || started) {
    // Also reached when a later image of a sequence fails, because started remains set from the
    // first one. The handle is read once more, as the channel may be gone by now.
    const int id = m_mux[mux].load();
    if (id != 0) api->Control(id, LIVE_CTRL_STOP, mask_arg);
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d End create snapshot mux(%d)\n\r", __FUNCTION__, __LINE__, mux);
  m_image_capture[mux] = 0;
}

}  // namespace merid_video
