// The strongSwan files of the IPsec tunnel and the checks of their values.
#include "vpn/ipsec_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net_utils.h"
#include "unit_paths.h"

namespace vpn {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string ipsec_conf_text(const std::string& server, const std::string& id) {
  return "config setup\n"
         "\tcharondebug=\"ike 2, cfg 2, knl 2, esp 2, dmn 2, mgr 2\"\n"
         "\n"
         "conn imx8\n"
         "\tauto=start\n"
         "\tkeyexchange=ikev2\n"
         "\ttype=tunnel\n"
         "\tleft=%defaultroute\n"
         "\tleftid=%any\n"
         "\tleftauth=psk\n"
         "\tleftsourceip=%config\n"
         "\tleftfirewall=yes\n"
         "\tright=" + server + " \n"
         "\trightid=" + id + "\n"
         "\trightauth=psk\n"
         "\trightsubnet=0.0.0.0/0\n"
         "\tdpddelay=10s\n"
         "\tdpdtimeout=60s\n"
         "\tdpdaction=restart\n";
}

std::string ipsec_secrets_text(const std::string& id, const std::string& psk) {
  return id + " : PSK \"" + psk + "\"\n";
}

const std::string& strongswan_conf_text() {
  static const std::string text =
      "# strongswan.conf - strongSwan configuration file\n"
      "#\n"
      "# Refer to the strongswan.conf(5) manpage for details\n"
      "#\n"
      "# Configuration changes should be made in the included files\n"
      "\n"
      "charon {\n"
      "        load_modular = yes\n"
      "        install_routes = yes\n"
      "        plugins {\n"
      "                include strongswan.d/charon/*.conf\n"
      "        }\n"
      "}\n"
      "\n"
      "include strongswan.d/*.conf\n";
  return text;
}

bool ipsec_server_ok(const std::string& server) {
  uint32_t addr = 0;
  if (parse_ipv4_strict(server.c_str(), &addr) && server.size() == std::strlen(server.c_str())) return true;
  if (server.empty() || server.size() > kHostNameMaxChars) return false;
  for (char c : server)
    if (!is_alnum(c) && c != '.' && c != '-') return false;
  return true;
}

bool ipsec_id_ok(const std::string& id) {
  if (id.size() < 2 || id.size() >= kIpsecIdBytes || id[0] != '@') return false;
  for (char c : id)
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-' && c != '@') return false;
  return true;
}

bool ipsec_psk_ok(const std::string& psk) {
  for (char c : psk)
    if (c == '"' || c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string ipsec_identity(const std::string& id) {
  return id.size() > 1 && id[0] == '@' ? id : std::string(DEFAULT_IPSEC_ID);
}

bool write_unit_file(const std::string& abs, const std::string& bytes, unsigned mode, bool exclusive) {
  const std::string path = unit_path(abs);
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // The final mode from creation on: a secret is never readable by others,
  // not even for a moment.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    // exclusive: link() fails when the target exists, so a file made in the
    // meantime is never replaced.
    ok = exclusive ? ::link(tmp.c_str(), path.c_str()) == 0 : ::rename(tmp.c_str(), path.c_str()) == 0;
    saved = errno;
  }
  ::unlink(tmp.c_str());  // after link(), or after a failure
  if (ok) {
    const int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);  // the rename is done; a failed folder sync only delays its durability
      ::close(dfd);
    }
  }
  errno = saved;
  return ok;
}

int ensure_strongswan_conf() {
  const std::string path = unit_path(STRONGSWAN_CONF);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return 1;
  if (!write_unit_file(STRONGSWAN_CONF, strongswan_conf_text(), 0644, true)) {
    if (errno == EEXIST) return 1;
    const int e = errno;
    std::fprintf(stderr, "Failed to create %s: %s\n", STRONGSWAN_CONF, std::strerror(e));
    return 0;
  }
  return 1;
}

}  // namespace vpn
