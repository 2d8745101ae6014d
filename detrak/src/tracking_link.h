// The tracking application's link: framed commands from the outside tracking
// client (topic "tracker/cmd"), the tracking state they drive, and the
// objects update of every processed frame (UDP to the detection-message
// target, and topic "tracker/data" while tracking is active).
//
// The MQTT client itself sits behind `MqttClient` (connect, subscribe,
// publish, network loop); the libmosquitto client (mqtt_mosquitto.h) is the
// one used unless set_mqtt_client_factory() sets another. Without a factory,
// startMqtt() fails as a client that cannot be created does, and updates go
// out by UDP only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace detrak {

// ---- wire format of commands and updates (little-endian)
constexpr uint16_t kTrackSync = 0x596A;  // bytes 0x6A, 0x59 on the wire
constexpr int kTrackHeaderSize = 8;
constexpr int kTrackCrcOffset = 7;
constexpr int kObjectRecordSize = 11;
constexpr int kMaxObjectRecords = 11;
constexpr uint8_t kObjectsUpdateId = 0x81;
constexpr int kModelInput = 640;  // boxes arrive in pixels of the 640 x 640 model input

enum TrackCommandId : uint8_t {
  START_TRACKING = 1,
  STOP_TRACKING = 2,
  SELECT_OBJECT = 3,
  DESELECT_OBJECT = 4,
  SET_DISPLAY_FILTER = 5,
};
// Whole-frame sizes of the commands.
constexpr int kStartTrackingSize = 12;
constexpr int kStopTrackingSize = 8;
constexpr int kSelectObjectSize = 10;
constexpr int kDeselectObjectSize = 8;
constexpr int kSetDisplayFilterSize = 9;

// ---- the MQTT client seam
struct MqttMessage {
  const char* topic = nullptr;
  const void* payload = nullptr;
  int payloadlen = 0;
};

class MqttClient {
 public:
  virtual ~MqttClient() = default;  // ends the client (its loop must be stopped first)
  // 0 on success, else a library error code (error_text describes it).
  virtual int connect(const char* host, int port, int keepalive_s) = 0;
  virtual int subscribe(const char* topic, int qos) = 0;
  virtual int publish(const char* topic, const void* payload, int len, int qos, bool retain) = 0;
  virtual int loop_start() = 0;  // the client's network thread
  virtual void loop_stop() = 0;  // disconnect, then end that thread (no callback runs after it)
  virtual const char* error_text(int rc) const = 0;
};

struct MqttClientCallbacks {
  void (*on_message)(MqttClient* client, void* user, const MqttMessage* msg) = nullptr;
  void (*on_connect)(int rc) = nullptr;
  void (*on_disconnect)(int rc) = nullptr;
  void* user = nullptr;
};

// Creates a client (id, clean session flag, callbacks run on its network
// thread); null when no client can be made.
using MqttClientFactory = std::unique_ptr<MqttClient> (*)(const char* client_id, bool clean,
                                                          const MqttClientCallbacks& cb);
void set_mqtt_client_factory(MqttClientFactory factory);  // null: no client library
MqttClientFactory default_mqtt_client_factory();

// ---- CRC-8 of commands and updates (reflected, table of 0xAB, init 0)
uint8_t track_crc8(const uint8_t* data, size_t len, uint8_t init);
uint8_t track_crc8_table(int index);

// The tracking state (20 bytes in this order).
struct TrackingState {
  uint8_t active = 0;
  int32_t reserved = -1;
  uint8_t display_filter = 1;
  uint8_t settings[3] = {0, 1, 3};
  uint8_t object_selected = 0;
  int32_t selected_track_id = -1;
};
static_assert(sizeof(TrackingState) == 20);

// UDP and MQTT output of finished frames.
class TrackingSender {
 public:
  TrackingSender() = default;
  ~TrackingSender();
  TrackingSender(const TrackingSender&) = delete;
  TrackingSender& operator=(const TrackingSender&) = delete;

  // Takes ownership of the socket; a socket it replaces is closed.
  void setUdpTarget(int socket, uint32_t address, uint16_t port);
  void setMqttTarget(MqttClient* client, const std::string& topic);
  int send(const uint8_t* frame, int size, int alsoMqtt);
  bool isUdpInitialized();
  bool isMqttInitialized();
  int udpSocket();

 private:
  int socket_ = 0;
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  MqttClient* client_ = nullptr;
  std::string topic_;
  std::mutex mutex_;
};

class TrackingManager;

// Validation of command frames and dispatch to the manager.
class TrackerMqttCommandReceiver {
 public:
  TrackerMqttCommandReceiver(MqttClient* client, TrackingManager* manager, const std::string& cmd_topic);
  static void onMessageStatic(MqttClient* client, void* user, const MqttMessage* message);
  static uint8_t crc8(const uint8_t* data, size_t len, uint8_t init) { return track_crc8(data, len, init); }
  static bool validateHeader(const uint8_t* frame, int size);
  void handleMessage(const MqttMessage* message);

  void handleStartTracking(const uint8_t* frame, int size);
  void handleStopTracking(const uint8_t* frame, int size);
  void handleSelectObject(const uint8_t* frame, int size);
  void handleDeselectObject(const uint8_t* frame, int size);
  void handleSetDisplayFilter(const uint8_t* frame, int size);

  MqttClient* client() const { return client_; }
  const std::string& commandTopic() const { return cmd_topic_; }

 private:
  MqttClient* client_;
  TrackingManager* manager_;
  std::string cmd_topic_;
};

class TrackingManager {
 public:
  TrackingManager();
  ~TrackingManager();  // ends a running client first, as stopMqtt does
  TrackingManager(const TrackingManager&) = delete;
  TrackingManager& operator=(const TrackingManager&) = delete;

  void start(uint8_t filter, uint8_t b9, uint8_t b10, uint8_t b11);
  void stop();
  void selectObject(uint16_t id);
  void deselectObject();
  void setDisplayFilter(uint8_t filter);
  TrackingState getState();

  static int calcObjectsUpdateMsgSize(uint8_t records) { return kTrackHeaderSize + 8 + kObjectRecordSize * records; }
  static int16_t toFix16(float v);
  struct Fix16Box {
    int16_t x, y, w, h;
  };
  static Fix16Box normalizeBBox(int left, int top, int width, int height, int W, int H);
  static uint8_t calcCrc8(const uint8_t* data, size_t len, uint8_t init) { return track_crc8(data, len, init); }

  // A newly allocated update (calloc), or null; *out_size is its size (0 on failure).
  uint8_t* buildObjectsUpdateMsg(int n, int W, int H, const uint32_t* track_ids, const uint32_t* class_ids,
                                 const float (*boxes)[4], const float* scores, float confidence, int* out_size);
  static void freeObjectsUpdateMsg(uint8_t* frame);

  void setUdpTarget(int socket, uint32_t address, uint16_t port);
  int sendObjectsUpdateMsg(const uint8_t* frame, int size, int alsoMqtt);
  bool isSenderInitialized();
  // The sender's socket (0 when none), so a caller can reuse it.
  int senderSocket();

  void handleMqttMessage(const MqttMessage* message);
  bool startMqtt(const std::string& address, int port, const std::string& cmd_topic, const std::string& data_topic);
  void stopMqtt();

 private:
  uint32_t sequence_ = 0;
  TrackingState state_;
  std::mutex mutex_;
  std::shared_ptr<TrackingSender> sender_;
  std::unique_ptr<MqttClient> client_;
  std::shared_ptr<TrackerMqttCommandReceiver> receiver_;
  std::string cmd_topic_ = "tracker/cmd";
  std::string data_topic_ = "tracker/data";
};

}  // namespace detrak
