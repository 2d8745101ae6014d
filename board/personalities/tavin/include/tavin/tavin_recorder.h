// The Tavin recorder: a start-record request becomes running recordings of
// the requested muxes (live channels of the media library with capture,
// encoder, audio, data and record records), a record in the records list
// and the telemetry capture that goes with it; the same object streams a
// mux over UDP and starts the local display.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"
#include "tavin/tavin_msg.h"
#include "tavin/tavin_records.h"

namespace tavin {

constexpr int kLiveMuxes = 8;
constexpr int kDataSources = 4;
constexpr int kLegacyQueueMax = 100;  // blocks the legacy data writer may have waiting

// start_capture flags.
enum : uint32_t {
  CAP_VIDEO = 0x01,
  CAP_AUDIO = 0x02,
  CAP_DATA = 0x08,
  CAP_STREAM = 0x20,
};

// The live stream of a mux (0: none), opened on first use.
uint32_t live_stream(int mux);
// Opens the mux's live stream when it has none; its id, 0 on failure.
uint32_t open_live(int mux);

int set_video_params(int mux);
int set_audio_params(int mux);
int set_stream_params(uint32_t ip, int16_t port, int8_t mux);
int set_display(int mux, int width, int height);
int start_display(int mux);
void stop_display(int mux);
int create_file_name(char* buf, size_t size);
// The name's part after its first '.' replaced by ext's part after its first '.'.
void replace_extension(std::string& name, const char* ext);
// Whether the display was started (tests).
bool display_active();
// Stops and closes every live stream of the personality (its stop: nothing
// keeps running into the media library's own end).
void close_live_streams();

class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  int start_recorder(records_list_t& list, const cmd_start_record_t& cmd, system_status_t& status);
  int stop_recorder(records_list_t& list, system_status_t& status, int force);
  int save_recording_length(records_list_t& list);
  int start_capture(int mux, uint32_t flags);
  int start_recording(int mux, const char* name);
  int set_record_params(int mux, const char* name);
  int set_data_params(int mux);
  int start_stream(uint32_t ip, int port, int mux, system_status_t& status);
  int stop_stream(system_status_t& status);

  const char* file_name() const { return file_name_; }
  // The recording's file name (tests drive the telemetry capture alone).
  void set_file_name(const char* name) { std::snprintf(file_name_, sizeof file_name_, "%s", name); }
  int record_id() const { return record_id_; }
  uint32_t data_mask(int source) const { return data_masks_[source].load(); }
  bool data_thread_running(int source) const { return data_threads_[source].joinable(); }
  // Datagrams the legacy capture dropped because its queue was full.
  uint64_t legacy_dropped() const { return legacy_dropped_.load(); }

  // Telemetry (started and stopped by the recording).
  void start_data_capture(const cmd_start_record_t& cmd);
  void stop_data_capture();

 private:
  void record_monitor_task();
  void data_capture_task_2(int source);
  void data_capture_task();
  int data_task_writer(block_fifo_t* fifo);

  int32_t record_id_ = 0;
  uint32_t recorded_mask_ = 0;
  char file_name_[100] = {};
  std::atomic<int32_t> legacy_run_{0};
  std::atomic<uint32_t> data_masks_[kDataSources] = {};
  std::thread legacy_thread_;
  std::thread data_threads_[kDataSources];
  std::atomic<uint64_t> legacy_dropped_{0};
  std::mutex start_stop_mu_;
  std::atomic<int32_t> monitor_state_{2};
  std::atomic<int32_t> monitor_run_{0};
  std::thread monitor_;
  std::mutex monitor_mu_;
  std::condition_variable monitor_cv_;
  bool stop_ack_ = false;
};

}  // namespace tavin
