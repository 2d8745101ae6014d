/*
 * Switches the web server's basic authentication on and off by rewriting its include file, and
 * keeps one user's hash in the password file. Setting a password runs through the input check, a
 * salted hash, an atomic write and a restart of lighttpd. Checking one takes the salt out of the
 * stored line, hashes the offered password with it and compares the two texts. Asking whether
 * login is on is more than a read: it runs the migration first and may create a default password
 * file.
 */
#include "web/web_login.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cmd_runner.h"
#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "unit_paths.h"

namespace {

constexpr const char* k_password_file = "/management/.password";
constexpr const char* k_old_password_file = "/etc/lighttpd/.password";
constexpr const char* k_include_file = "/etc/lighttpd/conf.d/web_login.conf";
constexpr const char* k_lighttpd_conf = "/etc/lighttpd/lighttpd.conf";
constexpr const char* k_lighttpd_modules = "/usr/lib/lighttpd";
constexpr const char* k_apr1_magic = "$apr1$";
constexpr size_t k_apr1_salt_max = 8;
// The position is the six-bit value: 0 gives '.', 2 gives '0', 63 gives 'z'. This is not the
// base64 order, and changing it would make stored hashes stop matching.
constexpr const char* k_itoa64 = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr const char* k_default_user = "admin";
constexpr const char* k_default_password = "6839";

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An empty file is a success with empty text, which is how a switched-off include reads; on
// failure `text` is left as it was.
bool read_all(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

// Writes `text` to `path` through a synced temporary file and a rename, so a
// power cut leaves the old or the new file, never a torn one.
bool write_file_atomic(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode given to open is reduced by the umask and ignored when the temporary file already
  // exists, so it is set again here.
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename makes it visible under the real name.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// One MD5 computation with a sticky error: once a step fails, later add calls do nothing and end
// returns false, so callers need to check only end.
struct Md5 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Reads ctx, so ctx has to stay declared before it.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  ~Md5() { EVP_MD_CTX_free(ctx); }
  Md5() = default;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void add(const void* p, size_t n) {
    if (ok && n > 0) ok = EVP_DigestUpdate(ctx, p, n) == 1;
  }
  void add(const std::string& s) { add(s.data(), s.size()); }
  bool end(unsigned char out[16]) {
    unsigned int len = 0;
    return ok && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 16;
  }
};

// Emits n characters, lowest six bits first. With v = 200 and n = 2, 200 & 63 = 8 gives '6', then
// 200 >> 6 = 3 gives '1', so the text is "61".
void to64(std::string& out, unsigned long v, int n) {
  while (n-- > 0) {
    out += k_itoa64[v & 0x3f];
    v >>= 6;
  }
}

std::string include_text() {
  std::string t;
  t += "server.modules += ( \"mod_auth\" )\n";
  t += "auth.backend = \"htpasswd\"\n";
  t += "auth.backend.htpasswd.userfile = \"" + unit_path(k_password_file) + "\"\n";
  // getLoginEnable recognises the on state by the word "auth.require", so it must stay in this
  // text.
  t += "auth.require = (\n";
  t += "    \"/\" => (\n";
  t += "        \"method\"  => \"basic\",\n";
  t += "        \"realm\"   => \"Protected Area\",\n";
  t += "        \"require\" => \"valid-user\"\n";
  t += "    )\n";
  t += ")\n";
  return t;
}

bool create_default_password_file() {
  std::string user, password;
  WebLogin::defaultLogin(user, password);
  const bool ok = WebLogin::createOrUpdatePasswordFile(user, password);
  password.assign(password.size(), '\0');
  return ok;
}

}  // namespace

void WebLogin::defaultLogin(std::string& user, std::string& password) {
  user = k_default_user;
  password = k_default_password;
  const web_setup* ws = ex_qbrx_cfg ? ex_qbrx_cfg->at<web_setup>(SLOT_web_setup) : nullptr;
  // Both settings have to be filled; with one of them empty the built-in pair is used whole, never
  // a mix.
  if (ws && !ws->login_user.empty() && !ws->login_password.empty()) {
    user = ws->login_user;
    password = ws->login_password;
  }
}

bool WebLogin::passwordFileExists() { return is_regular(unit_path(k_password_file)); }

bool WebLogin::isValidInput(const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return false;
  // Unsigned, so that bytes from 0x80 up are not negative and do not fall under the control
  // character test.
  for (const unsigned char c : user)
    if (c == ':' || c < 0x20 || c == 0x7f) return false;
  for (const char c : password)
    if (c == '\r' || c == '\n') return false;
  return true;
}

bool WebLogin::reloadLighttpd() {
  // The result is ignored because there may be no lighttpd to end; only the start below decides
  // success.
  cmdr_run({"killall", "lighttpd"}, cmdr_opts{.flags = CMDR_QUIET});
  return cmdr_run({"lighttpd", "-f", unit_path(k_lighttpd_conf), "-m", k_lighttpd_modules}) == 0;
}

bool WebLogin::migratePasswordFileIfNeeded() {
  const std::string old_path = unit_path(k_old_password_file);
  const std::string new_path = unit_path(k_password_file);
  if (!exists(old_path)) return true;
  // A password file already at the new place wins, and the old one is then left alone.
  if (is_regular(new_path) || !is_regular(old_path)) return true;
  std::string text;
  if (!read_all(old_path, text)) return false;
  // The old file is removed only after this write has succeeded, so a failure keeps the login.
  if (!write_file_atomic(new_path, text, 0640)) return false;
  ::unlink(old_path.c_str());
  return true;
}

bool WebLogin::updateConfPasswordPathIfNeeded() {
  const std::string inc = unit_path(k_include_file);
  std::string text;
  if (!read_all(inc, text)) return true;
  const std::string old_path = unit_path(k_old_password_file);
  const size_t at = text.find(old_path);
  // After the first replacement the old path is no longer found, so later calls return here
  // without another restart.
  if (at == std::string::npos) return true;
  text.replace(at, old_path.size(), unit_path(k_password_file));
  if (!write_file_atomic(inc, text, 0644)) return false;
  return reloadLighttpd();
}

bool WebLogin::migrateIfNeeded() {
  // The password file moves first, so that the restart in the second step finds it under the path
  // the include then names.
  if (!migratePasswordFileIfNeeded()) return false;
  return updateConfPasswordPathIfNeeded();
}

bool WebLogin::apr1WithSalt(const std::string& password, const std::string& salt_in, std::string& hash) {
  const std::string salt = salt_in.substr(0, k_apr1_salt_max);
  if (salt.empty()) return false;
  // Holds the password-salt-password digest first, then the result carried from round to round.
  unsigned char fin[16];
  {
    Md5 alt;
    alt.add(password);
    alt.add(salt);
    alt.add(password);
    if (!alt.end(fin)) return false;
  }
  Md5 ctx;
  ctx.add(password);
  ctx.add(k_apr1_magic, std::strlen(k_apr1_magic));
  ctx.add(salt);
  // Adds one digest byte per password byte, repeating the digest as needed: a password of 20 bytes
  // adds 16 and then 4.
  for (size_t left = password.size(); left > 0; left -= std::min<size_t>(left, 16)) ctx.add(fin, std::min<size_t>(left, 16));
  // Walks the bits of the length from the lowest: length 6 (binary 110) adds the first password
  // byte, then two zero bytes.
  for (size_t i = password.size(); i != 0; i >>= 1) {
    if (i & 1) {
      const unsigned char zero = 0;
      ctx.add(&zero, 1);
    } else {
      ctx.add(password.data(), 1);
    }
  }
  if (!ctx.end(fin)) return false;
  // The round count and the mixing order belong to the apr1 format. Round 0 hashes digest and
  // password; round 1 hashes password, salt, password and digest; round 21, divisible by 3 and 7,
  // hashes only password and digest.
  for (int i = 0; i < 1000; ++i) {
    Md5 round;
    if (i & 1) round.add(password);
    else round.add(fin, 16);
    if (i % 3) round.add(salt);
    if (i % 7) round.add(password);
    if (i & 1) round.add(fin, 16);
    else round.add(password);
    if (!round.end(fin)) return false;
  }
  std::string out = std::string(k_apr1_magic) + salt + "$";
  // Five groups of three bytes give 20 characters and the remaining byte gives 2, so the digest
  // part is 22 long. The byte order is the format's own.
  to64(out, (static_cast<unsigned long>(fin[0]) << 16) | (fin[6] << 8) | fin[12], 4);
  to64(out, (static_cast<unsigned long>(fin[1]) << 16) | (fin[7] << 8) | fin[13], 4);
  to64(out, (static_cast<unsigned long>(fin[2]) << 16) | (fin[8] << 8) | fin[14], 4);
  to64(out, (static_cast<unsigned long>(fin[3]) << 16) | (fin[9] << 8) | fin[15], 4);
  to64(out, (static_cast<unsigned long>(fin[4]) << 16) | (fin[10] << 8) | fin[5], 4);
  to64(out, fin[11], 2);
  std::memset(fin, 0, sizeof fin);
  hash = std::move(out);
  return true;
}

bool WebLogin::generateApr1Hash(const std::string& password, std::string& hash) {
  unsigned char rnd[k_apr1_salt_max];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return false;
  std::string salt;
  // 64 divides 256, so the low six bits are uniform over the alphabet.
  for (const unsigned char b : rnd) salt += k_itoa64[b & 0x3f];
  return apr1WithSalt(password, salt, hash);
}

bool WebLogin::createOrUpdatePasswordFile(const std::string& user, const std::string& password) {
  if (!isValidInput(user, password)) return false;
  std::string hash;
  if (!generateApr1Hash(password, hash)) return false;
  // Replaces the whole file, so the previous user is gone. If the restart afterwards fails, the
  // result is false although the new login is already stored.
  if (!write_file_atomic(unit_path(k_password_file), user + ":" + hash + "\n", 0640)) return false;
  return reloadLighttpd();
}

bool WebLogin::checkLogin(const std::string& user, const std::string& password) {
  if (!isValidInput(user, password)) return false;
  std::ifstream in(unit_path(k_password_file));
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The ':' is part of the comparison, so user "adm" does not match a line for "admin".
  if (line.compare(0, user.size() + 1, user + ":") != 0) return false;
  const std::string stored = line.substr(user.size() + 1);
  const size_t magic = std::strlen(k_apr1_magic);
  if (stored.compare(0, magic, k_apr1_magic) != 0) return false;
  // The salt lies between the magic and the next '$': in "$apr1$abcdefgh$..." the search starts at
  // 6 and ends at 14, leaving 8 characters.
  const size_t end = stored.find('$', magic);
  if (end == std::string::npos) return false;
  std::string computed;
  if (!apr1WithSalt(password, stored.substr(magic, end - magic), computed)) return false;
  // The loop below indexes both texts by the stored length, so they must be equally long.
  if (computed.size() != stored.size()) return false;
  // Differences are gathered over the full length, so the loop does not stop at the first wrong
  // character.
  unsigned char diff = 0;
  for (size_t i = 0; i < stored.size(); ++i) diff |= static_cast<unsigned char>(computed[i] ^ stored[i]);
  return diff == 0;
}

bool WebLogin::setLoginEnable(bool on) {
  // The password file must exist before lighttpd restarts with an include that names it. Switching
  // off only empties the include, so the stored login survives until the next switch-on.
  if (on && !passwordFileExists() && !create_default_password_file()) return false;
  if (!write_file_atomic(unit_path(k_include_file), on ? include_text() : std::string(), 0644)) return false;
  return reloadLighttpd();
}

bool WebLogin::getLoginEnable() {
  if (!migrateIfNeeded()) return false;
  std::string text;
  if (!read_all(unit_path(k_include_file), text)) return false;
  if (text.find("auth.require") == std::string::npos) return false;
  // Login that is on without a password file gets the default login, and counts as on only if that
  // file could be written.
  if (passwordFileExists()) return true;
  return create_default_password_file();
}
