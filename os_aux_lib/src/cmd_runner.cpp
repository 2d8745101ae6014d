#include "cmd_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

bool needs_quotes(const std::string& a) {
  if (a.empty()) return true;
  for (unsigned char c : a) {
    if (c == 0 || !(std::isalnum(c) || std::strchr("@%+=:,./-_", c))) return true;
  }
  return false;
}

void log_command(const std::string& line) {
  const char* path = std::getenv("UNIT_CMD_LOG");
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  // One write per line under a file lock so lines of parallel commands never interleave.
  ::flock(fd, LOCK_EX);
  ssize_t off = 0;
  while (off < (ssize_t)l.size()) {
    ssize_t w = ::write(fd, l.data() + off, l.size() - off);
    if (w <= 0) break;
    off += w;
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

int status_to_result(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int spawn(const std::vector<std::string>& argv, const cmdr_opts& o) {
  if (argv.empty() || argv[0].empty()) return -1;
  const bool capture = (o.flags & CMDR_CAPTURE) && o.out;
  const bool background = o.flags & CMDR_BACKGROUND;
  const bool keep_child = background && o.pid;
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  if (capture && ::pipe2(out_pipe, O_CLOEXEC) < 0) return -1;
  if (o.in && !background && ::pipe2(in_pipe, O_CLOEXEC) < 0) {
    if (capture) ::close(out_pipe[0]), ::close(out_pipe[1]);
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], in_pipe[0], in_pipe[1]})
      if (fd >= 0) ::close(fd);
    return -1;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (keep_child) {
      ::setpgid(0, 0);
    } else if (background) {
      ::setsid();
      if (::fork() != 0) ::_exit(0);
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (in_pipe[0] >= 0) {
      ::dup2(in_pipe[0], 0);
    } else if (background && devnull >= 0) {
      ::dup2(devnull, 0);
    }
    if (capture) {
      ::dup2(out_pipe[1], 1);
      if (o.flags & CMDR_MERGE_ERR) ::dup2(out_pipe[1], 2);
    } else if ((o.flags & CMDR_DISCARD_OUT) && devnull >= 0) {
      ::dup2(devnull, 1);
    }
    if ((o.flags & CMDR_DISCARD_ERR) && !(capture && (o.flags & CMDR_MERGE_ERR)) && devnull >= 0) ::dup2(devnull, 2);
    if (o.cwd && ::chdir(o.cwd) != 0) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }

  if (keep_child) {
    ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
    *o.pid = pid;
    return 0;
  }
  if (background) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }

  if (in_pipe[0] >= 0) {
    ::close(in_pipe[0]);
    const std::string& data = *o.in;
    size_t off = 0;
    signal(SIGPIPE, SIG_IGN);
    while (off < data.size()) {
      ssize_t w = ::write(in_pipe[1], data.data() + off, data.size() - off);
      if (w <= 0) break;
      off += (size_t)w;
    }
    ::close(in_pipe[1]);
  }

  const int64_t deadline = o.timeout_ms >= 0 ? now_ms() + o.timeout_ms : -1;
  bool timed_out = false;
  if (capture) {
    ::close(out_pipe[1]);
    o.out->clear();
    char buf[4096];
    for (;;) {
      int wait_ms = -1;
      if (deadline >= 0) {
        wait_ms = (int)(deadline - now_ms());
        if (wait_ms <= 0) {
          timed_out = true;
          break;
        }
      }
      struct pollfd p = {out_pipe[0], POLLIN, 0};
      int r = ::poll(&p, 1, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        timed_out = true;
        break;
      }
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      o.out->append(buf, (size_t)n);
    }
    ::close(out_pipe[0]);
  }
  int st = 0;
  if (timed_out) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  if (deadline < 0) {
    while (::waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return status_to_result(st);
  }
  for (;;) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return status_to_result(st);
    if (r < 0 && errno != EINTR) return -1;
    if (now_ms() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    ::usleep(2000);
  }
}

}  // namespace

std::string cmdr_quote(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    const std::string& a = argv[i];
    if (!needs_quotes(a)) {
      line += a;
      continue;
    }
    line += '\'';
    for (char c : a) {
      if (c == '\'')
        line += "'\\''";
      else
        line += c;
    }
    line += '\'';
  }
  return line;
}

bool cmdr_dry_run() { return env_on("UNIT_CMD_DRY"); }

bool cmdr_runs_real(const std::string& program) {
  const char* list = std::getenv("UNIT_CMD_REAL");
  if (!list || !*list || program.empty()) return false;
  const std::string base = program.substr(program.rfind('/') + 1);
  // Never on the list, whatever it says.
  static const char* const never[] = {"reboot", "poweroff", "halt", "shutdown", "insmod", "rmmod",
                                      "modprobe", "fw_setenv", "flash_erase", "flashcp", "dd", "chpasswd"};
  for (const char* n : never)
    if (base == n) return false;
  std::string l(list);
  size_t pos = 0;
  while (pos <= l.size()) {
    size_t end = l.find(',', pos);
    if (end == std::string::npos) end = l.size();
    std::string item = l.substr(pos, end - pos);
    if (!item.empty() && (item == program || item == base)) return true;
    pos = end + 1;
  }
  return false;
}

int cmdr_run(const std::vector<std::string>& argv, const cmdr_opts& opts) {
  std::vector<std::string> shown = argv;
  if (opts.flags & CMDR_SECRET)
    for (size_t i = 1; i < shown.size(); ++i) shown[i] = "***";
  std::string line = cmdr_quote(shown);
  if (opts.flags & CMDR_BACKGROUND) line += " &";
  log_command(line);
  if (opts.pid) *opts.pid = 0;
  if (cmdr_dry_run() && !cmdr_runs_real(argv.empty() ? std::string() : argv[0])) {
    if ((opts.flags & CMDR_CAPTURE) && opts.out) opts.out->clear();
    return 0;
  }
  return spawn(argv, opts);
}

int cmdr_shell(const std::string& text, const cmdr_opts& opts) {
  log_command(text);
  if (cmdr_dry_run()) {
    if ((opts.flags & CMDR_CAPTURE) && opts.out) opts.out->clear();
    return 0;
  }
  return spawn({"/bin/sh", "-c", text}, opts);
}

int cmdr_end_child(int pid, int wait_ms) {
  if (pid <= 0) return -1;
  ::kill(-pid, SIGTERM);
  const int64_t deadline = now_ms() + (wait_ms < 0 ? 0 : wait_ms);
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      ::kill(-pid, SIGKILL);  // whatever the group still holds (children of the child)
      return status_to_result(st);
    }
    if (r < 0 && errno != EINTR) return -1;
    if (now_ms() >= deadline) break;
    ::usleep(10000);
  }
  ::kill(-pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status_to_result(st);
}
