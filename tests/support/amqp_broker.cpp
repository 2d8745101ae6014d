// A real rabbitmq-server for tests (see amqp_broker.h).
#include "amqp_broker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "cmd_runner.h"
#include "mqtt_broker.h"  // tcp_port_accepts
#include "unit_test_support.h"
#include "unit_wait.h"

namespace unit_test {

namespace {

constexpr int kBrokerStartMs = 90000;

// The broker's own start script (the Debian wrapper in /usr/sbin would
// switch users and hide the server's PID).
std::string server_program() {
  const char* own = "/usr/lib/rabbitmq/bin/rabbitmq-server";
  return ::access(own, X_OK) == 0 ? own : "rabbitmq-server";
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void end(pid_t& pid, int wait_ms) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const pid_t p = pid;
  if (!wait_until([p] { return ::waitpid(p, nullptr, WNOHANG) == p; }, wait_ms, 50)) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  pid = -1;
}

}  // namespace

AmqpBroker::AmqpBroker() {
  const char* tmp = std::getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/unit_amqp_XXXXXX";
  if (::mkdtemp(t.data())) dir_ = t;
}

AmqpBroker::~AmqpBroker() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool AmqpBroker::tools_present(std::string* missing) {
  std::string m;
  if (::access("/usr/lib/rabbitmq/bin/rabbitmq-server", X_OK) != 0 && !have_tool("rabbitmq-server"))
    m += " rabbitmq-server";
  if (!have_tool("rabbitmqctl")) m += " rabbitmqctl";
  if (!have_tool("epmd")) m += " epmd";
  if (missing) *missing = m;
  return m.empty();
}

bool AmqpBroker::start(const std::string& user, const std::string& password) {
  if (broker_ > 0 || dir_.empty()) return false;
  std::filesystem::create_directories(dir_ + "/mnesia");
  std::filesystem::create_directories(dir_ + "/log");
  std::ofstream(dir_ + "/enabled_plugins") << "[].\n";
  std::ofstream(dir_ + "/rabbitmq.conf") << "listeners.tcp.default = 127.0.0.1:" << kPort << "\n"
                                         << "loopback_users = none\n";
  epmd_ = spawn({"epmd", "-address", "127.0.0.1"}, {}, dir_ + "/epmd.out");
  broker_ = spawn({server_program()},
                  {"HOME=" + dir_, "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia", "RABBITMQ_LOG_BASE=" + dir_ + "/log",
                   "RABBITMQ_LOGS=" + dir_ + "/log/rabbit.log",
                   "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins",
                   "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq.conf", "RABBITMQ_NODENAME=rabbit@localhost",
                   "ERL_EPMD_ADDRESS=127.0.0.1", "RABBITMQ_DEFAULT_USER=" + user, "RABBITMQ_DEFAULT_PASS=" + password},
                  dir_ + "/broker.out");
  if (broker_ < 0) return false;
  const pid_t pid = broker_;
  const bool up = wait_until(
      [pid] { return tcp_port_accepts(kPort) || ::waitpid(pid, nullptr, WNOHANG) == pid; }, kBrokerStartMs, 100);
  if (!up || !tcp_port_accepts(kPort)) {
    stop();
    return false;
  }
  return true;
}

void AmqpBroker::stop() {
  end(broker_, 30000);
  end(epmd_, 5000);
}

std::string AmqpBroker::why() const { return slurp(dir_ + "/broker.out") + slurp(dir_ + "/log/rabbit.log"); }

std::string AmqpBroker::log() const { return slurp(dir_ + "/log/rabbit.log"); }

std::string AmqpBroker::ctl(const std::string& args) const {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  std::vector<std::string> argv = {"env", "HOME=" + dir_, "ERL_EPMD_ADDRESS=127.0.0.1", "rabbitmqctl", "-n",
                                   "rabbit@localhost", "-q"};
  std::istringstream in(args);
  for (std::string a; in >> a;) argv.push_back(a);
  cmdr_run(argv, o);
  return out;
}

}  // namespace unit_test
