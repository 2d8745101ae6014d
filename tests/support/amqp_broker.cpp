// A real rabbitmq-server for tests (see amqp_broker.h).
#include "amqp_broker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "cmd_runner.h"
#include "mqtt_broker.h"  // tcp_port_accepts
#include "unit_test_support.h"
#include "unit_wait.h"

extern char** environ;

namespace unit_test {

namespace {

constexpr int kBrokerStartMs = 90000;
constexpr int kEpmdPort = 4369;
// The broker's own scripts: the Debian wrappers in /usr/sbin switch to the
// rabbitmq user and its home, so they would neither keep the server's PID
// nor reach this broker's cookie.
constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr const char* kCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The environment of this program with `over` ("NAME=value") replacing or
// adding entries.
std::vector<std::string> environment_with(const std::vector<std::string>& over) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : over)
      if (o.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), over.begin(), over.end());
  return env;
}

// Starts argv[0] (an absolute path) without a shell with standard input from
// `in` (-1: /dev/null) and both outputs appended to `out`. The child gets
// SIGTERM when this program ends without stopping it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
            const std::string& out) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in >= 0 ? in : null_fd, 0);
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (out_fd >= 0) ::close(out_fd);
  if (null_fd >= 0) ::close(null_fd);
  return pid;
}

// SIGTERM, then wait up to wait_ms (SIGKILL after that) and reap.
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
  if (::access(kServer, X_OK) != 0) m += std::string(" ") + kServer;
  if (::access(kCtl, X_OK) != 0) m += std::string(" ") + kCtl;
  if (!have_tool("epmd")) m += " epmd";
  if (missing) *missing = m;
  return m.empty();
}

std::vector<std::string> AmqpBroker::node_env() const {
  // The same node name, home (its Erlang cookie) and settings for the server
  // and rabbitmqctl; nothing is read from the machine's /etc/rabbitmq.
  return {"HOME=" + dir_,
          "RABBITMQ_NODENAME=rabbit@localhost",
          "ERL_EPMD_ADDRESS=127.0.0.1",
          "RABBITMQ_CONF_ENV_FILE=" + dir_ + "/rabbitmq-env.conf",
          "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq.conf",
          "RABBITMQ_ADVANCED_CONFIG_FILE=" + dir_ + "/advanced.config",
          "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins",
          "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia",
          "RABBITMQ_LOG_BASE=" + dir_ + "/log"};
}

bool AmqpBroker::start(const std::string& user, const std::string& password) {
  if (broker_ > 0 || dir_.empty()) return false;
  std::filesystem::create_directories(dir_ + "/mnesia");
  std::filesystem::create_directories(dir_ + "/log");
  std::ofstream(dir_ + "/rabbitmq-env.conf") << "";
  std::ofstream(dir_ + "/enabled_plugins") << "[].\n";
  std::ofstream(dir_ + "/rabbitmq.conf") << "listeners.tcp.default = 127.0.0.1:" << kPort << "\n";
  // epmd first and listening: a node that finds none starts a daemon of its
  // own, which nobody would stop.
  const std::string epmd = "/usr/bin/epmd";
  epmd_ = spawn({::access(epmd.c_str(), X_OK) == 0 ? epmd : "/usr/lib/erlang/bin/epmd", "-address", "127.0.0.1"},
                environment_with({}), -1, dir_ + "/epmd.out");
  const pid_t ep = epmd_;
  if (epmd_ < 0 || !wait_until([ep] { return tcp_port_accepts(kEpmdPort) || ::waitpid(ep, nullptr, WNOHANG) == ep; },
                               kPeerStartMs, 20) ||
      !tcp_port_accepts(kEpmdPort)) {
    stop();
    return false;
  }
  // With input allowed the start script replaces itself with the Erlang VM
  // (otherwise a shell stays as the parent and the PID is not the server's).
  // The VM's console reads this pipe, which stays open until stop(): when
  // this program dies, the VM reads its end and halts.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    stop();
    return false;
  }
  input_ = in[1];
  std::vector<std::string> env = node_env();
  env.push_back("RABBITMQ_LOGS=" + dir_ + "/log/rabbit.log");
  env.push_back("RABBITMQ_DEFAULT_USER=" + user);
  env.push_back("RABBITMQ_DEFAULT_PASS=" + password);
  env.push_back("RABBITMQ_ALLOW_INPUT=true");
  broker_ = spawn({kServer}, environment_with(env), in[0], dir_ + "/broker.out");
  ::close(in[0]);
  if (broker_ < 0) {
    broker_ = -1;
    stop();
    return false;
  }
  const pid_t pid = broker_;
  bool exited = false;
  wait_until(
      [&] {
        if (tcp_port_accepts(kPort)) return true;
        exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
        return exited;
      },
      kBrokerStartMs, 100);
  if (exited) broker_ = -1;  // reaped already
  if (exited || !tcp_port_accepts(kPort)) {
    stop();
    return false;
  }
  return true;
}

void AmqpBroker::stop() {
  // The broker shuts down cleanly on SIGTERM (a few seconds); epmd after it.
  end(broker_, 60000);
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  end(epmd_, 5000);
}

std::string AmqpBroker::why() const { return slurp(dir_ + "/broker.out") + slurp(dir_ + "/log/rabbit.log"); }

std::string AmqpBroker::log() const { return slurp(dir_ + "/log/rabbit.log"); }

std::string AmqpBroker::ctl(const std::string& args) const {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const std::string& e : node_env()) argv.push_back(e);
  for (const char* a : {kCtl, "-n", "rabbit@localhost", "-q"}) argv.push_back(a);
  std::istringstream in(args);
  for (std::string a; in >> a;) argv.push_back(a);
  cmdr_run(argv, o);
  return out;
}

}  // namespace unit_test
