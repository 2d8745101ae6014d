// Every fuzz target runs in a network namespace of its own, with only its
// loopback up. Inputs name addresses (a radio to log in to, a server to send
// to, a camera to reach), and the code under test connects to them as the unit
// would: here nothing of that can leave the machine, and a connect to an
// outside address fails at once instead of waiting for its time-out.
//
// The namespace is entered before main (so every thread the target starts
// inherits it): as root directly, otherwise inside a user namespace that maps
// the caller's own ids. When neither works the target refuses to run.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool write_proc(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text, std::strlen(text));
  ::close(fd);
  return n == static_cast<ssize_t>(std::strlen(text));
}

bool own_user_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  char map[64];
  std::snprintf(map, sizeof map, "%u %u 1\n", unsigned(uid), unsigned(uid));
  if (!write_proc("/proc/self/uid_map", map)) return false;
  write_proc("/proc/self/setgroups", "deny\n");  // absent on old kernels
  std::snprintf(map, sizeof map, "%u %u 1\n", unsigned(gid), unsigned(gid));
  return write_proc("/proc/self/gid_map", map);
}

bool loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return ok;
}

__attribute__((constructor(101))) void enter_private_network() {
  const bool entered = ::unshare(CLONE_NEWNET) == 0 || own_user_namespace();
  if (!entered || !loopback_up()) {
    std::fprintf(stderr,
                 "fuzz: could not enter a network namespace of its own (%s); run as root or with user "
                 "namespaces allowed. Not run: inputs name outside addresses.\n",
                 std::strerror(errno));
    std::_Exit(1);
  }
}

}  // namespace
