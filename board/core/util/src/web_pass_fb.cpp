/*
 * Installs the lighttpd configuration that fits an application and restarts the server, and
 * separately queries or blanks a framebuffer. create_web_pass runs its steps through cmdr_run and
 * returns 0 whatever they report. The framebuffer functions open the device anew on each call and
 * keep no state between calls.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app_id.h"
#include "cmd_runner.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "util/board_util.h"

namespace {
constexpr const char* k_conf = "/etc/lighttpd/lighttpd.conf";
constexpr const char* k_conf_org = "/etc/lighttpd/lighttpd.conf_org";
constexpr const char* k_conf_pass = "/etc/lighttpd/lighttpd.conf_pass";
constexpr const char* k_passwd = "/etc/lighttpd/passwd";
constexpr const char* k_passwd_pyrrin = "/etc/lighttpd/passwd_pyrrin";
constexpr const char* k_modules = "/usr/lib/lighttpd";

// The range check comes first because app indexes AppNames directly; APP_ID_MAX itself is still a
// valid index.
bool is_pyrrin(int app) { return app >= 0 && app <= APP_ID_MAX && std::strcmp(AppNames[app], "APP_NAME_PYRRIN") == 0; }
}  // namespace

int create_web_pass(int app) {
  systemlog_print(SYSTEMLOG_INFO, "%s.%d app(%d) \n\r", __FUNCTION__, __LINE__, app);
  struct stat st {};
  // Without the _org file there is no template to copy from, so the present configuration stays
  // and only the server restart below takes place.
  if (::stat(unit_path(k_conf_org).c_str(), &st) != 0) {
    systemlog_print(SYSTEMLOG_WARNING, "%s.%d old rootfs app(%d) \n\r", __FUNCTION__, __LINE__, app);
  } else if (is_pyrrin(app)) {
    systemlog_print(SYSTEMLOG_INFO, "%s.%d APP_NAME_PYRRIN\n\r", __FUNCTION__, __LINE__);
    cmdr_run({"rm", unit_path(k_conf)});
    cmdr_run({"rm", unit_path(k_passwd)});
    cmdr_run({"cp", unit_path(k_conf_pass), unit_path(k_conf)});
    cmdr_run({"cp", unit_path(k_passwd_pyrrin), unit_path(k_passwd)});
  } else {
    cmdr_run({"rm", unit_path(k_conf)});
    cmdr_run({"cp", unit_path(k_conf_org), unit_path(k_conf)});
  }
  // The old server has to go first, since it read its configuration at start and would still hold
  // the listening port.
  cmdr_run({"killall", "lighttpd"}, cmdr_opts{.flags = CMDR_QUIET});
  cmdr_run({"lighttpd", "-f", unit_path(k_conf), "-m", k_modules});
  return 0;
}

// Returns -1 when the device does not open, otherwise the ioctl result; info is filled only when
// that is 0.
int get_fb_var(int n, fb_var_screeninfo* info) {
  char dev[32];
  std::snprintf(dev, sizeof dev, "/dev/fb%d", n);
  const std::string path = unit_path(dev);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("can't open dev %s \n\r", path.c_str());
    return -1;
  }
  const int r = ::ioctl(fd, FBIOGET_VSCREENINFO, info);
  ::close(fd);
  return r;
}

void clear_fb(int n) {
  char dev[32];
  std::snprintf(dev, sizeof dev, "/dev/fb%d", n);
  const std::string path = unit_path(dev);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("can't open dev %s \n\r", path.c_str());
    return;
  }
  fb_var_screeninfo info{};
  if (::ioctl(fd, FBIOGET_VSCREENINFO, &info) != 0) {
    std::printf("Failure: %s.%d \n\r", __FUNCTION__, __LINE__);
    ::close(fd);
    return;
  }
  // Bytes of the visible picture: 800 x 480 at 16 bits gives 6144000 bits, so 768000 bytes. The
  // cast comes first so that the product is computed in size_t.
  const size_t len = static_cast<size_t>(info.xres) * info.yres * info.bits_per_pixel / 8;
  if (len > 0) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      std::memset(p, 0, len);
      ::munmap(p, len);
    }
  }
  ::close(fd);
}
