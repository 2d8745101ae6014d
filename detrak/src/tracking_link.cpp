// The tracking application's link: command frames, tracking state, objects
// update frames and their UDP / MQTT output.
#include "tracking_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mqtt_mosquitto.h"
#include "oslite.h"
#include "socket_layer.h"

namespace detrak {

namespace {

constexpr std::array<uint8_t, 256> make_crc_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t c = uint8_t(i);
    for (int b = 0; b < 8; ++b) c = (c & 1) ? uint8_t((c >> 1) ^ 0xAB) : uint8_t(c >> 1);
    t[size_t(i)] = c;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kCrcTable = make_crc_table();
static_assert(kCrcTable[1] == 0xF7 && kCrcTable[2] == 0xB9 && kCrcTable[3] == 0x4E && kCrcTable[0x80] == 0xAB);

constexpr int kBrokerWaitAttempts = 20;
constexpr int kBrokerWaitStepMs = 100;
constexpr int kKeepAliveS = 60;

MqttClientFactory g_factory = &make_mosquitto_client;

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v & 0xff);
  p[1] = uint8_t(v >> 8);
}

void on_connect(int rc) { std::printf("%s.%d MQTT connected rc=%d\n\r", __FUNCTION__, __LINE__, rc); }
void on_disconnect(int rc) { std::printf("%s.%d MQTT disconnected rc=%d\n\r", __FUNCTION__, __LINE__, rc); }

// Waits until something accepts TCP connections at address:port.
bool wait_for_broker(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
  for (int i = 0; i < kBrokerWaitAttempts; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    if (ok) return true;
    OS_MSleep(kBrokerWaitStepMs);
  }
  return false;
}

}  // namespace

void set_mqtt_client_factory(MqttClientFactory factory) { g_factory = factory; }

MqttClientFactory default_mqtt_client_factory() { return &make_mosquitto_client; }

uint8_t track_crc8(const uint8_t* data, size_t len, uint8_t init) {
  uint8_t crc = init;
  for (size_t i = 0; i < len; ++i) crc = kCrcTable[crc ^ data[i]];
  return crc;
}

uint8_t track_crc8_table(int index) { return kCrcTable[size_t(index & 0xff)]; }

// ---------------------------------------------------------------- sender

TrackingSender::~TrackingSender() {
  if (socket_ > 0) Socket_Close(socket_);
}

void TrackingSender::setUdpTarget(int socket, uint32_t address, uint16_t port) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (socket_ > 0 && socket_ != socket) Socket_Close(socket_);
  socket_ = socket;
  address_ = address;
  port_ = port;
}

void TrackingSender::setMqttTarget(MqttClient* client, const std::string& topic) {
  std::lock_guard<std::mutex> lk(mutex_);
  client_ = client;
  topic_ = topic;
}

bool TrackingSender::isUdpInitialized() {
  std::lock_guard<std::mutex> lk(mutex_);
  return socket_ > 0 && address_ != 0 && port_ != 0;
}

bool TrackingSender::isMqttInitialized() {
  std::lock_guard<std::mutex> lk(mutex_);
  return client_ != nullptr && !topic_.empty();
}

int TrackingSender::udpSocket() {
  std::lock_guard<std::mutex> lk(mutex_);
  return socket_;
}

int TrackingSender::send(const uint8_t* frame, int size, int alsoMqtt) {
  if (!frame || size <= 0) return -1;
  int sock;
  uint32_t addr;
  uint16_t port;
  MqttClient* client;
  std::string topic;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    sock = socket_;
    addr = address_;
    port = port_;
    client = client_;
    topic = topic_;
  }
  bool udp_ok = false;
  if (sock > 0 && addr != 0 && port != 0) {
    const int ret = Socket_SendTo(sock, frame, size, addr, port);
    udp_ok = ret > 0;
    if (!udp_ok) std::printf("%s.%d Tracking UDP send failed ret=%d\n\r", __FUNCTION__, __LINE__, ret);
  }
  if (!alsoMqtt) return udp_ok ? 0 : -1;
  if (client && !topic.empty()) {
    const int rc = client->publish(topic.c_str(), frame, size, 0, false);
    if (rc == 0) return 0;
    std::printf("%s.%dTracking MQTT publish failed: %s\n", __FUNCTION__, __LINE__, client->error_text(rc));
  } else {
    std::printf("%s.%d MQTT publish skipped: mosq=%p topic=%p\n", __FUNCTION__, __LINE__, static_cast<void*>(client),
                topic.empty() ? nullptr : static_cast<const void*>(topic.c_str()));
  }
  return udp_ok ? 0 : -1;
}

// ---------------------------------------------------------------- receiver

TrackerMqttCommandReceiver::TrackerMqttCommandReceiver(MqttClient* client, TrackingManager* manager,
                                                       const std::string& cmd_topic)
    : client_(client), manager_(manager), cmd_topic_(cmd_topic) {}

void TrackerMqttCommandReceiver::onMessageStatic(MqttClient*, void* user, const MqttMessage* message) {
  std::printf("%s.%d !!!onMessageStatic!!!!!\n\r", __FUNCTION__, __LINE__);
  if (user) static_cast<TrackingManager*>(user)->handleMqttMessage(message);
}

bool TrackerMqttCommandReceiver::validateHeader(const uint8_t* frame, int size) {
  if (!frame || size < kTrackHeaderSize) return false;
  const uint16_t sync = rd16(frame);
  if (sync != kTrackSync) {
    std::printf("%s.%d Bad sync magic: 0x%04X\n\r", __FUNCTION__, __LINE__, unsigned(sync));
    return false;
  }
  const int expected = int(rd16(frame + 5)) + kTrackHeaderSize;
  if (size != expected) {
    std::printf("%s.%d Bad size. expected=%d actual=%d\n\r", __FUNCTION__, __LINE__, expected, size);
    return false;
  }
  // CRC of the whole frame with the CRC byte taken as 0.
  uint8_t calc = track_crc8(frame, kTrackCrcOffset, 0);
  static const uint8_t kZero = 0;
  calc = track_crc8(&kZero, 1, calc);
  calc = track_crc8(frame + kTrackHeaderSize, size_t(size - kTrackHeaderSize), calc);
  if (calc != frame[kTrackCrcOffset]) {
    std::printf("%s.%d Bad CRC. calc=0x%02X received=0x%02X\n\r", __FUNCTION__, __LINE__, unsigned(calc),
                unsigned(frame[kTrackCrcOffset]));
    return false;
  }
  return true;
}

void TrackerMqttCommandReceiver::handleMessage(const MqttMessage* message) {
  std::printf("%s.%d Get new cmd from client\n\r", __FUNCTION__, __LINE__);
  if (!message || !message->payload || message->payloadlen < kTrackHeaderSize) {
    std::printf("%s.%d Invalid MQTT message\n\r", __FUNCTION__, __LINE__);
    return;
  }
  const auto* frame = static_cast<const uint8_t*>(message->payload);
  const int size = message->payloadlen;
  if (!validateHeader(frame, size)) {
    std::printf("%s.%d Invalid command header\n\r", __FUNCTION__, __LINE__);
    return;
  }
  switch (frame[4]) {
    case START_TRACKING:
      std::printf("%s.%d START_TRACKING\n\r", __FUNCTION__, __LINE__);
      handleStartTracking(frame, size);
      break;
    case STOP_TRACKING:
      std::printf("%s.%d STOP_TRACKING\n\r", __FUNCTION__, __LINE__);
      handleStopTracking(frame, size);
      break;
    case SELECT_OBJECT:
      std::printf("%s.%d SELECT_OBJECT\n\r", __FUNCTION__, __LINE__);
      handleSelectObject(frame, size);
      break;
    case DESELECT_OBJECT:
      std::printf("%s.%d DESELECT_OBJECT\n\r", __FUNCTION__, __LINE__);
      handleDeselectObject(frame, size);
      break;
    case SET_DISPLAY_FILTER:
      std::printf("%s.%d SET_DISPLAY_FILTER\n\r", __FUNCTION__, __LINE__);
      handleSetDisplayFilter(frame, size);
      break;
    default:
      std::printf("%s.%d Unknown command id: 0x%02X\n\r", __FUNCTION__, __LINE__, unsigned(frame[4]));
      break;
  }
}

void TrackerMqttCommandReceiver::handleStartTracking(const uint8_t* frame, int size) {
  if (size != kStartTrackingSize) {
    std::printf("%s.%d START_TRACKING bad size\n\r", __FUNCTION__, __LINE__);
    return;
  }
  manager_->start(frame[8], frame[9], frame[10], frame[11]);
}

void TrackerMqttCommandReceiver::handleStopTracking(const uint8_t*, int size) {
  if (size != kStopTrackingSize) {
    std::printf("STOP_TRACKING bad size\n");
    return;
  }
  manager_->stop();
  std::printf("%s.%d STOP_TRACKING\n\r", __FUNCTION__, __LINE__);
}

void TrackerMqttCommandReceiver::handleSelectObject(const uint8_t* frame, int size) {
  if (size != kSelectObjectSize) {
    std::printf("%s.%d SELECT_OBJECT bad size\n\r", __FUNCTION__, __LINE__);
    return;
  }
  const uint16_t id = rd16(frame + 8);
  manager_->selectObject(id);
  std::printf("%s.%d SELECT_OBJECT obj_id=%u\n\r", __FUNCTION__, __LINE__, unsigned(id));
}

void TrackerMqttCommandReceiver::handleDeselectObject(const uint8_t*, int size) {
  if (size != kDeselectObjectSize) {
    std::printf("%s.%d DESELECT_OBJECT bad size\n\r", __FUNCTION__, __LINE__);
    return;
  }
  manager_->deselectObject();
  std::printf("%s.%d DESELECT_OBJECT\n\r", __FUNCTION__, __LINE__);
}

void TrackerMqttCommandReceiver::handleSetDisplayFilter(const uint8_t* frame, int size) {
  if (size != kSetDisplayFilterSize) {
    std::printf("%s.%d SET_DISPLAY_FILTER bad size\n\r", __FUNCTION__, __LINE__);
    return;
  }
  manager_->setDisplayFilter(frame[8]);
  std::printf("%s.%d SET_DISPLAY_FILTER filter=%u\n\r", __FUNCTION__, __LINE__, unsigned(frame[8]));
}

// ---------------------------------------------------------------- manager

TrackingManager::TrackingManager() : sender_(std::make_shared<TrackingSender>()) {}

TrackingManager::~TrackingManager() { stopMqtt(); }

void TrackingManager::start(uint8_t filter, uint8_t b9, uint8_t b10, uint8_t b11) {
  std::lock_guard<std::mutex> lk(mutex_);
  state_.active = 1;
  state_.display_filter = filter;
  state_.settings[0] = b9;
  state_.settings[1] = b10;
  state_.settings[2] = b11;
  state_.object_selected = 0;
}

void TrackingManager::stop() {
  std::lock_guard<std::mutex> lk(mutex_);
  state_.active = 0;
  state_.reserved = -1;
  state_.object_selected = 0;
}

void TrackingManager::selectObject(uint16_t id) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (!state_.active) return;
  state_.object_selected = 1;
  state_.selected_track_id = id;
}

void TrackingManager::deselectObject() {
  std::lock_guard<std::mutex> lk(mutex_);
  state_.object_selected = 0;
}

void TrackingManager::setDisplayFilter(uint8_t filter) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (state_.active) state_.display_filter = filter;
}

TrackingState TrackingManager::getState() {
  std::lock_guard<std::mutex> lk(mutex_);
  return state_;
}

int16_t TrackingManager::toFix16(float v) {
  if (v > 1.0f) return 32767;
  if (v < -1.0f) return -32767;
  return int16_t(v * 32767.0f);
}

TrackingManager::Fix16Box TrackingManager::normalizeBBox(int left, int top, int width, int height, int W, int H) {
  const float hw = float(W) * 0.5f, hh = float(H) * 0.5f;
  return Fix16Box{toFix16((float(left) - hw) / hw), toFix16((hh - float(top)) / hh), toFix16(float(width) / float(W)),
                  toFix16(float(height) / float(H))};
}

uint8_t* TrackingManager::buildObjectsUpdateMsg(int n, int W, int H, const uint32_t* track_ids,
                                                const uint32_t* class_ids, const float (*boxes)[4],
                                                const float* scores, float confidence, int* out_size) {
  if (out_size) *out_size = 0;
  const TrackingState st = getState();
  uint8_t records[kMaxObjectRecords][kObjectRecordSize] = {};
  int r = 0;
  uint8_t valid = 0;
  bool selected_found = false;
  const float level = confidence / 10.0f;
  for (int i = 0; i < n; ++i) {
    if (class_ids[i] == 0 || scores[i] < level) continue;
    valid = uint8_t(valid + 1);
    const bool selected = st.object_selected && track_ids[i] == uint32_t(st.selected_track_id);
    if (selected) selected_found = true;
    if (r >= kMaxObjectRecords) continue;
    const double sx = double(W) / kModelInput, sy = double(H) / kModelInput;
    int top = int(double(boxes[i][0]) * sy), left = int(double(boxes[i][1]) * sx);
    int bottom = int(double(boxes[i][2]) * sy), right = int(double(boxes[i][3]) * sx);
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    if (right > W) right = W;
    if (bottom > H) bottom = H;
    const int w = right - left, h = bottom - top;
    if (w <= 0 || h <= 0) continue;
    const Fix16Box f = normalizeBBox(left, top, w, h, W, H);
    uint8_t* rec = records[r++];
    wr16(rec, uint16_t(track_ids[i] & 0xffff));
    wr16(rec + 2, uint16_t(f.x));
    wr16(rec + 4, uint16_t(f.y));
    wr16(rec + 6, uint16_t(f.w));
    wr16(rec + 8, uint16_t(f.h));
    rec[10] = selected ? 1 : 0;
  }
  const int size = calcObjectsUpdateMsgSize(uint8_t(r));
  auto* frame = static_cast<uint8_t*>(std::calloc(size_t(size), 1));
  if (!frame) return nullptr;
  wr16(frame, kTrackSync);
  wr16(frame + 2, uint16_t(sequence_ & 0xffff));
  sequence_++;
  frame[4] = kObjectsUpdateId;
  wr16(frame + 5, uint16_t(size - kTrackHeaderSize));
  frame[8] = st.active;
  frame[9] = 0;
  frame[10] = st.display_filter;
  if (st.object_selected) {
    frame[11] = selected_found ? 1 : 2;
    wr16(frame + 12, uint16_t(uint32_t(st.selected_track_id) & 0xffff));
  } else {
    frame[11] = 0;
    wr16(frame + 12, 0xFFFF);
  }
  frame[14] = valid;
  frame[15] = uint8_t(r);
  std::memcpy(frame + 16, records, size_t(r) * kObjectRecordSize);
  frame[kTrackCrcOffset] = track_crc8(frame, size_t(size), 0);
  if (out_size) *out_size = size;
  return frame;
}

void TrackingManager::freeObjectsUpdateMsg(uint8_t* frame) { std::free(frame); }

void TrackingManager::setUdpTarget(int socket, uint32_t address, uint16_t port) {
  sender_->setUdpTarget(socket, address, port);
}

int TrackingManager::sendObjectsUpdateMsg(const uint8_t* frame, int size, int alsoMqtt) {
  return sender_ ? sender_->send(frame, size, alsoMqtt) : -1;
}

bool TrackingManager::isSenderInitialized() { return sender_ && sender_->isUdpInitialized(); }

int TrackingManager::senderSocket() { return sender_ ? sender_->udpSocket() : 0; }

void TrackingManager::handleMqttMessage(const MqttMessage* message) {
  if (receiver_) receiver_->handleMessage(message);
}

bool TrackingManager::startMqtt(const std::string& address, int port, const std::string& cmd_topic,
                                const std::string& data_topic) {
  if (client_) {
    std::printf("%s.%d MQTT already started\n\r", __FUNCTION__, __LINE__);
    return true;
  }
  cmd_topic_ = cmd_topic;
  data_topic_ = data_topic;
  MqttClientCallbacks cb;
  cb.on_message = &TrackerMqttCommandReceiver::onMessageStatic;
  cb.on_connect = on_connect;
  cb.on_disconnect = on_disconnect;
  cb.user = this;
  std::unique_ptr<MqttClient> client = g_factory ? g_factory("tracking_manager", true, cb) : nullptr;
  if (!client) {
    std::printf("%s.%d mosquitto_new failed\n\r", __FUNCTION__, __LINE__);
    return false;
  }
  receiver_ = std::make_shared<TrackerMqttCommandReceiver>(client.get(), this, cmd_topic_);
  std::printf("%s.%d MQTT broker_ip=%s broker_port=%d\n\r", __FUNCTION__, __LINE__, address.c_str(), port);
  if (!wait_for_broker(address, port)) {
    std::printf("%s.%d MQTT broker is not ready on %s:%d\n\r", __FUNCTION__, __LINE__, address.c_str(), port);
    receiver_.reset();
    return false;
  }
  int rc = client->connect(address.c_str(), port, kKeepAliveS);
  if (rc != 0) {
    std::printf("%s.%dmosquitto_connect failed: %s\n\r", __FUNCTION__, __LINE__, client->error_text(rc));
    receiver_.reset();
    return false;
  }
  rc = client->subscribe(cmd_topic_.c_str(), 0);
  if (rc != 0) {
    std::printf("%s.%d mosquitto_subscribe failed: %s\n\r", __FUNCTION__, __LINE__, client->error_text(rc));
    client->loop_stop();
    receiver_.reset();
    return false;
  }
  rc = client->loop_start();
  if (rc != 0) {
    std::printf("mosquitto_loop_start failed: %s\n", client->error_text(rc));
    client_ = std::move(client);
    return false;
  }
  // Publishing starts only once the client's network loop runs.
  sender_->setMqttTarget(client.get(), data_topic_);
  client_ = std::move(client);
  return true;
}

void TrackingManager::stopMqtt() {
  if (client_) {
    sender_->setMqttTarget(nullptr, std::string());
    client_->loop_stop();
    client_.reset();
  }
  receiver_.reset();
}

}  // namespace detrak
