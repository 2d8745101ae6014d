// Per-channel video control of the Merid editions: one live channel of the
// media library per mux (opened at construction, closed at destruction), the
// channel parameter records written from the Merid settings store, the
// activity word, the camera selection, motion detection and the ONVIF start.
//
// The media library is reached only through g_board_media.api. Every
// operation and callback refuses a mux outside 0..7 and sends nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "merid/merid_neighbours.h"
#include "merid_video/dynamic_bitrate.h"

class MeridCFG;
class MeridLog;
struct overlay_item_t;
struct mux_config_s;
struct enc_fast_params_t;
struct hailo_ai_param_t;

namespace merid_video {

constexpr int MUXES = 8;
constexpr int TWIN_OFFSET = 4;          // Pyrrin: the low-resolution twin of mux N is N + 4
constexpr int CAMERA_COUNT = 21;        // video source ids the web back end may list
constexpr int NET_CAMERA_SOURCE = 14;   // "video_src" of a network camera
constexpr int APP_PYRRIN = 6;
constexpr int PROGRESS_WINDOW_S = 3;    // 0x200 / 0x400 stay set this long after any mux's progress
constexpr int ONVIF_FIRST_DELAY_MS = 10000;
constexpr int ONVIF_DELAY_MS = 2000;
constexpr int ONVIF_RTSP_PROTOCOL = 2;  // "protocol" of a mux the RTSP server serves
// --- streaming, AI and bit rate ---
constexpr int DYN_BITRATE_PERIOD_MS = 1000;  // the reception quality is looked at once a second
constexpr const char* CELL_BITRATE_FILE = "/cell_bitrate.txt";
constexpr int ERR_INVALID_DESTINATION = 12;  // not a usable unicast host address

// Activity word of getActiveMuxAction.
enum : uint32_t {
  ACT_STREAMING = 0x001,
  ACT_RECORDING = 0x002,
  ACT_STILLS = 0x004,
  ACT_CAPTURE_PROGRESS = 0x100,
  ACT_STREAM_PROGRESS = 0x200,
  ACT_RECORD_PROGRESS = 0x400,
};

// Error values of the start operations (the facade's error texts).
enum : int {
  ERR_OK = 0,
  ERR_INIT_FAILED = 1,
  ERR_SET_PARAMS_FAILED = 3,
  ERR_START_FAILED = 5,
  ERR_CFG_ERROR = 11,
  ERR_UNKNOWN = 17,
};

// The font scale of the date-and-time overlay for a "font_size" and a capture width.
double overlay_font_scale(int font_size, int width);

class MeridVideo final : public ::MeridVideo {
 public:
  explicit MeridVideo(MeridManager* manager);
  ~MeridVideo() override;
  MeridVideo(const MeridVideo&) = delete;
  MeridVideo& operator=(const MeridVideo&) = delete;

  int start() override;
  void init(int mux);
  void term(int mux);

  // Status and cameras.
  int getActiveMuxAction(int mux) override;
  int stopAll() override;
  int stopAllRecord();
  int getCameraCount() override { return CAMERA_COUNT; }
  int getCameraInfo(int source, cam_info_t& info) override;
  int setCSI(int csi0, int csi1) override;
  int getCSI(int& csi0, int& csi1) override;

  // Parameter records.
  int setVideoParams(int mux, int still);
  int setOverlay(int mux, int width, int height);
  int setAudioParams(int mux, int& error);
  int setDataParams(int mux);
  int setAudioInput() override;
  int get_audio_card_no();

  // Motion detection.
  int startVMD(int mux) override;
  int stopVMD(int mux) override;
  static int vmd_trigger_callback(void* context, int mux, int event);
  static int vmd_alow_callback(void* context, int mux, int event);

  // ONVIF.
  int init_onvif() override;
  int onvif_initialize();

  // --- streaming, AI and bit rate (merid_video_streaming.cpp, merid_video_ai.cpp) ---
  int startStreaming(int mux, int& error) override;
  int stopStreaming(int mux) override;
  int setStreamParams(int mux);
  int init_rtspserver() override;
  int term_rtspserver() override;
  static void get_mux_info_callback(void* context, int mux, mux_config_s* description);
  static int start_mux_callback(void* context, int mux);
  static int stop_mux_callback(void* context, int mux);
  static void rtsp_packet_callback(void* context, int mux, int zero, int codec, uint64_t pts);
  // AI streams and the AI-encode commands (Controls 145 to 150).
  int startAiStreaming(int mux, int& error) override;
  int setAiVideoParams(int mux);
  int setAiStreamParams(int mux);
  void set_ai_enc_params(int mux) override { ai_enc_params(mux); }
  int ai_enc_params(int mux);
  void update_ai_enc_class(int mux, update_class_t* update) override;
  void save_stills_ai_enc_cmd(int mux, ai_encode_stills_params_t* params) override;
  void set_region_ai_enc_cmd(int mux, unsigned mode) override;
  void set_debug_ai_enc_cmd(int mux, unsigned value) override;
  void update_hailo_params(int mux) override;
  // Fast encoding and the cellular dynamic bit rate.
  int setFastEncoding(int mux) override;
  int getFastEncParams(int mux, enc_fast_params_t& params);
  int setFastEncodingBitrate(int mux, int bitrate, int fps);
  void setDynBitrateTask();
  const DynamicBitrateController& bitrate_table() const { return m_bitrate_table; }
  uint32_t dyn_bitrate_mask() const { return m_dyn_mask.load(); }
  bool dyn_bitrate_running() const;
  bool rtsp_running() const { return m_rtsp_running.load() != 0; }
  // Seams: the reception quality (default: the facade's) and the pause of
  // the bit-rate loop.
  std::function<int()> reception_quality;
  static inline std::atomic<int> dyn_period_ms{DYN_BITRATE_PERIOD_MS};

  // The stream id of a mux's live channel (0 when not open).
  int stream_id(int mux) const;
  // The overlay item array last handed to the library for a mux (null: none).
  const overlay_item_t* overlay_items(int mux) const;
  // How many overlay arrays a mux holds.
  size_t overlay_arrays(int mux) const;

  // How many ONVIF start threads have run their update.
  int onvif_updates() const { return m_onvif_updates.load(); }

  // Seams: the whole-second clock of the activity word, and the ONVIF delays
  // (after construction, and in each init_onvif) that tests shorten.
  std::function<int64_t()> seconds_clock;
  static inline std::atomic<int> onvif_first_delay_ms{ONVIF_FIRST_DELAY_MS};
  static inline std::atomic<int> onvif_delay_ms{ONVIF_DELAY_MS};

  // ---- recording and stills (src/merid_video_recording.cpp, src/merid_video_stills.cpp) ----
  static constexpr uint32_t STILL_MIN_FREE_KB = 20480;  // a still image needs this much free space
  static constexpr int STORAGE_TRIES = 3;                // looks at an unknown storage state, 1 s apart
  static constexpr int SNAPSHOT_POLL_MS = 100;           // a capture looks at its flags this often
  static constexpr int SNAPSHOT_TIMEOUT_MS = 10000;      // an image is waited for at most this long
  static constexpr size_t ENTRY_NAME_LEN = 56;
  static constexpr const char* KEY_FOLDER = "/management/enryption_files/";  // public keys of encrypted files
  // The current recording of a mux (entries 4..7 on Pyrrin: the twins' files).
  struct record_entry_t {
    uint32_t start_ms = 0;    // millisecond clock at the start
    uint32_t duration_s = 0;  // counted while it records
    char name[ENTRY_NAME_LEN] = {};  // file name without folder
  };
  int startRecording(int mux, int& error) override;
  int stopRecording(int mux) override;
  int startImageCapture(int mux, int& error) override;
  int stopImageCapture(int mux) override;
  int setRecordParams(int mux, const std::string& name);
  int setSnapshotParams(int mux, const std::string& name, int encrypt);
  // "D<UTC time>_mux<N>.<extension>" for a new file of the mux; a name that
  // its folder already holds, or that was given out before, is never given
  // again: the next second's name is taken instead. 0, or -1.
  int createFileName(std::string& name, int mux, const std::string& extension);
  // The recorder's events (3 stop request; 4 and 5 a finished file or part).
  static void record_callback(void* context, int event, int mux, ...);
  int insertRecordFile(int mux, const char* path, int seconds, uint64_t size);
  // What tests look at.
  record_entry_t record_entry(int mux) const;
  uint32_t recording_mask() const { return m_rec_mask.load(); }
  bool record_manager_running();
  bool snapshot_running(int mux) const;
  // Seam: the UTC clock of recording, still-image and AI-encode file names.
  std::function<time_t()> name_clock = [] { return std::time(nullptr); };

 private:
  void setSequenseSnapshot(int mux);
  void recordDuration(int mux, int64_t start_s);
  void end_duration(int mux);  // clears the count's flag and joins it (under rec_mu_)
  void manageRecord();
  int make_name(std::string& name, int mux, const std::string& extension, bool reserve);
  void record_bit_set(int mux);    // the bit in the mask; starts the disk watcher when needed
  void record_bit_clear(int mux);  // an empty mask ends the disk watcher
  void stop_recording_and_stills();  // the destructor's part: every thread ended and joined
  void storage(int& state, uint32_t& total_kb, uint32_t& used_kb) const;
  int medium_free_kb(bool need_size, int& error, uint32_t& free_kb) const;
  bool active_flags(int mux, uint32_t& flags) const;
  // A media folder (and its missing parents) with mode 0755; true when it is there.
  static bool make_media_folder(const std::string& real);
  // The public key of encrypted files below the root prefix; -1 when the
  // stored name is unusable or the file is missing.
  int public_key_path(std::string& path);
  std::mutex rec_mu_[MUXES];    // one start or stop of a mux's recording at a time
  std::mutex still_mu_[MUXES];  // one start of a mux's still capture at a time
  mutable std::mutex entry_mu_;
  record_entry_t m_rec[MUXES];
  std::atomic<uint32_t> m_rec_mask{0};
  std::atomic<int> m_duration_flag[MUXES] = {};
  std::thread m_duration_threads[MUXES];  // started and joined under rec_mu_
  std::mutex dur_mu_;
  std::condition_variable dur_cv_;
  std::mutex mng_mu_;  // the mask's changes, the disk watcher's run flag and handle
  std::condition_variable mng_cv_;
  std::thread m_record_thread;
  std::atomic<int> m_record_run{0};
  bool m_record_alive = false;
  std::thread m_snapshot_threads[MUXES];  // started and joined under still_mu_
  std::atomic<bool> m_snapshot_alive[MUXES] = {};
  std::atomic<bool> m_rs_closing{false};
  std::mutex name_mu_;
  time_t m_last_name[MUXES][2] = {};  // the last name's time per mux: recordings, stills

 private:
  struct delayed_t {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  int twin(int mux) const { return (m_low_res && mux < TWIN_OFFSET) ? mux + TWIN_OFFSET : -1; }
  bool valid_mux(int mux) const { return mux >= 0 && mux < MUXES; }
  bool refuse_twin_start(int mux) const { return m_low_res && mux >= TWIN_OFFSET; }
  // Starts a thread that waits `delay_ms` (or the destructor) and then runs `fn`.
  void start_delayed(int delay_ms, std::function<void()> fn);

  MeridManager* m_manager = nullptr;
  std::atomic<int> m_mux[MUXES] = {};
  MeridCFG* m_cfg = nullptr;
  MeridLog* m_log = nullptr;
  MeridFilesManager* m_files = nullptr;
  int m_low_res = 0;
  std::atomic<int> m_image_capture[MUXES] = {};
  std::mutex count_mu_;  // the kept counts and progress times (several callers query)
  uint32_t m_last_capture[MUXES] = {};
  uint32_t m_last_stream[MUXES] = {};
  uint32_t m_last_record[MUXES] = {};
  int64_t m_stream_progress = 0;
  int64_t m_record_progress = 0;

  mutable std::mutex overlay_mu_;
  std::vector<overlay_item_t*> m_overlays[MUXES];  // freed when the channel closes

  std::mutex delay_mu_;
  std::condition_variable delay_cv_;
  bool m_closing = false;
  std::vector<delayed_t> m_delay_threads;
  std::atomic<int> m_onvif_updates{0};  // ONVIF starts, joined when they end and at destruction

  // --- streaming, AI and bit rate ---
  void rtsp_start();                      // body of the RTSP start thread
  // The AI-encode part of setStreamParams: records 34 and the class list,
  // and the AI record's AI-encode column. -1 without the "ai_encode" group.
  int ai_encode_setup(int mux, int id, hailo_ai_param_t& ai);
  // Fills the AI record of a mux (AI-encode or AI-stream column).
  void fill_ai_record(int mux, int model_index, bool ai_encode, hailo_ai_param_t& ai);
  std::mutex rtsp_mu_;                    // the RTSP start thread's handle
  std::thread m_rtsp_thread;
  std::atomic<int> m_rtsp_running{0};
  DynamicBitrateController m_bitrate_table;
  // Ends the bit-rate loop and joins it (the mask must be empty or the
  // object ending).
  void stop_dyn_thread();
  mutable std::mutex dyn_mu_;             // the bit-rate thread's handle and stop token
  std::condition_variable dyn_cv_;
  std::thread m_dyn_thread;
  std::shared_ptr<std::atomic<bool>> m_dyn_stop;
  std::atomic<uint32_t> m_dyn_mask{0};
};

}  // namespace merid_video
