// Checksums, the settings scrambler, random texts, process, mount and
// string helpers.
#include "aux_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cmd_runner.h"
#include "oslite.h"
#include "systemlog.h"

namespace {

// One random value below `bound` from the kernel's strong source, without
// modulo bias.
uint32_t strong_random_below(uint32_t bound) {
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    uint32_t r = 0;
    ssize_t got = ::getrandom(&r, sizeof r, 0);
    if (got != (ssize_t)sizeof r) {
      if (got < 0 && errno != EINTR) std::abort();  // no strong source: never fall back to a weak one
      continue;
    }
    if (r < limit) return r % bound;
  }
}

// A process's arguments, each ended by a zero byte; empty for a kernel thread
// and for a process that ended during the walk (its entry reads ESRCH).
std::string read_cmdline(const std::string& pid_dir) {
  std::string cl;
  if (!read_whole_file(pid_dir + "/cmdline", cl)) return std::string();
  return cl;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit((unsigned char)*s)) return false;
  return true;
}

}  // namespace

const uint8_t crc8_table[256] = {
    0x00, 0xF7, 0xB9, 0x4E, 0x25, 0xD2, 0x9C, 0x6B, 0x4A, 0xBD, 0xF3, 0x04,
    0x6F, 0x98, 0xD6, 0x21, 0x94, 0x63, 0x2D, 0xDA, 0xB1, 0x46, 0x08, 0xFF,
    0xDE, 0x29, 0x67, 0x90, 0xFB, 0x0C, 0x42, 0xB5, 0x7F, 0x88, 0xC6, 0x31,
    0x5A, 0xAD, 0xE3, 0x14, 0x35, 0xC2, 0x8C, 0x7B, 0x10, 0xE7, 0xA9, 0x5E,
    0xEB, 0x1C, 0x52, 0xA5, 0xCE, 0x39, 0x77, 0x80, 0xA1, 0x56, 0x18, 0xEF,
    0x84, 0x73, 0x3D, 0xCA, 0xFE, 0x09, 0x47, 0xB0, 0xDB, 0x2C, 0x62, 0x95,
    0xB4, 0x43, 0x0D, 0xFA, 0x91, 0x66, 0x28, 0xDF, 0x6A, 0x9D, 0xD3, 0x24,
    0x4F, 0xB8, 0xF6, 0x01, 0x20, 0xD7, 0x99, 0x6E, 0x05, 0xF2, 0xBC, 0x4B,
    0x81, 0x76, 0x38, 0xCF, 0xA4, 0x53, 0x1D, 0xEA, 0xCB, 0x3C, 0x72, 0x85,
    0xEE, 0x19, 0x57, 0xA0, 0x15, 0xE2, 0xAC, 0x5B, 0x30, 0xC7, 0x89, 0x7E,
    0x5F, 0xA8, 0xE6, 0x11, 0x7A, 0x8D, 0xC3, 0x34, 0xAB, 0x5C, 0x12, 0xE5,
    0x8E, 0x79, 0x37, 0xC0, 0xE1, 0x16, 0x58, 0xAF, 0xC4, 0x33, 0x7D, 0x8A,
    0x3F, 0xC8, 0x86, 0x71, 0x1A, 0xED, 0xA3, 0x54, 0x75, 0x82, 0xCC, 0x3B,
    0x50, 0xA7, 0xE9, 0x1E, 0xD4, 0x23, 0x6D, 0x9A, 0xF1, 0x06, 0x48, 0xBF,
    0x9E, 0x69, 0x27, 0xD0, 0xBB, 0x4C, 0x02, 0xF5, 0x40, 0xB7, 0xF9, 0x0E,
    0x65, 0x92, 0xDC, 0x2B, 0x0A, 0xFD, 0xB3, 0x44, 0x2F, 0xD8, 0x96, 0x61,
    0x55, 0xA2, 0xEC, 0x1B, 0x70, 0x87, 0xC9, 0x3E, 0x1F, 0xE8, 0xA6, 0x51,
    0x3A, 0xCD, 0x83, 0x74, 0xC1, 0x36, 0x78, 0x8F, 0xE4, 0x13, 0x5D, 0xAA,
    0x8B, 0x7C, 0x32, 0xC5, 0xAE, 0x59, 0x17, 0xE0, 0x2A, 0xDD, 0x93, 0x64,
    0x0F, 0xF8, 0xB6, 0x41, 0x60, 0x97, 0xD9, 0x2E, 0x45, 0xB2, 0xFC, 0x0B,
    0xBE, 0x49, 0x07, 0xF0, 0x9B, 0x6C, 0x22, 0xD5, 0xF4, 0x03, 0x4D, 0xBA,
    0xD1, 0x26, 0x68, 0x9F,
};

const uint16_t crc16_table[256] = {
    0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241, 0xC601, 0x06C0,
    0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440, 0xCC01, 0x0CC0, 0x0D80, 0xCD41,
    0x0F00, 0xCFC1, 0xCE81, 0x0E40, 0x0A00, 0xCAC1, 0xCB81, 0x0B40, 0xC901, 0x09C0,
    0x0880, 0xC841, 0xD801, 0x18C0, 0x1980, 0xD941, 0x1B00, 0xDBC1, 0xDA81, 0x1A40,
    0x1E00, 0xDEC1, 0xDF81, 0x1F40, 0xDD01, 0x1DC0, 0x1C80, 0xDC41, 0x1400, 0xD4C1,
    0xD581, 0x1540, 0xD701, 0x17C0, 0x1680, 0xD641, 0xD201, 0x12C0, 0x1380, 0xD341,
    0x1100, 0xD1C1, 0xD081, 0x1040, 0xF001, 0x30C0, 0x3180, 0xF141, 0x3300, 0xF3C1,
    0xF281, 0x3240, 0x3600, 0xF6C1, 0xF781, 0x3740, 0xF501, 0x35C0, 0x3480, 0xF441,
    0x3C00, 0xFCC1, 0xFD81, 0x3D40, 0xFF01, 0x3FC0, 0x3E80, 0xFE41, 0xFA01, 0x3AC0,
    0x3B80, 0xFB41, 0x3900, 0xF9C1, 0xF881, 0x3840, 0x2800, 0xE8C1, 0xE981, 0x2940,
    0xEB01, 0x2BC0, 0x2A80, 0xEA41, 0xEE01, 0x2EC0, 0x2F80, 0xEF41, 0x2D00, 0xEDC1,
    0xEC81, 0x2C40, 0xE401, 0x24C0, 0x2580, 0xE541, 0x2700, 0xE7C1, 0xE681, 0x2640,
    0x2200, 0xE2C1, 0xE381, 0x2340, 0xE101, 0x21C0, 0x2080, 0xE041, 0xA001, 0x60C0,
    0x6180, 0xA141, 0x6300, 0xA3C1, 0xA281, 0x6240, 0x6600, 0xA6C1, 0xA781, 0x6740,
    0xA501, 0x65C0, 0x6480, 0xA441, 0x6C00, 0xACC1, 0xAD81, 0x6D40, 0xAF01, 0x6FC0,
    0x6E80, 0xAE41, 0xAA01, 0x6AC0, 0x6B80, 0xAB41, 0x6900, 0xA9C1, 0xA881, 0x6840,
    0x7800, 0xB8C1, 0xB981, 0x7940, 0xBB01, 0x7BC0, 0x7A80, 0xBA41, 0xBE01, 0x7EC0,
    0x7F80, 0xBF41, 0x7D00, 0xBDC1, 0xBC81, 0x7C40, 0xB401, 0x74C0, 0x7580, 0xB541,
    0x7700, 0xB7C1, 0xB681, 0x7640, 0x7200, 0xB2C1, 0xB381, 0x7340, 0xB101, 0x71C0,
    0x7080, 0xB041, 0x5000, 0x90C1, 0x9181, 0x5140, 0x9301, 0x53C0, 0x5280, 0x9241,
    0x9601, 0x56C0, 0x5780, 0x9741, 0x5500, 0x95C1, 0x9481, 0x5440, 0x9C01, 0x5CC0,
    0x5D80, 0x9D41, 0x5F00, 0x9FC1, 0x9E81, 0x5E40, 0x5A00, 0x9AC1, 0x9B81, 0x5B40,
    0x9901, 0x59C0, 0x5880, 0x9841, 0x8801, 0x48C0, 0x4980, 0x8941, 0x4B00, 0x8BC1,
    0x8A81, 0x4A40, 0x4E00, 0x8EC1, 0x8F81, 0x4F40, 0x8D01, 0x4DC0, 0x4C80, 0x8C41,
    0x4400, 0x84C1, 0x8581, 0x4540, 0x8701, 0x47C0, 0x4680, 0x8641, 0x8201, 0x42C0,
    0x4380, 0x8341, 0x4100, 0x81C1, 0x8081, 0x4040,
};

const uint32_t crc32_tab[256] = {
    0x00000000, 0x77073096, 0xEE0E612C, 0x990951BA, 0x076DC419, 0x706AF48F,
    0xE963A535, 0x9E6495A3, 0x0EDB8832, 0x79DCB8A4, 0xE0D5E91E, 0x97D2D988,
    0x09B64C2B, 0x7EB17CBD, 0xE7B82D07, 0x90BF1D91, 0x1DB71064, 0x6AB020F2,
    0xF3B97148, 0x84BE41DE, 0x1ADAD47D, 0x6DDDE4EB, 0xF4D4B551, 0x83D385C7,
    0x136C9856, 0x646BA8C0, 0xFD62F97A, 0x8A65C9EC, 0x14015C4F, 0x63066CD9,
    0xFA0F3D63, 0x8D080DF5, 0x3B6E20C8, 0x4C69105E, 0xD56041E4, 0xA2677172,
    0x3C03E4D1, 0x4B04D447, 0xD20D85FD, 0xA50AB56B, 0x35B5A8FA, 0x42B2986C,
    0xDBBBC9D6, 0xACBCF940, 0x32D86CE3, 0x45DF5C75, 0xDCD60DCF, 0xABD13D59,
    0x26D930AC, 0x51DE003A, 0xC8D75180, 0xBFD06116, 0x21B4F4B5, 0x56B3C423,
    0xCFBA9599, 0xB8BDA50F, 0x2802B89E, 0x5F058808, 0xC60CD9B2, 0xB10BE924,
    0x2F6F7C87, 0x58684C11, 0xC1611DAB, 0xB6662D3D, 0x76DC4190, 0x01DB7106,
    0x98D220BC, 0xEFD5102A, 0x71B18589, 0x06B6B51F, 0x9FBFE4A5, 0xE8B8D433,
    0x7807C9A2, 0x0F00F934, 0x9609A88E, 0xE10E9818, 0x7F6A0DBB, 0x086D3D2D,
    0x91646C97, 0xE6635C01, 0x6B6B51F4, 0x1C6C6162, 0x856530D8, 0xF262004E,
    0x6C0695ED, 0x1B01A57B, 0x8208F4C1, 0xF50FC457, 0x65B0D9C6, 0x12B7E950,
    0x8BBEB8EA, 0xFCB9887C, 0x62DD1DDF, 0x15DA2D49, 0x8CD37CF3, 0xFBD44C65,
    0x4DB26158, 0x3AB551CE, 0xA3BC0074, 0xD4BB30E2, 0x4ADFA541, 0x3DD895D7,
    0xA4D1C46D, 0xD3D6F4FB, 0x4369E96A, 0x346ED9FC, 0xAD678846, 0xDA60B8D0,
    0x44042D73, 0x33031DE5, 0xAA0A4C5F, 0xDD0D7CC9, 0x5005713C, 0x270241AA,
    0xBE0B1010, 0xC90C2086, 0x5768B525, 0x206F85B3, 0xB966D409, 0xCE61E49F,
    0x5EDEF90E, 0x29D9C998, 0xB0D09822, 0xC7D7A8B4, 0x59B33D17, 0x2EB40D81,
    0xB7BD5C3B, 0xC0BA6CAD, 0xEDB88320, 0x9ABFB3B6, 0x03B6E20C, 0x74B1D29A,
    0xEAD54739, 0x9DD277AF, 0x04DB2615, 0x73DC1683, 0xE3630B12, 0x94643B84,
    0x0D6D6A3E, 0x7A6A5AA8, 0xE40ECF0B, 0x9309FF9D, 0x0A00AE27, 0x7D079EB1,
    0xF00F9344, 0x8708A3D2, 0x1E01F268, 0x6906C2FE, 0xF762575D, 0x806567CB,
    0x196C3671, 0x6E6B06E7, 0xFED41B76, 0x89D32BE0, 0x10DA7A5A, 0x67DD4ACC,
    0xF9B9DF6F, 0x8EBEEFF9, 0x17B7BE43, 0x60B08ED5, 0xD6D6A3E8, 0xA1D1937E,
    0x38D8C2C4, 0x4FDFF252, 0xD1BB67F1, 0xA6BC5767, 0x3FB506DD, 0x48B2364B,
    0xD80D2BDA, 0xAF0A1B4C, 0x36034AF6, 0x41047A60, 0xDF60EFC3, 0xA867DF55,
    0x316E8EEF, 0x4669BE79, 0xCB61B38C, 0xBC66831A, 0x256FD2A0, 0x5268E236,
    0xCC0C7795, 0xBB0B4703, 0x220216B9, 0x5505262F, 0xC5BA3BBE, 0xB2BD0B28,
    0x2BB45A92, 0x5CB36A04, 0xC2D7FFA7, 0xB5D0CF31, 0x2CD99E8B, 0x5BDEAE1D,
    0x9B64C2B0, 0xEC63F226, 0x756AA39C, 0x026D930A, 0x9C0906A9, 0xEB0E363F,
    0x72076785, 0x05005713, 0x95BF4A82, 0xE2B87A14, 0x7BB12BAE, 0x0CB61B38,
    0x92D28E9B, 0xE5D5BE0D, 0x7CDCEFB7, 0x0BDBDF21, 0x86D3D2D4, 0xF1D4E242,
    0x68DDB3F8, 0x1FDA836E, 0x81BE16CD, 0xF6B9265B, 0x6FB077E1, 0x18B74777,
    0x88085AE6, 0xFF0F6A70, 0x66063BCA, 0x11010B5C, 0x8F659EFF, 0xF862AE69,
    0x616BFFD3, 0x166CCF45, 0xA00AE278, 0xD70DD2EE, 0x4E048354, 0x3903B3C2,
    0xA7672661, 0xD06016F7, 0x4969474D, 0x3E6E77DB, 0xAED16A4A, 0xD9D65ADC,
    0x40DF0B66, 0x37D83BF0, 0xA9BCAE53, 0xDEBB9EC5, 0x47B2CF7F, 0x30B5FFE9,
    0xBDBDF21C, 0xCABAC28A, 0x53B39330, 0x24B4A3A6, 0xBAD03605, 0xCDD70693,
    0x54DE5729, 0x23D967BF, 0xB3667A2E, 0xC4614AB8, 0x5D681B02, 0x2A6F2B94,
    0xB40BBE37, 0xC30C8EA1, 0x5A05DF1B, 0x2D02EF8D,
};

uint8_t crc8(const void* data, size_t len, uint8_t start) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t crc = start;
  for (size_t i = 0; i < len; ++i) crc = crc8_table[crc ^ p[i]];
  return crc;
}

uint32_t crc16(uint32_t start, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t h = start;
  for (size_t i = 0; i < len; ++i) h = (h << 8) ^ crc16_table[(p[i] ^ (h >> 8)) & 0xFFu];
  return h;
}

uint32_t crc32(uint32_t prev, const void* data, size_t len) {
  if (len == 0) return prev;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~prev;
  for (size_t i = 0; i < len; ++i) c = crc32_tab[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
  return ~c;
}

bool can_scramble_string(const char* text) {
  if (!text) return false;
  for (size_t i = 0; text[i]; ++i)
    if ((uint8_t)text[i] == (uint8_t)(i + SCRAMBLE_K)) return false;
  return true;
}

static int scramble(char* text) {
  if (!can_scramble_string(text)) return -1;
  for (size_t i = 0; i < std::strlen(text); ++i) text[i] = (char)((uint8_t)text[i] ^ (uint8_t)(i + SCRAMBLE_K));
  return 0;
}

int encrypt_string(char* text) { return scramble(text); }
int decrypt_string(char* text) { return scramble(text); }

char* rand_string(char* buf, int n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (!buf || n < 0) return buf;
  for (int i = 0; i < n; ++i) buf[i] = alphabet[strong_random_below(62)];
  buf[n] = 0;
  if (n > 3) buf[3] = alphabet[strong_random_below(26)];
  if (n > 6) buf[6] = alphabet[26 + strong_random_below(26)];
  if (n > 9) buf[9] = alphabet[52 + strong_random_below(10)];
  return buf;
}

int is_path_exist(const char* path) {
  struct stat st;
  return (path && ::stat(path, &st) == 0) ? 1 : 0;
}
int is_path_exist(const std::string& path) { return is_path_exist(path.c_str()); }

int is_mounted(const char* path) {
  if (!path || std::strlen(path) >= 80) return 0;
  char parent[100];
  std::snprintf(parent, sizeof parent, "%s/..", path);
  struct stat a, b;
  if (::stat(path, &a) != 0 || ::stat(parent, &b) != 0) return 0;
  return a.st_dev != b.st_dev ? 1 : 0;
}
int is_mounted(const std::string& path) { return is_mounted(path.c_str()); }

int system_cmd(const char* cmd) {
  int st = cmdr_shell(cmd ? cmd : "");
  std::printf("%d =  [%s]\n\r", st, cmd ? cmd : "");
  return st;
}
int system_cmd(const std::string& cmd) { return system_cmd(cmd.c_str()); }

int system_cmd_quiet(const char* cmd) {
  // Run through the shell but keep the text out of every log.
  cmdr_opts o;
  o.flags = CMDR_SECRET;
  return cmdr_run({"/bin/sh", "-c", cmd ? cmd : ""}, o);
}

bool read_whole_fd(int fd, std::string& out, int* err) {
  out.clear();
  // A regular file is read in one go (one byte more to meet its end);
  // /proc and /sys entries show size 0 and grow the buffer as they go.
  size_t room = 4096;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) room = static_cast<size_t>(st.st_size) + 1;
  out.resize(room);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, &out[used], out.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int e = errno;
    out.clear();
    if (err) *err = e;
    return false;
  }
  out.resize(used);
  if (err) *err = 0;
  return true;
}

bool read_whole_file(const std::string& path, std::string& out, int* err) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return false;
  }
  const bool ok = read_whole_fd(fd, out, err);
  ::close(fd);
  return ok;
}

int proc_find(const char* name) {
  DIR* d = ::opendir("/proc");
  if (!d) {
    perror("can't open /proc");
    return -1;
  }
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    if (!all_digits(e->d_name)) continue;
    std::string cl = read_cmdline(std::string("/proc/") + e->d_name);
    if (cl.empty()) continue;
    // The first word ends at the first zero byte.
    if (std::strcmp(cl.c_str(), name) == 0) {
      found = std::atoi(e->d_name);
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::list<process_info_t> get_process_args(const std::string& path) {
  std::list<process_info_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (!all_digits(e->d_name)) continue;
    std::string cl = read_cmdline(std::string("/proc/") + e->d_name);
    if (cl.empty()) continue;  // ended during the walk, or a kernel thread
    std::string first(cl.c_str());
    if (first.find(path) == std::string::npos) continue;
    out.push_back({std::atoi(e->d_name), cl});
  }
  ::closedir(d);
  return out;
}

int mount(const char* device, const char* dir) {
  if (!device || !dir) return -1;
  if (!is_path_exist(device)) {
    std::printf("%s.%d Error device [%s] not exist \n\r", "mount", __LINE__, device);
    return -1;
  }
  if (!is_path_exist(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  return cmdr_run({"mount", "-o", "sync", device, dir}, q);
}

int unmount(const char* dir) {
  if (!dir) return 0;
  if (is_path_exist(dir)) {
    cmdr_opts q;
    q.flags = CMDR_QUIET;
    // umount also says "target is busy" while another process only passes
    // through the mount (the mount thread mounting the same device at its
    // medium directory, a status read): such a hold lasts milliseconds, so a
    // refused umount of a directory that is still a mount point is tried a
    // few more times. A mount held open for longer stays mounted.
    constexpr int kUmountTries = 5;
    constexpr unsigned kUmountRetryMs = 100;
    for (int tries = 1; cmdr_run({"umount", dir}, q) != 0 && is_mounted(dir) && tries < kUmountTries; ++tries)
      OS_MSleep(kUmountRetryMs);
  }
  // Remove the mount point only when it is an empty directory that is no
  // longer a mount point; never the contents of a disk that is still there.
  if (is_path_exist(dir) && !is_mounted(dir)) ::rmdir(dir);
  return 0;
}

void packet_dbg(packet_dbg_t* st, int has_data, const char* name, int channel) {
  const uint32_t now = OS_GetKHClock();
  switch (st->state) {
    case 0:
      st->last_data_ms = now;
      st->last_report_ms = now;
      st->counter = has_data ? 1 : 0;
      st->state = 1;
      break;
    case 1:
      if (has_data) {
        st->counter++;
        if (now - st->last_report_ms > 60000u) {
          systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s OK mux(%d):  1min counter(%d)\n\r", name, channel,
                          (int)st->counter);
          st->counter = 0;
          st->last_report_ms = now;
        }
        st->last_data_ms = now;
      } else if (now - st->last_data_ms > 1000u) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s PROB mux(%d): No Data for 1Sec counter(%d)\n\r", name, channel,
                        (int)st->counter);
        st->state = 2;
        st->counter = 0;
        st->last_data_ms = now;
      }
      break;
    case 2:
      if (has_data) {
        systemlog_print(SYSTEMLOG_LOWLEVEL_DEBUG, "%s CONT mux(%d): Get Data after %d Secs\n\r", name, channel,
                        (int)((now - st->last_data_ms) / 1000u));
        st->state = 1;
        st->counter = 0;
        st->last_data_ms = now;
        st->last_report_ms = now;
      }
      break;
    default:
      break;
  }
}

void replace_strstr(std::string& s, const std::string& pattern, const std::string& replacement) {
  if (pattern.empty()) return;
  size_t pos = s.find(pattern);
  if (pos != std::string::npos) s.replace(pos, pattern.size(), replacement);
}

std::string exec_cmd(const char* cmd) {
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  if (cmdr_shell(cmd ? cmd : "", o) == -1 && out.empty()) throw std::runtime_error("popen() failed!");
  return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(sep, start);
    if (p == std::string::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.push_back(text);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = text.find(sep, start);
    if (p == std::string::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, p - start));
    start = p + sep.size();
  }
  return out;
}
