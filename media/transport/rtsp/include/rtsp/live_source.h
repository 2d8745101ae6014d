// Live sources of the streaming server: one video and one audio source per
// channel, shared by every session of that channel. A source's capture thread
// takes the channel's packets from its network demux channel and hands each
// to every listed delivery function of the server sessions.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "rtsp_kit.h"

class CLiveVideo : public LiveVideoSource {
  friend struct live_capture_access;

 public:
  // Channel's source, created on first use (reference counted); null for an
  // index of 8 or more.
  static CLiveVideo* getInstance(int index);
  static int getStreamNums() { return 8; }

  ~CLiveVideo() override;
  void freeInstance(int index) override;
  bool initCapture(int codec, int width, int height, double fps, int bitrate) override;
  bool startCapture() override;
  void addCallback(live_video_cb_t fn, void* context) override;
  void delCallback(live_video_cb_t fn, void* context) override;
  char* getAuxSDPLine(int payload_type) override;
  void captureThread() override;
  void stopCapture() override;

  bool isCallbackExist(live_video_cb_t fn, void* context);
  void procData(uint8_t* data, int length);

  // Read-only views for monitoring and tests.
  int index() const { return m_index; }
  int refCount() const { return m_refs; }
  int codec() const { return m_codec; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  double fps() const { return m_fps; }
  bool capturing();
  static CLiveVideo* peekInstance(int index);

 private:
  explicit CLiveVideo(int index) : m_index(index) {}
  struct callback_t {
    live_video_cb_t fn;
    void* context;
    bool enabled;
  };

  int m_index;
  int m_refs = 1;
  int m_codec = 0;
  int m_width = 0, m_height = 0;
  double m_fps = 25.0;
  int m_bitrate = 0;
  std::mutex m_stateMutex;
  bool m_inited = false;
  std::atomic<bool> m_running{false};
  std::thread m_thread;
  std::mutex m_cbMutex;
  std::list<callback_t> m_callbacks;

  static CLiveVideo* m_pInstance[8];
  static std::mutex m_pInstMutex;
};

class CLiveAudio : public LiveAudioSource {
  friend struct live_capture_access;

 public:
  static CLiveAudio* getInstance(int index);
  static int getStreamNums() { return 8; }

  ~CLiveAudio() override;
  void freeInstance(int index) override;
  bool initCapture(int codec, int samplerate, int channels, int bitrate) override;
  bool startCapture() override;
  // The "a=fmtp" line of an AAC track (new[]; the caller deletes it), null
  // for any other codec.
  char* getAuxSDPLine(int payload_type) override;
  void addCallback(live_audio_cb_t fn, void* context) override;
  void delCallback(live_audio_cb_t fn, void* context) override;
  void captureThread() override;
  void stopCapture() override;

  bool isCallbackExist(live_audio_cb_t fn, void* context);
  void procData(uint8_t* data, int length, int samples);

  int index() const { return m_index; }
  int refCount() const { return m_refs; }
  int codec() const { return m_codec; }
  int sampleRate() const { return m_samplerate; }
  int channels() const { return m_channels; }
  bool capturing();
  static CLiveAudio* peekInstance(int index);

 private:
  explicit CLiveAudio(int index) : m_index(index) {}
  struct callback_t {
    live_audio_cb_t fn;
    void* context;
    bool enabled;
  };

  int m_index;
  int m_refs = 1;
  std::atomic<bool> m_running{false};
  std::thread m_thread;
  int m_codec = 0;
  int m_samplerate = 0;
  int m_channels = 0;
  int m_bitrate = 0;
  std::mutex m_stateMutex;
  bool m_inited = false;
  std::mutex m_cbMutex;
  std::list<callback_t> m_callbacks;

  static CLiveAudio* m_pInstance[8];
  static std::mutex m_pInstMutex;
};
