#include "test_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#ifndef UNIT_PYTHON3
#define UNIT_PYTHON3 "/usr/bin/python3"
#endif

namespace unit_test {

const char* python3() { return UNIT_PYTHON3; }

pid_t start_peer(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  if (args.empty()) return -1;
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> owned = args;
  const bool py = owned[0] == "python3";
  if (py) owned[0] = python3();
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid < 0 ? -1 : pid;
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the test ended before the signal was set
  if (!out.empty()) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0) _exit(127);
    dup2(o, 1);
  }
  if (!err.empty()) {
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (e < 0) _exit(127);
    dup2(e, 2);
  }
  if (py || owned[0].find('/') != std::string::npos)
    execv(argv[0], argv.data());
  else
    execvp(argv[0], argv.data());
  _exit(127);
}

namespace {
int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Whether the peer has ended, without reaping it: its pid, and with it its
// process group's id, stays taken until the reap.
bool ended(pid_t pid) {
  siginfo_t si{};
  return waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}
}  // namespace

int wait_peer(pid_t& pid, int ms) {
  if (pid <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-pid, SIGKILL);  // what the peer started and left behind
  int st = 0;
  waitpid(pid, &st, 0);
  pid = -1;
  return status_of(st);
}

int stop_peer(pid_t& pid, int grace_ms) {
  if (pid <= 0) return -1;
  kill(-pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (!ended(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The rest of the group too: what the peer started, or the peer itself past
  // its grace.
  kill(-pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  pid = -1;
  return status_of(st);
}

}  // namespace unit_test
