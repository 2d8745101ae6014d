/*
 * Builds throwaway surroundings for tests and takes them down again: a directory behind UNIT_ROOT,
 * private namespaces, ext4 images on loop devices and plain child programs. Namespace set-up has
 * two ways in, enter_private_netns, which changes the calling process itself, and run_in_sandbox,
 * which does its work in a forked child; both rely on private_resolver_file and loopback_up.
 * Fixtures are made with cmdr_run, while their clean-up forks and executes directly through
 * run_for_real. A child's end is reported as one number, its exit code or 128 plus the signal.
 * Several probes answer from /proc about sockets, descriptors and threads.
 */
#include "unit_test_support.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd_runner.h"
#include "framemem.h"

namespace fs = std::filesystem;

namespace unit_test {

bool is_root() { return ::geteuid() == 0; }

// mkdtemp replaces the XXXXXX in the string's own buffer, so tmpl must be writable. If it fails,
// path_ stays empty, and the destructor skips both the unlink and the recursive delete.
TempRoot::TempRoot() {
  std::string tmpl = (fs::temp_directory_path() / "unit_root.XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  path_ = d ? std::string(d) : std::string();
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  // had_old_ tells an unset variable from one set to an empty string, so the destructor can
  // restore either state. Roots that nest must therefore end in reverse order.
  const char* old = std::getenv("UNIT_ROOT");
  if (old) {
    had_old_ = true;
    old_root_ = old;
  }
  ::setenv("UNIT_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  // Frame memory made under this root is named after it: take the name away
  // so test runs leave no shared-memory objects behind (mappings stay valid).
  if (!path_.empty()) ::shm_unlink(std::string("/").append(framemem_name()).c_str());
  // Put back only after framemem_name() has been asked, so that the name is still worked out under
  // this root.
  if (had_old_)
    ::setenv("UNIT_ROOT", old_root_.c_str(), 1);
  else
    ::unsetenv("UNIT_ROOT");
  // The error_code form keeps a failed delete from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// Replaces an existing file as a whole. at() simply joins the strings, so without the leading '/'
// the file would land beside the root: "x" under /tmp/unit_root.abc gives /tmp/unit_root.abcx.
void TempRoot::write(const std::string& abs, const std::string& content) const {
  fs::path p = at(abs);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// A file that cannot be opened reads as "", the same as an empty one; exists() tells the two
// apart.
std::string TempRoot::read(const std::string& abs) const {
  std::ifstream f(at(abs), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TempRoot::exists(const std::string& abs) const { return fs::exists(at(abs)); }

// Acts on the network namespace the caller is in, so it has to follow unshare. Returns 0 or -1.
static int loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  struct ifreq ifr = {};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  int rc = ::ioctl(s, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    // The present flags are read first and only added to, because SIOCSIFFLAGS sets the whole flag
    // word.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    rc = ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::close(s);
  return rc;
}

// Gives the calling process (already in a mount namespace of its own) a
// private /etc/resolv.conf holding the machine's lines, as "ip netns exec"
// gives each network namespace its own resolver file. A DHCP client that a
// test runs for real rewrites /etc/resolv.conf from its lease (busybox
// udhcpc's default script writes an empty file when the lease names no DNS
// server), which would otherwise take the machine's own resolver away.
static int private_resolver_file(std::string* why) {
  const char* kResolv = "/etc/resolv.conf";
  struct stat st {};
  if (::stat(kResolv, &st) != 0) return 0;  // nothing to keep apart
  // Already a private copy (an unlinked file bound over it, which nothing
  // can be mounted on): a sandbox started by a test program of a namespace.
  if (st.st_nlink == 0) return 0;
  // The text is read before the bind mount, which hides the machine's file behind the copy.
  std::ifstream in(kResolv, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string tmpl = (fs::temp_directory_path() / "unit_resolv.XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    if (why) *why = std::string("private resolver file: ") + std::strerror(errno);
    return -1;
  }
  const std::string s = text.str();
  // mkstemp creates the file with mode 0600, and the bind mount shows the file's own mode, so
  // without fchmod processes of other users could not read the resolver file. A short write counts
  // as a failure.
  const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  ::close(fd);
  const bool bound = written && ::mount(tmpl.c_str(), kResolv, nullptr, MS_BIND, nullptr) == 0;
  // Saved at once, since unlink may overwrite errno before the message is made.
  const int err = errno;
  ::unlink(tmpl.c_str());  // the bind mount keeps the file while the namespace lives
  if (!bound) {
    if (why) *why = std::string("binding a private /etc/resolv.conf failed: ") + std::strerror(err);
    return -1;
  }
  return 0;
}

// Moves the calling process for good: nothing here goes back to the old namespaces, and a failure
// after unshare leaves the process in the new ones. The reason goes to *why when given.
int enter_private_netns(std::string* why) {
  if (!is_root()) {
    if (why) *why = "needs root to make a network namespace";
    return -1;
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    if (why) *why = std::string("unshare(CLONE_NEWNET | CLONE_NEWNS) failed: ") + std::strerror(errno);
    return -1;
  }
  // A new mount namespace starts with copies that may still share mount events with the original.
  // Making the whole tree private first keeps the resolver bind that follows from spreading to the
  // machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    if (why) *why = std::string("making / private failed: ") + std::strerror(errno);
    return -1;
  }
  if (private_resolver_file(why) != 0) return -1;
  if (loopback_up() != 0) {
    if (why) *why = "could not bring loopback up in the new namespace";
    return -1;
  }
  return 0;
}

// The status 99 is reserved for a failed set-up, so body must not exit with it. A body that
// returns counts as 0; to report a failure it has to end the child itself with another status.
int run_in_netns(void (*body)(void*), void* arg, std::string* why) {
  pid_t pid = ::fork();
  if (pid < 0) {
    if (why) *why = "fork failed";
    return -1;
  }
  if (pid == 0) {
    // This text stays in the child's memory, which is why the parent gives a general reason
    // instead.
    std::string w;
    if (enter_private_netns(&w) != 0) ::_exit(99);
    body(arg);
    ::_exit(0);
  }
  int st = 0;
  // A signal handled in the parent can interrupt the wait, which then has to be taken up again or
  // the child would stay unreaped.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 99) {
    if (why) *why = "could not enter a private network namespace";
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

namespace {

// Exit codes of the sandbox's own failures (the reason is passed back in a pipe).
constexpr int kSandboxFailed = 98;

// Runs in the sandbox's child processes. The short text fits into the pipe's buffer, so the write
// does not wait for the parent, which reads only after the child has ended.
[[noreturn]] void sandbox_fail(int fd, const std::string& why) {
  const ssize_t n = ::write(fd, why.data(), why.size());
  (void)n;
  ::_exit(kSandboxFailed);
}

// A child killed by SIGKILL (9) gives 137, one that called _exit(3) gives 3. -1 means that waitpid
// itself failed.
int wait_child(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

// Up to three processes take part: the caller, a child that makes the namespaces and, with
// own_pid, a grandchild that runs body. Set-up failures travel back as text in the pipe together
// with kSandboxFailed; body's result travels as an exit status, so only its low 8 bits arrive (256
// would read as 0).
int run_in_sandbox(const std::function<int()>& body, const SandboxOptions& opts, std::string* why) {
  if (!is_root()) {
    if (why) *why = "needs root for network, mount and PID namespaces";
    return -1;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (why) *why = "pipe failed";
    return -1;
  }
  // Text still buffered in stdio would be copied by fork and could be printed by both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (why) *why = "fork failed";
    return -1;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // CLONE_NEWPID leaves the caller in its old PID namespace and applies only to children it
    // forks later, hence the second fork below.
    const int flags = CLONE_NEWNET | CLONE_NEWNS | (opts.own_pid ? CLONE_NEWPID : 0);
    if (::unshare(flags) != 0) sandbox_fail(fds[1], std::string("unshare failed: ") + std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      sandbox_fail(fds[1], std::string("making / private failed: ") + std::strerror(errno));
    std::string resolv_why;
    if (private_resolver_file(&resolv_why) != 0) sandbox_fail(fds[1], resolv_why);
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      sandbox_fail(fds[1], std::string("private /run failed: ") + std::strerror(errno));
    // /sys shows the interfaces of the namespace that mounts it.
    if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      sandbox_fail(fds[1], std::string("mounting /sys failed: ") + std::strerror(errno));
    if (loopback_up() != 0) sandbox_fail(fds[1], "could not bring loopback up in the sandbox");
    if (!opts.own_pid) {
      ::close(fds[1]);
      ::_exit(body());
    }
    // The first child of the new PID namespace is its process 1.
    std::fflush(nullptr);
    // The middle process stays outside the new PID namespace, waits for process 1 and passes its
    // status on. When process 1 ends, the kernel kills whatever is left in that namespace.
    const pid_t init = ::fork();
    if (init < 0) sandbox_fail(fds[1], "fork in the PID namespace failed");
    if (init == 0) {
      // A proc mount shows the PID namespace of the process that mounts it, so this has to happen
      // here and not in the middle process.
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        sandbox_fail(fds[1], std::string("mounting /proc failed: ") + std::strerror(errno));
      ::close(fds[1]);
      ::_exit(body());
    }
    ::close(fds[1]);
    ::_exit(wait_child(init));
  }
  ::close(fds[1]);
  const int rc = wait_child(pid);
  char buf[256];
  // The write end is closed before body runs, so after a good set-up this meets the end of the
  // pipe at once, even if body left processes running.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  // Both signs are needed: a body that returns 98 itself leaves the pipe empty, and its 98 is
  // handed on as an ordinary result.
  if (rc == kSandboxFailed && n > 0) {
    if (why) *why = std::string(buf, static_cast<size_t>(n));
    return -1;
  }
  return rc;
}

namespace {
// Written by netns_main_enter while there is one thread, and only read by the functions below, so
// neither variable needs a lock.
bool g_in_netns = false;
std::string g_netns_reason = "test program was not started in a private network namespace";
}  // namespace

bool in_private_netns() { return g_in_netns; }
const std::string& netns_skip_reason() { return g_netns_reason; }

// Called by the netns main before any test thread exists.
void netns_main_enter() {
  std::string why;
  if (enter_private_netns(&why) == 0) {
    g_in_netns = true;
  } else {
    // Replaces the default text, which stands for a program that never called netns_main_enter.
    g_netns_reason = why;
  }
}

int add_test_interface(const std::string& name, const std::string& cidr, bool multicast_route) {
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  // A dummy interface where the kernel has the module, a veth pair otherwise.
  if (cmdr_run({"ip", "link", "add", name, "type", "dummy"}, q) != 0) {
    // The peer's name is one character longer, and Linux allows 15 characters for an interface
    // name, so keep `name` to 14 at most. The peer is set up as well because a veth end has no
    // carrier while its other end is down.
    if (cmdr_run({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"}, q) != 0) return -1;
    cmdr_run({"ip", "link", "set", name + "p", "up"}, q);
  }
  if (cmdr_run({"ip", "addr", "add", cidr, "dev", name}, q) != 0) return -1;
  if (cmdr_run({"ip", "link", "set", name, "up"}, q) != 0) return -1;
  // Comes after the link is up, since the kernel refuses a route through an interface that is
  // down.
  if (multicast_route && cmdr_run({"ip", "route", "add", "224.0.0.0/4", "dev", name}, q) != 0) return -1;
  return 0;
}

// Standard output and error share one pipe, so *out holds them in the order they were written. A
// program that cannot be executed gives 127, as in a shell; -1 stands for an empty argv or a
// failed pipe, fork or wait.
int run_for_real(const std::vector<std::string>& argv, std::string* out) {
  if (!out) return run_for_real(argv);
  out->clear();
  if (argv.empty()) return -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the call. execvp takes non-const
  // pointers but does not change the text.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  // Reads to the end of the pipe before waiting: a child with more output than the pipe holds
  // would otherwise block in write while the parent blocks in waitpid. The end comes only when
  // every holder of the write end is gone, including background processes of the command.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_for_real(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Opened for reading and writing, so that one descriptor can serve as input, output and error.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each early return leaves ok_ false and the reason in why_. The object still counts as
// constructed, so its destructor runs and undoes the steps that were completed, going by dir_,
// device_ and mounted_.
LoopImage::LoopImage(int size_mb, bool mount) {
  if (!is_root()) {
    why_ = "needs root for loop devices and mount";
    return;
  }
  if (!fs::exists("/dev/loop-control")) {
    why_ = "no loop device support (/dev/loop-control missing)";
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "unit_loop.XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  if (!d) {
    why_ = "mkdtemp failed";
    return;
  }
  dir_ = d;
  image_ = dir_ + "/disk.img";
  mountpoint_ = dir_ + "/mnt";
  fs::create_directories(mountpoint_);
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  {
    int fd = ::open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // ftruncate sets the size without writing blocks, so the file is sparse. The cast comes first
    // to make the product an off_t: 32 gives 33554432 bytes.
    if (fd < 0 || ::ftruncate(fd, (off_t)size_mb * 1024 * 1024) != 0) {
      if (fd >= 0) ::close(fd);
      why_ = "could not create the image file";
      return;
    }
    ::close(fd);
  }
  // -F is needed because the target is a regular file and not a block device.
  if (cmdr_run({"mkfs.ext4", "-q", "-F", image_}, q) != 0) {
    why_ = "mkfs.ext4 failed";
    return;
  }
  std::string out;
  cmdr_opts cap;
  cap.flags = CMDR_CAPTURE | CMDR_DISCARD_ERR;
  cap.out = &out;
  // losetup prints the device it chose, such as "/dev/loop3" and a newline; the line end is
  // trimmed below so that the name can be used as an argument.
  if (cmdr_run({"losetup", "--find", "--show", image_}, cap) != 0 || out.empty()) {
    why_ = "losetup could not attach the image";
    return;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Set only once the image is attached: a device_ that is not empty is what tells release() to
  // detach it.
  device_ = out;
  if (!mount) {
    ok_ = true;
    return;
  }
  if (cmdr_run({"mount", device_, mountpoint_}, q) != 0) {
    why_ = "mount of the loop device failed";
    return;
  }
  mounted_ = true;
  ok_ = true;
}

// Undoes the constructor in reverse order. Each step clears its own mark, so a second call, such
// as the destructor's after an early release, does nothing more.
void LoopImage::release() {
  if (mounted_) {
    // The lazy unmount takes the mount point out of the tree even while files on it are open. It
    // has to come before remove_all, which would otherwise descend into the mounted file system.
    run_for_real({"umount", "-l", mountpoint_});
    mounted_ = false;
  }
  if (!device_.empty()) {
    run_for_real({"losetup", "-d", device_});
    device_.clear();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
  ok_ = false;
}

LoopImage::~LoopImage() { release(); }

// Reads the IPv4 table only; sockets of IPv6 are listed in /proc/net/udp6.
bool udp_port_bound(int port) {
  std::ifstream f("/proc/net/udp");
  char hex[8];
  // The table writes ports as four upper-case hex digits after the address: 8080 becomes ":1F90"
  // and matches a local address such as "0100007F:1F90". The colon keeps the match to the whole
  // port field.
  std::snprintf(hex, sizeof hex, ":%04X", port);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local;
    // The second column is the local address. The heading line is read the same way, but its
    // "local_address" cannot end in a colon and four digits.
    if (in >> slot >> local && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
  }
  return false;
}

// --- media library house: tool check ---
pid_t spawn_program(const char* program, const std::vector<std::string>& env, const std::string& dir,
                    const std::string& out, const std::string& err) {
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> owned = env;
  const pid_t pid = fork();
  // The parent returns at once, so a failure in the child shows up only later, as status 127 from
  // wait_program.
  if (pid != 0) return pid < 0 ? -1 : pid;
  // putenv keeps the pointer itself and makes no copy, so the strings in `owned` must stay in
  // place until execv.
  for (auto& kv : owned) putenv(kv.data());
  // Changing folder first means that relative `out`, `err` and `program` paths are taken from
  // `dir`. execv does no PATH search.
  if (chdir(dir.c_str()) != 0) _exit(127);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || e < 0) _exit(127);
  dup2(o, 1);
  dup2(e, 2);
  char* argv[] = {const_cast<char*>(program), nullptr};
  execv(program, argv);
  _exit(127);
}

// Polls every 5 ms. -1 also covers a pid that is not set and a failed waitpid; in the latter case
// and on time-out `pid` is kept, so kill_program can still be called.
int wait_program(pid_t& pid, int ms) {
  if (pid <= 0) return -1;
  int st = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    // The clock is looked at after waitpid, so even `ms` 0 checks the child once.
    if (r < 0 || std::chrono::steady_clock::now() >= until) return -1;
    usleep(5000);
  }
  pid = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void kill_program(pid_t& pid) {
  if (pid <= 0) return;
  // A child that has already ended but was not reaped still owns its pid, so the signal cannot
  // reach another process, and waitpid then collects it.
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  pid = -1;
}

// Names with a slash are refused, because they would bypass the PATH search.
bool have_tool(const char* name) {
  if (!name || !*name || std::strchr(name, '/')) return false;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH stands for the current folder.
    const std::string f = (dir.empty() ? std::string(".") : dir) + "/" + name;
    // Directories usually carry the execute bit too and would pass access() alone.
    if (::access(f.c_str(), X_OK) == 0 && !fs::is_directory(f)) return true;
  }
  return false;
}

int open_count(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    // Compares with the link's text as the kernel gives it, so `path` must be the resolved name;
    // an alias through a symbolic link counts 0. Duplicated descriptors count one by one.
    if (fs::read_symlink(e.path(), lec) == path) ++n;
  }
  return n;
}

int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    // Linux keeps at most 15 characters of a thread's name, so a longer `name` never matches. A
    // thread that ends between the listing and the read fails getline and is not counted.
    if (std::getline(f, comm) && comm == name) ++n;
  }
  return n;
}

}  // namespace unit_test
