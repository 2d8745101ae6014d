// A real rabbitmq-server for tests, on the broker's fixed 127.0.0.1:5672 (so
// only inside a private network namespace), with its home, database, logs,
// plug-in list and configuration in a temporary folder and its own epmd on
// 127.0.0.1; never the machine's broker service. Each program starts without
// a shell (its PID is the server's own) and ends with SIGTERM, then a wait;
// both also end when the test program dies.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace unit_test {

class AmqpBroker {
 public:
  static constexpr int kPort = 5672;
  AmqpBroker();
  ~AmqpBroker();  // stops the broker and epmd
  AmqpBroker(const AmqpBroker&) = delete;
  AmqpBroker& operator=(const AmqpBroker&) = delete;

  // Whether rabbitmq-server, rabbitmqctl and epmd are installed; names the
  // missing ones in *missing.
  static bool tools_present(std::string* missing);
  // Starts epmd and the broker with one user (all rights on "/") and waits
  // up to 90 s until 5672 accepts; false when it does not (why() then holds
  // the broker's output). Call it on a thread that outlives the broker (the
  // test's main thread): both programs get SIGTERM when that thread ends.
  bool start(const std::string& user, const std::string& password);
  void stop();
  std::string why() const;
  // The broker's own log (connections accepted and closed).
  std::string log() const;
  // rabbitmqctl against this broker (same node name, home and cookie); its
  // standard output.
  std::string ctl(const std::string& args) const;

 private:
  std::vector<std::string> node_env() const;

  std::string dir_;
  pid_t epmd_ = -1;
  pid_t broker_ = -1;
  int input_ = -1;  // the VM console's input, open while the broker runs
};

}  // namespace unit_test
