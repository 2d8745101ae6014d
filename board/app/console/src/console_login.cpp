// loginweb: replaces the web server's digest password file after checking
// the old user name and password. Passwords are never logged.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console/console_commands.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace {

constexpr int kDigestTextMax = 512;  // user:realm:password must stay below
constexpr int kLineMax = 1024;
constexpr mode_t kFileMode = 0640;

enum : int {
  LW_OK = 0,
  LW_MISMATCH = -1,
  LW_BAD_INPUT = -2,
  LW_OPEN = -3,
  LW_WRITE = -4,
  LW_NO_USER = -5,
  LW_WRONG_PASSWORD = -6,
  LW_READ = -7,
  LW_RENAME = -8,
};

// 32 lower-case hex digits of MD5("user:realm:password"); false when the
// text is too long or the digest cannot be made.
bool digest_hex(const char* user, const char* realm, const char* password, char out[33]) {
  out[0] = 0;
  char text[kDigestTextMax];
  const int n = std::snprintf(text, sizeof text, "%s:%s:%s", user, realm, password);
  // snprintf returns the length the whole text needs, so 512 or more means it was cut. Hashing the
  // cut text would give a digest that ignores the end of the password.
  if (n < 0 || n >= kDigestTextMax) {
    OPENSSL_cleanse(text, sizeof text);
    return false;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const int ok = EVP_Digest(text, static_cast<size_t>(n), md, &len, EVP_md5(), nullptr);
  // The buffer holds the clear password, so it is wiped before the outcome of the digest is looked
  // at.
  OPENSSL_cleanse(text, sizeof text);
  if (!ok || len != 16) return false;
  // Each turn writes two digits and a terminator that the next turn overwrites; the last one lands
  // in out[32]. A byte 0x0a at i = 3 puts "0a" into out[6] and out[7].
  for (unsigned i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", md[i]);
  return true;
}

// A colon separates the fields of an entry, so one inside a name would shift the realm and digest
// when check_old splits the line.
bool bad_field(const char* s) { return *s == 0 || std::strchr(s, ':') != nullptr; }

// Looks for the entry by user and realm and compares digests, since an entry holds no clear
// password. The first entry that matches decides; a later duplicate is not read.
int check_old(const std::string& path, const char* user, const char* password) {
  char want[33];
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f || !digest_hex(user, LOGINWEB_REALM, password, want)) {
    if (f) std::fclose(f);
    print("%s.%d File read/open error\n\r", __FUNCTION__, __LINE__);
    return LW_READ;
  }
  char line[kLineMax + 2];
  int result = LW_NO_USER;
  while (std::fgets(line, sizeof line, f)) {
    // Line ends are stripped first, because a trailing newline would stay on the digest and make
    // the strcmp with want fail.
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    char* realm = std::strchr(line, ':');
    if (!realm) continue;
    *realm++ = 0;
    char* digest = std::strchr(realm, ':');
    if (!digest) continue;
    *digest++ = 0;
    if (std::strcmp(line, user) != 0 || std::strcmp(realm, LOGINWEB_REALM) != 0) continue;
    result = std::strcmp(digest, want) == 0 ? LW_OK : LW_WRONG_PASSWORD;
    break;
  }
  std::fclose(f);
  if (result == LW_OK) print("%s.%d Old username/password matches (OK)\n\r", __FUNCTION__, __LINE__);
  else if (result == LW_WRONG_PASSWORD)
    print("%s.%d Found user+realm, but hash mismatch (wrong old password)\n\r", __FUNCTION__, __LINE__);
  else
    print("%s.%d User+realm not found in file ,or Found user+realm, but hash mismatch (wrong old password)\n\r",
          __FUNCTION__, __LINE__);
  return result;
}

// The new file is written beside the old one and renamed over it. The
// temporary file gets its mode through fchmod: the process's file-creation
// mask stays as it is.
int write_new(const std::string& path, const char* user, const char* password) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0 || ::fchmod(fd, kFileMode) != 0) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
    }
    print("%s.%d File open/permissions error\n\r", __FUNCTION__, __LINE__);
    return LW_OPEN;
  }
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    ::unlink(tmp.c_str());
    print("%s.%d File open/permissions error\n\r", __FUNCTION__, __LINE__);
    return LW_OPEN;
  }
  // This single entry is the whole new file, so entries of other users do not survive a change.
  const std::string line = loginWithPass(user, password);
  bool ok = !line.empty() && std::fputs(line.c_str(), f) >= 0;
  // ok stands on the right so each call runs even after a failure, and fclose still releases the
  // stream. fflush comes before fsync because fsync knows nothing of bytes still in the stdio
  // buffer.
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(fd) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    print("%s.%d Write/flush/fsync error\n\r", __FUNCTION__, __LINE__);
    return LW_WRITE;
  }
  // Reached only with the data synced, so a reader of path finds either the complete old file or
  // the complete new one.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    print("%s.%d Rename failure\n\r", __FUNCTION__, __LINE__);
    return LW_RENAME;
  }
  return LW_OK;
}

}  // namespace

std::string loginWithPass(const char* user, const char* password) {
  char digest[33];
  if (!digest_hex(user, LOGINWEB_REALM, password, digest)) return "";
  return std::string(user) + ":" + LOGINWEB_REALM + ":" + digest + "\n";
}

int login_web_change(const char* old_user, const char* old_password, const char* user, const char* password,
                     const char* re_password) {
  systemlog_print(SYSTEMLOG_DEFAULT, "%s.%d old user[%s] new user[%s]\n\r", __FUNCTION__, __LINE__, old_user, user);
  if (bad_field(old_user) || bad_field(old_password) || bad_field(user) || bad_field(password)) {
    print("%s.%d Invalid input (empty string/contains ':'\n\r", __FUNCTION__, __LINE__);
    return LW_BAD_INPUT;
  }
  if (std::strcmp(password, re_password) != 0) {
    print("%s.%d Passwords do not match \n\r", __FUNCTION__, __LINE__);
    return LW_MISMATCH;
  }
  const std::string path = unit_path(LOGINWEB_FILE);
  // Nothing is written until the old credentials match, so a missing or unreadable file also
  // blocks the change.
  const int old = check_old(path, old_user, old_password);
  if (old != LW_OK) return old;
  return write_new(path, user, password);
}

long cli_login_web(parse* p, char*) {
  char f[5][LOGINWEB_TEXT];
  for (auto& s : f) cget_string(p, "", s, LOGINWEB_TEXT);
  const int r = login_web_change(f[0], f[1], f[2], f[3], f[4]);
  // Indexes 1, 3 and 4 are the passwords; 0 and 2 hold user names.
  for (int i : {1, 3, 4}) OPENSSL_cleanse(f[i], sizeof f[i]);
  return r;
}
