// A real mosquitto broker and its command-line clients for tests.
#include "mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd_runner.h"
#include "unit_test_support.h"
#include "unit_wait.h"

namespace unit_test {

namespace {

std::string make_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/unit_mqtt_XXXXXX";
  if (!::mkdtemp(t.data())) return {};
  return t;
}

}  // namespace

bool tcp_port_accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

MqttBroker::MqttBroker() : dir_(make_dir()) {
  std::ofstream(dir_ + "/mosquitto.conf") << "listener " << kPort << " 127.0.0.1\n"
                                          << "allow_anonymous true\n"
                                          << "persistence false\n";
}

MqttBroker::~MqttBroker() {
  kill_now();
  if (!dir_.empty()) {
    ::unlink((dir_ + "/mosquitto.conf").c_str());
    ::unlink((dir_ + "/broker.log").c_str());
    ::rmdir(dir_.c_str());
  }
}

bool MqttBroker::tools_present() {
  return have_tool("mosquitto") && have_tool("mosquitto_pub") && have_tool("mosquitto_sub");
}

bool MqttBroker::start() {
  if (pid_ > 0 || dir_.empty()) return false;
  const std::string conf = dir_ + "/mosquitto.conf", log = dir_ + "/broker.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  const pid_t pid = pid_;
  const bool up = wait_until(
      [pid] { return tcp_port_accepts(kPort) || ::waitpid(pid, nullptr, WNOHANG) == pid; }, kPeerStartMs, 20);
  if (!up || !tcp_port_accepts(kPort)) {
    kill_now();
    return false;
  }
  return true;
}

void MqttBroker::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  paused_ = false;
}

void MqttBroker::pause() {
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void MqttBroker::resume() {
  if (pid_ > 0 && paused_ && ::kill(pid_, SIGCONT) == 0) paused_ = false;
}

std::string MqttBroker::why() const {
  std::ifstream f(dir_ + "/broker.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int mqtt_publish(const std::string& topic, const std::string& payload) {
  cmdr_opts o;
  o.flags = CMDR_QUIET;
  o.in = &payload;
  return cmdr_run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(MqttBroker::kPort), "-t", topic, "-s"}, o);
}

std::string mqtt_receive_one_hex(const std::string& topic, int wait_s) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  o.out = &out;
  cmdr_run({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(MqttBroker::kPort), "-t", topic, "-C", "1",
            "-W", std::to_string(wait_s), "-F", "%x"},
           o);
  std::string hex;
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace unit_test
