#include "control_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <libconfig.h++>
#include <sstream>

#include "sys_info.h"
#include "unit_wait.h"

namespace ctl_test {

bytes frame(uint8_t id, const bytes& payload) {
  bytes f(payload.size() + CTL_HEADER_SIZE);
  ctl_build_frame(id, payload.data(), payload.size(), f.data());
  return f;
}

bytes call(uint8_t id, const bytes& payload) {
  std::vector<uint8_t> req(CTL_HEADER_SIZE + CTL_PAYLOAD_MAX + 1, 0);
  const bytes f = frame(id, payload);
  std::memcpy(req.data(), f.data(), f.size());
  std::vector<uint8_t> reply(CTL_REPLY_ROOM);
  int len = 0, rid = 0;
  callFunc(req.data(), reply.data(), &len, &rid);
  bytes out(static_cast<size_t>(len) + CTL_HEADER_SIZE);
  ctl_build_frame(static_cast<uint8_t>(rid), reply.data(), static_cast<size_t>(len), out.data());
  return out;
}

bytes status(uint8_t st, uint8_t id) { return frame(CTL_STATUS_ID, {st, id, 0}); }

board_log& recorded() {
  static board_log log;
  return log;
}

namespace {
const ctl_board_ops kRecording = {
    [] { return ++recorded().power_off, 0; },
    [] { return ++recorded().reboot, 0; },
    [] { return ++recorded().factory, 0; },
    [](unsigned char* r) {
      const unsigned char v[6] = {9, 5, 7, 3, 2, 126};
      std::memcpy(r, v, 6);
      return 0;
    },
    [](int* v) { return *v = 117098, 0; },
    [] { return 2; },
    [](int i, int& a, int& b, char* t) {
      a = 300 + i, b = 7;
      std::strcpy(t, i == 0 ? "fan stalled" : "psu");
      return 0;
    },
    [] { return ++recorded().reset_hw, 0; },
    [](int& d) { return recorded().temperature < 0 ? -1 : (d = recorded().temperature, 0); },
    [](system_info_t* s) {
      std::memset(s, 0, sizeof *s);
      std::strcpy(s->board_version, "B2");
      std::strcpy(s->soc_id, "imx8");
      s->cpu_count = 4;
      s->cpu_mhz = 1800;
      std::strcpy(s->build_date, "Jun 25 2026");
      std::strcpy(s->lib_version, "1.2.3");
      std::strcpy(s->ip_addr, "192.168.1.10");
      std::strcpy(s->mac_addr, "02:00:00:00:00:01");
      std::strcpy(s->board_name, "unit-under-test-name-of-31-char");
      return 0;
    },
    [](int id) { return recorded().apps.push_back(id), 0; },
    [](int n) { return recorded().bridges_on.push_back(n), 0; },
    [](int n) { return recorded().bridges_off.push_back(n), 0; },
};
}  // namespace

void install_recording_board() {
  recorded() = board_log{};
  control_set_board_ops(&kRecording);
}

Unit::Unit() {
  char buf[4096];
  if (getcwd(buf, sizeof buf)) old_cwd_ = buf;
  if (chdir(root.path().c_str()) != 0) std::abort();
  root.write("/management/.keep", "");
  setenv("UNIT_CMD_LOG", root.at("/cmd.log").c_str(), 1);
  setenv("UNIT_CMD_DRY", "1", 1);
  reread();
  install_recording_board();
}

void Unit::reread() {
  ex_qbrx_cfg = nullptr;
  cfg.reset();
  testing::internal::CaptureStderr();
  cfg = std::make_unique<qbxr_cfg>();
  cfg->read_cfg();
  testing::internal::GetCapturedStderr();
  ex_qbrx_cfg = cfg.get();
}

Unit::~Unit() {
  control_set_board_ops(nullptr);
  ex_qbrx_cfg = nullptr;
  cfg.reset();
  unsetenv("UNIT_CMD_LOG");
  unsetenv("UNIT_CMD_DRY");
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) std::abort();
}

std::string Unit::cmd_log() const { return root.exists("/cmd.log") ? root.read("/cmd.log") : ""; }

std::string Unit::cfg_value(const std::string& path) const {
  libconfig::Config c;
  try {
    c.readFile(root.at(cfg->file_path).c_str());
    const libconfig::Setting& s = c.lookup(path);
    if (s.getType() == libconfig::Setting::TypeString) return s.c_str();
    if (s.getType() == libconfig::Setting::TypeInt) return std::to_string(static_cast<int>(s));
    return std::to_string(static_cast<long long>(s));
  } catch (...) {
    return "";
  }
}

int run_text(const std::string& line, std::string& out) {
  FILE* p = popen((line + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool wait_for(const std::function<bool()>& pred, int ms) { return unit_test::wait_until(pred, ms, 5); }

std::string hex(const bytes& b) {
  std::ostringstream o;
  for (size_t i = 0; i < b.size(); ++i) {
    char t[4];
    snprintf(t, sizeof t, "%02X", b[i]);
    o << (i ? " " : "") << t;
  }
  return o.str();
}

UdpSocket::UdpSocket(int port) {
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
}

UdpSocket::~UdpSocket() { shut(); }

void UdpSocket::shut() {
  if (fd >= 0) close(fd);
  fd = -1;
}

void UdpSocket::send(int port, const void* data, size_t n) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

bool UdpSocket::recv(bytes& out, int ms) const {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  out.resize(70000);
  const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n >= 0;
}

}  // namespace ctl_test
