// The Merid web login and credential store. Passwords and the key are never
// logged; key and plaintext copies are cleared after use.
#include "merid_login/merid_login.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "crypto/crypto_funcs.h"
#include "merid/merid_log.h"
#include "merid/merid_manager.h"
#include "merid_login_build.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace {

// The credential key of the build, 32 bytes; cleared by the holder's destructor.
struct CredKey {
  unsigned char k[32] = {};
  CredKey() {
    const char* hex = MERID_CRED_KEY;
    for (int i = 0; i < 32; ++i) {
      // Setting bit 0x20 folds upper-case letters to lower case, so "3F" gives 3 << 4 | 15 = 63.
      // MERID_CRED_KEY has to hold at least 64 hex digits, because neither length nor characters
      // are checked here.
      auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
      k[i] = static_cast<unsigned char>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
    }
  }
  // OPENSSL_cleanse is used because a plain memset on memory about to go away may be optimised
  // out.
  ~CredKey() { OPENSSL_cleanse(k, sizeof k); }
};

// Restores the process umask when it leaves scope.
struct Umask {
  // The umask belongs to the whole process, so holders of this object keep its scope down to a
  // single open call.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// A colon separates the fields of the password file, so a user name containing one would shift the
// fields after it.
bool has_colon(const char* s) { return std::strchr(s, ':') != nullptr; }
bool has_control(const char* s) {
  // The cast keeps bytes from 0x80 up, such as UTF-8 letters, from turning negative where char is
  // signed and being counted as control characters.
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) return true;
  return false;
}
bool empty(const char* s) { return !s || !*s; }

// MD5 of "user:realm:password" as 32 lower-case hex digits; "" when the text
// needs 512 bytes or more.
void md5_user_realm_pass_hex(const char* user, const char* realm, const char* password, char out[33]) {
  // An empty string is the failure signal: callers test hash[0], so it is set before anything can
  // return early.
  out[0] = 0;
  char text[MERID_HASH_TEXT_MAX];
  const int n = std::snprintf(text, sizeof text, "%s:%s:%s", user, realm, password);
  // snprintf returns the length the full text needs, so 511 still fits and 512 does not. For
  // "admin" and "merid" with two colons, 12 bytes are taken and the password may have up to 499.
  if (n < 0 || n >= MERID_HASH_TEXT_MAX) {
    OPENSSL_cleanse(text, sizeof text);
    return;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const int ok = EVP_Digest(text, static_cast<size_t>(n), md, &len, EVP_md5(), nullptr);
  OPENSSL_cleanse(text, sizeof text);
  if (!ok || len != 16) return;
  // Each call writes two digits and a NUL that the next call overwrites. The last one, at i = 15,
  // fills out[30] to out[32], exactly the end of the 33 bytes.
  for (unsigned i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", md[i]);
}

// Writes the complete new file beside the old one and renames it into place, so a reader sees
// either the old content or the new, and a failure before the rename leaves the old file
// untouched. The result holds one line only: entries for other users are not carried over.
int write_new_passfile_atomic(const char* user, const char* password) {
  char hash[33];
  md5_user_realm_pass_hex(user, MERID_LOGIN_REALM, password, hash);
  if (!hash[0]) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Write/flush/fsync error\n\r", __FUNCTION__, __LINE__);
    return LOGIN_WRITE;
  }
  const std::string path = unit_path(MERID_PASS_FILE);
  char tmp[4096];
  std::snprintf(tmp, sizeof tmp, "%s.tmp", path.c_str());
  int fd;
  {
    // With mask 027 the mode 0640 passes unchanged. A stricter inherited mask such as 077 would
    // turn it into 0600 and drop the group's read access.
    Umask um(027);
    fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  }
  // Once fdopen succeeds the stream owns fd, and fclose closes both; only the failure branch may
  // close fd directly.
  FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!f) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d File open/permissions error\n\r", __FUNCTION__, __LINE__);
    return LOGIN_TEMP_CREATE;
  }
  bool ok = std::fprintf(f, "%s:%s:%s\n", user, MERID_LOGIN_REALM, hash) > 0;
  // The order matters: fflush moves the stream's buffer to the kernel, and only then can fsync
  // push it to storage. Each call stands left of "&& ok" so that it runs even after an earlier
  // failure; otherwise fclose could be skipped and the descriptor would leak.
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(fd) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    ::unlink(tmp);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Write/flush/fsync error\n\r", __FUNCTION__, __LINE__);
    return LOGIN_WRITE;
  }
  if (::rename(tmp, path.c_str()) != 0) {
    ::unlink(tmp);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Rename failure\n\r", __FUNCTION__, __LINE__);
    return LOGIN_RENAME;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Success\n\r", __FUNCTION__, __LINE__);
  return LOGIN_OK;
}

// 0 when exactly n bytes were read, -1 when a read returns 0 or less first.
int read_fully(int fd, void* buffer, size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

// Continues after short writes until all n bytes are out. On -1 part of the data may already be in
// the file, so the caller has to deal with the remains.
int write_fully(int fd, const void* buffer, size_t n) {
  auto* p = static_cast<const unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

}  // namespace

const char* merid_login_default_password() { return MERID_LOGIN_DEFAULT_PASSWORD; }

const char* MeridLoginStore::defaultPassword() { return merid_login_default_password(); }

// The log pointer is copied once here; a log given to the manager later is not picked up. Both
// pointers may be null.
MeridLoginStore::MeridLoginStore(MeridManager* manager)
    : m_manager(manager), m_log(manager ? manager->m_log : nullptr) {}

int MeridLoginStore::verifyLogin(const char* user, const char* password) {
  if (empty(user) || empty(password)) return LOGIN_BAD_INPUT;
  if (has_colon(user) || has_colon(password) || has_control(user)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Invalid input.\n\r", __FUNCTION__, __LINE__);
    return LOGIN_BAD_INPUT;
  }
  return verifyCredentials(unit_path(MERID_PASS_FILE).c_str(), user, MERID_LOGIN_REALM, password);
}

// An empty confirm passes the first check and ends as LOGIN_MISMATCH, because password is known to
// be non-empty by then. A null confirm is LOGIN_BAD_INPUT.
int MeridLoginStore::changePassword(const char* user, const char* password, const char* confirm) {
  if (empty(user) || empty(password) || !confirm) return LOGIN_BAD_INPUT;
  if (has_colon(user) || has_colon(password) || has_colon(confirm) || has_control(user)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Invalid input.\n\r", __FUNCTION__, __LINE__);
    return LOGIN_BAD_INPUT;
  }
  if (std::strcmp(password, confirm) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Passwords do not match.\n\r", __FUNCTION__, __LINE__);
    return LOGIN_MISMATCH;
  }
  const int r = write_new_passfile_atomic(user, password);
  if (m_log) {
    if (r != 0)
      m_log->write(merid_log::ERROR, "Password change failed");
    else
      m_log->write(merid_log::INFO, "Password changed for username[%s]", user);
  }
  return r;
}

// The first line whose user and realm both match decides the result; later lines for the same pair
// are not consulted. LOGIN_NO_USER means that no line matched, while LOGIN_OPEN also covers a hash
// that could not be computed.
int MeridLoginStore::verifyCredentials(const char* path, const char* user, const char* realm, const char* password) {
  FILE* f = std::fopen(path, "r");
  if (!f) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d File read/open error.\n\r", __FUNCTION__, __LINE__);
    return LOGIN_OPEN;
  }
  char hash[33];
  md5_user_realm_pass_hex(user, realm, password, hash);
  if (!hash[0]) {
    std::fclose(f);
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d User+realm not found in file.\n\r", __FUNCTION__, __LINE__);
    return LOGIN_OPEN;
  }
  // Lines written by changePassword fit easily: the hash text limit keeps the user name to 503
  // bytes, which makes a line of at most 543 with realm, hash, colons and newline.
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    size_t n = std::strlen(line);
    // Two steps handle both line endings: for "\r\n" the first removes '\n' and the second '\r'. A
    // leftover '\r' would become part of the third field and make the hash comparison fail.
    if (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    if (n > 0 && line[n - 1] == '\r') line[--n] = 0;
    char* save = nullptr;
    const char* t1 = strtok_r(line, ":", &save);
    const char* t2 = t1 ? strtok_r(nullptr, ":", &save) : nullptr;
    const char* t3 = t2 ? strtok_r(nullptr, ":", &save) : nullptr;
    // Lines with fewer than three fields leave t3 null and are skipped. The test on t3 comes first
    // because t1 and t2 may be null as well.
    if (!t3 || std::strcmp(t1, user) != 0 || std::strcmp(t2, realm) != 0) continue;
    std::fclose(f);
    if (std::strcmp(t3, hash) == 0) {
      systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Old username/password matches (OK)\n\r", __FUNCTION__, __LINE__);
      return LOGIN_OK;
    }
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Found user+realm, but hash mismatch (wrong old password)\n\r",
                    __FUNCTION__, __LINE__);
    return LOGIN_WRONG_PASSWORD;
  }
  std::fclose(f);
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d User+realm not found or found but old password is incorrect..\n\r",
                  __FUNCTION__, __LINE__);
  return LOGIN_NO_USER;
}

void MeridLoginStore::createPassFile() {
  const std::string path = unit_path(MERID_PASS_FILE);
  struct stat st{};
  // An existing regular file is left alone whatever it contains, so calling this again does not
  // reset a changed password.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return;
  std::error_code ec;
  // Missing parent directories are created as well. An error stays in ec and is not reported here;
  // it shows up when the open below fails.
  std::filesystem::create_directories(unit_path(MERID_CREDS_DIR), ec);
  char hash[33];
  md5_user_realm_pass_hex(MERID_LOGIN_DEFAULT_USER, MERID_LOGIN_REALM, MERID_LOGIN_DEFAULT_PASSWORD, hash);
  int fd;
  {
    Umask um(027);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  }
  if (fd < 0) {
    std::perror("open");
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d create login pass failed\n\r", __FUNCTION__, __LINE__);
    return;
  }
  const std::string line = std::string(MERID_LOGIN_DEFAULT_USER) + ":" + MERID_LOGIN_REALM + ":" + hash + "\n";
  const bool ok = write_fully(fd, line.data(), line.size()) == 0;
  ::fchmod(fd, 0640);
  ::close(fd);
  if (!ok) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d create login pass failed\n\r", __FUNCTION__, __LINE__);
    return;
  }
  std::printf("%s.%d pass file\n\r", __FUNCTION__, __LINE__);
}

// With overwrite 0 an existing file counts as success and the given credentials are ignored. Null
// arguments are stored as empty strings.
int MeridLoginStore::saveCredsWithGeneratedKey(int overwrite, const char* user, const char* password) {
  const std::string path = unit_path(MERID_CREDS_FILE);
  if (!user) user = "";
  if (!password) password = "";
  if (overwrite == 0 && ::access(path.c_str(), F_OK) == 0) return 0;
  std::error_code ec;
  std::filesystem::create_directories(unit_path(MERID_CREDS_DIR), ec);
  const size_t ul = std::strlen(user), pl = std::strlen(password);
  // The plaintext is user, NUL, password, NUL: "cam" and "pw1" take 3 + 3 + 2 = 8 bytes. Even two
  // empty strings give 2, so the input to the encryption is never empty. The limit below keeps the
  // later cast to int in range.
  const size_t len = ul + pl + 2;
  if (len > 0x7fffffff) return MERID_CREDS_SAVE_FAILED;
  std::vector<unsigned char> plain(len), cipher(len + 16);
  std::memcpy(plain.data(), user, ul + 1);
  std::memcpy(plain.data() + ul + 1, password, pl + 1);
  unsigned char nonce[MERID_CREDS_NONCE], tag[MERID_CREDS_TAG];
  int n;
  {
    // The key lives only in this block, and its destructor clears it on the early return too.
    CredKey key;
    // The key is the same for each save, so the nonce has to be fresh: GCM loses its protection
    // when a nonce is repeated under one key.
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
      OPENSSL_cleanse(plain.data(), plain.size());
      systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d RAND_bytes(nonce) failed.\n\r", __FUNCTION__, __LINE__);
      return MERID_CREDS_SAVE_FAILED;
    }
    n = encrypt_aes256_gcm(key.k, nonce, sizeof nonce, plain.data(), static_cast<int>(len), cipher.data(), tag);
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  if (n < 1) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d encryption failed\n\r", __FUNCTION__, __LINE__);
    return MERID_CREDS_SAVE_FAILED;
  }
  const std::string tmp = path + ".tmp";
  int fd;
  {
    Umask um(077);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d open file [%s] failed\n\r", __FUNCTION__, __LINE__, tmp.c_str());
    return MERID_CREDS_SAVE_FAILED;
  }
  unsigned char l4[4];
  // The length is stored low byte first, whatever the machine's byte order: 300 becomes 2C 01 00
  // 00.
  for (int i = 0; i < 4; ++i) l4[i] = static_cast<unsigned char>(static_cast<uint32_t>(n) >> (8 * i));
  // This order fixes the offsets loadCredsWithKey relies on: magic at 0, nonce at 4, tag at 16,
  // length at 32, ciphertext from 36. Change both together.
  if (write_fully(fd, MERID_CREDS_MAGIC, 4) != 0 || write_fully(fd, nonce, sizeof nonce) != 0 ||
      write_fully(fd, tag, sizeof tag) != 0 || write_fully(fd, l4, 4) != 0 ||
      write_fully(fd, cipher.data(), static_cast<size_t>(n)) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d Writing encrypted file failed\n\r", __FUNCTION__, __LINE__);
    return MERID_CREDS_SAVE_FAILED;
  }
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  // The rename is tried only after a good fsync and close, so the previous credentials stay in
  // place until the new file is complete.
  if (!synced || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d rename failed\n\r", __FUNCTION__, __LINE__);
    return MERID_CREDS_SAVE_FAILED;
  }
  systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d Success\n\r", __FUNCTION__, __LINE__);
  return 0;
}

// Returns MERID_CREDS_NO_FILE when the file cannot be opened and -1 for a damaged or undecryptable
// one. user and password are changed only on success.
int MeridLoginStore::loadCredsWithKey(std::string& user, std::string& password) {
  const int fd = ::open(unit_path(MERID_CREDS_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MERID_CREDS_NO_FILE;
  unsigned char head[MERID_CREDS_HEADER];
  struct stat st{};
  if (read_fully(fd, head, sizeof head) != 0 || std::memcmp(head, MERID_CREDS_MAGIC, 4) != 0 ||
      ::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  const int32_t len = static_cast<int32_t>(static_cast<uint32_t>(head[32]) | static_cast<uint32_t>(head[33]) << 8 |
                                           static_cast<uint32_t>(head[34]) << 16 |
                                           static_cast<uint32_t>(head[35]) << 24);
  // The stored length is checked against the real file size before it sizes any buffer. A 44-byte
  // file has 8 bytes after the header, so a length of 9 is refused; extra bytes at the end are
  // tolerated.
  if (len < 0 || static_cast<int64_t>(len) > static_cast<int64_t>(st.st_size) - MERID_CREDS_HEADER) {
    ::close(fd);
    return -1;
  }
  std::vector<unsigned char> cipher(static_cast<size_t>(len)), plain(static_cast<size_t>(len) + 16);
  const int rr = len > 0 ? read_fully(fd, cipher.data(), cipher.size()) : 0;
  ::close(fd);
  if (rr != 0) return -1;
  int n;
  {
    CredKey key;
    n = decrypt_aes256_gcm(key.k, head + 4, MERID_CREDS_NONCE, cipher.data(), len, head + 16, plain.data());
  }
  int result = -1;
  if (n > 0) {
    const auto* end = plain.data() + n;
    // Splits at the first NUL. For "cam\0pw1\0", n is 8 and the NUL is at 3, so the user is 3
    // bytes; the password starts at 4 and ends at the NUL at 7. Without a second NUL the password
    // runs to the end of the plaintext.
    const auto* nul = static_cast<const unsigned char*>(std::memchr(plain.data(), 0, static_cast<size_t>(n)));
    if (nul) {
      user.assign(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(nul - plain.data()));
      const auto* p = nul + 1;
      const auto* pend = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
      password.assign(reinterpret_cast<const char*>(p), static_cast<size_t>((pend ? pend : end) - p));
      result = 0;
    }
  }
  // Reached after a failed decryption or split as well, so the buffer is cleared on each path that
  // follows the decryption.
  OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

MeridLogin* merid_new_login(MeridManager* manager) { return new MeridLoginStore(manager); }
