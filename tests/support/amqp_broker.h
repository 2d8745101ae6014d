// A real rabbitmq-server for tests, on the broker's fixed 127.0.0.1:5672 (so
// only inside a private network namespace), with its home, database, logs,
// plug-in list and configuration in a temporary folder and its own epmd on
// 127.0.0.1; never the machine's broker service. Each program starts without
// a shell (its PID is the server's own) and ends with SIGTERM, then a wait.
#pragma once

#include <sys/types.h>

#include <string>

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
  // the broker's output).
  bool start(const std::string& user, const std::string& password);
  void stop();
  std::string why() const;
  // The broker's own log (connections accepted and closed).
  std::string log() const;
  // rabbitmqctl against this broker; its standard output.
  std::string ctl(const std::string& args) const;

 private:
  std::string dir_;
  pid_t epmd_ = -1;
  pid_t broker_ = -1;
};

}  // namespace unit_test
