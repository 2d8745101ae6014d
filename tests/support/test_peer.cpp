#include "test_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#ifndef UNIT_PYTHON3
#define UNIT_PYTHON3 "/usr/bin/python3"
#endif

namespace unit_test {

const char* python3() { return UNIT_PYTHON3; }

pid_t start_peer(const std::vector<std::string>& args, const PeerStreams& io) {
  if (args.empty()) return -1;
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> owned = args;
  const bool py = owned[0] == "python3";
  if (py) owned[0] = python3();
  const bool by_path = py || owned[0].find('/') != std::string::npos;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid > 0) {
    // Here too, so that a stop right after the start finds the group.
    setpgid(pid, pid);
    return pid;
  }
  if (pid < 0) return -1;
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the test ended before the signal was set
  if (io.in >= 0) dup2(io.in, 0);
  if (io.out >= 0) dup2(io.out, 1);
  if (io.err >= 0) dup2(io.err, 2);
  if (by_path)
    execv(argv[0], argv.data());
  else
    execvp(argv[0], argv.data());
  _exit(127);
}

pid_t start_peer(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  PeerStreams io;
  if (!out.empty() && (io.out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) return -1;
  if (!err.empty() && (io.err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
    if (io.out >= 0) close(io.out);
    return -1;
  }
  const pid_t pid = start_peer(args, io);
  if (io.out >= 0) close(io.out);
  if (io.err >= 0) close(io.err);
  return pid;
}

namespace {
int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Whether the peer has ended, without reaping it: its pid, and with it its
// process group's id, stays taken until the reap.
bool ended(pid_t pid) {
  siginfo_t si{};
  return waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

void close_fd(int fd) { close(fd); }

// Kills what is left of the peer's group and reaps the peer.
int end_group(pid_t& pid) {
  kill(-pid, SIGKILL);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return status_of(st);
}
}  // namespace

int wait_peer(pid_t& pid, int ms) {
  if (pid <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return end_group(pid);  // with what the peer started and left behind
}

int stop_peer(pid_t& pid, int grace_ms) {
  if (pid <= 0) return -1;
  kill(-pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (!ended(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The rest of the group too: what the peer started, or the peer itself past
  // its grace.
  return end_group(pid);
}

int run_peer(const std::vector<std::string>& argv, std::string* out, const RunOptions& o) {
  // The input lies in memory as a file: a pipe fed while the output is read
  // could fill both ways.
  int in = -1;
  if (o.input) {
    in = memfd_create("peer_input", MFD_CLOEXEC);
    if (in < 0 || write(in, o.input->data(), o.input->size()) != static_cast<ssize_t>(o.input->size()) ||
        lseek(in, 0, SEEK_SET) != 0) {
      if (in >= 0) close(in);
      return -1;
    }
  } else {
    in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  const int null_out = o.discard_err ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  int fds[2] = {-1, -1};
  if (out && pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  PeerStreams io{in, out ? fds[1] : -1, null_out};
  pid_t pid = (in >= 0 && (!out || fds[0] >= 0)) ? start_peer(argv, io) : -1;
  for (int fd : {in, null_out, fds[1]})
    if (fd >= 0) close(fd);
  if (pid <= 0) {
    if (fds[0] >= 0) close(fds[0]);
    return -1;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeout_ms);
  bool timed_out = false, open_out = out != nullptr;
  char buf[4096];
  for (;;) {
    const long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = !ended(pid);
      break;
    }
    if (!open_out) {
      if (ended(pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min(left, 50L)));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        open_out = false;
      else
        out->append(buf, static_cast<size_t>(n));
      continue;
    }
    // Nothing to read for a while and the peer gone: what still holds the
    // output open is something it left behind, which the end kills.
    if (r == 0 && ended(pid)) break;
    if (r < 0) open_out = false;
  }
  if (fds[0] >= 0) close(fds[0]);
  const int st = end_group(pid);
  return timed_out ? -1 : st;
}

LinePeer::LinePeer(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = start_peer(argv, PeerStreams{-1, fds[1], -1});
  close_fd(fds[1]);
  from_ = pid_ > 0 ? fdopen(fds[0], "r") : nullptr;
  if (!from_) close_fd(fds[0]);
}

std::string LinePeer::next() {
  char line[4096];
  if (!from_ || !fgets(line, sizeof line, from_)) return "";
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void LinePeer::close(int grace_ms) {
  wait_peer(pid_, grace_ms);
  stop_peer(pid_);
  if (from_) fclose(from_);
  from_ = nullptr;
}

}  // namespace unit_test
