// The live channel: the stream object behind StreamOpen type 0.
//
// One liveimp per opened mux. It starts and stops its stages by mask in a
// fixed order under one process-wide mutex; the stages themselves plug in
// through live_stage.h and keep their handles in the channel's stage slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "live_channel.h"
#include "live_stage.h"
#include "vexaapi.h"

struct block_fifo_t;

class live {
 public:
  virtual ~live() = default;
  virtual int start(unsigned int mask) = 0;
  virtual int stop(unsigned int mask) = 0;
  virtual int update(unsigned int mask) = 0;
};

// One registered output of the channel's push thread.
struct live_stream_t {
  void* handle;          // streaming output handle, null for a streaming-server channel
  block_fifo_t* fifo;    // input FIFO of the output
};

class liveimp : public live {
 public:
  liveimp(int stream_id, int mux_id);
  ~liveimp() override;
  liveimp(const liveimp&) = delete;
  liveimp& operator=(const liveimp&) = delete;

  int start(unsigned int mask) override;
  int stop(unsigned int mask) override;
  int update(unsigned int mask) override;
  unsigned get_active() const { return active_tasks_flag.load(); }

  // Control codes (101..156) of this channel.
  int control(int code, void* arg);

  // Queries and on-the-fly settings.
  static int get_camera_info(int id, cam_info_t& info);
  static int get_gige_cam_info(int index, int id, cam_info_t& info);
  static int get_sensor_info(int index, sensor_info_t& info);
  static int get_sensors_count(int& count);
  int get_monitor_info(monitor_info_t* m);
  int set_fast_enc(enc_fast_params_t* p);
  int get_fast_enc(enc_fast_params_t* p);
  int set_virtual_frame(virtual_frame_setup_t* p);
  int is_virtual_frame() const { return virtual_frame_flag; }
  int is_net_camera_active();
  int get_record_info(record_info_t*) { return 0; }
  int get_stream_status(stream_status_t*) { return 0; }

  // Reads a record of this channel from the stream database into a zeroed
  // destination (a record never written reads as zeros).
  template <typename T>
  void read_record(int code, T* dst) const;

  // The start-mask bits not yet consumed (modifier bits stay until a stop).
  unsigned get_pending() const { return tmp_flags.load(); }

  const int stream_id;
  const int mux_id;

 private:
  // The pipeline state the stages share is reached only through the calls
  // of live_channel.h; each stage keeps its own state behind its slot.
  friend struct live_channel_state;  // helpers of live_channel.cpp
  friend int live_source_acquire(liveimp*);
  friend int live_source_release(liveimp*);
  friend int live_source_users(const liveimp*);
  friend std::mutex& live_outputs_mutex(liveimp*);
  friend void live_output_add(liveimp*, void*, block_fifo_t*);
  friend bool live_output_remove(liveimp*, void*, block_fifo_t**);
  friend bool live_outputs_empty(const liveimp*);
  friend void live_outputs_deliver(liveimp*, block_t*);
  friend block_fifo_t* live_fifo(const liveimp*, live_fifo_id);
  friend block_fifo_t* live_fifo_make(liveimp*, live_fifo_id);
  friend void live_fifo_drop(liveimp*, live_fifo_id);
  friend int live_pipeline_users(const liveimp*);
  friend int live_pipeline_use(liveimp*);
  friend int live_pipeline_unuse(liveimp*);
  friend bool live_running(const liveimp*, live_run_id);
  friend void live_run_set(liveimp*, live_run_id);
  friend void live_run_clear(liveimp*, live_run_id);
  friend void live_set_stage_input(liveimp*, live_stage_id, block_fifo_t*);
  friend block_fifo_t* live_stage_input(const liveimp*, live_stage_id);
  friend live_no_signal_t live_no_signal(const liveimp*);
  friend void live_set_active(liveimp*, uint32_t);
  friend void live_clear_active(liveimp*, uint32_t);
  friend void*& live_stage_state(liveimp*, live_stage_id);
  friend void live_task_hold(liveimp*);
  friend void live_task_release(liveimp*);

  int start_stage(live_stage_id id, unsigned arg);
  int stop_stage(live_stage_id id);
  int stage_control(live_stage_id id, int code, void* arg);
  bool stage_exists(live_stage_id id) const { return stage_state[id] != nullptr; }

  std::atomic<uint32_t> tmp_flags{0};
  std::atomic<uint32_t> active_tasks_flag{0};
  // Run flags of the stream and record tasks (live_run_id).
  std::atomic<int> net_tx_task_active{0};
  std::atomic<int> rec_task_active{0};
  int stream_use_count = 0;   // pipeline users
  int use_capture_count = 0;  // consumers of the capture source

  block_fifo_t* p_live_stream_input = nullptr;
  std::list<live_stream_t> outputs;     // guarded by outputs_mutex
  std::mutex outputs_mutex;
  block_fifo_t* video_cap_2_video_enc = nullptr;
  block_fifo_t* audio1_cap_2_audio_enc = nullptr;
  // Per-stage input FIFOs (live_set_stage_input): the data encoder's and
  // the display's while they exist.
  std::atomic<block_fifo_t*> stage_input[LIVE_STAGE_COUNT] = {};

  enc_fast_params_t last_fast{};
  int virtual_frame_flag = 0;
  std::string no_signal_text{"No Input Video"};
  int capture_word_a = 0;
  int capture_word_b = -1;

  std::atomic<int> task_holds{0};

  // Per-stage handle slots (non-null while the stage exists here).
  void* stage_state[LIVE_STAGE_COUNT] = {};
};

inline void live_set_active(liveimp* ch, uint32_t bit) { ch->active_tasks_flag.fetch_or(bit); }
inline void live_clear_active(liveimp* ch, uint32_t bit) { ch->active_tasks_flag.fetch_and(~bit); }
inline void*& live_stage_state(liveimp* ch, live_stage_id id) { return ch->stage_state[id]; }

// Process-wide state of the live-channel module.
std::mutex& live_init_mutex();        // every start and stop of every channel
std::mutex& live_net_camera_mutex();  // stream pipeline build, network camera close
// Channels with a stream id above 1, for the picture-in-picture master.
std::list<liveimp*>& live_list();
std::mutex& live_list_mutex();

// Exported counters.
constexpr int VEXA_MUX_COUNT = 8;
extern "C" {
extern VEXA_EXPORT uint32_t panorama_active_mask;
extern VEXA_EXPORT monitor_counter_t mux_get_video_counter[VEXA_MUX_COUNT];
}

// Operations of a live channel's StreamAPI_t.
int LiveStreamOpen(int stream_id, int mux_id);
liveimp* AllocLive(int stream_id, int mux_id);
void LiveStreamClose(StreamAPI_t* api);
int LiveStreamControl(StreamAPI_t* api, int code, ...);
int LiveStreamSet(StreamAPI_t* api, int code, ...);
int LiveStreamGet(StreamAPI_t* api, int code, ...);
int LiveStreamRegisterEvent(StreamAPI_t* api, int event, vexa_event_cb_t cb, void* ctx);
int LiveInit(int on);

// Converts the board's Control 150 record into the plug-in's record.
void live_convert_ai_params(const updateHailoParams_t& in, updateParams_t& out);

#include "streamdb.h"

template <typename T>
void liveimp::read_record(int code, T* dst) const {
  *dst = T{};
  streamdb_get_control(static_cast<unsigned>(stream_id), code, static_cast<int>(sizeof(T)), dst);
}
