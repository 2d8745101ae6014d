// A real mosquitto broker for tests, on the unit's fixed 127.0.0.1:1883 (so
// only inside a private network namespace), with its own configuration in a
// temporary folder; never the machine's own broker service. Plus the
// mosquitto_pub / mosquitto_sub clients as independent peers.
#pragma once

#include <string>
#include <sys/types.h>

namespace unit_test {

class MqttBroker {
 public:
  static constexpr int kPort = 1883;
  MqttBroker();
  ~MqttBroker();  // kills the broker if it runs
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // Whether mosquitto, mosquitto_pub and mosquitto_sub are installed.
  static bool tools_present();
  // Starts the broker and waits until it accepts connections; false when it
  // does not (why() then holds its output).
  bool start();
  // SIGKILL and reap: the broker is gone, its connections reset.
  void kill_now();
  // SIGSTOP / SIGCONT: connections stay open, nothing is read.
  void pause();
  void resume();
  bool running() const { return pid_ > 0; }
  std::string why() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// mosquitto_pub of a binary payload on a topic; the tool's exit status.
int mqtt_publish(const std::string& topic, const std::string& payload);

// mosquitto_sub for one message on a topic, waiting at most wait_s seconds;
// the payload as upper-case hex, empty when none came. Runs in the caller's
// thread.
std::string mqtt_receive_one_hex(const std::string& topic, int wait_s);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool tcp_port_accepts(int port);

}  // namespace unit_test
