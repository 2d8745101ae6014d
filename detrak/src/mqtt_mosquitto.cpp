// The tracking link's MQTT client on libmosquitto.
#include "mqtt_mosquitto.h"

#include <mosquitto.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_thread.h"
#include "oslite.h"

namespace detrak {

namespace {

constexpr int kLoopTimeoutMs = 100;     // one turn of the network loop; bounds the stop
constexpr int kReconnectDelayMs = 1000;  // between attempts while the broker is away
constexpr int kSleepStepMs = 100;

// mosquitto_lib_init / mosquitto_lib_cleanup, balanced over the clients of
// the process.
std::mutex g_lib_mutex;
int g_lib_users = 0;

void lib_acquire() {
  std::lock_guard<std::mutex> lk(g_lib_mutex);
  if (g_lib_users++ == 0) mosquitto_lib_init();
}

void lib_release() {
  std::lock_guard<std::mutex> lk(g_lib_mutex);
  if (--g_lib_users == 0) mosquitto_lib_cleanup();
}

class MosquittoClient final : public MqttClient {
 public:
  MosquittoClient(const char* id, bool clean, const MqttClientCallbacks& cb) : cb_(cb) {
    lib_acquire();
    mosq_ = mosquitto_new(id, clean, this);
    if (!mosq_) return;
    // Publishes come from other threads than the network thread.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_message_callback_set(mosq_, &MosquittoClient::on_message);
    mosquitto_connect_callback_set(mosq_, &MosquittoClient::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MosquittoClient::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &MosquittoClient::on_publish);
  }

  ~MosquittoClient() override {
    loop_stop();
    if (mosq_) mosquitto_destroy(mosq_);
    lib_release();
  }

  bool ok() const { return mosq_ != nullptr; }

  int connect(const char* host, int port, int keepalive_s) override {
    return mosquitto_connect(mosq_, host, port, keepalive_s);
  }

  int subscribe(const char* topic, int qos) override {
    {
      std::lock_guard<std::mutex> lk(topics_mutex_);
      bool known = false;
      for (const auto& t : topics_) known = known || (t.first == topic);
      if (!known) topics_.emplace_back(topic, qos);
    }
    const int rc = mosquitto_subscribe(mosq_, nullptr, topic, qos);
    if (rc == MOSQ_ERR_SUCCESS) subscribed_.store(true);
    return rc;
  }

  int publish(const char* topic, const void* payload, int len, int qos, bool retain) override {
    // Counted before the call: the network thread may write the message
    // (and count it off) before mosquitto_publish returns.
    if (pending_.fetch_add(1) >= kMqttMaxPendingMessages) {
      pending_.fetch_sub(1);
      return kMqttErrTooManyPending;
    }
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic, len, payload, qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) pending_.fetch_sub(1);
    return rc;
  }

  int loop_start() override {
    if (thread_.joinable()) return MOSQ_ERR_INVAL;
    run_.store(true);
    try {
      thread_ = OS_StartThread("mqtt_link", [this] { loop(); });
    } catch (...) {
      run_.store(false);
      return MOSQ_ERR_ERRNO;
    }
    return MOSQ_ERR_SUCCESS;
  }

  void loop_stop() override {
    run_.store(false);
    // Queues the DISCONNECT and wakes the loop, which writes it on its way out.
    if (mosq_) mosquitto_disconnect(mosq_);
    if (thread_.joinable()) thread_.join();
  }

  const char* error_text(int rc) const override {
    if (rc == kMqttErrTooManyPending) return "Too many messages waiting for the broker.";
    return mosquitto_strerror(rc);
  }

 private:
  void loop() {
    while (run_.load()) {
      if (mosquitto_loop(mosq_, kLoopTimeoutMs, 1) == MOSQ_ERR_SUCCESS) continue;
      // No connection (lost, refused or never made): try again after a
      // pause, watching the stop flag.
      for (int waited = 0; run_.load() && waited < kReconnectDelayMs; waited += kSleepStepMs) OS_MSleep(kSleepStepMs);
      if (!run_.load()) break;
      subscribed_.store(false);
      pending_.store(0);  // what waited for the lost connection is dropped by the reconnect
      mosquitto_reconnect(mosq_);
    }
  }

  static MosquittoClient* self(void* user) { return static_cast<MosquittoClient*>(user); }

  static void on_message(mosquitto*, void* user, const mosquitto_message* m) {
    MosquittoClient* c = self(user);
    if (!c->cb_.on_message || !m) return;
    MqttMessage msg{m->topic, m->payload, m->payloadlen};
    c->cb_.on_message(c, c->cb_.user, &msg);
  }

  static void on_connect(mosquitto*, void* user, int rc) {
    MosquittoClient* c = self(user);
    if (rc == 0 && !c->subscribed_.load()) c->resubscribe();
    if (c->cb_.on_connect) c->cb_.on_connect(rc);
  }

  static void on_disconnect(mosquitto*, void* user, int rc) {
    MosquittoClient* c = self(user);
    if (c->cb_.on_disconnect) c->cb_.on_disconnect(rc);
  }

  static void on_publish(mosquitto*, void* user, int) { self(user)->pending_.fetch_sub(1); }

  // On the network thread, for a new connection.
  void resubscribe() {
    std::vector<std::pair<std::string, int>> topics;
    {
      std::lock_guard<std::mutex> lk(topics_mutex_);
      topics = topics_;
    }
    bool all = true;
    for (const auto& t : topics) all = mosquitto_subscribe(mosq_, nullptr, t.first.c_str(), t.second) == 0 && all;
    subscribed_.store(all);
  }

  mosquitto* mosq_ = nullptr;
  MqttClientCallbacks cb_;
  std::thread thread_;
  std::atomic<bool> run_{false};
  std::atomic<bool> subscribed_{false};  // the topics are subscribed on this connection
  std::atomic<int> pending_{0};          // published, not yet written
  std::mutex topics_mutex_;
  std::vector<std::pair<std::string, int>> topics_;
};

}  // namespace

std::unique_ptr<MqttClient> make_mosquitto_client(const char* client_id, bool clean, const MqttClientCallbacks& cb) {
  auto c = std::make_unique<MosquittoClient>(client_id, clean, cb);
  if (!c->ok()) return nullptr;
  return c;
}

}  // namespace detrak
